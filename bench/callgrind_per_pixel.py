#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions per pixel of metal_bench's passes (and, with --cm, of
cm_bench's colour-management program and OpenColorIO's CPU processor), counted
by callgrind: a figure that does not move with the load of a shared machine.

Each case runs twice under callgrind on one thread, with 1 and with 3 timed
iterations (QX_BENCH_ITERATIONS); set-up, the warm-up pass and exit are the
same in both, so the difference over 2 x the frame's pixels is the cost of one
pass per pixel, dispatch and command buffer included. The --cm cases take some
minutes each under callgrind.

    bench/callgrind_per_pixel.py [--bench build/release/bench/metal_bench] [case ...]
    bench/callgrind_per_pixel.py --cm [--cm-bench build/release/bench/cm_bench]
    QX_FRAME_WIDTH=1920 QX_FRAME_HEIGHT=1080 bench/callgrind_per_pixel.py --bench build/release/bench/frame_bench WholeFrame
    QX_FRAME_WIDTH=1920 QX_FRAME_HEIGHT=1080 bench/callgrind_per_pixel.py --bench build/release/bench/face_bench BM_FaceSupportRasterAgain

Any bench program that honours QX_BENCH_ITERATIONS serves, for example
base_stage_bench with the cases BM_CopyRows/2 and BM_BaseStagesRows/2.
"""
import argparse
import os
import re
import subprocess
import tempfile

# The frame the bench programs render: 3840 x 2160 unless QX_FRAME_WIDTH and
# QX_FRAME_HEIGHT name another (frame_bench honours them; 1920 x 1080 keeps the
# whole graded frame to a few minutes under callgrind).
PIXELS = int(os.environ.get("QX_FRAME_WIDTH", 3840)) * int(os.environ.get("QX_FRAME_HEIGHT", 2160))
CASES = ["F16CMemoryCopy", "CopyRowKernel", "CopyPerPixelKernel", "LUT33PerPixel/RGBA16Float",
         "LUT33Export/RGBA16Float", "LUT33PerPixel/RGBA32Float", "LUT33Export/RGBA32Float"]
CM_CASES = ["ACESSDR4K/OCIOCPU/threads:1", "ACESSDR4K/Program/threads:1"]


def instructions(bench, case, iterations, folder):
    env = dict(os.environ, QX_METAL_THREADS="1", QX_BENCH_ITERATIONS=str(iterations))
    out_file = os.path.join(folder, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, bench,
                             "--benchmark_filter=^%s(/|$)" % re.escape(case)], env=env, capture_output=True, text=True,
                            check=True)
    found = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not found:
        raise SystemExit("callgrind printed no instruction count for %s:\n%s" % (case, result.stderr[-2000:]))
    return int(found.group(1))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", "--metal-bench", dest="metal_bench",
                        default=os.path.join(here, "..", "build", "release", "bench", "metal_bench"))
    parser.add_argument("--cm", action="store_true", help="count cm_bench's single-thread cases instead")
    parser.add_argument("--cm-bench", default=os.path.join(here, "..", "build", "release", "bench", "cm_bench"))
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    bench = args.cm_bench if args.cm else args.metal_bench
    cases = args.cases or (CM_CASES if args.cm else CASES)
    with tempfile.TemporaryDirectory(prefix="qx-callgrind-") as folder:
        print("%-32s %10s" % ("case", "instr/px"), flush=True)
        for case in cases:
            one = instructions(bench, case, 1, folder)
            three = instructions(bench, case, 3, folder)
            print("%-32s %10.2f" % (case, (three - one) / (2.0 * PIXELS)), flush=True)


if __name__ == "__main__":
    main()
