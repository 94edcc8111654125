// SPDX-License-Identifier: Apache-2.0
// The primary colour-space maths: every transfer against its maker's published code
// values and OpenColorIO's built-in transforms, inverse after forward, every gamut
// against an exact rational derivation, the grade's terms on grey, neutral grades as
// an exact identity, and the four kernels bit for bit against the scalar reference.
#include "renderer/QXPrimaryMath.h"

#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MTLTestSupport.h"
#include "QXTestSupport.h"
#include "effect/QXModel.h"
#include "effect/QXUniforms.h"
#include "selftest/QXCSTReference.h"

namespace OCIO = OCIO_NAMESPACE;
namespace spaces = qxcm::primary;
namespace qx_primary_math_test {

using namespace qx::primary;

namespace {

float encoded(std::int32_t id, float linear) {
    float x = linear;
    spaces::encode(spaces::transferCurve(id).as<float>(), x);
    return x;
}
float decoded(std::int32_t id, float code) {
    float x = code;
    spaces::decode(spaces::transferCurve(id).as<float>(), x);
    return x;
}

std::vector<std::int32_t> allTransfers() {
    std::vector<std::int32_t> ids;
    for (const QXCMOption& o : QXCMSceneSpaces()) ids.push_back(o.id);
    for (const QXCMOption& o : QXCMDisplaySpaces()) ids.push_back(o.id);
    return ids;
}

// Code values the makers and standards publish (18 % grey and the other points
// each document tabulates), through the float form the kernels run.
TEST(QXPrimaryMath, PublishedCodeValues) {
    const double tenBit = 0.5 / 1023.0;  // figures published as rounded 10-bit codes
    const struct {
        std::int32_t id;
        double linear, code, tolerance;
    } points[] = {
        {1, 0.18, 0.4135884, 1e-6},            {1, 0.0, 0.0729055341958355, 1e-7},
        {2, 0.18, 0.4882725, 1e-6},            {4, 0.18, 0.3910068, 1e-6},
        {4, 0.0, 0.092809, 1e-7},              {5, 0.18, 0.2783958, 1e-6},
        {5, 0.0, 95.0 / 1023.0, 1e-6},         {6, 0.18, 0.3835616, 1e-6},
        {6, 0.0, 0.09246575342465753, 1e-6},   {7, 0.18, 0.3433897, 1e-6},
        {8, 0.18, 0.3982547, 1e-6},            {9, 0.18, 0.3433894, 1e-6},
        {10, 0.18, 0.3360433, 1e-6},           {10, 0.0, 0.0, 1e-7},
        {11, 0.18, 0.3987645, 1e-6},           {11, 0.0, 0.0929, 1e-7},
        {14, 0.18, 470.0 / 1023.0, tenBit},    {14, 0.9, 705.0 / 1023.0, tenBit},
        {14, 0.0, 95.0 / 1023.0, tenBit},      {14, 0.18, 0.4593184, 1e-6},
        {15, 0.18, 400.0 / 1023.0, tenBit},    {15, 0.9, 570.0 / 1023.0, tenBit},
        {15, 0.18, 0.3910072, 1e-6},           {19, 0.18, 0.4353139, 1e-6},
        {21, 0.18, 0.3636677, 1e-6},           {22, 0.18, 433.0 / 1023.0, tenBit},
        {22, 0.0, 0.125, 1e-7},                {25, 0.18, 1.0 / 3.0, 1e-6},
        {25, -0.01, 0.0, 1e-7},                {27, 0.18, 0.3395325, 1e-6},
        {28, 0.18, 420.0 / 1023.0, 1e-6},      {28, 0.9, 598.0 / 1023.0, tenBit},
        {28, 0.0, 95.0 / 1023.0, 1e-6},        {1001, 0.18, 0.4587, 1e-4},
        {1002, 0.18, 0.4894, 1e-4},            {1003, 0.18, 0.5171, 1e-4},
        {20, 0.18, 0.18, 1e-8},                {99, -3.5, -3.5, 0.0},
    };
    for (const auto& p : points) {
        EXPECT_NEAR(encoded(p.id, float(p.linear)), p.code, p.tolerance) << "transfer " << p.id << " at " << p.linear;
        EXPECT_NEAR(decoded(p.id, float(p.code)), p.linear, std::max(p.tolerance * 20.0, 2e-6))
            << "transfer " << p.id << " from " << p.code;
    }
}

// The curves OpenColorIO 2.1.2 carries as built-ins, decoded on grey (the built-ins'
// gamut matrices keep neutrals neutral), and the LogCamera curves whose constants
// the configuration shares, through OpenColorIO's own LogCamera transform.
// OpenColorIO 2.1.2 holds the Canon decodes to code values 0 to 1 (outside, it
// returns the end values); our curves continue, so Canon is compared inside only.
TEST(QXPrimaryMath, MatchesOpenColorIOBuiltins) {
    auto config = OCIO::Config::CreateRaw();
    auto builtin = [](const char* style, OCIO::TransformDirection d = OCIO::TRANSFORM_DIR_FORWARD) {
        auto t = OCIO::BuiltinTransform::Create();
        t->setStyle(style);
        t->setDirection(d);
        return t;
    };
    std::map<std::int32_t, OCIO::TransformRcPtr> oracles;
    {
        auto acescct = OCIO::GroupTransform::Create();
        acescct->appendTransform(builtin("ACEScct_to_ACES2065-1"));
        acescct->appendTransform(builtin("ACEScg_to_ACES2065-1", OCIO::TRANSFORM_DIR_INVERSE));
        oracles[1] = acescct;
    }
    oracles[4] = builtin("ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1");
    oracles[8] = builtin("CANON_CLOG2-CGAMUT_to_ACES2065-1");
    oracles[9] = builtin("CANON_CLOG3-CGAMUT_to_ACES2065-1");
    oracles[22] = builtin("PANASONIC_VLOG-VGAMUT_to_ACES2065-1");
    oracles[25] = builtin("RED_LOG3G10-RWG_to_ACES2065-1");
    oracles[28] = builtin("SONY_SLOG3-SGAMUT3_to_ACES2065-1");
    const std::pair<std::int32_t, const spaces::LogCameraConstants*> logCameras[] = {
        {5, &spaces::arriLogC4Constants()},
        {6, &spaces::blackmagicFilmGen5Constants()},
        {10, &spaces::davinciIntermediateConstants()},
    };
    for (const auto& [id, k] : logCameras) {
        const double br[3] = {k->linSideBreak, k->linSideBreak, k->linSideBreak};
        auto t = OCIO::LogCameraTransform::Create(br);
        t->setBase(k->base);
        const double ls[3] = {k->logSideSlope, k->logSideSlope, k->logSideSlope};
        const double lo[3] = {k->logSideOffset, k->logSideOffset, k->logSideOffset};
        const double ns[3] = {k->linSideSlope, k->linSideSlope, k->linSideSlope};
        const double no[3] = {k->linSideOffset, k->linSideOffset, k->linSideOffset};
        const double s[3] = {k->linearSlope, k->linearSlope, k->linearSlope};
        t->setLogSideSlopeValue(ls);
        t->setLogSideOffsetValue(lo);
        t->setLinSideSlopeValue(ns);
        t->setLinSideOffsetValue(no);
        t->setLinearSlopeValue(s);
        t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
        oracles[id] = t;
    }
    for (const auto& [id, transform] : oracles) {
        auto cpu = config->getProcessor(transform)->getDefaultCPUProcessor();
        const bool held = id == 8 || id == 9;
        for (int i = 0; i <= 100; ++i) {
            const float code = held ? float(i) / 100.0f : -0.05f + 1.1f * float(i) / 100.0f;
            float rgb[3] = {code, code, code};
            cpu->applyRGB(rgb);
            const float ours = decoded(id, code);
            EXPECT_NEAR(ours, rgb[1], 2e-5 * std::max(1.0f, std::fabs(rgb[1]))) << "transfer " << id << " code " << code;
        }
    }
}

// The kernels' curves, matrices and pipeline against the self-test's statement
// written from the published formulas (QXCSTReference, no code shared): every
// transfer both ways, every gamut, and the pre-pass of the self-test's colour-space
// cases on colours across the range, so that a wrong constant in any curve shows.
// Nikon decodes with the cube from code 452/1023 down where our curve takes the
// log side from its own value at the cut (0.44163): the codes between are left out.
TEST(QXPrimaryMath, MatchesTheIndependentStatement) {
    for (std::int32_t id : allTransfers()) {
        double worstDecode = 0, worstEncode = 0;
        for (int i = 0; i <= 4000; ++i) {
            const float code = -0.05f + 1.15f * float(i) / 4000.0f;
            if (spaces::transferStandIn(id) == 21 && code > 0.4416f && code < 452.0f / 1023.0f) continue;
            const double want = qx::reference::transferDecode(id, code);
            worstDecode = std::max(worstDecode, std::fabs(decoded(id, code) - want) / std::max(1.0, std::fabs(want)));
            const float linear = -0.02f + 16.0f * float(i) * float(i) / 16e6f;
            if (spaces::transferStandIn(id) == 2 && linear < -0.0564f) continue;  // Apple Log's flat foot
            worstEncode = std::max(worstEncode, std::fabs(encoded(id, linear) - qx::reference::transferEncode(id, linear)));
        }
        EXPECT_LT(worstDecode, 2e-5) << "transfer " << id;
        EXPECT_LT(worstEncode, 2e-6) << "transfer " << id;
    }
    for (const QXCMOption& o : QXCMGamuts()) {
        qx::reference::Matrix want;
        const bool known = qx::reference::gamutToXYZ(o.id, want);
        EXPECT_EQ(known, spaces::gamutStandIn(o.id) != spaces::kDefaultID) << "gamut " << o.id;
        const cg::Matrix3& ours = spaces::gamutToXYZD65(o.id);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(ours[std::size_t(i)], want[std::size_t(i)], 1e-12) << "gamut " << o.id;
    }
    // The self-test's cases: camera input, working transfer, tone mapping to the
    // gamma 2.4 display, and a grade with every kind of term.
    const struct {
        int inputTransfer, inputGamut, workingTransfer;
    } cases[] = {{28, 27, 10}, {2, 23, 10}, {4, 4, 10},  {5, 5, 10},   {6, 6, 10},   {8, 7, 10},   {9, 7, 10},
                 {11, 10, 10}, {12, 28, 10}, {15, 23, 10}, {16, 17, 10}, {21, 23, 10}, {22, 21, 10}, {25, 24, 10},
                 {27, 25, 10}, {30, 23, 10}, {29, 23, 10}, {28, 27, 1},  {28, 27, 20}, {28, 27, 30}, {28, 27, 1002}};
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> any(0.0f, 1.2f);
    for (const auto& c : cases) {
        QXUniforms u{};
        QXDefaultUniforms(&u);
        u.cm.configured = 1;
        u.cm.inputTransfer = float(c.inputTransfer), u.cm.inputGamut = float(c.inputGamut);
        u.cm.workingTransfer = float(c.workingTransfer);
        u.cm.toneMapping = 1, u.cm.exposure = 0.35f, u.cm.balanceAngle = 90.12f, u.cm.balanceStrength = 0.03f;
        u.cm.saturation = 1.1f, u.cm.contrast = 0.15f, u.cm.highlights = 0.2f, u.cm.black = 0.1f, u.cm.toe = 0.6f;
        const QXCMRenderBlock block = QXCMRender(u.cm);
        double worst = 0;
        for (int i = 0; i < 500; ++i) {
            const float linear[3] = {any(rng), any(rng), any(rng)};
            float rgba[4] = {linear[0], linear[1], linear[2], 1.0f};
            referenceColorManagement(block, 1.0f, rgba);
            const qx::reference::RGB want =
                qx::reference::colourManagementPrePass(block, 1.0f, {linear[0], linear[1], linear[2]});
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::fabs(rgba[k] - want[std::size_t(k)]) / std::max(0.05, std::fabs(want[std::size_t(k)])));
        }
        EXPECT_LT(worst, 1e-4) << "input " << c.inputTransfer << "/" << c.inputGamut << " working " << c.workingTransfer;
    }
}

// Inverse after forward over [-0.1, 16] (the Apple Log square law holds from its
// R0 = -0.0564 up; below, the curve is flat at code 0 and has no inverse).
TEST(QXPrimaryMath, RoundTripsEveryTransfer) {
    for (std::int32_t id : allTransfers()) {
        const float low = spaces::transferStandIn(id) == 2 ? -0.0564f : -0.1f;
        double worst = 0.0;
        for (int i = 0; i <= 40000; ++i) {  // fine enough to land beside every break
            const float x = low + (16.0f - low) * float(i) / 40000.0f;
            const float back = decoded(id, encoded(id, x));
            worst = std::max(worst, std::fabs(double(back) - x) / std::max(1.0, std::fabs(double(x))));
        }
        EXPECT_LE(worst, 1e-5) << "transfer " << id;
    }
}

// Every gamut's matrix against Python's exact rational derivation; stand-ins share
// the matrix of the id they approximate, and every id of the lists has a source.
TEST(QXPrimaryMath, GamutMatricesAndSources) {
    const std::string command = qxtest::python() + " '" + QX_TEST_FIXTURES + "/renderer/gamut_matrices.py'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);
    std::istringstream lines(text);
    int checked = 0;
    for (std::int32_t id; lines >> id; ++checked) {
        const cg::Matrix3& ours = spaces::gamutToXYZD65(id);
        for (int i = 0; i < 9; ++i) {
            double exact;
            lines >> exact;
            EXPECT_NEAR(ours[std::size_t(i)], exact, 1e-12) << "gamut " << id << " entry " << i;
        }
    }
    EXPECT_EQ(checked, 17);

    for (const QXCMOption& o : QXCMGamuts()) {
        const std::string source = spaces::gamutSource(o.id);
        EXPECT_FALSE(source.empty()) << o.id;
        const std::int32_t standIn = spaces::gamutStandIn(o.id);
        if (standIn != o.id) {
            EXPECT_EQ(source, "approximation of " + std::to_string(standIn));
            EXPECT_EQ(spaces::gamutToXYZD65(o.id), spaces::gamutToXYZD65(standIn));
        }
    }
    for (std::int32_t id : allTransfers()) {
        const std::string source = spaces::transferSource(id);
        EXPECT_FALSE(source.empty()) << id;
        const std::int32_t standIn = spaces::transferStandIn(id);
        if (standIn != id) {
            EXPECT_EQ(source, "approximation of " + std::to_string(standIn));
        }
    }
    // 99 changes nothing on either side.
    EXPECT_TRUE(spaces::gamutConversionIsIdentity(99, 22));
    EXPECT_TRUE(spaces::gamutConversionIsIdentity(27, 99));
    EXPECT_TRUE(makeCSTPlan(CSTParams{99, 99, 23, 99, 0}).identity);
    EXPECT_FALSE(makeCSTPlan(CSTParams{22, 20, 23, 20, 0}).identity);
}

QXCMSettings neutralSettings(float workingTransfer) {
    QXCMSettings cm{};
    cm.inputTransfer = cm.outputTransfer = workingTransfer;
    cm.inputGamut = cm.workingGamut = cm.outputGamut = 22.0f;
    cm.workingTransfer = workingTransfer;
    cm.basisEnabled = 1.0f;
    cm.exposure = 0.0f;
    cm.saturation = 1.0f;
    cm.contrast = 0.0f;
    cm.white = 1.0f;
    cm.toe = 0.5f;
    cm.shoulder = 0.5f;
    cm.chromaMix = 0.5f;
    return cm;
}

// Grey `v` (linear, Rec.709, Linear working transfer) through the grade of `cm`.
float gradedGrey(const QXCMSettings& cm, float v, int channel = 1) {
    float rgba[4] = {v, v, v, 1.0f};
    referencePrimaryGrade(QXCMRender(cm), CSTParams{22, 20, 22, 20, 0}, rgba);
    return rgba[channel];
}

// Each grade term's stated factor on grey, in the Linear working transfer.
TEST(QXPrimaryMath, GradeTermsOnGrey) {
    QXCMSettings cm = neutralSettings(20.0f);
    cm.exposure = 1.5f;
    EXPECT_NEAR(gradedGrey(cm, 0.18f), 0.18 * std::exp2(1.5), 1e-6);  // 2^EV
    cm.bypassExposure = 1.0f;
    EXPECT_EQ(gradedGrey(cm, 0.18f), 0.18f);

    cm = neutralSettings(20.0f);
    cm.contrast = 1.0f;  // gain 2 about the pivot 0.18
    EXPECT_NEAR(gradedGrey(cm, 0.18f), 0.18, 1e-6);
    EXPECT_NEAR(gradedGrey(cm, 0.36f), 0.72, 1e-5);
    cm.pivot = 1.0f;  // pivot 0.36
    EXPECT_NEAR(gradedGrey(cm, 0.36f), 0.36, 2e-6);

    cm = neutralSettings(20.0f);
    cm.balanceStrength = 1.0f;  // term 4: 2^(cos(angle - hue))
    EXPECT_NEAR(gradedGrey(cm, 0.18f, 0), 0.36, 1e-6);
    EXPECT_NEAR(gradedGrey(cm, 0.18f, 1), 0.18 * std::exp2(-0.5), 1e-6);

    cm = neutralSettings(20.0f);
    cm.white = 1.25f;
    EXPECT_NEAR(gradedGrey(cm, 0.18f), 0.225, 1e-6);
    cm = neutralSettings(20.0f);
    cm.black = -1.0f;  // lift 0.05 * (1 - 1.5)
    EXPECT_NEAR(gradedGrey(cm, 0.0f), -0.025, 1e-7);
    EXPECT_NEAR(gradedGrey(cm, 1.0f), 1.0, 1e-6);

    cm = neutralSettings(20.0f);
    cm.highlights = 1.0f;  // one stop on the brightest values, nearly nothing at black
    EXPECT_NEAR(gradedGrey(cm, 64.0f) / 64.0f, 2.0, 0.01);
    EXPECT_NEAR(gradedGrey(cm, 0.001f) / 0.001f, 1.0, 0.01);

    cm = neutralSettings(20.0f);
    cm.saturation = 0.0f;  // grey stays, colour goes to its luminance
    EXPECT_NEAR(gradedGrey(cm, 0.18f), 0.18, 1e-6);
    float colour[4] = {0.5f, 0.2f, 0.1f, 1.0f};
    referencePrimaryGrade(QXCMRender(cm), CSTParams{22, 20, 22, 20, 0}, colour);
    const double y = 0.2126 * 0.5 + 0.7152 * 0.2 + 0.0722 * 0.1;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(colour[c], y, 1e-4);

    // The remaining terms, each alone, at a grey of its own range: the factor the
    // term states (pivots from the block's 2^ terms, exponents from the slider).
    const struct {
        const char* term;
        float QXCMSettings::*row;
        float value, grey;
        double expected;
    } terms[] = {
        {"hiContrast", &QXCMSettings::hiContrast, 0.5f, 2.88f, 0.72 * std::pow(4.0, std::exp2(0.5))},
        {"hiContrast at its pivot", &QXCMSettings::hiContrast, 0.5f, 0.72f, 0.72},
        {"shadowContrast", &QXCMSettings::shadowContrast, 0.5f, 0.01125f, 0.045 * std::pow(0.25, std::exp2(0.65))},
        {"toe", &QXCMSettings::toe, 1.0f, 0.005f, 0.02 * std::pow(0.25, 2.0)},
        {"shoulder", &QXCMSettings::shoulder, 1.0f, 4.0f, std::pow(4.0, 0.5)},
        {"midtones", &QXCMSettings::midtones, 1.0f, 0.18f, 0.18 * std::exp2(0.333 * (1.0 - 2.0 / 17.0))},
        {"shadows", &QXCMSettings::shadows, 1.0f, 0.18f / 1024.0f, 0.18 / 1024.0 * std::exp2(1.5 / (1.0 + std::exp2(-16.0)))},
    };
    for (const auto& t : terms) {
        cm = neutralSettings(20.0f);
        cm.*t.row = t.value;
        EXPECT_NEAR(gradedGrey(cm, t.grey), t.expected, 2e-5 * std::max(1.0, t.expected)) << t.term;
    }

    // A log working transfer: exposure still doubles the linear light.
    cm = neutralSettings(28.0f);
    cm.exposure = 1.0f;
    float slog3[4] = {encoded(28, 0.18f), encoded(28, 0.18f), encoded(28, 0.18f), 1.0f};
    referencePrimaryGrade(QXCMRender(cm), CSTParams{22, 28, 22, 28, 0}, slog3);
    EXPECT_NEAR(decoded(28, slog3[1]), 0.36, 1e-5);

    // A working transfer without a grade code (12) grades through transfer 10 and
    // back: the same doubling of its linear light.
    cm = neutralSettings(12.0f);
    cm.exposure = 1.0f;
    ASSERT_EQ(QXCMRender(cm).bridge, QXCMRenderBridge);
    float bridged[4] = {encoded(12, 0.18f), encoded(12, 0.18f), encoded(12, 0.18f), 1.0f};
    referencePrimaryGrade(QXCMRender(cm), CSTParams{22, 12, 22, 12, 0}, bridged);
    EXPECT_NEAR(decoded(12, bridged[1]), 0.36, 1e-5);
}

// A Linear working transfer graded through transfer 10 gives the grade it gives
// without the bridge, to rounding; other blocks are untouched by the bridge rule.
TEST(QXPrimaryMath, LinearBridge) {
    QXCMSettings cm = neutralSettings(20.0f);
    cm.exposure = 0.8f;
    cm.contrast = 0.3f;
    cm.saturation = 1.4f;
    const QXCMRenderBlock direct = QXCMRender(cm);
    QXCMRenderBlock bridged = direct;
    QXCMRenderUseLinearBridge(bridged);
    EXPECT_EQ(bridged.bridge, QXCMRenderBridge);
    EXPECT_EQ(bridged.grade.gradeTransfer, 10);
    EXPECT_EQ(bridged.bridgeIn.sourceTransfer, 20);
    EXPECT_EQ(bridged.bridgeIn.targetTransfer, 10);
    EXPECT_EQ(bridged.bridgeOut.targetGamut, 22);
    const CSTParams none{22, 20, 22, 20, 0};
    for (float v : {0.01f, 0.18f, 0.9f, 6.0f}) {
        float a[4] = {v, v * 0.5f, v * 0.25f, 1.0f}, b[4] = {v, v * 0.5f, v * 0.25f, 1.0f};
        referencePrimaryGrade(direct, none, a);
        referencePrimaryGrade(bridged, none, b);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(b[c], a[c], 2e-5 * std::max(1.0f, std::fabs(a[c]))) << v;
    }
    QXCMRenderBlock log = QXCMRender(neutralSettings(28.0f));
    const QXCMRenderBlock before = log;
    QXCMRenderUseLinearBridge(log);
    EXPECT_EQ(std::memcmp(&log, &before, sizeof log), 0);
}

// The display flags: scene highlights land below display white and come back.
// The base pass's pre-pass reads linear tile values as their sRGB code values: a
// pure gamma 2.4 input decode of those codes, sRGB-decoded back, against the
// published curves in double precision.
TEST(QXPrimaryMath, ColourManagementPrePassTransformsSRGBCodes) {
    QXCMSettings cm = neutralSettings(20.0f);
    cm.inputEnabled = 1.0f;
    cm.inputTransfer = 1002.0f;
    const QXCMRenderBlock block = QXCMRender(cm);
    auto encode = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; };
    auto decode = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    for (const float v : {0.002f, 0.05f, 0.2f, 0.7f, 1.5f}) {
        float rgba[4] = {v, v, v, 0.5f};
        referenceColorManagement(block, 1.0f, rgba);
        const double expected = decode(std::pow(encode(v), 2.4));
        EXPECT_NEAR(rgba[0], expected, 2e-6 * std::max(1.0, expected)) << v;
        EXPECT_EQ(rgba[3], 0.5f);
    }
}

