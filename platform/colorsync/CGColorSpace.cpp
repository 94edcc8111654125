// SPDX-License-Identifier: Apache-2.0
// Colour spaces and the conversion between them.
#include "colorsync/CGColorSpace.h"

#include "colorsync/CGColorMath.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLFastMath.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <algorithm>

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
// matrix (the two sides' matrices multiplied in double and rounded once) and the
// curves with the software GPU's fast pow (relative error below 3e-6), eight
// pixels at a time. Against the double-precision conversion every channel is
// within 3e-6 of the pixel's largest channel (or of 1 when all are smaller), and
// within 2e-5 when encoding PQ, whose exponent of 78.8 multiplies every rounding:
// far inside half precision's 4.9e-4. Two cases differ by design: a linear value
// that rounding moves across BT.709's break at 0.018 meets the other segment
// (the published curve jumps by 2.4e-4 there), and ICC and HLG spaces keep the
// double-precision path.
struct FloatCurve {
    Transfer transfer = Transfer::Linear;
    float gamma[3] = {1, 1, 1};
};

struct FloatPlan {
    float matrix[9];  // row-major: target linear RGB from source linear RGB
    FloatCurve in, out;
};

bool floatConvertible(const ColorSpace& space) {
    return space.kind() != ColorSpace::Kind::ICC && space.parametric().transfer != Transfer::HLG;
}

FloatCurve floatCurve(const ColorSpace::Parametric& p, bool encode) {
    FloatCurve c;
    c.transfer = p.transfer;
    for (int i = 0; i < 3; ++i) c.gamma[i] = float(encode ? 1.0 / p.gamma[i] : p.gamma[i]);
    return c;
}

template <class F> inline void floatPow(const F& x, float y, F& out) { mtl::fast::detail::powLanes(x, F{} + y, out); }

// One channel through a curve, negative values mirrored as the double form does.
template <class F> inline void floatCurveApply(const FloatCurve& c, int channel, bool encode, F& v) {
    if (c.transfer == Transfer::Linear) return;
    const F zero = F{} + 0.0f;
    const auto negative = v < zero;
    const F a = negative ? zero - v : v;
    F r, p;
    switch (c.transfer) {
        case Transfer::SRGB:
            if (encode) {
                floatPow(a, 1.0f / 2.4f, p);
                r = a <= 0.0031308f ? a * 12.92f : 1.055f * p - 0.055f;
            } else {
                floatPow((a + 0.055f) / 1.055f, 2.4f, p);
                r = a <= 0.04045f ? a / 12.92f : p;
            }
            break;
        case Transfer::BT709:
            if (encode) {
                floatPow(a, 0.45f, p);
                r = a < 0.018f ? a * 4.5f : 1.099f * p - 0.099f;
            } else {
                floatPow((a + 0.099f) / 1.099f, float(1.0 / 0.45), p);
                r = a < 0.081f ? a / 4.5f : p;
            }
            break;
        case Transfer::Gamma: floatPow(a, c.gamma[channel], r); break;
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

template <class F> inline void floatConvert(const FloatPlan& plan, F& r, F& g, F& b) {
    floatCurveApply(plan.in, 0, false, r);
    floatCurveApply(plan.in, 1, false, g);
    floatCurveApply(plan.in, 2, false, b);
    const float* m = plan.matrix;
    const F x = m[0] * r + m[1] * g + m[2] * b;
    const F y = m[3] * r + m[4] * g + m[5] * b;
    const F z = m[6] * r + m[7] * g + m[8] * b;
    r = x;
    g = y;
    b = z;
    floatCurveApply(plan.out, 0, true, r);
    floatCurveApply(plan.out, 1, true, g);
    floatCurveApply(plan.out, 2, true, b);
}

typedef float f32x8 __attribute__((vector_size(32)));

// Whole blocks of eight pixels as three 8-wide channels; the rest one by one
// through the same operations (the fast maths give the same bits in every width).
inline void floatConvertPixels(const FloatPlan& plan, float* rgba, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        float* p = rgba + i * 4;
        f32x8 r, g, b;
        for (int k = 0; k < 8; ++k) {
            r[k] = p[k * 4];
            g[k] = p[k * 4 + 1];
            b[k] = p[k * 4 + 2];
        }
        floatConvert(plan, r, g, b);
        for (int k = 0; k < 8; ++k) {
            p[k * 4] = r[k];
            p[k * 4 + 1] = g[k];
            p[k * 4 + 2] = b[k];
        }
    }
    for (; i < count; ++i) {
        float* p = rgba + i * 4;
        floatConvert(plan, p[0], p[1], p[2]);
    }
}
void floatConvertPortable(const FloatPlan& plan, float* rgba, std::size_t count) { floatConvertPixels(plan, rgba, count); }
[[gnu::target("avx2"), MTL_FLATTEN]] void floatConvertAVX2(const FloatPlan& plan, float* rgba, std::size_t count) {
    floatConvertPixels(plan, rgba, count);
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

bool CGConvertPixels(const ColorSpaceRef& source, const ColorSpaceRef& target, float* rgba, std::size_t count) {
    if (!convertible(source) || !convertible(target)) return false;
    const Side in(*source, true);
    const Side out(*target, false);
    if (!in.valid() || !out.valid()) return false;
    if (floatConvertible(*source) && floatConvertible(*target)) {
        FloatPlan plan;
        const Matrix3 m = multiply(out.matrix(), in.matrix());
        for (int i = 0; i < 9; ++i) plan.matrix[i] = float(m[std::size_t(i)]);
        plan.in = floatCurve(source->parametric(), false);
        plan.out = floatCurve(target->parametric(), true);
        static const auto run = mtl::cpu::has(mtl::cpu::AVX2) ? &floatConvertAVX2 : &floatConvertPortable;
        run(plan, rgba, count);
        return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        float* p = rgba + i * 4;
        const Vector3 converted = out.fromPCS(in.toPCS({p[0], p[1], p[2]}));
        p[0] = static_cast<float>(converted[0]);
        p[1] = static_cast<float>(converted[1]);
        p[2] = static_cast<float>(converted[2]);
    }
    return true;
}

}  // namespace cg
