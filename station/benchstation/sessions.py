"""Sessions: commands that take the console over until the station ends them.

Each is a context manager. Entering sends the command and waits for the "[OK]" that opens the
session (a failure raises CommandError and leaves the console at the prompt); leaving ends it
the way the command wants and waits until the console is back at the prompt, also when the
body raised.
"""

from __future__ import annotations

import fcntl
import os
import re
import subprocess
import termios
import time
from typing import Any, Callable, Dict, List, Optional, Union

from .console import (PROMPT, CommandError, CommandTimeout, Console, ConsoleError,
                      ConsoleRestarted, LineRefused, _ERRNO, _GREETED, _RESULT_OR_GREETED,
                      _lines, check_line)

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
        greetings = con.greetings
        con.send_line(self.line)
        try:
            before, m = con.expect(ready, self.timeout, "start of %r" % self.line,
                                   guard=greetings)
        except (CommandTimeout, ConsoleError) as e:
            if not isinstance(e, ConsoleRestarted):
                con._synced = False  # it may be serving yet: the next sync ends it
            raise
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
        means the session is over already: bytes sent now would be typed into the new
        shell's line, so nothing more is sent."""
        con = self.console
        while con._fill(0):
            pass
        if con.greetings != self._greetings:
            self._open = False
            raise con._restarted(self.line)

    def _expect(self, pattern: Any, timeout: Optional[float], what: str) -> Any:
        """Console.expect that ends the session at once when the service greets again."""
        try:
            return self.console.expect(pattern, self.timeout if timeout is None else timeout,
                                       what, guard=self._greetings)
        except ConsoleRestarted:
            self._open = False
            raise

    def _send(self, data: bytes) -> None:
        if not self._open:
            raise ConsoleError("%s: the session has ended" % self.line)
        self._check_restarted()
        self.console.write(data)

    def _close(self, word: Optional[bytes]) -> bytes:
        """Ends a relay with its end word (`word`, already sent when None) and waits for the
        loop's result line. A relay counts the word only in a read that held nothing but line
        breaks before it, and the service may read it together with the body's last bytes:
        when the result does not come, the word goes again, on its own, until the time-out."""
        con = self.console
        if word is not None:
            con.write(word)
        deadline = time.monotonic() + self.timeout
        wait = min(self.timeout, 1.0)
        resent = False
        while True:
            try:
                before, m = self._expect(_RESULT_OR_GREETED,
                                         min(wait, max(deadline - time.monotonic(), 0)),
                                         "end of %r" % self.line)
                break
            except CommandTimeout:
                if time.monotonic() >= deadline:
                    self._open = False
                    con._synced = False  # the next sync ends what is still running
                    raise
            # With a line break after it: should the relay have ended meanwhile, this copy
            # is a line of its own at the prompt, answered as an unknown command.
            con.write(b"\r" + self.end_word + b"\r")
            resent = True
            wait *= 2
        self._open = False
        if resent:
            con._synced = False  # the answers to a copy that reached the prompt may follow
        if m.group(2):
            con._owed = 0
            con._settle()
            return before
        if m.group(1) != b"[OK]":
            raise CommandError(self.line, None, m.group(1).decode(errors="replace"),
                               _lines(before), before + m.group(0))
        return before

    def _wait_result(self) -> bytes:
        """After the session's end: the loop's result line and the prompt."""
        try:
            before, m = self.console.expect(_RESULT_OR_GREETED, self.timeout,
                                            "end of %r" % self.line)
        except ConsoleError:
            self._open = False
            self.console._synced = False  # the next sync ends what is still running
            raise
        self._open = False
        if m.group(2):
            self.console._owed = 0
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
    was none), in a read of its own: once the relay has taken the body's last bytes (the
    port's answer to them, or the console's output sent and a pause), and again when the
    closing "[OK]" does not come.
    """

    # After the body's last bytes, when no answer showed the relay took them: the pause
    # before the end word, so that the relay reads it apart.
    SETTLE_PAUSE = 0.1

    def __init__(self, console: Console, line: str, end_word: bytes,
                 timeout: Optional[float]) -> None:
        super().__init__(console, line, timeout)
        self.end_word = end_word
        self._last = b"\n"
        self._pos = 0           # where the relay's end-word match stands, as the relay sees it
        self._ended = False     # the body sent the end word itself
        self._unanswered = False  # bytes went since the port last answered

    def _marker(self, data: bytes) -> int:
        """The relay's end-word rule over one write: 0 ends the relay, 1 the word after
        other bytes (not counted), -1 not complete."""
        other = False
        word = self.end_word
        for byte in data:
            if self._pos >= 0 and word[self._pos] == byte:
                self._pos += 1
                if self._pos == len(word):
                    self._pos = -1
                    return 1 if other else 0
            elif byte in (0x0A, 0x0D):
                self._pos = 0
            else:
                self._pos = -1
                other = True
        return -1

    def write(self, data: Union[bytes, str]) -> None:
        """Sends bytes to the port. Refused, since the relay would not pass them as sent:
        for openmodem more than 253 bytes at once (such a read ends the relay) or a line end
        before the last byte (only the first line of a read goes to the modem); for opennmea
        a lone "Q" (it ends the relay); the end word after other bytes in one write (the relay
        may or may not end). The end word on its own ends the session's relay: leaving then
        only waits for the result."""
        data = data.encode() if isinstance(data, str) else bytes(data)
        if self._ended:
            raise LineRefused("%s: the relay has ended (the end word was sent)" % self.line)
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
        if not data:
            return
        pos = self._pos
        marker = self._marker(data)
        if marker == 1:
            self._pos = pos
            raise LineRefused("%s: %r holds the end word after other bytes, which the relay "
                              "may or may not take as its end; leave the session instead"
                              % (self.line, data))
        self._send(data)
        self._last = data[-1:]
        self._unanswered = True
        if marker == 0:
            self._ended = True

    def read(self, timeout: float = 0.0) -> bytes:
        """What the port sent (waiting up to `timeout` for something)."""
        self._check_restarted()
        data = self.console.read(timeout)
        if data:
            self._unanswered = False
        self._check_restarted()
        return data

    def expect(self, pattern: Union[bytes, "re.Pattern[bytes]"],
               timeout: Optional[float] = None) -> bytes:
        """Reads until pattern; returns everything up to and including it."""
        before, m = self._expect(pattern, timeout, repr(pattern))
        self._unanswered = False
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
        if self._ended:
            self.closing = self._close(None)
            return
        if self._unanswered:
            _let_output_go(self.console)
            time.sleep(self.SETTLE_PAUSE)
        lead = b"" if self._last in (b"\r", b"\n") else b"\r"
        # No line end after the word: the relay ends as the word completes, and a line end
        # arriving after the console went back to line mode would be an extra command line.
        self._last = b"\n"
        self.closing = self._close(lead + self.end_word)


def _let_output_go(console: Console, bound: float = 2.0) -> None:
    """Waits (a bounded time) until the bytes written to the console have left this side:
    the socket's or the terminal's output queue is empty."""
    fd = getattr(console._port, "_fd", None)
    if fd is None:
        return
    deadline = time.monotonic() + bound
    buf = bytearray(4)
    while time.monotonic() < deadline:
        try:
            fcntl.ioctl(fd, termios.TIOCOUTQ, buf)
        except OSError:
            return
        if int.from_bytes(bytes(buf), "little", signed=True) <= 0:
            return
        time.sleep(0.005)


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

    _unanswered = False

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
        self._send(frame)
        self._unanswered = True

    def packets(self, count: int = 1, timeout: Optional[float] = None) -> List[bytes]:
        """The next `count` answer packets as they arrived, each with its end flag."""
        out = []
        for _ in range(count):
            before, m = self._expect(bytes((FLAG,)), timeout, "diag answer packet")
            out.append(before + m.group(0))
            self._unanswered = False
        return out

    def request(self, payload: bytes, count: int = 1,
                timeout: Optional[float] = None) -> List[bytes]:
        """Sends `payload` framed; returns the payloads of the next `count` answers."""
        self.send_frame(hdlc_encode(payload))
        return [hdlc_decode(p) for p in self.packets(count, timeout)]

    end_word = b"closediag"

    def _end(self) -> None:
        # A frame ends with its flag, so the end word starts a line of its own only after a
        # line break; the relay drops it with the unfinished request it ends.
        self._check_restarted()
        if self._unanswered:
            _let_output_go(self.console)
            time.sleep(RelaySession.SETTLE_PAUSE)
        self.closing = self._close(b"\rclosediag")


# -- Wi-Fi --------------------------------------------------------------------------------

_SERVING = re.compile(rb"(?:wl ioctl version is [12]|unknown wl ioctl version)\r?\n|"
                      rb"(\[ERROR\][^\r\n]*|\[OK\])\r?\n" + re.escape(PROMPT))
MAX_EMAPI_LINE = 127
_COUNTERS_END = re.compile(rb"pktengrxdmcast : -?\d+\r\n|FAIL emapiCounters\r\n")
_COUNTER = re.compile(rb"(\w+) : (-?\d+)\r\n")

Stop = Union[Callable[[], None], str, "os.PathLike[str]"]


def _stop_way(stop: Stop, control: str) -> Callable[[], None]:
    """A callable from a callable, a control file's path, or a benchsim root (its control
    file ROOT/sim/CONTROL)."""
    if isinstance(stop, (str, os.PathLike)):
        path = os.fspath(stop)
        if os.path.isdir(path):  # a benchsim root
            path = os.path.join(path, "sim", control)

        def touch() -> None:
            with open(path, "w"):
                pass

        touch.__doc__ = "create %s" % path
        return touch
    if not callable(stop):
        raise TypeError("stop is a callable, a control file path or a benchsim root")
    return stop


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
        super().__init__(console, "wifitest", timeout)
        self._stop = _stop_way(stop, "sigterm-benchd")

    def __enter__(self) -> "WifiSession":
        self._start(_SERVING)
        return self

    def request(self, line: str, timeout: Optional[float] = None,
                check: bool = False) -> EmapiReply:
        """Sends one EMAPI request; returns its reply (raises EmapiFailed on FAIL if check)."""
        data = check_line(line, MAX_EMAPI_LINE)
        command = data.lstrip(b" ")
        self._send(data + b"\r")
        pattern = re.compile(rb"(OK   |FAIL |ignore CMD: )" + re.escape(command) + rb"\r\n")
        before, m = self._expect(pattern, timeout, "EMAPI reply to %r" % line)
        reply = EmapiReply(m.group(1) != b"FAIL ", command.decode(errors="replace"),
                           [l for l in _lines(before) if l], before + m.group(0))
        if check and not reply.ok:
            raise EmapiFailed(reply)
        return reply

    def counters(self, timeout: Optional[float] = None) -> Dict[str, int]:
        """emapiCounters: the driver's counters by name. The report has no OK line of its
        own (its last counter ends it); a failed request answers FAIL (EmapiFailed)."""
        self._send(b"emapiCounters\r")
        before, m = self._expect(_COUNTERS_END, timeout, "counter report")
        raw = before + m.group(0)
        if m.group(0).startswith(b"FAIL"):
            raise EmapiFailed(EmapiReply(False, "emapiCounters", _lines(before), raw))
        # Every report line comes twice (the buffered copy and the direct one); take the
        # copies still on their way with the rest.
        self.console._settle()
        return {k.decode(): int(v) for k, v in _COUNTER.findall(raw)}

    def _end(self) -> None:
        con = self.console
        self._check_restarted()
        try:
            self._stop()
        except Exception as e:
            # The console's own way, when it has one, still ends the server; else the
            # console stays in it and says so (the next sync with a stop ends it).
            if con.stop is None or con.stop is self._stop:
                self._open = False
                con._synced = False
                raise ConsoleError("wifitest: SIGTERM through %s failed (%s): the console is "
                                   "still in the Wi-Fi server" % (self._stop, e)) from e
            con.stop()
        try:
            self.closing = con.wait_greeting(self.timeout)
        finally:
            self._open = False


_FM_READY = re.compile(rb"Started (readCommand|sendResponse) thread\.\.\.\r?\n|"
                       rb"(\[ERROR\][^\r\n]*|\[OK\])\r?\n" + re.escape(PROMPT))


class FmSession(_Session):
    """The FM bridge ("fmrouter"): bytes both ways between the console and the chip's UART.

    Entering waits until both of the bridge's threads have started; `write`, `read` and
    `expect` carry the chip's bytes. No byte ends the bridge: leaving calls `stop` (SIGUSR1
    to the service; benchsim's control file ROOT/sim/stop-fm-bridge) and waits for the
    loop's result and the prompt.
    """

    def __init__(self, console: Console, stop: Stop, skip_audio: bool,
                 timeout: Optional[float]) -> None:
        if stop is None:
            raise ValueError("fmrouter needs a way to end the bridge (SIGUSR1 to the service, "
                             "or benchsim's control file): no byte on the console ends it")
        super().__init__(console, "fmrouter 1" if skip_audio else "fmrouter", timeout)
        self._stop = _stop_way(stop, "stop-fm-bridge")

    def __enter__(self) -> "FmSession":
        con = self.console
        check_line(self.line)
        if not con._synced:
            con.sync(self.timeout)
        con.drain()
        greetings = con.greetings
        con.send_line(self.line)
        started = set()
        opening = b""
        self._greetings = greetings
        self._open = True  # a failure from here on ends the bridge on the way out
        try:
            while len(started) < 2:
                before, m = self._expect(_FM_READY, self.timeout, "start of %r" % self.line)
                opening += before + m.group(0)
                if m.group(2):
                    self._open = False
                    text = m.group(2).decode(errors="replace")
                    em = _ERRNO.match(text)
                    raise CommandError(self.line, int(em.group(1)) if em else None,
                                       em.group(2) if em else text[len("[ERROR]"):].strip(),
                                       _lines(opening), opening)
                started.add(m.group(1))
        except CommandTimeout:
            self.__exit__(None, None, None)
            raise
        self.opening = opening
        return self

    def write(self, data: Union[bytes, str]) -> None:
        """Sends bytes to the chip as they are."""
        data = data.encode() if isinstance(data, str) else bytes(data)
        if data:
            self._send(data)

    def read(self, timeout: float = 0.0) -> bytes:
        self._check_restarted()
        data = self.console.read(timeout)
        self._check_restarted()
        return data

    def expect(self, pattern: Union[bytes, "re.Pattern[bytes]"],
               timeout: Optional[float] = None) -> bytes:
        before, m = self._expect(pattern, timeout, repr(pattern))
        return before + m.group(0)

    def _end(self) -> None:
        self._check_restarted()
        self._stop()
        self.closing = self._wait_result()
