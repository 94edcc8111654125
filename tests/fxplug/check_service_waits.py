#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The service started without "--self-test" waits as it would for its host: it is
# still running after a while, writes nothing to standard output, and ends with
# status 0 on SIGTERM and on SIGINT.
import os
import plistlib
import signal
import subprocess
import sys
import time


def catches(pid: int, sig: signal.Signals) -> bool:
    """Whether the process has a handler for the signal (SigCgt in /proc)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    except OSError:
        pass
    return False


def main() -> int:
    service, state = sys.argv[1], sys.argv[2]
    os.makedirs(state, exist_ok=True)
    # Keep whatever the service might store below the build tree.
    env = dict(os.environ, XDG_CONFIG_HOME=state, XDG_DATA_HOME=state, XDG_STATE_HOME=state, XDG_CACHE_HOME=state)
    # Beta telemetry switched off, so that the service never uploads from a test.
    os.makedirs(os.path.join(state, "quilo-color"), exist_ok=True)
    with open(os.path.join(state, "quilo-color", "com.quilo.color.preferences.plist"), "wb") as prefs:
        plistlib.dump({"betaDiagnosticsEnabled": False}, prefs, fmt=plistlib.FMT_BINARY)
    problems = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        process = subprocess.Popen([service], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # On a loaded machine the service may need a while to load and start: wait
        # until it handles the signal (at most 10 s), then check it keeps waiting.
        deadline = time.monotonic() + 10
        while not catches(process.pid, sig) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.5)
        if process.poll() is not None:
            problems.append(f"exited early with {process.returncode} before {sig.name}")
            continue
        process.send_signal(sig)
        try:
            out, _ = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            problems.append(f"still running 10 s after {sig.name}")
            continue
        if process.returncode != 0:
            problems.append(f"{sig.name}: exit status {process.returncode}")
        if out:
            problems.append(f"{sig.name}: wrote to standard output: {out[:200]!r}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
