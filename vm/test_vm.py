"""Station-side cases against the emulated ARM machine: the shipped ARM build on a real kernel.

Each machine is booted once per group of cases (a module-scoped fixture) and the cases of a
group run in order on it, as a station runs its steps on a handset. Every wait is bounded; a
machine that does not greet in time is killed by its pid (benchvm's --boot-timeout) and the
case fails with what the console printed.
"""

import os
import pathlib
import re
import shlex
import shutil
import socket
import tempfile
import time

import pytest

import image
from machine import GREETING, Machine
from benchstation.console import PROMPT, CommandError, CommandTimeout, ConsoleClosed, ConsoleError
from benchstation import Console

HERE = os.path.dirname(os.path.abspath(__file__))
SNIPPET = os.path.join(os.path.dirname(HERE), "packaging", "benchcore.rc")
STAMPED = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d <(\d)>\[ *\d+\.\d+\] ", re.M)


def outcome(con, line, timeout=20):
    """(errno, output): errno None for "[OK]", the output lines joined."""
    try:
        return None, "\n".join(con.run(line, timeout))
    except CommandError as e:
        return e.errno, "\n".join(e.lines)


def ok(con, line, timeout=20):
    return outcome(con, line, timeout)[0] is None


def out(con, line, timeout=20):
    """The output of a command that must succeed."""
    return "\n".join(con.run(line, timeout))


# ---------------------------------------------------------------- the snippet's own machine

@pytest.fixture(scope="module")
def handset():
    m = Machine()
    try:
        # The snippet's consoles: /dev/ttyGS0 (a virtio console) and /dev/ttyHSL0 (the UART).
        assert len(m.ports) == 2, m.paths
        m.greet(0)
        m.greet(1)
        yield m
    finally:
        m.stop()


def wait_line(con, text, path, timeout=20):
    end = time.monotonic() + timeout
    while not ok(con, f"exec /bin/grep -q -e {text} {path}"):
        assert time.monotonic() < end, f"{text} not in {path} within {timeout} s"
        time.sleep(0.2)


