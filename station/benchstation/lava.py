"""Station cases as LAVA jobs, and their results per device and handset.

python3 -m benchstation lava-job --kind vm|sim|handset CASES.yaml [...]
    Writes a LAVA job for one device kind from a table of cases.
python3 -m benchstation lava-results (--url URL JOB... | --logs DEVICE=FILE[,JOB]...)
    Prints what passed and failed, per device and per handset serial, and the cases a job
    never reached.

LAVA's interactive test matches regular expressions against the raw console stream. The job
written here takes care of what a hand-written one gets wrong:

- every expected text is escaped: "[OK]" written as a pattern is a character class that an
  "[ERROR]" answer also satisfies;
- a sync comes first: a prompt the console printed before the connection (a greeting, the
  boot's last prompt, the answer of a command still running) would otherwise answer the first
  case, and every later verdict would be judged against the answer of the command before it.
  The sync line is a token of its own, and its verdict waits for the answer that names the
  token, so nothing from before can stand in for it;
- each case is a test action of its own with its own time-out: inside one action a command
  that never answers is bounded only by the whole action's time-out;
- each command is a named test case; an [ERROR] line's "Errno: N" is a group of the pattern
  and shows in the results that lava-results prints;
- the last case leaves the console at the prompt and nothing more is sent.
"""

from __future__ import annotations

import argparse
import ast
import json
import re
import secrets
import shlex
import sys
import urllib.request
from typing import Any, Dict, Iterable, List, Optional, Tuple

from .console import LineRefused, check_line

PROMPT = "benchcore> "
GREETING = "Starting ZEL benchcore"
KINDS = ("vm", "sim", "handset")
DEVICE_TYPES = {"vm": "benchcore-vm", "sim": "benchcore-sim", "handset": "benchcore-handset"}
NAME = re.compile(r"^[-_a-zA-Z0-9.]+$")
# A line end as the consoles send it: "\n" from a pseudo-terminal, "\r\n" from a serial line,
# "\r\r\n" through qemu's serial on standard output (the guest's "\r\n" with the host's own).
# The stream is matched as it arrives, a few bytes at a time: a pattern that looks at a line's
# text (an error's errno and text, what a different error is) ends at the line end, or it would
# match the first bytes of the line (a look-ahead on "[ERROR] Comm" is not yet a look at
# "[ERROR] Command not found").
EOL = r"\r*\n"
CASE_KEYS = {"name", "line", "expect", "output", "capture", "errno", "error", "timeout", "kinds"}
DEFAULT_TIMEOUT = 30
# The emulated machine's kernel command line as vm/benchvm gives it by default: the UART as
# the console, and the factory boot mode, in which init starts the console service.
VM_KERNEL_ARGS = "console=ttyAMA0,115200n8 quiet cryptomgr.notests=1 androidboot.mode=factory"


class CaseError(ValueError):
    """A case table that cannot become a job; the message names the case and the field."""


def load_cases(text: str, source: str = "cases") -> List[Dict[str, Any]]:
    """The cases of a table (YAML: a list, or a mapping with "cases"), checked and completed."""
    import yaml  # Debian: python3-yaml

    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise CaseError("%s: not YAML: %s" % (source, e))
    if isinstance(data, dict):
        data = data.get("cases")
    if not isinstance(data, list) or not data:
        raise CaseError("%s: no cases (a list of cases, or a mapping with a list under 'cases')"
                        % source)
    cases, names = [], set()
    for i, raw in enumerate(data, 1):
        case = check_case(raw, "%s: case %d" % (source, i))
        if case["name"] in names or case["name"] == "sync":
            raise CaseError("%s: case %d: the name %r is used twice"
                            % (source, i, case["name"]))
        names.add(case["name"])
        cases.append(case)
    return cases