// The display tone scale against its published definition, derived here in double
// from the published 100-nit parameters (contrast 1.15, mid grey 0.18 to 10.013 nits,
// flare 0.04, scene 128 at peak), on the largest channel with the ratios kept.
TEST(QXPrimaryMath, DisplayToneMapping) {
    const double g = 1.15, t = 0.04, hit = 128.0;
    const double m1 = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t));
    const double m0 = m1 / std::pow(hit / m1 / (hit / m1 + 1.0), g);
    const double ct = 0.10013, ip = 0.5 * (ct + std::sqrt(ct * (ct + 4.0 * t)));
    const double r = std::pow(ip / m0, 1.0 / g), w = 0.18 / (-(m1 * r) / (r - 1.0));
    const double s = w * m1, p = m1 / std::pow(hit / m1 / (hit / m1 + w), g);
    const auto published = [&](double x) {
        const double f = p * std::pow(x / (x + s), g);
        return f * f / (f + t);
    };
    EXPECT_NEAR(published(0.18), 0.1, 1e-5);
    EXPECT_NEAR(published(128.0), 1.0, 1e-6);

    const CSTParams forward{22, 20, 22, 20, 1}, backward{22, 20, 22, 20, 2};
    // Largest channel, a second channel, and its forward value under the floor below
    // which the factor is held.
    const struct {
        float m, other;
    } cases[] = {{0.0011f, 0.0005f}, {0.018f, -0.01f}, {0.18f, 0.09f}, {1.0f, 0.0f},  {4.0f, 3.9f},
                 {64.0f, 0.6f},      {128.0f, 1.0f},   {1000.0f, -2.0f}, {20000.0f, 1.0f}};
    for (const auto& c : cases) {
        float rgba[4] = {c.other, c.m, c.other, 1.0f};
        referenceCST(forward, rgba);
        const double expected = published(c.m);
        EXPECT_NEAR(rgba[1], expected, 1e-6 * expected) << c.m;
        EXPECT_NEAR(rgba[0] / rgba[1], c.other / c.m, 1e-6) << c.m;  // ratios kept
        EXPECT_EQ(rgba[0], rgba[2]);
        // The inverse takes it back; the shoulder's last values are ill-conditioned in
        // float, so the bound grows with the slope there.
        referenceCST(backward, rgba);
        const double slack = c.m > 1000.0f ? 2e-3 : c.m > 100.0f ? 1e-4 : 1e-5;
        EXPECT_NEAR(rgba[1], c.m, slack * c.m) << c.m;
        EXPECT_NEAR(rgba[0], c.other, slack * c.m + 1e-7) << c.m;
    }

    // Under the floor the factor is constant, so non-positive pixels are scaled
    // linearly both ways and come back.
    const float floorFactor = float(published(0x1p-10) / 0x1p-10);
    float dark[4] = {-0.5f, 0.0f, 1e-4f, 0.25f};
    referenceCST(forward, dark);
    EXPECT_NEAR(dark[0], -0.5f * floorFactor, 1e-6 * floorFactor);
    EXPECT_EQ(dark[1], 0.0f);
    EXPECT_EQ(dark[3], 0.25f);
    referenceCST(backward, dark);
    EXPECT_NEAR(dark[0], -0.5f, 1e-5);
    EXPECT_NEAR(dark[2], 1e-4f, 1e-9);

    // Display values at or above the curve's limit (p^2 / (p + t)) invert to the
    // largest half float, never to infinity or a negative value.
    const float limit = float(p * p / (p + t));
    for (const float display : {limit, 1.02f, 4.0f}) {
        float rgba[4] = {display, display * 0.5f, 0.0f, 1.0f};
        referenceCST(backward, rgba);
        EXPECT_FLOAT_EQ(rgba[0], 65504.0f) << display;
        EXPECT_FLOAT_EQ(rgba[1], 32752.0f) << display;
    }

    // Through the output gamma: 18 % grey lands on the display's mid grey.
    float grey[4] = {0.18f, 0.18f, 0.18f, 1.0f};
    referenceCST(CSTParams{22, 20, 22, 1002, 1}, grey);
    EXPECT_NEAR(grey[1], std::pow(0.1, 1 / 2.4), 1e-5);
}