def wait_file(con, path, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if ok(con, f"exec /bin/test -s {path}"):
            return
        time.sleep(0.5)
    raise AssertionError(f"{path} did not appear within {timeout} s")


# (console, command line, the errno of its "[ERROR]" line or None for "[OK]", what its output
# must match: a regex over the output's lines joined)
COMMANDS = [
    # Real procfs and sysfs attributes, on the UART and on the virtio console.
    (1, "sysattr read /sys/class/tty/ttyAMA0/dev", None, r"^204:64$"),
    (0, "sysattr read /proc/sys/kernel/ostype", None, r"^Linux$"),
    (0, "sysattr write /proc/sys/kernel/hostname bench-vm", None, r"^$"),
    (1, "sysattr read /proc/sys/kernel/hostname", None, r"^bench-vm$"),
    (0, "sysattr read /proc/cmdline", None, r"console=ttyAMA0,115200n8"),
    # Two CPUs unless asked otherwise.
    (0, "sysattr read /sys/devices/system/cpu/online", None, r"^0-1$"),
    # A missing attribute: nothing read, the result stays 0.
    (0, "sysattr read /sys/no/such/attribute", None, r""),
    (0, "sysattr read", -1, r"^Usage: \n  sysattr read <path> <delay>\n  sysattr write <path> <value> <delay>$"),
    # exec of real programs: the raw wait status; names found through PATH.
    (0, "exec /bin/true", None, r"^$"),
    (1, "exec false", 256, r"^$"),
    (0, "exec /no/such/program", 32512, r""),
    (0, "exec uname -m", None, r"^armv7l$"),
    # The property service stand-in and getprop.
    (0, "exec getprop ro.bootmode", None, r"^factory$"),
    (0, "exec getprop no.such.property", None, r"^$"),
    # The usage texts, and reboot's with two words (no sync, no reboot).
    (1, "reboot a b", None, r"^usage: reboot \[parameter\]\n"),
    (0, "reboot -h", None, r"ex\. Reboot to fastboot mode: \"reboot bootloader\"$"),
]


@pytest.mark.parametrize("console,line,errno,expect", COMMANDS, ids=[c[1] for c in COMMANDS])
def test_command(handset, console, line, errno, expect):
    got, text = outcome(handset.ports[console], line)
    assert got == errno and re.search(expect, text), (got, text)


def test_fm_module_loads_for_real_then_eexist_is_success(handset):
    g = handset.ports[0]
    # The WCNSS family only needs the node to open.
    assert ok(g, "sysattr write /dev/wcnss_wlan 1")
    for attempt in range(2):  # the second load is the kernel's EEXIST, taken as success
        text = out(g, "btfmtest", timeout=30)
        assert "btfmtest START" in text and "ftmdaemon STARTED" in text, text
        assert "insmod" not in text, (attempt, text)
    assert re.search(r"^crc4 ", out(g, "sysattr read /proc/modules"), re.M)
    assert "setprop hw.fm.init 1" in out(g, "exec /bin/cat /dev/__properties__/.requests")


@pytest.mark.parametrize("how", ["version magic", "garbage"])
def test_fm_module_refused_by_kernel(handset, how):
    g = handset.ports[0]
    path = "/system/lib/modules/radio-iris-transport.ko"
    if how == "garbage":
        assert ok(g, f"sysattr write {path} garbage")
    else:
        assert ok(g, f"exec /bin/cp /vm/modules/bad-vermagic.ko {path}")
    _, text = outcome(g, "btfmtest", timeout=30)
    assert "[FAILED]insmod radio iris driver error" in text, text
    assert "insmod: can't open" not in text, text
    if how == "version magic":
        # The kernel's own words, captured by recordkeepd behind a stamp.
        wait_file(g, "/devlog/kernel_log")
        deadline = time.monotonic() + 10
        while True:
            _, log = outcome(g, "exec /bin/grep version.magic /devlog/kernel_log")
            if re.search(r"^\d\d-\d\d \d\d:\d\d:\d\d <3>\[ *[\d.]+\] crc4: version magic '[^']* XMP ", log, re.M):
                break
            assert time.monotonic() < deadline, log
            time.sleep(0.5)


def test_recordkeepd_captures_the_real_kernel_log(handset):
    g = handset.ports[0]
    wait_file(g, "/devlog/kernel_log")
    head = out(g, "exec /bin/head -n 3 /devlog/kernel_log")
    assert len(STAMPED.findall(head)) == 3, head
    # The services run with the snippet's command lines (the machine's init is made from it),
    # recordkeepd with its system logger; the status files are written.
    services, _ = image.parse_rc(open(SNIPPET).read())
    ps = out(g, "exec /bin/ps -o args")
    for name in ("benchd", "recordkeepd"):
        assert " ".join(services[name]["argv"]) in ps.splitlines(), (name, ps)
    assert "logcat2 -v threadtime" in ps, ps
    assert ok(g, "exec /bin/test -s /devlog/sys_blk_usage")


IDS = {"root": 0, "system": 1000, "log": 1007, "shell": 2000}


def test_services_run_as_init_starts_them(handset):
    g = handset.ports[0]
    services, _ = image.parse_rc(open(SNIPPET).read())
    for name in ("benchd", "recordkeepd"):
        svc = services[name]
        pid = out(g, f"exec /bin/cat /run/pid.{name}").strip()
        # A session leader with its own process group: a console it opens without O_NOCTTY
        # becomes its controlling terminal, as on a handset.
        stat = out(g, f"exec /bin/cat /proc/{pid}/stat").split(")")[1].split()
        assert stat[2] == stat[3] == pid, (name, stat)
        status = out(g, f"exec /bin/cat /proc/{pid}/status")
        uid = IDS[svc["user"]]
        gids = [IDS[x] for x in svc["groups"]]
        assert re.search(rf"^Uid:\s+{uid}\s+{uid}\s", status, re.M), status
        assert re.search(rf"^Gid:\s+{gids[0]}\s+{gids[0]}\s", status, re.M), status
        groups = re.search(r"^Groups:(.*)$", status, re.M).group(1).split()
        assert sorted(map(int, groups)) == sorted(gids[1:]), (name, status)


def test_jump_replaces_the_service_and_init_starts_it_again(handset):
    g, u = handset.ports
    # benchd is gone; init starts it again on both consoles.
    g.restart("jump /bin/true", 30)
    u.wait_greeting(30)
    assert ok(g, "exec /bin/true")


# diag58 without the 9k modem (no /proc/mdm9k_status on a real kernel) restarts at once.
@pytest.mark.parametrize("line", ["reboot", "reboot bootloader", "diag58"])
def test_reboot_resets_the_machine(handset, line):
    g, u = handset.ports
    # A module loaded before the reset, which only a reset makes the kernel forget.
    vmcase(g, "load", "/vm/modules/crc4.ko")
    assert re.search(r"^crc4 ", out(g, "sysattr read /proc/modules"), re.M)
    boot_id = out(g, "sysattr read /proc/sys/kernel/random/boot_id")
    resets = handset.log().count("machine restarting")
    # The same host ports greet again after a reset.
    u.restart(line, 60)
    g.wait_greeting(60)
    assert handset.log().count("machine restarting") == resets + 1
    # The kernel started again: a boot of its own.
    assert out(g, "sysattr read /proc/sys/kernel/random/boot_id") != boot_id
    assert not re.search(r"^crc4 ", out(g, "sysattr read /proc/modules"), re.M)


FATAL_BURST = 200


def test_fatal_copy_survives_a_hard_reset(handset):
    g, u = handset.ports
    wait_file(g, "/fataldevlog/kernel_log_fatal")
    assert ok(g, f"exec /vm/bin/kmsgburst {FATAL_BURST} fat 0 2", timeout=60)
    # Once a record written after the burst is stored, and then one more written after that,
    # the daemon has read the whole burst and read again since.
    for mark in ("vmmark-a", "vmmark-b"):
        vmcase(g, "kmsg", mark)
        wait_line(g, mark, "/devlog/kernel_log")
    resets = handset.log().count("machine restarting")
    # A hard reset: no sync, no shutdown.
    handset.monitor("system_reset")
    u.wait_greeting(60)
    g.wait_greeting(60)
    assert handset.log().count("machine restarting") == resets + 1
    wait_file(g, "/fataldevlog/kernel_log_fatal")
    assert vmcase(g, "sequence", "fat", str(FATAL_BURST), "/fataldevlog/kernel_log_fatal") == "ok"


def test_reboot_p_powers_off(handset):
    g = handset.ports[0]
    g.send_line("reboot -p")
    handset.wait_log("machine powered off", 30)
    end = time.monotonic() + 20
    while handset.qemu_alive():
        assert time.monotonic() < end, "qemu still running after the power-off"
        time.sleep(0.1)
    # Nothing answers any more.
    with pytest.raises((CommandTimeout, ConsoleClosed)):
        g.run("exec /bin/true", timeout=1.5)


# ---------------------------------------------------------------- the log machine

def log_rc(extra_options):
    """The snippet, with /fataldevlog made and recordkeepd given more options."""
    with open(SNIPPET) as fh:
        text = fh.read()
    text = re.sub(r"^(service recordkeepd \S+)(.*)$", lambda m: m.group(1) + m.group(2) + " " + extra_options,
                  text, count=1, flags=re.M)
    if "mkdir /fataldevlog" not in text:
        text += "\non post-fs-data\n    mkdir /fataldevlog 0700 root root\n"
    fd, path = tempfile.mkstemp(prefix="benchvm-rc-", suffix=".rc")
    with os.fdopen(fd, "w") as fh:
        fh.write(text)
    return path


ROTATE_KB = 16
# Generations kept: enough for every record of the burst below (about 70 of them).
ROTATE_COUNT = 200


@pytest.fixture(scope="module")
def logbox():
    rc = log_rc(f"-R {ROTATE_KB} -N {ROTATE_COUNT}")
    m = None
    try:
        m = Machine("--rc", rc, "--consoles", "1")
        m.greet(0)
        wait_file(m.ports[0], "/devlog/kernel_log")
        yield m
    finally:
        if m is not None:
            m.stop()
        os.unlink(rc)


def vmcase(con, *words, timeout=30):
    return out(con, "exec /vm/bin/vmcase " + " ".join(words), timeout=timeout)


def test_fatal_copy_holds_levels_0_to_3_only(logbox):
    g = logbox.ports[0]
    wait_file(g, "/fataldevlog/kernel_log_fatal")
    # The kernel's own error records of the boot (level 3) are there, behind stamps.
    fatal = out(g, "exec /bin/cat /fataldevlog/kernel_log_fatal")
    assert STAMPED.search(fatal), fatal
    assert levels(g, "/fataldevlog/kernel_log_fatal") <= {0, 1, 2, 3}
    assert 3 in levels(g, "/fataldevlog/kernel_log_fatal")
    # ... while the whole log has the other levels too.
    assert {4, 5, 6} <= levels(g, "/devlog/kernel_log")


def levels(port, path):
    """The levels of a file's stamped lines: a prefix's low three bits (the rest is the facility)."""
    return {int(p) & 7 for p in vmcase(port, "levels", path).split()}


USER_RECORD = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d <(\d+)>\[ *\d+\.\d+\] vmuser-(\w+)$", re.M)


def test_records_written_from_user_space_are_kept(logbox):
    g = logbox.ports[0]
    # /proc/kmsg hands them out with the user facility: <11>, <14>, <15>, and <12> for a
    # record without a level of its own.
    for text in ("<3>vmuser-err", "<6>vmuser-info", "<7>vmuser-debug", "vmuser-plain"):
        vmcase(g, "kmsg", text)
    end = time.monotonic() + 20
    while not ok(g, "exec /bin/grep -q vmuser-plain /devlog/kernel_log") \
            and time.monotonic() < end:
        time.sleep(0.5)
    kernel = out(g, "exec /bin/grep vmuser- /devlog/kernel_log")
    fatal = out(g, "exec /bin/grep vmuser- /fataldevlog/kernel_log_fatal")
    assert set(USER_RECORD.findall(kernel)) == {("11", "err"), ("14", "info"), ("12", "plain")}, kernel
    assert USER_RECORD.findall(fatal) == [("11", "err")], fatal


def settled(con, directory, timeout=120):
    """Waits until the daemon has compressed and numbered every file it set aside: no name
    in the directory says "rotating" (a generation read while the series shifts may be read
    twice or not at all)."""
    end = time.monotonic() + timeout
    while True:
        errno, names = outcome(con, f"exec /bin/ls -1 {directory}")
        if errno is None and "rotating" not in names:
            return
        assert time.monotonic() < end, f"{directory} still rotating after {timeout} s: {names}"
        time.sleep(0.2)


# Far past the kernel's ring (128 KiB: at most 4,096 records of this size).
RING_BURST = 20000


def test_rotation_with_real_gzip_keeps_every_line(logbox):
    g = logbox.ports[0]
    # Unpaced, as fast as the kernel takes them (under a second): the daemon must read
    # past the ring while it rotates about 70 times, never waiting for a compressor.
    g.run(f"exec /vm/bin/kmsgburst {RING_BURST} rot", timeout=120)
    # Once a record written after the burst is stored, the daemon has read all of it.
    vmcase(g, "kmsg", "vmmark-rot")
    wait_line(g, "vmmark-rot", "/devlog/kernel_log", timeout=60)
    settled(g, "/devlog")
    # About 57 bytes a stamped line: some 70 rotations of 16 KiB, each compressed by gzip.
    assert int(vmcase(g, "gzlines", "/devlog/kernel_log.1")) > 100
    assert vmcase(g, "sequence", "rot", str(RING_BURST), "/devlog/kernel_log", timeout=120) == "ok"


def test_smallest_rotation_size_keeps_an_unpaced_burst_whole():
    # -R 1 rotates about every 18 records: some 1,100 generations for the burst, which the
    # kernel takes in under a second, far past its ring.
    rc = log_rc("-R 1 -N 2400")
    m = None
    try:
        m = Machine("--rc", rc, "--consoles", "1")
        m.greet(0)
        g = m.ports[0]
        wait_file(g, "/devlog/kernel_log")
        g.run(f"exec /vm/bin/kmsgburst {RING_BURST} one", timeout=60)
        vmcase(g, "kmsg", "vmmark-one")
        wait_line(g, "vmmark-one", "/devlog/kernel_log", timeout=60)
        settled(g, "/devlog", timeout=90)
        assert vmcase(g, "sequence", "one", str(RING_BURST), "/devlog/kernel_log", timeout=90) == "ok"
    finally:
        if m is not None:
            m.stop()
        os.unlink(rc)


def test_full_devlog_pruned_keeping_6_mib_free(logbox):
    g = logbox.ports[0]
    # Old generations of an earlier boot fill /devlog (12 MiB) to less than 6 MiB free.
    for i in (5, 6, 7):
        vmcase(g, "fill", f"/devlog/system_log.{i}", "2048")
    assert int(vmcase(g, "free", "/devlog")) < 6 * 1024
    assert ok(g, "exec /vm/bin/kmsgburst 400 full", timeout=60)
    # The daemon has read the burst, and pruned before each rotation it made, once a record
    # written after it is stored (in whichever file a rotation has put it); the generations
    # are counted once none is still set aside.
    vmcase(g, "kmsg", "vmmark-full")
    end = time.monotonic() + 60
    while not ok(g, "exec /vm/bin/vmcase stored vmmark-full /devlog/kernel_log"):
        assert time.monotonic() < end, "the record after the burst was not stored within 60 s"
        time.sleep(0.2)
    settled(g, "/devlog")
    free = int(vmcase(g, "free", "/devlog"))
    assert free >= 6 * 1024 - ROTATE_KB * 2, free
    ls = out(g, "exec /bin/ls /devlog")
    assert "system_log.7" not in ls, ls
    # Nothing of the burst is lost while space remains.
    found = int(vmcase(g, "numbers", "full", "/devlog/kernel_log", "/devlog/kernel_log.1",
                       "/devlog/kernel_log.2", "/devlog/kernel_log.3", "/devlog/kernel_log.4"))
    assert found == 400, found


def test_sigterm_ends_benchd_and_init_starts_it_again(logbox):
    g = logbox.ports[0]
    g.drain()
    logbox.sigterm_benchd()
    # benchd ends at once; init starts it again a second later, and it greets once more.
    g.wait_greeting(30)
    wait_file(g, "/devlog/kernel_log")
    log = out(g, "exec /bin/grep -e SIGTERM -e ended /devlog/kernel_log")
    assert re.search(r"init: SIGTERM to benchd \(\d+\)", log), log
    assert "service benchd ended (status 143)" in log, log


# ---------------------------------------------------------------- the modem machine

@pytest.fixture(scope="module")
def modembox():
    # The modem's AT ports and the NMEA port: USB serial converters whose host ends are the
    # simulation's emulators.
    # Its first two consoles also carry the station options: a link and a transcript on the
    # first, a TCP port on the second; the third is the UART.
    work = tempfile.mkdtemp(prefix="benchvm-station-")
    link, transcript = os.path.join(work, "usb"), os.path.join(work, "usb.log")
    m = Machine("--modem", "--consoles", "3", "--link", link, "--transcript", transcript,
                "--console", "--listen", "0")
    assert m.paths[2].startswith("/") and len(m.paths) == 3, m.paths
    m.link, m.transcript = link, transcript
    try:
        m.greet(0)
        yield m
    finally:
        m.stop()
        shutil.rmtree(work, ignore_errors=True)


def test_station_options(modembox):
    assert modembox.paths[0] == modembox.link and os.path.islink(modembox.link)
    url = modembox.paths[1]
    assert re.match(r"^socket://[\d.]+:\d+$", url), url
    # A client at the TCP console gets what the console says once it is connected (a
    # greeting from before is gone, as with a console server), and one client at a time: a
    # second hears that the console is busy and is hung up on.
    with Console(url, timeout=30) as first:
        assert first.run("exec uname -m") == ["armv7l"]
        with pytest.raises(ConsoleError) as busy:
            Console(url, timeout=10).sync()
        assert b"is busy" in busy.value.received, busy.value
    modembox.ports[0].run("waitfor")
    with open(modembox.transcript) as fh:
        log = fh.read()
    assert re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} /dev/ttyGS0 > waitfor\\n$", log, re.M), log
    assert re.search(r"^\S+ \S+ /dev/ttyGS0 < .*benchcore> ", log, re.M), log


