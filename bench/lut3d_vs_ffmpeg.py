#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The 33^3 LUT pass of the software GPU against ffmpeg's lut3d filter, side by
side on the same frame and the same cube, at 1, 2 and 8 threads.

ffmpeg: lut3d with tetrahedral interpolation on a planar float frame
(gbrpf32le, 3840 x 2160), its filter threads set to the count; the frame is
read once and repeated by the loop filter, and two runs of different lengths
are subtracted, so that start-up (reading, parsing the cube, first-touch page
faults) cancels and the time of one more frame through the filter remains.
Ours: metal_bench's LUT33Export cases (the renderer's qxLUTExportKernel, a row
kernel; trilinear) over the same frame and cube, QX_METAL_THREADS set to the
count; RGBA32Float in and out (the same bytes per channel as ffmpeg's planes)
and RGBA16Float (the renderer's intermediate format).

Each figure is the fastest of --repeat runs; the machine is shared, so compare
the ratios, which are measured within moments of each other.

    bench/lut3d_vs_ffmpeg.py [--metal-bench build/release/bench/metal_bench]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from array import array

WIDTH, HEIGHT, SIZE = 3840, 2160, 33


def write_cube(path):
    # A smooth, non-separable map: every channel depends on all three inputs.
    last = SIZE - 1
    with open(path, "w") as out:
        out.write('TITLE "bench"\nLUT_3D_SIZE %d\n' % SIZE)
        for b in range(SIZE):
            for g in range(SIZE):
                for r in range(SIZE):
                    rf, gf, bf = r / last, g / last, b / last
                    out.write("%.9g %.9g %.9g\n" % (rf ** 0.8 * 0.9 + 0.1 * bf, gf * gf * 0.8 + 0.2 * rf,
                                                     math.sqrt(bf) * 0.85 + 0.15 * gf))


def write_frame(path):
    # Planes in gbrp order: G, then B, then R; values in 0..1.
    red_row = array("f", (x / WIDTH for x in range(WIDTH)))
    wave = array("f", (0.5 + 0.5 * math.sin(i * 0.01) for i in range(WIDTH + HEIGHT)))
    with open(path, "wb") as out:
        for y in range(HEIGHT):
            array("f", [y / HEIGHT] * WIDTH).tofile(out)
        for y in range(HEIGHT):
            wave[y:y + WIDTH].tofile(out)
        for _ in range(HEIGHT):
            red_row.tofile(out)
    if sys.byteorder != "little":
        raise SystemExit("gbrpf32le needs a little-endian machine")


def ffmpeg_seconds(frame, cube, threads, frames):
    graph = "loop=loop=%d:size=1:start=0,lut3d=file=%s:interp=tetrahedral" % (frames - 1, cube)
    command = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-filter_threads", str(threads),
               "-f", "rawvideo", "-pix_fmt", "gbrpf32le", "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-i", frame,
               "-vf", graph, "-f", "null", "-"]
    start = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - start


def ours_ms(metal_bench, frame, cube, threads):
    env = dict(os.environ, QX_METAL_THREADS=str(threads), QX_BENCH_FRAME=frame, QX_BENCH_CUBE=cube)
    out = subprocess.run([metal_bench, "--benchmark_filter=^LUT33Export/", "--benchmark_format=json",
                          "--benchmark_min_time=1"], env=env, check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[1]: b["real_time"] for b in json.loads(out)["benchmarks"]}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--metal-bench", default=os.path.join(here, "..", "build", "release", "bench", "metal_bench"))
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--frames", default="5,125", help="frames of the short and the long ffmpeg run")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qx-lut3d-") as folder:
        frame, cube = os.path.join(folder, "frame.gbrpf32le"), os.path.join(folder, "lut33.cube")
        write_frame(frame)
        write_cube(cube)
        print("threads  ffmpeg lut3d ms  ours RGBA32F ms  ratio  ours RGBA16F ms  ratio")
        for threads in [int(t) for t in args.threads.split(",")]:
            short, long = [int(n) for n in args.frames.split(",")]
            best_short = best_long = math.inf
            best_ours = {}
            for _ in range(args.repeat):
                best_short = min(best_short, ffmpeg_seconds(frame, cube, threads, short))
                best_long = min(best_long, ffmpeg_seconds(frame, cube, threads, long))
                for name, ms in ours_ms(args.metal_bench, frame, cube, threads).items():
                    best_ours[name] = min(best_ours.get(name, math.inf), ms)
            ffmpeg_ms = (best_long - best_short) / (long - short) * 1000.0
            f32, f16 = best_ours["RGBA32Float"], best_ours["RGBA16Float"]
            if ffmpeg_ms <= 0:
                print("%7d  ffmpeg's start-up varied more than its frames took; run again with more frames" % threads)
                continue
            print("%7d  %15.1f  %15.1f  %5.2f  %15.1f  %5.2f" % (threads, ffmpeg_ms, f32, f32 / ffmpeg_ms, f16,
                                                                 f16 / ffmpeg_ms))
        print("ratio: ours / ffmpeg (below 1: ours is faster)")


if __name__ == "__main__":
    main()
