"""A simulated handset for station tests: one benchsim, its console and its root.

Nothing in the client depends on this module; it only starts and stops benchsim.
"""

from __future__ import annotations

import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Any, List, Optional

_ROOT_LINE = re.compile(r"simulated handset at (\S+)")
# Each handset's temporary directory holds a lock for as long as its owner runs (a pid
# would not do: a test runner in a pid namespace of its own sees other pids), so the roots
# of an owner killed outright (SIGKILL to a pytest run) are removed at the next start.
_PREFIX = "benchstation."
_OWNER = ".owner"


def _own(directory: str) -> Any:
    """Locks `directory` for this process: the lock file appears only once it is locked."""
    part = os.path.join(directory, _OWNER + ".new")
    f = open(part, "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    os.rename(part, os.path.join(directory, _OWNER))
    return f


def remove_stale_roots(base: Optional[str] = None) -> List[str]:
    """Removes the handset directories under `base` (the temporary directory) whose owner
    has ended; returns what it removed."""
    base = base or tempfile.gettempdir()
    removed = []
    try:
        names = os.listdir(base)
    except OSError:
        return removed
    for name in names:
        if not name.startswith(_PREFIX):
            continue
        path = os.path.join(base, name)
        try:
            f = open(os.path.join(path, _OWNER))
        except OSError:
            continue  # not ours, or not yet locked by its owner
        with f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # its owner runs
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
    return removed


def find_benchsim(explicit: Optional[str] = None) -> Optional[str]:
    """benchsim: the one given, $BENCHSIM, the build tree next to this package, or PATH."""
    for candidate in (explicit, os.environ.get("BENCHSIM")):
        if candidate:
            return candidate
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, "..", "..", "build", "sim", "bin", "benchsim")
    if os.access(built, os.X_OK):
        return os.path.normpath(built)
    return shutil.which("benchsim")


class SimHandset:
    """benchsim started with its console on a TCP port (`listen`), or on a pseudo-terminal.

    `url` is what a Console opens, `root` the handset's directory, `pid` benchsim's process.
    `log` collects what benchsim said on standard error, for failure reports.
    """

    def __init__(self, benchsim: str, *, scale: int = 100, listen: Optional[str] = "0",
                 extra: Optional[List[str]] = None, start_timeout: float = 30.0,
                 emulator: Optional[List[str]] = None) -> None:
        self.benchsim = benchsim
        self.log: List[str] = []
        self.root: Optional[str] = None
        remove_stale_roots()
        self._tmp = tempfile.mkdtemp(prefix=_PREFIX)
        self._owner = _own(self._tmp)
        argv = list(emulator or []) + [benchsim, "--print-console", "--scale", str(scale)]
        if listen is not None:  # [ADDR:]PORT, 0 for any free port; None: a pseudo-terminal
            argv += ["--listen", listen]
        argv += list(extra or [])
        env = dict(os.environ, TMPDIR=self._tmp)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env)
        self.pid = self.proc.pid
        self._root_seen = threading.Event()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        try:
            self.url = self._read_url(start_timeout)
            self._root_seen.wait(start_timeout)
            if self.root is None:
                self.root = self._find_root()
        except BaseException:
            self.stop()
            raise

    def _read_stderr(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.append(line)
            m = _ROOT_LINE.search(line)
            if m and self.root is None:
                self.root = m.group(1)
                self._root_seen.set()
        self._root_seen.set()

    def _read_url(self, timeout: float) -> str:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("benchsim printed no console within %.0f s: %s"
                                   % (timeout, "; ".join(self.log[-5:])))
            byte = os.read(fd, 1)
            if not byte:
                raise RuntimeError("benchsim ended (status %s) before printing its console: %s"
                                   % (self.proc.wait(), "; ".join(self.log[-5:])))
            line += byte
        return line.decode().strip()

    def _find_root(self) -> Optional[str]:
        names = [n for n in os.listdir(self._tmp) if n.startswith("benchsim")]
        return os.path.join(self._tmp, names[0]) if len(names) == 1 else None

    @property
    def sigterm_file(self) -> str:
        """The control file through which benchsim sends the service SIGTERM."""
        if self.root is None:
            raise RuntimeError("the handset's root is not known")
        return os.path.join(self.root, "sim", "sigterm-benchd")

    def path(self, handset_path: str) -> str:
        """Where a handset path lives on the workstation."""
        assert self.root is not None
        return os.path.join(self.root, handset_path.lstrip("/"))

    def stop(self, timeout: float = 20.0) -> Optional[int]:
        """Ends benchsim (SIGTERM, then SIGKILL); returns its exit status."""
        status = self.proc.poll()
        if status is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = self.proc.wait()
        self._reader.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        shutil.rmtree(self._tmp, ignore_errors=True)
        self._owner.close()
        return status

    def __enter__(self) -> "SimHandset":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
