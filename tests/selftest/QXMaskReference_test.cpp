// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXMaskReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// Checks a reference for mask weights against expectations found by other means: tabulated hue,
// lightness and saturation, repeated interpolation of cubics, OpenCV's polygon distance and
// hand-worked ramp values. Small builders supply the inputs. Parameter blocks start from a known
// state and each test changes a few fields, while node lists go through nodeBytes into
// qxFlattenMaskNodes, whose polygon then feeds the distance and shape-weight calls. Expectations
// use exact equality where a weight must be fully 0 or 1, and a tolerance where a ramp or
// trigonometry rounds.
QXMaskParameters hueQualifier() {
    QXMaskParameters p{};
    p.version = 1;
    p.kind = QXMaskKindHSL;
    p.flags = 2;
    p.hueCenterTurns = 0.0f;
    p.hueCoreHalfWidth = 1.0f / 12.0f;
    p.hueSoftWidth = 1.0f / 24.0f;
    p.neutralChromaLow = 0.002f;
    p.neutralChromaHigh = 0.02f;
    return p;
}

// The box is centred on 0.5 with sides of 0.5, so at angle 0 it spans 0.25 to 0.75 on both axes.
// The sample positions in the shape tests rely on this: x = 0.75 is exactly on the right edge.
// Fields not set here, such as flags and angle, stay zero.
QXMaskParameters defaultBox(std::uint32_t kind) {
    QXMaskParameters p{};
    p.version = 1;
    p.kind = kind;
    p.centerX = 0.5f;
    p.centerY = 0.5f;
    p.width = 0.5f;
    p.height = 0.5f;
    p.feather = 0.25f;
    p.gradientWidth = 0.3f;
    p.imageAspect = 1.0f;
    return p;
}

// Six floats with no padding make the 24-byte record that nodeBytes copies. The order is anchor,
// incoming handle, outgoing handle, so reordering or adding a field changes the bytes being
// tested.
struct Node {
    float x, y, inX, inY, outX, outY;
};

// The literal 24 must equal sizeof(Node); a larger struct would have its last nodes cut off
// without any error.
std::vector<std::uint8_t> nodeBytes(const std::vector<Node>& nodes) {
    std::vector<std::uint8_t> bytes(nodes.size() * 24);
    std::memcpy(bytes.data(), nodes.data(), bytes.size());  // little-endian host
    return bytes;
}

