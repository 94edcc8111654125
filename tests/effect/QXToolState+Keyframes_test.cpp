// SPDX-License-Identifier: Apache-2.0
// Mask keyframes, clone-stamp motion, the tracking merge, the render snapshot and the
// uniform record and neutrality of tool layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ToolDocumentSupport.h"
#include "effect/QXModel.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"

namespace qx_tool_state_keyframes_test {

using namespace tooltest;

namespace {

ns::Time at(double s, std::int64_t epoch = 0) {
    ns::Time t = ns::Time::makeWithSeconds(s, 600);
    t.epoch = epoch;
    return t;
}

// A mask with keys at 0 s (centre 0.1, width 0.2, ...) and 1 s (centre 0.9, width 0.6, ...).
ns::Value keyedMask(const ns::Value& mask) {
    QXMaskParameters a = parametersOf(mask);
    QXMaskParameters b = a;
    a.centerX = 0.1f, a.centerY = 0.2f, a.width = 0.2f, a.height = 0.3f, a.angle = 0, a.feather = 0, a.strength = 0;
    a.gradientWidth = 0.1f, a.hueCenterTurns = 0.7f;
    b.centerX = 0.9f, b.centerY = 0.6f, b.width = 0.6f, b.height = 0.7f, b.angle = 1, b.feather = 1, b.strength = 1;
    b.gradientWidth = 0.5f, b.hueCenterTurns = 0.9f;
    return setAt(mask, {"keys"}, ns::Value(ns::Array{seconds(a, 0), seconds(b, 1)}));
}

QXStampMotion motion(float offset, float scale) { return {offset, -offset, scale, scale, scale, scale, true}; }

ns::Value trackedStampKey(double s, float cx, float offset, float scale) {
    QXMaskParameters p = parametersOf(QXNewMask(0));
    p.centerX = cx;
    return QXStampKey(at(s), p, false, 0.5f, motion(offset, scale));
}

}  // namespace

TEST(QXToolStateKeyframes, InterpolatesKeyedGeometryOnly) {
    const ns::Value mask = keyedMask(QXNewMask(QXMaskKindHSL));
    const QXMaskParameters own = parametersOf(mask);
    const QXMaskParameters q = QXMaskAtTime(mask, at(0.25));
    EXPECT_FLOAT_EQ(q.centerX, 0.3f);
    EXPECT_FLOAT_EQ(q.centerY, 0.3f);
    EXPECT_FLOAT_EQ(q.width, 0.3f);
    EXPECT_FLOAT_EQ(q.height, 0.4f);
    EXPECT_FLOAT_EQ(q.angle, 0.25f);
    EXPECT_FLOAT_EQ(q.feather, 0.25f);
    EXPECT_FLOAT_EQ(q.strength, 0.25f);
    EXPECT_FLOAT_EQ(q.gradientWidth, 0.2f);
    EXPECT_EQ(q.hueCenterTurns, own.hueCenterTurns);
    EXPECT_EQ(q.flags, own.flags);

    // Outside the keys: the nearest key; exactly at the second key: that key.
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, at(-3)).centerX, 0.1f);
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, at(7)).centerX, 0.9f);
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, at(1)).centerX, 0.9f);
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, at(0)).centerX, 0.1f);

    // Another epoch, or an invalid time: the mask's own parameters.
    for (const ns::Time& t : {at(0.25, 1), ns::Time::invalid(), ns::Time::indefinite()}) {
        const QXMaskParameters u = QXMaskAtTime(mask, t);
        EXPECT_EQ(0, std::memcmp(&u, &own, sizeof u)) << t.description();
    }
}