@pytest.mark.parametrize("words", ["openmodem", "openmodem lte", "openmodem qsc"])
def test_modem_relay_reaches_the_emulator(modembox, words):
    g = modembox.ports[0]
    kind = words.split()[1] if " " in words else None
    with g.openmodem(kind, timeout=30) as modem:
        # The emulator echoes and answers through the machine's port and benchd's relay.
        assert modem.command("AT", timeout=10) == ["OK"]
    reqs = out(g, "exec /bin/cat /dev/__properties__/.requests")
    assert "setprop ctl.stop port-bridge" in reqs and "setprop ctl.start port-bridge" in reqs, reqs


def test_nmea_sentences_arrive(modembox):
    g = modembox.ports[0]
    with g.opennmea(timeout=30) as nmea:
        nmea.expect(re.compile(rb"\$GPRMC,[^\r]*\*[0-9A-F]{2}\r\n"), 10)


def test_modem_readiness(modembox):
    g = modembox.ports[0]
    assert g.run("getmdm9kserial") == ["VM0000001"]
    assert g.run("waitfor modem") == []


# The modem's ports are USB serial converters on the machine's xhci controller: the station
# pulls one out (the monitor's device_del) and puts it back (device_add).

def converter(con, node):
    """The controller port of the converter behind a modem node (its tty sits under the USB
    interface BUS-PORT:1.0)."""
    dev = out(con, f"exec /bin/readlink -f {node}")
    path = out(con, f"exec /bin/readlink -f /sys/class/tty/{os.path.basename(dev)}/device")
    return int(re.search(r"-(\d+):1\.0/", path).group(1))