// Each handle lies the given fraction of the way to the neighbouring corner, and the outgoing one
// gets an extra push in x so that the curve is not symmetric. With 0.3, the corner (-0.5, -0.5)
// gets its incoming handle at (-0.5, -0.2) and its outgoing one at (-0.14, -0.5).
std::vector<Node> squareNodes(float handle) {
    // Corners at +-0.5; handles pushed `handle` along the edges (0 keeps them straight).
    const float c[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    std::vector<Node> nodes;
    for (int i = 0; i < 4; ++i) {
        // Adding 3 instead of subtracting 1 keeps the index non-negative: corner 0 takes corner 3
        // as its predecessor.
        const float* prev = c[(i + 3) % 4];
        const float* next = c[(i + 1) % 4];
        const float* at = c[i];
        nodes.push_back({at[0], at[1], at[0] + handle * (prev[0] - at[0]), at[1] + handle * (prev[1] - at[1]),
                         at[0] + handle * (next[0] - at[0]) + handle * 0.2f, at[1] + handle * (next[1] - at[1])});
    }
    return nodes;
}

// With the handles on their anchors this flattens to four vertices at +-0.5, the same outline as
// the full box, which lets pen results be compared with rectangle results.
QXMaskPath squarePath() { return qxFlattenMaskNodes(nodeBytes(squareNodes(0.0f))); }

// Independent evaluation of a cubic by repeated linear interpolation, in double.
std::array<double, 2> deCasteljau(std::array<std::array<double, 2>, 4> p, double t) {
    // Each level overwrites the points in place. That works because i ascends, so p[i + 1] still
    // holds the previous level's value when p[i] is computed. After three levels p[0] is the point
    // on the curve.
    for (int level = 3; level > 0; --level) {
        for (int i = 0; i < level; ++i) {
            for (int a = 0; a < 2; ++a) p[i][a] = p[i][a] + t * (p[i + 1][a] - p[i][a]);
        }
    }
    return p[0];
}

TEST(QXMaskReference, HSLMatchesColorsysTable) {
    // Hue (turns), lightness and saturation from Python's colorsys.rgb_to_hls.
    struct Row {
        std::array<float, 3> rgb;
        double h, l, s;
    };
    const Row rows[] = {
        {{1, 0, 0}, 0, 0.5, 1},
        {{0, 1, 0}, 0.333333333, 0.5, 1},
        {{0, 0, 1}, 0.666666667, 0.5, 1},
        {{1, 1, 0}, 0.166666667, 0.5, 1},
        {{0, 1, 1}, 0.5, 0.5, 1},
        {{1, 0, 1}, 0.833333333, 0.5, 1},
        {{1, 0.6f, 0}, 0.1, 0.5, 1},
        {{1, 0, 0.2f}, 0.966666667, 0.5, 1},
        {{0.51f, 0.5f, 0.5f}, 0, 0.505, 0.0101010101},
        {{0.25f, 0.5f, 0.75f}, 0.583333333, 0.5, 0.5},
        {{0.9f, 0.8f, 0.1f}, 0.145833333, 0.5, 0.8},
        {{0.2f, 0.1f, 0.05f}, 0.0555555556, 0.125, 0.6},
        {{0.95f, 0.9f, 0.99f}, 0.759259259, 0.945, 0.818181818},
        {{0.5f, 0.5f, 0.5f}, 0, 0.5, 0},
        {{0.3f, 0.7f, 0.3f}, 0.333333333, 0.5, 0.4},
        {{0.6f, 0.2f, 0.9f}, 0.761904762, 0.55, 0.777777778},
        {{0.3238f, 0.1508f, 0.6509f}, 0.724321802, 0.40085, 0.623799426},
        {{0.0724f, 0.5359f, 0.3657f}, 0.438798993, 0.30415, 0.761959559},
        {{0.058f, 0.5074f, 0.0375f}, 0.326062283, 0.27245, 0.862360066},
        {{0.4336f, 0.0699f, 0.0907f}, 0.990468335, 0.25175, 0.722343595},
        {{0.4245f, 0.8269f, 0.1238f}, 0.262053762, 0.47535, 0.739560324},
        {{0.2232f, 0.6274f, 0.9477f}, 0.573683, 0.58545, 0.873839103},
        {{0.5771f, 0.3967f, 0.9763f}, 0.718541523, 0.6865, 0.924401914},
        {{0.0466f, 0.8585f, 0.2896f}, 0.383216324, 0.45255, 0.897027953},
        {{0.1443f, 0.1178f, 0.3085f}, 0.689826953, 0.21315, 0.447337556},
        {{0.8161f, 0.1807f, 0.5816f}, 0.894843143, 0.4984, 0.637439807},
        {{0.6389f, 0.3724f, 0.5477f}, 0.890368981, 0.50565, 0.269545868},
        {{0.0628f, 0.0596f, 0.206f}, 0.670309654, 0.1328, 0.551204819},
        {{0.6804f, 0.4276f, 0.3141f}, 0.0516425516, 0.49725, 0.368325792},
        {{0.5856f, 0.4532f, 0.2998f}, 0.0894564964, 0.4427, 0.322791958},
        {{0.7944f, 0.699f, 0.2441f}, 0.137773336, 0.51925, 0.572334893},
        {{0.5744f, 0.5252f, 0.8751f}, 0.690101934, 0.70015, 0.583458396},
    };
    for (const Row& row : rows) {
        const QXMaskHSL hsl = qxMaskHSL(row.rgb);
        const double dh = hsl.hue - row.h;
        // Hue wraps, so the nearest whole turn is removed first. A result of 0.9999999 against an
        // expected 0 then differs by 1e-7 and not by almost 1.
        EXPECT_NEAR(dh - std::round(dh), 0.0, 2e-6) << row.rgb[0] << "," << row.rgb[1] << "," << row.rgb[2];
        EXPECT_NEAR(hsl.lightness, row.l, 2e-6);
        EXPECT_NEAR(hsl.saturation, row.s, 2e-6);
    }
}

TEST(QXMaskReference, HSLSanitisesAndNormalises) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each non-finite channel must count as 0. If an infinity or NaN reached the arithmetic, it
    // would spread into all three results.
    for (const std::array<float, 3>& black : {std::array<float, 3>{inf, 0, 0}, {nan, -inf, 0}}) {
        const QXMaskHSL hsl = qxMaskHSL(black);
        EXPECT_EQ(hsl.hue, 0.0f);
        EXPECT_EQ(hsl.saturation, 0.0f);
        EXPECT_EQ(hsl.lightness, 0.0f);
    }
    // Lifting the lowest channel to 0 adds 0.5 to all three, which gives cyan: hue half a turn,
    // lightness (0 + 0.5) / 2 = 0.25.
    const QXMaskHSL shifted = qxMaskHSL({-0.5f, 0, 0});  // becomes (0, 0.5, 0.5)
    EXPECT_FLOAT_EQ(shifted.hue, 0.5f);
    EXPECT_FLOAT_EQ(shifted.saturation, 1.0f);
    EXPECT_FLOAT_EQ(shifted.lightness, 0.25f);
    // A lightness of 0.5 also needs the channels scaled down to a peak of 1 after the clamp; the
    // clamped value alone would give a lightness in the tens of thousands.
    const QXMaskHSL huge = qxMaskHSL({1e30f, 0, 0});  // clamped to the half-float range
    EXPECT_FLOAT_EQ(huge.lightness, 0.5f);
    EXPECT_FLOAT_EQ(huge.saturation, 1.0f);
}