TEST(QXToolStateKeyframes, CloneStampMotion) {
    ns::Value stamp = cloneStamp(kStamp);
    QXMaskParameters p = parametersOf(stamp);
    p.angle = 0.7f;
    p.width = 3000;
    stamp = withParameters(stamp, p);
    EXPECT_EQ(QXMaskAtTime(stamp, at(0)).angle, 0.0f);

    const QXStampMotion m{0.95f, -0.5f, 2, 2, 2, 0.5f, true};
    stamp = setAt(stamp, {"keys"}, ns::Value(ns::Array{QXStampKey(at(0), p, true, 1, m)}));
    ASSERT_TRUE(QXValidToolMask(stamp));
    const QXMaskParameters q = QXMaskAtTime(stamp, at(0));
    EXPECT_EQ(q.angle, 0.0f);
    EXPECT_EQ(q.width, 4000.0f);
    EXPECT_EQ(q.height, p.height * 0.5f);
    // Source moved by the offsets and clamped to 0..1; sampling scale × source / target.
    const ns::Value source = QXStampSourceAtTime(stamp, at(0));
    EXPECT_DOUBLE_EQ(source[0].doubleValue(), 1.0);
    EXPECT_DOUBLE_EQ(source[1].doubleValue(), 0.0);
    EXPECT_DOUBLE_EQ(source[2].doubleValue(), 0.3);
    const ns::Value scale = QXStampSamplingScaleAtTime(stamp, at(0));
    EXPECT_DOUBLE_EQ(scale[0].doubleValue(), 1.0);
    EXPECT_DOUBLE_EQ(scale[1].doubleValue(), 4.0);

    // A key without motion gives the neutral, inactive motion; halfway the motion mixes.
    const ns::Value plain = setAt(stamp, {"keys", std::size_t{1}}, QXMaskKey(at(1), p, true, 1));
    const QXStampMotion half = QXStampMotionAtTime(plain, at(0.5));
    EXPECT_TRUE(half.active);
    EXPECT_FLOAT_EQ(half.sourceScaleX, 1.5f);
    EXPECT_FALSE(QXStampMotionAtTime(plain, at(2)).active);
    EXPECT_TRUE(ns::sameObject(QXStampSourceAtTime(plain, at(2)), plain["stampSource"]));
}

TEST(QXToolStateKeyframes, MergeSmoothsTrackedStampRuns) {
    ns::Value stamp = cloneStamp(kStamp);
    const float cx[5] = {0.1f, 0.5f, 0.2f, 0.6f, 0.3f};
    const float offset[5] = {0.0f, 0.4f, 0.0f, 0.4f, 0.0f};
    const float scale[5] = {1, 4, 1, 4, 1};
    ns::Array run;
    for (int i = 0; i < 5; ++i) run.push_back(trackedStampKey(i / 24.0, cx[i], offset[i], scale[i]));
    ASSERT_TRUE(QXMergeTracking(stamp, ns::Value(run), ns::Time::make(25, 600)));
    const ns::Value& keys = stamp["keys"];
    ASSERT_EQ(keys.count(), 5u);
    EXPECT_EQ(keys[0], run[0]);
    EXPECT_EQ(keys[4], run[4]);
    auto centre = [&](int i) { return parametersOf(keys[i]).centerX; };
    EXPECT_FLOAT_EQ(centre(1), (0.1f + 2 * 0.5f + 0.2f) / 4);
    EXPECT_FLOAT_EQ(centre(3), (0.2f + 2 * 0.6f + 0.3f) / 4);
    EXPECT_FLOAT_EQ(centre(2), static_cast<float>((0.1 + 4 * 0.5 + 6 * 0.2 + 4 * 0.6 + 0.3) / 16));
    // Scales average in logarithms: key 1 = exp((0 + 2 ln 4 + 0) / 4) = 2.
    EXPECT_FLOAT_EQ(keys[1]["stampMotion"][2].floatValue(), 2.0f);
    EXPECT_FLOAT_EQ(keys[1]["stampMotion"][0].floatValue(), 0.2f);
    EXPECT_FLOAT_EQ(keys[2]["stampMotion"][2].floatValue(), static_cast<float>(std::exp(8 * std::log(4.0) / 16)));
    EXPECT_FALSE(keys[2]["manual"].boolValue());

    // A run of 2 keys is merged as tracked.
    ns::Value two = cloneStamp(kStamp);
    ASSERT_TRUE(QXMergeTracking(two, ns::Value(ns::Array{run[0], run[1]}), ns::Time::make(25, 600)));
    EXPECT_EQ(two["keys"], ns::Value(ns::Array{run[0], run[1]}));
    // An empty run changes nothing.
    EXPECT_TRUE(QXMergeTracking(two, ns::Value(ns::Array{}), ns::Time::make(25, 600)));
}

