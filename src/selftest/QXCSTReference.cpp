// SPDX-License-Identifier: Apache-2.0
// The CPU statement of the primary colour-space transform (see QXCSTReference.h).
// Each curve is written in the form its maker publishes, decode and encode side by
// side, in double with the C library's logs and powers.
#include "selftest/QXCSTReference.h"

#include <algorithm>
#include <cmath>

namespace qx::reference {

namespace {

// ---- Transfer curves -----------------------------------------------------------------------

// The ids whose makers publish no formula, and the id whose curve stands in.
std::int32_t curveOf(std::int32_t id) {
    switch (id) {
    case 3: return 2;                    // Apple Log 2: Apple Log
    case 12: case 13: return 11;         // D-Log M, D-Log variants: D-Log
    case 16: return 15;                  // F-Log2 C: F-Log2
    case 17: case 18: case 23: case 24: case 26: case 29: case 30:
        return 10;                       // the rest: DaVinci Intermediate
    default: return id;
    }
}

// 10-bit legal range: IRE 0 at code 64, IRE 1 at 940.
double fromLegal(double code) { return (code * 1023.0 - 64.0) / 876.0; }
double toLegal(double ire) { return (ire * 876.0 + 64.0) / 1023.0; }

double mirroredPower(double v, double e) { return std::copysign(std::pow(std::fabs(v), e), v); }

// Canon's logs take the reflectance x = linear / 0.9 and mirror about their
// offset: y = offset + slope log10(k x + 1) for x >= 0.
struct CanonLog {
    double slope, k, cut, hiOffset, loOffset, lineSlope, lineOffset;
};
// Canon Log 2 and Canon Log 3 (Canon's input transforms, full-range codes).
constexpr CanonLog kCanonLog2{0.24136077, 87.09937546, 0.0, 0.092864125, 0.092864125, 0.0, 0.0};
constexpr CanonLog kCanonLog3{0.36726845, 14.98325, 0.014, 0.12240537, 0.12783901, 1.9754798, 0.12512219};

double canonDecode(const CanonLog& c, double y) {
    double x;
    if (c.cut == 0.0) {
        x = y < c.loOffset ? -(std::pow(10.0, (c.loOffset - y) / c.slope) - 1.0) / c.k
                           : (std::pow(10.0, (y - c.hiOffset) / c.slope) - 1.0) / c.k;
    } else if (y < c.lineOffset - c.lineSlope * c.cut) {
        x = -(std::pow(10.0, (c.loOffset - y) / c.slope) - 1.0) / c.k;
    } else if (y <= c.lineOffset + c.lineSlope * c.cut) {
        x = (y - c.lineOffset) / c.lineSlope;
    } else {
        x = (std::pow(10.0, (y - c.hiOffset) / c.slope) - 1.0) / c.k;
    }
    return x * 0.9;
}
double canonEncode(const CanonLog& c, double linear) {
    const double x = linear / 0.9;
    if (x < -c.cut) return c.loOffset - c.slope * std::log10(1.0 - c.k * x);
    if (x <= c.cut && c.cut > 0.0) return c.lineSlope * x + c.lineOffset;
    if (x < 0.0) return c.loOffset - c.slope * std::log10(1.0 - c.k * x);
    return c.hiOffset + c.slope * std::log10(c.k * x + 1.0);
}

// ARRI LogC4 (ARRI, 2022).
struct LogC4 {
    double a, b, c, s, t;
};
LogC4 logC4() {
    LogC4 k;
    k.a = (std::ldexp(1.0, 18) - 16.0) / 117.45;
    k.b = (1023.0 - 95.0) / 1023.0;
    k.c = 95.0 / 1023.0;
    k.s = (7.0 * std::log(2.0) * std::exp2(7.0 - 14.0 * k.c / k.b)) / (k.a * k.b);
    k.t = (std::exp2(14.0 * (-k.c / k.b) + 6.0) - 64.0) / k.a;
    return k;
}

// Apple Log (Apple Log profile white paper).
constexpr double kAppleR0 = -0.05641088, kAppleRt = 0.01, kAppleC = 47.28711236, kAppleBeta = 0.00964052,
                 kAppleGamma = 0.08550479, kAppleDelta = 0.69336945;

double decodeCurve(std::int32_t id, double y) {
    switch (id) {
    case 1:  // ACEScct (S-2016-001)
        return y <= 0.155251141552511 ? (y - 0.0729055341958355) / 10.5402377416545 : std::exp2(y * 17.52 - 9.72);
    case 2: {  // Apple Log
        const double pt = kAppleC * (kAppleRt - kAppleR0) * (kAppleRt - kAppleR0);
        if (y >= pt) return std::exp2((y - kAppleDelta) / kAppleGamma) - kAppleBeta;
        if (y >= 0.0) return std::sqrt(y / kAppleC) + kAppleR0;
        return kAppleR0;
    }
    case 4:  // ARRI LogC3, EI 800
        return y > 5.367655 * 0.010591 + 0.092809 ? (std::pow(10.0, (y - 0.385537) / 0.247190) - 0.052272) / 5.555556
                                                  : (y - 0.092809) / 5.367655;
    case 5: {  // ARRI LogC4
        const LogC4 k = logC4();
        return y >= 0.0 ? (std::exp2(14.0 * (y - k.c) / k.b + 6.0) - 64.0) / k.a : y * k.s + k.t;
    }
    case 6: {  // Blackmagic Film Generation 5
        constexpr double A = 0.08692876065491224, B = 0.005494072432257808, C = 0.5300133392291939,
                         D = 8.283605932402494, E = 0.09246575342465753;
        return y < D * 0.005 + E ? (y - E) / D : std::exp((y - C) / A) - B;
    }
    case 7: {  // Canon Log: 0.529136 log10(10.1596 x + 1) + 0.0730597 in IRE, mirrored
        const double ire = fromLegal(y);
        const double x = ire < 0.0730597 ? -(std::pow(10.0, (0.0730597 - ire) / 0.529136) - 1.0) / 10.1596
                                         : (std::pow(10.0, (ire - 0.0730597) / 0.529136) - 1.0) / 10.1596;
        return x * 0.9;
    }
    case 8: return canonDecode(kCanonLog2, y);
    case 9: return canonDecode(kCanonLog3, y);
    case 10:  // DaVinci Intermediate
        return y <= 0.02740668 ? y / 10.44426855 : std::exp2(y / 0.07329248 - 7.0) - 0.0075;
    case 11:  // DJI D-Log
        return y <= 0.14 ? (y - 0.0929) / 6.025 : (std::pow(10.0, 3.89616 * y - 2.27752) - 0.0108) / 0.9892;
    case 14:  // Fujifilm F-Log
        return y >= 0.100537775223865 ? (std::pow(10.0, (y - 0.790453) / 0.344676) - 0.009468) / 0.555556
                                      : (y - 0.092864) / 8.735631;
    case 15:  // Fujifilm F-Log2
        return y >= 0.100686685370811 ? (std::pow(10.0, (y - 0.384316) / 0.245281) - 0.064829) / 5.555556
                                      : (y - 0.092864) / 8.799461;
    case 19:  // Leica L-Log
        return y <= 0.138 ? (y - 0.09) / 8.0 : (std::pow(10.0, (y - 0.6) / 0.27) - 0.0115) / 1.3;
    case 21:  // Nikon N-Log
        return y < 452.0 / 1023.0 ? std::pow(y * 1023.0 / 650.0, 3.0) - 0.0075 : std::exp((y * 1023.0 - 619.0) / 150.0);
    case 22:  // Panasonic V-Log
        return y < 0.181 ? (y - 0.125) / 5.6 : std::pow(10.0, (y - 0.598206) / 0.241514) - 0.00873;
    case 25:  // RED Log3G10 (v3)
        return y < 0.0 ? y / 15.1927 - 0.01 : (std::pow(10.0, y / 0.224282) - 1.0) / 155.975327 - 0.01;
    case 27: {  // Sony S-Log2, legal-range codes of reflectance
        const double ire = fromLegal(y);
        const double x = ire >= 0.030001222851889303
                             ? 219.0 * (std::pow(10.0, (ire - 0.616596 - 0.03) / 0.432699) - 0.037584) / 155.0
                             : (ire - 0.030001222851889303) / 3.53881278538813;
        return x * 0.9;
    }
    case 28:  // Sony S-Log3
        return y >= 171.2102946929 / 1023.0 ? std::pow(10.0, (y * 1023.0 - 420.0) / 261.5) * (0.18 + 0.01) - 0.01
                                            : (y * 1023.0 - 95.0) * 0.01125 / (171.2102946929 - 95.0);
    case 1001: return mirroredPower(y, 2.2);
    case 1002: return mirroredPower(y, 2.4);
    case 1003: return mirroredPower(y, 2.6);
    default: return y;  // 99, Linear (20) and ids outside the lists
    }
}

double encodeCurve(std::int32_t id, double x) {
    switch (id) {
    case 1: return x <= 0.0078125 ? 10.5402377416545 * x + 0.0729055341958355 : (std::log2(x) + 9.72) / 17.52;
    case 2:
        if (x >= kAppleRt) return kAppleGamma * std::log2(x + kAppleBeta) + kAppleDelta;
        if (x >= kAppleR0) return kAppleC * (x - kAppleR0) * (x - kAppleR0);
        return 0.0;
    case 4: return x > 0.010591 ? 0.247190 * std::log10(5.555556 * x + 0.052272) + 0.385537 : 5.367655 * x + 0.092809;
    case 5: {
        const LogC4 k = logC4();
        return x >= k.t ? (std::log2(k.a * x + 64.0) - 6.0) / 14.0 * k.b + k.c : (x - k.t) / k.s;
    }
    case 6:
        return x < 0.005 ? 8.283605932402494 * x + 0.09246575342465753
                         : 0.08692876065491224 * std::log(x + 0.005494072432257808) + 0.5300133392291939;
    case 7: {
        const double r = x / 0.9;
        const double ire = r < 0.0 ? -0.529136 * std::log10(1.0 - 10.1596 * r) + 0.0730597
                                   : 0.529136 * std::log10(10.1596 * r + 1.0) + 0.0730597;
        return toLegal(ire);
    }
    case 8: return canonEncode(kCanonLog2, x);
    case 9: return canonEncode(kCanonLog3, x);
    case 10: return x <= 0.00262409 ? x * 10.44426855 : (std::log2(x + 0.0075) + 7.0) * 0.07329248;
    case 11: return x <= 0.0078 ? 6.025 * x + 0.0929 : 0.256663 * std::log10(0.9892 * x + 0.0108) + 0.584555;
    case 14:
        return x >= 0.00089 ? 0.344676 * std::log10(0.555556 * x + 0.009468) + 0.790453 : 8.735631 * x + 0.092864;
    case 15:
        return x >= 0.000889 ? 0.245281 * std::log10(5.555556 * x + 0.064829) + 0.384316 : 8.799461 * x + 0.092864;
    case 19: return x <= 0.006 ? 8.0 * x + 0.09 : 0.27 * std::log10(1.3 * x + 0.0115) + 0.6;
    case 21: return x < 0.328 ? 650.0 / 1023.0 * std::cbrt(x + 0.0075) : (150.0 * std::log(x) + 619.0) / 1023.0;
    case 22: return x < 0.01 ? 5.6 * x + 0.125 : 0.241514 * std::log10(x + 0.00873) + 0.598206;
    case 25: {
        const double shifted = x + 0.01;
        return shifted < 0.0 ? shifted * 15.1927 : 0.224282 * std::log10(shifted * 155.975327 + 1.0);
    }
    case 27: {
        const double r = x / 0.9;
        const double ire = r >= 0.0 ? 0.432699 * std::log10(155.0 * r / 219.0 + 0.037584) + 0.616596 + 0.03
                                    : r * 3.53881278538813 + 0.030001222851889303;
        return toLegal(ire);
    }
    case 28:
        return x >= 0.01125 ? (420.0 + std::log10((x + 0.01) / (0.18 + 0.01)) * 261.5) / 1023.0
                            : (x * (171.2102946929 - 95.0) / 0.01125 + 95.0) / 1023.0;
    case 1001: return mirroredPower(x, 1.0 / 2.2);
    case 1002: return mirroredPower(x, 1.0 / 2.4);
    case 1003: return mirroredPower(x, 1.0 / 2.6);
    default: return x;
    }
}

// ---- Gamuts --------------------------------------------------------------------------------

struct XY {
    double x, y;
};
struct Gamut {
    XY red, green, blue, white;
};
constexpr XY kD65{0.3127, 0.3290};
constexpr XY kACESWhite{0.32168, 0.33767};

// The published chromaticities; false for 99 and ids outside the list.
bool gamutOf(std::int32_t id, Gamut& g) {
    switch (id) {
    case 1: g = {{0.7347, 0.2653}, {0.0, 1.0}, {0.0001, -0.0770}, kACESWhite}; return true;  // ACES AP0
    case 2: g = {{0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, kACESWhite}; return true;   // ACES AP1
    case 4: g = {{0.6840, 0.3130}, {0.2210, 0.8480}, {0.0861, -0.1020}, kD65}; return true;  // ARRI Wide Gamut 3
    case 5: g = {{0.7347, 0.2653}, {0.1424, 0.8576}, {0.0991, -0.0308}, kD65}; return true;  // ARRI Wide Gamut 4
    case 6:  // Blackmagic Wide Gamut, with its own white
        g = {{0.7177215, 0.3171181}, {0.2280410, 0.8615690}, {0.1005841, -0.0820452}, {0.3127170, 0.3290312}};
        return true;
    case 7: g = {{0.7400, 0.2700}, {0.1700, 1.1400}, {0.0800, -0.1000}, kD65}; return true;  // Canon Cinema Gamut
    case 10: g = {{0.7100, 0.3100}, {0.2100, 0.8800}, {0.0900, -0.0800}, kD65}; return true;  // DJI D-Gamut
    case 16: g = {{0.8000, 0.3130}, {0.1682, 0.9877}, {0.0790, -0.1155}, kD65}; return true;  // DaVinci Wide Gamut
    case 19: g = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.314, 0.351}}; return true;  // P3, DCI white
    case 20: g = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65}; return true;            // P3 D65
    case 21: g = {{0.7300, 0.2800}, {0.1650, 0.8400}, {0.1000, -0.0300}, kD65}; return true;     // V-Gamut
    case 22: g = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65}; return true;                  // Rec.709
    case 23: g = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65}; return true;            // Rec.2020
    case 24:  // REDWideGamutRGB
        g = {{0.780308, 0.304253}, {0.121595, 1.493994}, {0.095612, -0.084589}, kD65};
        return true;
    case 25: case 26: g = {{0.7300, 0.2800}, {0.1400, 0.8550}, {0.1000, -0.0500}, kD65}; return true;  // S-Gamut, S-Gamut3
    case 27: g = {{0.7660, 0.2750}, {0.2250, 0.8000}, {0.0890, -0.0870}, kD65}; return true;  // S-Gamut3.Cine
    // Gamuts without published primaries of their own.
    case 3: case 17: case 18: return gamutOf(23, g);
    case 8: case 9: case 11: case 12: case 13: case 14: case 15: case 28: return gamutOf(10, g);
    default: return false;
    }
}

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
    return m;
}
Matrix inverse(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}
RGB applyMatrix(const Matrix& m, const RGB& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
RGB whiteXYZ(XY w) { return {w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y}; }

// RGB to XYZ from chromaticities (SMPTE RP 177): the primaries' XYZ columns scaled
// so that RGB 1, 1, 1 is the white.
Matrix rgbToXYZ(const Gamut& g) {
    const XY p[3] = {g.red, g.green, g.blue};
    Matrix columns{};
    for (int c = 0; c < 3; ++c) {
        columns[0 * 3 + c] = p[c].x / p[c].y;
        columns[1 * 3 + c] = 1.0;
        columns[2 * 3 + c] = (1.0 - p[c].x - p[c].y) / p[c].y;
    }
    const RGB scale = applyMatrix(inverse(columns), whiteXYZ(g.white));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) columns[r * 3 + c] *= scale[std::size_t(c)];
    return columns;
}

