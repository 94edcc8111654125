#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The colour wheels' 192 x 192 picture computed independently in Python: the hue and
# saturation of each pixel through colorsys (HSV at full value), bytes rounded half to
# even by round(), alpha 255 inside the unit disc. Prints the RGBA bytes in hex, rows
# from the top, transparent pixels as zeros (the bitmap is premultiplied).
import colorsys
import math
import sys

out = bytearray()
for row in range(192):
    for column in range(192):
        x = (column + 0.5 - 96) / 95
        y = (96 - row - 0.5) / 95
        rho = math.hypot(x, y)
        if rho > 1:
            out += bytes(4)
            continue
        hue = math.atan2(y, x) / (2 * math.pi)
        if hue < 0:
            hue += 1
        r, g, b = colorsys.hsv_to_rgb(hue, min(rho, 1.0), 1.0)
        out += bytes([round(r * 255), round(g * 255), round(b * 255), 255])
sys.stdout.write(out.hex())
