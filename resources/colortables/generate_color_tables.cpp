// SPDX-License-Identifier: Apache-2.0
// Build-time generator of the bundle's colour-table file "QuiloColorTables.bin".
//
// Writes the 763 tables of 17 x 17 x 17 RGB nodes that the white balance, the HSL
// mixer, the colour wheels and the lightness sliders are blended from, delta coded
// per plane and compressed as an xz stream behind the 10-byte "CRT3" header. The
// colour model of every family is described in README.md beside this file; the
// constants that tune the models are gathered at the top so that the README and
// the code can be compared line by line.
//
// Usage: generate_color_tables OUTPUT-FILE
#include <lzma.h>

#include "effect/QXMatrix3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

// --- File layout -----------------------------------------------------------------

constexpr int kLattice = 17;
constexpr int kNodes = kLattice * kLattice * kLattice;  // 4913
constexpr int kTableCount = 763;
constexpr std::size_t kPayloadSize = std::size_t(kTableCount) * 3 * kNodes;  // 11,245,857

// Index map of the tables.
constexpr int kWhiteBalanceBase = 0;   // 9 x 9 grid, temperature major
constexpr int kHSLBase = 285;          // 285 + 40c + 5b + k
constexpr int kWheelSetBase[3] = {455, 527, 671};
constexpr int kLightnessBase = 743;    // 743 + 5r + k

// --- Model constants (see README.md) -----------------------------------------------

// White balance. Slider value x maps to a shift of the assumed scene light by the
// saturating curve shift(x) = s x / (1 + |x| (s / M - 0.01)): slope s near 0 and
// exactly M at |x| = 100. Temperature shifts mireds along the daylight locus
// (warmer scene light for negative values, cooler for positive), tint shifts
// Delta-uv (CIE 1960) across it.
constexpr double kMiredSlope = 3.0;        // mired per unit near 0
constexpr double kMiredAtWarmEnd = 150.0;  // temperature -100: 6504 K -> about 3290 K
constexpr double kMiredAtCoolEnd = 100.0;  // temperature +100: 6504 K -> about 18,600 K
constexpr double kDuvSlope = 0.0012;       // Delta-uv per unit near 0
constexpr double kDuvAtEnd = 0.025;        // tint +/-100
// Correlated colour temperature of D65 on the current radiation constant c2.
constexpr double kD65CCT = 6504.0;

// HSL mixer.
constexpr double kHSLHueShiftDegrees = 30.0;
constexpr double kHSLLightnessExponent = 0.8;  // L' = L^(2^(-k s))
constexpr double kHSLGateLow = 0.01;           // OKLab chroma below which nothing moves
constexpr double kHSLGateHigh = 0.05;          // ... and above which the band acts fully
constexpr double kHSLBandHues[8] = {0, 30, 60, 120, 180, 240, 270, 300};  // HSV hue of the band colour

// Colour wheels: OKLab a/b offset at saturation 100 and full region weight.
constexpr double kWheelOffsetAt100 = 0.06;
// Shadow/highlight reach in OKLab lightness for blend sets 0, 1, 2.
constexpr double kWheelReach[3] = {0.45, 0.65, 0.85};
constexpr double kWheelBlackGuard = 0.08;  // the shadow tint fades to nothing at pure black

// Lightness sliders: amplitude of the lightness bump per region (shadows,
// midtones, highlights, global), chosen so that each peak moves L by about 0.1.
constexpr double kLightnessAmplitude[4] = {0.95, 1.6, 0.95, 0.4};

// --- Colour maths ---------------------------------------------------------------------

constexpr double kPi = std::numbers::pi;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
using qx::Mat3;

Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

Mat3 mul(const Mat3& a, const Mat3& b) { return qx::multiply(a, b); }

