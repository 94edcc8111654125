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

--functions N also lists, for each case, the N functions that cost the most per
pixel in one pass, exclusive (the function's own instructions) and inclusive
(with what it calls), from callgrind_annotate's counts of the same two runs: the
difference per function, so that set-up and exit drop out as they do from the
total. callgrind_annotate adds up the functions of one name whatever their
object file, so the programs compiled at run time under one kernel name (the
colour-management frames) show as one.

    bench/callgrind_per_pixel.py --bench build/release/bench/frame_bench --functions 25 WholeFrame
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
    out_file = os.path.join(folder, "callgrind.%d.out" % iterations)
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, bench,
                             "--benchmark_filter=^%s(/|$)" % re.escape(case)], env=env, capture_output=True, text=True,
                            check=True)
    found = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not found:
        raise SystemExit("callgrind printed no instruction count for %s:\n%s" % (case, result.stderr[-2000:]))
    return int(found.group(1)), out_file


# A callgrind_annotate line: the count, its share, then "file:function [object]".
ANNOTATED = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(?:[*>]\s+)?(.*?)\s*$")


def function_counts(out_file, inclusive):
    """Instructions per function in one callgrind output, keyed by the
    function's name (callgrind_annotate names the object file of one of the
    functions it adds up under a name, not always the same one)."""
    result = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=" + ("yes" if inclusive else "no"),
                             out_file], capture_output=True, text=True, check=True)
    counts = {}
    for line in result.stdout.splitlines():
        found = ANNOTATED.match(line)
        if not found or "PROGRAM TOTALS" in line:
            continue
        name = re.sub(r"\s*\[[^\]]*\]$", "", found.group(2))
        name = name.split(":", 1)[1] if ":" in name else name  # without the source file ("???" when unknown)
        counts[name] = counts.get(name, 0) + int(found.group(1).replace(",", ""))
    return counts


def print_functions(one_file, three_file, top):
    """The `top` costliest functions per pixel; inclusive, without the callers
    that hold the whole of the timed thread's pass (the bench's harness and the
    entry it calls)."""
    for inclusive in (False, True):
        one, three = function_counts(one_file, inclusive), function_counts(three_file, inclusive)
        rows = [((three.get(k, 0) - one.get(k, 0)) / (2.0 * PIXELS), k) for k in set(one) | set(three)]
        if inclusive:
            # callgrind's "(below main)" holds the process twice over; main holds
            # the timed thread's whole pass.
            rows = [(per_pixel, k) for per_pixel, k in rows if k != "(below main)"]
            whole = max((per_pixel for per_pixel, _ in rows), default=0.0)
            rows = [(per_pixel, k) for per_pixel, k in rows if per_pixel < 0.995 * whole]
        print("  %s, instructions per pixel:" % ("inclusive" if inclusive else "exclusive"), flush=True)
        for per_pixel, name in sorted(rows, reverse=True)[:top]:
            print("  %10.2f  %s" % (per_pixel, name[:200]), flush=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", "--metal-bench", dest="metal_bench",
                        default=os.path.join(here, "..", "build", "release", "bench", "metal_bench"))
    parser.add_argument("--cm", action="store_true", help="count cm_bench's single-thread cases instead")
    parser.add_argument("--cm-bench", default=os.path.join(here, "..", "build", "release", "bench", "cm_bench"))
    parser.add_argument("--functions", type=int, default=0, metavar="N",
                        help="also list the N costliest functions per pixel of each case")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    bench = args.cm_bench if args.cm else args.metal_bench
    cases = args.cases or (CM_CASES if args.cm else CASES)
    with tempfile.TemporaryDirectory(prefix="qx-callgrind-") as folder:
        print("%-32s %10s" % ("case", "instr/px"), flush=True)
        for case in cases:
            one, one_file = instructions(bench, case, 1, folder)
            three, three_file = instructions(bench, case, 3, folder)
            print("%-32s %10.2f" % (case, (three - one) / (2.0 * PIXELS)), flush=True)
            if args.functions > 0:
                print_functions(one_file, three_file, args.functions)


if __name__ == "__main__":
    main()
