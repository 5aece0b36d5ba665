"""Sessions: commands that take the console over until the station ends them.

Each is a context manager. Entering sends the command and waits for the "[OK]" that opens the
session (a failure raises CommandError and leaves the console at the prompt); leaving ends it
the way the command wants and waits until the console is back at the prompt, also when the
body raised.
"""

from __future__ import annotations

import os
import re
import subprocess
from typing import Any, Callable, Dict, List, Optional, Union

from .console import (PROMPT, CommandError, Console, ConsoleError, ConsoleRestarted, LineRefused,
                      _ERRNO, _GREETED, _RESULT_OR_GREETED, _lines, check_line)

# The "[OK]" a session opens with, or the error line and prompt of a command that failed.
_OPENED = re.compile(rb"\[OK\]\r?\n(?!" + re.escape(PROMPT) + rb")|"
                     rb"(\[ERROR\][^\r\n]*)\r?\n" + re.escape(PROMPT))


class _Session:
    def __init__(self, console: Console, line: str, timeout: Optional[float]) -> None:
        self.console = console
        self.line = line
        self.timeout = console.timeout if timeout is None else timeout
        self.opening = b""  # what the command printed before its "[OK]"
        self._open = False

    def _start(self, ready: "re.Pattern[bytes]" = _OPENED) -> None:
        con = self.console
        check_line(self.line)
        if not con._synced:
            con.sync(self.timeout)
        con.drain()
        con.send_line(self.line)
        before, m = con.expect(ready, self.timeout, "start of %r" % self.line)
        self.opening = before + m.group(0)
        err = m.group(1) if m.re.groups else None
        if err == b"[OK]":  # the command returned at once instead of serving
            raise CommandError(self.line, None, "ended without serving", _lines(before),
                               self.opening)
        if err:
            text = err.decode(errors="replace")
            em = _ERRNO.match(text)
            raise CommandError(self.line, int(em.group(1)) if em else None,
                               em.group(2) if em else text[len("[ERROR]"):].strip(),
                               _lines(before), self.opening)
        self._open = True
        self._greetings = con.greetings

    def _end(self) -> None:
        raise NotImplementedError

    def _check_restarted(self) -> None:
        """The service greeting again under the session (it ended and was started again)
        means the session is over already: an end word now would be typed into the new
        shell's line."""
        con = self.console
        while con._fill(0):
            pass
        if con.greetings == self._greetings:
            return
        m = _GREETED.search(bytes(con._buf))
        received = bytes(con._buf)
        if m:
            del con._buf[:m.end()]
        con._settle()
        self._open = False
        raise ConsoleRestarted("%s: the console service started again during the session"
                               % self.line, received)

    def _wait_result(self) -> bytes:
        """After the session's end: the loop's result line and the prompt."""
        before, m = self.console.expect(_RESULT_OR_GREETED, self.timeout, "end of %r" % self.line)
        self._open = False
        if m.group(2):
            self.console._settle()
            return before
        if m.group(1) != b"[OK]":
            raise CommandError(self.line, None, m.group(1).decode(errors="replace"),
                               _lines(before), before + m.group(0))
        return before

    def __enter__(self) -> Any:
        self._start()
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        if not self._open:
            return False
        try:
            self._end()
        except ConsoleError as e:
            if exc is None:
                raise
            # The body's failure says more; the failed end goes with it as a note.
            if hasattr(exc, "add_note"):
                exc.add_note("and ending %s failed: %s" % (self.line, e))
        return False


# openmodem ends its relay on a console read of more than 253 bytes.
MAX_MODEM_WRITE = 253


