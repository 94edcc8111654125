#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions per pixel of metal_bench's passes, counted by callgrind: a
figure that does not move with the load of a shared machine.

Each case runs twice under callgrind on one thread, with 1 and with 3 timed
iterations (QX_BENCH_ITERATIONS); set-up, the warm-up pass and exit are the
same in both, so the difference over 2 x 3840 x 2160 pixels is the cost of one
pass per pixel, dispatch and command buffer included.

    bench/callgrind_per_pixel.py [--metal-bench build/release/bench/metal_bench] [case ...]

Any bench that honours QX_BENCH_ITERATIONS can be counted the same way, e.g.
    bench/callgrind_per_pixel.py --bench build/release/bench/base_pass_bench Copy TablesLookSpider
"""
import argparse
import os
import re
import subprocess
import tempfile

PIXELS = 3840 * 2160
CASES = ["F16CMemoryCopy", "CopyRowKernel", "CopyPerPixelKernel", "LUT33PerPixel/RGBA16Float",
         "LUT33Export/RGBA16Float", "LUT33PerPixel/RGBA32Float", "LUT33Export/RGBA32Float"]


def instructions(metal_bench, case, iterations, folder):
    env = dict(os.environ, QX_METAL_THREADS="1", QX_BENCH_ITERATIONS=str(iterations))
    out_file = os.path.join(folder, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, metal_bench,
                             "--benchmark_filter=^%s/" % re.escape(case)], env=env, capture_output=True, text=True,
                            check=True)
    found = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not found:
        raise SystemExit("callgrind printed no instruction count for %s:\n%s" % (case, result.stderr[-2000:]))
    return int(found.group(1))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--metal-bench", "--bench", dest="metal_bench", default=os.path.join(here, "..", "build", "release", "bench", "metal_bench"))
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qx-callgrind-") as folder:
        print("%-28s %10s" % ("case", "instr/px"))
        for case in args.cases:
            one = instructions(args.metal_bench, case, 1, folder)
            three = instructions(args.metal_bench, case, 3, folder)
            print("%-28s %10.2f" % (case, (three - one) / (2.0 * PIXELS)))


if __name__ == "__main__":
    main()
