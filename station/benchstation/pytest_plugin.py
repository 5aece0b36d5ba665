"""pytest fixtures for station tests: a fresh handset per test and a Console on it.

Load it with `-p benchstation.pytest_plugin` (or `pytest_plugins = ["benchstation.pytest_plugin"]`
in a conftest.py). Without labgrid's `--lg-env` every test gets its own simulated handset
(benchsim, found through `--benchsim`, $BENCHSIM, the build tree or PATH); with `--lg-env`
the handset comes from the environment through BenchcoreStrategy: under pytest -n, worker gwN
takes the N-th target (one handset each), with a lock per console port.

Each test's record (pytest --junitxml) names its handset in the property "handset" (its serial
number, read once per handset at set-up, else its console) and, for a failed test, holds the
console transcript in "transcript"; `python3 -m benchstation report FILE.xml` sums them up.

    def test_modem(console):
        assert console.run("waitfor modem") == []
"""

from __future__ import annotations

import fcntl
import os
import tempfile
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

from .console import Console, ConsoleError
from .sessions import benchsim_sigterm
from .sim import SimHandset, find_benchsim


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("benchstation", "benchcore station tests")
    group.addoption("--benchsim", default=None,
                    help="benchsim to start for each test (default: $BENCHSIM, the build "
                    "tree beside the package, PATH)")
    group.addoption("--benchsim-scale", type=int, default=100,
                    help="time scale of the simulated handsets (default 100)")
    group.addoption("--benchsim-emulator", default=None,
                    help="run benchsim under this emulator (qemu-arm for an ARM build)")
    group.addoption("--console-timeout", type=float, default=30.0,
                    help="default seconds an answer may take (default 30)")


class Handset:
    """What a test gets: the `console` (at the prompt), `stop` (SIGTERM to the service, as a
    Wi-Fi test ends), `serial` (the handset's serial number, or its console when it has
    none), and for a simulated handset `sim` (benchsim: its pid and log), `root` (the
    handset's files on the workstation), `path()`, and the control files `sigterm_file`
    (SIGTERM to the service) and `fm_stop_file` (the end of an FM bridge)."""

    def __init__(self, console: Console, stop: Callable[[], None],
                 sim: Optional[SimHandset], serial: str = "") -> None:
        self.console = console
        self.stop = stop
        self.sim = sim
        self.serial = serial

    @property
    def root(self) -> str:
        return self._sim().root or ""

    @property
    def sigterm_file(self) -> str:
        return self._sim().sigterm_file

    @property
    def fm_stop_file(self) -> str:
        return self.path("/sim/stop-fm-bridge")

    def _sim(self) -> SimHandset:
        if self.sim is None:
            raise RuntimeError("only a simulated handset has its files on the workstation")
        return self.sim

    def path(self, handset_path: str) -> str:
        """Where a handset path lives on the workstation (a simulated handset only)."""
        return self._sim().path(handset_path)


# Serial numbers read so far, by console: a handset's is read once per run.
_serials: Dict[str, str] = {}


def _handset_serial(console: Console, where: str, fresh: bool) -> str:
    """The handset's serial number (getmdm9kserial), else the console it is on."""
    if not fresh and where in _serials:
        return _serials[where]
    serial = ""
    try:
        lines = console.run("getmdm9kserial", timeout=min(console.timeout, 15.0))
        serial = lines[0].strip() if lines else ""
    except ConsoleError:
        pass
    _serials[where] = serial or where
    return _serials[where]


def _record(request: Any, handset: Handset, records: List[Tuple[str, bytes]]) -> None:
    """The transcript of a failed test goes into its record (pytest --junitxml)."""
    if getattr(request.node, "_benchstation_failed", False):
        text = _transcript_text(records)
        print("console transcript:\n" + text)
        request.node.user_properties.append(("transcript", text))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: Any, call: Any) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item._benchstation_failed = report.failed


def _transcript_text(records: List[Tuple[str, bytes]], limit: int = 200) -> str:
    lines = ["%s %r" % (d, data) for d, data in records[-limit:]]
    return "\n".join(lines)


def _labgrid_active(config: Any) -> bool:
    return bool(getattr(config.option, "lg_env", None))


# Where the port locks live: one directory for every station process of the machine.
LOCK_DIR = os.environ.get("BENCHSTATION_LOCK_DIR") or os.path.join(tempfile.gettempdir(),
                                                                    "benchstation-locks")
_locks: Dict[str, Any] = {}  # port -> the open lock file, held while this process runs