class RelaySession(_Session):
    """A byte relay to a modem port ("openmodem") or the NMEA port ("opennmea").

    `write` sends bytes as they are; `read` and `expect` take what the port sent. Leaving
    sends the end word at the start of a line (after a line break when the last byte sent
    was none), as the relay counts it only there.
    """

    def __init__(self, console: Console, line: str, end_word: bytes,
                 timeout: Optional[float]) -> None:
        super().__init__(console, line, timeout)
        self.end_word = end_word
        self._last = b"\n"

    def write(self, data: Union[bytes, str]) -> None:
        """Sends bytes to the port. Refused, since the relay would not pass them as sent:
        for openmodem more than 253 bytes at once (such a read ends the relay) or a line end
        before the last byte (only the first line of a read goes to the modem); for opennmea
        a lone "Q" (it ends the relay)."""
        data = data.encode() if isinstance(data, str) else bytes(data)
        if self.end_word == b"closemodem":
            if len(data) > MAX_MODEM_WRITE:
                raise LineRefused("openmodem: a write of %d bytes would end the relay; at most "
                                  "%d at once" % (len(data), MAX_MODEM_WRITE))
            for byte in data[:-1]:
                if byte in (0x0A, 0x0D, 0x00):
                    raise LineRefused("openmodem: only the first line of a write reaches the "
                                      "modem; send %r line by line" % (data,))
        elif data == b"Q":
            raise LineRefused("opennmea: a lone Q ends the relay; leave the session instead")
        if data:
            self.console.write(data)
            self._last = data[-1:]

    def read(self, timeout: float = 0.0) -> bytes:
        return self.console.read(timeout)

    def expect(self, pattern: Union[bytes, "re.Pattern[bytes]"],
               timeout: Optional[float] = None) -> bytes:
        """Reads until pattern; returns everything up to and including it."""
        before, m = self.console.expect(pattern, self.timeout if timeout is None else timeout)
        return before + m.group(0)

    def command(self, at: str, timeout: Optional[float] = None) -> List[str]:
        """One AT command (ended with CR, as a modem wants); returns the lines of its answer,
        the echo left out, the final result ("OK", "ERROR" and the like) last."""
        data = check_line(at)
        self.write(data + b"\r")
        before = self.expect(re.compile(rb"\r\n(OK|ERROR|NO CARRIER|\+CM[ES] ERROR[^\r]*)\r\n"),
                             timeout)
        lines = [l for l in _lines(before) if l]
        if lines and lines[0] == data.decode(errors="replace"):
            lines.pop(0)
        return lines

    def _end(self) -> None:
        self._check_restarted()
        lead = b"" if self._last in (b"\r", b"\n") else b"\r"
        # No line end after the word: the relay ends as the word completes, and a line end
        # arriving after the console went back to line mode would be an extra command line.
        self.console.write(lead + self.end_word)
        self._last = b"\n"
        self.closing = self._wait_result()


# -- diag ---------------------------------------------------------------------------------

FLAG = 0x7E
_ESC = 0x7D

# The diag relay collects a request of at most this many bytes before its end flag.
MAX_DIAG_REQUEST = 8188


def _crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def hdlc_encode(payload: bytes) -> bytes:
    """A diag request as the relay forwards it: payload and CRC-16, escaped, ended by 0x7E."""
    crc = _crc16(payload)
    out = bytearray()
    for byte in bytes(payload) + bytes((crc & 0xFF, crc >> 8)):
        if byte in (FLAG, _ESC):
            out += bytes((_ESC, byte ^ 0x20))
        else:
            out.append(byte)
    out.append(FLAG)
    return bytes(out)


class DiagFrameError(ValueError):
    """A diag answer whose check sum does not match or that is too short."""


def hdlc_decode(frame: bytes) -> bytes:
    """The payload of one frame (with or without its end flag); raises DiagFrameError."""
    if frame.endswith(bytes((FLAG,))):
        frame = frame[:-1]
    out = bytearray()
    escaped = False
    for byte in frame:
        if escaped:
            out.append(byte ^ 0x20)
            escaped = False
        elif byte == _ESC:
            escaped = True
        else:
            out.append(byte)
    if escaped or len(out) < 2:
        raise DiagFrameError("diag frame too short or cut: %r" % (frame,))
    payload, crc = bytes(out[:-2]), out[-2] | out[-1] << 8
    if _crc16(payload) != crc:
        raise DiagFrameError("diag frame with a wrong check sum: %r" % (frame,))
    return payload


class DiagSession(_Session):
    """The diag relay: one request at a time, framed; the answers read as packets."""

    def __enter__(self) -> "DiagSession":
        self._start()
        return self

    def send_frame(self, frame: bytes) -> None:
        """Sends one frame as it is; it must end with 0x7E and hold no other 0x7E."""
        frame = bytes(frame)
        if not frame.endswith(bytes((FLAG,))) or FLAG in frame[:-1]:
            raise LineRefused("a diag frame ends with 0x7e and holds no other")
        if len(frame) > MAX_DIAG_REQUEST:
            raise LineRefused("a diag frame of %d bytes: the relay takes at most %d"
                              % (len(frame), MAX_DIAG_REQUEST))
        self.console.write(frame)

    def packets(self, count: int = 1, timeout: Optional[float] = None) -> List[bytes]:
        """The next `count` answer packets as they arrived, each with its end flag."""
        out = []
        for _ in range(count):
            before, m = self.console.expect(bytes((FLAG,)), self.timeout if timeout is None
                                            else timeout, "diag answer packet")
            out.append(before + m.group(0))
        return out

    def request(self, payload: bytes, count: int = 1,
                timeout: Optional[float] = None) -> List[bytes]:
        """Sends `payload` framed; returns the payloads of the next `count` answers."""
        self.send_frame(hdlc_encode(payload))
        return [hdlc_decode(p) for p in self.packets(count, timeout)]

    def _end(self) -> None:
        # A frame ends with its flag, so the end word starts a line of its own only after a
        # line break; the relay drops it with the unfinished request it ends.
        self._check_restarted()
        self.console.write(b"\rclosediag")
        self.closing = self._wait_result()


# -- Wi-Fi --------------------------------------------------------------------------------

