"""The console of a handset running benchcore, as station software sees it.

A `Console` wraps whatever carries the bytes (a pyserial port opened from a URL, a port the
caller opened, or a labgrid console driver) and speaks the shell's line protocol over it: a line
ended with a line feed goes in, the line mode echoes it, the command's output follows, then a
result line ("[OK]" or one starting "[ERROR]") and the prompt.

Every wait has a time-out and, when it runs out, says what arrived meanwhile.
"""

from __future__ import annotations

import os
import re
import select
import time
from typing import Any, Callable, List, Optional, Pattern, Tuple, Union

PROMPT = b"benchcore> "
GREETING = b"Starting ZEL benchcore"

# The console service reads a command line in one read of at most 256 bytes; a longer line
# would be taken as two commands, so the client refuses it (255 characters and the line feed).
MAX_LINE = 255

# The result line the loop prints after a command, then the prompt. A command's own output
# need not end with a line end ("SIM000001[OK]"), so the result need not start a line.
_RESULT = re.compile(rb"(\[OK\]|\[ERROR\][^\r\n]*)\r?\n" + re.escape(PROMPT))
_ERRNO = re.compile(r"\[ERROR\] Errno: (-?\d+) ?(.*)")
_GREETED = re.compile(re.escape(GREETING) + rb"\r?\n\r?\n" + re.escape(PROMPT))
_RESULT_OR_GREETED = re.compile(_RESULT.pattern + b"|(" + _GREETED.pattern + b")")

Transcript = Callable[[str, bytes], None]
"""Called with ">" and the bytes sent to the handset, or "<" and the bytes received."""


class ConsoleError(Exception):
    """Something went wrong on the console; `received` holds what arrived meanwhile."""

    def __init__(self, message: str, received: bytes = b"") -> None:
        super().__init__(message)
        self.received = received

    def __str__(self) -> str:
        text = super().__str__()
        if self.received:
            text += "; received %r" % _tail(self.received)
        return text


class CommandError(ConsoleError):
    """The command was answered with an "[ERROR]" line.

    `errno` is the number the line reports (the command's result), None for a line without
    one ("[ERROR] Command not found: WORD"); `text` the rest of the line; `lines` the output
    before it.
    """

    def __init__(self, line: str, errno: Optional[int], text: str, lines: List[str],
                 received: bytes = b"") -> None:
        super().__init__("%s: [ERROR] %s%s" % (line, "" if errno is None else
                                                "Errno: %d " % errno, text))
        self.line = line
        self.errno = errno
        self.text = text
        self.lines = lines
        self.received = received

    def __str__(self) -> str:  # the answer is in `lines`; the message stays one line
        return Exception.__str__(self)


class CommandTimeout(ConsoleError):
    """No answer (or not the expected one) within the time-out."""


class ConsoleClosed(ConsoleError):
    """The connection to the console ended (a hang-up, a closed socket)."""


class ConsoleRestarted(ConsoleError):
    """The console service greeted again while an answer was awaited: it was restarted."""


class LineRefused(ValueError):
    """A line the client will not send, because the console would not take it as one line."""


def _tail(data: bytes, size: int = 400) -> bytes:
    return data if len(data) <= size else b"..." + data[-size:]


def check_line(line: Union[str, bytes], limit: int = MAX_LINE) -> bytes:
    """Returns the line's bytes, or raises LineRefused for a line the console would split.

    A line end or a NUL would run as two commands or cut the line; the line mode also acts on
    other control characters (^D ends a read early, ^U and DEL erase, ^V quotes), so only a
    tab among them passes. A line longer than one read of the service is refused too.
    """
    data = line.encode() if isinstance(line, str) else bytes(line)
    for byte in data:
        if byte == 0x0A or byte == 0x0D:
            raise LineRefused("refused %r: it holds a line end and would run as two lines"
                              % (line,))
        if byte == 0:
            raise LineRefused("refused %r: it holds a NUL" % (line,))
        if (byte < 0x20 and byte != 0x09) or byte == 0x7F:
            raise LineRefused("refused %r: it holds the control character 0x%02x, which the "
                              "console's line mode acts on" % (line, byte))
    if len(data) > limit:
        raise LineRefused("refused a line of %d bytes: the console takes at most %d"
                          % (len(data), limit))
    return data


