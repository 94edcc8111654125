// SPDX-License-Identifier: Apache-2.0
// QXColorProfile: a conversion between two explicit RGB colour spaces, for the spaces
// that the OpenColorIO transforms do not cover (host spaces of any ICC origin, and
// the display encodings in which the output transforms deliver their code values).
// QXCreateCMSOutputColorSpace gives the space of each output's code values.
//
// No method lets an exception escape: failures are error values of domain
// "com.quilo.huedeck.profile", code 1, with the Chinese messages the user sees.
#pragma once

#include "colormanagement/QXColorSpaces.h"
#include "colorsync/CGColorSpace.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr const char* kQXColorProfileErrorDomain = "com.quilo.huedeck.profile";

// The colour space in which the code values of an output are encoded; null for a
// value outside 1..10.
cg::ColorSpaceRef QXCreateCMSOutputColorSpace(qxcm::Output output);
// The power whose decoding alone takes the output's codes into extended linear
// sRGB (outputs of Rec.709 primaries and D65 white with a pure power curve: the
// Rec.709 outputs, 2.4); 0 for the others.
double QXCMSOutputLinearSRGBPower(qxcm::Output output);

class QXColorProfile {
public:
    static std::shared_ptr<QXColorProfile> initWithSource(const cg::ColorSpaceRef& source,
                                                          const cg::ColorSpaceRef& target, qx::Error* error);
    // The profile from an output's code values into `target`. The HLG output (7) is
    // decoded by the reference HLG decode into extended linear Rec.2020 first.
    static std::shared_ptr<QXColorProfile> initWithDisplayOutput(std::uint32_t output, const cg::ColorSpaceRef& target,
                                                                 qx::Error* error);

    const cg::ColorSpaceRef& source() const noexcept { return m_source; }
    const cg::ColorSpaceRef& target() const noexcept { return m_target; }
    // The space the conversion starts from: the HLG reference space, or the source.
    const cg::ColorSpaceRef& conversionSource() const noexcept {
        return m_conversionSource ? m_conversionSource : m_source;
    }
    bool identity() const noexcept { return m_identity; }
    bool decodeHLG() const noexcept { return m_decodeHLG; }
    const std::string& key() const noexcept { return m_key; }
    const ns::Bytes& sourceDescription() const noexcept { return m_sourceDescription; }
    const ns::Bytes& targetDescription() const noexcept { return m_targetDescription; }

    // Converts a copy of the pixels. `alpha` is 0 (straight) or 1 (premultiplied);
    // `budget` bounds the copies (32 bytes a pixel) and the estimated working set (96);
    // `cancelled` may be null.
    std::optional<std::vector<QXCompositeRGBA>> convertPixels(std::span<const QXCompositeRGBA> pixels,
                                                              std::int32_t alpha, std::uint64_t budget,
                                                              const std::atomic<bool>* cancelled,
                                                              qx::Error* error) const;

    QXColorProfile(const QXColorProfile&) = delete;
    QXColorProfile& operator=(const QXColorProfile&) = delete;

private:
    QXColorProfile() = default;
    std::optional<std::vector<QXCompositeRGBA>> convertLocked(std::span<const QXCompositeRGBA> pixels, bool premultiplied,
                                                              const std::atomic<bool>* cancelled,
                                                              qx::Error* error) const;

    cg::ColorSpaceRef m_source;
    cg::ColorSpaceRef m_target;
    cg::ColorSpaceRef m_conversionSource;
    bool m_identity = false;
    bool m_decodeHLG = false;
    std::string m_key;
    ns::Bytes m_sourceDescription;
    ns::Bytes m_targetDescription;
    mutable std::mutex m_mutex;
};

namespace qxcm {
// The HLG reference decode of one pixel's colour: BT.2100 inverse OETF, then the OOTF
// of a 1,000 cd/m2 display (system gamma 1.2), scaled so that 203 cd/m2 is 1.0.
void hlgReferenceDecode(float& r, float& g, float& b) noexcept;
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string fingerprint(const ns::Bytes& description);
}  // namespace qxcm
