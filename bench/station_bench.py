#!/usr/bin/python3
"""Many simulated handsets on one workstation, and the station client's round trip.

usage: station_bench.py SIM_BIN_DIR

Figures, one "NAME VALUE UNIT" line each:
  handsets_parallel_start_s     32 benchsims started at once, until every console has greeted
  handset_rss_kib               the resident memory of all processes of one idle handset
  handsets_idle_cpu_ticks       CPU ticks all processes of the 32 used over 5 idle seconds
  station_run_round_trip_ratio  Console.run("waitfor modem") against a bare pyserial write of
                                the same line and a read up to the prompt, interleaved, medians
  station_labgrid_round_trip_ratio  50 getmdm9kserial through labgrid (SerialDriver on a
                                NetworkSerialPort, BenchcoreDriver.run) against the same through
                                the client directly, each on a benchsim of its own, interleaved,
                                medians
  station_suite_wall_s          a suite of 48 station cases (the example plan's four, twelve
                                times) at pytest -n 32, a fresh benchsim per case
"""

import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "station"))

HANDSETS = 32
IDLE_SECONDS = 5
ROUND_TRIPS = 300
PROMPT = b"benchcore> "
GREETED = re.compile(rb"Starting ZEL benchcore\r?\n\r?\nbenchcore> ")


def say(text):
    print("station_bench: " + text, file=sys.stderr, flush=True)


def start(benchsim, tmp, extra):
    env = dict(os.environ, TMPDIR=tmp)
    return subprocess.Popen([benchsim, "--print-console"] + extra, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)


def read_line(proc, deadline):
    fd = proc.stdout.fileno()
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("a benchsim printed no console in time")
        byte = os.read(fd, 1)
        if not byte:
            raise RuntimeError("a benchsim ended at start: %r" % proc.stderr.read()[-400:])
        line += byte
    return line.decode().strip()


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def process_table():
    """pid -> (ppid, utime + stime ticks) for every process of the machine."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        table[int(name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    return table


def tree(root, table):
    """root and all its descendants."""
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def many_handsets(benchsim):
    tmp = tempfile.mkdtemp(prefix="station-bench.")
    procs = []
    socks = []
    try:
        t0 = time.monotonic()
        procs = [start(benchsim, tmp, ["--listen", "0"]) for _ in range(HANDSETS)]
        deadline = t0 + 120
        urls = [read_line(p, deadline) for p in procs]
        # A raw socket, not pyserial: opening a pyserial port empties its input, and the
        # greeting is what is timed. A console's TCP port drops what the console said before
        # its client came, so a greeting may be gone by the time this side connects: each
        # gets an empty line too, which benchsim holds until the console has greeted, and
        # the prompt answering it counts as well.
        pending = {}
        for url in urls:
            host, port = url.split("://", 1)[1].rstrip("/").rsplit(":", 1)
            s = socket.create_connection((host, int(port)))
            s.sendall(b"\n")
            s.setblocking(False)
            socks.append(s)
            pending[s] = b""
        last = t0
        while pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("%d handsets did not greet in time" % len(pending))
            for s in select.select(list(pending), [], [], left)[0]:
                data = s.recv(4096)
                if not data:
                    raise RuntimeError("a console closed before greeting")
                pending[s] += data
                if GREETED.search(pending[s]) or pending[s].endswith(b"\r\n" + PROMPT):
                    del pending[s]
                    last = time.monotonic()
        print("handsets_parallel_start_s %.3f s" % (last - t0), flush=True)

        time.sleep(2)  # let every handset settle into idleness
        table = process_table()
        pids = [pid for p in procs for pid in tree(p.pid, table)]
        print("handset_rss_kib %d KiB" % rss_kib(tree(procs[0].pid, table)), flush=True)
        time.sleep(IDLE_SECONDS)
        after = process_table()
        # Processes that came or went meanwhile are named: an idle handset starts none.
        gone = [pid for pid in pids if pid not in after]
        new = [pid for p in procs for pid in tree(p.pid, after) if pid not in table]
        if gone or new:
            say("while idle, %d processes ended and %d started" % (len(gone), len(new)))
        ticks = sum(after[pid][1] - table[pid][1] for pid in pids if pid in after)
        ticks += sum(after[pid][1] for pid in new)
        print("handsets_idle_cpu_ticks %d ticks" % ticks, flush=True)
        say("%d processes in %d handsets" % (len(pids), HANDSETS))
        roots = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith("benchsim")]
        logs = 0
        for r in roots:
            path = os.path.join(r, "devlog", "kernel_log")
            logs += os.path.exists(path) and os.path.getsize(path) > 0
        say("%d of %d handsets keep a kernel log" % (logs, HANDSETS))
    finally:
        for s in socks:
            s.close()
        stop(procs)
        for p in procs:
            err = p.stderr.read().decode(errors="replace") if p.stderr else ""
            if "recordkeepd ended" in err:
                say("a handset's recordkeepd ended: " +
                    next(l for l in err.splitlines() if "recordkeepd ended" in l))
                break
        subprocess.run(["rm", "-rf", tmp])


def round_trip(benchsim):
    import serial  # pyserial

    from benchstation import Console

    tmp = tempfile.mkdtemp(prefix="station-bench.")
    proc = start(benchsim, tmp, [])
    try:
        path = read_line(proc, time.monotonic() + 60)
        port = serial.serial_for_url(path, baudrate=115200, timeout=5)
        con = Console(port, timeout=5)
        con.sync()
        line = b"waitfor modem\n"
        done = b"[OK]\r\n" + PROMPT

        def bare():
            port.write(line)
            got = b""
            while not got.endswith(done):
                got += port.read(max(1, port.in_waiting))

        def client():
            con.run("waitfor modem")

        for _ in range(20):  # warm both up
            bare()
            client()
        times = {bare: [], client: []}
        for _ in range(ROUND_TRIPS):
            for f in (bare, client):
                t = time.perf_counter()
                f()
                times[f].append(time.perf_counter() - t)
        b, c = statistics.median(times[bare]), statistics.median(times[client])
        say("waitfor modem: bare pyserial %.1f us, Console.run %.1f us (medians of %d)"
            % (b * 1e6, c * 1e6, ROUND_TRIPS))
        print("station_run_round_trip_ratio %.3f ratio" % (c / b), flush=True)
        port.close()
    finally:
        stop([proc])
        subprocess.run(["rm", "-rf", tmp])


LABGRID_ROUND_TRIPS = 50
SUITE_CASES = 48
SUITE_WORKERS = 32


def labgrid_round_trip(benchsim):
    from labgrid import Environment

    from benchstation import Console
    from benchstation.sim import SimHandset

    sims = [SimHandset(benchsim), SimHandset(benchsim)]
    tmp = tempfile.mkdtemp(prefix="station-bench.")
    try:
        port = int(sims[1].url.rstrip("/").rsplit(":", 1)[1])
        env_file = os.path.join(tmp, "env.yaml")
        with open(env_file, "w") as f:
            f.write("targets:\n  main:\n    resources:\n      NetworkSerialPort:\n"
                    "        host: 127.0.0.1\n        port: %d\n        protocol: raw\n"
                    "    drivers:\n      SerialDriver: {}\n      BenchcoreDriver: {}\n"
                    "      BenchcoreStrategy: {}\nimports:\n  - %s\n"
                    % (port, os.path.join(HERE, "..", "station", "benchstation",
                                          "labgrid_driver.py")))
        target = Environment(config_file=env_file).get_target("main")
        target.get_driver("BenchcoreStrategy").transition("greeted")
        driver = target.get_driver("BenchcoreDriver")
        con = Console(sims[0].url, timeout=5)
        con.sync()

        def direct():
            con.run("getmdm9kserial")

        def through_labgrid():
            driver.run("getmdm9kserial")

        for _ in range(10):
            direct()
            through_labgrid()
        times = {direct: [], through_labgrid: []}
        for _ in range(LABGRID_ROUND_TRIPS):
            for f in (direct, through_labgrid):
                t = time.perf_counter()
                f()
                times[f].append(time.perf_counter() - t)
        d, g = statistics.median(times[direct]), statistics.median(times[through_labgrid])
        say("getmdm9kserial: client %.1f us, labgrid %.1f us (medians of %d)"
            % (d * 1e6, g * 1e6, LABGRID_ROUND_TRIPS))
        print("station_labgrid_round_trip_ratio %.3f ratio" % (g / d), flush=True)
        con.close()
        target.get_driver("BenchcoreStrategy").transition("off")
    finally:
        for sim in sims:
            sim.stop()
        subprocess.run(["rm", "-rf", tmp])


SUITE = """
import pytest

