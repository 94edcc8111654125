// SPDX-License-Identifier: Apache-2.0
// Camera input transforms: the camera half from the primary colour-space curves and
// gamuts (the same maths as the managed input stage), the display half from the
// colour-management configuration's ACES look and view.
#include "QXCameraInputs.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "colormanagement/QXCMConfig.h"
#include "colormanagement/QXColorProfile.h"
#include "colormanagement/QXPrimarySpaces.h"
#include "effect/QXLUTFile.h"

namespace qxres {
namespace {

namespace OCIO = OCIO_NAMESPACE;
namespace primary = qxcm::primary;

constexpr int kHLG = 0;
constexpr int kAP0 = 1;

// Transfer and gamut ids of the primary colour-space lists; README.md names the
// document behind each curve and gamut, and which ones stand in for another.
constexpr CameraInput kCameraInputs[] = {
    {"apple_log_to_rec709", 2, 23},                  // Apple Log, Rec.2020
    {"arri_logc3_to_rec709", 4, 4},                  // LogC3 (EI 800), ARRI Wide Gamut 3
    {"arri_logc4_to_rec709", 5, 5},                  // LogC4, ARRI Wide Gamut 4
    {"blackmagic_film_gen5_to_rec709", 6, 6},        // Film Gen 5, Blackmagic Wide Gamut
    {"canon_clog_bt709_to_rec709", 7, 22},           // Canon Log, Rec.709
    {"canon_clog2_cinema_gamut_to_rec709", 8, 7},    // Canon Log 2, Cinema Gamut
    {"canon_clog3_cinema_gamut_to_rec709", 9, 7},    // Canon Log 3, Cinema Gamut
    {"dji_dlog_to_rec709", 11, 10},                  // D-Log, D-Gamut
    {"dji_dlog_m_to_rec709", 13, 10},                // D-Log M (stands in: D-Log), D-Gamut
    {"fujifilm_flog_to_rec709", 14, 23},             // F-Log, F-Gamut (Rec.2020 primaries)
    {"fujifilm_flog2_to_rec709", 15, 23},            // F-Log2, F-Gamut
    {"nikon_nlog_to_rec709", 21, 23},                // N-Log, Rec.2020
    {"panasonic_vlog_vgamut_to_rec709", 22, 21},     // V-Log, V-Gamut
    {"red_log3g10_rwg_to_rec709", 25, 24},           // Log3G10, REDWideGamutRGB
    {"sony_slog2_sgamut_to_rec709", 27, 25},         // S-Log2, S-Gamut
    {"sony_slog3_sgamut3cine_to_rec709", 28, 27},    // S-Log3, S-Gamut3.Cine
    {"sony_hlg_bt2020_to_rec709", kHLG, 23},         // BT.2100 HLG, Rec.2020
};

}  // namespace

std::span<const CameraInput> cameraInputs() noexcept { return kCameraInputs; }

OCIO::TransformRcPtr acesToRec709Display() {
    auto look = OCIO::LookTransform::Create();
    look->setSrc("ACES2065-1");
    look->setDst("ACES2065-1");
    look->setLooks("ACES 1.3 Reference Gamut Compression");
    auto view = OCIO::DisplayViewTransform::Create();
    view->setSrc("ACES2065-1");
    view->setDisplay("Rec.1886 Rec.709 - Display");
    view->setView("ACES 1.0 - SDR Video");
    auto group = OCIO::GroupTransform::Create();
    group->appendTransform(look);
    group->appendTransform(view);
    return group;
}

struct CameraInputTransform::Impl {
    CameraInput input;
    primary::Curve<double> curve;
    cg::Matrix3 toAP0;
    OCIO::ConstCPUProcessorRcPtr display;

    void apply(float* rgb, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            float* p = rgb + 3 * i;
            cg::Vector3 linear;
            if (input.transfer == kHLG) {
                // BT.2100 inverse OETF and the OOTF of a 1,000 cd/m² display, with
                // 203 cd/m² (HLG reference white) as 1.0: diffuse white lands on
                // the scene-linear level of a diffuse white.
                float r = p[0], g = p[1], b = p[2];
                qxcm::hlgReferenceDecode(r, g, b);
                linear = {r, g, b};
            } else {
                for (int c = 0; c < 3; ++c) {
                    double x = p[c];
                    primary::decode(curve, x);
                    linear[std::size_t(c)] = x;
                }
            }
            const cg::Vector3 ap0 = cg::multiply(toAP0, linear);
            for (int c = 0; c < 3; ++c) p[c] = float(ap0[std::size_t(c)]);
        }
        OCIO::PackedImageDesc image(rgb, long(count), 1, 3);
        display->apply(image);
    }
};

CameraInputTransform::CameraInputTransform(const CameraInput& input) : m_impl(std::make_unique<Impl>()) {
    m_impl->input = input;
    if (input.transfer != kHLG) m_impl->curve = primary::transferCurve(input.transfer);
    m_impl->toAP0 = primary::gamutConversion(input.gamut, kAP0);

    m_impl->display = qxcm::detail::config()->getProcessor(acesToRec709Display())->getOptimizedCPUProcessor(
        OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32, OCIO::OPTIMIZATION_LOSSLESS);
}

CameraInputTransform::~CameraInputTransform() = default;
CameraInputTransform::CameraInputTransform(CameraInputTransform&&) noexcept = default;

void CameraInputTransform::apply(float* rgb, std::size_t count) const { m_impl->apply(rgb, count); }

std::array<float, 3> CameraInputTransform::apply(std::array<float, 3> rgb) const {
    m_impl->apply(rgb.data(), 1);
    return rgb;
}

std::vector<float> sampleLattice(const CameraInputTransform& transform, int side) {
    const std::size_t points = std::size_t(side) * std::size_t(side) * std::size_t(side);
    std::vector<float> rgb(points * 3);
    std::size_t i = 0;
    for (int b = 0; b < side; ++b)
        for (int g = 0; g < side; ++g)
            for (int r = 0; r < side; ++r, ++i) {
                rgb[3 * i] = float(r) / float(side - 1);
                rgb[3 * i + 1] = float(g) / float(side - 1);
                rgb[3 * i + 2] = float(b) / float(side - 1);
            }
    transform.apply(rgb.data(), points);
    std::vector<float> rgba(points * 4, 1.0f);
    for (std::size_t p = 0; p < points; ++p)
        for (std::size_t c = 0; c < 3; ++c) rgba[4 * p + c] = rgb[3 * p + c];
    return rgba;
}

float largestLatticeError(const CameraInputTransform& transform, const float* rgba, int side, int samples) {
    std::mt19937 random(20240613);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> colours(3 * std::size_t(samples));
    for (float& v : colours) v = unit(random);
    std::vector<float> direct = colours;
    transform.apply(direct.data(), std::size_t(samples));
    float largest = 0.0f;
    for (int i = 0; i < samples; ++i) {
        float looked[3];
        QXLUTSample(rgba, std::uint32_t(side), &colours[3 * std::size_t(i)], looked);
        for (int c = 0; c < 3; ++c) {
            const float error = std::fabs(looked[c] - direct[3 * std::size_t(i) + std::size_t(c)]);
            if (!std::isfinite(error)) return std::numeric_limits<float>::infinity();
            largest = std::max(largest, error);
        }
    }
    return largest;
}

}  // namespace qxres
