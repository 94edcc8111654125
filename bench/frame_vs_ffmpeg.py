#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The whole graded frame against a chain of ffmpeg's filters on the same
frame, side by side in one process, at 1, 2 and 8 threads.

Ours: the frame of bench/QXGradedFrame.h (the one frame_bench renders) through
the renderer's top entry, RGBA16Float 3840 x 2160 host tile to host tile: every
base stage, the white-balance, HSL and grading tables, a 33-point look LUT, a
dragged spider mesh, the film with halation, bloom, diffused grain, vignette
and a print look, and colour management from S-Log3 / S-Gamut3.Cine to the ACES
SDR Rec.709 output; the software GPU's pool set to the count. A frame's time
runs from the call to the finished destination tile.
ffmpeg: libavfilter in process (ffmpeg_bench frame): colorbalance (midtones) ->
curves (a gentle S) -> lut3d (tetrahedral, the same look cube) -> gblur (sigma
2) -> noise (temporal) on the same frame as gbrp16le (planar, 16 bits a channel
like our half floats, clipped to 0..1; every filter of the chain takes it, so
nothing is converted between them), the graph built once per thread count with
its filter threads set to the count. A frame's time runs from pushing the frame
to pulling the result. The chain stands for what a general tool spends on the
heavy kinds of work in the grade (a balance, a curve, a LUT, a blur, grain); it
does not draw the same picture.

The sides alternate frame by frame, the order turned each round, and every
frame is timed alone; each figure is the median of --rounds frames. The ratio is
our median over ffmpeg's: how many times as long our whole frame takes as the
chain. The machine is shared, so read the ratios, measured moments apart,
rather than the times. "cpu" is the same ratio of the median processor time of
a frame summed over all threads: the work each side does, which wanders less
than the wall time when other programs keep the threads of either side waiting
for a core. QX_FRAME_WIDTH and QX_FRAME_HEIGHT change the frame size
on both sides.

    bench/frame_vs_ffmpeg.py [--bench build/release/bench/ffmpeg_bench] [--threads 1,2,8] [--rounds 7]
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
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    out = subprocess.run([args.bench, "frame", "--threads", args.threads, "--rounds", str(args.rounds)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    result = json.loads(out)
    print("%d x %d, median of %d alternated frames" % (result["width"], result["height"], result["rounds"]))
    print("threads  ffmpeg chain ms  ours whole frame ms  ratio    cpu")
    for run in result["runs"]:
        ffmpeg, ours = run["sides"]["ffmpeg"], run["sides"]["ours"]
        print("%7d  %15.1f  %19.1f  %5.2f  %5.2f" % (run["threads"], ffmpeg["median_ms"], ours["median_ms"],
                                                      ours["median_ms"] / ffmpeg["median_ms"],
                                                      ours["median_cpu_ms"] / ffmpeg["median_cpu_ms"]))
    print("ratio: ours / ffmpeg in wall time, cpu: in processor time (how many times as long the whole graded frame")
    print("takes as the chain)")


if __name__ == "__main__":
    main()