TEST(QXToolStateKeyframes, ManualKeysWinAndAdoptTrackedMotion) {
    ns::Value stamp = cloneStamp(kStamp);
    QXMaskParameters manual = parametersOf(stamp);
    manual.centerX = 0.77f;
    // 1/24 s written as 50/1200 is the same instant as the tracked 25/600.
    const ns::Value manualKey = QXMaskKey(ns::Time::make(50, 1200), manual, true, 1);
    const ns::Value stale = QXMaskKey(ns::Time::make(12, 600), parametersOf(stamp), false, 0.5f);
    const ns::Value outside = QXMaskKey(ns::Time::make(600, 600), parametersOf(stamp), false, 0.5f);
    stamp = setAt(stamp, {"keys"}, ns::Value(ns::Array{stale, manualKey, outside}));
    ASSERT_TRUE(QXValidToolMask(stamp));

    const ns::Value run(ns::Array{trackedStampKey(0, 0.1f, 0.1f, 2), trackedStampKey(1 / 24.0, 0.2f, 0.2f, 2)});
    ASSERT_TRUE(QXMergeTracking(stamp, run, ns::Time::make(25, 600)));
    const ns::Value& keys = stamp["keys"];
    ASSERT_EQ(keys.count(), 3u);  // tracked key at 0, the manual key, the key outside the run
    EXPECT_EQ(keys[0], run[0]);
    EXPECT_FLOAT_EQ(parametersOf(keys[1]).centerX, 0.77f);
    EXPECT_TRUE(keys[1]["manual"].boolValue());
    EXPECT_EQ(keys[1]["stampMotion"], run[1]["stampMotion"]);
    EXPECT_EQ(keys[2], outside);

    // A merge that would break the mask is refused and changes nothing.
    const ns::Value before = stamp;
    QXMaskParameters wrong = parametersOf(stamp);
    wrong.kind = 1;
    EXPECT_FALSE(QXMergeTracking(stamp, ns::Value(ns::Array{QXMaskKey(at(5), wrong, false, 1)}), ns::Time::invalid()));
    EXPECT_TRUE(ns::sameObject(stamp, before));
}

// Key times are 64-bit integers to their ends: keys within a second of 2^63, in the
// lowest epoch, interpolate and merge like any others.
TEST(QXToolStateKeyframes, TimesAtTheEndsOfTheIntegerRange) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    auto time = [](std::int64_t value, std::int64_t epoch) { return ns::Time::makeWithEpoch(value, 600, epoch); };
    const ns::Value plain = keyedMask(QXNewMask(QXMaskKindEllipse));
    QXMaskParameters a = parametersOf(plain["keys"][0]), b = parametersOf(plain["keys"][1]);
    ns::Value mask = setAt(plain, {"keys"}, ns::Value(ns::Array{QXMaskKey(time(kMax - 600, kMin), a, true, 1),
                                                                QXMaskKey(time(kMax, kMin), b, true, 1)}));
    ASSERT_TRUE(QXValidToolMask(mask));
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, time(kMax - 450, kMin)).centerX, 0.3f);
    EXPECT_FLOAT_EQ(QXMaskAtTime(mask, time(kMax, kMin)).centerX, 0.9f);

    // A tracked key at the same instant as the manual one, and one past the run.
    const ns::Value run(ns::Array{QXMaskKey(time(kMax - 600, kMin), b, false, 0.5f),
                                  QXMaskKey(time(kMax - 300, kMin), b, false, 0.5f)});
    ASSERT_TRUE(QXMergeTracking(mask, run, ns::Time::invalid()));
    ASSERT_EQ(mask["keys"].count(), 3u);
    EXPECT_TRUE(mask["keys"][0]["manual"].boolValue());
    EXPECT_EQ(mask["keys"][1], run[1]);

    // The smallest value: the same instant written with another timescale is one key.
    ns::Value low = setAt(plain, {"keys"}, ns::Value(ns::Array{QXMaskKey(time(kMin, 0), a, true, 1)}));
    ASSERT_TRUE(QXValidToolMask(low));
    ASSERT_TRUE(QXMergeTracking(low, ns::Value(ns::Array{QXMaskKey(ns::Time::make(kMin / 2, 300), b, false, 1)}),
                                ns::Time::invalid()));
    EXPECT_EQ(low["keys"].count(), 1u);
}

