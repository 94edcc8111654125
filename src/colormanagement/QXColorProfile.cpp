// SPDX-License-Identifier: Apache-2.0
// Colour profiles on the CPU and the output colour spaces.
#include "colormanagement/QXColorProfile.h"

#include "colorsync/CGColorMath.h"
#include "foundation/NSHash.h"
#include "foundation/NSPropertyList.h"
#include "colormanagement/QXColorProfile+Private.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

constexpr std::size_t kProfileMaxPixels = 67108864;
constexpr std::size_t kBlockPixels = 4096;
constexpr std::size_t kMaxDescription = 16777216;

// Runs `body`; an exception becomes a profile error and an empty result, so none
// leaves the class.
template <typename F>
auto guarded(qx::Error* error, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        qx::fail(error, qxcm::profile::failure(e.what()));
    } catch (...) {
        qx::fail(error, qxcm::profile::failure("CPU 颜色转换异常"));
    }
    return {};
}

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Calibrated RGB of the given primaries and white with a pure power curve; the matrix
// is RP 177's, handed over column by column.
cg::ColorSpaceRef calibrated(const cg::Primaries& primaries, cg::Chromaticity white, double gamma) {
    const cg::Matrix3 m = cg::rgbToXYZ(primaries, white);
    const cg::Vector3 w = cg::whiteXYZ(white);
    const double columns[9] = {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
    const double gammas[3] = {gamma, gamma, gamma};
    return cg::CGColorSpaceCreateCalibratedRGB(w.data(), nullptr, gammas, columns);
}

// The description of a space: its property list as a binary property list.
std::optional<ns::Bytes> describe(const cg::ColorSpaceRef& space, qx::Error* error) {
    if (!space || cg::CGColorSpaceGetModel(space) != cg::ColorSpaceModel::RGB) {
        qx::fail(error, qxcm::profile::failure("颜色转换需要明确的 RGB 配置"));
        return std::nullopt;
    }
    if (cg::CFEqual(space, cg::CGColorSpaceCreateDeviceRGB())) {
        qx::fail(error, qxcm::profile::failure("Device RGB 没有明确的原色和传递函数"));
        return std::nullopt;
    }
    const ns::Value list = cg::CGColorSpaceCopyPropertyList(space);
    if (list.isNil()) {
        qx::fail(error, qxcm::profile::failure("无法保存颜色配置描述"));
        return std::nullopt;
    }
    std::optional<ns::Bytes> bytes = ns::writePropertyList(list, ns::PropertyListFormat::Binary, nullptr);
    if (!bytes || bytes->empty() || bytes->size() > kMaxDescription) {
        qx::fail(error, qxcm::profile::failure("颜色配置描述无效或超过限制"));
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

namespace qxcm {

void hlgReferenceDecode(float& r, float& g, float& b) noexcept {
    auto inverseOETF = [](float v) {
        const float a = std::fabs(v);
        const float e = a <= 0.5f ? a * a / 3.0f : (std::exp((a - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
        return v < 0.0f ? -e : (v > 0.0f ? e : 0.0f);
    };
    r = inverseOETF(r);
    g = inverseOETF(g);
    b = inverseOETF(b);
    const float y = std::fabs(0.2627f * r + 0.6780f * g + 0.0593f * b);
    const float gain = (1000.0f / 203.0f) * std::pow(y, 0.2f);
    r *= gain;
    g *= gain;
    b *= gain;
}

std::string fingerprint(const ns::Bytes& description) {
    return ns::hexString(ns::sha256(description.data(), description.size()));
}

}  // namespace qxcm

cg::ColorSpaceRef QXCreateCMSOutputColorSpace(qxcm::Output output) {
    using qxcm::Output;
    switch (output) {
        case Output::Rec709:
        case Output::Rec709D60Sim: return calibrated(cg::kRec709Primaries, cg::kD65, 2.4);
        case Output::SRGB: return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceSRGB);
        case Output::DisplayP3: return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceDisplayP3);
        case Output::Rec2020SDR: return calibrated(cg::kRec2020Primaries, cg::kD65, 2.4);
        case Output::Rec2020PQ1000: return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceITUR_2100_PQ);
        case Output::Rec2020HLG1000: return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceITUR_2100_HLG);
        case Output::P3D60Cinema: return calibrated(cg::kP3Primaries, cg::kD60, 2.6);
        case Output::P3DCICinema: return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceDCIP3);
        case Output::P3D65Cinema: return calibrated(cg::kP3Primaries, cg::kD65, 2.6);
    }
    return nullptr;
}

double QXCMSOutputLinearSRGBPower(qxcm::Output output) {
    return output == qxcm::Output::Rec709 || output == qxcm::Output::Rec709D60Sim ? 2.4 : 0.0;
}

std::shared_ptr<QXColorProfile> QXColorProfile::initWithSource(const cg::ColorSpaceRef& source,
                                                               const cg::ColorSpaceRef& target, qx::Error* error) {
    return guarded(error, [&]() -> std::shared_ptr<QXColorProfile> {
        std::optional<ns::Bytes> sourceDescription = describe(source, error);
        if (!sourceDescription) return nullptr;
        std::optional<ns::Bytes> targetDescription = describe(target, error);
        if (!targetDescription) return nullptr;
        std::shared_ptr<QXColorProfile> profile(new QXColorProfile());
        profile->m_source = source;
        profile->m_target = target;
        profile->m_identity = cg::CFEqual(source, target);
        profile->m_key = "quilo-profile:1:" + qxcm::fingerprint(*sourceDescription) + ":" +
                         qxcm::fingerprint(*targetDescription);
        profile->m_sourceDescription = std::move(*sourceDescription);
        profile->m_targetDescription = std::move(*targetDescription);
        return profile;
    });
}

std::shared_ptr<QXColorProfile> QXColorProfile::initWithDisplayOutput(std::uint32_t output,
                                                                      const cg::ColorSpaceRef& target,
                                                                      qx::Error* error) {
    return guarded(error, [&]() -> std::shared_ptr<QXColorProfile> {
        const cg::ColorSpaceRef source = QXCreateCMSOutputColorSpace(static_cast<qxcm::Output>(output));
        std::shared_ptr<QXColorProfile> profile = initWithSource(source, target, error);
        if (!profile || output != static_cast<std::uint32_t>(qxcm::Output::Rec2020HLG1000)) return profile;
        profile->m_conversionSource = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearITUR_2020);
        if (!profile->m_conversionSource) {
            qx::fail(error, qxcm::profile::failure("无法建立 HLG 参考输出空间"));
            return nullptr;
        }
        profile->m_identity = false;
        profile->m_decodeHLG = true;
        profile->m_key += ":reference-hlg:1000:203:v1";
        return profile;
    });
}