_SERVING = re.compile(rb"(?:wl ioctl version is [12]|unknown wl ioctl version)\r?\n|"
                      rb"(\[ERROR\][^\r\n]*|\[OK\])\r?\n" + re.escape(PROMPT))
MAX_EMAPI_LINE = 127
_COUNTERS_END = re.compile(rb"pktengrxdmcast : -?\d+\r\n|FAIL emapiCounters\r\n")
_COUNTER = re.compile(rb"(\w+) : (-?\d+)\r\n")

Stop = Union[Callable[[], None], str, "os.PathLike[str]"]


def benchsim_sigterm(root: Union[str, "os.PathLike[str]"]) -> Callable[[], None]:
    """SIGTERM through benchsim's control file ROOT/sim/sigterm-benchd."""
    path = os.path.join(os.fspath(root), "sim", "sigterm-benchd")

    def stop() -> None:
        with open(path, "w"):
            pass

    stop.__doc__ = "create %s" % path
    return stop


def adb_sigterm(serial: Optional[str] = None, service: str = "benchd",
                adb: str = "adb") -> Callable[[], None]:
    """SIGTERM over adb to the console service on a handset."""
    argv = [adb] + (["-s", serial] if serial else []) + \
        ["shell", "kill -TERM $(pidof %s)" % service]

    def stop() -> None:
        subprocess.run(argv, check=True, timeout=30)

    stop.__doc__ = " ".join(argv)
    return stop


class EmapiReply:
    """One EMAPI answer: `ok` (False for FAIL), the command as echoed, the lines before it."""

    def __init__(self, ok: bool, command: str, lines: List[str], raw: bytes) -> None:
        self.ok = ok
        self.command = command
        self.lines = lines
        self.raw = raw

    def __repr__(self) -> str:
        return "EmapiReply(%s %r, %r)" % ("OK" if self.ok else "FAIL", self.command, self.lines)


class EmapiFailed(ConsoleError):
    def __init__(self, reply: EmapiReply) -> None:
        super().__init__("FAIL %s" % reply.command, reply.raw)
        self.reply = reply


class WifiSession(_Session):
    """The Wi-Fi test server: EMAPI requests ended with CR, replies OK or FAIL.

    No request ends the server: leaving sends SIGTERM the caller's way and waits for the
    service to greet again.
    """

    def __init__(self, console: Console, stop: Stop, timeout: Optional[float]) -> None:
        if stop is None:
            raise ValueError("wifitest needs a way to send SIGTERM to the service: no EMAPI "
                             "request ends the Wi-Fi server")
        if isinstance(stop, (str, os.PathLike)):
            path = os.fspath(stop)
            if os.path.isdir(path):  # a benchsim root
                stop = benchsim_sigterm(path)
            else:
                def stop() -> None:
                    with open(path, "w"):
                        pass
        if not callable(stop):
            raise TypeError("stop is a callable, a control file path or a benchsim root")
        super().__init__(console, "wifitest", timeout)
        self._stop = stop

    def __enter__(self) -> "WifiSession":
        self._start(_SERVING)
        return self

    def request(self, line: str, timeout: Optional[float] = None,
                check: bool = False) -> EmapiReply:
        """Sends one EMAPI request; returns its reply (raises EmapiFailed on FAIL if check)."""
        data = check_line(line, MAX_EMAPI_LINE)
        command = data.lstrip(b" ")
        self.console.write(data + b"\r")
        pattern = re.compile(rb"(OK   |FAIL |ignore CMD: )" + re.escape(command) + rb"\r\n")
        before, m = self.console.expect(pattern, self.timeout if timeout is None else timeout,
                                        "EMAPI reply to %r" % line)
        reply = EmapiReply(m.group(1) != b"FAIL ", command.decode(errors="replace"),
                           [l for l in _lines(before) if l], before + m.group(0))
        if check and not reply.ok:
            raise EmapiFailed(reply)
        return reply

    def counters(self, timeout: Optional[float] = None) -> Dict[str, int]:
        """emapiCounters: the driver's counters by name. The report has no OK line of its
        own (its last counter ends it); a failed request answers FAIL (EmapiFailed)."""
        self.console.write(b"emapiCounters\r")
        before, m = self.console.expect(_COUNTERS_END, self.timeout if timeout is None
                                        else timeout, "counter report")
        raw = before + m.group(0)
        if m.group(0).startswith(b"FAIL"):
            raise EmapiFailed(EmapiReply(False, "emapiCounters", _lines(before), raw))
        # Every report line comes twice (the buffered copy and the direct one); take the
        # copies still on their way with the rest.
        self.console._settle()
        return {k.decode(): int(v) for k, v in _COUNTER.findall(raw)}

    def _end(self) -> None:
        self._stop()
        self.closing, _ = self.console.expect(_GREETED, self.timeout,
                                              "greeting after SIGTERM")
        self.console._settle()
        self._open = False