TEST(QXToolStateKeyframes, RenderSnapshotOfEveryLayerType) {
    ns::Value d = fullDocument();
    ns::Array layers = d["layers"].mutableArray();
    for (std::string_view type : QXToolTypes()) layers.push_back(QXNewTool(type));
    d = setAt(d, {"layers"}, ns::Value(layers));
    // Animate the shared mask and the clone stamp; the mosaic uses the shared mask.
    d = setAt(d, {"sharedMasks", std::size_t{0}}, keyedMask(d["sharedMasks"][0]));
    d = setAt(d, {"sharedMasks", std::size_t{1}, "keys"},
              ns::Value(ns::Array{QXStampKey(at(0), parametersOf(d["sharedMasks"][1]), true, 1, motion(0.1f, 1)),
                                  QXStampKey(at(1), parametersOf(d["sharedMasks"][1]), true, 1, motion(0.3f, 1))}));
    d = setAt(d, {"mosaic"},
              ns::Value(ns::Dictionary{{"enabled", ns::Value(1)}, {"source", ns::Value("mask")}, {"size", ns::Value(8)},
                                       {"maskID", ns::Value(kShared)}}));
    d = setAt(d, {"mosaicRenderMask"}, QXNewMask(0));
    ASSERT_TRUE(QXValidToolDocument(d));

    const ns::Value s = QXToolRenderSnapshot(d, at(0.5));
    EXPECT_EQ(s["schema"], ns::Value(3));
    EXPECT_EQ(s["layers"].count(), 17u);
    EXPECT_EQ(*ns::Time::fromDictionary(s["renderTime"]), at(0.5));
    EXPECT_FALSE(s.contains("mosaicRenderMask"));
    ASSERT_EQ(s["mosaicRenderMasks"].count(), 1u);
    EXPECT_FLOAT_EQ(parametersOf(s["mosaicRenderMasks"][0]).centerX, 0.5f);
    // The expanded copy in layer A is baked at the time, keys dropped.
    const ns::Value copy = s["layers"][0]["masks"][1];
    EXPECT_EQ(copy["sourceSharedID"], ns::Value(kShared));
    EXPECT_EQ(copy["keys"].count(), 0u);
    EXPECT_FLOAT_EQ(parametersOf(copy).centerX, 0.5f);
    // The clone stamp alone is the snapshot's shared masks, baked.
    ASSERT_EQ(s["sharedMasks"].count(), 1u);
    const ns::Value stamp = s["sharedMasks"][0];
    EXPECT_EQ(stamp["id"], ns::Value(kStamp));
    EXPECT_EQ(stamp["keys"].count(), 0u);
    EXPECT_NEAR(stamp["stampSource"][0].doubleValue(), 0.3, 1e-6);
    EXPECT_EQ(stamp["stampSamplingScale"], ns::Value(ns::Array{1.0, 1.0}));
    // Unanimated masks are kept as they are.
    EXPECT_TRUE(ns::sameObject(s["baseMasks"]["hsl"][0], d["baseMasks"]["hsl"][0]));
    EXPECT_TRUE(QXValidToolDocument(s));

    // Without clone stamps: no shared masks, schema 2; an invalid time: no render time.
    ns::Value plain = setAt(d, {"sharedMasks", std::size_t{1}}, {});
    const ns::Value p = QXToolRenderSnapshot(plain, ns::Time::invalid());
    EXPECT_EQ(p["schema"], ns::Value(2));
    EXPECT_FALSE(p.contains("sharedMasks"));
    EXPECT_FALSE(p.contains("renderTime"));
}

