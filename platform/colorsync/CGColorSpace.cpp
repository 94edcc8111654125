// SPDX-License-Identifier: Apache-2.0
// Colour spaces and the conversion between them.
#include "colorsync/CGColorSpace.h"

#include "colorsync/CGColorMath.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLFastMath.h"
#include "metal/MTLRowKernel.h"

#include <immintrin.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace cg {
namespace {

using Transfer = ColorSpace::Transfer;

struct NamedDefinition {
    const char* name;
    ColorSpaceModel model;
    Primaries primaries;
    Chromaticity white;
    Transfer transfer;
    double gamma;
};

const NamedDefinition kNamed[] = {
    {kCGColorSpaceSRGB, ColorSpaceModel::RGB, kRec709Primaries, kD65, Transfer::SRGB, 1},
    {kCGColorSpaceExtendedSRGB, ColorSpaceModel::RGB, kRec709Primaries, kD65, Transfer::SRGB, 1},
    {kCGColorSpaceLinearSRGB, ColorSpaceModel::RGB, kRec709Primaries, kD65, Transfer::Linear, 1},
    {kCGColorSpaceExtendedLinearSRGB, ColorSpaceModel::RGB, kRec709Primaries, kD65, Transfer::Linear, 1},
    {kCGColorSpaceDisplayP3, ColorSpaceModel::RGB, kP3Primaries, kD65, Transfer::SRGB, 1},
    {kCGColorSpaceExtendedLinearDisplayP3, ColorSpaceModel::RGB, kP3Primaries, kD65, Transfer::Linear, 1},
    {kCGColorSpaceDCIP3, ColorSpaceModel::RGB, kP3Primaries, kDCIWhite, Transfer::Gamma, 2.6},
    {kCGColorSpaceITUR_709, ColorSpaceModel::RGB, kRec709Primaries, kD65, Transfer::BT709, 1},
    {kCGColorSpaceITUR_2020, ColorSpaceModel::RGB, kRec2020Primaries, kD65, Transfer::BT709, 1},
    {kCGColorSpaceExtendedLinearITUR_2020, ColorSpaceModel::RGB, kRec2020Primaries, kD65, Transfer::Linear, 1},
    {kCGColorSpaceITUR_2100_PQ, ColorSpaceModel::RGB, kRec2020Primaries, kD65, Transfer::PQ, 1},
    {kCGColorSpaceITUR_2100_HLG, ColorSpaceModel::RGB, kRec2020Primaries, kD65, Transfer::HLG, 1},
    {kCGColorSpaceACESCGLinear, ColorSpaceModel::RGB, kAP1Primaries, kD60, Transfer::Linear, 1},
    {kCGColorSpaceGenericGrayGamma2_2, ColorSpaceModel::Monochrome, kRec709Primaries, kD65, Transfer::Gamma, 2.2},
    {kCGColorSpaceLinearGray, ColorSpaceModel::Monochrome, kRec709Primaries, kD65, Transfer::Linear, 1},
};

double mirrored(double v, double (*curve)(double)) { return v < 0.0 ? -curve(-v) : curve(v); }

// IEC 61966-2-1.
double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgbEncode(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
// ITU-R BT.709 opto-electronic curve.
double bt709Decode(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45); }
double bt709Encode(double v) { return v < 0.018 ? v * 4.5 : 1.099 * std::pow(v, 0.45) - 0.099; }

// SMPTE ST 2084, scaled so that 203 cd/m2 is 1.0.
constexpr double kPQm1 = 2610.0 / 16384.0, kPQm2 = 2523.0 / 4096.0 * 128.0, kPQc1 = 3424.0 / 4096.0,
                 kPQc2 = 2413.0 / 4096.0 * 32.0, kPQc3 = 2392.0 / 4096.0 * 32.0;
constexpr double kReferenceWhite = 203.0;
double pqDecode(double v) {
    const double p = std::pow(v, 1.0 / kPQm2);
    return std::pow(std::max(p - kPQc1, 0.0) / (kPQc2 - kPQc3 * p), 1.0 / kPQm1) * 10000.0 / kReferenceWhite;
}
double pqEncode(double v) {
    const double y = std::pow(v * kReferenceWhite / 10000.0, kPQm1);
    return std::pow((kPQc1 + kPQc2 * y) / (1.0 + kPQc3 * y), kPQm2);
}

// BT.2100 HLG.
constexpr double kHLGa = 0.17883277, kHLGb = 0.28466892, kHLGc = 0.55991073;
double hlgInverseOETF(double v) { return v <= 0.5 ? v * v / 3.0 : (std::exp((v - kHLGc) / kHLGa) + kHLGb) / 12.0; }
double hlgOETF(double e) { return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : kHLGa * std::log(12.0 * e - kHLGb) + kHLGc; }

double decodeChannel(const ColorSpace::Parametric& p, int channel, double v) {
    switch (p.transfer) {
        case Transfer::Linear: return v;
        case Transfer::SRGB: return mirrored(v, srgbDecode);
        case Transfer::BT709: return mirrored(v, bt709Decode);
        case Transfer::Gamma: return v < 0.0 ? -std::pow(-v, p.gamma[channel]) : std::pow(v, p.gamma[channel]);
        case Transfer::PQ: return mirrored(v, pqDecode);
        case Transfer::HLG: return mirrored(v, hlgInverseOETF);
    }
    return v;
}

double encodeChannel(const ColorSpace::Parametric& p, int channel, double v) {
    switch (p.transfer) {
        case Transfer::Linear: return v;
        case Transfer::SRGB: return mirrored(v, srgbEncode);
        case Transfer::BT709: return mirrored(v, bt709Encode);
        case Transfer::Gamma:
            return v < 0.0 ? -std::pow(-v, 1.0 / p.gamma[channel]) : std::pow(v, 1.0 / p.gamma[channel]);
        case Transfer::PQ: return mirrored(v, pqEncode);
        case Transfer::HLG: return mirrored(v, hlgOETF);
    }
    return v;
}

// HLG display light: OOTF of a 1,000 cd/m2 display (system gamma 1.2) on the scene
// light of the inverse OETF, 203 cd/m2 at 1.0.
constexpr double kHLGScale = 1000.0 / kReferenceWhite;
Vector3 hlgOOTF(Vector3 e) {
    const double y = std::fabs(0.2627 * e[0] + 0.6780 * e[1] + 0.0593 * e[2]);
    const double gain = kHLGScale * std::pow(y, 0.2);
    return {e[0] * gain, e[1] * gain, e[2] * gain};
}
Vector3 hlgInverseOOTF(Vector3 d) {
    const Vector3 n{d[0] / kHLGScale, d[1] / kHLGScale, d[2] / kHLGScale};
    const double yd = std::fabs(0.2627 * n[0] + 0.6780 * n[1] + 0.0593 * n[2]);
    if (yd == 0.0) return {0.0, 0.0, 0.0};
    const double gain = std::pow(yd, (1.0 - 1.2) / 1.2);
    return {n[0] * gain, n[1] * gain, n[2] * gain};
}

ColorSpace::Parametric parametricOf(const Primaries& primaries, Chromaticity white, Transfer transfer, double gamma) {
    ColorSpace::Parametric p;
    p.toXYZ = rgbToXYZ(primaries, white);
    p.white = whiteXYZ(white);
    p.transfer = transfer;
    p.gamma = {gamma, gamma, gamma};
    return p;
}

// One side of a conversion: to or from XYZ relative to D50.
class Side {
public:
    Side(const ColorSpace& space, bool toPCS) : m_space(space) {
        if (space.kind() == ColorSpace::Kind::ICC) {
            cmsHPROFILE icc = cmsOpenProfileFromMem(space.iccData().data(),
                                                    static_cast<cmsUInt32Number>(space.iccData().size()));
            cmsHPROFILE xyz = cmsCreateXYZProfile();
            if (icc && xyz) {
                m_transform = toPCS ? cmsCreateTransform(icc, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL,
                                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                                    : cmsCreateTransform(xyz, TYPE_XYZ_DBL, icc, TYPE_RGB_DBL,
                                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
            }
            if (icc) cmsCloseProfile(icc);
            if (xyz) cmsCloseProfile(xyz);
        } else {
            const auto& p = space.parametric();
            const Matrix3 toD50 = multiply(bradford(p.white, kD50XYZ), Matrix3(p.toXYZ));
            m_matrix = toPCS ? toD50 : inverse(toD50);
        }
    }
    ~Side() {
        if (m_transform) cmsDeleteTransform(m_transform);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool valid() const { return m_space.kind() != ColorSpace::Kind::ICC || m_transform != nullptr; }
    // The parametric side's matrix: linear RGB to D50 XYZ, or back.
    const Matrix3& matrix() const { return m_matrix; }

    Vector3 toPCS(Vector3 rgb) const {
        if (m_transform) {
            Vector3 out{};
            cmsDoTransform(m_transform, rgb.data(), out.data(), 1);
            return out;
        }
        const auto& p = m_space.parametric();
        Vector3 linear{decodeChannel(p, 0, rgb[0]), decodeChannel(p, 1, rgb[1]), decodeChannel(p, 2, rgb[2])};
        if (p.transfer == Transfer::HLG) linear = hlgOOTF(linear);
        return multiply(m_matrix, linear);
    }

    Vector3 fromPCS(Vector3 xyz) const {
        if (m_transform) {
            Vector3 out{};
            cmsDoTransform(m_transform, xyz.data(), out.data(), 1);
            return out;
        }
        const auto& p = m_space.parametric();
        Vector3 linear = multiply(m_matrix, xyz);
        if (p.transfer == Transfer::HLG) linear = hlgInverseOOTF(linear);
        return {encodeChannel(p, 0, linear[0]), encodeChannel(p, 1, linear[1]), encodeChannel(p, 2, linear[2])};
    }

private:
    const ColorSpace& m_space;
    Matrix3 m_matrix{};
    cmsHTRANSFORM m_transform = nullptr;
};

// ---- Single precision ----------------------------------------------------------------
//
// Between two parametric spaces neither of which is HLG (whose display light ties
// the channels together), the conversion runs in single precision: one float
// matrix (the two sides' matrices multiplied in double and rounded once; skipped
// when it rounds to the identity) and the curves, eight pixels at a time. The
// power at the heart of the sRGB, BT.709 and pure-gamma curves comes from a
// table (PowerTable below, relative error below 6e-7 against pow in double); PQ
// and exponents outside the tables' range take the software GPU's fast pow
// (relative error below 3e-6). Against the double-precision conversion every
// channel is within 3e-6 of the pixel's largest channel (or of 1 when all are
// smaller), and within 2e-5 when encoding PQ, whose exponent of 78.8 multiplies
// every rounding: far inside half precision's 4.9e-4. Two cases differ by
// design: a linear value that rounding moves across BT.709's break at 0.018
// meets the other segment (the published curve jumps by 2.4e-4 there), and ICC
// and HLG spaces keep the double-precision path.

// x^y for a normal float x from its own fields: x = 2^e * m with m in [1, 2), so
// x^y = 2^(e y) * m^y. The first factor is a table over the 254 exponents of the
// normal floats (each 2^(e y) worked out in double and rounded once), the second
// a table of m^y at 2^11 + 1 evenly spaced knots, interpolated linearly on the 12
// mantissa bits below the knot's. The interpolation's error is at most h^2 / 8 *
// |y (y - 1)| relative, h = 2^-11, which is 1.0e-7 for y = 2.4 and 3.6e-7 at the
// tables' largest exponent, 4; with the roundings of the knots, the interpolation
// and the product the whole stays below 6e-7 relative for y in [1/8, 4]
// (measured on millions of floats: 2.9e-7 for 2.6, 4.5e-7 for 4). Zero
// gives 0; subnormal, infinite and NaN inputs, which the tables do not cover,
// take the fast pow.
struct PowerTable {
    static constexpr int kBits = 11;
    static constexpr double kMinExponent = 0.125, kMaxExponent = 4.0;
    float mantissa[(1 << kBits) + 1];
    float scale[256];  // by the biased exponent; 0 and 255 are never read

    explicit PowerTable(double y) {
        for (int j = 0; j <= 1 << kBits; ++j) mantissa[j] = float(std::pow(1.0 + std::ldexp(double(j), -kBits), y));
        for (int e = 0; e < 256; ++e) scale[e] = float(std::exp2(double(e - 127) * y));
    }
};

// One table per exponent for the whole process: the curves of every conversion
// share the few exponents the standards use. Past the bound a table is made for
// its conversion alone.
std::shared_ptr<const PowerTable> powerTable(double y) {
    if (!(y >= PowerTable::kMinExponent && y <= PowerTable::kMaxExponent)) return nullptr;
    static std::mutex mutex;
    static std::map<double, std::shared_ptr<const PowerTable>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = tables.find(y); it != tables.end()) return it->second;
    auto table = std::make_shared<const PowerTable>(y);
    if (tables.size() < 32) tables.emplace(y, table);
    return table;
}

struct FloatCurve {
    Transfer transfer = Transfer::Linear;
    float gamma[3] = {1, 1, 1};
    std::shared_ptr<const PowerTable> table[3];  // the curve's power, per channel; null: the fast pow
};

struct FloatPlan {
    float matrix[9];  // row-major: target linear RGB from source linear RGB
    bool identityMatrix = false;
    FloatCurve in, out;
};

bool floatConvertible(const ColorSpace& space) {
    return space.kind() != ColorSpace::Kind::ICC && space.parametric().transfer != Transfer::HLG;
}

FloatCurve floatCurve(const ColorSpace::Parametric& p, bool encode) {
    FloatCurve c;
    c.transfer = p.transfer;
    for (int i = 0; i < 3; ++i) {
        c.gamma[i] = float(encode ? 1.0 / p.gamma[i] : p.gamma[i]);
        double y = 0.0;  // the exponent of the curve's power
        switch (p.transfer) {
            case Transfer::SRGB: y = encode ? 1.0 / 2.4 : 2.4; break;
            case Transfer::BT709: y = encode ? 0.45 : 1.0 / 0.45; break;
            case Transfer::Gamma: y = encode ? 1.0 / p.gamma[i] : p.gamma[i]; break;
            default: break;
        }
        if (y > 0.0) c.table[i] = powerTable(y);
    }
    return c;
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

inline void floatPow(const f32x8& x, float y, f32x8& out) { mtl::fast::detail::powLanes(x, f32x8{} + y, out); }

// The AVX2 helpers copy their 8-wide operands in and out with unaligned moves: a
// caller compiled without AVX (where they are not inlined) aligns them to 16
// bytes only (see MTLRowKernel.h).
[[gnu::target("avx2")]] inline void gatherAVX2(const float* table, const i32x8& index, f32x8& out) {
    __m256i i;
    std::memcpy(&i, &index, sizeof i);
    const __m256 r = _mm256_i32gather_ps(table, i, 4);
    std::memcpy(&out, &r, sizeof r);
}
template <bool AVX2> inline void gather(const float* table, const i32x8& index, f32x8& out) {
    if constexpr (AVX2) {
        gatherAVX2(table, index, out);
    } else {
        for (int k = 0; k < 8; ++k) out[k] = table[index[k]];
    }
}
// Whether any lane of a mask is set: one test instruction with AVX.
[[gnu::target("avx2")]] inline bool anyAVX2(const i32x8& mask) {
    __m256i m;
    std::memcpy(&m, &mask, sizeof m);
    return !_mm256_testz_si256(m, m);
}
template <bool AVX2> inline bool any(const i32x8& mask) {
    if constexpr (AVX2) {
        return anyAVX2(mask);
    } else {
        bool set = false;
        for (int k = 0; k < 8; ++k) set |= mask[k] != 0;
        return set;
    }
}

// u^y for u >= 0 (or NaN) through the table when there is one (see PowerTable).
template <bool AVX2> inline void power(const PowerTable* t, const f32x8& u, float y, f32x8& out) {
    if (!t) {
        floatPow(u, y, out);
        return;
    }
    constexpr int kLow = 23 - PowerTable::kBits;  // mantissa bits below a knot
    i32x8 bits;
    std::memcpy(&bits, &u, sizeof bits);
    const i32x8 e = bits >> 23, knot = (bits >> kLow) & ((1 << PowerTable::kBits) - 1);
    // Outside the normal floats (zero, subnormal, infinite, NaN: e is 0, 255 or,
    // for a NaN with its sign set, negative) the tables are not read.
    const i32x8 outside = (e < 1) | (e > 254);
    const i32x8 slot = outside ? i32x8{} + 1 : e;
    const f32x8 t0 = __builtin_convertvector(bits & ((1 << kLow) - 1), f32x8) * (1.0f / float(1 << kLow));
    f32x8 m0, m1, s;
    gather<AVX2>(t->mantissa, knot, m0);
    gather<AVX2>(t->mantissa + 1, knot, m1);
    gather<AVX2>(t->scale, slot, s);
    f32x8 r = s * (m0 + t0 * (m1 - m0));
    r = outside ? f32x8{} : r;  // zero, the usual case among them, gives 0
    const i32x8 slow = outside & (bits != 0);
    if (any<AVX2>(slow)) {
        f32x8 p;
        floatPow(u, y, p);
        r = slow ? p : r;
    }
    out = r;
}

// One channel through a curve, negative values mirrored as the double form does.
template <bool AVX2> inline void floatCurveApply(const FloatCurve& c, int channel, bool encode, f32x8& v) {
    using F = f32x8;
    if (c.transfer == Transfer::Linear) return;
    const PowerTable* table = c.table[channel].get();
    const F zero = F{} + 0.0f;
    const auto negative = v < zero;
    const F a = negative ? zero - v : v;
    F r, p;
    switch (c.transfer) {
        case Transfer::SRGB:
            if (encode) {
                power<AVX2>(table, a, 1.0f / 2.4f, p);
                r = a <= 0.0031308f ? a * 12.92f : 1.055f * p - 0.055f;
            } else {
                power<AVX2>(table, (a + 0.055f) / 1.055f, 2.4f, p);
                r = a <= 0.04045f ? a / 12.92f : p;
            }
            break;
        case Transfer::BT709:
            if (encode) {
                power<AVX2>(table, a, 0.45f, p);
                r = a < 0.018f ? a * 4.5f : 1.099f * p - 0.099f;
            } else {
                power<AVX2>(table, (a + 0.099f) / 1.099f, float(1.0 / 0.45), p);
                r = a < 0.081f ? a / 4.5f : p;
            }
            break;
        case Transfer::Gamma: power<AVX2>(table, a, c.gamma[channel], r); break;
        case Transfer::PQ:
            if (encode) {
                F y;
                floatPow(a * float(kReferenceWhite / 10000.0), float(kPQm1), y);
                floatPow((float(kPQc1) + float(kPQc2) * y) / (1.0f + float(kPQc3) * y), float(kPQm2), r);
            } else {
                floatPow(a, float(1.0 / kPQm2), p);
                const F d = p - float(kPQc1);
                floatPow((d > zero ? d : zero) / (float(kPQc2) - float(kPQc3) * p), float(1.0 / kPQm1), r);
                r = r * float(10000.0 / kReferenceWhite);
            }
            break;
        default: r = a; break;
    }
    v = negative ? zero - r : r;
}

template <bool AVX2> inline void floatConvert(const FloatPlan& plan, f32x8& r, f32x8& g, f32x8& b) {
    floatCurveApply<AVX2>(plan.in, 0, false, r);
    floatCurveApply<AVX2>(plan.in, 1, false, g);
    floatCurveApply<AVX2>(plan.in, 2, false, b);
    if (!plan.identityMatrix) {
        const float* m = plan.matrix;
        const f32x8 x = m[0] * r + m[1] * g + m[2] * b;
        const f32x8 y = m[3] * r + m[4] * g + m[5] * b;
        const f32x8 z = m[6] * r + m[7] * g + m[8] * b;
        r = x;
        g = y;
        b = z;
    }
    floatCurveApply<AVX2>(plan.out, 0, true, r);
    floatCurveApply<AVX2>(plan.out, 1, true, g);
    floatCurveApply<AVX2>(plan.out, 2, true, b);
}

// Blocks of eight pixels as three 8-wide channels; a short last block is padded
// with zeros, so every pixel goes through the same operations.
template <bool AVX2> inline void floatConvertPixels(const FloatPlan& plan, float* rgba, std::size_t count) {
    for (std::size_t i = 0; i < count; i += 8) {
        const std::size_t n = std::min<std::size_t>(8, count - i);
        alignas(32) float block[32] = {};
        std::memcpy(block, rgba + i * 4, n * 16);
        f32x8 v[4];
        for (int k = 0; k < 4; ++k) {
            // Pixel k in the low half, pixel k + 4 in the high half.
            f32x8 pair;
            std::memcpy(&pair, block + k * 4, 16);
            std::memcpy(reinterpret_cast<float*>(&pair) + 4, block + (k + 4) * 4, 16);
            v[k] = pair;
        }
        mtl::rows::Pixels8 p;
        mtl::rows::detail::planar(v[0], v[1], v[2], v[3], p);
        floatConvert<AVX2>(plan, p.r, p.g, p.b);
        mtl::rows::detail::interleaved(p, v[0], v[1], v[2], v[3]);
        for (int k = 0; k < 4; ++k) {
            std::memcpy(block + k * 4, &v[k], 16);
            std::memcpy(block + (k + 4) * 4, reinterpret_cast<const float*>(&v[k]) + 4, 16);
        }
        std::memcpy(rgba + i * 4, block, n * 16);
    }
}

template <bool AVX2> inline void floatConvertPlanes(const FloatPlan& plan, float* r, float* g, float* b, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        f32x8 lanes[3];
        std::memcpy(&lanes[0], r + i, 32);
        std::memcpy(&lanes[1], g + i, 32);
        std::memcpy(&lanes[2], b + i, 32);
        floatConvert<AVX2>(plan, lanes[0], lanes[1], lanes[2]);
        std::memcpy(r + i, &lanes[0], 32);
        std::memcpy(g + i, &lanes[1], 32);
        std::memcpy(b + i, &lanes[2], 32);
    }
    if (i < count) {
        const std::size_t n = count - i;
        f32x8 lanes[3] = {};
        float* planes[3] = {r + i, g + i, b + i};
        for (int c = 0; c < 3; ++c) std::memcpy(&lanes[c], planes[c], n * 4);
        floatConvert<AVX2>(plan, lanes[0], lanes[1], lanes[2]);
        for (int c = 0; c < 3; ++c) std::memcpy(planes[c], &lanes[c], n * 4);
    }
}

void floatPixelsPortable(const FloatPlan& plan, float* rgba, std::size_t count) { floatConvertPixels<false>(plan, rgba, count); }
[[gnu::target("avx2"), MTL_FLATTEN]] void floatPixelsAVX2(const FloatPlan& plan, float* rgba, std::size_t count) {
    floatConvertPixels<true>(plan, rgba, count);
}
void floatPlanesPortable(const FloatPlan& plan, float* r, float* g, float* b, std::size_t count) {
    floatConvertPlanes<false>(plan, r, g, b, count);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void floatPlanesAVX2(const FloatPlan& plan, float* r, float* g, float* b,
                                                          std::size_t count) {
    floatConvertPlanes<true>(plan, r, g, b, count);
}

bool convertible(const ColorSpaceRef& space) {
    return space && space->model() == ColorSpaceModel::RGB && space->kind() != ColorSpace::Kind::DeviceRGB;
}

}  // namespace

ColorSpace::ColorSpace(Kind kind, ColorSpaceModel model, std::string name, Parametric parametric,
                       std::vector<std::uint8_t> icc)
    : m_kind(kind), m_model(model), m_name(std::move(name)), m_parametric(parametric), m_icc(std::move(icc)) {}

ColorSpaceRef CGColorSpaceCreateWithName(std::string_view name) {
    for (const NamedDefinition& d : kNamed) {
        if (name == d.name) {
            return std::make_shared<const ColorSpace>(ColorSpace::Kind::Named, d.model, d.name,
                                                      parametricOf(d.primaries, d.white, d.transfer, d.gamma),
                                                      std::vector<std::uint8_t>{});
        }
    }
    return nullptr;
}

ColorSpaceRef CGColorSpaceCreateCalibratedRGB(const double whitePoint[3], const double blackPoint[3],
                                              const double gamma[3], const double matrix[9]) {
    if (!whitePoint || !gamma || !matrix) return nullptr;
    ColorSpace::Parametric p;
    for (int i = 0; i < 3; ++i) {
        if (!(whitePoint[i] > 0.0) || !std::isfinite(whitePoint[i])) return nullptr;
        if (!(gamma[i] > 0.0) || !std::isfinite(gamma[i])) return nullptr;
        p.white[i] = whitePoint[i];
        p.gamma[i] = gamma[i];
        p.black[i] = blackPoint ? blackPoint[i] : 0.0;
    }
    // Column-major input to the row-major matrix of this layer.
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) p.toXYZ[r * 3 + c] = matrix[c * 3 + r];
    }
    p.transfer = Transfer::Gamma;
    return std::make_shared<const ColorSpace>(ColorSpace::Kind::Calibrated, ColorSpaceModel::RGB, "", p,
                                              std::vector<std::uint8_t>{});
}

ColorSpaceRef CGColorSpaceCreateWithICCData(const void* bytes, std::size_t length) {
    if (!bytes || length == 0 || length > 0xffffffffu) return nullptr;
    cmsHPROFILE profile = cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(length));
    if (!profile) return nullptr;
    // The signature is the file's own 32-bit field: held as an integer, since a value
    // outside the enumeration's range is not a valid value of the enumeration type.
    const auto signature = static_cast<std::uint32_t>(cmsGetColorSpace(profile));
    cmsCloseProfile(profile);
    ColorSpaceModel model;
    if (signature == static_cast<std::uint32_t>(cmsSigRgbData)) {
        model = ColorSpaceModel::RGB;
    } else if (signature == static_cast<std::uint32_t>(cmsSigGrayData)) {
        model = ColorSpaceModel::Monochrome;
    } else {
        return nullptr;
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    return std::make_shared<const ColorSpace>(ColorSpace::Kind::ICC, model, "", ColorSpace::Parametric{},
                                              std::vector<std::uint8_t>(begin, begin + length));
}

ColorSpaceRef CGColorSpaceCreateDeviceRGB() {
    return std::make_shared<const ColorSpace>(ColorSpace::Kind::DeviceRGB, ColorSpaceModel::RGB, "",
                                              ColorSpace::Parametric{}, std::vector<std::uint8_t>{});
}

ColorSpaceRef CGColorSpaceCreateDeviceGray() {
    return std::make_shared<const ColorSpace>(ColorSpace::Kind::DeviceGray, ColorSpaceModel::Monochrome, "",
                                              ColorSpace::Parametric{}, std::vector<std::uint8_t>{});
}

ColorSpaceModel CGColorSpaceGetModel(const ColorSpaceRef& space) {
    return space ? space->model() : ColorSpaceModel::Unknown;
}

ns::Value CGColorSpaceCopyPropertyList(const ColorSpaceRef& space) {
    if (!space) return {};
    switch (space->kind()) {
        case ColorSpace::Kind::Named: return ns::Value(space->name());
        case ColorSpace::Kind::ICC: return ns::Value::data(space->iccData().data(), space->iccData().size());
        case ColorSpace::Kind::DeviceRGB: return ns::Value("DeviceRGB");
        case ColorSpace::Kind::DeviceGray: return ns::Value("DeviceGray");
        case ColorSpace::Kind::Calibrated: break;
    }
    const auto& p = space->parametric();
    auto list = [](const double* v, std::size_t n) {
        ns::Array a;
        for (std::size_t i = 0; i < n; ++i) a.emplace_back(v[i]);
        return ns::Value(std::move(a));
    };
    ns::Dictionary d;
    d["Model"] = ns::Value("CalibratedRGB");
    d["WhitePoint"] = list(p.white.data(), 3);
    d["BlackPoint"] = list(p.black.data(), 3);
    d["Gamma"] = list(p.gamma.data(), 3);
    d["Matrix"] = list(p.toXYZ.data(), 9);
    return ns::Value(std::move(d));
}

bool CFEqual(const ColorSpaceRef& a, const ColorSpaceRef& b) {
    if (!a || !b) return false;
    if (a == b) return true;
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
        case ColorSpace::Kind::Named: return a->name() == b->name();
        case ColorSpace::Kind::ICC: return a->iccData() == b->iccData();
        case ColorSpace::Kind::DeviceRGB:
        case ColorSpace::Kind::DeviceGray: return true;
        case ColorSpace::Kind::Calibrated: break;
    }
    const auto& p = a->parametric();
    const auto& q = b->parametric();
    return p.toXYZ == q.toXYZ && p.white == q.white && p.black == q.black && p.gamma == q.gamma;
}

