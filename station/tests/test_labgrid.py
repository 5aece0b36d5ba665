"""The labgrid driver, strategy and resource, on simulated handsets."""

import os
import subprocess
import sys
import time

import pytest

labgrid = pytest.importorskip("labgrid")
from labgrid import Environment  # noqa: E402
from labgrid.driver import ExecutionError  # noqa: E402
from labgrid.strategy import StrategyError  # noqa: E402

from benchstation.sim import SimHandset, find_benchsim  # noqa: E402

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "benchstation",
                      "labgrid_driver.py")


@pytest.fixture
def benchsim(request):
    path = find_benchsim(request.config.getoption("benchsim"))
    if not path:
        pytest.skip("no benchsim")
    return path


@pytest.fixture
def emulator(request):
    return request.config.getoption("benchsim_emulator") or ""


def _apart(benchsim, emulator):
    """benchsim started apart from labgrid, as another process would serve a console."""
    return SimHandset(benchsim, emulator=[emulator, "-0", benchsim] if emulator else None)


def _env(tmp_path, targets):
    """An environment of the given targets ({name: (resources, drivers)} as yaml text)."""
    text = "targets:\n"
    for name, (resources, drivers) in targets.items():
        text += "  %s:\n    resources:\n%s    drivers:\n%s" % (name, resources, drivers)
    text += "imports:\n  - %s\n" % os.path.abspath(DRIVER)
    path = tmp_path / "env.yaml"
    path.write_text(text)
    return Environment(config_file=str(path))


def _drivers(timeout="30.0", strategy="{}"):
    return ("      SerialDriver: {}\n      BenchcoreDriver:\n        timeout: %s\n"
            "      BenchcoreStrategy: %s\n" % (timeout, strategy))


def _sim_resource(benchsim, emulator):
    return ("      BenchsimHandset:\n        benchsim: %s\n        emulator: '%s'\n"
            % (benchsim, emulator))


def _network_resource(port, host="127.0.0.1"):
    return ("      NetworkSerialPort:\n        host: %s\n        port: %d\n"
            "        protocol: raw\n" % (host, port))


def _started(target):
    """Records each benchsim the target's resource starts."""
    res = target.get_resource("BenchsimHandset")
    started = []
    start = res.start

    def recording():
        started.append(start())
        return started[-1]

    res.start = recording
    return started


def test_failed_activation_stops_benchsim(tmp_path, benchsim, emulator):
    # The power switch fails once benchsim runs.
    power = "      ExternalPowerDriver:\n        cmd_on: 'false'\n        cmd_off: 'true'\n"
    env = _env(tmp_path, {"main": (_sim_resource(benchsim, emulator), power + _drivers())})
    target = env.get_target("main")
    strategy = target.get_driver("BenchcoreStrategy")
    started = _started(target)
    with pytest.raises(Exception):
        strategy.transition("greeted")
    assert started and started[0].proc.poll() is not None
    assert strategy.status.name == "off"


def test_strategy_cleanup_stops_what_it_started(tmp_path, benchsim, emulator):
    env = _env(tmp_path, {"main": (_sim_resource(benchsim, emulator), _drivers())})
    target = env.get_target("main")
    strategy = target.get_driver("BenchcoreStrategy")
    started = _started(target)
    strategy.transition("greeted")
    driver = target.get_driver("BenchcoreDriver")
    assert driver.run("getmdm9kserial") == (["SIM000001"], [], 0)
    strategy.cleanup()                   # as at the end of the process
    assert started[0].proc.poll() is not None


def test_console_served_by_another_process(tmp_path, benchsim, emulator):
    # As a place's exported port: the strategy opens it and starts nothing of its own.
    sim = _apart(benchsim, emulator)
    try:
        port = int(sim.url.rstrip("/").rsplit(":", 1)[1])
        strategy_args = '\n        sigterm_command: "touch %s"\n' % sim.sigterm_file
        env = _env(tmp_path, {"main": (_network_resource(port), _drivers(strategy=strategy_args))})
        target = env.get_target("main")
        strategy = target.get_driver("BenchcoreStrategy")
        strategy.transition("greeted")
        driver = target.get_driver("BenchcoreDriver")
        assert driver.run_check("getmdm9kserial") == ["SIM000001"]
        stdout, _, status = driver.run("exec /system/bin/nosuchtool")
        assert status != 0
        with pytest.raises(ExecutionError):
            driver.run_check("nosuchword")
        with driver.opennmea() as nmea:     # as pyserial gives it: more than a byte a read
            data = nmea.expect(b"$GP", timeout=10)
            data += nmea.read(2.5)
            assert len(data) > 8
        with driver.wifitest(stop=strategy.sigterm) as wifi:
            assert wifi.request("emapiInit").ok
        strategy.transition("off")
        assert sim.proc.poll() is None       # not the strategy's to stop
    finally:
        assert sim.stop() == 0