def unplug(machine, port):
    machine.monitor("device_del", id=f"usb-{port}")
    # device_del only asks: the converter is gone (its terminal free for a replug) once the
    # machine's peripherals no longer list it.
    end = time.monotonic() + 30
    while any(p["name"] == f"usb-{port}"
              for p in machine.monitor("qom-list", path="/machine/peripheral")):
        assert time.monotonic() < end, f"usb-{port} still there 30 s after device_del"
        time.sleep(0.1)


def replug(machine, con, port, node):
    # The pulled converter lets its terminal go a little after it left the peripherals
    # ("Device ... is in use" until then).
    end = time.monotonic() + 30
    while True:
        try:
            machine.monitor("device_add", driver="usb-serial", id=f"usb-{port}",
                            chardev=f"c-usb-{port}", bus="xhci.0", port=str(port))
            break
        except AssertionError as e:
            assert time.monotonic() < end and "is in use" in str(e), e
            time.sleep(0.1)
    while not ok(con, f"exec /bin/test -c {node}"):
        assert time.monotonic() < end, f"{node} not back within 30 s of the replug"
        time.sleep(0.2)


def benchd_pid(con):
    return out(con, "exec /bin/cat /run/pid.benchd").strip()


def test_modem_unplugged_mid_relay_relay_goes_on_and_a_replug_works(modembox):
    g, u = modembox.ports[0], modembox.ports[2]
    port, pid = converter(g, "/dev/smd0"), benchd_pid(g)
    # The kernel's own USB messages on its console, the UART: the station sees when the
    # machine has taken the converter's loss in.
    assert ok(g, "sysattr write /proc/sys/kernel/printk 7")
    try:
        u.drain()
        with g.openmodem(timeout=30) as modem:
            assert modem.command("AT", timeout=10) == ["OK"]
            unplug(modembox, port)
            # Said once the port's terminal has been hung up.
            u.expect(re.compile(rb"converter now disconnected from ttyUSB"), 30,
                     what="the kernel's word of the unplug")
            # The relay goes on without its port: a line sent now goes nowhere (a shell back
            # at its prompt would echo it and run it), and the end word still ends it.
            modem.write(b"exec echo vm-sentinel\r")
        wait_line(g, "openmodem:./dev/smd0.gone", "/data/benchd.log")
        # A relay that had ended at the unplug would have said "[OK]" and the prompt before
        # the end word went, and left the line sent meanwhile to the shell, which echoes it.
        with open(modembox.transcript) as fh:
            records = re.findall(r"^\S+ \S+ /dev/ttyGS0 ([<>]) (.*)$", fh.read(), re.M)
        after = records[max(i for i, (way, text) in enumerate(records)
                            if way == ">" and "vm-sentinel" in text):]
        assert not any(way == "<" and "vm-sentinel" in text for way, text in after), after
        first_ok = next(i for i, (way, text) in enumerate(after) if way == "<" and "[OK]" in text)
        assert any(way == ">" and "closemodem" in text for way, text in after[:first_ok]), after
    finally:
        assert ok(g, "sysattr write /proc/sys/kernel/printk 1")
        u.drain()
    # The service stayed up, and the port works again once the converter is back.
    assert benchd_pid(g) == pid and g.run("waitfor modem") == []
    replug(modembox, g, port, "/dev/smd0")
    with g.openmodem(timeout=30) as modem:
        assert modem.command("AT", timeout=10) == ["OK"]


