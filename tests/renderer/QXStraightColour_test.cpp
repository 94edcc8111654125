// SPDX-License-Identifier: Apache-2.0
// The host's premultiplied colour made straight as the base pass's working
// texture holds it: a quotient beyond the half range is held to it in each
// channel when the working texture has half floats (else it would be stored as
// an infinity), and kept as it is in a float working texture; the host's own
// infinities and NaN pass. In the portable form and in the F16C one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metal/MTLCPUFeatures.h"
#include "renderer/kernels/QXStraightColour.h"

namespace {

using mtl::rows::Pixels8;

TEST(QXStraightColour, AQuotientBeyondTheHalfRangeIsHeldInEachChannel) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float premultiplied, alpha;
        float half, full;  // the straight colour in a half and in a float working texture
    } cases[] = {
        {"65504 under alpha 0.5", 65504.0f, 0.5f, 65504.0f, 131008.0f},
        {"-65504 under alpha 0.25", -65504.0f, 0.25f, -65504.0f, -262016.0f},
        {"an infinity", inf, 0.5f, inf, inf},
        {"within the range", 3.0f, 0.5f, 6.0f, 6.0f},
    };
    for (const bool f16c : {false, true}) {
        if (f16c && !mtl::cpu::has(mtl::cpu::F16C)) continue;
        for (const Case& c : cases)
            for (int channel = 0; channel < 3; ++channel)
                for (const bool halfWorking : {true, false}) {
                    Pixels8 p{};
                    mtl::rows::f32x8* channels[3] = {&p.r, &p.g, &p.b};
                    // The other channels hold 0.125 (0.25 straight) in every lane.
                    for (mtl::rows::f32x8* v : channels) *v = mtl::rows::f32x8{} + 0.125f;
                    *channels[channel] = mtl::rows::f32x8{} + c.premultiplied;
                    p.a = mtl::rows::f32x8{} + c.alpha;
                    qx::kernels::divideByAlpha(p, halfWorking, f16c);
                    const float expected = halfWorking ? c.half : c.full;
                    for (int lane = 0; lane < 8; ++lane) {
                        for (int k = 0; k < 3; ++k)
                            EXPECT_EQ((*channels[k])[lane], k == channel ? expected : 0.125f / c.alpha)
                                << c.name << ", channel " << channel << ", lane " << lane << ", "
                                << (halfWorking ? "half" : "float") << " working texture" << (f16c ? ", F16C" : "");
                        EXPECT_EQ(p.a[lane], c.alpha);
                    }
                }
    }
}

}  // namespace
