// SPDX-License-Identifier: Apache-2.0
// Self-test check of the frame counting behind the film grain key: NTSC frames
// counted exactly from a clip start that is not a whole frame, hold blocks floored
// for negative indices, and a time just before zero in frame -1.
#include <cmath>

#include "effect/QXFrameIndex.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

void QXDiagnosticsFilmFrames(Context& context) {
    const ns::Time ntsc = ns::Time::make(1001, 30000);
    const ns::Time start = ns::Time::make(17, 3);
    bool exact = true;
    bool holds = true;
    for (int i = -12; i <= 12; ++i) {
        // t = s + i * d, kept exact on the common timescale 30000.
        const ns::Time time = ns::add(start, ns::Time::make(std::int64_t(i) * 1001, 30000));
        const std::int64_t index = QXFrameIndex(time, start, ntsc);
        exact = exact && index == i;
        for (int hold = 1; hold <= 5; ++hold) {
            holds = holds && QXFilmHoldBlock(index, hold) ==
                                 static_cast<std::int64_t>(std::floor(double(i) / double(hold)));
        }
    }
    Comparisons c;
    c.holds("exactSignedIndices", exact);
    c.holds("holdBlocksFloor", holds);
    c.equal("indexJustBeforeZero",
            static_cast<long long>(QXFrameIndex(ns::Time::make(-1, 1000000), ns::Time::zero(), ntsc)), -1LL);
    context.record("grain-exact-ntsc-signed-frame-and-hold", c);
}

}  // namespace qx::diagnostics