def test_nmea_unplugged_mid_relay_ends_the_relay_and_a_replug_works(modembox):
    g = modembox.ports[0]
    port, pid = converter(g, "/dev/smd27"), benchd_pid(g)
    rmc = re.compile(rb"\$GPRMC,[^\r]*\*[0-9A-F]{2}\r\n")
    # Raw lines: this relay ends by itself, which a session does not wait for.
    g.send_line("opennmea")
    g.expect(b"[OK]\r\n", 30, what="[OK] opening the NMEA port")
    g.expect(rmc, 10, what="an RMC sentence")
    unplug(modembox, port)
    # A failed port read ends the relay: the loop's result and its prompt, no end word sent.
    g.expect(re.compile(rb"\[OK\]\r\n" + re.escape(PROMPT)), 30, what="the relay's end")
    wait_line(g, "read.fail:./dev/smd27.closed", "/data/benchd.log")
    assert benchd_pid(g) == pid
    replug(modembox, g, port, "/dev/smd27")
    with g.opennmea(timeout=30) as nmea:
        nmea.expect(rmc, 10)


# ---------------------------------------------------------------- the USB gadget machine

@pytest.fixture(scope="module")
def usbbox():
    # /dev/ttyGS0 is the kernel's gadget serial port on the emulated USB controller; the
    # station reaches it through the machine's own USB host side, as a PC on the line would.
    m = Machine("--usb-gadget")
    try:
        m.greet(1)
        yield m
    finally:
        m.stop()


