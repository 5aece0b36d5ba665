"""python3 -m benchstation report FILE.xml...: what passed and failed, per handset.

Reads the records of `pytest --junitxml` runs of station tests: the pytest plugin names each
test's handset in its property "handset" (the serial number, or the console when it has
none) and attaches the console transcript of a failed test ("transcript"). Exit status 0
when nothing failed, 1 when a test failed or erred, 2 for a record that cannot be read.
"""

from __future__ import annotations

import argparse
import sys
import xml.etree.ElementTree as ET
from typing import Dict, List, Tuple

NO_HANDSET = "(no handset)"


def read_records(path: str) -> List[Tuple[str, str, str, str]]:
    """(handset, test, outcome, message) for every test case of a junit record."""
    out = []
    for case in ET.parse(path).getroot().iter("testcase"):
        props = {p.get("name"): p.get("value", "") for p in case.iter("property")}
        name = "::".join(part for part in (case.get("classname", ""), case.get("name", ""))
                         if part)
        outcome, message = "passed", ""
        for tag in ("failure", "error", "skipped"):
            node = case.find(tag)
            if node is not None:
                outcome = {"failure": "failed", "error": "error", "skipped": "skipped"}[tag]
                message = (node.get("message") or "").splitlines()[0] if node.get("message") \
                    else ""
                break
        out.append((props.get("handset") or NO_HANDSET, name, outcome, message))
    return out


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m benchstation report",
                                     description="What passed and failed, per handset, in "
                                     "pytest --junitxml records of station tests.")
    parser.add_argument("files", nargs="+", metavar="FILE.xml")
    args = parser.parse_args(argv)
    by_handset: Dict[str, List[Tuple[str, str, str]]] = {}
    for path in args.files:
        try:
            records = read_records(path)
        except (OSError, ET.ParseError) as e:
            print("benchstation report: cannot read %s: %s" % (path, e), file=sys.stderr)
            return 2
        for handset, name, outcome, message in records:
            by_handset.setdefault(handset, []).append((name, outcome, message))
    bad = False
    for handset in sorted(by_handset):
        cases = by_handset[handset]
        counts: Dict[str, int] = {}
        for _, outcome, _ in cases:
            counts[outcome] = counts.get(outcome, 0) + 1
        summary = ", ".join("%d %s" % (counts[k], k) for k in
                            ("passed", "failed", "error", "skipped") if counts.get(k))
        failed = [c for c in cases if c[1] in ("failed", "error")]
        bad = bad or bool(failed)
        print("%s: %s %s" % (handset, "FAIL" if failed else "PASS", summary))
        for name, outcome, message in cases:
            if outcome in ("failed", "error"):
                print("  %s %s%s" % (outcome.upper(), name, ": " + message if message else ""))
    return 1 if bad else 0
