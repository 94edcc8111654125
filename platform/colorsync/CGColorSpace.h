// SPDX-License-Identifier: Apache-2.0
// cg::ColorSpace: the stand-in for Core Graphics colour spaces and for the platform's
// conversion between them (what Core Image and ColorSync do on macOS).
//
// A colour space is immutable and shared by handle. Kinds: the system's named spaces
// (written from their published primaries, white points and transfer functions),
// calibrated RGB (white point, per-channel gamma, RGB-to-XYZ matrix), ICC profiles
// from outside (read and converted by lcms2), and the device RGB and grey spaces.
//
// Conversions run on linear light through CIE XYZ relative to the ICC D50 white,
// with Bradford adaptation from each space's white, so a white maps to white. They
// are unbounded: values outside [0, 1] and negative values pass, every transfer curve
// being continued by odd symmetry (sign-mirrored) for negative values. PQ encodes
// absolute light with 203 cd/m2 (BT.2408 reference white) as 1.0, the same scale as
// the HLG reference decode; HLG is the BT.2100 curve with the OOTF of a 1,000 cd/m2
// display, 203 cd/m2 again at 1.0.
#pragma once

#include "foundation/NSValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cg {

class ColorSpace;
using ColorSpaceRef = std::shared_ptr<const ColorSpace>;

enum class ColorSpaceModel { Unknown = -1, Monochrome = 0, RGB = 1 };

// Names of the system's colour spaces (the CFString values the platform uses).
inline constexpr const char* kCGColorSpaceSRGB = "kCGColorSpaceSRGB";
inline constexpr const char* kCGColorSpaceExtendedSRGB = "kCGColorSpaceExtendedSRGB";
inline constexpr const char* kCGColorSpaceLinearSRGB = "kCGColorSpaceLinearSRGB";
inline constexpr const char* kCGColorSpaceExtendedLinearSRGB = "kCGColorSpaceExtendedLinearSRGB";
inline constexpr const char* kCGColorSpaceDisplayP3 = "kCGColorSpaceDisplayP3";
inline constexpr const char* kCGColorSpaceExtendedLinearDisplayP3 = "kCGColorSpaceExtendedLinearDisplayP3";
inline constexpr const char* kCGColorSpaceDCIP3 = "kCGColorSpaceDCIP3";
inline constexpr const char* kCGColorSpaceITUR_709 = "kCGColorSpaceITUR_709";
inline constexpr const char* kCGColorSpaceITUR_2020 = "kCGColorSpaceITUR_2020";
inline constexpr const char* kCGColorSpaceExtendedLinearITUR_2020 = "kCGColorSpaceExtendedLinearITUR_2020";
inline constexpr const char* kCGColorSpaceITUR_2100_PQ = "kCGColorSpaceITUR_2100_PQ";
inline constexpr const char* kCGColorSpaceITUR_2100_HLG = "kCGColorSpaceITUR_2100_HLG";
inline constexpr const char* kCGColorSpaceACESCGLinear = "kCGColorSpaceACESCGLinear";
inline constexpr const char* kCGColorSpaceGenericGrayGamma2_2 = "kCGColorSpaceGenericGrayGamma2_2";
inline constexpr const char* kCGColorSpaceLinearGray = "kCGColorSpaceLinearGray";

// Null for an unknown name.
ColorSpaceRef CGColorSpaceCreateWithName(std::string_view name);
// whitePoint: XYZ of the white (Y = 1); blackPoint may be null; gamma per channel;
// matrix: RGB to XYZ, column by column (Xr, Yr, Zr, Xg, Yg, Zg, Xb, Yb, Zb).
// Null when the white or a gamma is not positive and finite.
ColorSpaceRef CGColorSpaceCreateCalibratedRGB(const double whitePoint[3], const double blackPoint[3],
                                              const double gamma[3], const double matrix[9]);
// Null when lcms2 cannot read the profile or it is neither RGB nor grey.
ColorSpaceRef CGColorSpaceCreateWithICCData(const void* bytes, std::size_t length);
ColorSpaceRef CGColorSpaceCreateDeviceRGB();
ColorSpaceRef CGColorSpaceCreateDeviceGray();

ColorSpaceModel CGColorSpaceGetModel(const ColorSpaceRef& space);
// The space's description as a property list (name, parameters or ICC data); nil
// for a null space.
ns::Value CGColorSpaceCopyPropertyList(const ColorSpaceRef& space);
// Equal content (CFEqual); two null handles are not equal.
bool CFEqual(const ColorSpaceRef& a, const ColorSpaceRef& b);

// Converts packed RGBA float pixels from `source` to `target` in place; alpha is
// carried unchanged. Both spaces must be RGB and neither the device space; returns
// false otherwise (nothing is written then).
bool CGConvertPixels(const ColorSpaceRef& source, const ColorSpaceRef& target, float* rgba, std::size_t count);

// The conversion of CGConvertPixels between two spaces, set up once (matrices,
// curve tables, ICC transforms) and then applied to any number of pixels, from any
// number of threads at once. The same bits as CGConvertPixels.
class ColorConversionInfo;
using ColorConversionInfoRef = std::shared_ptr<const ColorConversionInfo>;
// Null when CGConvertPixels would refuse the pair (nothing to convert then).
ColorConversionInfoRef CGColorConversionInfoCreate(const ColorSpaceRef& source, const ColorSpaceRef& target);
// Packed RGBA float pixels in place; alpha is carried unchanged.
void CGColorConversionInfoConvertPixels(const ColorConversionInfo& info, float* rgba, std::size_t count);
// The same conversion on planes: pixel i is (red[i], green[i], blue[i]), in place.
void CGColorConversionInfoConvertPlanes(const ColorConversionInfo& info, float* red, float* green, float* blue,
                                        std::size_t count);

class ColorSpace {
public:
    enum class Kind { Named, Calibrated, ICC, DeviceRGB, DeviceGray };
    enum class Transfer { Linear, SRGB, BT709, Gamma, PQ, HLG };

    Kind kind() const noexcept { return m_kind; }
    ColorSpaceModel model() const noexcept { return m_model; }
    const std::string& name() const noexcept { return m_name; }

    // Internal to the layer: the definition of a parametric space.
    struct Parametric {
        std::array<double, 9> toXYZ{};  // row-major, relative to the space's own white
        std::array<double, 3> white{};  // XYZ, Y = 1
        std::array<double, 3> black{};
        std::array<double, 3> gamma{1, 1, 1};
        Transfer transfer = Transfer::Linear;
    };
    const Parametric& parametric() const noexcept { return m_parametric; }
    const std::vector<std::uint8_t>& iccData() const noexcept { return m_icc; }

    ColorSpace(Kind kind, ColorSpaceModel model, std::string name, Parametric parametric,
               std::vector<std::uint8_t> icc);

private:
    Kind m_kind;
    ColorSpaceModel m_model;
    std::string m_name;
    Parametric m_parametric;
    std::vector<std::uint8_t> m_icc;
};

}  // namespace cg