class ColorConversionInfo {
public:
    ColorConversionInfo(ColorSpaceRef source, ColorSpaceRef target)
        : m_source(std::move(source)), m_target(std::move(target)), m_in(*m_source, true), m_out(*m_target, false) {
        m_float = floatConvertible(*m_source) && floatConvertible(*m_target);
        if (!m_float) return;
        const Matrix3 m = multiply(m_out.matrix(), m_in.matrix());
        bool identity = true;
        for (int i = 0; i < 9; ++i) {
            m_plan.matrix[i] = float(m[std::size_t(i)]);
            // Two spaces with the same primaries and white give the identity up to
            // the double roundings of their matrices: an entry within 2^-40 of the
            // identity's would move a channel only where another is 2^40 times larger.
            identity = identity && std::fabs(m[std::size_t(i)] - (i % 4 == 0 ? 1.0 : 0.0)) < 0x1p-40;
        }
        m_plan.identityMatrix = identity;
        m_plan.in = floatCurve(m_source->parametric(), false);
        m_plan.out = floatCurve(m_target->parametric(), true);
    }

    bool valid() const { return m_in.valid() && m_out.valid(); }

    void convertPixels(float* rgba, std::size_t count) const {
        if (m_float) {
            static const auto run = mtl::cpu::has(mtl::cpu::AVX2) ? &floatPixelsAVX2 : &floatPixelsPortable;
            run(m_plan, rgba, count);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) convertOne(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
    }

    void convertPlanes(float* r, float* g, float* b, std::size_t count) const {
        if (m_float) {
            static const auto run = mtl::cpu::has(mtl::cpu::AVX2) ? &floatPlanesAVX2 : &floatPlanesPortable;
            run(m_plan, r, g, b, count);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) convertOne(r[i], g[i], b[i]);
    }

private:
    // Double precision through the profile connection space (ICC and HLG).
    void convertOne(float& r, float& g, float& b) const {
        const Vector3 converted = m_out.fromPCS(m_in.toPCS({r, g, b}));
        r = static_cast<float>(converted[0]);
        g = static_cast<float>(converted[1]);
        b = static_cast<float>(converted[2]);
    }

    ColorSpaceRef m_source, m_target;  // held for the sides, which refer to them
    Side m_in, m_out;
    bool m_float = false;
    FloatPlan m_plan;
};

ColorConversionInfoRef CGColorConversionInfoCreate(const ColorSpaceRef& source, const ColorSpaceRef& target) {
    if (!convertible(source) || !convertible(target)) return nullptr;
    auto info = std::make_shared<const ColorConversionInfo>(source, target);
    return info->valid() ? info : nullptr;
}

void CGColorConversionInfoConvertPixels(const ColorConversionInfo& info, float* rgba, std::size_t count) {
    info.convertPixels(rgba, count);
}

void CGColorConversionInfoConvertPlanes(const ColorConversionInfo& info, float* red, float* green, float* blue,
                                        std::size_t count) {
    info.convertPlanes(red, green, blue, count);
}

bool CGConvertPixels(const ColorSpaceRef& source, const ColorSpaceRef& target, float* rgba, std::size_t count) {
    const ColorConversionInfoRef info = CGColorConversionInfoCreate(source, target);
    if (!info) return false;
    info->convertPixels(rgba, count);
    return true;
}

}  // namespace cg