TEST(QXMaskReference, HueQualifierWeights) {
    const QXMaskParameters p = hueQualifier();
    struct Case {
        std::array<float, 3> rgb;
        float weight;
    };
    // Two rows land on ramps of the form t * t * (3 - 2t). Orange has hue 0.1, which is 0.01667
    // past the core of 0.08333; over the soft width of 0.04167 that is t = 0.4, leaving 1 - 0.352
    // = 0.648. The near-grey has chroma 0.01, so t = (0.01 - 0.002) / 0.018 = 0.444 and the
    // neutral gate gives 0.417.
    const Case cases[] = {
        {{1, 0, 0}, 1.0f},         {{2, 0, 0}, 1.0f},      {{1, 0, 0.2f}, 1.0f},
        {{1, 0.6f, 0}, 0.648f},    {{0, 1, 0}, 0.0f},      {{0.5f, 0.5f, 0.5f}, 0.0f},
        {{0.51f, 0.5f, 0.5f}, 0.417f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(qxMaskHSLWeight(c.rgb, p), c.weight, 1e-3) << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2];
    }
    // No qualifier bit: 1 whatever the rest holds.
    QXMaskParameters none = p;
    // Bits 2, 4 and 8 switch on the hue, saturation and lightness factors. This value sets none of
    // them, so even green, which the hue test rejects, passes.
    none.flags = 1 | 16;
    EXPECT_EQ(qxMaskHSLWeight({0, 1, 0}, none), 1.0f);
    // A core of half a turn passes every hue; only the neutral gate acts.
    QXMaskParameters wide = p;
    wide.hueCoreHalfWidth = 0.5f;
    EXPECT_EQ(qxMaskHSLWeight({0, 1, 0}, wide), 1.0f);
    EXPECT_EQ(qxMaskHSLWeight({0.5f, 0.5f, 0.5f}, wide), 0.0f);
    // A reversed chroma window is a hard step at its high end.
    QXMaskParameters step = wide;
    step.neutralChromaLow = 0.05f;
    step.neutralChromaHigh = 0.01f;
    // Chroma 0.02 passes although it is below the low end of 0.05, because only the high end of
    // 0.01 decides. The next colour, with chroma 0.005, fails.
    EXPECT_EQ(qxMaskHSLWeight({0.52f, 0.5f, 0.5f}, step), 1.0f);
    EXPECT_EQ(qxMaskHSLWeight({0.505f, 0.5f, 0.5f}, step), 0.0f);
}

