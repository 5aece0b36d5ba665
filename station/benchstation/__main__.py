"""python3 -m benchstation URL LINE...: run command lines on a console from a shell.

Each answer is printed as it came (its output lines, then the result line). The exit status is
0 when every line was answered [OK], 1 when one was not (the others still run; a time-out or a
lost console stops), 2 for a wrong argument.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from .console import CommandError, Console, ConsoleError, LineRefused, check_line


def main(argv: Optional[List[str]] = None) -> int:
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
    try:
        con = Console(args.url, timeout=args.timeout)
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


if __name__ == "__main__":
    sys.exit(main())