def answered(con, machine, timeout=20):
    """Sends a line until the console answers it: a gadget console greets only when the host
    side had configured it within benchd's first second, and takes no input while unplugged."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            assert con.run("sysattr read /proc/sys/kernel/ostype", timeout=3) == ["Linux"]
            return
        except ConsoleError as e:
            assert time.monotonic() < deadline, f"{e}\n{machine.report()}"


def test_usb_gadget_console_answers(usbbox):
    g = usbbox.ports[0]
    answered(g, usbbox)
    # The gadget is configured by the machine's USB host side.
    assert g.run("sysattr read /sys/class/udc/dummy_udc.0/state") == ["configured"]


def test_cable_pull_hangs_the_console_up_and_it_is_reopened(usbbox):
    g, u = usbbox.ports
    vmcase(u, "unplug")
    # benchd reads end of file on the hung-up console, closes it and opens it again.
    deadline = time.monotonic() + 15
    while True:
        log = out(u, "exec /bin/grep ttyGS0 /data/benchd.log")
        if re.search(r"^\d+:/dev/ttyGS0 closed$", log, re.M) and re.search(r"^open \d+:/dev/ttyGS0$", log, re.M):
            break
        assert time.monotonic() < deadline, log
        time.sleep(0.5)
    vmcase(u, "plug")
    # Plugged again: the host side comes back and the console serves the next line.
    answered(g, usbbox)


# ---------------------------------------------------------------- the runner itself

def benchvm(tmp_path, *options, timeout=60):
    """benchvm --print-console with its work directory under tmp_path/work; (status, stderr,
    what remained there)."""
    import subprocess
    import sys
    work = tmp_path / "work"
    work.mkdir()
    r = subprocess.run([sys.executable, os.path.join(HERE, "benchvm"), "--print-console", *options],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, TMPDIR=str(work)))
    return r.returncode, r.stderr, sorted(os.listdir(work))


@pytest.fixture
def busy_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    yield s.getsockname()[1]
    s.close()


# A refused option is one clear line, and leaves neither a work directory nor a link behind.
REFUSED = [
    (["--link", "{tmp}/plain"], "--link {tmp}/plain: exists and is not a symbolic link"),
    (["--listen", "abc"], "--listen abc: give [ADDR:]PORT, PORT a number from 0 to 65535"),
    (["--listen", "70000"], "--listen 70000: the port must be 0 to 65535"),
    (["--listen", "{busy}"], "--listen {busy}: Address already in use"),
    (["--consoles", "2", "--link", "{tmp}/a", "--console", "--listen", "{busy}"], "Address already in use"),
    (["--link", "{tmp}/a", "--listen", "0"], "--link and --listen both name it"),
    (["--console"] * 5, "--console: at most 4 consoles"),
    # Paths the station gave, named as given, not taken for a missing part of the build.
    (["--link", "{tmp}/no/dir/usb"], "--link {tmp}/no/dir/usb: No such file or directory"),
    (["--transcript", "{tmp}/no/dir/t.log"], "--transcript {tmp}/no/dir/t.log: No such file or directory"),
    (["--rc", "{tmp}/no.rc"], "--rc {tmp}/no.rc: No such file or directory"),
]


@pytest.mark.parametrize("options,said", REFUSED, ids=[" ".join(o) for o, _ in REFUSED])
def test_refused_options_leave_nothing_behind(tmp_path, busy_port, options, said):
    (tmp_path / "plain").write_text("")
    fill = {"tmp": str(tmp_path), "busy": str(busy_port)}
    status, err, left = benchvm(tmp_path, *[o.format(**fill) for o in options], timeout=30)
    assert status != 0 and said.format(**fill) in err, err
    assert "Traceback" not in err, err
    assert left == [], left
    assert not os.path.lexists(tmp_path / "a")


def test_machine_that_never_greets_is_killed_within_its_bound(tmp_path):
    # No init to run: the kernel panics and benchd never greets. benchvm's own time-out is the
    # bound it is judged by (its message and the machine gone); benchvm() fails the case if it
    # does not end at all.
    status, err, left = benchvm(tmp_path, "--boot-timeout", "8", "--kernel-args", "rdinit=/no/such/init panic=0")
    assert status == 1, err
    m = re.search(r"no greeting on /dev/ttyGS0 within 8 s; killing the machine \(pid (\d+)\)", err)
    assert m, err
    # What the UART printed comes with it (whatever the kernel managed to print by then).
    assert "The UART printed:" in err, err
    assert not os.path.exists(f"/proc/{m.group(1)}"), "the machine outlived benchvm"
    assert left == [], left


def with_user(text, service, user):
    """The snippet with a service's user line naming another user."""
    out, n = re.subn(rf"^(service {service} .*\n(?:[ \t]+.*\n)*?)[ \t]+user \S+\n",
                     lambda m: m.group(1) + f"    user {user}\n", text, count=1, flags=re.M)
    assert n == 1, text
    return out


# Machines on which benchd must not serve: (options, the snippet's benchd user)
SILENT = [
    # Not a mode the shell serves: init leaves benchd off.
    (["--boot-mode", "normal"], "root"),
    # A user that cannot open the consoles (root's, mode 0644): the snippet's user is honoured.
    ([], "shell"),
]


@pytest.mark.parametrize("options,user", SILENT, ids=["normal boot", "benchd as shell"])
def test_benchd_does_not_serve(tmp_path, options, user):
    rc = tmp_path / "benchcore.rc"
    rc.write_text(with_user(open(SNIPPET).read(), "benchd", user))
    status, err, left = benchvm(tmp_path, "--rc", str(rc), "--boot-timeout", "10", *options)
    assert status == 1 and "no greeting on /dev/ttyGS0 within 10 s" in err, err


def test_service_keeps_only_its_capabilities_and_the_disks_are_kept(tmp_path):
    # benchd as shell cannot open root's consoles (mode 0644) unless the snippet grants it
    # DAC_OVERRIDE: it greets only with that one capability, and holds no other, not even in
    # its bounding set. The machine has the CPUs asked for, and --keep keeps its disks.
    rc = tmp_path / "benchcore.rc"
    rc.write_text(edit_service(with_user(open(SNIPPET).read(), "benchd", "shell"), "benchd",
                               "capabilities DAC_OVERRIDE"))
    m = Machine("--rc", str(rc), "--consoles", "1", "--smp", "3", "--keep")
    work = m.workdir()
    try:
        try:
            m.greet(0)
            g = m.ports[0]
            pid = out(g, "exec /bin/cat /run/pid.benchd").strip()
            status = out(g, f"exec /bin/cat /proc/{pid}/status")
            assert re.search(r"^Uid:\s+2000\s+2000\s", status, re.M), status
            for kind in ("Prm", "Eff", "Bnd", "Amb"):
                assert re.search(rf"^Cap{kind}:\s+0+2$", status, re.M), (kind, status)
            assert out(g, "sysattr read /sys/devices/system/cpu/online").strip() == "0-2"
        finally:
            m.stop()
        for name, mib in (("data", 32), ("devlog", 12)):
            assert os.path.getsize(os.path.join(work, f"{name}.img")) == mib << 20, name
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_diag58_boot_mode_restarts_into_its_own_mode():
    # benchd runs diag58 before its first prompt; without the 9k modem it restarts the machine
    # at once, and the machine comes up in the same mode: init starts benchd, which runs it again.
    m = Machine("--boot-mode", "benchcore:diag58", "--consoles", "1")
    try:
        g = m.ports[0]
        for boot in range(2):
            g.expect(b"Enter diag58 mode", 60, what=f"diag58 on boot {boot + 1}")
            end = time.monotonic() + 60
            while m.log().count("machine restarting (reset)") <= boot:
                assert time.monotonic() < end, m.report()
                time.sleep(0.2)
    finally:
        m.stop()


# ---------------------------------------------------------------- the init made from the snippet