TEST(QXMaskReference, SaturationAndLightnessWindows) {
    QXMaskParameters p{};
    p.flags = 4;
    // The four numbers are low bound, high bound, softness below the low bound and softness above
    // the high bound. Zero softness makes a bound a hard step that includes the bound itself.
    p.saturationRange = {0.5f, 0.5f, 0.0f, 0.0f};
    EXPECT_EQ(qxMaskHSLWeight({0.25f, 0.5f, 0.75f}, p), 1.0f);  // S = 0.5 exactly on both hard bounds
    EXPECT_EQ(qxMaskHSLWeight({0.3f, 0.7f, 0.3f}, p), 0.0f);    // S = 0.4
    EXPECT_EQ(qxMaskHSLWeight({0.4f, 0.4f, 0.4f}, p), 0.0f);    // grey: S = 0
    // The ramps lie outside the bounds: the weight rises from 0.3 to 0.5 and falls from 0.6 to
    // 1.0, so 0.4 and 0.8 are their midpoints.
    p.saturationRange = {0.5f, 0.6f, 0.2f, 0.4f};
    EXPECT_NEAR(qxMaskHSLWeight({0.3f, 0.7f, 0.3f}, p), 0.5f, 1e-5);  // S 0.4: half-way up the low ramp
    EXPECT_NEAR(qxMaskHSLWeight({0.9f, 0.8f, 0.1f}, p), 0.5f, 1e-5);  // S 0.8: half-way down the high ramp
    // The low ramp now starts at 0.1, so S = 0.4 is (0.4 - 0.1) / 0.4 = 0.75 of the way up, and
    // 0.5625 * 1.5 = 0.84375.
    p.saturationRange = {0.5f, 0.6f, 0.4f, 0.4f};
    EXPECT_NEAR(qxMaskHSLWeight({0.3f, 0.7f, 0.3f}, p), 0.84375f, 1e-5);  // ramp(0.75)
    p.flags = 8;
    p.lightnessRange = {0.0f, 0.2f, 0.0f, 0.1f};
    EXPECT_NEAR(qxMaskHSLWeight({0.3f, 0.2f, 0.1f}, p), 1.0f, 1e-6);   // L = 0.2
    EXPECT_NEAR(qxMaskHSLWeight({0.4f, 0.3f, 0.2f}, p), 0.0f, 1e-6);   // L = 0.3
    EXPECT_NEAR(qxMaskHSLWeight({0.35f, 0.25f, 0.15f}, p), 0.5f, 1e-5);
    // The factors multiply.
    p.flags = 2 | 4 | 8;
    // A half-turn core, a chroma window at zero and a full saturation range bring the other
    // factors to 1 for this colour, leaving the lightness factor of 0.5 as the product.
    p.hueCoreHalfWidth = 0.5f;
    p.neutralChromaHigh = 0.0f;
    p.saturationRange = {0.0f, 1.0f, 0.0f, 0.0f};
    EXPECT_NEAR(qxMaskHSLWeight({0.35f, 0.25f, 0.15f}, p), 0.5f, 1e-5);
}

TEST(QXMaskReference, FlatteningMatchesDeCasteljau) {
    std::vector<Node> eleven;
    for (int i = 0; i < 11; ++i) {
        const float a = float(i) * 6.2831853f / 11.0f;
        const float r = 0.3f + 0.15f * float(i % 3);
        // The handles lie along the circle's tangent on both sides of the anchor, so the closed
        // curve has no corners at its nodes.
        const float tx = -std::sin(a) * 0.1f, ty = std::cos(a) * 0.1f;
        eleven.push_back({r * std::cos(a), r * std::sin(a), r * std::cos(a) - tx, r * std::sin(a) - ty,
                          r * std::cos(a) + tx, r * std::sin(a) + ty});
    }
    struct Case {
        std::vector<Node> nodes;
        int count;
    };
    // Straight edges need one piece each, hence 4. Curved edges get 24 pieces, hence 96 for four
    // nodes. Eleven nodes at 24 would need 264 vertices, more than the 256 slots, so they get 23
    // each, which makes 253.
    const Case cases[] = {{squareNodes(0.0f), 4}, {squareNodes(0.3f), 96}, {eleven, 253}};
    for (const Case& c : cases) {
        const QXMaskPath path = qxFlattenMaskNodes(nodeBytes(c.nodes));
        ASSERT_EQ(path.count, c.count);
        const std::size_t n = c.nodes.size();
        const int pieces = c.count / int(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Node& a = c.nodes[i];
            const Node& b = c.nodes[(i + 1) % n];
            const std::array<std::array<double, 2>, 4> control = {
                {{a.x, a.y}, {a.outX, a.outY}, {b.inX, b.inY}, {b.x, b.y}}};
            for (int k = 0; k < pieces; ++k) {
                // The parameter stops short of 1 because an edge's end point is stored as the
                // first vertex of the next edge. The last edge closes on vertex 0.
                const auto expected = deCasteljau(control, double(k) / pieces);
                const std::size_t at = i * std::size_t(pieces) + std::size_t(k);
                EXPECT_NEAR(path.x[at], expected[0], 1e-6);
                EXPECT_NEAR(path.y[at], expected[1], 1e-6);
            }
        }
        // The slots after the last vertex must stay zero.
        for (std::size_t at = std::size_t(c.count); at < 256; ++at) {
            ASSERT_EQ(path.x[at], 0.0f);
            ASSERT_EQ(path.y[at], 0.0f);
        }
    }
    // Too few or too many whole nodes, or none, leave an empty path.
    EXPECT_EQ(qxFlattenMaskNodes({}).count, 0);
    EXPECT_EQ(qxFlattenMaskNodes(nodeBytes(std::vector<Node>(2, Node{}))).count, 0);
    EXPECT_EQ(qxFlattenMaskNodes(nodeBytes(std::vector<Node>(33, Node{}))).count, 0);
    std::vector<std::uint8_t> ragged = nodeBytes(squareNodes(0.0f));
    ragged.resize(ragged.size() + 23);  // a partial record is ignored
    EXPECT_EQ(qxFlattenMaskNodes(ragged).count, 4);
}

