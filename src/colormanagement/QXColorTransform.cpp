// SPDX-License-Identifier: Apache-2.0
// Transform factories and CPU application.
#include "colormanagement/QXColorTransform.h"

#include "colormanagement/QXColorTransformImpl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace qxcm {
namespace OCIO = detail::OCIO;

namespace {

// Builds colour transforms from OpenColorIO processors and runs them over pixels on the CPU. The
// factories check their arguments, compose a text key and hand a list of stages to the shared
// immutable state, whose constructor derives a CPU processor per stage and decides whether the
// whole is a no-op. Applying then works block by block: unpremultiply, decode ACEScc if the source
// uses it, run the stages in order, encode ACEScc if the target uses it, and premultiply again.
constexpr const char* kACEScg = "ACEScg";
// Bounds the working memory that apply puts on the stack: 4096 pixels of four floats take 64 KiB,
// and the saved alphas another 16 KiB.
constexpr std::size_t kBlockPixels = 4096;

// ACEScc: both ends go through ACEScg and the curve is applied by the program.
const char* stageName(Space space) {
    const SpaceInfo& row = spaceInfo(space);
    return space == Space::ACEScc ? kACEScg : row.colorSpace;
}

inline float finiteOrZero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

// Replaces every non-finite component by 0, one whole pixel per vector step:
// x - x is 0 exactly for every finite x and NaN for NaN and infinities.
using Float4 = float __attribute__((vector_size(16)));
// The comparison works per component, so (0.5, NaN, inf, 1) becomes (0.5, 0, 0, 1). It relies on
// IEEE arithmetic: under finite-math compiler options x - x may be folded to 0 and nothing would
// be replaced.
void scrub(QXCompositeRGBA* pixels, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        Float4 v;
        std::memcpy(&v, &pixels[i], sizeof v);
        v = (v - v) == Float4{} ? v : Float4{};
        std::memcpy(&pixels[i], &v, sizeof v);
    }
}

}  // namespace

detail::TransformImpl::TransformImpl(std::string k, std::vector<OCIO::ConstProcessorRcPtr> stages, bool acesccIn, bool acesccOut)
    : key(std::move(k)), processors(std::move(stages)), acesccInput(acesccIn), acesccOutput(acesccOut) {
    // An ACEScc end rules out identity by itself, because its OpenColorIO stage may be an ACEScg
    // to ACEScg no-op while the curve still has to run.
    identity = !acesccInput && !acesccOutput;
    for (const auto& processor : processors) {
        auto cpu = processor->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32,
                                                       OCIO::OPTIMIZATION_LOSSLESS);
        if (!cpu->isNoOp()) identity = false;
        cpuProcessors.push_back(std::move(cpu));
    }
}

Transform Transform::identity() {
    // One shared instance, built on first use. With no stages and no ACEScc flags, the constructor
    // leaves it marked as identity.
    static const std::shared_ptr<const Impl> impl =
        std::make_shared<const Impl>(detail::keyPrefix() + "identity", std::vector<OCIO::ConstProcessorRcPtr>{},
                                     false, false);
    return Transform(impl);
}

Transform Transform::convert(Space from, Space to) {
    // Called only for their check of the identifiers. They must precede the equality test, or an
    // undefined space converted to itself would pass as the identity.
    spaceInfo(from);
    spaceInfo(to);
    if (from == to) return identity();
    std::string key = detail::keyPrefix() + "space:" + std::to_string(static_cast<std::uint32_t>(from)) + ":" +
                      std::to_string(static_cast<std::uint32_t>(to));
    const OCIO::ConstConfigRcPtr config = detail::config();
    std::vector<OCIO::ConstProcessorRcPtr> stages;
    stages.push_back(config->getProcessor(stageName(from), kACEScg));
    stages.push_back(config->getProcessor(kACEScg, stageName(to)));
    // The flags stand in for the curve that stageName leaves out of the stages: from ACEScc, the
    // first stage is ACEScg to ACEScg and apply decodes before it.
    return Transform(std::make_shared<const Impl>(std::move(key), std::move(stages), from == Space::ACEScc,
                                                  to == Space::ACEScc));
}