def check_case(raw: Any, where: str) -> Dict[str, Any]:
    if not isinstance(raw, dict):
        raise CaseError("%s: a case is a mapping of name, line, expect ..." % where)
    unknown = set(raw) - CASE_KEYS
    if unknown:
        raise CaseError("%s: unknown field %s (known: %s)"
                        % (where, ", ".join(sorted(unknown)), ", ".join(sorted(CASE_KEYS))))
    line = raw.get("line")
    if not isinstance(line, str) or not line.strip():
        raise CaseError("%s: 'line' is the command line to send, a text that is not empty"
                        % where)
    try:
        check_line(line)
    except LineRefused as e:
        raise CaseError("%s: %s" % (where, e))
    name = raw.get("name", line)
    name = re.sub(r"[^-_a-zA-Z0-9.]+", "-", str(name)).strip("-")
    if not NAME.match(name):
        raise CaseError("%s: the name %r has no letter or digit" % (where, raw.get("name")))
    where = "%s (%s)" % (where, name)
    expect = raw.get("expect", "ok")
    if expect not in ("ok", "error", "greeting"):
        raise CaseError("%s: 'expect' is ok, error or greeting, not %r" % (where, expect))
    errno = raw.get("errno")
    if errno is not None and (expect != "error" or isinstance(errno, bool)
                              or not isinstance(errno, int)):
        raise CaseError("%s: 'errno' is a number, and only for expect: error" % where)
    error = raw.get("error")
    if error is not None and (expect != "error" or not isinstance(error, str)):
        raise CaseError("%s: 'error' is the text after [ERROR] (and Errno: N), only for "
                        "expect: error" % where)
    output = raw.get("output")
    if output is not None and (not isinstance(output, str) or not output):
        raise CaseError("%s: 'output' is a text the answer holds before its result" % where)
    capture = raw.get("capture") or {}
    if not isinstance(capture, dict):
        raise CaseError("%s: 'capture' maps a name to a regular expression" % where)
    for key, pattern in capture.items():
        if not isinstance(key, str) or not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", key) \
                or key in ("errno", "error"):
            raise CaseError("%s: capture name %r is not a plain identifier (errno and error "
                            "are taken)" % (where, key))
        if not isinstance(pattern, str):
            raise CaseError("%s: capture %s is not a regular expression text" % (where, key))
        try:
            compiled = re.compile(pattern)
        except re.error as e:
            raise CaseError("%s: capture %s: %s" % (where, key, e))
        if compiled.groupindex:
            raise CaseError("%s: capture %s has named groups of its own" % (where, key))
    timeout = raw.get("timeout", DEFAULT_TIMEOUT)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
        raise CaseError("%s: 'timeout' is a number of seconds above 0" % where)
    kinds = raw.get("kinds", list(KINDS))
    if not isinstance(kinds, list) or not kinds or any(k not in KINDS for k in kinds):
        raise CaseError("%s: 'kinds' lists the device kinds the case runs on (%s)"
                        % (where, ", ".join(KINDS)))
    return {"name": name, "line": line, "expect": expect, "errno": errno, "error": error,
            "output": output, "capture": dict(capture), "timeout": timeout, "kinds": kinds}


def _before_result(case: Dict[str, Any]) -> str:
    """What must come between the echo and the result: captures in order, then the output."""
    parts = []
    for key, pattern in case["capture"].items():
        parts.append(r"(?P<%s>%s)" % (key, pattern))
    if case["output"]:
        parts.append(re.escape(case["output"]))
    # Each part may follow the last one anywhere later in the answer, across its lines.
    return "".join("(?:%s)[\\s\\S]*?" % p for p in parts)


def case_patterns(case: Dict[str, Any]) -> Tuple[List[str], List[str]]:
    """(successes, failures) of one case, as LAVA's interactive test takes them."""
    errno_any = r"(?:Errno: (?P<errno>-?\d+) )?"
    if case["expect"] == "ok":
        ok = _before_result(case) + re.escape("[OK]")
        return [ok], [re.escape("[ERROR] ") + errno_any + r"(?P<error>[^\r\n]*)" + EOL,
                      re.escape(GREETING)]
    if case["expect"] == "greeting":
        return [re.escape(GREETING)], [re.escape("[OK]"), re.escape("[ERROR]")]
    errno = errno_any if case["errno"] is None else r"Errno: (?P<errno>%d) " % case["errno"]
    text = re.escape(case["error"] or "")
    tail = errno + r"(?P<error>" + text + r"[^\r\n]*)"
    wanted = _before_result(case) + re.escape("[ERROR] ") + tail + EOL
    # A different [ERROR] is a failure. Where both match at the same place LAVA takes the
    # failure, so the failure excludes the wanted answer.
    other = re.escape("[ERROR]") + r"(?! " + tail + EOL + r")[^\r\n]*" + EOL
    return [wanted], [re.escape("[OK]"), other, re.escape(GREETING)]


