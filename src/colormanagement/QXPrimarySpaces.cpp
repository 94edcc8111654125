// SPDX-License-Identifier: Apache-2.0
// Transfer and gamut tables of the primary colour-space lists (see QXPrimarySpaces.h).
// Every constant stands beside the document that publishes it.
#include "colormanagement/QXPrimarySpaces.h"

#include <array>
#include <cmath>
#include <mutex>

namespace qxcm::primary {
namespace {

using cg::Chromaticity;
using cg::Matrix3;
using cg::Primaries;

const double kLog2Of10 = std::log2(10.0);
const double kLn2 = std::log(2.0);

// Full-range code value of a legal-range ("IRE") level, 10-bit: black 64, white 940.
double legal(double ire) { return (64.0 + 876.0 * ire) / 1023.0; }

// A LogCamera curve from its log side y = logSlope log_base(linSlope x + linOffset)
// + logOffset above linBreak; below it the line through the break point with the
// given slope.
Curve<double> logCamera(double base, double logSlope, double logOffset, double linSlope, double linOffset,
                        double linBreak, double linearSlope) {
    Curve<double> c;
    c.kind = CurveKind::LogCamera;
    c.k = logSlope / std::log2(base);
    c.linSlope = linSlope;
    c.linOffset = linOffset;
    c.logOffset = logOffset;
    c.linBreak = linBreak;
    c.logBreak = c.k * std::log2(linSlope * linBreak + linOffset) + logOffset;
    c.linearSlope = linearSlope;
    c.linearOffset = c.logBreak - linearSlope * linBreak;
    return c;
}

// A LogCamera curve whose linear segment is published separately (its offset is the
// maker's, so the two segments meet only as closely as the maker's figures do).
Curve<double> logCameraWithLine(double base, double logSlope, double logOffset, double linSlope, double linOffset,
                                double linBreak, double linearSlope, double linearOffset) {
    Curve<double> c = logCamera(base, logSlope, logOffset, linSlope, linOffset, linBreak, linearSlope);
    c.linearOffset = linearOffset;
    c.logBreak = linearSlope * linBreak + linearOffset;
    return c;
}

Curve<double> fromConstants(const LogCameraConstants& k) {
    return logCamera(k.base, k.logSideSlope, k.logSideOffset, k.linSideSlope, k.linSideOffset, k.linSideBreak,
                     k.linearSlope);
}

// Canon's mirrored logs: code = offset +- k log10(s |x| + 1) outside +-cut, a line
// inside; x is the scene reflectance divided by 0.9 as Canon defines it.
Curve<double> canon(double logSlope, double s, double cut, double hiOffset, double loOffset, double linearSlope,
                    double linearOffset) {
    Curve<double> c;
    c.kind = CurveKind::Canon;
    c.k = logSlope / kLog2Of10;
    c.s = s / 0.9;
    c.cut = cut * 0.9;
    c.hiOffset = hiOffset;
    c.loOffset = loOffset;
    c.linearSlope = linearSlope / 0.9;
    c.linearOffset = linearOffset;
    c.codeHi = c.linearSlope * c.cut + linearOffset;
    c.codeLo = -c.linearSlope * c.cut + linearOffset;
    return c;
}

Curve<double> gamma(double exponent) {
    Curve<double> c;
    c.kind = CurveKind::Gamma;
    c.s = exponent;
    return c;
}

struct TransferEntry {
    std::int32_t id;
    std::int32_t standIn;  // the id whose curve is used (itself when published)
    const char* source;
};

// Every transfer id of the lists with the document its curve comes from.
constexpr TransferEntry kTransfers[] = {
    {99, 99, "pass-through"},
    {1, 1, "published: Academy S-2016-001 (ACEScct)"},
    {2, 2, "published: Apple Log profile white paper (Apple, 2023)"},
    {3, 2, "approximation of 2"},
    {4, 4, "published: ARRI LogC3 (EI 800) white paper, ALEXA log C curve"},
    {5, 5, "published: ARRI LogC4 curve document (ARRI, 2022)"},
    {6, 6, "published: Blackmagic Generation 5 Color Science (Blackmagic Design, 2021)"},
    {7, 7, "published: Canon-Log transfer characteristic (Canon, 2012)"},
    {8, 8, "published: Canon Log 2 (Canon input transform, as OpenColorIO's built-in)"},
    {9, 9, "published: Canon Log 3 (Canon input transform, as OpenColorIO's built-in)"},
    {10, 10, "published: DaVinci Resolve 17 Wide Gamut Intermediate (Blackmagic Design, 2020)"},
    {11, 11, "published: White Paper on D-Log and D-Gamut of DJI Cinema Color System (DJI, 2017)"},
    {12, 11, "approximation of 11"},
    {13, 11, "approximation of 11"},
    {14, 14, "published: F-Log Data Sheet Ver.1.1 (Fujifilm, 2022)"},
    {15, 15, "published: F-Log2 Data Sheet Ver.1.0 (Fujifilm, 2022)"},
    {16, 15, "approximation of 15"},
    {17, 10, "approximation of 10"},
    {18, 10, "approximation of 10"},
    {30, 10, "approximation of 10"},
    {29, 10, "approximation of 10"},
    {19, 19, "published: Leica L-Log Reference Manual (Leica Camera AG, 2022)"},
    {20, 20, "identity"},
    {21, 21, "published: Nikon N-Log document 1.0.0 (Nikon, 2018)"},
    {22, 22, "published: V-Log/V-Gamut Reference Manual (Panasonic, 2014)"},
    {23, 10, "approximation of 10"},
    {24, 10, "approximation of 10"},
    {25, 25, "published: REDWideGamutRGB and Log3G10 white paper (RED, 2017)"},
    {26, 10, "approximation of 10"},
    {27, 27, "published: S-Log2 Technical Summary (Sony, 2012)"},
    {28, 28, "published: Technical Summary for S-Gamut3.Cine/S-Log3 and S-Gamut3/S-Log3 (Sony)"},
    {1001, 1001, "published: display power law, gamma 2.2"},
    {1002, 1002, "published: display power law, gamma 2.4 (ITU-R BT.1886 with zero black)"},
    {1003, 1003, "published: display power law, gamma 2.6 (SMPTE RP 431-2)"},
};

const TransferEntry* transferEntry(std::int32_t id) {
    for (const TransferEntry& e : kTransfers)
        if (e.id == id) return &e;
    return nullptr;
}

Curve<double> publishedCurve(std::int32_t id) {
    switch (id) {
    case 1:
        // ACEScct (S-2016-001): (log2 x + 9.72) / 17.52 above 0.0078125, else
        // A x + B with A = 10.5402377416545, B = 0.0729055341958355.
        return logCameraWithLine(2.0, 1.0 / 17.52, 9.72 / 17.52, 1.0, 0.0, 0.0078125, 10.5402377416545,
                                 0.0729055341958355);
    case 2: {
        // Apple Log: gamma log2(x + beta) + delta from Rt = 0.01 up, c (x - R0)^2 from
        // R0 = -0.05641088, 0 below; c = 47.28711236, beta = 0.00964052,
        // gamma = 0.08550479, delta = 0.69336945.
        Curve<double> c;
        c.kind = CurveKind::AppleLog;
        c.k = 0.08550479;
        c.linOffset = 0.00964052;
        c.logOffset = 0.69336945;
        c.linBreak = 0.01;
        c.a = -0.05641088;
        c.c = 47.28711236;
        c.logBreak = c.c * (c.linBreak - c.a) * (c.linBreak - c.a);
        return c;
    }
    case 4:
        // ALEXA LogC3, EI 800: c log10(a x + b) + d above cut = 0.010591, else e x + f;
        // a = 5.555556, b = 0.052272, c = 0.247190, d = 0.385537, e = 5.367655, f = 0.092809.
        return logCameraWithLine(10.0, 0.247190, 0.385537, 5.555556, 0.052272, 0.010591, 5.367655, 0.092809);
    case 5: return fromConstants(arriLogC4Constants());
    case 6: return fromConstants(blackmagicFilmGen5Constants());
    case 7:
        // Canon Log: 0.529136 log10(10.1596 x + 1) + 0.0730597 as a legal-range level,
        // mirrored for negative x.
        return canon(0.529136 * 876.0 / 1023.0, 10.1596, 0.0, legal(0.0730597), legal(0.0730597),
                     0.529136 * 876.0 / 1023.0 * 10.1596 / std::log(10.0), legal(0.0730597));
    case 8:
        // Canon Log 2: 0.092864125 + 0.24136077 log10(87.09937546 x + 1), mirrored.
        return canon(0.24136077, 87.09937546, 0.0, 0.092864125, 0.092864125, 0.24136077 * 87.09937546 / std::log(10.0),
                     0.092864125);
    case 9:
        // Canon Log 3: 0.12240537 + 0.36726845 log10(14.98325 x + 1) above 0.014,
        // 0.12783901 - 0.36726845 log10(1 - 14.98325 x) below -0.014, else
        // 1.9754798 x + 0.12512219.
        return canon(0.36726845, 14.98325, 0.014, 0.12240537, 0.12783901, 1.9754798, 0.12512219);
    case 10: return fromConstants(davinciIntermediateConstants());
    case 11:
        // D-Log: 0.256663 log10(0.9892 x + 0.0108) + 0.584555 above 0.0078, else
        // 6.025 x + 0.0929.
        return logCameraWithLine(10.0, 0.256663, 0.584555, 0.9892, 0.0108, 0.0078, 6.025, 0.0929);
    case 14:
        // F-Log: c log10(a x + b) + d from cut1 = 0.00089, else e x + f; a = 0.555556,
        // b = 0.009468, c = 0.344676, d = 0.790453, e = 8.735631, f = 0.092864.
        return logCameraWithLine(10.0, 0.344676, 0.790453, 0.555556, 0.009468, 0.00089, 8.735631, 0.092864);
    case 15:
        // F-Log2: a = 5.555556, b = 0.064829, c = 0.245281, d = 0.384316,
        // e = 8.799461, f = 0.092864, cut1 = 0.000889.
        return logCameraWithLine(10.0, 0.245281, 0.384316, 5.555556, 0.064829, 0.000889, 8.799461, 0.092864);
    case 19:
        // L-Log: 0.27 log10(1.3 x + 0.0115) + 0.6 above 0.006, else 8 x + 0.09.
        return logCameraWithLine(10.0, 0.27, 0.6, 1.3, 0.0115, 0.006, 8.0, 0.09);
    case 21: {
        // N-Log: 650/1023 (x + 0.0075)^(1/3) below 0.328, else 150/1023 ln x + 619/1023.
        Curve<double> c;
        c.kind = CurveKind::NLog;
        c.a = 650.0 / 1023.0;
        c.b = 0.0075;
        c.c = 150.0 / 1023.0 * kLn2;
        c.d = 619.0 / 1023.0;
        c.cut = 0.328;
        // Nikon decodes with the cube from code 452/1023 down, but its two
        // segments meet lower (the log side gives 0.44163 at the cut, the cube
        // 0.44156): decoding from the log side's value at the cut inverts the
        // encode exactly, where 452/1023 would send codes just above the cut back
        // through the cube, off by 3e-4.
        c.logBreak = c.c * std::log2(c.cut) + c.d;
        return c;
    }
    case 22:
        // V-Log: 0.241514 log10(x + 0.00873) + 0.598206 from 0.01, else 5.6 x + 0.125.
        return logCameraWithLine(10.0, 0.241514, 0.598206, 1.0, 0.00873, 0.01, 5.6, 0.125);
    case 25:
        // Log3G10 (v3): 0.224282 log10(155.975327 (x + 0.01) + 1) from x = -0.01,
        // else 15.1927 (x + 0.01).
        return logCameraWithLine(10.0, 0.224282, 0.0, 155.975327, 0.01 * 155.975327 + 1.0, -0.01, 15.1927,
                                 15.1927 * 0.01);
    case 27:
        // S-Log2 on reflectance x / 0.9: 0.432699 log10(155 x / 219 + 0.037584)
        // + 0.616596 + 0.03 from 0, else 3.53881278538813 x + 0.030001222851889303, as
        // legal-range levels.
        return logCameraWithLine(10.0, 0.432699 * 876.0 / 1023.0, legal(0.616596 + 0.03), 155.0 / 219.0 / 0.9,
                                 0.037584, 0.0, 3.53881278538813 / 0.9 * 876.0 / 1023.0,
                                 legal(0.030001222851889303));
    case 28:
        // S-Log3: (420 + 261.5 log10((x + 0.01) / 0.19)) / 1023 from 0.01125, else
        // ((171.2102946929 - 95) x / 0.01125 + 95) / 1023.
        return logCameraWithLine(10.0, 261.5 / 1023.0, 420.0 / 1023.0, 1.0 / 0.19, 0.01 / 0.19, 0.01125,
                                 (171.2102946929 - 95.0) / 0.01125 / 1023.0, 95.0 / 1023.0);
    case 1001: return gamma(2.2);
    case 1002: return gamma(2.4);
    case 1003: return gamma(2.6);
    default: return Curve<double>{};  // 99, 20 and ids outside the lists
    }
}

struct GamutEntry {
    std::int32_t id;
    std::int32_t standIn;
    Primaries primaries;
    Chromaticity white;
    const char* source;
};

constexpr Chromaticity kD65 = cg::kD65;
constexpr Primaries kNone{{0, 0}, {0, 0}, {0, 0}};

constexpr GamutEntry kGamuts[] = {
    {99, 99, kNone, {0, 0}, "pass-through"},
    {1, 1, {{0.7347, 0.2653}, {0.0, 1.0}, {0.0001, -0.0770}}, cg::kD60, "published: SMPTE ST 2065-1 (ACES AP0)"},
    {2, 2, cg::kAP1Primaries, cg::kD60, "published: Academy S-2014-004 (ACES AP1)"},
    {3, 23, kNone, {0, 0}, "approximation of 23"},
    {4, 4, {{0.6840, 0.3130}, {0.2210, 0.8480}, {0.0861, -0.1020}}, kD65, "published: ARRI Wide Gamut 3 (ARRI)"},
    {5, 5, {{0.7347, 0.2653}, {0.1424, 0.8576}, {0.0991, -0.0308}}, kD65, "published: ARRI Wide Gamut 4 (ARRI, 2022)"},
    {6, 6, {{0.7177215, 0.3171181}, {0.2280410, 0.8615690}, {0.1005841, -0.0820452}}, {0.3127170, 0.3290312},
     "published: Blackmagic Wide Gamut (Generation 5 Color Science, 2021)"},
    {7, 7, {{0.7400, 0.2700}, {0.1700, 1.1400}, {0.0800, -0.1000}}, kD65, "published: Canon Cinema Gamut (Canon)"},
    {16, 16, {{0.8000, 0.3130}, {0.1682, 0.9877}, {0.0790, -0.1155}}, kD65,
     "published: DaVinci Wide Gamut (Blackmagic Design, 2020)"},
    {8, 10, kNone, {0, 0}, "approximation of 10"},
    {9, 10, kNone, {0, 0}, "approximation of 10"},
    {10, 10, {{0.7100, 0.3100}, {0.2100, 0.8800}, {0.0900, -0.0800}}, kD65,
     "published: White Paper on D-Log and D-Gamut of DJI Cinema Color System (DJI, 2017)"},
    {28, 10, kNone, {0, 0}, "approximation of 10"},
    {11, 10, kNone, {0, 0}, "approximation of 10"},
    {12, 10, kNone, {0, 0}, "approximation of 10"},
    {13, 10, kNone, {0, 0}, "approximation of 10"},
    {14, 10, kNone, {0, 0}, "approximation of 10"},
    {15, 10, kNone, {0, 0}, "approximation of 10"},
    {17, 23, kNone, {0, 0}, "approximation of 23"},
    {18, 23, kNone, {0, 0}, "approximation of 23"},
    {19, 19, cg::kP3Primaries, cg::kDCIWhite, "published: SMPTE RP 431-2 (DCI white)"},
    {20, 20, cg::kP3Primaries, kD65, "published: SMPTE EG 432-1 (D65 white)"},
    {21, 21, {{0.7300, 0.2800}, {0.1650, 0.8400}, {0.1000, -0.0300}}, kD65,
     "published: V-Log/V-Gamut Reference Manual (Panasonic, 2014)"},
    {22, 22, cg::kRec709Primaries, kD65, "published: ITU-R BT.709-6"},
    {23, 23, cg::kRec2020Primaries, kD65, "published: ITU-R BT.2020-2"},
    {24, 24, {{0.780308, 0.304253}, {0.121595, 1.493994}, {0.095612, -0.084589}}, kD65,
     "published: REDWideGamutRGB and Log3G10 white paper (RED, 2017)"},
    {25, 25, {{0.7300, 0.2800}, {0.1400, 0.8550}, {0.1000, -0.0500}}, kD65, "published: S-Gamut (Sony)"},
    {26, 26, {{0.7300, 0.2800}, {0.1400, 0.8550}, {0.1000, -0.0500}}, kD65,
     "published: Technical Summary for S-Gamut3.Cine/S-Log3 and S-Gamut3/S-Log3 (Sony)"},
    {27, 27, {{0.7660, 0.2750}, {0.2250, 0.8000}, {0.0890, -0.0870}}, kD65,
     "published: Technical Summary for S-Gamut3.Cine/S-Log3 and S-Gamut3/S-Log3 (Sony)"},
};

const GamutEntry* gamutEntry(std::int32_t id) {
    for (const GamutEntry& e : kGamuts)
        if (e.id == id) return &e;
    return nullptr;
}

constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

bool isTransferID(std::int32_t id) noexcept { return transferEntry(id) != nullptr; }
bool isGamutID(std::int32_t id) noexcept { return gamutEntry(id) != nullptr; }

std::int32_t transferStandIn(std::int32_t id) noexcept {
    const TransferEntry* e = transferEntry(id);
    return e ? e->standIn : kDefaultID;
}
std::int32_t gamutStandIn(std::int32_t id) noexcept {
    const GamutEntry* e = gamutEntry(id);
    return e ? e->standIn : kDefaultID;
}

std::string transferSource(std::int32_t id) {
    const TransferEntry* e = transferEntry(id);
    return e ? e->source : "";
}
std::string gamutSource(std::int32_t id) {
    const GamutEntry* e = gamutEntry(id);
    return e ? e->source : "";
}

const Curve<double>& transferCurve(std::int32_t id) noexcept {
    struct Table {
        std::array<Curve<double>, 1004> curves;  // indexed by id; display gammas at 1001-1003
    };
    static const Table* table = [] {
        auto* t = new Table;
        for (const TransferEntry& e : kTransfers) t->curves[std::size_t(e.id)] = publishedCurve(e.standIn);
        return t;
    }();
    static const Curve<double> identity;
    if (id < 0 || id > 1003 || !transferEntry(id)) return identity;
    return table->curves[std::size_t(id)];
}

bool gamutPrimaries(std::int32_t id, cg::Primaries& primaries, cg::Chromaticity& white) noexcept {
    const GamutEntry* e = gamutEntry(gamutStandIn(id));
    if (!e || e->id == kDefaultID) return false;
    primaries = e->primaries;
    white = e->white;
    return true;
}

const cg::Matrix3& gamutToXYZD65(std::int32_t id) noexcept {
    static const std::array<Matrix3, 100>* table = [] {
        auto* t = new std::array<Matrix3, 100>;
        t->fill(kIdentity);
        for (const GamutEntry& e : kGamuts) {
            Primaries p;
            Chromaticity w;
            if (!gamutPrimaries(e.id, p, w)) continue;
            Matrix3 m = cg::rgbToXYZ(p, w);
            if (w.x != kD65.x || w.y != kD65.y) m = cg::multiply(cg::bradford(cg::whiteXYZ(w), cg::whiteXYZ(kD65)), m);
            (*t)[std::size_t(e.id)] = m;
        }
        return t;
    }();
    if (id < 0 || id >= 100) return kIdentity;
    return (*table)[std::size_t(id)];
}

bool gamutConversionIsIdentity(std::int32_t from, std::int32_t to) noexcept {
    const std::int32_t a = gamutStandIn(from), b = gamutStandIn(to);
    return a == kDefaultID || b == kDefaultID || a == b;
}

cg::Matrix3 gamutConversion(std::int32_t from, std::int32_t to) noexcept {
    if (gamutConversionIsIdentity(from, to)) return kIdentity;
    return cg::multiply(cg::inverse(gamutToXYZD65(to)), gamutToXYZD65(from));
}

const LogCameraConstants& arriLogC4Constants() noexcept {
    // ARRI LogC4 curve document: E = (log2(a x + 64) - 6) / 14 b + c from t, else
    // (x - t) / s; a = (2^18 - 16) / 117.45, b = (1023 - 95) / 1023, c = 95 / 1023,
    // s = 7 ln 2 2^(7 - 14 c / b) / (a b), t = (2^(14 (-c / b) + 6) - 64) / a.
    static const LogCameraConstants k = [] {
        const double a = (std::ldexp(1.0, 18) - 16.0) / 117.45;
        const double b = (1023.0 - 95.0) / 1023.0;
        const double c = 95.0 / 1023.0;
        const double s = (7.0 * std::log(2.0) * std::exp2(7.0 - 14.0 * c / b)) / (a * b);
        const double t = (std::exp2(14.0 * (-c / b) + 6.0) - 64.0) / a;
        return LogCameraConstants{2.0, b / 14.0, -6.0 * b / 14.0 + c, a, 64.0, t, 1.0 / s};
    }();
    return k;
}

const LogCameraConstants& blackmagicFilmGen5Constants() noexcept {
    // Blackmagic Film Gen 5: A ln(x + B) + C above 0.005, D x + E below;
    // A = 0.08692876065491224, B = 0.005494072432257808, C = 0.5300133392291939,
    // D = 8.283605932402494 (E follows from continuity: 0.09246575342465753).
    static const LogCameraConstants k{std::exp(1.0), 0.08692876065491224, 0.5300133392291939, 1.0,
                                      0.005494072432257808, 0.005, 8.283605932402494};
    return k;
}

const LogCameraConstants& davinciIntermediateConstants() noexcept {
    // DaVinci Intermediate: (log2(x + A) + B) C above 0.00262409, M x below;
    // A = 0.0075, B = 7.0, C = 0.07329248, M = 10.44426855.
    static const LogCameraConstants k{2.0, 0.07329248, 7.0 * 0.07329248, 1.0, 0.0075, 0.00262409, 10.44426855};
    return k;
}

}  // namespace qxcm::primary
