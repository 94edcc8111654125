#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# scripts/self-test on a machine that still lacks packages: the package manager and
# the build talk on their standard output, yet the script's standard output must be
# the service's report alone. Runs the real scripts in a scratch copy of the tree
# with stand-ins for dpkg-query, apt-get, sudo, cmake and the service. The service
# must also see the fixtures of the optional checks as CI's service_self_test entry
# sets them (tests/selftest/CMakeLists.txt), each at its place in the tree.
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

STAND_INS = {
    # Every package missing, so that install-deps calls the package manager.
    "bin/dpkg-query": "#!/bin/sh\nexit 1\n",
    "bin/apt-get": "#!/bin/sh\necho \"Reading package lists... Done ($*)\"\n",
    "bin/sudo": "#!/bin/sh\nexec \"$@\"\n",
    "bin/cmake": "#!/bin/sh\necho \"-- Build files have been written ($*)\"\n",
    "build/release/bundle/quilo-color-service":
        "#!/bin/sh\necho \"report for $*\" >&2\nenv | grep '^QX_DIAGNOSTIC_' | sed 's/^/fixture /' >&2\n"
        "printf '{\\n  \"pass\": true\\n}\\n'\n",
}


def ci_fixtures(source: str) -> dict:
    """The QX_DIAGNOSTIC_* variables of the service_self_test entry, as paths
    relative to the source tree."""
    with open(os.path.join(source, "tests", "selftest", "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    variables = {"PROJECT_SOURCE_DIR": source}
    for name, value in re.findall(r'set\((\w+) "([^"]*)"\)', text):
        variables[name] = value
    def expand(value: str) -> str:
        return re.sub(r"\$\{(\w+)\}", lambda m: expand(variables[m.group(1)]), value)
    fixtures = {}
    for name, value in re.findall(r'"(QX_DIAGNOSTIC_\w+)=([^"]*)"', text):
        fixtures[name] = os.path.relpath(expand(value), source)
    return fixtures


def main() -> int:
    source = sys.argv[1]
    fixtures = ci_fixtures(source)
    with tempfile.TemporaryDirectory(prefix="qx-self-test-script-") as root:
        for relative in fixtures.values():
            if os.path.isdir(os.path.join(source, relative)):
                os.makedirs(os.path.join(root, relative))
            else:
                os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
                open(os.path.join(root, relative), "w").close()
        os.makedirs(os.path.join(root, "scripts"))
        for name in ("self-test", "install-deps"):
            shutil.copy(os.path.join(source, "scripts", name), os.path.join(root, "scripts", name))
        for path, text in STAND_INS.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
            os.chmod(full, stat.S_IRWXU)
        env = dict(os.environ, PATH=os.path.join(root, "bin") + os.pathsep + os.environ.get("PATH", ""))
        done = subprocess.run(["bash", os.path.join(root, "scripts", "self-test")], env=env,
                              capture_output=True, text=True, timeout=60)
    problems = []
    try:
        if json.loads(done.stdout) != {"pass": True}:
            problems.append("standard output is not the service's report")
    except json.JSONDecodeError as error:
        problems.append(f"standard output is not JSON ({error})")
    for expected in ("Reading package lists", "Build files have been written", "report for --self-test"):
        if expected not in done.stderr:
            problems.append(f"standard error lacks {expected!r}")
    seen = dict(line[len("fixture "):].split("=", 1) for line in done.stderr.splitlines()
                if line.startswith("fixture QX_DIAGNOSTIC_"))
    if not fixtures:
        problems.append("no QX_DIAGNOSTIC_ fixture found in tests/selftest/CMakeLists.txt")
    for name, relative in fixtures.items():
        if name not in seen:
            problems.append(f"the service ran without {name}")
        elif os.path.relpath(seen[name], root) != relative:
            problems.append(f"{name} is {seen[name]}, not the tree's {relative}")
    for name in sorted(set(seen) - set(fixtures)):
        problems.append(f"{name} is set, but CI does not set it")
    if done.returncode != 0:
        problems.append(f"exit status {done.returncode}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