def lock_port(port: str) -> None:
    """Takes the station's lock of a console port (a device path, HOST:PORT), so that no
    second process opens the same handset; a port locked by another process fails at once."""
    if port in _locks:
        return
    os.makedirs(LOCK_DIR, exist_ok=True)
    path = os.path.join(LOCK_DIR, port.strip("/").replace("/", "_").replace(":", "_") + ".lock")
    f = open(path, "a+")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.seek(0)
        owner = f.read().strip() or "?"
        f.close()
        raise RuntimeError("console %s is in use by another station process (pid %s; lock %s)"
                           % (port, owner, path))
    f.seek(0)
    f.truncate()
    f.write("%d\n" % os.getpid())
    f.flush()
    _locks[port] = f


def _ports(target: Any) -> List[str]:
    """The console ports of a target that a process must have to itself."""
    out = []
    for res in target.resources:
        kind = type(res).__name__
        if kind == "BenchsimHandset":
            if res.listen:
                out.append("%s:%d" % (res.host, res.listen))
        elif kind == "NetworkSerialPort":
            out.append("%s:%s" % (res.host, res.port))
        elif hasattr(res, "port") and isinstance(getattr(res, "port"), str):
            out.append(res.port)  # RawSerialPort, USBSerialPort once found
    return out


def _worker_target(env: Any) -> Any:
    """The target of this process: under pytest -n, worker gwN takes the N-th target of the
    environment (in the order of the file), so two workers never share a handset; a target
    that starts its own simulated handset on any free port serves every worker."""
    names = list(env.config.get_targets().keys())
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    index = int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0
    first = env.get_target(names[0])
    if _shared(first):
        target = first
    elif index >= len(names):
        raise RuntimeError("pytest worker %s has no handset: the environment names %d (%s); "
                           "run with -n %d at most" % (worker, len(names), ", ".join(names),
                                                       len(names)))
    else:
        target = env.get_target(names[index])
    for port in _ports(target):
        lock_port(port)
    return target


def _shared(target: Any) -> bool:
    return any(type(r).__name__ == "BenchsimHandset" and not r.listen for r in target.resources)


@pytest.fixture
def handset(request: Any) -> Iterator[Handset]:
    """A handset greeted and at the prompt, with a Console on it; fresh for every test."""
    config = request.config
    timeout = config.getoption("console_timeout")
    records: List[Tuple[str, bytes]] = []

    def transcript(direction: str, data: bytes) -> None:
        records.append((direction, data))

    if _labgrid_active(config):
        target = _worker_target(request.getfixturevalue("env"))
        strategy = target.get_driver("BenchcoreStrategy")
        strategy.transition("off")
        strategy.transition("greeted")
        driver = target.get_driver("BenchcoreDriver")
        client = driver.client
        client.transcript = transcript
        client.timeout = timeout
        client.stop = strategy.sigterm
        # A simulated handset is a new one each time; a real one is read once.
        where = "%s:%s" % (target.name, getattr(strategy.sim, "url", "") or "console")
        serial = _handset_serial(client, where, fresh=strategy.sim is not None)
        request.node.user_properties.append(("handset", serial))
        hs = Handset(client, strategy.sigterm, strategy.sim, serial)
        try:
            yield hs
        finally:
            _record(request, hs, records)
            strategy.transition("off")
        return

    benchsim = find_benchsim(config.getoption("benchsim"))
    if not benchsim:
        pytest.skip("no benchsim: give --benchsim or $BENCHSIM, or build it (make build)")
    emulator_exe = config.getoption("benchsim_emulator")
    emulator = [emulator_exe, "-0", benchsim] if emulator_exe else None
    sim = SimHandset(benchsim, emulator=emulator, scale=config.getoption("benchsim_scale"))
    console = None
    hs = None
    try:
        stop = benchsim_sigterm(sim.root or "")
        console = Console(sim.url, timeout=timeout, transcript=transcript, stop=stop)
        console.sync()
        serial = _handset_serial(console, sim.url, fresh=True)
        request.node.user_properties.append(("handset", serial))
        hs = Handset(console, stop, sim, serial)
        yield hs
    finally:
        if console is not None:
            console.close()
        status = sim.stop()
        if hs is not None:
            _record(request, hs, records)
        if getattr(request.node, "_benchstation_failed", False):
            print("benchsim said:\n" + "\n".join(sim.log[-40:]))
    if status != 0:
        pytest.fail("benchsim ended with status %s: %s" % (status, "; ".join(sim.log[-5:])))


@pytest.fixture
def console(handset: Handset) -> Console:
    """The handset's console, at the prompt."""
    return handset.console


@pytest.fixture
def sigterm(handset: Handset) -> Callable[[], None]:
    """Sends the console service SIGTERM, as a station ends a Wi-Fi test."""
    return handset.stop


__all__ = ["Handset", "handset", "console", "sigterm"]