namespace {

// working's ACEScg -> [ACES 1.3 reference gamut compression] -> display/view.
OCIO::GroupTransformRcPtr displayGroup(Space working, Output output, bool referenceGamutCompression) {
    // The working space is only checked here. The group starts at ACEScg, so callers must put a
    // stage from the working space to ACEScg in front of it.
    spaceInfo(working);
    const OutputInfo& row = outputInfo(output);
    auto group = OCIO::GroupTransform::Create();
    if (referenceGamutCompression) {
        auto look = OCIO::LookTransform::Create();
        look->setSrc(kACEScg);
        look->setDst(kACEScg);
        look->setLooks("ACES 1.3 Reference Gamut Compression");
        group->appendTransform(look);
    }
    auto displayView = OCIO::DisplayViewTransform::Create();
    displayView->setSrc(kACEScg);
    displayView->setDisplay(row.display);
    displayView->setView(row.view);
    group->appendTransform(displayView);
    return group;
}

std::string displayKey(Space working, Output output, bool referenceGamutCompression) {
    return detail::keyPrefix() + "display:" + std::to_string(static_cast<std::uint32_t>(working)) + ":" +
           std::to_string(static_cast<std::uint32_t>(output)) + ":" + (referenceGamutCompression ? "1" : "0");
}

// The steps of the display group as OpenColorIO optimises them, the last one left
// out and colour held at 0 in its place, when that last step is the power 1/gamma
// on colour held at 0 (alpha untouched); null otherwise.
OCIO::GroupTransformRcPtr withoutEncoding(const OCIO::ConstProcessorRcPtr& display, double gamma) {
    // Expands the processor into its individual steps, so that the last one can be inspected and
    // dropped.
    const OCIO::GroupTransformRcPtr steps = display->createGroupTransform();
    const int count = steps->getNumTransforms();
    if (count < 1) return nullptr;
    auto power = OCIO::DynamicPtrCast<const OCIO::ExponentTransform>(steps->getTransform(count - 1));
    if (!power || power->getNegativeStyle() != OCIO::NEGATIVE_CLAMP) return nullptr;
    double value[4];
    power->getValue(value);
    const bool inverse = power->getDirection() == OCIO::TRANSFORM_DIR_INVERSE;
    if (value[3] != 1.0) return nullptr;
    for (int c = 0; c < 3; ++c) {
        // The power can be stored either way: for gamma 2, an inverse step holds 2 and a forward
        // step holds 0.5, as 0.5 * 2 == 1. The match is exact, and the negated test also rejects
        // NaN.
        if (!(inverse ? value[c] == gamma : value[c] * gamma == 1.0)) return nullptr;
    }
    auto light = OCIO::GroupTransform::Create();
    for (int i = 0; i + 1 < count; ++i) light->appendTransform(steps->getTransform(i)->createEditableCopy());
    // Takes over the clamp of the dropped power. Only the lower bound is set, so -0.2 becomes 0
    // while 3.0 stays 3.0.
    auto floor = OCIO::RangeTransform::Create();
    floor->setStyle(OCIO::RANGE_CLAMP);
    floor->setMinInValue(0.0);
    floor->setMinOutValue(0.0);
    light->appendTransform(floor);
    return light;
}

}  // namespace

Transform Transform::display(Space working, Output output, bool referenceGamutCompression) {
    const OCIO::GroupTransformRcPtr group = displayGroup(working, output, referenceGamutCompression);
    const OCIO::ConstConfigRcPtr config = detail::config();
    std::vector<OCIO::ConstProcessorRcPtr> stages;
    stages.push_back(config->getProcessor(stageName(working), kACEScg));
    stages.push_back(config->getProcessor(group));
    return Transform(std::make_shared<const Impl>(displayKey(working, output, referenceGamutCompression),
                                                  std::move(stages), working == Space::ACEScc, false));
}

Transform Transform::displayLight(Space working, Output output, bool referenceGamutCompression, double gamma) {
    const OCIO::GroupTransformRcPtr group = displayGroup(working, output, referenceGamutCompression);
    const OCIO::ConstConfigRcPtr config = detail::config();
    // This first processor serves only to obtain the steps; the stage that runs is built below
    // from the shortened group.
    const OCIO::GroupTransformRcPtr light = withoutEncoding(config->getProcessor(group), gamma);
    if (!light) throw std::invalid_argument("Output transform does not end in its display encoding");
    std::vector<OCIO::ConstProcessorRcPtr> stages;
    stages.push_back(config->getProcessor(stageName(working), kACEScg));
    stages.push_back(config->getProcessor(light));
    std::ostringstream power;
    // 17 significant digits tell any two doubles apart, so different gammas never share a key.
    power << std::setprecision(17) << gamma;
    return Transform(std::make_shared<const Impl>(displayKey(working, output, referenceGamutCompression) +
                                                      ":light:" + power.str(),
                                                  std::move(stages), working == Space::ACEScc, false));
}

bool Transform::isIdentity() const noexcept { return m_impl->identity; }
const std::string& Transform::key() const noexcept { return m_impl->key; }