class _SerialPort:
    """A pyserial port (or anything with its read/write/timeout).

    Reads go to the descriptor underneath where there is one (a device's or a socket's): one
    select and one read per chunk, where pyserial's own read would also set its time-out,
    which reconfigures the port each time.
    """

    def __init__(self, port: Any, owned: bool) -> None:
        self.port = port
        self.owned = owned
        self._read_fd: Optional[Callable[[], bytes]] = None
        self._fd: Optional[int] = None
        # Only a raw socket:// port carries the console's bytes as they are on its socket
        # (rfc2217:// has a socket too, with telnet negotiation in it).
        raw_socket = type(port).__module__.endswith("protocol_socket")
        sock = getattr(port, "_socket", None) if raw_socket else None
        fd = getattr(port, "fd", None)
        if sock is not None:
            self._fd = sock.fileno()
            self._read_fd = lambda: sock.recv(65536)
        elif isinstance(fd, int):
            self._fd = fd
            self._read_fd = lambda: os.read(fd, 65536)

    def write(self, data: bytes) -> None:
        try:
            self.port.write(data)  # unbuffered: pyserial writes until all is taken
        except Exception as e:  # pyserial raises SerialException, sockets OSError
            if type(e).__name__ == "SerialTimeoutException":
                raise CommandTimeout("the console took no input within its write time-out")
            raise ConsoleClosed("console write failed: %s" % e) from e

    def read(self, timeout: float) -> bytes:
        try:
            if self._read_fd is not None:
                if not select.select([self._fd], [], [], max(timeout, 0))[0]:
                    return b""
                try:
                    data = self._read_fd()
                except BlockingIOError:
                    return b""
                if not data:
                    raise ConsoleClosed("the console hung up")
                return data
            if self.port.timeout != timeout:
                self.port.timeout = max(timeout, 0)
            data = self.port.read(1)
            if data:
                waiting = getattr(self.port, "in_waiting", 0)
                if waiting:
                    data += self.port.read(waiting)
            return data
        except ConsoleClosed:
            raise
        except Exception as e:  # EIO on a pseudo-terminal whose far end went, a reset socket
            raise ConsoleClosed("console read failed: %s" % e) from e

    def close(self) -> None:
        if self.owned:
            self.port.close()


class _LabgridPort:
    """A labgrid console driver (ConsoleProtocol: read(size, timeout), write(data))."""

    def __init__(self, driver: Any) -> None:
        self.driver = driver

    def write(self, data: bytes) -> None:
        try:
            self.driver.write(data)
        except Exception as e:
            raise ConsoleClosed("console write failed: %s" % e) from e

    def read(self, timeout: float) -> bytes:
        try:
            return self.driver.read(size=1, timeout=max(timeout, 0.0))
        except Exception as e:
            # labgrid reports "nothing within the time-out" with pexpect's TIMEOUT.
            if type(e).__name__ == "TIMEOUT":
                return b""
            raise ConsoleClosed("console read failed: %s" % e) from e

    def close(self) -> None:
        pass


def _open(target: Any, baudrate: int, write_timeout: float) -> Any:
    if isinstance(target, str):
        import serial  # pyserial; imported only for a port the client opens itself

        # A console that takes no input must not hold a write for ever.
        return _SerialPort(serial.serial_for_url(target, baudrate=baudrate, timeout=0,
                                                 write_timeout=write_timeout), owned=True)
    if hasattr(target, "in_waiting") or hasattr(target, "reset_input_buffer"):
        return _SerialPort(target, owned=False)
    if hasattr(target, "read") and hasattr(target, "write"):
        return _LabgridPort(target)
    raise TypeError("Console takes a pyserial URL, an open port or a labgrid console, not %r"
                    % (target,))


