// SPDX-License-Identifier: Apache-2.0
// The render fixture of the layer check groups: how it compares alpha, how it
// reaches uniform lanes by catalogue key, and what a full render that fails on the
// GPU leaves in the report.
#include "selftest/QXDiagnosticFrames.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "QXTestSupport.h"
#include "effect/QXColorTables.h"
#include "effect/QXToolState.h"
#include "metal/MTLFaults.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {
// Declared here so the render test can run this group directly on its own context before asking
// for the frames.
void QXDiagnosticsMetal(Context& context);
}

namespace {

using qx::diagnostics::HalfReadback;

// Half-float bit patterns: 0x3C00 is 1.0, 0x3800 is 0.5, 0x8000 has only the sign bit set, and
// 0x7E00 has a full exponent with a nonzero fraction.
constexpr std::uint16_t kOne = 0x3C00, kHalf = 0x3800, kNegZero = 0x8000, kNaN = 0x7E00;

TEST(QXDiagnosticFrames, AlphaIsComparedAsHalfFloats) {
    // Four halves make a pixel, alpha last. Comparing raw bits would get two rows wrong: 0x8000
    // and 0 differ in bits yet match, while identical NaN bits must not. kOne + 1 is 0x3C01, about
    // 1.00098, so there is no tolerance. In the last row the first alphas agree and only the
    // length differs.
    const struct {
        const char* what;
        HalfReadback a, b;
        bool same;
    } cases[] = {
        {"colour may differ", {kOne, 0, 0, kHalf}, {0, kOne, kHalf, kHalf}, true},
        {"negative zero equals zero", {0, 0, 0, kNegZero}, {0, 0, 0, 0}, true},
        {"a NaN equals nothing, itself included", {0, 0, 0, kNaN}, {0, 0, 0, kNaN}, false},
        {"one step apart", {0, 0, 0, kOne}, {0, 0, 0, kOne + 1}, false},
        {"sizes differ", {0, 0, 0, kOne}, {0, 0, 0, kOne, 0, 0, 0, kOne}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qx::diagnostics::sameAlpha(c.a, c.b), c.same);
    }
}

TEST(QXDiagnosticFrames, UniformLanesByKeyAndUnknownKeysAreDriverFaults) {
    QXUniforms u{};
    QXDefaultUniforms(&u);
    qx::diagnostics::setUniform(u, "grade1_0", 210);
    // Reading the field itself as well as the getter catches a setter and getter that agree on the
    // wrong lane.
    EXPECT_EQ(u.colorGradingHueSatA.x, 210.0f);
    EXPECT_EQ(qx::diagnostics::uniformValue(u, "grade1_0"), 210.0f);
    qx::diagnostics::setSection(u, "hsl", false);
    EXPECT_EQ(u.hslSectionEnabled, 0.0f);
    EXPECT_THROW(qx::diagnostics::setUniform(u, "grade9_9", 1), std::out_of_range);
    EXPECT_THROW(qx::diagnostics::setSection(u, "unknown", true), std::out_of_range);
}

TEST(QXDiagnosticFrames, AFullRenderThatFailsOnTheGPUStopsTheRunWithTheRenderersText) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    mtl::faults::reset();
    const qxtest::TemporaryFolder folder("qx-diagnostic-frames");
    qx::diagnostics::Run run(nullptr);
    qx::diagnostics::Context context(run, folder.path());
    qx::diagnostics::QXDiagnosticsMetal(context);
    qx::diagnostics::QXDiagnosticFrames& frames = qx::diagnostics::diagnosticFrames(context);
    ASSERT_TRUE(run.pass());

    // Planted only after the setup has passed, so the fault meets the render under test and not
    // the setup's own GPU work.
    mtl::faults::failCommandBuffer(1, 7);
    EXPECT_THROW(frames.fullRender(run, "planted-render", qx::diagnostics::insertionUniforms(),
                                   qx::diagnostics::emptyToolDocument()),
                 qx::diagnostics::DiagnosticException);
    // Cleared before the report is examined, so a failing expectation below cannot leave the fault
    // armed for later tests.
    mtl::faults::reset();
    const ns::Dictionary& last = run.results().back();
    EXPECT_EQ(last.at("name"), ns::Value("planted-render"));
    EXPECT_EQ(last.at("pass"), ns::Value(false));
    EXPECT_FALSE(last.at("error").string().empty());
    // The text must come from the failed render, not from the placeholder used when no error is
    // described.
    EXPECT_NE(last.at("error"), ns::Value(qx::diagnostics::kNoErrorDescription));
    EXPECT_FALSE(run.pass());
}

}  // namespace

