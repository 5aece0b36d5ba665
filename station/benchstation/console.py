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
_PROMPT_OR_GREETED = re.compile(b"(" + _GREETED.pattern + b")|" + re.escape(PROMPT))

# Commands that take the console over until the station ends them: each has a session call
# of its own, which knows how to end it. run() would leave the console inside them.
SESSION_WORDS = {
    "openmodem": "Console.openmodem()",
    "opennmea": "Console.opennmea()",
    "opendiag": "Console.opendiag()",
    "wifitest": "Console.wifitest(stop=...)",
    "fmrouter": "Console.fmrouter(stop=...)",
}

# What sync() sends to end a session a station left running (it was killed, or lost the
# line): each relay's end word at the start of a line, one at a time. At the prompt each is
# an unknown command ("[ERROR] Command not found: closemodem") and changes nothing.
END_WORDS = (b"closemodem", b"closenmea", b"closediag")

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
    """A labgrid console driver (ConsoleProtocol: read(size, timeout), write(data)).

    Its read gives one byte per call where nothing more is waiting (a socket's in_waiting
    says 1 at most): after the first byte, what else has arrived is taken without waiting.
    """

    def __init__(self, driver: Any) -> None:
        self.driver = driver

    def write(self, data: bytes) -> None:
        try:
            self.driver.write(data)
        except Exception as e:
            raise ConsoleClosed("console write failed: %s" % e) from e

    def _read(self, timeout: float) -> bytes:
        try:
            return self.driver.read(size=1, timeout=max(timeout, 0.0))
        except Exception as e:
            # labgrid reports "nothing within the time-out" with pexpect's TIMEOUT.
            if type(e).__name__ == "TIMEOUT":
                return b""
            raise ConsoleClosed("console read failed: %s" % e) from e

    def read(self, timeout: float) -> bytes:
        data = self._read(timeout)
        while data:
            more = self._read(0.0)
            if not more:
                break
            data += more
        return data

    def close(self) -> None:
        pass


class _DriverPort(_LabgridPort):
    """A labgrid serial driver whose port is read directly."""

    def __init__(self, driver: Any, port: "_SerialPort") -> None:
        super().__init__(driver)
        self._serial = port
        self._fd = port._fd

    def read(self, timeout: float) -> bytes:
        return self._serial.read(timeout)


def _open(target: Any, baudrate: int, write_timeout: float) -> Any:
    if isinstance(target, str):
        import serial  # pyserial; imported only for a port the client opens itself

        # A console that takes no input must not hold a write for ever.
        port = serial.serial_for_url(target, baudrate=baudrate, timeout=0,
                                     write_timeout=write_timeout, do_not_open=True)
        if target.startswith("socket://"):
            # pyserial empties a socket's input as it opens it, and with it what a console
            # that refuses the client said before it hung up ("is busy").
            port.reset_input_buffer = lambda: None
            try:
                port.open()
            finally:
                del port.reset_input_buffer
        else:
            port.open()
        return _SerialPort(port, owned=True)
    if hasattr(target, "in_waiting") or hasattr(target, "reset_input_buffer"):
        return _SerialPort(target, owned=False)
    # labgrid's SerialDriver holds an open pyserial port: read through it directly (one
    # chunk per read, as for a port given here), write through the driver.
    serial_port = getattr(target, "serial", None)
    if hasattr(target, "read") and hasattr(target, "write") and \
            hasattr(serial_port, "in_waiting") and getattr(serial_port, "is_open", False):
        return _DriverPort(target, _SerialPort(serial_port, owned=False))
    if hasattr(target, "read") and hasattr(target, "write"):
        return _LabgridPort(target)
    raise TypeError("Console takes a pyserial URL, an open port or a labgrid console, not %r"
                    % (target,))