def test_power_driver_switches_the_handset(tmp_path, benchsim, emulator):
    # A power switch: the strategy powers the handset off in off and on in greeted.
    sim = _apart(benchsim, emulator)
    try:
        port = int(sim.url.rstrip("/").rsplit(":", 1)[1])
        log = tmp_path / "power.log"
        power = ("      ExternalPowerDriver:\n        cmd_on: sh -c 'echo on >> %s'\n"
                 "        cmd_off: sh -c 'echo off >> %s'\n" % (log, log))
        drivers = power + _drivers()   # bound by the strategy: named before it
        env = _env(tmp_path, {"main": (_network_resource(port), drivers)})
        strategy = env.get_target("main").get_driver("BenchcoreStrategy")
        strategy.transition("greeted")
        strategy.transition("off")
        assert log.read_text().split() == ["off", "on", "off"]
        strategy.force("greeted")            # attaches to the handset as it is
        assert log.read_text().split() == ["off", "on", "off"]
        strategy.force("off")
    finally:
        sim.stop()


def test_workers_take_one_handset_each(tmp_path, monkeypatch):
    from benchstation import pytest_plugin
    from benchstation.pytest_plugin import _worker_target

    monkeypatch.setattr(pytest_plugin, "LOCK_DIR", str(tmp_path / "locks"))
    env = _env(tmp_path, {name: (_network_resource(port), _drivers())
                          for name, port in (("main", 6001), ("second", 6002))})
    monkeypatch.setenv("PYTEST_XDIST_WORKER", "gw1")
    assert _worker_target(env).name == "second"
    monkeypatch.setenv("PYTEST_XDIST_WORKER", "gw2")
    with pytest.raises(RuntimeError, match="-n 2 at most"):
        _worker_target(env)


def test_a_port_is_locked_to_one_process(tmp_path, monkeypatch):
    from benchstation import pytest_plugin

    monkeypatch.setenv("BENCHSTATION_LOCK_DIR", str(tmp_path))
    monkeypatch.setattr(pytest_plugin, "LOCK_DIR", str(tmp_path))
    port = "/dev/ttyUSB0"
    pytest_plugin.lock_port(port)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    other = subprocess.run(
        [sys.executable, "-c", "from benchstation.pytest_plugin import lock_port; "
         "lock_port(%r)" % port], cwd=here, capture_output=True, text=True, timeout=60)
    pytest_plugin._locks.pop(port).close()
    assert other.returncode != 0
    assert "in use by another station process (pid %d" % os.getpid() in other.stderr


def test_console_served_by_ser2net(tmp_path, benchsim, emulator):
    # A handset's serial port in front of which ser2net serves raw TCP, as on another host
    # of the line: the environment names the NetworkSerialPort and nothing else.
    import shutil
    import socket

    ser2net = shutil.which("ser2net") or ("/usr/sbin/ser2net"
                                          if os.access("/usr/sbin/ser2net", os.X_OK) else None)
    if not ser2net:
        pytest.skip("no ser2net (scripts/install-deps installs it)")
    sim = SimHandset(benchsim, listen=None,
                     emulator=[emulator, "-0", benchsim] if emulator else None)
    server = None
    try:
        with socket.socket() as s:   # a free port, handed to ser2net
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = tmp_path / "ser2net.yaml"
        config.write_text("connection: &handset\n  accepter: tcp,127.0.0.1,%d\n"
                          "  connector: serialdev,%s,115200n81,local\n" % (port, sim.url))
        server = subprocess.Popen([ser2net, "-n", "-u", "-c", str(config),
                                   "-P", str(tmp_path / "ser2net.pid")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        for _ in range(500):     # until it listens
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                assert server.poll() is None, server.stderr.read()
                time.sleep(0.02)
        strategy_args = '\n        sigterm_command: "touch %s"\n' % sim.sigterm_file
        env = _env(tmp_path, {"main": (_network_resource(port), _drivers(strategy=strategy_args))})
        strategy = env.get_target("main").get_driver("BenchcoreStrategy")
        strategy.transition("greeted")
        driver = env.get_target("main").get_driver("BenchcoreDriver")
        assert driver.run_check("getmdm9kserial") == ["SIM000001"]
        with driver.openmodem() as modem:
            assert modem.command("AT") == ["OK"]
        strategy.transition("off")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        assert sim.stop() == 0


def test_console_timeout_holds_under_the_environment(tmp_path, benchsim, emulator):
    # --console-timeout is every wait's default, the environment's handset as any other.
    _env(tmp_path, {"main": (_sim_resource(benchsim, emulator), _drivers(timeout="30.0"))})
    (tmp_path / "test_t.py").write_text(
        "def test_timeout(console):\n    assert console.timeout == 7.0\n"
        "    assert console.run('getmdm9kserial') == ['SIM000001']\n")
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "-p", "benchstation.pytest_plugin", "--lg-env", str(tmp_path / "env.yaml"),
                        "--console-timeout", "7", str(tmp_path / "test_t.py")],
                       cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=pkg),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
