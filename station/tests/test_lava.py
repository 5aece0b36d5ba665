"""The LAVA job generator: its patterns judged on console streams as LAVA judges them, the
case table's refusals, and the results read back from a job log."""

import json
import re

import pytest

from benchstation import lava

PROMPT_RE = re.escape(lava.PROMPT)


def lava_verdict(successes, failures, prompts, stream):
    """What LAVA's interactive test decides on a stream arriving a byte at a time: pexpect
    takes, among the patterns that match, the one that starts first, the earliest in the list
    (prompts, failures, successes) on a tie. A prompt is a pass only where no success is
    wanted."""
    expect = [("prompt", p) for p in prompts] + [("fail", p) for p in failures] + \
             [("pass", p) for p in successes]
    compiled = [(kind, re.compile(p, re.DOTALL)) for kind, p in expect]
    for end in range(1, len(stream) + 1):
        buf = stream[:end]
        best = None
        for i, (kind, rx) in enumerate(compiled):
            m = rx.search(buf)
            if m and (best is None or m.start() < best[0]):
                best = (m.start(), kind, m)
        if best:
            kind, m = best[1], best[2]
            if kind == "prompt":
                return ("fail" if successes else "pass"), m
            return kind, m
    return "timeout", None


def verdict(case, answer, eol="\n"):
    """The verdict of one case whose line was answered so (after its echo was discarded)."""
    successes, failures = lava.case_patterns(lava.check_case(case, "case"))
    stream = answer.replace("\n", eol) + lava.PROMPT
    return lava_verdict(successes, failures, [PROMPT_RE], stream)


@pytest.mark.parametrize("case, answer, want, groups", [
    # [OK] written as a pattern unescaped is a character class that [ERROR] satisfies.
    ({"line": "waitfor modem"}, "[OK]\n", "pass", {}),
    ({"line": "waitfor modem"}, "[ERROR] Errno: 110 timed out\n", "fail",
     {"errno": "110", "error": "timed out"}),
    ({"line": "getmdm9kserial"}, "SIM000001[OK]\n", "pass", {}),
    ({"line": "sysattr read /proc/cmdline", "output": "console="},
     "console=ttyHSL0 a=1\n[OK]\n", "pass", {}),
    # The output must be in the answer: an [OK] alone is no pass, nor a restart.
    ({"line": "sysattr read /proc/cmdline", "output": "console="}, "[OK]\n", "fail", {}),
    # The output is a text, not a pattern.
    ({"line": "sysattr read /x", "output": "rate=1.5"}, "rate=145\n[OK]\n", "fail", {}),
    ({"line": "waitfor modem"}, "Starting ZEL benchcore\n\n", "fail", {}),
    ({"line": "getmdm9kserial", "capture": {"serial": "[A-Z0-9]+"}}, "SIM000001[OK]\n",
     "pass", {"serial": "SIM000001"}),
    # An expected error: its text, its errno (the whole number, not its first digit).
    ({"line": "nosuchword", "expect": "error", "error": "Command not found: nosuchword"},
     "[ERROR] Command not found: nosuchword\n", "pass",
     {"errno": None, "error": "Command not found: nosuchword"}),
    ({"line": "nosuchword", "expect": "error", "error": "Command not found: nosuchword"},
     "[ERROR] Command not found: other\n", "fail", {}),
    ({"line": "nosuchword", "expect": "error", "error": "Command not found"}, "[OK]\n",
     "fail", {}),
    ({"line": "sysattr", "expect": "error", "errno": -1}, "Usage: \n[ERROR] Errno: -1 Invalid "
     "argument\n", "pass", {"errno": "-1", "error": "Invalid argument"}),
    ({"line": "sysattr read /x", "expect": "error", "errno": 1},
     "[ERROR] Errno: 13 Permission denied\n", "fail", {}),
    ({"line": "sysattr read /x", "expect": "error"}, "[ERROR] Errno: 13 Permission denied\n",
     "pass", {"errno": "13", "error": "Permission denied"}),
    ({"line": "reboot", "expect": "greeting"}, "Starting ZEL benchcore\n\n", "pass", {}),
    ({"line": "reboot", "expect": "greeting"}, "[ERROR] Errno: 1 not permitted\n", "fail", {}),
])
@pytest.mark.parametrize("eol", ["\n", "\r\n", "\r\r\n"])
def test_case_verdicts_on_streams(case, answer, want, groups, eol):
    got, m = verdict(case, answer, eol)
    assert got == want
    if want == "pass" or groups:
        assert {k: v for k, v in m.groupdict().items() if k in groups} == groups