def sync_script(token: str) -> Dict[str, Any]:
    # The token alone, an unknown word: benchcore answers "[ERROR] Command not found: TOKEN"
    # and changes nothing. The token must be in the answer, not only in the echo: while a
    # command sent before the connection still runs, the console echoes the sync line at once
    # and that command's [OK] and prompt come after the echo. Only the answer, followed by its
    # prompt, ends the sync, so the cases after it start on a clean stream. The step has no
    # name: LAVA ends the job when it fails, for no verdict after a failed sync could be
    # trusted.
    return {
        "name": "sync",
        "prompts": [re.escape("Command not found: " + token) + EOL + r"[\s\S]*?"
                    + re.escape(PROMPT)],
        "script": [{"command": token}],
    }


def case_action(case: Dict[str, Any]) -> Dict[str, Any]:
    successes, failures = case_patterns(case)
    step = {
        "name": case["name"],
        "command": case["line"],
        "successes": [{"message": p} for p in successes],
        "failures": [{"message": p} for p in failures],
    }
    return {"test": {
        "timeout": {"seconds": int(-(-case["timeout"] // 1))},
        "interactive": [{
            "name": case["name"],
            "prompts": [PROMPT],
            # The console echoes the line: its text must not count as the answer.
            "echo": "discard",
            "script": [step],
        }],
    }}


def job(cases: List[Dict[str, Any]], kind: str, *, name: Optional[str] = None,
        kernel: Optional[str] = None, initrd: Optional[str] = None,
        kernel_args: str = VM_KERNEL_ARGS, boot_timeout: int = 120,
        token: Optional[str] = None) -> Dict[str, Any]:
    """The job (a mapping to dump as YAML) running the cases on a device of the kind."""
    if kind not in KINDS:
        raise CaseError("kind %r: one of %s" % (kind, ", ".join(KINDS)))
    token = token or "lavasync" + secrets.token_hex(4)
    cases = [c for c in cases if kind in c["kinds"]]
    total = boot_timeout + 30 + sum(int(-(-c["timeout"] // 1)) for c in cases)
    actions: List[Dict[str, Any]] = []
    out: Dict[str, Any] = {
        "job_name": name or "benchcore cases on %s" % kind,
        "device_type": DEVICE_TYPES[kind],
        "visibility": "public",
        "priority": "medium",
        "timeouts": {"job": {"seconds": total}, "action": {"seconds": boot_timeout},
                     "connection": {"seconds": boot_timeout}},
    }
    if kind == "vm":
        if not kernel or not initrd:
            raise CaseError("kind vm: give the kernel and the initramfs (--kernel, --initrd)")
        out["context"] = {"arch": "arm"}
        actions.append({"deploy": {
            "to": "tmpfs",
            "timeout": {"seconds": boot_timeout},
            "images": {
                # qemu's command line is split as a shell would: the quotes keep the
                # kernel's arguments one word.
                "kernel": {"image_arg": "-kernel {kernel} -append %s" % shlex.quote(kernel_args),
                           "url": kernel},
                "initrd": {"image_arg": "-initrd {initrd}", "url": initrd},
            },
        }})
        actions.append({"boot": {"method": "qemu", "media": "tmpfs",
                                 "timeout": {"seconds": boot_timeout},
                                 "prompts": [PROMPT]}})
    else:
        # The console is there already: connect, and let the sync find the prompt. Without
        # reset: false the minimal boot sends the shell "reboot" (its default soft reboot),
        # which benchcore runs: the handset would restart under the first case.
        actions.append({"boot": {"method": "minimal", "reset": False,
                                 "timeout": {"seconds": boot_timeout}}})
    actions.append({"test": {"timeout": {"seconds": 30}, "interactive": [sync_script(token)]}})
    actions += [case_action(c) for c in cases]
    out["actions"] = actions
    return out


# ---- results ---------------------------------------------------------------------------

def _entries(text: str) -> Iterable[Dict[str, Any]]:
    """The records of a job log, one a line: the server keeps '- {...}' (a YAML list), lava-run
    prints the records alone."""
    import yaml

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    for line in text.splitlines():
        line = line[2:] if line.startswith("- ") else line
        if not line.startswith("{"):
            continue
        try:
            rec = yaml.load(line, Loader=loader)
        except yaml.YAMLError:
            continue
        if isinstance(rec, dict):
            yield rec


_GROUPS = re.compile(r"Matched a success: .*\(groups: (\{.*\})\)$", re.S)
_ERRNO = re.compile(r"\[ERROR\] (?:Errno: (-?\d+) )?([^\r\n]*)")


def parse_log(text: str) -> Dict[str, Any]:
    """Cases of one job log: [{name, result, errno, error, groups}], the captured values, and
    the job's own result."""
    cases: List[Dict[str, Any]] = []
    captured: Dict[str, str] = {}
    current: Dict[str, Any] = {"target": "", "groups": {}}
    job_result = job_error = None
    for rec in _entries(text):
        lvl, msg = rec.get("lvl"), rec.get("msg")
        if lvl == "target" and isinstance(msg, str):
            current["target"] += msg + "\n"
        elif lvl == "info" and isinstance(msg, str):
            if msg.startswith("Sending "):
                current = {"target": "", "groups": {}}
            m = _GROUPS.match(msg)
            if m:
                try:
                    current["groups"] = ast.literal_eval(m.group(1))
                except (ValueError, SyntaxError):
                    pass
        elif lvl == "results" and isinstance(msg, dict):
            if msg.get("definition") == "lava":
                if msg.get("case") == "job":
                    job_result = msg.get("result")
                    job_error = msg.get("error_msg")
                continue
            if not msg.get("case"):
                continue
            case = {"name": msg["case"], "result": msg.get("result"), "errno": None,
                    "error": None, "groups": dict(current["groups"])}
            m = _ERRNO.search(current["target"])
            if m:
                case["errno"] = int(m.group(1)) if m.group(1) else None
                case["error"] = m.group(2).strip()
            for k, v in case["groups"].items():
                if k == "errno" and v is not None:
                    case["errno"] = int(v)
                elif k not in ("error",) and v is not None:
                    captured[k] = v
            cases.append(case)
            current = {"target": "", "groups": {}}
    return {"cases": cases, "captured": captured, "job": job_result, "job_error": job_error}


def planned_cases(definition: Any) -> List[str]:
    """The named cases of a job definition (YAML text or its mapping), in the order they run.
    LAVA ends a job at a case's time-out, and the cases after it leave nothing in the log:
    only the definition knows them."""
    import yaml

    if isinstance(definition, str):
        try:
            definition = yaml.safe_load(definition)
        except yaml.YAMLError:
            return []
    names: List[str] = []
    actions = definition.get("actions") if isinstance(definition, dict) else None
    for action in actions if isinstance(actions, list) else []:
        test = action.get("test") if isinstance(action, dict) else None
        if not isinstance(test, dict):
            continue
        for script in test.get("interactive") or []:
            for step in (script.get("script") or []) if isinstance(script, dict) else []:
                if isinstance(step, dict) and step.get("name"):
                    names.append(str(step["name"]))
    return names


def report(jobs: List[Dict[str, Any]], out=None) -> int:
    """Prints the cases of the jobs per device and per handset serial; 0 when all passed."""
    out = out or sys.stdout
    failed = 0
    by_device: Dict[str, List[Dict[str, Any]]] = {}
    for j in jobs:
        by_device.setdefault(j.get("device") or "?", []).append(j)
    for device in sorted(by_device):
        for j in by_device[device]:
            serial = j["parsed"]["captured"].get("serial", "-")
            cases = [c for c in j["parsed"]["cases"] if c["name"] != "sync"]
            seen = {c["name"] for c in cases}
            not_run = [n for n in j.get("planned") or [] if n not in seen]
            passed = sum(1 for c in cases if c["result"] == "pass")
            print("device %s  handset %s  job %s: %d passed, %d failed%s%s"
                  % (device, serial, j.get("id", "?"), passed, len(cases) - passed,
                     ", %d not run" % len(not_run) if not_run else "",
                     "" if j["parsed"]["job"] in (None, "pass")
                     else "  (job %s: %s)" % (j["parsed"]["job"],
                                              j["parsed"].get("job_error") or "no reason given")),
                  file=out)
            for c in cases:
                detail = ""
                if c["errno"] is not None:
                    detail = "  errno %d" % c["errno"]
                if c["error"]:
                    detail += "  [ERROR] %s" % c["error"]
                shown = {k: v for k, v in c["groups"].items()
                         if k not in ("errno", "error") and v is not None}
                if shown:
                    detail += "  " + " ".join("%s=%s" % kv for kv in sorted(shown.items()))
                print("  %-4s %s%s" % (c["result"], c["name"], detail), file=out)
            for name in not_run:
                print("  not run %s" % name, file=out)
            if not cases or passed != len(cases) or not_run \
                    or j["parsed"]["job"] not in (None, "pass"):
                failed += 1
    return 1 if failed or not jobs else 0


def _api(url: str, path: str, token: Optional[str]) -> bytes:
    req = urllib.request.Request(url.rstrip("/") + "/api/v0.2/" + path)
    if token:
        req.add_header("Authorization", "Token " + token)
    with urllib.request.urlopen(req, timeout=60) as resp:
        return resp.read()


def server_jobs(url: str, token: Optional[str], ids: List[str]) -> List[Dict[str, Any]]:
    jobs = []
    for jid in ids:
        info = json.loads(_api(url, "jobs/%s/" % jid, token))
        log = _api(url, "jobs/%s/logs/" % jid, token).decode("utf-8", "replace")
        jobs.append({"id": jid, "device": info.get("actual_device"), "parsed": parse_log(log),
                     "planned": planned_cases(info.get("definition") or "")})
    return jobs


def main_job(argv: List[str]) -> int:
    p = argparse.ArgumentParser(prog="python3 -m benchstation lava-job",
                                description="Writes a LAVA job from a table of cases.")
    p.add_argument("cases", help="the case table (YAML)")
    p.add_argument("--kind", required=True, choices=KINDS, help="the device kind")
    p.add_argument("--name", help="the job's name")
    p.add_argument("--kernel", help="URL of the emulated machine's kernel (kind vm)")
    p.add_argument("--initrd", help="URL of the emulated machine's initramfs (kind vm)")
    p.add_argument("--kernel-args", default=VM_KERNEL_ARGS, metavar="TEXT",
                   help="the emulated machine's kernel command line (default: %(default)s)")
    p.add_argument("--boot-timeout", type=int, default=120, metavar="S",
                   help="seconds the boot may take (default 120)")
    p.add_argument("-o", "--output", help="write the job here (default: standard output)")
    args = p.parse_args(argv)
    import yaml

    try:
        with open(args.cases) as fh:
            cases = load_cases(fh.read(), args.cases)
        data = job(cases, args.kind, name=args.name, kernel=args.kernel, initrd=args.initrd,
                   kernel_args=args.kernel_args, boot_timeout=args.boot_timeout)
    except OSError as e:
        print("lava-job: %s: %s" % (args.cases, e.strerror), file=sys.stderr)
        return 2
    except CaseError as e:
        print("lava-job: %s" % e, file=sys.stderr)
        return 2
    text = yaml.safe_dump(data, sort_keys=False, width=1000)
    if args.output:
        with open(args.output, "w") as fh:
            fh.write(text)
    else:
        sys.stdout.write(text)
    return 0


def main_results(argv: List[str]) -> int:
    p = argparse.ArgumentParser(
        prog="python3 -m benchstation lava-results",
        description="Prints the cases of LAVA jobs per device and per handset serial; "
                    "exit status 0 when every case passed.")
    p.add_argument("jobs", nargs="*", metavar="JOB", help="job ids on the server (--url)")
    p.add_argument("--url", help="the server, e.g. http://127.0.0.1:8000")
    p.add_argument("--token", help="an API token (for jobs that are not public)")
    p.add_argument("--logs", nargs="+", metavar="DEVICE=FILE[,JOB]", default=[],
                   help="job logs written by lava-run (its standard output), named by their "
                        "device; with the job definition it ran (JOB), the cases it never "
                        "reached (after a case's time-out) are listed as not run")
    args = p.parse_args(argv)
    if not args.jobs and not args.logs:
        p.error("give job ids with --url, or --logs")
    if args.jobs and not args.url:
        p.error("job ids need --url")
    jobs = []
    for item in args.logs:
        device, sep, path = item.rpartition("=")
        if not sep:
            device, path = path, path
        path, _, definition = path.partition(",")
        try:
            with open(path, encoding="utf-8", errors="replace") as fh:
                jobs.append({"id": path, "device": device, "parsed": parse_log(fh.read())})
            if definition:
                path = definition
                with open(definition, encoding="utf-8", errors="replace") as fh:
                    jobs[-1]["planned"] = planned_cases(fh.read())
        except OSError as e:
            print("lava-results: %s: %s" % (path, e.strerror), file=sys.stderr)
            return 2
    if args.jobs:
        try:
            jobs += server_jobs(args.url, args.token, args.jobs)
        except (OSError, ValueError) as e:
            print("lava-results: %s: %s" % (args.url, e), file=sys.stderr)
            return 2
    return report(jobs)


def main(argv: List[str]) -> int:
    """argv: lava-job or lava-results, then that subcommand's arguments."""
    return (main_job if argv[0] == "lava-job" else main_results)(argv[1:])