TEST(QXMaskReference, PathInsideAndDistanceMatchOpenCV) {
    // The fixed seed gives the same polygons on every run, so a failure can be repeated.
    std::mt19937 rng(20261213);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int compared = 0;
    for (int polygon = 0; polygon < 300; ++polygon) {
        // Star-shaped simple polygons: sorted angles, random radii.
        const int count = 3 + int(unit(rng) * 60.0f);
        std::vector<float> angles(static_cast<std::size_t>(count));
        for (float& a : angles) a = unit(rng) * 6.2831853f;
        std::sort(angles.begin(), angles.end());
        QXMaskPath path{};
        path.count = count;
        std::vector<cv::Point2f> contour;
        for (int i = 0; i < count; ++i) {
            const float r = 0.05f + 0.45f * unit(rng);
            path.x[std::size_t(i)] = r * std::cos(angles[std::size_t(i)]);
            path.y[std::size_t(i)] = r * std::sin(angles[std::size_t(i)]);
            contour.emplace_back(path.x[std::size_t(i)], path.y[std::size_t(i)]);
        }
        for (int sample = 0; sample < 20; ++sample) {
            const float px = unit(rng) - 0.5f, py = unit(rng) - 0.5f;
            // OpenCV returns a positive distance inside and a negative one outside, while the
            // reference reports distance and side separately. Scales of 1 keep both distances in
            // the same units.
            const double signedDistance = cv::pointPolygonTest(contour, cv::Point2f(px, py), true);
            const QXMaskPathDistance hit = qxMaskPathDistance(px, py, path, 1.0f, 1.0f);
            EXPECT_NEAR(hit.distance, std::fabs(signedDistance), 1e-5);
            // Very close to an edge, rounding may put the point on either side, so only the
            // distance is compared there.
            if (std::fabs(signedDistance) > 1e-4) {
                EXPECT_EQ(hit.inside, signedDistance > 0) << polygon << " " << px << "," << py;
                ++compared;
            }
        }
        // Reversing the vertex order changes nothing.
        QXMaskPath reversed{};
        reversed.count = count;
        for (int i = 0; i < count; ++i) {
            reversed.x[std::size_t(i)] = path.x[std::size_t(count - 1 - i)];
            reversed.y[std::size_t(i)] = path.y[std::size_t(count - 1 - i)];
        }
        const float px = unit(rng) - 0.5f, py = unit(rng) - 0.5f;
        // Unequal scales are used here because both sides of the comparison come from the
        // reference; the OpenCV check above has no such scaling.
        const QXMaskPathDistance a = qxMaskPathDistance(px, py, path, 1.3f, 0.7f);
        const QXMaskPathDistance b = qxMaskPathDistance(px, py, reversed, 1.3f, 0.7f);
        EXPECT_EQ(a.inside, b.inside);
        EXPECT_NEAR(a.distance, b.distance, 1e-6);
    }
    // Of the 6000 samples more than 5000 must have had their side compared, so the near-edge skip
    // cannot empty the test.
    EXPECT_GT(compared, 5000);
}