@pytest.mark.parametrize("stale, late", [
    # The console greeted before the connection, and a prompt waits in the stream.
    ("Starting ZEL benchcore\n\nbenchcore> ", ""),
    # A command a client before sent is still running: the console echoes the sync line at
    # once, and that command's answer and prompt come after the echo.
    ("", "\n[OK]\nbenchcore> "),
])
def test_sync_is_not_answered_by_a_prompt_from_before(stale, late):
    job = lava.job([lava.check_case({"line": "waitfor modem"}, "c")], "sim", token="lavasyncab12")
    sync = job["actions"][1]["test"]["interactive"][0]
    line = sync["script"][0]["command"]
    assert "lavasyncab12" in line and "successes" not in sync["script"][0]
    answer = "\n[ERROR] Command not found: %s\n" % line
    stream = stale + line + late + answer + lava.PROMPT + "waitfor modem\n[OK]\n"
    got, m = lava_verdict([], [], sync["prompts"], stream)
    assert got == "pass"
    # Everything the sync took ends at the fresh prompt: the case's answer is still to come.
    assert stream[m.end():] == "waitfor modem\n[OK]\n"
    assert lava_verdict([], [], sync["prompts"], stale + line + late) == ("timeout", None)


def test_job_shape_per_kind():
    cases = [lava.check_case({"line": "waitfor modem", "timeout": 7.5}, "c"),
             lava.check_case({"name": "unknown", "line": "nosuchword", "expect": "error"}, "c")]
    sim = lava.job(cases, "sim")
    boot = sim["actions"][0]["boot"]
    # Without reset: false the minimal boot sends "reboot" to the shell.
    assert boot["method"] == "minimal" and boot["reset"] is False
    tests = [a["test"] for a in sim["actions"][2:]]
    assert [t["timeout"] for t in tests] == [{"seconds": 8}, {"seconds": 30}]
    assert [t["interactive"][0]["script"][0]["name"] for t in tests] == ["waitfor-modem", "unknown"]
    assert all(t["interactive"][0]["echo"] == "discard" for t in tests)
    vm = lava.job(cases, "vm", kernel="file:///k", initrd="file:///i", kernel_args="a b=c")
    deploy = vm["actions"][0]["deploy"]
    assert deploy["to"] == "tmpfs" and vm["actions"][1]["boot"]["method"] == "qemu"
    assert deploy["images"]["kernel"]["image_arg"] == "-kernel {kernel} -append 'a b=c'"
    with pytest.raises(lava.CaseError, match="--kernel"):
        lava.job(cases, "vm")
    # A case for some kinds only (the serial of a modem the machine lacks).
    serial = lava.check_case({"line": "getmdm9kserial", "kinds": ["sim"]}, "c")
    assert len(lava.job(cases + [serial], "sim")["actions"]) == 5
    assert len(lava.job(cases + [serial], "vm", kernel="k", initrd="i")["actions"]) == 5


@pytest.mark.parametrize("table, message", [
    ("", "no cases"),
    ("cases: [{line: waitfor modem, expects: ok}]", "unknown field expects"),
    ("- {line: ''}", "'line'"),
    ("- {line: \"a\\nb\"}", "case 1"),
    ("- {line: nosuchword, errno: 2}", "only for expect: error"),
    ("- {line: x, expect: fine}", "ok, error or greeting"),
    ("- {line: x, timeout: 0}", "above 0"),
    ("- {line: x, capture: {errno: '[0-9]+'}}", "errno and error are taken"),
    ("- {line: x, capture: {v: '(?P<w>a)'}}", "named groups of its own"),
    ("- {line: x, capture: {v: '('}}", "capture v"),
    ("- {line: waitfor modem}\n- {line: waitfor modem}", "used twice"),
    ("- {name: sync, line: x}", "used twice"),
    ("- {line: x, kinds: [phone]}", "'kinds'"),
])
def test_case_table_refusals(table, message):
    with pytest.raises(lava.CaseError, match=re.escape(message)):
        lava.load_cases(table)


def test_the_project_table_loads():
    import os

    path = os.path.join(os.path.dirname(__file__), "..", "..", "lava", "cases.yaml")
    with open(path) as fh:
        cases = lava.load_cases(fh.read(), path)
    assert len(cases) >= 3


def log_lines(records):
    return "\n".join("- " + json.dumps(r) for r in records) + "\n"