class Console:
    """One console of the console service.

    `target` is a pyserial URL ("/dev/ttyUSB0", "socket://127.0.0.1:5000"), an open pyserial
    port (left open on close) or a labgrid console driver. `timeout` is the default of every
    wait, in seconds; `transcript` sees every byte both ways.

    Opening a port empties its input, so the greeting is usually gone: call `sync()` first
    (`run()` does it on first use).
    """

    def __init__(self, target: Any, *, timeout: float = 30.0,
                 transcript: Optional[Transcript] = None, baudrate: int = 115200) -> None:
        self.timeout = timeout
        self.transcript = transcript
        self._port = _open(target, baudrate, timeout)
        self._buf = bytearray()
        self._synced = False
        # Greetings seen so far: a session that sees the count change knows the service was
        # started again under it, whoever took the bytes off the input.
        self.greetings = 0

    # -- bytes ------------------------------------------------------------------------------

    def write(self, data: bytes) -> None:
        """Sends bytes as they are (no check: for sessions that carry raw bytes)."""
        if self.transcript:
            self.transcript(">", bytes(data))
        self._port.write(bytes(data))

    def _fill(self, timeout: float) -> bool:
        data = self._port.read(timeout)
        if data:
            if self.transcript:
                self.transcript("<", data)
            window = bytes(self._buf[-(len(GREETING) - 1):]) + data if self._buf else data
            self.greetings += window.count(GREETING)
            self._buf += data
        return bool(data)

    def read(self, timeout: float = 0.0) -> bytes:
        """What has arrived (waiting up to `timeout` for something), taken off the input."""
        if not self._buf:
            self._fill(timeout)
        data = bytes(self._buf)
        self._buf.clear()
        return data

    def _port_ready(self) -> bool:
        fd = getattr(self._port, "_fd", None)
        if fd is None:
            return True  # no descriptor to look at: read to see
        return bool(select.select([fd], [], [], 0)[0])

    def drain(self) -> bytes:
        """Takes everything that has arrived without waiting."""
        while self._fill(0):
            pass
        return self.read()

    def expect(self, pattern: Union[bytes, Pattern[bytes]], timeout: Optional[float] = None,
               what: Optional[str] = None) -> Tuple[bytes, "re.Match[bytes]"]:
        """Reads until `pattern` (bytes or a compiled bytes regex) has arrived.

        Returns the bytes before it and the match; both are taken off the input, what follows
        stays. Raises CommandTimeout with what arrived when the time-out runs out.
        """
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, bytes) else pattern
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        start = 0
        while True:
            # Matched on a copy: a match keeps its subject, and the buffer changes below.
            snap = bytes(self._buf)
            m = regex.search(snap, start)
            if m:
                del self._buf[:m.end()]
                return snap[:m.start()], m
            # A match may straddle reads: look again a little before the new bytes.
            start = max(0, len(self._buf) - 512)
            left = deadline - time.monotonic()
            if left <= 0:
                raise CommandTimeout("no %s within %.1f s" % (what or repr(regex.pattern),
                                                              self.timeout if timeout is None
                                                              else timeout), bytes(self._buf))
            try:
                self._fill(left)
            except ConsoleClosed as e:
                e.received = bytes(self._buf)
                raise

    # -- the line protocol ------------------------------------------------------------------

    def send_line(self, line: Union[str, bytes]) -> bytes:
        """Sends one checked command line with its line feed; returns the line's bytes."""
        data = check_line(line)
        self.write(data + b"\n")
        return data

    def sync(self, timeout: Optional[float] = None) -> None:
        """Brings a fresh prompt: an empty line, answered by the prompt alone.

        Whatever else arrives meanwhile (a late greeting, a second prompt) is let go, so the
        next answer starts clean.
        """
        self.drain()
        self.write(b"\n")
        before, _ = self.expect(PROMPT, timeout, "prompt after an empty line")
        if GREETING in before:
            # That prompt was the greeting's; the answer to the empty line may follow (or
            # never come, when the service discarded it while it set the console up).
            try:
                self.expect(PROMPT, 0.5)
            except CommandTimeout:
                pass
        self._settle()
        self._synced = True

    def _settle(self, quiet: float = 0.05) -> None:
        # A late greeting may still be on its way; wait until the line has been quiet briefly.
        while self._fill(quiet):
            pass
        self._buf.clear()

    def run(self, line: Union[str, bytes], timeout: Optional[float] = None) -> List[str]:
        """Runs one command; returns its output lines (the echo and the result line left out).

        Raises CommandError for an "[ERROR]" answer, CommandTimeout when no result came,
        ConsoleRestarted when the service greeted instead, LineRefused for a line that would
        not arrive as one.
        """
        data = check_line(line)
        if not self._synced:
            self.sync(timeout)
        if self._buf or self._port_ready():
            self.drain()
        text_line = line.decode(errors="replace") if isinstance(line, bytes) else line
        self.write(data + b"\n")
        before, m = self._answer(text_line, timeout)
        return self._finish(text_line, data, before, m)

    def _answer(self, line: str, timeout: Optional[float]) -> Tuple[bytes, "re.Match[bytes]"]:
        before, m = self.expect(_RESULT_OR_GREETED, timeout, "answer to %r" % line)
        if m.group(2):
            self._synced = True
            raise ConsoleRestarted("%s: the console service started again instead of "
                                   "answering" % line, before + m.group(0))
        return before, m

    def _finish(self, line: str, data: bytes, before: bytes, m: "re.Match[bytes]") -> List[str]:
        # The echo starts a line, or follows a prompt (a late answer to an earlier empty
        # line); anything before it is not this command's.
        echo = data + b"\r\n"
        at = before.rfind(echo)
        while at > 0 and not (before[:at].endswith(b"\n") or before[:at].endswith(PROMPT)):
            at = before.rfind(echo, 0, at)
        if at >= 0:
            before = before[at + len(echo):]
        lines = _lines(before)
        result = m.group(1).decode(errors="replace")
        if result == "[OK]":
            return lines
        em = _ERRNO.match(result)
        if em:
            raise CommandError(line, int(em.group(1)), em.group(2), lines, before + m.group(0))
        raise CommandError(line, None, result[len("[ERROR]"):].strip(), lines,
                           before + m.group(0))

    def wait_greeting(self, timeout: Optional[float] = None) -> bytes:
        """Waits for the greeting and its prompt (after a restart); returns what came before."""
        before, _ = self.expect(_GREETED, timeout, "greeting")
        self._settle()
        self._synced = True
        return before

    def restart(self, line: Union[str, bytes] = "reboot",
                timeout: Optional[float] = None) -> bytes:
        """Runs a command that restarts the handset ("reboot", "diag58") until it greets."""
        self.drain()
        self.send_line(line)
        return self.wait_greeting(timeout)

    # -- sessions ---------------------------------------------------------------------------

    def openmodem(self, kind: Optional[str] = None, timeout: Optional[float] = None):
        """A session with a modem AT port ("lte", "9x15", "qsc", or the default modem)."""
        from .sessions import RelaySession

        return RelaySession(self, "openmodem" + (" " + kind if kind else ""), b"closemodem",
                            timeout)

    def opennmea(self, timeout: Optional[float] = None):
        """A session with the NMEA port."""
        from .sessions import RelaySession

        return RelaySession(self, "opennmea", b"closenmea", timeout)

    def opendiag(self, kind: Optional[str] = None, timeout: Optional[float] = None):
        """A session with a diag device: framed requests, answers as packets."""
        from .sessions import DiagSession

        return DiagSession(self, "opendiag" + (" " + kind if kind else ""), timeout)

    def wifitest(self, stop: Any, timeout: Optional[float] = None):
        """A session with the Wi-Fi test server, ended by SIGTERM to the service.

        `stop` says how SIGTERM is sent: a callable, the path of benchsim's control file
        (ROOT/sim/sigterm-benchd, see `benchsim_sigterm`), or `adb_sigterm()`.
        """
        from .sessions import WifiSession

        return WifiSession(self, stop, timeout)

    # -- life -------------------------------------------------------------------------------

    def close(self) -> None:
        self._port.close()

    def __enter__(self) -> "Console":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _lines(data: bytes) -> List[str]:
    text = data.decode(errors="replace").replace("\r\n", "\n").replace("\r", "")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines
