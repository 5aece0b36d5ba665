#!/usr/bin/python3
"""Checks that the README's tour is what the programs print.

usage: readme_tour.py [--emulator EXE] [--show] README BENCHSIM

Takes the fenced block that follows the line "<!-- tour: checked by tests/readme_tour.py -->"
in README, starts BENCHSIM --print-console --keep --scale 100, and replays it on the console:

  benchcore> TEXT   the console's prompt and what was typed there (the console echoes it):
                    the text before it must have arrived, then TEXT and Enter are sent
  » TEXT            a line typed into a relay or the Wi-Fi server, which do not echo it:
                    TEXT and a carriage return (what Enter sends on a raw terminal) are sent
  » Ctrl-\\         the key that sends the console service SIGTERM (SIGUSR1 to benchsim)
  $ ls ROOT/devlog  the shell after leaving: the files recordkeepd made, in the kept root

Everything else is the console's output, compared after carriage returns are dropped. --show
prints what really came instead of comparing, to write the block from. Exit status 0 when the
tour matches, 1 when it does not, 77 (a skip for CTest) when the README has no tour.
"""

import os
import re
import select
import signal
import subprocess
import sys
import time

MARK = "<!-- tour: checked by tests/readme_tour.py -->"
PROMPT = "benchcore> "
TYPED = "» "
TYPING_PAUSE = 0.3  # seconds between an answer and the line typed after it
SIGTERM_KEY = "Ctrl-\\"
LS = "$ ls ROOT/devlog"
TIMEOUT = 30


def tour_lines(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    try:
        start = lines.index(MARK)
    except ValueError:
        return None
    at = start + 1
    while not lines[at].startswith("```"):
        at += 1
    end = at + 1
    while not lines[end].startswith("```"):
        end += 1
    return lines[at + 1:end]


def steps(lines):
    """The tour as (expected output, what to send) pairs; the send is None at the end."""
    out, plan = "", []
    for line in lines:
        if line.startswith(LS):
            # The last prompt, where the person left: a Markdown editor may have taken its
            # trailing space.
            out = re.sub(r"benchcore> ?\n$", PROMPT, out)
            plan.append((out, None))
            return plan, lines[lines.index(line) + 1:]
        if line.startswith(TYPED):
            typed = line[len(TYPED):]
            plan.append((out, ("key", None) if typed == SIGTERM_KEY else ("raw", typed + "\r")))
            out = ""
            continue
        at = line.find(PROMPT)
        if at >= 0 and line[at + len(PROMPT):]:
            typed = line[at + len(PROMPT):]
            plan.append((out + line[:at + len(PROMPT)], ("line", typed + "\n")))
            out = typed + "\n"
            continue
        out += line + "\n"
    plan.append((out.rstrip("\n") if out.endswith(PROMPT + "\n") else out, None))
    return plan, None


class Console:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.seen = ""

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                self.seen += os.read(self.fd, 4096).decode(errors="replace").replace("\r", "")

    def expect(self, text):
        """Reads until text has arrived (or the deadline); returns all that came."""
        end = time.monotonic() + TIMEOUT
        while text not in self.seen and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                self.seen += os.read(self.fd, 4096).decode(errors="replace").replace("\r", "")
        got, self.seen = self.seen, ""
        return got


def in_own_pid_namespace(argv):
    """recordkeepd steps aside for any other recordkeepd in /proc. In a PID namespace of its
    own (with its own /proc) the tour sees only its own, whatever else runs on the machine."""
    if os.environ.get("README_TOUR_NS") or os.geteuid() != 0:
        return None
    try:
        if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                          capture_output=True).returncode != 0:
            return None
    except OSError:
        return None
    env = dict(os.environ, README_TOUR_NS="1")
    return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                           os.path.abspath(__file__)] + argv, env=env).returncode


def main(argv):
    status = in_own_pid_namespace(argv)
    if status is not None:
        return status
    emulator = []
    if argv[:1] == ["--emulator"]:
        emulator, argv = [argv[1], "-0", argv[2]], argv[2:]
    show = argv[:1] == ["--show"]
    if show:
        argv = argv[1:]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    readme, benchsim = argv
    lines = tour_lines(readme)
    if lines is None:
        print("readme_tour: no tour in %s" % readme, file=sys.stderr)
        return 77
    plan, listing = steps(lines)
    sim = subprocess.Popen(emulator + [benchsim, "--print-console", "--keep", "--scale", "100"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failed = False
    root = None
    try:
        port = b""
        deadline = time.monotonic() + TIMEOUT
        while not port.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([sim.stdout], [], [], 0.1)[0]:
                byte = os.read(sim.stdout.fileno(), 1)
                if not byte:
                    break
                port += byte
        if not port.endswith(b"\n"):
            print("readme_tour: benchsim printed no console", file=sys.stderr)
            return 1
        con = Console(port.decode().strip())
        for want, send in plan:
            if show:
                con.read_for(1.0)
                got, con.seen = con.seen, ""
                sys.stdout.write(got)
            else:
                got = con.expect(want)
                if got != want:
                    print("readme_tour: the README says\n%r\nbut the console printed\n%r"
                          % (want, got), file=sys.stderr)
                    failed = True
                    break
            if send is None:
                break
            kind, text = send
            if kind == "key":
                sim.send_signal(signal.SIGUSR1)
                if show:
                    sys.stdout.write(TYPED + SIGTERM_KEY + "\n")
            else:
                if kind == "raw":
                    # Typed as a person types, a moment after the answer before it: a relay
                    # prints "[OK]" before it switches the console to raw bytes, so a line
                    # sent the same instant could still be echoed by the line mode.
                    time.sleep(TYPING_PAUSE)
                os.write(con.fd, text.encode())
                if show and kind == "raw":
                    sys.stdout.write(TYPED + text[:-1] + "\n")
        os.close(con.fd)
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        _, err = sim.communicate(timeout=20)
        err = err.decode(errors="replace")
        m = re.search(r"simulated handset at (\S+) ", err)
        root = m.group(1) if m else None
    try:
        if failed:
            return 1
        if sim.returncode != 0:
            print("readme_tour: benchsim ended with status %d\n%s" % (sim.returncode, err),
                  file=sys.stderr)
            return 1
        if listing is not None and root:
            files = sorted(f for f in os.listdir(os.path.join(root, "devlog")) if f[0] != ".")
            if show:
                print(LS)
                print("  ".join(files))
            elif "  ".join(files) != listing[0].strip():
                # recordkeepd steps aside for another one on the machine (its single-instance
                # rule looks at the real /proc): say so rather than blame the README.
                if not files and "recordkeepd" in subprocess.run(
                        ["ps", "-e", "-o", "comm="], capture_output=True, text=True).stdout:
                    print("readme_tour: another recordkeepd runs on this machine; /devlog "
                          "left unchecked", file=sys.stderr)
                else:
                    print("readme_tour: the README lists /devlog as\n%r\nbut it holds\n%r"
                          % (listing[0].strip(), "  ".join(files)), file=sys.stderr)
                    return 1
        return 0
    finally:
        if root and os.path.isdir(root):
            subprocess.run(["rm", "-rf", "--one-file-system", root])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
