"""The emulated machine as the cases and the benchmark start it: benchvm with --print-console,
each console it prints opened with the shipped station client (benchstation's Console), and the
machine's own hands on it (its monitor, the SIGTERM control file, what benchvm said). Every wait
is bounded."""

import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHVM = os.path.join(HERE, "benchvm")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "station"))
from benchstation import Console  # noqa: E402


GREETING = b"Starting ZEL benchcore\r\n\r\nbenchcore> "


def _end_with_parent():
    # A case that is killed outright must not leave its machine running: benchvm gets SIGTERM
    # when the process that started it ends, and takes the machine down.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


class Timeout(AssertionError):
    pass


class Machine:
    """benchvm --print-console with the given options; `ports` are the consoles it printed,
    in order, each a benchstation Console (None for a TCP console)."""

    def __init__(self, *options, boot_timeout=90):
        self.stderr_path = f"/tmp/benchvm-station-{os.getpid()}-{id(self)}.log"
        self.err = open(self.stderr_path, "w+b")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([sys.executable, BENCHVM, "--print-console",
                                      "--boot-timeout", str(boot_timeout), *options],
                                     stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=_end_with_parent)
        self.ports = []
        self.paths = []
        self.qemu_pid = None
        end = time.monotonic() + 60
        # benchvm prints every console, then says the machine's pid on standard error.
        while not self._pid_known():
            if self.proc.poll() is not None or time.monotonic() > end:
                self.stop()
                raise AssertionError(f"benchvm did not start the machine:\n{self.log()}")
            time.sleep(0.05)
        out = b""
        while True:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if not r:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
        for line in out.decode().split():
            self.paths.append(line)
            # A TCP console is left to the case: the listener takes one client at a time.
            self.ports.append(Console(line, timeout=20) if line.startswith("/") else None)

    def _pid_known(self):
        m = re.search(r"machine pid (\d+)", self.log())
        if m:
            self.qemu_pid = int(m.group(1))
        return self.qemu_pid is not None

    def log(self):
        self.err.flush()
        with open(self.stderr_path, "rb") as fh:
            return fh.read().decode(errors="replace")

    def report(self):
        return f"benchvm said:\n{self.log()}"

    def wait_log(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.log():
                return True
            time.sleep(0.1)
        raise Timeout(f"benchvm did not say {text!r} within {timeout} s\n{self.report()}")

    def qemu_alive(self):
        if self.qemu_pid is None:
            return False
        try:
            with open(f"/proc/{self.qemu_pid}/stat") as fh:
                return fh.read().split()[2] != "Z"
        except OSError:
            return False

    def sigterm_benchd(self):
        """SIGTERM to benchd the way a station ends a Wi-Fi test: benchvm's control file."""
        open(os.path.join(self.workdir(), "sigterm-benchd"), "w").close()

    def workdir(self):
        m = re.search(r"work directory (\S+)", self.log())
        assert m, self.log()
        return m.group(1)

    def monitor(self, command, **arguments):
        """One command to the machine's monitor (benchvm's monitor.sock); its answer."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        try:
            s.connect(os.path.join(self.workdir(), "monitor.sock"))
            f = s.makefile("rwb")
            for msg in ({"execute": "qmp_capabilities"},
                        {"execute": command, **({"arguments": arguments} if arguments else {})}):
                f.write(json.dumps(msg).encode() + b"\n")
                f.flush()
                while True:
                    reply = json.loads(f.readline())
                    if "return" in reply or "error" in reply:
                        break
            assert "return" in reply, reply
            return reply["return"]
        finally:
            s.close()

    def greet(self, port=0, timeout=60):
        try:
            return self.ports[port].wait_greeting(timeout)
        except Exception as e:
            raise Timeout(f"{self.paths[port]}: {e}\n{self.report()}") from e

    def stop(self):
        for p in self.ports:
            if p is not None:
                p.close()
        self.ports = []
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # benchvm kills the machine on its way out; a machine that outlived it is killed here.
        if self.qemu_alive():
            os.kill(self.qemu_pid, signal.SIGKILL)
        self.err.close()
        try:
            os.unlink(self.stderr_path)
        except OSError:
            pass
