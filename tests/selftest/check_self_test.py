#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Runs `quilo-color-service --self-test` and checks its report: one JSON document with
# exactly the report's keys, "pass": true, "checks" equal to the number of results,
# every result passing, exactly the checks of expected_checks.txt in their order, and
# exit status 0. With --unwritable-report full-device or closed-output: exit status 1
# when the report cannot be written (standard output on /dev/full, or closed).
import json
import os
import subprocess
import sys

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected_checks.txt")
REPORT_KEYS = {"pass", "checks", "gpu", "bundlePath", "runtimePath", "results", "scope", "limitations"}


def expected_checks(env: dict) -> list:
    """The checks the report must hold, in order: every line of expected_checks.txt,
    a "VARIABLE: name" line only while that variable is set and not empty."""
    expected = []
    with open(EXPECTED, encoding="utf-8") as listing:
        for line in listing:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            variable, colon, name = line.partition(": ")
            if colon and variable.isupper():
                if env.get(variable):
                    expected.append(name)
            else:
                expected.append(line)
    return expected


def order_problems(names: list, expected: list) -> list:
    """What keeps the report's checks from being exactly the expected ones in order."""
    if names == expected:
        return []
    problems = []
    missing = [name for name in expected if name not in names]
    unexpected = [name for name in names if name not in expected]
    if missing:
        problems.append(f"checks missing from the report: {missing}")
    if unexpected:
        problems.append(f"checks not in expected_checks.txt: {unexpected}")
    for index, (got, want) in enumerate(zip(names, expected)):
        if got != want:
            problems.append(f"check {index} is {got!r} where expected_checks.txt has {want!r}")
            break
    if not problems:
        problems.append(f"{len(names)} checks reported, {len(expected)} expected")
    return problems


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
    problems.extend(order_problems(names, expected_checks(env)))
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