@pytest.mark.parametrize("n", range(%d))
def test_modem_ready(console, n):
    assert console.run("waitfor modem") == []

@pytest.mark.parametrize("n", range(%d))
def test_kernel_command_line(console, n):
    (cmdline,) = console.run("sysattr read /proc/cmdline")
    assert "console=" in cmdline

@pytest.mark.parametrize("n", range(%d))
def test_modem_answers_at(console, n):
    with console.openmodem() as modem:
        assert modem.command("AT") == ["OK"]

@pytest.mark.parametrize("n", range(%d))
def test_wifi_channel(console, sigterm, n):
    with console.wifitest(stop=sigterm) as wifi:
        assert wifi.request("emapiChannel 6").ok
"""


def suite_wall(benchsim):
    benchsim = os.path.abspath(benchsim)
    tmp = tempfile.mkdtemp(prefix="station-bench.")
    try:
        each = SUITE_CASES // 4
        with open(os.path.join(tmp, "test_plan.py"), "w") as f:
            f.write(SUITE % (each, each, each, each))
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "station"))
        t = time.monotonic()
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                              "-p", "benchstation.pytest_plugin", "--benchsim", benchsim,
                              "-n", str(SUITE_WORKERS), tmp], cwd=tmp, env=env,
                             capture_output=True, text=True)
        wall = time.monotonic() - t
        if run.returncode != 0:
            say("the suite failed: " + run.stdout[-2000:])
            raise RuntimeError("station suite failed")
        say("%d cases at -n %d: %s" % (SUITE_CASES, SUITE_WORKERS,
                                       run.stdout.strip().splitlines()[-1]))
        print("station_suite_wall_s %.3f s" % wall, flush=True)
    finally:
        subprocess.run(["rm", "-rf", tmp])


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    benchsim = os.path.join(argv[0], "benchsim")
    if not os.access(benchsim, os.X_OK):
        print("station_bench: %s is missing" % benchsim, file=sys.stderr)
        return 1
    many_handsets(benchsim)
    round_trip(benchsim)
    labgrid_round_trip(benchsim)
    suite_wall(benchsim)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