// IEC 61966-2-1 (sRGB, D65) linear RGB -> XYZ.
constexpr Mat3 kSRGBToXYZ = {{{0.4124564, 0.3575761, 0.1804375},
                              {0.2126729, 0.7151522, 0.0721750},
                              {0.0193339, 0.1191920, 0.9503041}}};
// Bradford cone-response matrix (Lam 1985, as published with the Bradford CAT).
constexpr Mat3 kBradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// IEC 61966-2-1 transfer function; the tables work on display-encoded values.
double decodeSRGB(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double encodeSRGB(double c) {
    if (c <= 0.0031308) return 12.92 * c;
    return 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// OKLab (B. Ottosson, 2020) from and to linear sRGB, with the published matrices.
Vec3 linearToOKLab(const Vec3& c) {
    const double l = std::cbrt(0.4122214708 * c.x + 0.5363325363 * c.y + 0.0514459929 * c.z);
    const double m = std::cbrt(0.2119034982 * c.x + 0.6806995451 * c.y + 0.1073969566 * c.z);
    const double s = std::cbrt(0.0883024619 * c.x + 0.2817188376 * c.y + 0.6299787005 * c.z);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Vec3 okLabToLinear(const Vec3& lab) {
    const double l = lab.x + 0.3963377774 * lab.y + 0.2158037573 * lab.z;
    const double m = lab.x - 0.1055613458 * lab.y - 0.0638541728 * lab.z;
    const double s = lab.x - 0.0894841775 * lab.y - 1.2914855480 * lab.z;
    const double l3 = l * l * l, m3 = m * m * m, s3 = s * s * s;
    return {4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3,
            -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
            -0.0041960863 * l3 - 0.7034186147 * m3 + 1.7076147010 * s3};
}

bool inGamut(const Vec3& c) {
    constexpr double eps = 1e-9;
    return c.x >= -eps && c.y >= -eps && c.z >= -eps && c.x <= 1 + eps && c.y <= 1 + eps && c.z <= 1 + eps;
}

// Brings an OKLab colour into the display gamut by lowering its chroma at constant
// lightness and hue (bisection on the chroma scale), so that a push past the gamut
// edge keeps the hue instead of skewing it the way per-channel clipping does.
Vec3 gamutMappedLinear(Vec3 lab) {
    lab.x = std::clamp(lab.x, 0.0, 1.0);
    Vec3 c = okLabToLinear(lab);
    if (inGamut(c)) return c;
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (inGamut(okLabToLinear({lab.x, lab.y * mid, lab.z * mid})))
            lo = mid;
        else
            hi = mid;
    }
    return okLabToLinear({lab.x, lab.y * lo, lab.z * lo});
}

Vec3 displayToOKLab(const Vec3& d) { return linearToOKLab({decodeSRGB(d.x), decodeSRGB(d.y), decodeSRGB(d.z)}); }

Vec3 linearToDisplay(const Vec3& c) {
    return {encodeSRGB(std::clamp(c.x, 0.0, 1.0)), encodeSRGB(std::clamp(c.y, 0.0, 1.0)),
            encodeSRGB(std::clamp(c.z, 0.0, 1.0))};
}

// Display colour of full value and saturation at HSV hue `degrees`.
Vec3 hsvHueColor(double degrees) {
    const double h = std::fmod(degrees, 360.0) / 60.0;
    const double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
    if (h < 1) return {1, x, 0};
    if (h < 2) return {x, 1, 0};
    if (h < 3) return {0, 1, x};
    if (h < 4) return {0, x, 1};
    if (h < 5) return {x, 0, 1};
    return {1, 0, x};
}

double okLabHueDegrees(const Vec3& lab) {
    double h = std::atan2(lab.z, lab.y) * 180.0 / kPi;
    return h < 0 ? h + 360.0 : h;
}

// --- White balance ---------------------------------------------------------------------

struct UV {
    double u = 0, v = 0;
};

// CIE daylight locus (CIE 15:2004), chromaticity of the daylight phase of CCT `t`
// kelvin, returned in CIE 1960 UCS coordinates. Published for 4000..25,000 K; the
// warm end of the temperature slider carries the first polynomial down to about
// 3290 K, where it draws nearer the Planckian locus (0.0015 in u, v) than the
// daylight locus is anywhere in its published range.
UV daylightUV(double t) {
    const double t2 = t * t, t3 = t2 * t;
    const double x = t <= 7000.0 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                                 : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
    const double y = -3.000 * x * x + 2.870 * x - 0.275;
    const double den = -2.0 * x + 12.0 * y + 3.0;
    return {4.0 * x / den, 6.0 * y / den};
}

Vec3 xyzFromUV(const UV& p) {
    const double den = 2.0 * p.u - 8.0 * p.v + 4.0;
    const double x = 3.0 * p.u / den, y = 2.0 * p.v / den;
    return {x / y, 1.0, (1.0 - x - y) / y};
}

UV uvFromXYZ(const Vec3& c) {
    const double den = c.x + 15.0 * c.y + 3.0 * c.z;
    return {4.0 * c.x / den, 6.0 * c.y / den};
}

double saturatingShift(double x, double slope, double atEnd) {
    return slope * x / (1.0 + std::fabs(x) * (slope / atEnd - 0.01));
}

// The linear-RGB matrix that adapts the picture from the assumed scene white of
// slider values (temperature, tint) to D65 with the Bradford transform.
Mat3 whiteBalanceMatrix(double temperature, double tint) {
    const Vec3 d65 = mul(kSRGBToXYZ, Vec3{1, 1, 1});
    const double mired0 = 1e6 / kD65CCT;
    // Warmer (positive temperature) means the scene light is taken as bluer than
    // D65, so its correction pulls the picture toward amber.
    const double mired = mired0 - saturatingShift(temperature, kMiredSlope,
                                                  temperature < 0 ? kMiredAtWarmEnd : kMiredAtCoolEnd);
    const UV white = uvFromXYZ(d65), onLocus = daylightUV(1e6 / mired), atD65 = daylightUV(1e6 / mired0);
    // Locus normal at the scene white, pointing to green (positive Delta-uv).
    const double h = 0.5;
    const UV a = daylightUV(1e6 / (mired - h)), b = daylightUV(1e6 / (mired + h));
    double tu = b.u - a.u, tv = b.v - a.v;
    const double len = std::hypot(tu, tv);
    tu /= len;
    tv /= len;
    double nu = -tv, nv = tu;
    if (nv < 0) {
        nu = -nu;
        nv = -nv;
    }
    // Positive tint takes the scene light as greener than the locus: the
    // correction then moves the picture toward magenta.
    const double duv = saturatingShift(tint, kDuvSlope, kDuvAtEnd);
    const UV scene{white.u + onLocus.u - atD65.u + duv * nu, white.v + onLocus.v - atD65.v + duv * nv};
    Vec3 src = xyzFromUV(scene);
    src = {src.x * d65.y, src.y * d65.y, src.z * d65.y};

    const Vec3 coneSrc = mul(kBradford, src), coneDst = mul(kBradford, d65);
    Mat3 gain{};
    gain[0][0] = coneDst.x / coneSrc.x;
    gain[1][1] = coneDst.y / coneSrc.y;
    gain[2][2] = coneDst.z / coneSrc.z;
    const Mat3 cat = mul(qx::inverse(kBradford), mul(gain, kBradford));
    return mul(qx::inverse(kSRGBToXYZ), mul(cat, kSRGBToXYZ));
}

// --- HSL mixer ---------------------------------------------------------------------------

struct Bands {
    double hue[8];  // OKLab hue of each band's display colour
};

Bands makeBands() {
    Bands b{};
    for (int i = 0; i < 8; ++i) b.hue[i] = okLabHueDegrees(displayToOKLab(hsvHueColor(kHSLBandHues[i])));
    return b;
}

double hueDistance(double from, double to) {
    double d = std::fmod(to - from, 360.0);
    if (d < 0) d += 360.0;
    return d;  // going up from `from` to `to`, 0..360
}

// Weight of band `band` at OKLab hue `h`: a raised cosine from the band's centre
// to each neighbour's centre, so the eight weights sum to 1 at every hue.
double bandWeight(const Bands& bands, int band, double h) {
    const double centre = bands.hue[band];
    const double next = bands.hue[(band + 1) % 8], prev = bands.hue[(band + 7) % 8];
    const double up = hueDistance(centre, h), spanUp = hueDistance(centre, next);
    if (up < spanUp) return 0.5 * (1.0 + std::cos(kPi * up / spanUp));
    const double down = hueDistance(h, centre), spanDown = hueDistance(prev, centre);
    if (down < spanDown) return 0.5 * (1.0 + std::cos(kPi * down / spanDown));
    return 0.0;
}

Vec3 applyHSL(const Bands& bands, int component, int band, double amount, const Vec3& display) {
    Vec3 lab = displayToOKLab(display);
    const double chroma = std::hypot(lab.y, lab.z);
    const double s = amount * bandWeight(bands, band, okLabHueDegrees(lab)) *
                     smoothstep(kHSLGateLow, kHSLGateHigh, chroma);
    if (s == 0.0) return display;
    if (component == 0) {
        lab.x = std::pow(std::max(lab.x, 0.0), std::exp2(-kHSLLightnessExponent * s));
    } else if (component == 1) {
        lab.y *= 1.0 + s;
        lab.z *= 1.0 + s;
    } else {
        const double angle = kHSLHueShiftDegrees * s * kPi / 180.0;
        const double c = std::cos(angle), sn = std::sin(angle);
        lab = {lab.x, lab.y * c - lab.z * sn, lab.y * sn + lab.z * c};
    }
    return linearToDisplay(gamutMappedLinear(lab));
}

// --- Colour wheels and lightness sliders ------------------------------------------------

// Region weight over OKLab lightness: 0 shadows, 1 highlights, 2 midtones, 3 global.
double regionWeight(int region, int set, double L) {
    switch (region) {
        case 0: return (1.0 - smoothstep(0.0, kWheelReach[set], L)) * smoothstep(0.0, kWheelBlackGuard, L);
        case 1: return smoothstep(1.0 - kWheelReach[set], 1.0, L);
        case 2: return std::clamp(4.0 * L * (1.0 - L), 0.0, 1.0);
        default: return 1.0;
    }
}

Vec3 applyWheel(int set, int region, int sector, double saturation, const Vec3& display) {
    const Vec3 dir = displayToOKLab(hsvHueColor(30.0 * sector));
    const double len = std::hypot(dir.y, dir.z);
    Vec3 lab = displayToOKLab(display);
    const double k = kWheelOffsetAt100 * saturation / 100.0 * regionWeight(region, set, std::clamp(lab.x, 0.0, 1.0));
    lab.y += k * dir.y / len;
    lab.z += k * dir.z / len;
    // A tint is a shift off the current colour, not a chroma push: out-of-gamut
    // results are clipped per channel, which keeps the tint's direction.
    const Vec3 c = okLabToLinear({std::clamp(lab.x, 0.0, 1.0), lab.y, lab.z});
    return linearToDisplay(c);
}

// Lightness bump over OKLab L for region r (0 shadows, 1 midtones, 2 highlights,
// 3 global); each is 0 at black and white, so those stay put.
double lightnessBump(int region, double L) {
    const double m = 1.0 - L;
    switch (region) {
        case 0: return L * m * m * m;
        case 1: return L * L * m * m;
        case 2: return L * L * L * m;
        default: return L * m;
    }
}

Vec3 applyLightness(int region, double amount, const Vec3& display) {
    Vec3 lab = displayToOKLab(display);
    const double L = std::clamp(lab.x, 0.0, 1.0);
    const double L2 = std::clamp(L + amount * kLightnessAmplitude[region] * lightnessBump(region, L), 0.0, 1.0);
    // Chroma follows lightness so the colour keeps its saturation.
    const double ratio = L > 1e-6 ? L2 / L : 1.0;
    return linearToDisplay(gamutMappedLinear({L2, lab.y * ratio, lab.z * ratio}));
}

// --- Assembly ------------------------------------------------------------------------------

double levelValue(int k) { return -100.0 + 50.0 * k; }

// Output of table `index` for the display colour `in`; false for tables that are
// the identity (unused indices, level 0 of the two-table families).
bool tableColor(int index, const Vec3& in, Vec3* out, const Bands& bands, const Mat3* wbMatrices) {
    if (index >= kWhiteBalanceBase && index < kWhiteBalanceBase + 81) {
        const Vec3 lin{decodeSRGB(in.x), decodeSRGB(in.y), decodeSRGB(in.z)};
        *out = linearToDisplay(mul(wbMatrices[index - kWhiteBalanceBase], lin));
        return true;
    }
    if (index >= kHSLBase && index < kHSLBase + 120) {
        const int rel = index - kHSLBase;
        const int c = rel / 40, b = (rel % 40) / 5, k = rel % 5;
        if (k == 2) return false;
        *out = applyHSL(bands, c, b, levelValue(k) / 100.0, in);
        return true;
    }
    if (index >= kWheelSetBase[0] && index < kLightnessBase) {
        int set = 0, base = kWheelSetBase[0];
        if (index >= kWheelSetBase[2]) {
            set = 2;
            base = kWheelSetBase[2];
        } else if (index >= kWheelSetBase[1]) {
            set = 1;
            base = kWheelSetBase[1];
        }
        const int rel = index - base;
        const int region = rel / 36, sector = (rel % 36) / 3, level = rel % 3 + 1;
        static constexpr double kLevelSaturation[4] = {0, 25, 50, 100};
        *out = applyWheel(set, region, sector, kLevelSaturation[level], in);
        return true;
    }
    if (index >= kLightnessBase) {
        const int rel = index - kLightnessBase;
        const int r = rel / 5, k = rel % 5;
        if (k == 2) return false;
        *out = applyLightness(r, levelValue(k) / 100.0, in);
        return true;
    }
    return false;  // unused index
}

// Node value the decoder starts from: round(n * 255 / 16).
int baseValue(int n) { return int(std::lround(n * 255.0 / 16.0)); }

// Best running sum s in -128..127 for target byte `v` over base `b` with delta
// scale d, honouring the decoder's clamp to 0..255.
int bestSum(int v, int b, int d) {
    int best = 0, bestErr = 1 << 30;
    const int guess = int(std::lround(double(v - b) / d));
    for (int s = std::max(-128, guess - 2); s <= std::min(127, guess + 2); ++s) {
        const int err = std::abs(std::clamp(b + d * s, 0, 255) - v);
        if (err < bestErr) {
            bestErr = err;
            best = s;
        }
    }
    if (guess < -128 && std::abs(std::clamp(b - 128 * d, 0, 255) - v) < bestErr) best = -128;
    if (guess > 127 && std::abs(std::clamp(b + 127 * d, 0, 255) - v) < bestErr) best = 127;
    return best;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::remove(tmp.c_str());
        return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
        return 2;
    }
    const Bands bands = makeBands();
    std::vector<Mat3> wb(81);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) wb[9 * i + j] = whiteBalanceMatrix(-100.0 + 25.0 * i, -100.0 + 25.0 * j);

    // Target bytes of every table, interleaved per node for now.
    std::vector<std::uint8_t> target(kPayloadSize);
    for (int t = 0; t < kTableCount; ++t) {
        for (int r = 0; r < kLattice; ++r)
            for (int g = 0; g < kLattice; ++g)
                for (int b = 0; b < kLattice; ++b) {
                    const int k = (r * kLattice + g) * kLattice + b;
                    const Vec3 in{r / 16.0, g / 16.0, b / 16.0};
                    Vec3 out = in;
                    std::uint8_t* node = &target[std::size_t(t) * 3 * kNodes + 3 * std::size_t(k)];
                    const bool graded = tableColor(t, in, &out, bands, wb.data());
                    const double outs[3] = {out.x, out.y, out.z}, ins[3] = {in.x, in.y, in.z};
                    const int coords[3] = {r, g, b};
                    for (int c = 0; c < 3; ++c) {
                        // A channel the model leaves unchanged takes exactly the
                        // decoder's base value: n = 8 sits at 127.5, where rounding
                        // noise would otherwise tip neutral nodes apart.
                        if (!graded || std::fabs(outs[c] - ins[c]) < 1e-9)
                            node[c] = std::uint8_t(baseValue(coords[c]));
                        else
                            node[c] = std::uint8_t(std::lround(std::clamp(outs[c], 0.0, 1.0) * 255.0));
                    }
                }
    }

    // The smallest delta scale that reaches every node (within the decoder's clamp).
    int maxDeviation = 0;
    for (std::size_t i = 0; i < kPayloadSize; ++i) {
        const std::size_t k = (i % (3 * std::size_t(kNodes))) / 3;
        const int channel = int(i % 3);
        const int n = channel == 0 ? int(k / (kLattice * kLattice)) : channel == 1 ? int(k / kLattice % kLattice)
                                                                                  : int(k % kLattice);
        const int v = target[i], b = baseValue(n);
        // Targets at 0 or 255 only need to reach past the clamp.
        if (v == 0 || v == 255) continue;
        maxDeviation = std::max(maxDeviation, std::abs(v - b));
    }
    int d = 1;
    while (maxDeviation > 127 * d) ++d;

    // Delta-code each plane: byte k is the step of the running sum to node k.
    std::vector<std::uint8_t> payload(kPayloadSize);
    int maxError = 0;
    for (int t = 0; t < kTableCount; ++t)
        for (int p = 0; p < 3; ++p) {
            int previous = 0;
            for (int k = 0; k < kNodes; ++k) {
                const int r = k / (kLattice * kLattice), g = k / kLattice % kLattice, b = k % kLattice;
                const int n = p == 0 ? r : p == 1 ? g : b;
                const int v = target[std::size_t(t) * 3 * kNodes + 3 * std::size_t(k) + p];
                const int s = bestSum(v, baseValue(n), d);
                maxError = std::max(maxError, std::abs(std::clamp(baseValue(n) + d * s, 0, 255) - v));
                payload[std::size_t(t) * 3 * kNodes + std::size_t(p) * kNodes + k] = std::uint8_t((s - previous) & 0xFF);
                previous = s;
            }
        }

    std::vector<std::uint8_t> file(10 + lzma_stream_buffer_bound(payload.size()));
    const std::uint8_t header[10] = {'C', 'R', 'T', '3', kLattice, 0, kTableCount & 0xFF, kTableCount >> 8,
                                     std::uint8_t(d & 0xFF), std::uint8_t(d >> 8)};
    std::memcpy(file.data(), header, sizeof header);
    std::size_t written = 10;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, payload.data(), payload.size(), file.data(), &written,
                                file.size()) != LZMA_OK) {
        std::fprintf(stderr, "generate_color_tables: xz compression failed\n");
        return 1;
    }
    file.resize(written);
    if (!writeFile(argv[1], file)) {
        std::fprintf(stderr, "generate_color_tables: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("QuiloColorTables.bin: %zu bytes, delta scale %d, largest coding error %d\n", file.size(), d, maxError);
    return 0;
}
