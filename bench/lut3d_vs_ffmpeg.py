#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The 33^3 LUT pass of the software GPU against ffmpeg's lut3d filter, side by
side in one process on the same frame and the same cube, at 1, 2 and 8 threads.

ffmpeg: libavfilter in process (ffmpeg_bench lut3d): buffer -> lut3d with
tetrahedral interpolation -> buffersink on a planar float frame (gbrpf32le,
3840 x 2160), the graph built once per thread count with its filter threads set
to the count; a frame's time runs from pushing the frame to pulling the result.
Ours: the renderer's qxLUTExportKernel (a row kernel; trilinear) over the same
frame and cube, the software GPU's pool set to the count; RGBA32Float in and out
(the same bytes per channel as ffmpeg's planes) and RGBA16Float (the renderer's
intermediate format); a frame's time runs from dispatch to completion.
ffmpeg_bench stops when ffmpeg's output and our RGBA32Float output of a frame
differ by more than float rounding (the cube is one both interpolations follow
exactly), so both sides did the same work.

The sides alternate frame by frame, the order turned each round, and every
frame is timed alone; each figure is the median of --rounds frames. The ratio is
our median over ffmpeg's: below 1 ours is faster. The machine is shared, so
read the ratios, measured moments apart, rather than the times. "cpu" is the
same ratio of the median processor time of a frame summed over all threads: the
work each side does, which wanders less than the wall time when other programs
keep the threads of either side waiting for a core.

    bench/lut3d_vs_ffmpeg.py [--bench build/release/bench/ffmpeg_bench] [--threads 1,2,8] [--rounds 21]
"""
import argparse
import json
import os
import subprocess


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "release", "bench", "ffmpeg_bench"))
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()

    out = subprocess.run([args.bench, "lut3d", "--threads", args.threads, "--rounds", str(args.rounds)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    result = json.loads(out)
    print("%d x %d, median of %d alternated frames" % (result["width"], result["height"], result["rounds"]))
    print("threads  ffmpeg lut3d ms  ours RGBA32F ms  ratio    cpu  ours RGBA16F ms  ratio    cpu")
    for run in result["runs"]:
        sides = run["sides"]
        ffmpeg, ffmpeg_cpu = sides["ffmpeg"]["median_ms"], sides["ffmpeg"]["median_cpu_ms"]
        row = "%7d  %15.1f" % (run["threads"], ffmpeg)
        for name in ("RGBA32Float", "RGBA16Float"):
            ours = sides[name]
            row += "  %15.1f  %5.2f  %5.2f" % (ours["median_ms"], ours["median_ms"] / ffmpeg,
                                              ours["median_cpu_ms"] / ffmpeg_cpu)
        print(row)
    print("ratio: ours / ffmpeg in wall time, cpu: in processor time (below 1: ours is faster)")


if __name__ == "__main__":
    main()