class QXPrimaryKernels : public testing::Test {
protected:
    static constexpr std::size_t kWidth = 37, kHeight = 19;

    void SetUp() override {
        device = mtl::CreateSystemDefaultDevice();
        queue = device->newCommandQueue();
        std::mt19937 random(11);
        std::uniform_real_distribution<float> values(-0.3f, 4.0f);
        frame.resize(kWidth * kHeight * 4);
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 4 == 3 ? 0.75f : values(random);
        frame[0] = 16.0f;
        frame[5] = -0.1f;
        // Special values in a few channels: they must come out as the reference
        // gives them, bit for bit.
        const float special[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 1e-40f, 65504.0f, -65504.0f};
        for (std::size_t i = 0; i < std::size(special); ++i) frame[4 * (40 + 3 * i) + i % 3] = special[i];
        source = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, kWidth, kHeight);
        qxtest::upload(*source, frame);
    }

    struct Bytes {
        const void* data;
        std::size_t length;
    };
    std::vector<float> run(const char* name, std::initializer_list<Bytes> blocks) {
        auto destination = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, kWidth, kHeight);
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline(name));
        enc->setTexture(source, 0);
        enc->setTexture(destination, 1);
        std::size_t index = 0;
        for (const Bytes& b : blocks) enc->setBytes(b.data, b.length, index++);
        enc->dispatchThreads(mtl::GridSize{kWidth, kHeight, 1}, mtl::GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << name;
        return qxtest::download(*destination);
    }

    static bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    }

    template <class Reference> void expectBitsMatch(const std::vector<float>& gpu, Reference&& reference, const char* what) {
        int mismatches = 0;
        for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
            float pixel[4] = {frame[4 * i], frame[4 * i + 1], frame[4 * i + 2], frame[4 * i + 3]};
            reference(pixel);
            if (std::memcmp(pixel, &gpu[4 * i], sizeof pixel) != 0 && ++mismatches <= 3)
                ADD_FAILURE() << what << ": pixel " << i << " reference " << pixel[0] << " " << pixel[1] << " " << pixel[2]
                              << " kernel " << gpu[4 * i] << " " << gpu[4 * i + 1] << " " << gpu[4 * i + 2];
        }
        EXPECT_EQ(mismatches, 0) << what;
    }

    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::shared_ptr<mtl::Texture> source;
    std::vector<float> frame;
};

