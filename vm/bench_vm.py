#!/usr/bin/env python3
"""The emulated machine's figures, one "NAME VALUE UNIT" line each on standard output:

vm_image_build_s             benchvm's boot image and disks, made before qemu starts
vm_boot_to_greeting_s        qemu's start to the first prompt on the UART (target: 3 s on a
                             quiet machine)
vm_waitfor_round_trip_ratio  benchd's waitfor round trip over the UART against the bench's
                             minimal reply loop (pty_reply, static ARM) on the same port, in
                             the same machine and run, in alternate rounds so that a change
                             of load meets both alike
vm_kmsg_lines_lost_plain     numbered kernel records of a burst of 20,000 missing from
                             recordkeepd's files, without rotation
vm_kmsg_lines_lost_rotating  the same while recordkeepd rotates (and compresses) every 16 KiB
vm_kmsg_lines_lost_rotating_1k  the same at the smallest rotation size, every 1 KiB (some
                             1,100 generations)
vm_test_wall_s               the whole of make test-vm's cases

Progress goes to standard error. Usage: vm/bench_vm.py [--skip-tests]
"""

import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from machine import Machine  # noqa: E402
from benchstation.console import PROMPT  # noqa: E402
import test_vm  # noqa: E402

ROUNDS = 5
ROUND_TRIPS = 40  # a round's
BURST = 20000


def figure(name, value, unit):
    print(f"{name} {value} {unit}", flush=True)


def note(msg):
    print(f"bench_vm: {msg}", file=sys.stderr, flush=True)


def round_trips(con, line, answer, n):
    # The same bytes and the same wait for benchd and for the reference, which speaks only
    # enough of the protocol for this: raw writes and expects of the station client.
    times = []
    for _ in range(n):
        t = time.perf_counter()
        con.write(line)
        con.expect(answer, 10)
        times.append(time.perf_counter() - t)
    return times


def since_start(pid):
    """Seconds since the process started, from the kernel's own start time of it."""
    with open(f"/proc/{pid}/stat") as fh:
        started = int(fh.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    return time.clock_gettime(time.CLOCK_BOOTTIME) - started


def console_figures():
    m = Machine("--consoles", "3")  # ttyGS0, ttyGS1, ttyHSL0: the UART is the third
    try:
        uart = m.ports[2]
        uart.wait_greeting(90)
        figure("vm_boot_to_greeting_s", f"{since_start(m.qemu_pid):.2f}", "s")
        built = re.search(r"image built in ([\d.]+) s", m.log())
        figure("vm_image_build_s", built.group(1) if built else "nan", "s")
        for p in m.ports[:2]:
            p.wait_greeting(30)
        benchd, reference = [], []
        for r in range(ROUNDS):
            round_trips(uart, b"waitfor modem\n", b"[OK]\r\n" + PROMPT, 5)  # warm up
            benchd += round_trips(uart, b"waitfor modem\n", b"[OK]\r\n" + PROMPT, ROUND_TRIPS)
            # The reference takes the service's place on the same UART: jump replaces benchd.
            uart.send_line("jump /vm/bin/pty_reply /dev/ttyHSL0 READY> [OK]benchcore>")
            uart.expect(b"[OK]benchcore>\r\n", 10, what="the echo of the jump line")
            uart.expect(b"READY>", 30, what="the reference's greeting")
            round_trips(uart, b"waitfor modem\n", b"[OK]benchcore>", 5)
            reference += round_trips(uart, b"waitfor modem\n", b"[OK]benchcore>", ROUND_TRIPS)
            # SIGTERM to the service's pid ends the reference (it runs as that process); init
            # starts benchd again.
            m.sigterm_benchd()
            uart.wait_greeting(30)
        b, ref = statistics.median(benchd), statistics.median(reference)
        note(f"waitfor round trip: benchd {b * 1e3:.2f} ms, reference {ref * 1e3:.2f} ms "
             f"({ROUNDS} alternate rounds of {ROUND_TRIPS})")
        figure("vm_waitfor_round_trip_ratio", f"{b / ref:.2f}", "x")
    finally:
        m.stop()


def lost_lines(rotate_kb):
    # Generations enough for the whole burst at this size (about 57 bytes a stored line).
    rc = test_vm.log_rc(f"-R {rotate_kb} -N {max(400, 2 * BURST * 57 // 1024 // max(rotate_kb, 1))}")
    m = Machine("--rc", rc, "--consoles", "1")
    try:
        g = m.ports[0]
        g.wait_greeting(90)
        test_vm.wait_file(g, "/devlog/kernel_log")
        g.run(f"exec /vm/bin/kmsgburst {BURST} b", timeout=120)
        # recordkeepd has read the burst once a record written after it is stored; it is
        # counted once every file set aside is compressed and numbered (a series read while
        # it shifts may miss a generation).
        test_vm.vmcase(g, "kmsg", "vmmark-b")
        test_vm.wait_line(g, "vmmark-b", "/devlog/kernel_log", timeout=120)
        test_vm.settled(g, "/devlog", timeout=300)
        names = [n for n in g.run("exec /bin/ls -1 /devlog") if re.match(r"^kernel_log(\.\d+)?$", n)]
        found = int(test_vm.vmcase(g, "series", "b", "/devlog/kernel_log", timeout=120))
        gens = len(names) - 1
        note(f"-R {rotate_kb}: {found} of {BURST} numbered records kept, {gens} generations")
        return BURST - found
    finally:
        m.stop()
        os.unlink(rc)


def main():
    root = os.path.dirname(HERE)
    if subprocess.run([os.path.join(root, "scripts/install-deps"), "vm"], cwd=root,
                      stdout=sys.stderr).returncode != 0:
        note("the machine's packages are missing (scripts/install-deps vm)")
        return 1
    console_figures()
    figure("vm_kmsg_lines_lost_plain", lost_lines(0), "lines")
    figure("vm_kmsg_lines_lost_rotating", lost_lines(16), "lines")
    figure("vm_kmsg_lines_lost_rotating_1k", lost_lines(1), "lines")
    if "--skip-tests" not in sys.argv:
        t = time.monotonic()
        r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_vm.py"],
                           cwd=HERE, stdout=sys.stderr, stderr=sys.stderr)
        if r.returncode != 0:
            note("make test-vm's cases failed; the wall time is of a failing run")
        figure("vm_test_wall_s", f"{time.monotonic() - t:.1f}", "s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