TEST(QXToolStateKeyframes, LayerUniformsAndNeutrality) {
    const ns::Value primary = QXNewTool("primary");
    const QXUniforms u = QXToolUniforms(primary);
    EXPECT_EQ(u.primarySectionEnabled, 1.0f);
    EXPECT_EQ(u.cm.configured, 1.0f);
    EXPECT_EQ(u.cm.inputTransfer, u.cm.outputTransfer);
    EXPECT_EQ(u.cm.inputGamut, u.cm.outputGamut);
    EXPECT_EQ(u.inputSectionEnabled, 1.0f);
    EXPECT_EQ(u.baseSectionEnabled, 0.0f);
    EXPECT_EQ(u.skinProtection.x, 0.0f);
    EXPECT_TRUE(QXToolIsNeutral(primary));
    EXPECT_FALSE(QXToolIsNeutral(setAt(primary, {"values", "cmtoneMapping"}, ns::Value(1))));

    EXPECT_TRUE(QXToolIsNeutral(QXNewTool("lens")));
    EXPECT_FALSE(QXToolIsNeutral(setAt(QXNewTool("lens"), {"values", "lensScale"}, ns::Value(1.5))));
    EXPECT_TRUE(QXToolIsNeutral(QXNewTool("skin")));
    EXPECT_TRUE(QXToolIsNeutral(QXNewTool("mixer")));
    EXPECT_TRUE(QXToolIsNeutral(QXNewTool("film")));
    ns::Value film = setAt(QXNewTool("film"), {"values", "filmPrintLook"}, ns::Value(3));
    film = setAt(film, {"values", "filmPrintStrength"}, ns::Value(0.5));
    EXPECT_FALSE(QXToolIsNeutral(film));
    EXPECT_EQ(QXToolUniforms(film).filmPrint.x, 3.0f);

    EXPECT_TRUE(QXToolIsNeutral(QXNewTool("curve")));
    EXPECT_FALSE(QXToolIsNeutral(setAt(QXNewTool("curve"), {"paths", "look0"}, ns::Value("/a.cube"))));
    // A spider mesh at rest changes nothing; a moved node does.
    const ns::Value rest = setAt(QXNewTool("spider"), {"spider"}, ns::Value::data(qx::meshData(qx::defaultMesh())));
    EXPECT_TRUE(QXToolIsNeutral(rest));
    qx::SpiderSelection one;
    one.set(1);
    const qx::SpiderMesh moved = qx::moveMesh(qx::defaultMesh(), one, 0.05, 0);
    EXPECT_FALSE(QXToolIsNeutral(setAt(rest, {"spider"}, ns::Value::data(qx::meshData(moved)))));
}

// A layer's values reach its record admitted as the host's are: limited to the
// range, and a value that is not finite leaves the layer's own default.
TEST(QXToolStateKeyframes, LayerUniformsAreAdmitted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ns::Value layer = QXNewTool("skin");
    layer = setAt(layer, {"values", "skinHue"}, ns::Value(nan));
    layer = setAt(layer, {"values", "skinStrength"}, ns::Value(1e300));
    layer = setAt(layer, {"values", "bwHue"}, ns::Value(-std::numeric_limits<double>::infinity()));
    layer = setAt(layer, {"values", "filmGrainHold"}, ns::Value(7));
    const QXUniforms u = QXToolUniforms(layer);
    EXPECT_EQ(u.skinProtection.z, 28.0f);
    EXPECT_EQ(u.skinProtection.y, 100.0f);
    EXPECT_EQ(u.blackWhiteTint.x, 0.0f);
    EXPECT_EQ(u.film.grainHold, 1.0f);
    // The primary layer's own defaults stay where a value is not a number.
    const ns::Value primary = setAt(QXNewTool("primary"), {"values", "cminputTransfer"}, ns::Value(nan));
    const QXUniforms p = QXToolUniforms(primary);
    EXPECT_EQ(p.cm.inputTransfer, p.cm.outputTransfer);
}

// A layer's switches and menus reach its record as whole positions, as the host's
// check boxes and pop-up menus read: halves round away from zero, then the range
// and the menu's allowed values apply as for every value.
TEST(QXToolStateKeyframes, LayerSwitchesAndMenusAreWholePositions) {
    struct Case {
        const char* type;
        const char* key;
        double stored;
        float expected;
    };
    const Case cases[] = {
        {"skin", "skinFaceOnly", 0.5, 1},        // a switch
        {"skin", "skinFaceOnly", -0.5, 0},       // -1, held to the range
        {"skin", "skinFaceOnly", 1.5, 1},        // 2, held to the range
        {"primary", "cmConfigured", -0.5, -1},   // a switch of -1..1
        {"look", "inputProfile", 0.5, 1},        // a menu of option indices
        {"look", "inputProfile", 1.5, 2},
        {"film", "filmPrintLook", 0.5, 1},       // a menu of listed values
        {"film", "filmPrintLook", -0.5, 0},      // -1 is not listed: the default
        {"film", "filmGrainHold", 1.5, 2},
        {"film", "filmDensityMode", 1.5, 2},
        {"film", "filmDensityMode", 0.5, 1},
        {"film", "filmMix", 0.5, 0.5f},          // a slider keeps its value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.stored));
        const QXDescriptor* d = QXDescriptorForKey(c.key);
        ASSERT_TRUE(d && d->hasSlot());
        const QXUniforms u = QXToolUniforms(setAt(QXNewTool(c.type), {"values", c.key}, ns::Value(c.stored)));
        EXPECT_EQ(QXUniformFloat(u, static_cast<std::size_t>(d->offset)), c.expected);
    }
}

}  // namespace qx_tool_state_keyframes_test
