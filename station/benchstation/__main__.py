"""python3 -m benchstation: the station toolkit from a shell.

    python3 -m benchstation URL LINE...      run command lines on a console
    python3 -m benchstation report FILE.xml  what passed and failed, per handset, in a
                                             pytest --junitxml record

Run: each answer is printed as it came (its output lines, then the result line). The exit
status is 0 when every line was answered [OK], 1 when one was not (the others still run; a
time-out or a lost console stops), 2 for a wrong argument.

Further subcommands register in COMMANDS: a word there as the first argument runs its
function with the remaining arguments (its exit status is the tool's); anything else is a
console URL.
"""

from __future__ import annotations

import argparse
import sys
from typing import Callable, Dict, List, Optional

from .console import (SESSION_WORDS, CommandError, Console, ConsoleError, LineRefused,
                      check_line)


def run_main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m benchstation",
        description="Runs command lines on a benchcore console and prints each answer.")
    parser.add_argument("url", help="device path or socket://HOST:PORT of the console")
    parser.add_argument("lines", nargs="+", metavar="LINE", help="a command line")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds an answer may take (default 30)")
    args = parser.parse_args(argv)
    if args.timeout <= 0:
        parser.error("--timeout must be above 0 seconds")
    for line in args.lines:  # every line is checked before the first one runs
        try:
            check_line(line)
        except LineRefused as e:
            parser.error(str(e))
        word = line.split(None, 1)[0] if line.split() else ""
        if word in SESSION_WORDS:
            parser.error("%r takes the console over until it is ended; it is not a line to "
                         "run from a shell (use the toolkit's %s session)" % (line, word))
    try:
        con = Console(args.url, timeout=args.timeout)
    except ModuleNotFoundError as e:
        if e.name != "serial":
            raise
        # Most often a python3 earlier on PATH than the system's, which has it.
        print("benchstation: pyserial is missing for %s (Debian: python3-serial, which serves "
              "/usr/bin/python3; run the tool with that interpreter)" % sys.executable,
              file=sys.stderr)
        return 1
    except Exception as e:  # pyserial's SerialException, a bad URL
        print("benchstation: cannot open %s: %s" % (args.url, e), file=sys.stderr)
        return 1
    status = 0
    try:
        con.sync()
        for line in args.lines:
            try:
                for out in con.run(line):
                    print(out)
                print("[OK]")
            except CommandError as e:
                for out in e.lines:
                    print(out)
                print("[ERROR] " + ("" if e.errno is None else "Errno: %d " % e.errno) + e.text)
                status = 1
            sys.stdout.flush()
    except ConsoleError as e:
        print("benchstation: %s" % e, file=sys.stderr)
        return 1
    finally:
        con.close()
    return status


def report_main(argv: List[str]) -> int:
    from .report import main as report

    return report(argv)


def lava_main(argv: List[str]) -> int:  # lava-job and lava-results: station cases on LAVA
    from . import lava

    return lava.main(argv)


# Subcommand word -> function taking the remaining arguments and returning the exit status.
COMMANDS: Dict[str, Callable[[List[str]], int]] = {
    "report": report_main,
    "lava-job": lambda argv: lava_main(["lava-job"] + argv),
    "lava-results": lambda argv: lava_main(["lava-results"] + argv),
}


def main(argv: Optional[List[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args and args[0] in COMMANDS:
        return COMMANDS[args[0]](args[1:])
    return run_main(args)


if __name__ == "__main__":
    sys.exit(main())