// Bradford adaptation from one white to another.
Matrix bradford(XY from, XY to) {
    constexpr Matrix kCone{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const RGB a = applyMatrix(kCone, whiteXYZ(from)), b = applyMatrix(kCone, whiteXYZ(to));
    const Matrix gain{b[0] / a[0], 0, 0, 0, b[1] / a[1], 0, 0, 0, b[2] / a[2]};
    return multiply(inverse(kCone), multiply(gain, kCone));
}

// ---- Display tone scale --------------------------------------------------------------------
// The 100-nit SDR tone scale of ACES 2.0: f = p (m / (m + s))^g, display =
// f^2 / (f + t), with its published parameters (contrast g = 1.15, flare t = 0.04,
// mid grey 0.18 shown at 10.013 nits, scene 128 at the 100-nit peak) and s and p
// derived from them as ACES derives them. Below scene 2^-10 the factor is held at
// its value there; the inverse returns at most 65504.
struct ToneScale {
    double g = 1.15, t = 0.04, s = 0, p = 0, floor = 0x1p-10, floorMapped = 0;
    // f for a display value: the root of f^2 - y f - t y = 0.
    double fOf(double y) const { return 0.5 * (y + std::sqrt(y * (y + 4.0 * t))); }
    double forward(double m) const {
        const double f = p * std::pow(m / (m + s), g);
        return f * f / (f + t);
    }
    ToneScale() {
        const double hit = 128.0, peak = fOf(1.0);
        const double m = peak / std::pow(hit / peak / (hit / peak + 1.0), g);
        const double r = std::pow(fOf(10.013 / 100.0) / m, 1.0 / g);
        const double w = 0.18 / (-(peak * r) / (r - 1.0));
        s = w * peak;
        p = peak / std::pow(hit / peak / (hit / peak + w), g);
        floorMapped = forward(floor);
    }
};
const ToneScale& toneScale() {
    static const ToneScale k;
    return k;
}

// ---- Grade ---------------------------------------------------------------------------------

// v * (v / pivot)^(e - 1), the sign kept: pivot (|v| / pivot)^e.
double powerAbout(double v, double pivot, double e) { return std::copysign(pivot * std::pow(std::fabs(v) / pivot, e), v); }

// The contrast and tone curve of one value, the block's steps in order.
double contrastAndTone(const QXCMGradeBlock& g, double v) {
    if (!g.bypassContrast) {
        if (g.contrastGain != 1.0f) v = powerAbout(v, 0.18 * g.pivotGain, g.contrastGain);
        if (g.shadowContrast != 0.0f) {
            const double pivot = 0.045 * g.shadowPivot;
            if (v > 0.0 && v < pivot) v = powerAbout(v, pivot, std::exp2(-double(g.shadowContrast)));
        }
        if (g.hiContrast != 0.0f) {
            const double pivot = 0.72 * g.hiPivot;
            if (v > pivot) v = powerAbout(v, pivot, std::exp2(double(g.hiContrast) / 2.0));
        }
    }
    if (!g.bypassTone) {
        if (g.highlights != 0.0f || g.midtones != 0.0f || g.shadows != 0.0f) {
            const double e = std::log2(std::max(std::fabs(v), 0x1p-20) / 0.18);
            const double wh = 1.0 / (1.0 + std::exp2(-2.0 * (e - 2.0)));
            const double ws = 1.0 / (1.0 + std::exp2(2.0 * (e + 2.0)));
            const double wm = 1.0 - wh - ws;
            v *= std::exp2(g.highlights * wh + g.midtones * wm + g.shadows * ws);
        }
        if (g.black != 1.0f || g.white != 1.0f) {
            const double lambda = 0.05 * (1.0 - double(g.black));
            v = g.white * (lambda + v * (1.0 - lambda));
        }
        if (g.toe != 8.5f && v > 0.0 && v < 0.02) v = powerAbout(v, 0.02, std::exp2((g.toe - 8.5) / 7.5));
        if (g.shoulder != 4.5f && v > 1.0) v = std::pow(v, std::exp2(-(g.shoulder - 4.5) / 3.5));
    }
    return v;
}

bool hasToneSteps(const QXCMGradeBlock& g) {
    const bool contrast = !g.bypassContrast && (g.contrastGain != 1.0f || g.shadowContrast != 0.0f || g.hiContrast != 0.0f);
    const bool tone = !g.bypassTone && (g.highlights != 0.0f || g.midtones != 0.0f || g.shadows != 0.0f ||
                                        g.black != 1.0f || g.white != 1.0f || g.toe != 8.5f || g.shoulder != 4.5f);
    return contrast || tone;
}

// The grade in the linear light of the working transfer, luminance from the
// working gamut (Rec.709's when it has none).
RGB grade(const QXCMGradeBlock& g, std::int32_t workingGamut, RGB v) {
    Matrix toXYZ;
    if (!gamutToXYZ(workingGamut, toXYZ)) gamutToXYZ(22, toXYZ);
    const double lum[3] = {toXYZ[3], toXYZ[4], toXYZ[5]};
    auto luminance = [&](const RGB& c) { return lum[0] * c[0] + lum[1] * c[1] + lum[2] * c[2]; };
    if (!g.bypassExposure)
        for (double& c : v) c *= g.exposureGain;
    if (!g.bypassBalance && g.balanceTerm != 0.0f) {
        const double angle = g.balanceAngle * M_PI / 180.0;
        for (int c = 0; c < 3; ++c) v[std::size_t(c)] *= std::exp2(g.balanceTerm / 4.0 * std::cos(angle - c * 2.0 * M_PI / 3.0));
    }
    if (hasToneSteps(g)) {
        // Per channel, and with the ratios kept through the luminance's curve; mixed.
        const double y = luminance(v);
        const double curvedY = contrastAndTone(g, y);
        for (double& c : v) {
            const double own = contrastAndTone(g, c);
            const double kept = y > 1e-10 ? c * curvedY / y : own;
            c = own + (kept - own) * g.chromaMix;
        }
    }
    if (g.saturation != 1.0f) {
        const double y = luminance(v);
        for (double& c : v) c = y + (c - y) * g.saturation;
    }
    return v;
}

double srgbEncode(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

}  // namespace

double transferDecode(std::int32_t transfer, double code) { return decodeCurve(curveOf(transfer), code); }
double transferEncode(std::int32_t transfer, double linear) { return encodeCurve(curveOf(transfer), linear); }

bool gamutToXYZ(std::int32_t id, Matrix& out) {
    Gamut g;
    if (!gamutOf(id, g)) {
        out = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        return false;
    }
    out = rgbToXYZ(g);
    if (g.white.x != kD65.x || g.white.y != kD65.y) out = multiply(bradford(g.white, kD65), out);
    return true;
}

RGB displayToneScale(const RGB& rgb, bool inverse) {
    const ToneScale& k = toneScale();
    const double m = std::max({rgb[0], rgb[1], rgb[2]});
    double scale;
    if (!inverse) {
        scale = m > k.floor ? k.forward(m) / m : k.floorMapped / k.floor;
    } else if (m > k.floorMapped) {
        const double q = std::pow(k.fOf(m) / k.p, 1.0 / k.g);
        const double scene = q < 1.0 ? std::min(k.s * q / (1.0 - q), 65504.0) : 65504.0;
        scale = scene / m;
    } else {
        scale = k.floor / k.floorMapped;
    }
    return {rgb[0] * scale, rgb[1] * scale, rgb[2] * scale};
}

RGB transform(const CSTParams& p, const RGB& rgb) {
    RGB v;
    for (int c = 0; c < 3; ++c) v[std::size_t(c)] = transferDecode(p.sourceTransfer, rgb[std::size_t(c)]);
    if (p.displayFlags & 2) v = displayToneScale(v, true);
    Matrix from, to;
    if (gamutToXYZ(p.sourceGamut, from) && gamutToXYZ(p.targetGamut, to)) v = applyMatrix(multiply(inverse(to), from), v);
    if (p.displayFlags & 1) v = displayToneScale(v, false);
    for (int c = 0; c < 3; ++c) v[std::size_t(c)] = transferEncode(p.targetTransfer, v[std::size_t(c)]);
    return v;
}

RGB primaryPipeline(const QXCMRenderBlock& block, const RGB& codes) {
    RGB v = codes;
    if (block.flags & QXCMRenderInputEnabled) v = transform(block.input, v);
    if (block.flags & QXCMRenderBasisEnabled) {
        // Whether it runs in the working transfer's own curve or through the bridge
        // to DaVinci Intermediate, the grade sees the working transfer's linear light.
        const std::int32_t working = block.input.targetTransfer;
        for (double& c : v) c = transferDecode(working, c);
        v = grade(block.grade, block.input.targetGamut, v);
        for (double& c : v) c = transferEncode(working, c);
    }
    if (block.flags & QXCMRenderOutputEnabled) v = transform(block.output, v);
    return v;
}

RGB colourManagementPrePass(const QXCMRenderBlock& block, float mix, const RGB& linear) {
    RGB codes;
    for (int c = 0; c < 3; ++c) codes[std::size_t(c)] = srgbEncode(linear[std::size_t(c)]);
    const RGB graded = primaryPipeline(block, codes);
    if (!(mix > 0.0f)) return linear;
    RGB out;
    for (int c = 0; c < 3; ++c) {
        // The native stages' input: NaN as 0, the rest within the half-float range.
        const double decoded = srgbDecode(graded[std::size_t(c)]);
        const double after = std::isnan(decoded) ? 0.0 : std::clamp(decoded, -65504.0, 65504.0);
        out[std::size_t(c)] = mix >= 1.0f ? after : linear[std::size_t(c)] + (after - linear[std::size_t(c)]) * mix;
    }
    return out;
}

}  // namespace qx::reference