QXCMSettings gradedSettings(float workingTransfer) {
    QXCMSettings cm = neutralSettings(workingTransfer);
    cm.inputEnabled = cm.outputEnabled = 1.0f;
    cm.inputTransfer = 28.0f;
    cm.inputGamut = 27.0f;
    cm.workingGamut = 16.0f;
    cm.outputTransfer = 1002.0f;
    cm.outputGamut = 22.0f;
    cm.toneMapping = 1.0f;
    cm.exposure = 0.4f;
    cm.balanceAngle = 200.0f;
    cm.balanceStrength = 0.3f;
    cm.saturation = 1.3f;
    cm.contrast = 0.25f;
    cm.pivot = -0.5f;
    cm.hiContrast = 0.3f;
    cm.hiPivot = 0.2f;
    cm.shadowContrast = -0.4f;
    cm.shadowPivot = 0.5f;
    cm.white = 1.1f;
    cm.black = 0.2f;
    cm.highlights = -0.3f;
    cm.midtones = 0.2f;
    cm.shadows = 0.1f;
    cm.toe = 0.7f;
    cm.shoulder = 0.3f;
    cm.chromaMix = 0.8f;
    return cm;
}

// Every kernel against the scalar reference on a frame with negatives and values
// above 1: the same bits.
// qxPrimaryCST and qxPrimaryGrade take premultiplied frames and act on straight
// colour where alpha is positive: the reference step between the same division
// and product.
template <class Step> auto onStraightColour(Step step) {
    return [step](float* p) {
        const float coverage = p[3] > 0.0f ? p[3] : 1.0f;
        for (int c = 0; c < 3; ++c) p[c] = p[c] / coverage;
        step(p);
        for (int c = 0; c < 3; ++c) p[c] = p[c] * coverage;
    };
}