def test_results_from_a_log_per_device_and_serial(capsys):
    ok = log_lines([
        {"lvl": "info", "msg": "Sending 'getmdm9kserial'"},
        {"lvl": "target", "msg": "SIM000007[OK]"},
        {"lvl": "info", "msg": "Matched a success: 'x' (groups: {'serial': 'SIM000007'})"},
        {"lvl": "results", "msg": {"case": "serial", "definition": "0_serial", "result": "pass"}},
        {"lvl": "results", "msg": {"case": "0_serial", "definition": "lava", "result": "pass"}},
        {"lvl": "info", "msg": "Sending 'sysattr read /x'"},
        {"lvl": "target", "msg": "[ERROR] Errno: 13 Permission denied"},
        {"lvl": "results", "msg": {"case": "read-x", "definition": "1_read-x", "result": "fail"}},
        {"lvl": "results", "msg": {"case": "job", "definition": "lava", "result": "pass"}},
    ])
    parsed = lava.parse_log(ok)
    assert parsed["captured"] == {"serial": "SIM000007"}
    assert [(c["name"], c["result"], c["errno"]) for c in parsed["cases"]] == \
        [("serial", "pass", None), ("read-x", "fail", 13)]
    status = lava.report([{"id": 4, "device": "sim-1", "parsed": parsed}])
    out = capsys.readouterr().out
    assert status == 1
    assert "device sim-1  handset SIM000007  job 4: 1 passed, 1 failed" in out
    assert "fail read-x  errno 13  [ERROR] Permission denied" in out
    # A job that ended before its cases is a failure even with no failed case.
    empty = lava.parse_log(log_lines([{"lvl": "results", "msg": {
        "case": "job", "definition": "lava", "result": "fail",
        "error_msg": "auto-login-action timed out after 120 seconds"}}]))
    assert lava.report([{"id": 5, "device": "vm-1", "parsed": empty}]) == 1
    assert "(job fail: auto-login-action timed out after 120 seconds)" in capsys.readouterr().out


def test_cases_after_a_time_out_are_listed_as_not_run(capsys, tmp_path):
    # LAVA ends the job at a case's time-out: the cases after it leave no record in the log,
    # so they are known only from the job's definition.
    import yaml

    cases = lava.load_cases("- {name: first, line: waitfor modem}\n"
                            "- {name: hangs, line: exec /system/bin/svc, timeout: 5}\n"
                            "- {name: after, line: nosuchword, expect: error}\n")
    definition = yaml.safe_dump(lava.job(cases, "sim"))
    log = log_lines([
        {"lvl": "results", "msg": {"case": "first", "definition": "0_first", "result": "pass"}},
        {"lvl": "results", "msg": {"case": "hangs", "definition": "1_hangs", "result": "fail"}},
        {"lvl": "results", "msg": {"case": "job", "definition": "lava", "result": "fail",
                                   "error_msg": "lava-test-interactive timed out after 5 seconds"}},
    ])
    (tmp_path / "job.yaml").write_text(definition)
    (tmp_path / "output.log").write_text(log)
    status = lava.main(["lava-results", "--logs",
                        "sim-1=%s,%s" % (tmp_path / "output.log", tmp_path / "job.yaml")])
    out = capsys.readouterr().out
    assert status == 1
    assert "job %s: 1 passed, 1 failed, 1 not run" % (tmp_path / "output.log") in out
    assert re.search(r"^  fail hangs$", out, re.M) and re.search(r"^  not run after$", out, re.M)
    # Every case with a result of its own is still one: nothing is listed twice.
    assert lava.planned_cases(definition) == ["first", "hangs", "after"]


@pytest.mark.parametrize("results, job_result, planned, status", [
    (["pass"], "pass", ["a"], 0),
    # Every case passed, yet the job failed (its end, a connection lost): no pass.
    (["pass"], "fail", ["a"], 1),
    # Every case run passed, yet one of the job's cases has no result.
    (["pass"], "pass", ["a", "b"], 1),
])
def test_a_job_passes_only_with_every_case_and_itself(results, job_result, planned, status,
                                                      capsys):
    records = [{"lvl": "results", "msg": {"case": n, "definition": "0_" + n, "result": r}}
               for n, r in zip(planned, results)]
    records.append({"lvl": "results", "msg": {"case": "job", "definition": "lava",
                                              "result": job_result}})
    parsed = lava.parse_log(log_lines(records))
    assert lava.report([{"id": 1, "device": "d", "parsed": parsed, "planned": planned}]) == status