def started_services(script, properties):
    """(name, oneshot, user, groups, caps, argv, line) of every service the generated init
    starts with these properties set, in order; its property conditions are looked at as the
    machine's init looks at them."""
    out = []
    holds = [True]
    for n, line in enumerate(script.splitlines()):
        words = shlex.split(line) if line.startswith(("if prop_is", "fi", "start_service")) else []
        if words[:2] == ["if", "prop_is"]:
            conds = " ".join(words[1:]).rstrip(";").removesuffix("; then").split(" && ")
            ok_ = all(properties.get(c.split()[1]) == c.split()[2] or
                      (c.split()[2] == "*" and c.split()[1] in properties) for c in conds)
            holds.append(holds[-1] and ok_)
        elif words == ["fi"]:
            holds.pop()
        elif words[:1] == ["start_service"] and len(words) > 6 and holds[-1]:
            out.append((words[1], words[2] == "1", words[3], words[4], words[5], words[6:], n))
    return out


def edit_service(text, name, option):
    """The snippet with one more option line in a service's section."""
    return re.sub(rf"^(service {name} .*)$", lambda m: m.group(1) + "\n    " + option, text, count=1, flags=re.M)


# (what is changed in the snippet, boot mode, services started: {name: oneshot})
INIT_CASES = [
    (None, "unknown", {"recordkeepd": False}),
    (None, "factory", {"benchd": False, "recordkeepd": False}),
    (None, "benchcore:diag58", {"benchd": False, "recordkeepd": False}),
    # Not a mode the shell serves: benchd is disabled and nothing starts it.
    (None, "normal", {"recordkeepd": False}),
    (("recordkeepd", "disabled"), "factory", {"benchd": False}),
    (("benchd", "oneshot"), "factory", {"benchd": True, "recordkeepd": False}),
]


@pytest.mark.parametrize("change,mode,expect", INIT_CASES,
                         ids=[f"{c and ' '.join(c)} {m}" for c, m, _ in INIT_CASES])
def test_init_starts_what_the_snippet_says(change, mode, expect):
    text = open(SNIPPET).read()
    if change:
        text = edit_service(text, *change)
    services, _ = image.parse_rc(text)
    script, _ = image.init_script(text, image.snippet_consoles(text))
    started = started_services(script, dict(image.BOOT_PROPERTIES, **{"ro.bootmode": mode}))
    assert {name: oneshot for name, oneshot, *_ in started} == expect, script
    for name, _, user, groups, caps, argv, at in started:
        # With the snippet's command line, user and groups, and after the directories it
        # needs are made.
        assert argv == services[name]["argv"], (name, argv)
        assert (user, groups.split(",")) == (services[name]["user"], services[name]["groups"])
        assert caps == "-"
        assert script.splitlines().index("mkdir -p /devlog") < at, script