TEST(QXMaskReference, DefaultBoxProfiles) {
    const QXMaskPath square = squarePath();
    const float xs[] = {0.5f, 0.6f, 0.7f, 0.74f, 0.75f, 0.76f};
    // The feather covers the outer quarter of the half side. At x = 0.7 the point is 0.8 of the
    // way out, so t = (1 - 0.8) / 0.25 = 0.8 and the weight is 0.64 * 1.4 = 0.896. At 0.74, t =
    // 0.16 gives 0.0686.
    const float expected[] = {1.0f, 1.0f, 0.896f, 0.0686f, 0.0f, 0.0f};
    for (std::uint32_t kind : {QXMaskKindEllipse, QXMaskKindRectangle, QXMaskKindPen}) {
        const QXMaskParameters p = defaultBox(kind);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(qxMaskShapeWeight(xs[i], 0.5f, p, square), expected[i], 1e-3) << kind << " x=" << xs[i];
        }
    }
    QXMaskParameters gradient = defaultBox(QXMaskKindLinearGradient);
    EXPECT_FLOAT_EQ(qxMaskShapeWeight(0.5f, 0.5f, gradient, square), 0.5f);
    // The ramp of width 0.3 is centred on the box centre, so t = 0.5 + 0.1 / 0.3 = 0.833 and the
    // weight is 0.926.
    EXPECT_NEAR(qxMaskShapeWeight(0.6f, 0.5f, gradient, square), 0.926f, 1e-3);
    EXPECT_EQ(qxMaskShapeWeight(0.7f, 0.5f, gradient, square), 1.0f);
    // With no width the ramp becomes a step, and the centre line itself counts as covered.
    gradient.gradientWidth = 0.0f;
    EXPECT_EQ(qxMaskShapeWeight(0.5f, 0.5f, gradient, square), 1.0f);
    EXPECT_EQ(qxMaskShapeWeight(0.49f, 0.5f, gradient, square), 0.0f);
}

TEST(QXMaskReference, HardEdgesAndOutwardFeather) {
    const QXMaskPath square = squarePath();
    QXMaskParameters ellipse = defaultBox(QXMaskKindEllipse);
    ellipse.feather = 0.0f;
    EXPECT_EQ(qxMaskShapeWeight(0.75f, 0.5f, ellipse, square), 1.0f);  // r = 1
    EXPECT_EQ(qxMaskShapeWeight(0.7501f, 0.5f, ellipse, square), 0.0f);
    QXMaskParameters rectangle = defaultBox(QXMaskKindRectangle);
    rectangle.feather = 0.0f;
    EXPECT_EQ(qxMaskShapeWeight(0.75f, 0.6f, rectangle, square), 1.0f);  // on an edge

    // Outward feather on version 2 only, and only for ellipse and rectangle.
    ellipse.feather = 0.25f;
    ellipse.flags = 16;
    ellipse.version = 2;
    // The outward feather keeps full weight up to the edge and falls to 0 at 1.25 radii, so 1.125
    // radii is the midpoint.
    const float radius = 0.25f;  // half the box side
    EXPECT_EQ(qxMaskShapeWeight(0.5f + radius, 0.5f, ellipse, square), 1.0f);
    EXPECT_NEAR(qxMaskShapeWeight(0.5f + 1.125f * radius, 0.5f, ellipse, square), 0.5f, 1e-5);
    EXPECT_EQ(qxMaskShapeWeight(0.5f + 1.25f * radius, 0.5f, ellipse, square), 0.0f);
    rectangle.feather = 0.25f;
    rectangle.flags = 16;
    rectangle.version = 2;
    EXPECT_EQ(qxMaskShapeWeight(0.75f, 0.5f, rectangle, square), 1.0f);
    // The rectangle's feather is also scaled by the half side: 0.25 * 0.25 = 0.0625 beyond the
    // edge, with its midpoint at 0.03125.
    EXPECT_NEAR(qxMaskShapeWeight(0.75f + 0.03125f, 0.5f, rectangle, square), 0.5f, 1e-5);
    EXPECT_EQ(qxMaskShapeWeight(0.75f + 0.0625f, 0.5f, rectangle, square), 0.0f);
    for (std::uint32_t kind : {QXMaskKindEllipse, QXMaskKindRectangle, QXMaskKindPen, QXMaskKindLinearGradient}) {
        QXMaskParameters plain = defaultBox(kind);
        QXMaskParameters flagged = plain;
        flagged.flags = 16;  // version 1: ignored
        QXMaskParameters penV2 = plain;
        penV2.flags = 16;
        penV2.version = 2;
        for (float x : {0.6f, 0.7f, 0.74f, 0.76f}) {
            EXPECT_EQ(qxMaskShapeWeight(x, 0.5f, plain, square), qxMaskShapeWeight(x, 0.5f, flagged, square));
            // Ellipse and rectangle are left out because version 2 does change them: x = 0.76 has
            // weight 0 with the inward feather but lies on the outward ramp.
            if (kind == QXMaskKindPen || kind == QXMaskKindLinearGradient) {
                EXPECT_EQ(qxMaskShapeWeight(x, 0.5f, plain, square), qxMaskShapeWeight(x, 0.5f, penV2, square));
            }
        }
    }
}