std::optional<std::vector<QXCompositeRGBA>> QXColorProfile::convertPixels(std::span<const QXCompositeRGBA> pixels,
                                                                          std::int32_t alpha, std::uint64_t budget,
                                                                          const std::atomic<bool>* cancelled,
                                                                          qx::Error* error) const {
    return guarded(error, [&]() -> std::optional<std::vector<QXCompositeRGBA>> {
        if (alpha != 0 && alpha != 1) {
            qx::fail(error, qxcm::profile::failure("颜色配置透明度表示无效"));
            return std::nullopt;
        }
        if (qxcm::profile::isCancelled(cancelled)) {
            qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
            return std::nullopt;
        }
        const std::size_t n = pixels.size();
        if (n == 0 || n > kProfileMaxPixels) {
            qx::fail(error, qxcm::profile::failure("颜色转换输入大小无效"));
            return std::nullopt;
        }
        if (n > budget / 32) {
            qx::fail(error, qxcm::profile::failure("颜色转换副本超过预算"));
            return std::nullopt;
        }
        if (m_identity) return std::vector<QXCompositeRGBA>(pixels.begin(), pixels.end());
        if (n > budget / 96) {
            qx::fail(error, qxcm::profile::failure("颜色配置转换的估算工作集超过预算"));
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return convertLocked(pixels, alpha == 1, cancelled, error);
    });
}

std::optional<std::vector<QXCompositeRGBA>> QXColorProfile::convertLocked(std::span<const QXCompositeRGBA> pixels,
                                                                          bool premultiplied,
                                                                          const std::atomic<bool>* cancelled,
                                                                          qx::Error* error) const {
    if (qxcm::profile::isCancelled(cancelled)) {
        qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
        return std::nullopt;
    }
    const std::size_t n = pixels.size();
    std::vector<QXCompositeRGBA> result(n, QXCompositeRGBA{0, 0, 0, 0});
    std::vector<QXCompositeRGBA> staging(std::min(n, kBlockPixels));
    for (std::size_t start = 0; start < n; start += kBlockPixels) {
        if (qxcm::profile::isCancelled(cancelled)) break;
        const std::size_t count = std::min(kBlockPixels, n - start);
        for (std::size_t i = 0; i < count; ++i) {
            const QXCompositeRGBA& in = pixels[start + i];
            float r = finiteOrZero(in.r), g = finiteOrZero(in.g), b = finiteOrZero(in.b);
            if (premultiplied) {
                const float divisor = std::max(finiteOrZero(in.a), 0.00001f);
                r = finiteOrZero(r / divisor);
                g = finiteOrZero(g / divisor);
                b = finiteOrZero(b / divisor);
            }
            if (m_decodeHLG) {
                qxcm::hlgReferenceDecode(r, g, b);
                r = finiteOrZero(r);
                g = finiteOrZero(g);
                b = finiteOrZero(b);
            }
            staging[i] = {r, g, b, 1.0f};
        }
        QXCompositeRGBA* out = result.data() + start;
        std::copy(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(count), out);
        if (!cg::CGConvertPixels(conversionSource(), m_target, &out->r, count)) {
            qx::fail(error, qxcm::profile::failure("系统颜色配置转换未完成"));
            return std::nullopt;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const float a = finiteOrZero(pixels[start + i].a);
            QXCompositeRGBA p{finiteOrZero(out[i].r), finiteOrZero(out[i].g), finiteOrZero(out[i].b), a};
            if (premultiplied) {
                p.r = finiteOrZero(p.r * a);
                p.g = finiteOrZero(p.g * a);
                p.b = finiteOrZero(p.b * a);
            }
            out[i] = p;
        }
    }
    if (qxcm::profile::isCancelled(cancelled)) {
        qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
        return std::nullopt;
    }
    return result;
}
