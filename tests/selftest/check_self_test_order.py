#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The self-test's CTest entry compares the report's checks with expected_checks.txt:
# the comparison must refuse a report whose checks come in another order, miss one,
# add one or repeat one, and must ask for the optional checks only while their
# variable is set.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_self_test  # noqa: E402


def main() -> int:
    problems = []
    every = {"QX_DIAGNOSTIC_FACE_FIXTURE": "x", "QX_DIAGNOSTIC_LUT_FILE": "x", "QX_DIAGNOSTIC_LUT_FOLDER": "x"}
    expected = check_self_test.expected_checks(every)
    plain = check_self_test.expected_checks({})
    if len(expected) != len(set(expected)):
        problems.append("expected_checks.txt names a check twice")
    if expected[0] != "runtime-directory" or not expected[-1].startswith("standalone-initial-module"):
        problems.append("expected_checks.txt does not run from the runtime directory to the standalone modules")
    if not set(plain) < set(expected) or any(name.startswith("face-") for name in plain):
        problems.append("optional checks are asked for without their variables")
    if check_self_test.order_problems(expected, expected):
        problems.append("the expected list does not match itself")
    swapped = list(expected)
    swapped[10], swapped[11] = swapped[11], swapped[10]
    if not check_self_test.order_problems(swapped, expected):
        problems.append("two checks run in the other order pass")
    if not check_self_test.order_problems(expected[:-1], expected):
        problems.append("a missing check passes")
    if not check_self_test.order_problems(expected + ["unlisted-check"], expected):
        problems.append("an unlisted check passes")
    if not check_self_test.order_problems(expected + expected[-1:], expected):
        problems.append("the last check repeated passes")
    moved = expected[1:5] + expected[:1] + expected[5:]
    if not check_self_test.order_problems(moved, expected):
        problems.append("a family moved elsewhere passes")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
