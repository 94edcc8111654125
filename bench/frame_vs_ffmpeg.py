#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The whole graded frame against a chain of ffmpeg's filters on the same
frame, and against two float anchors, side by side in one process, at 1, 2 and
8 threads.

Ours: the frame of bench/QXGradedFrame.h (the one frame_bench renders) through
the renderer's top entry, RGBA16Float 3840 x 2160 host tile to host tile: every
base stage, the white-balance, HSL and grading tables, a 33-point look LUT, a
dragged spider mesh, the film with halation, bloom, diffused grain, vignette
and a print look, and colour management from S-Log3 / S-Gamut3.Cine to the ACES
SDR Rec.709 output; the software GPU's pool set to the count. Every render takes
a new source frame, as video gives them (the picture pans by 3 pixels and back,
so face detection runs on every render and nothing kept for one frame's pixels
serves the next). A frame's time runs from the call to the
finished destination tile.
ffmpeg: libavfilter in process (ffmpeg_bench frame): colorbalance (midtones) ->
curves (a gentle S) -> lut3d (tetrahedral, the same look cube) -> gblur (sigma
2) -> noise (temporal) on the same frame as gbrp16le (planar, 16 bits a channel
like our half floats, clipped to 0..1; every filter of the chain takes it, so
nothing is converted between them), the graph built once per thread count with
its filter threads set to the count. A frame's time runs from pushing the frame
to pulling the result. The chain stands for what a general tool spends on the
heavy kinds of work in the grade (a balance, a curve, a LUT, a blur, grain); it
does not draw the same picture. ffmpeg_film: the same chain with the film's
blur sizes (gblur sigma 2, 8 and 30). Float anchors on the frame as 32-bit
floats: ocio, the grade's whole managed transform through OpenColorIO's CPU
processors; opencv, an OpenCV float chain (colour matrix, power curve, Gaussian
blurs of sigma 2, 8 and 30, noise).

The sides alternate frame by frame, the order turned each round, and every
frame is timed alone; each figure is the median of --rounds frames. Each ratio
is our median over the anchor's: how many times as long our whole frame takes.
The headline is processor time ("cpu": the median processor time of a frame
summed over all threads, the work each side does, which wanders less than the
wall time when other programs keep either side's threads waiting for a core);
wall time ("wall") beside it. QX_FRAME_WIDTH and QX_FRAME_HEIGHT change the
frame size on every side.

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
    anchors = ["ffmpeg", "ffmpeg_film", "ocio", "opencv"]
    print("%d x %d, median of %d alternated frames" % (result["width"], result["height"], result["rounds"]))
    print("threads  ours ms (cpu ms)  " + "  ".join("%-26s" % (a + " ms, cpu x, wall x") for a in anchors))
    for run in result["runs"]:
        sides = run["sides"]
        ours = sides["ours"]
        cells = []
        for a in anchors:
            side = sides[a]
            cells.append("%-26s" % ("%7.1f  %5.2f  %5.2f" % (side["median_ms"], ours["median_cpu_ms"] / side["median_cpu_ms"],
                                                             ours["median_ms"] / side["median_ms"])))
        print("%7d  %7.1f (%7.1f)  %s" % (run["threads"], ours["median_ms"], ours["median_cpu_ms"], "  ".join(cells)))
    print("cpu x: ours / the anchor in processor time (the headline), wall x: in wall time")

if __name__ == "__main__":
    main()
