#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Runs `quilo-color-service --self-test` and checks its report: one JSON document with
# exactly the report's keys, "pass": true, "checks" equal to the number of results,
# every result passing, every check of expected_checks.txt present in its order, and
# exit status 0. With --unwritable-report full-device or closed-output: exit status 1
# when the report cannot be written (standard output on /dev/full, or closed).
import json
import os
import subprocess
import sys

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected_checks.txt")
REPORT_KEYS = {"pass", "checks", "gpu", "bundlePath", "runtimePath", "results", "scope", "limitations"}


def unwritable_report(service: str, env: dict, output: str) -> int:
    """A report that cannot be written (a full device, a closed standard output)
    fails the run even when every check passed."""
    problems = []
    if output == "full-device":
        with open("/dev/full", "w") as full:
            done = subprocess.run([service, "--self-test"], env=env, stdout=full, stderr=subprocess.PIPE,
                                  text=True, timeout=540)
        if done.returncode != 1:
            problems.append(f"full device: exit status {done.returncode}")
        if "report could not be written" not in done.stderr:
            problems.append("full device: no word of the unwritten report on standard error")
    elif output == "closed-output":
        closed = subprocess.run([service, "--self-test"], env=env, stderr=subprocess.PIPE, text=True, timeout=540,
                                preexec_fn=lambda: os.close(1))
        if closed.returncode != 1:
            problems.append(f"closed standard output: exit status {closed.returncode}")
        if "report could not be written" not in closed.stderr:
            problems.append("closed standard output: no word of the unwritten report on standard error")
    else:
        problems.append(f"unknown output {output!r} (full-device or closed-output)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def main() -> int:
    service, cache = sys.argv[1], sys.argv[2]
    os.makedirs(cache, exist_ok=True)
    env = dict(os.environ, XDG_CACHE_HOME=os.path.abspath(cache), QUILO_DIAGNOSTICS_PROGRESS="")
    if len(sys.argv) > 3 and sys.argv[3] == "--unwritable-report":
        return unwritable_report(service, env, sys.argv[4] if len(sys.argv) > 4 else "")
    done = subprocess.run([service, "--self-test"], env=env, capture_output=True, text=True, timeout=540)
    sys.stderr.write(done.stderr)
    try:
        report = json.loads(done.stdout)
    except json.JSONDecodeError as error:
        print(f"report is not JSON ({error}):\n{done.stdout}")
        return 1
    problems = []
    if set(report) != REPORT_KEYS:
        problems.append(f"report keys {sorted(report)}")
    if report.get("pass") is not True:
        problems.append('"pass" is not true')
    results = report.get("results", [])
    if report.get("checks") != len(results):
        problems.append(f'"checks" {report.get("checks")} != {len(results)} results')
    failed = [r.get("name") for r in results if r.get("pass") is not True]
    if failed:
        problems.append(f"failed checks: {failed}")
    if not results or results[0].get("name") != "runtime-directory":
        problems.append('the first check is not "runtime-directory"')
    names = [r.get("name") for r in results]
    with open(EXPECTED, encoding="utf-8") as listing:
        expected = [line.strip() for line in listing if line.strip() and not line.startswith("#")]
    position = 0
    for name in expected:
        try:
            position = names.index(name, position) + 1
        except ValueError:
            where = "missing" if name not in names else "out of order"
            problems.append(f"expected check {name!r} is {where}")
    if done.returncode != 0:
        problems.append(f"exit status {done.returncode}")
    for problem in problems:
        print(problem)
    if problems:
        print(done.stdout)
        return 1
    print(f'{report["checks"]} checks passed on {report["gpu"]}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
