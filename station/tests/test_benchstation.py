"""The station client against a simulated handset: answers, errors, time-outs, sessions."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from benchstation import (CommandError, CommandTimeout, Console, ConsoleClosed, ConsoleError,
                          EmapiFailed,
                          ConsoleRestarted, LineRefused, hdlc_decode, hdlc_encode)
from benchstation.sessions import DiagFrameError


def _cmdline(handset):
    with open(handset.path("/proc/cmdline")) as f:
        return f.read().rstrip("\n")


@pytest.mark.parametrize("line, answer", [
    ("waitfor modem", []),
    ("getmdm9kserial", ["SIM000001"]),   # the result follows the serial number on its line
    ("sysattr read /proc/cmdline", "cmdline"),
    ("   waitfor\tmodem  ", []),        # blanks and tabs separate words as spaces do
    ("", []),                          # a blank line is answered by the prompt alone
    ("   ", []),
])
def test_answers(handset, line, answer):
    if answer == "cmdline":
        answer = [_cmdline(handset)]
    assert handset.console.run(line) == answer


@pytest.mark.parametrize("line, errno, text", [
    ("nosuchword", None, "Command not found: nosuchword"),
    ("exec /system/bin/svc", 512, None),     # the tool made to exit with status 2
    ("openmodem nosuchmodem", -1, None),     # a session that does not open
    ("sysattr read", -1, None),              # a negative result, as the usage text ends
])
def test_errors(handset, line, errno, text):
    with open(handset.path("/sim/tools/svc.status"), "w") as f:
        f.write("2\n")
    with pytest.raises(CommandError) as e:
        if line.startswith("openmodem"):
            with handset.console.openmodem(line.split()[1]):
                pass
        else:
            handset.console.run(line)
    assert e.value.errno == errno
    if text is not None:
        assert e.value.text == text
    assert handset.console.run("waitfor modem") == []   # and the console is at the prompt


@pytest.mark.parametrize("line", [
    "waitfor\nreboot", "waitfor\rreboot", "waitfor\0modem", "waitfor\x04modem",
    "waitfor\x15modem", "waitfor\x7fmodem", "x" * 256,
    # Commands that take the console over have session calls that know how to end them.
    "openmodem", "  opennmea", "opendiag 9x15", "wifitest", "fmrouter 1",
])
def test_refused_lines_are_never_sent(handset, line):
    sent = []
    handset.console.transcript = lambda d, data: sent.append(d)
    with pytest.raises(LineRefused):
        handset.console.run(line)
    assert ">" not in sent


def test_longest_line_is_taken_whole(handset):
    # 255 characters and the line feed are one read of the service: one command, not two.
    word = "w" * 250
    with pytest.raises(CommandError) as e:
        handset.console.run(word + " abcd")
    assert e.value.text == "Command not found: " + word


def test_timeout_says_what_arrived_and_sync_recovers(handset):
    with open(handset.path("/sim/tools/svc.sleep"), "w") as f:
        f.write("2\n")
    con = handset.console
    with pytest.raises(CommandTimeout) as e:   # the answer comes only after 2 s
        con.run("exec /system/bin/svc", timeout=0.3)
    assert b"exec /system/bin/svc" in e.value.received
    con.sync(timeout=10)
    assert con.run("waitfor modem") == []


def test_transcript_sees_both_ways(handset):
    seen = []
    handset.console.transcript = lambda d, data: seen.append((d, data))
    handset.console.run("waitfor modem")
    assert (">", b"waitfor modem\n") in seen
    assert b"[OK]" in b"".join(data for d, data in seen if d == "<")


def test_openmodem_session(console):
    with console.openmodem() as modem:
        assert modem.command("AT") == ["OK"]
        assert modem.command("ATI") == ["OK"]
    assert console.run("waitfor modem") == []


@pytest.mark.parametrize("session, data", [
    ("openmodem", b"AT\rATI\r"),    # the relay passes the first line of a read only
    ("openmodem", b"A" * 254),        # a read this long ends the relay
    ("opennmea", b"Q"),               # a lone Q ends the relay
    ("opennmea", b"AT\rclosenmea"),   # the end word after other bytes: it may or may not end
])
def test_session_writes_the_relay_would_not_pass(console, session, data):
    with getattr(console, session)() as relay:
        with pytest.raises(LineRefused):
            relay.write(data)
    assert console.run("waitfor modem") == []


def test_opennmea_session(console):
    with console.opennmea() as nmea:
        assert nmea.expect(b"$GPRMC", timeout=10).endswith(b"$GPRMC")
    assert console.run("waitfor modem") == []


def test_opendiag_session(console):
    payload = bytes([0x4B, 0x7E, 0x7D, 0x00, 0x01])   # flag and escape bytes inside
    with console.opendiag() as diag:
        assert diag.request(payload) == [payload]       # the simulated device echoes
        assert diag.request(b"\x00") == [b"\x00"]
    assert console.run("waitfor modem") == []


def test_hdlc_frames():
    frame = hdlc_encode(b"\x7e\x7d\x01")
    assert frame.endswith(b"\x7e") and b"\x7e" not in frame[:-1]
    assert hdlc_decode(frame) == b"\x7e\x7d\x01"
    # The frame check sequence a diag device verifies (its check value over "123456789"),
    # least significant byte first: the simulated device only echoes, and would not notice.
    assert hdlc_encode(b"123456789") == b"123456789\x6e\x90\x7e"
    with pytest.raises(DiagFrameError):
        hdlc_decode(frame[:1] + bytes([frame[1] ^ 1]) + frame[2:])


def _stops(handset):
    root = handset.sim.root
    return {
        "control file": handset.sim.sigterm_file,
        "benchsim root": root,
        "callable": lambda: os.kill(handset.sim.pid, signal.SIGUSR1),
    }


@pytest.mark.parametrize("way", ["control file", "benchsim root", "callable"])
def test_wifitest_session(handset, way):
    con = handset.console
    with con.wifitest(stop=_stops(handset)[way]) as wifi:
        assert wifi.request("emapiInit").ok
        reply = wifi.request("emapiChannel 6")
        assert reply.ok and reply.command == "emapiChannel 6"
        assert "[debug]set b band !!!" in reply.lines
        assert not wifi.request("emapiChannel 0").ok
        assert wifi.request("  emapiUp").command == "emapiUp"
        counters = wifi.counters()
        assert {"txframe", "rxackucast", "pktengrxdmcast"} <= set(counters)
        assert wifi.request("emapiChannel 11").ok   # the report's copies did not linger
    assert con.run("waitfor modem") == []


def test_wifitest_failed_counters(handset):
    open(handset.path("/sim/fail/wl.counters"), "w").close()
    with handset.console.wifitest(stop=handset.stop) as wifi:
        with pytest.raises(EmapiFailed):
            wifi.counters(timeout=10)
        assert wifi.request("emapiChannel 6").ok


def test_wifitest_needs_a_way_to_stop(console):
    with pytest.raises(ValueError):
        console.wifitest(stop=None)


@pytest.mark.parametrize("session", ["openmodem", "opennmea", "opendiag", "wifitest"])
def test_session_body_raising_leaves_the_prompt(handset, session):
    con = handset.console
    opener = {"openmodem": con.openmodem, "opennmea": con.opennmea, "opendiag": con.opendiag,
              "wifitest": lambda: con.wifitest(stop=handset.stop)}[session]
    with pytest.raises(RuntimeError):
        with opener() as s:
            if session == "openmodem":
                s.write(b"AT")       # a line left unfinished: the end word needs a line start
            raise RuntimeError("body failed")
    assert con.run("waitfor modem") == []


def test_service_restart_in_a_session(handset):
    con = handset.console
    with pytest.raises(ConsoleRestarted):
        with con.openmodem() as modem:
            handset.stop()
            modem.expect(b"benchcore> ", timeout=10)
    assert con.run("waitfor modem") == []


def _let_go(handset, close=None):
    """Ends a connection (the fixture's by default) and waits until benchsim has seen it go:
    the console's TCP port takes one client at a time."""
    before = sum("left" in line for line in handset.sim.log)
    (close or handset.console.close)()
    deadline = time.monotonic() + 10
    while sum("left" in line for line in handset.sim.log) <= before:
        assert time.monotonic() < deadline, "benchsim never saw the client leave"
        time.sleep(0.02)


def test_hang_up_in_a_session(handset):
    _let_go(handset)
    con = Console(handset.sim.url, timeout=5)
    con.sync()
    with pytest.raises(ConsoleClosed):   # not a CommandTimeout after the 5 s
        with con.openmodem() as modem:
            modem.command("AT")
            con._port.port._socket.shutdown(2)   # the line drops under the session
            modem.command("AT")


def test_command_line_tool(handset):
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    _let_go(handset)
    run = lambda *lines: subprocess.run(
        [sys.executable, "-m", "benchstation", handset.sim.url] + list(lines),
        cwd=pkg, capture_output=True, text=True, timeout=60)
    results = []
    _let_go(handset, lambda: results.append(run("waitfor modem", "getmdm9kserial")))
    ok = results[0]
    assert (ok.returncode, ok.stdout) == (0, "[OK]\nSIM000001\n[OK]\n")
    bad = run("nosuchword", "waitfor modem")
    assert bad.returncode == 1
    assert bad.stdout == "[ERROR] Command not found: nosuchword\n[OK]\n"
    assert run("waitfor\x04").returncode == 2
    refused = run("openmodem")
    assert refused.returncode == 2 and "openmodem" in refused.stderr
    # An interpreter without pyserial (a python3 earlier on PATH) is named as the one lacking it.
    no_serial = subprocess.run(
        [sys.executable, "-c", "import runpy, sys; sys.modules['serial'] = None; "
         "sys.argv = ['benchstation', %r, 'waitfor modem']; "
         "runpy.run_module('benchstation', run_name='__main__')" % handset.sim.url],
        cwd=pkg, capture_output=True, text=True, timeout=60)
    assert no_serial.returncode == 1
    assert "pyserial is missing for %s" % sys.executable in no_serial.stderr


class ScriptedPort:
    """A console that answers each write with the bytes scripted for it (a labgrid-like
    read/write pair), for orders of arrival a live handset shows only under load."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.pending = b""

    def write(self, data):
        self.pending += self.answers.pop(0) if self.answers else b""

    def read(self, size=1, timeout=0.0):
        data, self.pending = self.pending, b""
        if not data:
            time.sleep(min(timeout, 0.01))
        return data


def test_late_answer_to_the_sync_line_is_not_the_commands():
    greeting = b"Starting ZEL benchcore\r\n\r\nbenchcore> "
    con = Console(ScriptedPort([
        greeting,                                  # the empty line met the service starting
        b"\r\nbenchcore> waitfor modem\r\n[OK]\r\nbenchcore> ",   # its late answer, then ours
    ]), timeout=5)
    con.sync()
    assert con.run("waitfor modem") == []


def test_silent_console_does_not_sync():
    with pytest.raises(CommandTimeout):
        Console(ScriptedPort([]), timeout=5).sync(timeout=0.3)


def test_greeting_instead_of_an_answer_is_a_restart():
    greeting = b"Starting ZEL benchcore\r\n\r\nbenchcore> "
    con = Console(ScriptedPort([
        b"\r\nbenchcore> ",                                      # the sync line
        b"exec /system/bin/svc\r\n" + greeting,                   # the service started again
        b"waitfor modem\r\n[OK]\r\nbenchcore> ",
    ]), timeout=5)
    with pytest.raises(ConsoleRestarted):
        con.run("exec /system/bin/svc")
    assert con.run("waitfor modem") == []


def test_far_end_hanging_up_is_not_a_timeout():
    import socket
    import threading
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def hang_up():
        peer, _ = server.accept()
        peer.recv(16)   # the sync line arrives, then the line drops
        peer.close()

    t = threading.Thread(target=hang_up, daemon=True)
    t.start()
    con = Console("socket://127.0.0.1:%d" % server.getsockname()[1], timeout=20)
    try:
        with pytest.raises(ConsoleClosed):
            con.sync()
    finally:
        con.close()
        server.close()


# -- the console after a time-out, a restart, a killed station ------------------------------

@pytest.mark.parametrize("status", [None, "2"])   # the late answer [OK], or an [ERROR]
def test_late_answer_is_never_the_next_commands(handset, status):
    with open(handset.path("/sim/tools/svc.sleep"), "w") as f:
        f.write("2\n")
    if status:
        with open(handset.path("/sim/tools/svc.status"), "w") as f:
            f.write(status + "\n")
    con = handset.console
    with pytest.raises(CommandTimeout):
        con.run("exec /system/bin/svc", timeout=0.3)
    assert con.run("getmdm9kserial") == ["SIM000001"]
    assert con.run("waitfor modem") == []


def _benchd_pid(handset):
    line = [l for l in handset.sim.log if "benchd -i" in l and "started, pid" in l][-1]
    return int(line.rsplit(" ", 1)[1])


@pytest.mark.parametrize("use", ["command", "expect", "write after the greeting"])
def test_restart_in_a_session_is_reported_at_once(handset, use):
    con = handset.console
    sent = []
    con.transcript = lambda d, data: sent.append((d, data))
    with pytest.raises(ConsoleRestarted):
        with con.openmodem(timeout=60) as modem:
            handset.stop()
            if use == "command":
                modem.command("AT")
            elif use == "expect":
                modem.expect(b"never sent by the modem")
            else:
                while con.greetings == modem._greetings:   # the greeting, read as raw bytes
                    con._fill(1.0)
                modem.write(b"AT\r")
    # Once the greeting was seen, nothing of the session went into the new shell (what the
    # body wrote before it could be seen may have).
    if use != "command":
        received = b"".join(data for d, data in sent if d == "<")
        greeted_at = received.find(b"Starting ZEL benchcore")
        assert greeted_at >= 0
        assert b"Command not found" not in received[greeted_at:]
    assert con.run("waitfor modem") == []


@pytest.mark.parametrize("line, ready", [
    ("openmodem", b"[OK]"),
    ("opennmea", b"[OK]"),
    ("opendiag", b"[OK]"),
    ("wifitest", b"Emapi is ready..."),
    ("fmrouter 1", b"Started sendResponse thread..."),
])
def test_sync_ends_a_session_a_killed_station_left(handset, line, ready):
    con = handset.console
    con.write(line.encode() + b"\n")     # as a station that was killed in the session
    con.expect(ready, 30)
    con._synced = False
    con.sync()                            # the console's stop is the fixture's SIGTERM way
    assert con.run("waitfor modem") == []


@pytest.mark.parametrize("session", ["openmodem", "opendiag", "opennmea"])
def test_end_word_read_with_the_last_bytes_is_sent_again(handset, session):
    # The service stopped around the body's last write reads it and the end word in one
    # read, which the relay does not count as its end.
    con = handset.console
    benchd = _benchd_pid(handset)
    sent = []
    con.transcript = lambda d, data: sent.append((d, data))
    with getattr(con, session)() as relay:
        os.kill(benchd, signal.SIGSTOP)
        try:
            if session == "opendiag":
                relay.send_frame(hdlc_encode(b"\x00"))
            else:
                relay.write(b"AT\r")
            # The end word goes out while the service is stopped: it reads both at once.
            relay.SETTLE_PAUSE = 0
            first = threading.Event()
            con.transcript = lambda d, data: (sent.append((d, data)),
                                              b"close" in data and first.set())

            def resume():
                first.wait(30)
                time.sleep(0.3)   # the word is on its way to the console meanwhile
                os.kill(benchd, signal.SIGCONT)

            t = threading.Thread(target=resume)
            t.start()
        except BaseException:
            os.kill(benchd, signal.SIGCONT)
            raise
    t.join()
    assert con.run("waitfor modem") == []


def test_body_sending_the_end_word_is_not_sent_it_twice(console):
    with console.openmodem() as modem:
        modem.write(b"closemodem")
    assert console.run("waitfor modem") == []


def test_failing_stop_of_the_wifi_server(handset):
    def broken():
        raise OSError("no adb")

    con = handset.console
    with con.wifitest(stop=broken) as wifi:     # the console's own stop takes over
        assert wifi.request("emapiInit").ok
    assert con.run("waitfor modem") == []
    con.stop = None
    with pytest.raises(ConsoleError, match="still in the Wi-Fi server"):
        with con.wifitest(stop=broken):
            pass
    con.sync(stop=handset.stop)
    assert con.run("waitfor modem") == []


def test_busy_console_says_so(handset):
    for _ in range(4):     # benchsim's words came before the hang-up, and must not be lost
        with pytest.raises(ConsoleClosed) as e:
            Console(handset.sim.url, timeout=5).sync()
        assert b"is busy" in e.value.received
    assert handset.console.run("waitfor modem") == []


def test_fmrouter_session(handset):
    con = handset.console
    reset = b"\x01\x03\x0c\x00"
    with con.fmrouter(stop=handset.root) as fm:
        fm.write(reset)
        assert fm.expect(b"\x04\x0e\x04\x01\x03\x0c\x00", timeout=10)
    assert b"Power off BT" in fm.closing
    assert con.run("waitfor modem") == []


def test_reboot_waits_for_the_new_greeting(console):
    console.reboot(timeout=60)
    assert console.run("waitfor modem") == []


def test_stale_roots_of_a_dead_owner_are_removed(tmp_path):
    from benchstation.sim import _own, remove_stale_roots

    stale, mine, foreign = (tmp_path / ("benchstation." + n) for n in ("dead", "mine", "x"))
    for d in (stale, mine, foreign):
        (d / "benchsim.x").mkdir(parents=True)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    subprocess.run([sys.executable, "-c", "from benchstation.sim import _own; _own(%r)"
                    % str(stale)], cwd=here, check=True, timeout=60)   # owned, then killed
    held = _own(str(mine))
    assert remove_stale_roots(str(tmp_path)) == [str(stale)]
    assert mine.exists() and foreign.exists()
    held.close()


# -- orders of arrival a live handset shows only under load ---------------------------------

class TimedPort:
    """A labgrid-like console that answers each write with scripted chunks, each arriving
    a given time after the write (one chunk per read)."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.due = []
        self.written = []

    def write(self, data):
        self.written.append(bytes(data))
        now = time.monotonic()
        for delay, chunk in (self.answers.pop(0) if self.answers else []):
            self.due.append((now + delay, chunk))

    def read(self, size=1, timeout=0.0):
        end = time.monotonic() + timeout
        while True:
            if self.due and self.due[0][0] <= time.monotonic():
                return self.due.pop(0)[1]
            wake = min(end, self.due[0][0]) if self.due else end
            if time.monotonic() >= end:
                return b""
            time.sleep(max(0.0, min(wake - time.monotonic(), 0.01)))


GREETED = b"Starting ZEL benchcore\r\n\r\nbenchcore> "


def test_sync_waits_for_quiet_and_run_drains_stale_input():
    port = TimedPort([
        [(0, b"\r\nbenchcore> "), (0.02, b"[OK]\r\nbenchcore> ")],  # a late answer follows
        [(0, b"\r\nbenchcore> ")],                                   # the second empty line
        [(0, b"getmdm9kserial\r\nSIM000001[OK]\r\nbenchcore> ")],
    ])
    con = Console(port, timeout=5)
    con.sync()
    assert port.written == [b"\n", b"\n"]    # the late answer was seen: once more
    port.due.append((0, b"[ERROR] Errno: 512\r\nbenchcore> "))   # stale input before the line
    assert con.run("getmdm9kserial") == ["SIM000001"]


class ByteAtATimePort(TimedPort):
    """A labgrid console driver that gives at most `size` bytes a read, as QEMUDriver's."""

    def read(self, size=1, timeout=0.0):
        data = super().read(size, timeout)
        if len(data) > size:
            self.due.insert(0, (0, data[size:]))
            data = data[:size]
        return data


def test_byte_at_a_time_console_is_read_in_runs():
    sentences = b"$GPGGA,1*00\r\n$GPRMC,2*00\r\n"
    port = ByteAtATimePort([[(0, b"\r\nbenchcore> ")]])
    con = Console(port, timeout=5)
    con.sync()
    port.due.append((0, sentences))
    assert con.read(1.0) == sentences      # what has arrived, not one byte of it


def test_greeting_split_over_two_reads_ends_the_session():
    port = TimedPort([
        [(0, b"\r\nbenchcore> ")],
        [(0, b"openmodem\r\n[OK]\r\n")],
        [(0, b"Starting ZEL"), (0.01, b" benchcore\r\n\r\nbenchcore> ")],
    ])
    con = Console(port, timeout=5)
    with pytest.raises(ConsoleRestarted):
        with con.openmodem() as modem:
            modem.write(b"AT\r")
            modem.expect(b"OK\r\n")
    assert port.written[-1] == b"AT\r"     # no end word into the new shell


def test_wifitest_that_returns_at_once_is_not_open():
    port = TimedPort([[(0, b"\r\nbenchcore> ")], [(0, b"wifitest\r\n[OK]\r\nbenchcore> ")]])
    with pytest.raises(CommandError, match="ended without serving"):
        with Console(port, timeout=5).wifitest(stop=lambda: None):
            pass


def test_counters_leave_no_stale_lines(handset):
    with handset.console.wifitest(stop=handset.stop) as wifi:
        assert wifi.request("emapiInit").ok
        assert "txframe" in wifi.counters()
        reply = wifi.request("emapiChannel 6")
        assert reply.ok and not any(" : " in line for line in reply.lines)


def test_record_per_handset(tmp_path, request):
    # A station run's record names each test's handset and carries a failed test's
    # transcript; the report sums it up per handset.
    (tmp_path / "test_line.py").write_text(
        "def test_modem(console):\n    assert console.run('waitfor modem') == []\n\n"
        "def test_wrong(console):\n    assert console.run('getmdm9kserial') == ['other']\n")
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    env = dict(os.environ, PYTHONPATH=pkg)
    xml = tmp_path / "run.xml"
    emulator = request.config.getoption("benchsim_emulator")
    argv = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
            "-p", "benchstation.pytest_plugin",
            "--benchsim", request.config.getoption("benchsim") or "",
            "--junitxml", str(xml), str(tmp_path)]
    if emulator:
        argv.append("--benchsim-emulator=" + emulator)
    subprocess.run(argv, env=env, cwd=str(tmp_path), capture_output=True, timeout=300)
    text = xml.read_text()
    assert text.count('name="handset" value="SIM000001"') == 2
    assert text.count('name="transcript"') == 1 and "getmdm9kserial" in text
    report = subprocess.run([sys.executable, "-m", "benchstation", "report", str(xml)],
                            cwd=pkg, capture_output=True, text=True, timeout=60)
    assert report.returncode == 1
    lines = report.stdout.splitlines()
    assert lines[0] == "SIM000001: FAIL 1 passed, 1 failed"
    assert lines[1].startswith("  FAILED ") and "test_line::test_wrong: AssertionError" in lines[1]
    missing = subprocess.run([sys.executable, "-m", "benchstation", "report",
                              str(tmp_path / "none.xml")], cwd=pkg, capture_output=True,
                             timeout=60)
    assert missing.returncode == 2
