#!/usr/bin/python3
"""Runs the example station against a fresh benchsim, as `make test` does.

usage: run_station_test.py [--emulator EXE] BENCHSIM [STATION OPTION...]

Starts BENCHSIM --print-console --scale 100, opens the console it prints with station.py
(telling it benchsim's pid for the end of the Wi-Fi test), then stops benchsim. Exit status:
the station's, 1 when benchsim misbehaved, 77 (a skip for CTest) when pyserial is missing.
"""

import os
import select
import signal
import subprocess
import sys
import time

try:
    import serial  # noqa: F401
except ImportError:
    print("run_station_test: pyserial is missing (Debian: python3-serial; scripts/install-deps "
          "installs it)", file=sys.stderr)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station  # noqa: E402


def main(argv):
    emulator = []
    if argv[:1] == ["--emulator"]:
        emulator, argv = [argv[1], "-0", argv[2]], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    benchsim, station_args = argv[0], argv[1:]
    sim = subprocess.Popen(emulator + [benchsim, "--print-console", "--scale", "100"],
                           stdout=subprocess.PIPE)
    try:
        line = b""
        deadline = time.monotonic() + 30
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([sim.stdout], [], [], 0.1)[0]:
                byte = os.read(sim.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        if not line.endswith(b"\n"):
            print("run_station_test: benchsim printed no console", file=sys.stderr)
            return 1
        port = line.decode().strip()
        status = station.main([port, "--benchsim-pid", str(sim.pid)] + station_args)
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        try:
            sim_status = sim.wait(timeout=20)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim_status = sim.wait()
    if sim_status != 0:
        print("run_station_test: benchsim ended with status %d" % sim_status, file=sys.stderr)
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