def fake_zimage(kernel, size_field=None, magic=image.ZIMAGE_MAGIC):
    """A zImage as the kernel's build lays one out, for what boot_kernel reads of it: the
    magic at 0x24, the xz magic once in the decompressor's code, then the payload and its
    appended length."""
    import lzma
    import struct
    head = bytearray(0x400)
    struct.pack_into("<I", head, 0x24, magic)
    head[0x100:0x106] = image.XZ_MAGIC
    payload = lzma.compress(kernel, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    n = len(kernel) if size_field is None else size_field
    return bytes(head) + payload + struct.pack("<I", n) + b"\0" * 64


# The kernel's entry: a few instructions, then sub r8, r8, #TEXT_OFFSET.
ENTRY = bytes.fromhex("00f020e3" * 4)


def kernel_with(offset_word):
    import struct
    return ENTRY + struct.pack("<I", offset_word) + bytes(range(256)) * 64


BOOT_KERNELS = [
    # (what, zImage bytes, the load address of the uImage, or None for the zImage itself)
    ("TEXT_OFFSET 0x8000", fake_zimage(kernel_with(0xE2488902)), image.RAM_BASE + 0x8000),
    # A multiplatform kernel with platforms linked higher: 0x208000 (0x82 ror 18).
    ("TEXT_OFFSET 0x208000", fake_zimage(kernel_with(0xE2488982)), image.RAM_BASE + 0x208000),
    ("not a zImage", fake_zimage(kernel_with(0xE2488902), magic=0), None),
    ("a length that does not match", fake_zimage(kernel_with(0xE2488902), size_field=5), None),
    ("no TEXT_OFFSET in the entry", fake_zimage(ENTRY * 80), None),
    ("not a TEXT_OFFSET", fake_zimage(kernel_with(0xE2488A01)), None),
]


@pytest.mark.parametrize("what,zimage,load", BOOT_KERNELS, ids=[c[0] for c in BOOT_KERNELS])
def test_boot_kernel_is_the_payload_at_its_text_offset(tmp_path, what, zimage, load):
    import struct
    import zlib
    pkgs = tmp_path / "pkgs"
    (pkgs / "kernel" / "boot").mkdir(parents=True)
    zpath = pkgs / "kernel" / "boot" / "vmlinuz-1.0-test"
    zpath.write_bytes(zimage)
    path = image.boot_kernel(str(pkgs), str(tmp_path / "work"))
    if load is None:
        assert path == str(zpath)
        return
    data = open(path, "rb").read()
    magic, _, _, size, at, entry, dcrc, os_, arch, kind, comp = struct.unpack_from(">7I4B", data)
    kernel = data[64:]
    assert (magic, at, entry, os_, arch, kind, comp) == (0x27051956, load, load, 5, 2, 2, 0)
    assert size == len(kernel) and dcrc == zlib.crc32(kernel) and kernel.startswith(ENTRY)
    hdr = bytearray(data[:64])
    hdr[4:8] = bytes(4)
    assert zlib.crc32(hdr) == struct.unpack_from(">I", data, 4)[0]
    # Made once, beside the packages: the next machine boots the same file.
    assert image.boot_kernel(str(pkgs), str(tmp_path / "other")) == path
    assert os.path.dirname(path) == str(pkgs / "boot-cache")


def flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF
    path.write_bytes(bytes(data))


CACHE_DAMAGE = [
    ("cut short", lambda p: os.truncate(p, p.stat().st_size // 2)),
    ("empty", lambda p: os.truncate(p, 0)),
    ("a byte changed", flip_last_byte),
]


@pytest.mark.parametrize("what,damage", CACHE_DAMAGE, ids=[c[0] for c in CACHE_DAMAGE])
def test_damaged_cached_kernel_is_made_again(tmp_path, what, damage):
    pkgs = tmp_path / "pkgs"
    (pkgs / "kernel" / "boot").mkdir(parents=True)
    (pkgs / "kernel" / "boot" / "vmlinuz-1.0-test").write_bytes(BOOT_KERNELS[1][1])
    path = image.boot_kernel(str(pkgs), str(tmp_path / "work"))
    whole = open(path, "rb").read()
    damage(pathlib.Path(path))
    assert image.boot_kernel(str(pkgs), str(tmp_path / "work")) == path
    assert open(path, "rb").read() == whole


def test_another_kernel_package_or_form_gets_its_own_boot_kernel(tmp_path, monkeypatch):
    # The same file name with another zImage in it, as an upgraded package has.
    import struct
    zpath = tmp_path / "pkgs" / "kernel" / "boot" / "vmlinuz-1.0-test"
    zpath.parent.mkdir(parents=True)
    loads = []
    for zimage in (BOOT_KERNELS[0][1], BOOT_KERNELS[1][1]):
        zpath.write_bytes(zimage)
        path = image.boot_kernel(str(tmp_path / "pkgs"), str(tmp_path / "work"))
        loads.append(struct.unpack_from(">I", open(path, "rb").read(), 16)[0])
    assert loads == [BOOT_KERNELS[0][2], BOOT_KERNELS[1][2]]
    # The same zImage once the way it is made has changed: not the file the old way made.
    monkeypatch.setattr(image, "BOOT_KERNEL_FORM", image.BOOT_KERNEL_FORM + 1)
    assert image.boot_kernel(str(tmp_path / "pkgs"), str(tmp_path / "work")) != path


def test_boot_kernel_kept_in_the_work_directory_when_the_package_tree_cannot_take_it(tmp_path):
    pkgs = tmp_path / "pkgs"
    (pkgs / "kernel" / "boot").mkdir(parents=True)
    (pkgs / "kernel" / "boot" / "vmlinuz-1.0-test").write_bytes(BOOT_KERNELS[1][1])
    (pkgs / "boot-cache").write_text("not a directory")
    path = image.boot_kernel(str(pkgs), str(tmp_path / "work"))
    assert os.path.dirname(path) == str(tmp_path / "work") and image.uimage_is_whole(path)
    assert os.listdir(tmp_path / "work") == [os.path.basename(path)]


def test_terminal_attached_to_the_uart(tmp_path):
    # make vm on a terminal: the UART greets, answers, powers off on reboot -p; benchvm's own
    # lines start at the left edge of the raw terminal; Ctrl-] leaves and the terminal's
    # settings come back.
    import subprocess
    import sys
    import termios
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    work = tmp_path / "work"
    work.mkdir()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "benchvm"), "--boot-timeout", "60"],
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                            env=dict(os.environ, TMPDIR=str(work)))
    got = b""

    def until(marker, timeout):
        nonlocal got
        end = time.monotonic() + timeout
        while marker not in got:
            assert time.monotonic() < end, got[-3000:]
            r, _, _ = __import__("select").select([master], [], [], 0.5)
            if r:
                got += os.read(master, 65536)

    try:
        until(GREETING, 90)
        os.write(master, b"exec uname -m\r")
        until(b"armv7l\r\n[OK]\r\n", 20)
        os.write(master, b"reboot -p\r")
        until(b"machine powered off", 30)
        until(b"\n", 5)
        assert b"\r\nbenchvm: machine powered off\r\n" in got, got[-500:]
        os.write(master, b"\x1d")
        assert proc.wait(20) == 0
        assert termios.tcgetattr(slave) == before
        assert os.listdir(work) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)


def test_machine_ends_with_a_runner_killed_outright(tmp_path):
    # benchvm cannot clean up after SIGKILL; the machine must not outlive it all the same.
    import signal
    import subprocess
    import sys
    err = tmp_path / "err"
    with open(err, "wb") as fh:
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "benchvm"), "--print-console"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=fh,
                                start_new_session=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    pid = None
    try:
        end = time.monotonic() + 60
        while pid is None:
            assert time.monotonic() < end and proc.poll() is None, err.read_text()
            m = re.search(r"machine pid (\d+)", err.read_text())
            pid = m and int(m.group(1))
            time.sleep(0.1)
        proc.kill()
        proc.wait()
        end = time.monotonic() + 10
        while alive(pid):
            assert time.monotonic() < end, "the machine outlived its runner"
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# ---------------------------------------------------------------- the machine through labgrid

def test_station_suite_through_labgrid(tmp_path):
    # The toolkit's environment for this machine, as a station runs it: the strategy makes
    # the boot image and labgrid's QEMUDriver boots it until the console greets. Its files go
    # to a directory of this case's own (the file names one for every run of a workstation).
    import subprocess
    import sys

    tree = os.path.dirname(HERE)
    env_file = os.path.join(tree, "station", "benchstation", "vm.yaml")
    vm_dir = str(tmp_path / "vm")
    with open(env_file) as fh:
        text = fh.read().replace("/tmp/benchstation-vm", vm_dir)
    text = text.replace("  - labgrid_driver.py", "  - benchstation.labgrid_driver")
    (tmp_path / "vm.yaml").write_text(text)
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--lg-env",
         str(tmp_path / "vm.yaml"), "-k", "modem_ready or kernel_command_line",
         os.path.join(tree, "examples")],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=600,
        env=dict(os.environ, PYTHONPATH=os.path.join(tree, "station")))
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
    assert "2 passed" in r.stdout, r.stdout[-3000:]
    assert not os.path.exists(os.path.join(vm_dir, "initrd.cpio"))   # removed at power-off
