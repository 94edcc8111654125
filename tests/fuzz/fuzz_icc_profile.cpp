// SPDX-License-Identifier: Apache-2.0
// ICC profiles from outside (a host's colour space): the bytes either make no space
// or an RGB or grey space whose description, conversions of a few pixels to and from
// a named space, and colour profile are made without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "colormanagement/QXColorProfile.h"
#include "colorsync/CGColorSpace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const cg::ColorSpaceRef space = cg::CGColorSpaceCreateWithICCData(data, size);
    if (!space) return 0;
    if (cg::CGColorSpaceCopyPropertyList(space).isNil()) std::abort();
    if (!cg::CFEqual(space, space)) std::abort();
    const cg::ColorSpaceRef named = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceITUR_2020);
    float pixels[] = {0, 0, 0, 1, 1, 1, 1, 1, 0.25f, 0.5f, 0.75f, 0.5f, -0.5f, 2, 1e30f, 1};
    (void)cg::CGConvertPixels(space, named, pixels, 4);
    (void)cg::CGConvertPixels(named, space, pixels, 4);
    qx::Error error;
    if (const auto profile = QXColorProfile::initWithSource(space, named, &error)) {
        const QXCompositeRGBA rgba[] = {{0.1f, 0.2f, 0.3f, 1}, {1, 0, 0, 0.5f}};
        (void)profile->convertPixels(rgba, 1, std::uint64_t{1} << 20, nullptr, &error);
    }
    return 0;
}