TEST_F(QXPrimaryKernels, MatchReferenceBitForBit) {
    const CSTParams csts[] = {
        {27, 28, 16, 10, 0}, {16, 10, 22, 1002, 1}, {22, 1001, 23, 5, 2},  {7, 9, 4, 4, 0},   {24, 25, 1, 1, 0},
        {2, 2, 19, 21, 0},   {6, 6, 20, 7, 0},      {10, 11, 21, 22, 3},   {99, 99, 5, 14, 0}, {25, 27, 26, 19, 0},
        {5, 8, 2, 15, 0},    {22, 1003, 22, 20, 2}, {23, 20, 22, 1001, 1},
    };
    // Each also as an input transform, whose result is held (flag 1 in bytes 1).
    const std::uint32_t hold = 1;
    for (const CSTParams& k : csts) {
        const auto gpu = run("qxPrimaryCST", {{&k, sizeof k}});
        expectBitsMatch(gpu, onStraightColour([&](float* p) { referenceCST(k, p); }), "qxPrimaryCST");
        const auto input = run("qxPrimaryCST", {{&k, sizeof k}, {&hold, sizeof hold}});
        expectBitsMatch(input, onStraightColour([&](float* p) { referenceInputCST(k, p); }), "input qxPrimaryCST");
    }
    for (float transfer : {99.0f, 12.0f, 20.0f, 28.0f}) {
        const QXCMRenderBlock block = QXCMRender(gradedSettings(transfer));
        const CSTParams extra{22, 1002, 16, std::int32_t(transfer), 0};
        const auto graded = run("qxPrimaryGrade", {{&block, sizeof block}, {&extra, sizeof extra}});
        expectBitsMatch(graded, onStraightColour([&](float* p) { referencePrimaryGrade(block, extra, p); }),
                        "qxPrimaryGrade");
        const float mix = 0.7f;
        const auto managed = run("qxColorManagement", {{&block, sizeof block}, {&mix, sizeof mix}});
        expectBitsMatch(managed, [&](float* p) { referenceColorManagement(block, mix, p); }, "qxColorManagement");
        const auto basis = run("qxManagedBasis", {{&block.grade, sizeof block.grade}, {&mix, sizeof mix}});
        expectBitsMatch(basis, [&](float* p) { referenceManagedBasis(block.grade, mix, p); }, "qxManagedBasis");
    }
}

