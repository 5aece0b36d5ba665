#!/usr/bin/python3
"""An example test station for benchcore.

It does what station software does on the factory line: opens the handset's console like a
serial port, waits for the prompt, and runs a short test plan, checking every answer:

  1. waitfor                 the modem readiness request
  2. sysattr read PATH       one attribute of the handset
  3. openmodem               a session with the modem: one AT command, then closemodem
  4. wifitest                a short EMAPI session (lines end with CR), ended with SIGTERM
                             to the console service, which the platform then starts again
  5. waitfor                 the console is back after the Wi-Fi test

PORT is a device path (/dev/ttyUSB0, or what `benchsim --print-console` printed) or a
socket://HOST:PORT address of a console behind a serial-to-network server (benchsim --listen).

On a handset the station ends the Wi-Fi test with `adb shell kill`; against benchsim, give
--benchsim-pid (SIGUSR1 to benchsim) or --sigterm-file (benchsim's control file).

Exit status: 0 when every step passed, 1 when one failed (the reason on standard error),
2 for a wrong argument.
"""

import argparse
import os
import signal
import sys
import time

try:
    import serial  # pyserial (Debian: python3-serial)
except ImportError:
    sys.exit("station: pyserial is missing for %s (Debian: python3-serial, which serves "
             "/usr/bin/python3; run the station with that interpreter)" % sys.executable)

PROMPT = b"benchcore> "
OK_LINE = b"[OK]"
STEPS = ("waitfor", "sysattr", "openmodem", "wifitest")


class StepFailed(Exception):
    pass


class Console:
    """The handset's console: writes lines, reads until an expected text, with deadlines."""

    def __init__(self, url, timeout):
        self.port = serial.serial_for_url(url, baudrate=115200, timeout=0.05)
        self.timeout = timeout
        self.seen = b""  # everything read and not yet consumed by expect()

    def send(self, text):
        self.port.write(text.encode())
        self.port.flush()

    def expect(self, text, timeout=None):
        """Reads until text has arrived; returns what came before it and consumes both."""
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + (timeout or self.timeout)
        while want not in self.seen:
            if time.monotonic() > deadline:
                raise StepFailed("expected %r, got %r" % (want, self.seen[-400:]))
            self.seen += self.port.read(4096)
        before, _, self.seen = self.seen.partition(want)
        return before

    def prompt(self, timeout=None):
        # The greeting is never there to read: pyserial empties the input when it opens a port,
        # and a console that greeted long ago says nothing until asked. An empty line brings a
        # fresh prompt. Whatever else comes meanwhile (a second prompt, a late greeting) is let
        # go, so the next answer starts clean.
        self.send("\n")
        self.expect(PROMPT, timeout)
        end = time.monotonic() + 0.2
        while time.monotonic() < end:
            self.seen += self.port.read(4096)
        self.seen = b""

    def command(self, line, timeout=None):
        """Runs one console command; returns its output. The result must be [OK]."""
        self.send(line + "\n")
        out = self.expect(PROMPT, timeout)
        if OK_LINE not in out:
            raise StepFailed("%s: %r" % (line, out))
        return out.decode(errors="replace")


def step_waitfor(con, args):
    out = con.command("waitfor")
    if "Usage: waitfor" not in out:
        raise StepFailed("waitfor: %r" % out)


def step_sysattr(con, args):
    out = con.command("sysattr read %s" % args.attr)
    lines = [l for l in out.replace("\r", "").split("\n") if l]
    # The echo of the command, the value, [OK].
    if len(lines) < 3 or lines[-1] != "[OK]":
        raise StepFailed("sysattr: %r" % out)
    print("station:   %s = %s" % (args.attr, lines[-2]))


def step_openmodem(con, args):
    con.send("openmodem\n")
    con.expect("[OK]", timeout=args.timeout)  # the port is open: the relay runs
    con.send("AT\r")  # the relay turns the line end into the carriage return a modem wants
    con.expect("OK")  # the modem's own answer
    con.send("closemodem\n")
    out = con.expect(PROMPT)
    if OK_LINE not in out:
        raise StepFailed("closemodem: %r" % out)


def send_sigterm(args):
    if args.benchsim_pid:
        os.kill(args.benchsim_pid, signal.SIGUSR1)
    elif args.sigterm_file:
        open(args.sigterm_file, "w").close()
    else:
        raise StepFailed("wifitest: no way to end it: give --benchsim-pid or --sigterm-file")


def step_wifitest(con, args):
    con.send("wifitest\n")
    con.expect("Emapi is ready...", timeout=args.timeout)
    # EMAPI requests end with CR; each answer echoes the request.
    con.send("emapiInit\r")
    con.expect("ignore CMD: emapiInit\r\n")
    con.send("emapiChannel 6\r")
    reply = con.expect("emapiChannel 6\r\n")
    if not reply.endswith(b"OK   "):
        raise StepFailed("emapiChannel: %r" % reply)
    # No EMAPI request ends the test: SIGTERM to the service does, and the platform starts
    # the service again on the same console.
    send_sigterm(args)
    con.expect("uart_close")
    con.expect("remove module")
    con.expect("Starting ZEL benchcore", timeout=args.timeout)
    con.prompt()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", help="device path or socket://HOST:PORT of the console")
    parser.add_argument("--skip", action="append", default=[], metavar="STEP",
                        help="leave out a step (%s); may be repeated or comma-separated"
                        % ", ".join(STEPS[1:]))
    parser.add_argument("--attr", default="/proc/cmdline", help="what sysattr reads")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds an answer may take (default 30)")
    parser.add_argument("--benchsim-pid", type=int, help="end the Wi-Fi test through benchsim")
    parser.add_argument("--sigterm-file", help="end the Wi-Fi test through this control file")
    args = parser.parse_args(argv)
    skip = {word for item in args.skip for word in item.split(",") if word}
    unknown = skip - set(STEPS)
    if unknown:
        parser.error("unknown step to skip: %s" % ", ".join(sorted(unknown)))
    # Checked before any step runs: without a way to send SIGTERM the Wi-Fi step would leave
    # the console inside the Wi-Fi server, which no EMAPI request ends.
    if "wifitest" not in skip and not (args.benchsim_pid or args.sigterm_file):
        parser.error("wifitest needs a way to end it: give --benchsim-pid or --sigterm-file, "
                     "or --skip wifitest")
    if args.benchsim_pid is not None and args.benchsim_pid <= 0:
        parser.error("--benchsim-pid must be a process id above 0")
    if args.timeout <= 0:
        parser.error("--timeout must be above 0 seconds")

    plan = [(name, globals()["step_" + name]) for name in STEPS] + [("waitfor", step_waitfor)]
    try:
        con = Console(args.port, args.timeout)
    except (serial.SerialException, ValueError) as e:
        print("station: cannot open %s: %s" % (args.port, e), file=sys.stderr)
        return 1
    try:
        con.prompt()
        print("station: prompt on %s" % args.port)
        for name, step in plan:
            if name in skip:
                print("station: %-10s skipped" % name)
                continue
            step(con, args)
            print("station: %-10s passed" % name)
    except (StepFailed, serial.SerialException, OSError) as e:
        print("station: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        con.port.close()
    print("station: all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