float acesccDecode(float x) noexcept {
    // The break is compared in single precision: -0.30136988f is the float nearest
    // (9.72 - 15) / 17.52, and that value itself decodes on the upper branch.
    constexpr float kBreak = static_cast<float>((9.72 - 15.0) / 17.52);
    const double v = std::exp2(17.52 * static_cast<double>(x) - 9.72);
    // Linear segment near black. At the break v is 2^-15 and (2^-15 - 2^-16) * 2 is 2^-15 again,
    // so the branches meet. Inputs below about -0.3584 decode to small negatives, never under
    // -2^-15.
    if (x < kBreak) return static_cast<float>((v - std::exp2(-16.0)) * 2.0);
    // Caps the result at 65504, the largest half-float value, even when the power overflows to
    // infinity.
    return static_cast<float>(std::min(v, 65504.0));
}

float acesccEncode(float x) noexcept {
    // Zero and negatives share the code of black, about -0.3584, so the negatives acesccDecode can
    // return do not survive a round trip. It equals the linear segment at 0, where log2(2^-16) is
    // -16.
    if (x <= 0.0f) return static_cast<float>((-16.0 + 9.72) / 17.52);
    const double xd = x;
    const double y = xd < std::exp2(-15.0) ? std::exp2(-16.0) + xd * 0.5 : xd;
    return static_cast<float>((std::log2(y) + 9.72) / 17.52);
}

void Transform::apply(std::span<QXCompositeRGBA> pixels, Alpha alpha) const {
    if (alpha != Alpha::Straight && alpha != Alpha::Premultiplied) {
        throw std::invalid_argument("Unknown alpha representation");
    }
    const Impl& impl = *m_impl;
    if (impl.identity || pixels.empty()) return;
    const bool premultiplied = alpha == Alpha::Premultiplied;

    // Working memory belongs to the call, so one transform serves many threads.
    std::array<QXCompositeRGBA, kBlockPixels> block;
    std::array<float, kBlockPixels> alphas;

    // Pixels are written back only after a block has passed every stage. If OpenColorIO throws,
    // earlier blocks are already converted and the current and later ones are untouched. For
    // example, 10000 pixels run as 4096, 4096 and 1808.
    for (std::size_t start = 0; start < pixels.size(); start += kBlockPixels) {
        const std::size_t count = std::min(kBlockPixels, pixels.size() - start);
        QXCompositeRGBA* source = pixels.data() + start;

        for (std::size_t i = 0; i < count; ++i) {
            const float a = finiteOrZero(source[i].a);
            alphas[i] = a;
            float r = finiteOrZero(source[i].r), g = finiteOrZero(source[i].g), b = finiteOrZero(source[i].b);
            if (premultiplied) {
                // The floor avoids dividing by zero or a negative alpha. With alpha 0, a red of
                // 0.5 becomes 50000 here and returns to 0 when multiplied by alpha at the end.
                const float divisor = std::max(a, 0.00001f);
                // Dividing a large value by a small alpha can overflow to infinity, hence the
                // second check.
                r = finiteOrZero(r / divisor);
                g = finiteOrZero(g / divisor);
                b = finiteOrZero(b / divisor);
            }
            // The curve is not linear, so it must act on colour already divided by alpha.
            if (impl.acesccInput) {
                r = acesccDecode(r);
                g = acesccDecode(g);
                b = acesccDecode(b);
            }
            // OpenColorIO never sees the real alpha.
            block[i] = {r, g, b, 1.0f};
        }

        // Describes the block as an image one row high, with four float channels. The processors
        // work in place, each reading what the one before it left.
        OCIO::PackedImageDesc desc(block.data(), static_cast<long>(count), 1, 4);
        for (const auto& cpu : impl.cpuProcessors) {
            cpu->apply(desc);
            scrub(block.data(), count);
        }

        for (std::size_t i = 0; i < count; ++i) {
            QXCompositeRGBA p = block[i];
            if (impl.acesccOutput) {
                p.r = acesccEncode(p.r);
                p.g = acesccEncode(p.g);
                p.b = acesccEncode(p.b);
            }
            const float a = alphas[i];
            if (premultiplied) {
                // The product can overflow when alpha exceeds 1, so it is checked again. The
                // straight branch needs no check, since scrub and the encoder leave finite values.
                source[i] = {finiteOrZero(p.r * a), finiteOrZero(p.g * a), finiteOrZero(p.b * a), a};
            } else {
                source[i] = {p.r, p.g, p.b, a};
            }
        }
    }
}

}  // namespace qxcm