class Console:
    """One console of the console service.

    `target` is a pyserial URL ("/dev/ttyUSB0", "socket://127.0.0.1:5000"), an open pyserial
    port (left open on close) or a labgrid console driver. `timeout` is the default of every
    wait, in seconds; `transcript` sees every byte both ways. `stop`, when given, sends the
    console service SIGTERM (see `benchsim_sigterm`, `adb_sigterm`): `sync()` uses it as its
    last resort, to bring back a console left inside the Wi-Fi server or the FM bridge, which
    no byte on the console ends.

    Opening a port empties its input, so the greeting is usually gone: call `sync()` first
    (`run()` does it on first use, and again after an answer that did not come in time).
    """

    # How long sync() waits for the prompt before it takes the console for one that a
    # session holds, and how long it gives a relay to take each end word in a read of its own.
    RECOVER_AFTER = 2.0
    END_WORD_PAUSE = 0.3
    # On a fresh network console, how long the first sync listens before it sends.
    FIRST_LOOK = 0.3

    def __init__(self, target: Any, *, timeout: float = 30.0,
                 transcript: Optional[Transcript] = None, baudrate: int = 115200,
                 stop: Optional[Callable[[], None]] = None) -> None:
        self.timeout = timeout
        self.transcript = transcript
        self.stop = stop
        self._port = _open(target, baudrate, timeout)
        self._buf = bytearray()
        self._synced = False
        # Prompts still owed for lines sent whose answer was not awaited to its end (a run()
        # that timed out): the next sync waits for them before it takes a prompt for its own.
        self._owed = 0
        sock = getattr(self._port, "_fd", None) is not None and getattr(
            getattr(self._port, "port", None), "_socket", None) is not None
        self._first_look = bool(sock)
        # Greetings seen so far: a session that sees the count change knows the service was
        # started again under it, whoever took the bytes off the input.
        self.greetings = 0

    # -- bytes ------------------------------------------------------------------------------

    def write(self, data: bytes) -> None:
        """Sends bytes as they are (no check: for sessions that carry raw bytes)."""
        if self.transcript:
            self.transcript(">", bytes(data))
        try:
            self._port.write(bytes(data))
        except ConsoleClosed as e:
            # What the far end said before it went (benchsim's "is busy") explains the loss.
            self._gather()
            e.received = bytes(self._buf)
            raise

    def _gather(self) -> None:
        try:
            while self._fill(0):
                pass
        except ConsoleError:
            pass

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
            try:
                self._fill(timeout)
            except ConsoleClosed as e:
                e.received = bytes(self._buf)
                raise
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
        try:
            while self._fill(0):
                pass
        except ConsoleClosed as e:
            e.received = bytes(self._buf)
            raise
        return self.read()

    def expect(self, pattern: Union[bytes, Pattern[bytes]], timeout: Optional[float] = None,
               what: Optional[str] = None,
               guard: Optional[int] = None) -> Tuple[bytes, "re.Match[bytes]"]:
        """Reads until `pattern` (bytes or a compiled bytes regex) has arrived.

        Returns the bytes before it and the match; both are taken off the input, what follows
        stays. Raises CommandTimeout with what arrived when the time-out runs out. With
        `guard` (a count of `greetings`), a greeting beyond it raises ConsoleRestarted at
        once, the console left at the new prompt.
        """
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, bytes) else pattern
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        start = 0
        while True:
            if guard is not None and self.greetings != guard:
                raise self._restarted(what or "a session")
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
                raise CommandTimeout("no %s within %.1f s" % (what or repr(regex.pattern), wait),
                                     bytes(self._buf))
            try:
                self._fill(left)
            except ConsoleClosed as e:
                e.received = bytes(self._buf)
                raise

    def _restarted(self, what: str) -> "ConsoleRestarted":
        """The service greeted again: what was awaited will not come. Takes the greeting off
        the input, leaves the console to be synced before its next line, and returns the
        error to raise."""
        received = bytes(self._buf)
        m = _GREETED.search(received)
        greeted = m is not None
        if m:
            del self._buf[:m.end()]
        else:
            try:  # only the greeting's first bytes so far: its prompt follows at once
                before, m = self.expect(_GREETED, min(self.timeout, 5.0),
                                        "prompt after the greeting")
                received += before + m.group(0)
                greeted = True
            except ConsoleError:
                pass
        self._owed = 0
        # Bytes sent before the greeting could be seen may have reached the new shell, and
        # their answers may follow: the next line waits for a sync.
        self._synced = False
        if greeted:
            self._settle()
        return ConsoleRestarted("%s: the console service started again" % what, received)

    # -- the line protocol ------------------------------------------------------------------

    def send_line(self, line: Union[str, bytes]) -> bytes:
        """Sends one checked command line with its line feed; returns the line's bytes."""
        data = check_line(line)
        self.write(data + b"\n")
        return data

    def wait_greeting(self, timeout: Optional[float] = None) -> None:
        """Waits for the service's greeting and its prompt, sending nothing: for a console
        that has seen the handset from its power-on. What came before (the boot) is let go;
        `sync()` still brings the fresh prompt."""
        self.expect(_GREETED, timeout, "greeting of the booting handset")
        self._settle()

    def sync(self, timeout: Optional[float] = None,
             stop: Optional[Callable[[], None]] = None) -> None:
        """Brings a fresh prompt: an empty line, answered by the prompt alone, and nothing
        left over after it.

        The prompts still owed to lines whose answer timed out are awaited first, so a late
        answer is never taken for the next command's. A console that gives no prompt is taken
        for one that a session holds (a station killed inside a relay): each relay's end word
        goes at the start of a line, one at a time, then the empty line again; at the prompt
        those words are unknown commands ("[ERROR] Command not found: closemodem") and change
        nothing. Only SIGTERM ends the Wi-Fi server and the FM bridge: when even that brings
        no prompt, `stop` (or the console's own `stop`) sends it and the new greeting is
        awaited.
        """
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        self._synced = False
        dropped = b""
        try:
            if self._first_look:
                # A console that refuses a client (benchsim's "is busy") says so and hangs
                # up at once; a line sent meanwhile would reset the connection.
                self._first_look = False
                self._fill(min(wait, self.FIRST_LOOK))
            dropped = self.drain()
            owed, self._owed = self._owed, 0
            self.write(b"\n")
            try:
                self._prompts(owed + 1, min(wait, self.RECOVER_AFTER))
            except CommandTimeout as e:
                if wait <= self.RECOVER_AFTER:
                    raise CommandTimeout("no prompt after an empty line within %.1f s" % wait,
                                         e.received)
                self._recover(deadline, stop or self.stop, e.received)
            self._quiet(deadline)
        except ConsoleClosed as e:
            # What came before the hang-up says why (benchsim's "is busy").
            e.received = dropped + (e.received or bytes(self._buf))
            raise
        self._synced = True

    def _prompts(self, count: int, timeout: float) -> None:
        """Takes `count` prompts (a greeting ends the wait: lines sent before it are gone)."""
        deadline = time.monotonic() + timeout
        for _ in range(count):
            _, m = self.expect(_PROMPT_OR_GREETED, deadline - time.monotonic(),
                               "prompt after an empty line")
            if m.group(1):
                # The answer to the empty line may follow the greeting's prompt, or never
                # come (the service discarded it while it set the console up).
                try:
                    self.expect(PROMPT, 0.5)
                except CommandTimeout:
                    pass
                return

    def _quiet(self, deadline: float) -> None:
        """After the prompt: nothing else may come. Bytes that still arrive are a late answer
        (or the end words' answers): another empty line, until its prompt is the last."""
        while self._settle():
            left = deadline - time.monotonic()
            if left <= 0:
                raise CommandTimeout("the console did not fall quiet after its prompt")
            self.write(b"\n")
            self._prompts(1, left)

    def _recover(self, deadline: float, stop: Optional[Callable[[], None]],
                 received: bytes) -> None:
        pause = self.END_WORD_PAUSE
        stopped = False
        greetings = self.greetings
        while True:
            for word in END_WORDS:
                if self.greetings != greetings:
                    break  # the service (re)started meanwhile: no session to end
                # Each word in a read of its own, after a line break: a relay counts its word
                # only when nothing but line breaks came before it in that read.
                self.write(b"\r" + word + b"\r")
                try:
                    self.expect(_PROMPT_OR_GREETED,
                                min(pause, max(deadline - time.monotonic(), 0)))
                except CommandTimeout:
                    pass
            self.drain()
            self.write(b"\n")
            try:
                self._prompts(1, min(4 * pause, max(deadline - time.monotonic(), 0)))
                return
            except CommandTimeout as e:
                received += e.received
            if stop is not None and not stopped:
                stopped = True
                stop()
                try:
                    self.expect(_GREETED, max(deadline - time.monotonic(), 0),
                                "greeting after SIGTERM")
                    return
                except CommandTimeout as e:
                    received += e.received
            pause *= 2
            if time.monotonic() + pause >= deadline:
                raise CommandTimeout(
                    "no prompt after an empty line, nor after each session's end word%s: the "
                    "service does not run, or the console is in the Wi-Fi server or the FM "
                    "bridge, which only SIGTERM ends (give sync a stop=)"
                    % (" and SIGTERM" if stopped else ""), received)

    def _settle(self, quiet: float = 0.05) -> bool:
        """Reads until the line has been quiet for `quiet` seconds and lets it all go (a late
        greeting, a second prompt); says whether anything was let go."""
        while self._fill(quiet):
            pass
        had = bool(self._buf)
        self._buf.clear()
        return had

    def run(self, line: Union[str, bytes], timeout: Optional[float] = None) -> List[str]:
        """Runs one command; returns its output lines (the echo and the result line left out).

        Raises CommandError for an "[ERROR]" answer, CommandTimeout when no result came,
        ConsoleRestarted when the service greeted instead, LineRefused for a line that would
        not arrive as one or for a command that takes the console over (a session: use its
        call). A blank line is answered by the prompt alone: [].

        After a time-out the console is unsynced: the next line is sent only after a sync,
        which waits for the late answer, so it is never taken for the next command's.
        """
        data = check_line(line)
        words = data.split()
        if words:
            word = words[0].decode(errors="replace")
            if word in SESSION_WORDS:
                raise LineRefused("refused %r: %s takes the console over until it is ended; use "
                                  "%s" % (line, word, SESSION_WORDS[word]))
        if not self._synced:
            self.sync(timeout)
        if self._buf or self._port_ready():
            self.drain()
        text_line = line.decode(errors="replace") if isinstance(line, bytes) else line
        self.write(data + b"\n")
        self._owed += 1
        try:
            if not words:
                _, m = self.expect(_PROMPT_OR_GREETED, timeout, "prompt after %r" % text_line)
                if m.group(1):
                    self._owed = 0
                    self._settle()
                    self._synced = True
                    raise ConsoleRestarted("%s: the console service started again instead of "
                                           "answering" % text_line, m.group(0))
                self._owed -= 1
                return []
            before, m = self._answer(text_line, timeout)
        except (CommandTimeout, ConsoleClosed):
            self._synced = False
            raise
        self._owed -= 1
        return self._finish(text_line, data, before, m)

    def _answer(self, line: str, timeout: Optional[float]) -> Tuple[bytes, "re.Match[bytes]"]:
        before, m = self.expect(_RESULT_OR_GREETED, timeout, "answer to %r" % line)
        if m.group(2):
            self._owed = 0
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
        try:
            before, _ = self.expect(_GREETED, timeout, "greeting")
        except (CommandTimeout, ConsoleClosed):
            self._synced = False
            raise
        self._owed = 0
        self._settle()
        self._synced = True
        return before

    def restart(self, line: Union[str, bytes] = "reboot",
                timeout: Optional[float] = None) -> bytes:
        """Runs a command that restarts the handset ("reboot", "diag58") until it greets;
        returns what the console printed before the greeting."""
        data = check_line(line)
        if not self._synced:
            self.sync(timeout)
        self.drain()
        self.write(data + b"\n")
        return self.wait_greeting(timeout)

    def reboot(self, timeout: Optional[float] = None) -> bytes:
        """"reboot": returns once the handset has greeted again, at its new prompt."""
        return self.restart("reboot", timeout)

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

    def fmrouter(self, stop: Any, skip_audio: bool = True, timeout: Optional[float] = None):
        """The FM bridge: every byte both ways between the console and the FM/Bluetooth
        chip's UART ("fmrouter 1", or "fmrouter" to set up the FM audio path first).

        No byte ends it: `stop` does (a callable such as SIGUSR1 to the service, the path of
        benchsim's control file ROOT/sim/stop-fm-bridge, or a benchsim root).
        """
        from .sessions import FmSession

        return FmSession(self, stop, skip_audio, timeout)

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