TEST(QXMaskReference, PenPathDegenerates) {
    const QXMaskParameters pen = defaultBox(QXMaskKindPen);
    QXMaskPath path = squarePath();
    // The vertices still describe a good square, so the zero weight comes from the count alone. A
    // count of 257 would read past the 256 slots if it were accepted.
    for (std::int32_t count : {2, 257, -1, 0}) {
        path.count = count;
        EXPECT_EQ(qxMaskShapeWeight(0.5f, 0.5f, pen, path), 0.0f) << count;
    }
    QXMaskPath point{};
    // The count is valid but every edge has zero length. The exact comparison also catches a NaN
    // from dividing by that length.
    point.count = 5;  // every vertex at the centre
    EXPECT_EQ(qxMaskShapeWeight(0.5f, 0.5f, pen, point), 0.0f);
    // A collapsed box covers practically nothing.
    QXMaskParameters flat = defaultBox(QXMaskKindRectangle);
    flat.height = 0.0f;
    EXPECT_EQ(qxMaskShapeWeight(0.5f, 0.5001f, flat, path), 0.0f);
    // A pentagram: its centre is enclosed twice and so not covered, its tips are.
    QXMaskPath star{};
    star.count = 5;
    for (int i = 0; i < 5; ++i) {
        // The first tip points straight up, at (0, 0.5). That puts (0, 0.4) inside a tip, beyond
        // the inner pentagon whose corners are about 0.19 from the centre.
        const float angle = 1.5707963f + float(i) * 2.0f * 1.2566371f;  // every second corner
        star.x[std::size_t(i)] = 0.5f * std::cos(angle);
        star.y[std::size_t(i)] = 0.5f * std::sin(angle);
    }
    EXPECT_FALSE(qxMaskPathDistance(0.0f, 0.0f, star, 1, 1).inside);
    EXPECT_TRUE(qxMaskPathDistance(0.0f, 0.4f, star, 1, 1).inside);
}

TEST(QXMaskReference, PenSquareCoversRectangleBox) {
    const QXMaskPath square = squarePath();
    QXMaskParameters pen = defaultBox(QXMaskKindPen);
    pen.feather = 0.0f;
    // The tilt and the non-square aspect make both shapes go through rotation and aspect
    // correction, and keep the edges off the rows of samples.
    pen.angle = 0.21f;
    pen.imageAspect = 4.0f / 3.0f;
    QXMaskParameters rectangle = pen;
    rectangle.kind = QXMaskKindRectangle;
    int covered = 0;
    for (int row = 0; row < 48; ++row) {
        for (int column = 0; column < 64; ++column) {
            const float x = (float(column) + 0.5f) / 64.0f, y = (float(row) + 0.5f) / 48.0f;
            const float a = qxMaskShapeWeight(x, y, pen, square);
            // Without feather the weights are 0 or 1, so the polygon and the rectangle formula
            // must agree exactly at every sample.
            EXPECT_EQ(a, qxMaskShapeWeight(x, y, rectangle, square)) << column << "," << row;
            covered += a == 1.0f;
        }
    }
    // More than 512 of the 3072 samples must be covered; two shapes that both returned 0
    // everywhere would otherwise agree and pass.
    EXPECT_GT(covered, 64 * 48 / 6);
}

}  // namespace
