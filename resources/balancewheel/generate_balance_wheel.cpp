// SPDX-License-Identifier: Apache-2.0
// Writes the balance-wheel picture drawn behind the primary white-balance puck
// (Basis_balanceWheel.png, 256 x 256 RGBA, straight alpha). See README.md for the
// model. Usage: quilo_generate_balance_wheel <output.png>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr int kSize = 256;
constexpr double kReferenceDegrees = 104;  // the puck's direction of balance angle 0
constexpr double kDisplayTerm = 1.6;       // the balance term shown at the rim
constexpr double kGrey = 0.18;             // linear mid grey the cast is shown on
constexpr double kExposure = 2.2;          // lifts the grey to a light display value

double srgbEncode(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The colour of one point of the disc at radius rho (0..1) in screen direction
// theta (radians, counter-clockwise from the right): mid grey under the balance
// the puck would set there, channel c scaled by 2^(term / 4 cos(angle - c 120 deg)).
void discColour(double rho, double theta, double rgb[3]) {
    const double angle = theta - kReferenceDegrees * std::numbers::pi / 180;
    const double term = kDisplayTerm * rho;
    for (int c = 0; c < 3; ++c) {
        const double gain = std::exp2(term / 4 * std::cos(angle - c * 2 * std::numbers::pi / 3));
        rgb[c] = srgbEncode(kGrey * kExposure * gain);
    }
}

// Writes the RGBA rows as a PNG; libpng reports its errors by longjmp back here.
bool writePNG(FILE* file, const std::vector<std::uint8_t>& pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < kSize; ++row)
        png_write_row(png, const_cast<png_bytep>(&pixels[std::size_t(row) * kSize * 4]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    // 4 x 4 supersampling per pixel for a smooth rim; the rim is a thin darker ring.
    std::vector<std::uint8_t> pixels(std::size_t(kSize) * kSize * 4);
    const double half = kSize / 2.0;
    for (int row = 0; row < kSize; ++row)
        for (int column = 0; column < kSize; ++column) {
            double sum[4] = {0, 0, 0, 0};
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double x = (column + (sx + 0.5) / 4 - half) / (half - 1);
                    const double y = (half - row - (sy + 0.5) / 4) / (half - 1);
                    const double rho = std::hypot(x, y);
                    if (rho > 1) continue;
                    double rgb[3];
                    discColour(rho, std::atan2(y, x), rgb);
                    const double shade = rho > 0.97 ? 0.55 : 1.0;  // rim ring
                    for (int c = 0; c < 3; ++c) sum[c] += rgb[c] * shade;
                    sum[3] += 1;
                }
            std::uint8_t* p = &pixels[(std::size_t(row) * kSize + column) * 4];
            const double coverage = sum[3] / 16;
            for (int c = 0; c < 3; ++c) p[c] = sum[3] > 0 ? byte(sum[c] / sum[3]) : 0;
            p[3] = byte(coverage);
        }

    FILE* file = std::fopen(argv[1], "wb");
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = writePNG(file, pixels);
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