// The base pass's working texture is half float: the kernel reads halves and
// writes halves, the reference runs on the same widened values.
TEST_F(QXPrimaryKernels, HalfFloatTextures) {
    std::vector<std::uint16_t> halves(frame.size());
    mtl::convertFloatToHalf(frame.data(), halves.data(), frame.size());
    std::vector<float> widened(frame.size());
    mtl::convertHalfToFloat(halves.data(), widened.data(), frame.size());
    frame = widened;
    source = qxtest::makeTexture(mtl::PixelFormat::RGBA16Float, kWidth, kHeight);
    qxtest::upload(*source, frame);
    const QXCMRenderBlock block = QXCMRender(gradedSettings(12.0f));
    const float mix = 0.6f;
    auto destination = qxtest::makeTexture(mtl::PixelFormat::RGBA16Float, kWidth, kHeight);
    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(qxtest::pipeline("qxColorManagement"));
    enc->setTexture(source, 0);
    enc->setTexture(destination, 1);
    enc->setBytes(&block, sizeof block, 0);
    enc->setBytes(&mix, sizeof mix, 1);
    enc->dispatchThreads(mtl::GridSize{kWidth, kHeight, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
    const std::vector<std::uint16_t> gpu = qxtest::downloadHalves(*destination);
    std::vector<float> expected(frame.size());
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
        float pixel[4] = {frame[4 * i], frame[4 * i + 1], frame[4 * i + 2], frame[4 * i + 3]};
        referenceColorManagement(block, mix, pixel);
        std::copy(pixel, pixel + 4, expected.begin() + std::ptrdiff_t(4 * i));
    }
    std::vector<std::uint16_t> expectedHalves(expected.size());
    mtl::convertFloatToHalf(expected.data(), expectedHalves.data(), expected.size());
    EXPECT_EQ(gpu, expectedHalves);
}

// Neutral grade rows leave every bit as it was, through the bridge too.
TEST_F(QXPrimaryKernels, NeutralGradeIsExactIdentity) {
    for (float transfer : {99.0f, 12.0f, 20.0f, 1.0f}) {
        QXCMSettings cm = neutralSettings(transfer);
        cm.pivot = 2.0f;  // no effect without contrast
        const QXCMRenderBlock block = QXCMRender(cm);
        const CSTParams extra{22, std::int32_t(transfer), 22, std::int32_t(transfer), 0};
        EXPECT_TRUE(sameBits(run("qxPrimaryGrade", {{&block, sizeof block}, {&extra, sizeof extra}}), frame)) << transfer;
        const float mix = 1.0f;
        EXPECT_TRUE(sameBits(run("qxManagedBasis", {{&block.grade, sizeof block.grade}, {&mix, sizeof mix}}), frame))
            << transfer;
    }
    // A graded block at mix 0 is the input too.
    const QXCMRenderBlock graded = QXCMRender(gradedSettings(1.0f));
    const float none = 0.0f;
    EXPECT_TRUE(sameBits(run("qxColorManagement", {{&graded, sizeof graded}, {&none, sizeof none}}), frame));
}

}  // namespace

}  // namespace qx_primary_math_test
