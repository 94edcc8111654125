// SPDX-License-Identifier: Apache-2.0
// Masks, masked blend, tile copy and lens repair on the software GPU: the mask
// buffer's layout and selection, the blend held against the self-test's CPU
// reference models on its own 64 x 48 scenario, rotated copies against OpenCV's
// warpAffine, lens repair against OpenCV's undistortion maps, and the exact
// copies that untouched frames must be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "MTLTestSupport.h"
#include "QXMaskPrediction.h"
#include "QXSelfTestFrame.h"
#include "effect/QXUniforms.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXMaskReference.h"
#include "RendererTestSupport.h"

namespace qx_renderer_masks_test {

namespace {

using qxtest::kLibrary;
// predictedWeight divides by these two, so its positions hold for textures of this size. The 8 x 2
// colour test further down can still call it because its masks weigh colour and not place.
constexpr int kW = qxtest::kSelfTestWidth, kH = qxtest::kSelfTestHeight;

// The index is the tool's position in QXToolTypes(), the same number that mask entries carry in
// their type field. A name that is not in the list gives types.size(), one past the last tool, so
// a misspelt name selects no listed tool instead of failing here.
std::int32_t typeIndex(std::string_view type) {
    const auto types = QXToolTypes();
    return std::int32_t(std::find(types.begin(), types.end(), type) - types.begin());
}

// A new mask of `kind` with its defaults, edited by `edit`.
template <class Edit> ns::Value maskOf(std::uint32_t kind, Edit edit) {
    // The parameters sit in the mask as an encoded blob, so an edit has to decode them, change the
    // struct and write the blob back; changing p alone would leave the mask as it was. The decode
    // result is dereferenced unchecked, which relies on QXNewMask giving readable parameters for
    // the kind passed in.
    ns::Dictionary mask = QXNewMask(kind).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    edit(p);
    mask["parameters"] = QXMaskParametersData(p);
    return ns::Value(std::move(mask));
}
// Sets a key that lies beside the parameter blob, such as "combine", "enabled" or "nodes", which
// the edit function of maskOf cannot reach. An existing value under the key is replaced.
ns::Value with(ns::Value mask, const char* key, ns::Value value) {
    ns::Dictionary d = mask.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

using qxtest::srgbDecode;
using qxtest::srgbEncode;

// Samples the reference model at the pixel's centre: column 0 becomes 0.5 / 64 = 0.0078 and row 47
// becomes 47.5 / 48 = 0.9896. Row 0 is the top of the image, so callers with bottom-up textures
// must turn the rows over before they compare. The colour has to be sRGB-encoded already.
float predictedWeight(const QXMaskParameters& p, const QXMaskPath& path, int column, int row,
                      const std::array<float, 3>& encoded) {
    return qxtest::predictedMaskWeight(p, path, (float(column) + 0.5f) / float(kW), (float(row) + 0.5f) / float(kH),
                                       encoded);
}

// Holds one renderer and one device entry for a test and builds textures, tiles and blend passes
// on them. Face entries and the managed-finishing flag are state of the renderer that outlasts a
// single pass, so a test that changes them affects its own later passes.
class QXRendererMasks : public ::testing::Test {
protected:
    // The bundle directory and the shader library path are set before the device is requested. The
    // fatal assertion matters: when it fails in SetUp, GoogleTest skips the test body, which would
    // otherwise dereference a null entry.
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(kLibrary);
        qx::Error error;
        m_entry = m_renderer.device(0, &error);
        ASSERT_NE(m_entry, nullptr) << error.localizedDescription;
    }

    // The usage flags cover reading, writing and rendering, so the same helper can make the input
    // or the output of a pass. Without rgba nothing is uploaded, and such a texture should be read
    // only after a pass has filled it. Uploading to RGBA16Float rounds the values to half
    // precision.
    std::shared_ptr<mtl::Texture> texture(mtl::PixelFormat format, int w, int h, const std::vector<float>& rgba = {}) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, std::size_t(w), std::size_t(h));
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto t = m_entry->device->newTexture(d);
        if (!rgba.empty()) qxtest::upload(*t, rgba);
        return t;
    }
    // Bounds are left, bottom, right, top with y pointing up, so {10, 4, 34, 20} is a tile 24 wide
    // and 16 high. An all-zero rectangle stands for the whole texture placed at (0, 0).
    std::unique_ptr<QXExportTile> tile(std::shared_ptr<mtl::Texture> t, fx::ImageOrigin origin = fx::kImageOriginTopLeft,
                                       fx::Rect bounds = {}) {
        auto result = std::make_unique<QXExportTile>(t, m_entry->device->registryID());
        if (bounds == fx::Rect{}) bounds = fx::Rect{0, 0, std::int32_t(t->width()), std::int32_t(t->height())};
        result->setBounds(bounds, origin);
        return result;
    }

    // One qxToolBlend pass; the output has the format of `before`.
    std::vector<float> blend(const std::shared_ptr<mtl::Texture>& before, const std::shared_ptr<mtl::Texture>& after,
                             const ns::Value& masks, fx::ImageOrigin origin, const std::function<void(QXMaskHeader&)>& edit) {
        auto output = texture(before->pixelFormat(), int(before->width()), int(before->height()));
        QXMaskHeader header{};
        // The tile is a temporary that lives until the end of this statement, long enough for the
        // call that reads its bounds and origin.
        auto buffer = m_renderer.maskBuffer(masks, *tile(before, origin), *m_entry->device, &header);
        EXPECT_NE(buffer, nullptr);
        // The edit runs between the two calls that use the header: after maskBuffer has filled in
        // the count and the placement, so that its changes are not overwritten, and before
        // encodeBlend reads them.
        if (edit) edit(header);
        auto commands = m_entry->queue->commandBuffer();
        EXPECT_TRUE(m_renderer.encodeBlend(before, after, output, buffer, header, *m_entry, *commands));
        // The output may be downloaded only after the commit and the wait; an earlier read could
        // see the texture before the pass has written it.
        commands->commit();
        commands->waitUntilCompleted();
        EXPECT_EQ(commands->status(), mtl::CommandBufferStatus::Completed);
        return qxtest::download(*output);
    }

    QXRenderer m_renderer;
    // Gives access to the device, its command queue and the map of built pipelines, whose keys the
    // copy tests inspect.
    QXDeviceEntryRef m_entry;
};

// ---- Mask buffer ------------------------------------------------------------------------

TEST_F(QXRendererMasks, RendererAndSelfTestFlattenPathsAlike) {
    // Six floats without padding make 24 bytes: the anchor point, then its incoming handle, then
    // its outgoing handle. The byte copy below depends on this exact layout.
    struct Node {
        float x, y, inX, inY, outX, outY;
    };
    auto bytes = [](const std::vector<Node>& nodes) {
        std::vector<std::uint8_t> b(nodes.size() * 24);
        std::memcpy(b.data(), nodes.data(), b.size());
        return b;
    };
    // Places n anchors on an ellipse with half axes 0.5 and 0.4. The two handles of a node lie on
    // opposite sides of its anchor; with handle 0 both coincide with the anchor, so the segments
    // between nodes are straight.
    auto ring = [](int n, float handle) {
        std::vector<Node> nodes;
        for (int i = 0; i < n; ++i) {
            const float a = float(i) * 6.2831853f / float(n), c = std::cos(a) * 0.5f, s = std::sin(a) * 0.4f;
            nodes.push_back({c, s, c + handle * s, s - handle * c, c - handle * s, s + handle * c});
        }
        return nodes;
    };
    // Straight segments add no points, so 4 nodes stay 4. Curved ones are subdivided: 4 nodes give
    // 96 points, 24 per segment, but 11 nodes give 253, 23 per segment, so the subdivision gets
    // coarser as nodes are added. Both 2 nodes and 33 nodes give an empty path, too few and too
    // many.
    const struct {
        int nodes;
        float handle;
        int points;
    } cases[] = {{4, 0.0f, 4}, {4, 0.2f, 96}, {11, 0.1f, 253}, {2, 0.1f, 0}, {33, 0.0f, 0}};
    for (const auto& c : cases) {
        const auto data = bytes(ring(c.nodes, c.handle));
        const QXMaskPath ours = QXMaskPathFromNodes(data);
        const QXMaskPath reference = qxFlattenMaskNodes(data);
        EXPECT_EQ(ours.count, c.points) << c.nodes;
        // The whole struct is compared, not just the first count points, so both implementations
        // must also leave the same bytes in the slots they do not use.
        EXPECT_EQ(std::memcmp(&ours, &reference, sizeof ours), 0) << c.nodes;
    }
    EXPECT_EQ(QXMaskPathFromNodes({}).count, 0);
}

TEST_F(QXRendererMasks, BufferHoldsEnabledMasksOfKnownToolsThenFaceEntries) {
    auto t = texture(mtl::PixelFormat::RGBA16Float, 16, 12);
    // A 16 x 12 tile at (8, 6) of a 64 x 48 image.
    QXExportTile image(t, m_entry->device->registryID());
    // Reports an image larger than the tile, so that the header's origin and extent have something
    // to express. Texture and device lookups go to the base tile, which is held by reference and
    // must outlive this object.
    struct SubTile final : fx::ImageTile {
        const QXExportTile& base;
        fx::ImageOrigin origin;
        SubTile(const QXExportTile& b, fx::ImageOrigin o) : base(b), origin(o) {}
        fx::Rect imagePixelBounds() const override { return {0, 0, 64, 48}; }
        // Left 8, bottom 6, right 24, top 18, measured from the image's bottom edge.
        fx::Rect tilePixelBounds() const override { return {8, 6, 24, 18}; }
        fx::ImageOrigin imageOrigin() const override { return origin; }
        double pixelAspect() const override { return 1.0; }
        fx::ColorSpaceRef colorSpace() const override { return nullptr; }
        fx::SurfaceRef ioSurface() const override { return nullptr; }
        fx::TextureRef metalTextureForDevice(const mtl::Device& d) const override { return base.metalTextureForDevice(d); }
        std::uint64_t deviceRegistryID() const override { return base.deviceRegistryID(); }
    };

    // The pen mask is meant to be the sole tool mask that reaches the buffer: the second one is
    // disabled, and the third hangs under a tool name that QXToolTypes() does not list. Together
    // with the face entry this makes the count of 2 checked below.
    const ns::Value pen = with(maskOf(2, [](QXMaskParameters& p) { p.feather = 0.1f; }), "combine", ns::Value(2));
    const ns::Value disabled = with(maskOf(0, [](QXMaskParameters&) {}), "enabled", ns::Value(false));
    const ns::Value masks(ns::Dictionary{{"hsl", ns::Value(ns::Array{pen, disabled})},
                                         {"no-such-tool", ns::Value(ns::Array{maskOf(1, [](QXMaskParameters&) {})})}});
    QXToolMaskEntry face{};
    face.type = QXFaceEllipseType;
    // Face entries come from the renderer and not from the mask dictionary, so they have to be set
    // before maskBuffer is called. They land behind the tool entries.
    m_renderer.setFaceEntries({face});

    for (fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        QXMaskHeader h{};
        auto buffer = m_renderer.maskBuffer(masks, SubTile(image, origin), *m_entry->device, &h);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(h.count, 2u);
        ASSERT_EQ(buffer->length(), 2 * sizeof(QXToolMaskEntry));
        EXPECT_FLOAT_EQ(h.originU, 8.0f / 64.0f);
        EXPECT_FLOAT_EQ(h.extentU, 16.0f / 64.0f);
        // The v coordinate runs down from the top of the image. With a top-left origin, row 0
        // starts at 30 / 48 and v grows with the rows. With a bottom-left origin, row 0 is the
        // tile's lowest row at 42 / 48, and the negative extent leads back up to the same 30 / 48.
        if (origin == fx::kImageOriginTopLeft) {
            EXPECT_FLOAT_EQ(h.originV, 30.0f / 48.0f);  // image top 48 - tile top 18
            EXPECT_FLOAT_EQ(h.extentV, 12.0f / 48.0f);
        } else {
            EXPECT_FLOAT_EQ(h.originV, 42.0f / 48.0f);  // image top 48 - tile bottom 6
            EXPECT_FLOAT_EQ(h.extentV, -12.0f / 48.0f);
        }
        // These are the values maskBuffer leaves for a caller that changes nothing: type 0, face
        // entries included, no face region and no display of the weight. The blend tests overwrite
        // the type because 0 need not be the tool they are testing.
        EXPECT_EQ(h.type, 0);
        EXPECT_EQ(h.faces, 1u);
        EXPECT_EQ(h.faceRegion, 0u);
        EXPECT_EQ(h.visualize, 0u);

        const auto* entries = static_cast<const QXToolMaskEntry*>(buffer->contents());
        EXPECT_EQ(entries[0].type, typeIndex("hsl"));
        EXPECT_EQ(entries[0].combine, 2);
        EXPECT_EQ(entries[0].parameters.kind, QXMaskKindPen);
        EXPECT_EQ(entries[0].parameters.feather, 0.1f);
        // The aspect 64 / 48 is part of the entry that the GPU reads. Tests that decode a mask's
        // parameters themselves have to set imageAspect by hand to get the same shape from the
        // reference model.
        EXPECT_FLOAT_EQ(entries[0].parameters.imageAspect, 4.0f / 3.0f);
        // No nodes were given to the pen mask in this test, so these four points come from the
        // default path that QXNewMask supplies.
        EXPECT_EQ(entries[0].path.count, 4);
        EXPECT_EQ(entries[0].path.x[1], 0.5f);
        EXPECT_EQ(entries[1].type, QXFaceEllipseType);
    }

    // Nothing at all: one zero entry, count 0.
    m_renderer.setFaceEntries({});
    QXMaskHeader h{};
    // The buffer keeps the length of one entry although the count is 0, so there is still
    // something to bind. BlendNeverReadsPastTheMaskBuffer builds on this lone zero entry.
    auto buffer = m_renderer.maskBuffer(ns::Value(ns::Dictionary{}), image, *m_entry->device, &h);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(h.count, 0u);
    ASSERT_EQ(buffer->length(), sizeof(QXToolMaskEntry));
    const QXToolMaskEntry zero{};
    EXPECT_EQ(std::memcmp(buffer->contents(), &zero, sizeof zero), 0);
}

// ---- Masked blend -----------------------------------------------------------------------

// The self-test's per-kind coverage scenario: each mask the only mask of "hsl" on the
// 64 x 48 fixture, before = the source un-premultiplied, after = a graded version of
// it; the GPU blend must match the prediction built from the reference models within
// 0.004 per channel wherever alpha is above 0, and leave before or after untouched
// where the weight is 0 or 1.
TEST_F(QXRendererMasks, BlendMatchesTheReferenceModelsForEveryKind) {
    const std::vector<float> source = qxtest::selfTestFrame();
    std::vector<float> before(source.size()), after(source.size());
    for (std::size_t i = 0; i < source.size(); i += 4) {
        const float a = source[i + 3];
        // Colour is divided by alpha to make it straight. Fully transparent pixels get 0, since
        // the division would give infinities or NaN there.
        for (int c = 0; c < 3; ++c) before[i + std::size_t(c)] = a > 0.0f ? source[i + std::size_t(c)] / a : 0.0f;
        before[i + 3] = a;
        // The channels are mixed crosswise, red from green, green from blue and blue from red, so
        // before and after differ clearly and a blend that confuses them shows up. A green of 0.5
        // becomes a red of 0.5 * 1.3 + 0.1 = 0.75.
        after[i + 0] = before[i + 1] * 1.3f + 0.1f;
        after[i + 1] = before[i + 2] * 0.6f;
        after[i + 2] = before[i + 0] * 0.9f + 0.2f;
        after[i + 3] = a;
    }

    // Returns an edit function for maskOf. A feather of 0 gives the shapes hard edges, so many
    // pixels fall under the exact comparison for weights 0 and 1. For luminance masks the input
    // range is narrowed to 0.2 to 0.8, which puts darker and brighter pixels at the ends of the
    // ramp.
    auto selfTestMask = [](std::uint32_t kind) {
        return [kind](QXMaskParameters& p) {
            p.width = p.height = 0.5f;
            p.angle = 0.21f;
            p.feather = 0.0f;
            if (kind == QXMaskKindLuminance) {
                p.inputBlack = 0.2f;
                p.inputWhite = 0.8f;
            }
        };
    };
    // Cases that leave out nodes keep an empty value here. It tests as false in the loop, and the
    // mask then keeps the nodes it was created with.
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::function<void(QXMaskParameters&)> edit;
        fx::ImageOrigin origin = fx::kImageOriginTopLeft;
        ns::Value nodes = {};
    };
    // A diamond whose side corners lie exactly on the centre line of row 24 and
    // whose top and bottom corners on the centre of column 32: scan lines through
    // vertices, where the even-odd rule must count each crossing once.
    const float diamond[4][6] = {{0, -0.5f, 0, -0.5f, 0, -0.5f},
                                 {0.5f, 0, 0.5f, 0, 0.5f, 0},
                                 {0, 0.5f, 0, 0.5f, 0, 0.5f},
                                 {-0.5f, 0, -0.5f, 0, -0.5f, 0}};
    // A centre of 32.5 / 64 and 24.5 / 48 is exactly the point predictedWeight samples for column
    // 32, row 24, so the diamond's vertices meet sample points without any rounding offset.
    auto onPixelCentres = [](float feather) {
        return [feather](QXMaskParameters& p) {
            p.centerX = 32.5f / 64.0f;
            p.centerY = 24.5f / 48.0f;
            p.width = 0.5f;
            p.height = 0.5f;
            p.feather = feather;
        };
    };
    std::vector<Case> cases;
    for (std::uint32_t kind = 0; kind <= 5; ++kind) cases.push_back({"self-test kind", kind, selfTestMask(kind)});
    for (std::uint32_t kind : {0u, 1u, 2u}) {
        // selfTestMask has to run first because it sets the feather to 0; called afterwards, it
        // would undo the 0.3 and repeat the hard-edged case.
        cases.push_back({"feathered", kind, [=](QXMaskParameters& p) {
                             selfTestMask(kind)(p);
                             p.feather = 0.3f;
                         }});
    }
    for (std::uint32_t kind : {0u, 1u}) {
        // Version 2 and flag 16 are set together with a feather of 0.25. The shape is otherwise
        // that of the self-test, so the results differ from the first cases only through these
        // three settings.
        cases.push_back({"outward", kind, [=](QXMaskParameters& p) {
                             selfTestMask(kind)(p);
                             p.version = 2;
                             p.flags |= 16u;
                             p.feather = 0.25f;
                         }});
    }
    cases.push_back({"bottom-up rows", 1, selfTestMask(1), fx::kImageOriginBottomLeft});
    cases.push_back({"gradient levels", 3, [](QXMaskParameters& p) {
                         p.angle = -0.4f;
                         p.inputGamma = 2.2f;
                         p.outputBlack = 0.1f;
                         p.outputWhite = 0.9f;
                         p.strength = 0.8f;
                     }});
    cases.push_back({"inverted ellipse", 0, [](QXMaskParameters& p) {
                         p.flags = 1u;
                         p.feather = 0.5f;
                     }});
    cases.push_back({"saturation and lightness", 4, [](QXMaskParameters& p) {
                         p.flags = 4u | 8u;
                         p.saturationRange = {0.3f, 0.8f, 0.1f, 0.1f};
                         p.lightnessRange = {0.2f, 0.6f, 0.2f, 0.0f};
                     }});
    // The mask is created as kind 1 and then relabelled 6, beyond the known kinds 0 to 5. The
    // other parameters stay those of a usable rectangle, so a shader that fell back to some shape
    // would cover pixels; the expected coverage is none.
    cases.push_back({"unknown kind", 1, [](QXMaskParameters& p) { p.kind = 6; }});
    for (float feather : {0.0f, 0.4f})
        cases.push_back({"vertices on pixel centres", 2, onPixelCentres(feather), fx::kImageOriginTopLeft,
                         ns::Value::data(diamond, sizeof diamond)});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        const ns::Value mask = c.nodes ? with(maskOf(c.kind, c.edit), "nodes", c.nodes) : maskOf(c.kind, c.edit);
        QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
        // maskBuffer puts the image's aspect into the GPU's copy of the parameters, and the
        // reference model needs the same value, here 64 / 48.
        p.imageAspect = float(kW) / float(kH);
        const QXMaskPath path = qxFlattenMaskNodes(mask["nodes"].bytes());

        // Rows of the textures run bottom up for a bottom-left origin.
        auto rowsOf = [&](const std::vector<float>& image) {
            if (c.origin == fx::kImageOriginTopLeft) return image;
            std::vector<float> flipped(image.size());
            // Row y takes row 47 - y, 64 pixels of 16 bytes. Turning rows over twice restores
            // them, so the same function prepares the uploads and brings the results back to
            // top-first order.
            for (int y = 0; y < kH; ++y)
                std::memcpy(&flipped[std::size_t(y * kW * 4)], &image[std::size_t((kH - 1 - y) * kW * 4)], kW * 16);
            return flipped;
        };
        auto b = texture(mtl::PixelFormat::RGBA16Float, kW, kH, rowsOf(before));
        auto a = texture(mtl::PixelFormat::RGBA16Float, kW, kH, rowsOf(after));
        // The mask is filed under "hsl", and the header must name the same tool. With a type that
        // matches no entry the blend is unlimited and gives the after image, as the test of
        // combined entries shows.
        const std::vector<float> out = rowsOf(blend(b, a, ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{mask})}}),
                                                    c.origin, [](QXMaskHeader& h) { h.type = typeIndex("hsl"); }));
        // The inputs are read back because the upload rounded them to half floats. The prediction
        // must start from the numbers the GPU really read; against the unrounded source, the exact
        // comparisons at weight 0 and 1 would fail.
        const std::vector<float> bq = qxtest::download(*b), aq = qxtest::download(*a);
        const std::vector<float> beforeHalf = rowsOf(bq), afterHalf = rowsOf(aq);

        double worst = 0.0;
        int covered = 0;
        for (int row = 0; row < kH; ++row) {
            for (int column = 0; column < kW; ++column) {
                const std::size_t i = std::size_t((row * kW + column) * 4);
                // Pixels without alpha had their colour set to 0 above and carry nothing worth
                // comparing.
                if (source[i + 3] <= 0.0f) continue;
                const std::array<float, 3> encoded = {float(srgbEncode(beforeHalf[i])), float(srgbEncode(beforeHalf[i + 1])),
                                                      float(srgbEncode(beforeHalf[i + 2]))};
                const float w = predictedWeight(p, path, column, row, encoded);
                covered += w > 0.0f;
                for (int ch = 0; ch < 3; ++ch) {
                    const double eb = srgbEncode(beforeHalf[i + std::size_t(ch)]);
                    const double ea = srgbEncode(afterHalf[i + std::size_t(ch)]);
                    // The mix takes place between sRGB-encoded values and is decoded afterwards.
                    // With encoded values 0.2 and 0.6 and a weight of 0.25 the result is 0.3
                    // encoded; mixing the linear values would give a different colour.
                    const double expected = srgbDecode(eb + w * (ea - eb));
                    worst = std::max(worst, std::fabs(expected - out[i + std::size_t(ch)]));
                    if (w == 0.0f) {
                        ASSERT_EQ(out[i + std::size_t(ch)], beforeHalf[i + std::size_t(ch)]);
                    } else if (w == 1.0f) {
                        ASSERT_EQ(out[i + std::size_t(ch)], afterHalf[i + std::size_t(ch)]);
                    }
                }
            }
        }
        EXPECT_LT(worst, 0.004);
        // The coverage count guards against an empty success: if the weight were 0 all over, the
        // comparison would pass without testing any masked pixel. For the unknown kind that is
        // exactly the result wanted.
        if (p.kind > 5) {
            EXPECT_EQ(covered, 0);
        } else {
            EXPECT_GT(covered, 0) << "no pixel is masked at all";
        }
    }
}

// The base pass limits a base tool's stages by that tool's masks with the same
// weights and mix as the blend: on the self-test's scenario, each kind as the
// only mask of "base" (exposure +1 graded), the pass must equal the blend of its
// ungraded and fully graded renders by the reference models' weight (qualifiers
// read the stage's input) within half precision, and keep either render exactly
// where the weight is 0 or 1. Two masks combine as in the blend.
TEST_F(QXRendererMasks, BasePassLimitsItsStagesByTheReferenceWeights) {
    const std::vector<float> source = qxtest::selfTestFrame();
    auto src = texture(mtl::PixelFormat::RGBA16Float, kW, kH, source);
    auto srcTile = tile(src);
    QXUniforms neutral;
    QXDefaultUniforms(&neutral);
    neutral.cm.configured = -1.0f;
    // The graded uniforms are a copy of the neutral ones with the exposure raised and the first
    // skin protection value cleared, so the two reference renders differ through nothing else.
    QXUniforms graded = neutral;
    graded.exposure = 1.0f;
    graded.skinProtection.x = 0.0f;
    // Renders the source into a fresh 32-bit texture. The tile tool's masks are the last value
    // argument, and an empty dictionary there leaves the stages unlimited. A failed render is
    // reported but does not stop the test.
    auto pass = [&](const QXUniforms& u, const ns::Value& masks) {
        auto out = texture(mtl::PixelFormat::RGBA32Float, kW, kH);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderLegacy(*srcTile, *tile(out), u, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), masks, &error))
            << error.localizedDescription;
        return qxtest::download(*out);
    };
    // Both ends of the expected mix come from the pass under test and not from a model of the
    // exposure. Whatever else the pass does is then contained in before and after alike, and the
    // comparison isolates the effect of the masks.
    const std::vector<float> before = pass(neutral, ns::Value(ns::Dictionary{}));
    const std::vector<float> after = pass(graded, ns::Value(ns::Dictionary{}));

    // The feather of 0.3 is needed for the shapes: it yields weights strictly between 0 and 1,
    // which the check on partial at the end of the loop requires.
    auto edit = [](std::uint32_t kind) {
        return [kind](QXMaskParameters& p) {
            p.width = p.height = 0.5f;
            p.angle = 0.21f;
            p.feather = 0.3f;
            if (kind == QXMaskKindLuminance) p.inputBlack = 0.2f, p.inputWhite = 0.8f;
        };
    };
    // Four corners with handles equal to their anchors, so the pen path is a plain square with
    // straight sides.
    const float square[4][6] = {{-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f},
                                {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
                                {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
                                {-0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f}};
    std::vector<std::vector<ns::Value>> cases;
    for (std::uint32_t kind = 0; kind <= 5; ++kind) {
        ns::Value mask = maskOf(kind, edit(kind));
        if (kind == QXMaskKindPen) mask = with(mask, "nodes", ns::Value::data(square, sizeof square));
        cases.push_back({mask});
    }
    // An ellipse cut by a rectangle (combine 1).
    cases.push_back({maskOf(0, edit(0)), with(maskOf(1, [](QXMaskParameters& p) {
                                                   p.centerX = 0.6f;
                                                   p.width = 0.3f;
                                                   p.feather = 0.2f;
                                               }),
                                               "combine", ns::Value(1))});

    for (const std::vector<ns::Value>& masks : cases) {
        SCOPED_TRACE("masks " + std::to_string(masks.size()) + " first kind " +
                     std::to_string(QXMaskParametersFromData(masks[0]["parameters"])->kind));
        const std::vector<float> out = pass(graded, ns::Value(ns::Dictionary{{"base", ns::Value(ns::Array(masks))}}));
        double worst = 0.0;
        int partial = 0;
        for (int row = 0; row < kH; ++row) {
            for (int column = 0; column < kW; ++column) {
                const std::size_t i = std::size_t((row * kW + column) * 4);
                // The pass mixes straight colour and hands it on premultiplied.
                const double alpha = before[i + 3];
                // Undoes the premultiplication so that the mix can be computed on straight colour.
                // With alpha 0 the value is passed through, which avoids a division by zero.
                const auto straight = [alpha](float v) { return alpha > 0.0 ? double(v) / alpha : double(v); };
                const std::array<float, 3> encoded = {float(srgbEncode(straight(before[i]))),
                                                      float(srgbEncode(straight(before[i + 1]))),
                                                      float(srgbEncode(straight(before[i + 2])))};
                float w = 0.0f;
                for (std::size_t k = 0; k < masks.size(); ++k) {
                    QXMaskParameters p = *QXMaskParametersFromData(masks[k]["parameters"]);
                    p.imageAspect = float(kW) / float(kH);
                    const float m = predictedWeight(p, qxFlattenMaskNodes(masks[k]["nodes"].bytes()), column, row, encoded);
                    // The first mask sets the weight, and a second one is subtracted, which fits
                    // the single two-mask case with its combine code 1. Weights of 0.8 and 0.25
                    // give 0.8 * 0.75 = 0.6. A case with another code would need another formula
                    // here.
                    w = k == 0 ? m : w * (1.0f - m);
                }
                partial += w > 0.0f && w < 1.0f;
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    const double eb = srgbEncode(straight(before[i + ch])), ea = srgbEncode(straight(after[i + ch]));
                    const double expected = alpha * srgbDecode(eb + w * (ea - eb));
                    // The error is absolute for results up to 1 and relative above, because float
                    // rounding grows with the value. An error of 4e-5 at an expected 4 counts as
                    // 1e-5.
                    worst = std::max(worst, std::fabs(expected - out[i + ch]) / std::max(1.0, std::fabs(expected)));
                    if (w == 0.0f) {
                        ASSERT_EQ(out[i + ch], before[i + ch]) << column << ", " << row;
                    } else if (w == 1.0f) {
                        ASSERT_EQ(out[i + ch], after[i + ch]) << column << ", " << row;
                    }
                }
            }
        }
        EXPECT_LT(worst, 2e-5);
        EXPECT_GT(partial, 0);
    }
}

// Several entries: which take part (header word 5, face entries under word 6), how
// their combine codes merge, the faces' region (word 7); read through word 8, which
// shows the weight itself.
TEST_F(QXRendererMasks, EntriesCombineAndSelectByHeaderWords) {
    auto rect = [](float cx, std::int32_t combine) {
        return with(maskOf(1, [cx](QXMaskParameters& p) {
                        p.centerX = cx;
                        p.width = 0.5f;
                        p.height = 0.6f;
                        p.feather = 0.4f;
                    }),
                    "combine", ns::Value(combine));
    };
    // The three right-hand rectangles have the same shape and differ only in their combine code,
    // so differences between the first three cases come from the combination alone.
    const ns::Value left = rect(0.35f, 0), rightAdd = rect(0.6f, 0), rightCut = rect(0.6f, 1), rightAnd = rect(0.6f, 2);
    // Passes black as the colour, which is enough because only rectangles are weighed here and
    // their weight depends on position.
    auto weightOf = [](const ns::Value& mask, int column, int row) {
        QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
        p.imageAspect = float(kW) / float(kH);
        return predictedWeight(p, qxFlattenMaskNodes(mask["nodes"].bytes()), column, row, {});
    };
    // A face entry: a rectangle on the right, and a face feature that never counts
    // toward the region.
    auto faceEntry = [&](std::int32_t type, float cx) {
        // Face entries do not pass through the mask dictionary, so the aspect is filled in here by
        // hand to match what weightOf uses.
        QXToolMaskEntry e{};
        e.parameters = *QXMaskParametersFromData(rect(cx, 0)["parameters"]);
        e.parameters.imageAspect = float(kW) / float(kH);
        e.type = type;
        return e;
    };
    const QXToolMaskEntry faceRect = faceEntry(QXFaceEllipseType, 0.7f), feature = faceEntry(QXFaceFeatureType, 0.2f);
    const ns::Value faceMask = rect(0.7f, 0);

    using Expect = std::function<float(int, int)>;
    // With weights 0.5 and 0.4, code 0 gives 1 - 0.5 * 0.6 = 0.7, code 1 gives 0.5 * 0.6 = 0.3 and
    // code 2 gives 0.2. A first entry that subtracts starts from full weight, so 0.4 leaves 0.6.
    // When no entry matches the type, the weight is 1; when a face region is requested but faces
    // are switched off, it is 0. The face feature entry must not change the region.
    const struct {
        const char* name;
        ns::Array masks;
        std::vector<QXToolMaskEntry> faces;
        std::function<void(QXMaskHeader&)> header;
        Expect expected;
    } cases[] = {
        {"union", {left, rightAdd}, {}, nullptr,
         [&](int x, int y) { return 1 - (1 - weightOf(left, x, y)) * (1 - weightOf(rightAdd, x, y)); }},
        {"subtract", {left, rightCut}, {}, nullptr,
         [&](int x, int y) { return weightOf(left, x, y) * (1 - weightOf(rightCut, x, y)); }},
        {"intersect", {left, rightAnd}, {}, nullptr,
         [&](int x, int y) { return weightOf(left, x, y) * weightOf(rightAnd, x, y); }},
        {"first subtracts from everything", {rightCut}, {}, nullptr,
         [&](int x, int y) { return 1 - weightOf(rightCut, x, y); }},
        {"no entry of the type: no limit", {left}, {}, [](QXMaskHeader& h) { h.type = typeIndex("lens"); },
         [](int, int) { return 1.0f; }},
        {"face entries selected by their code", {left}, {faceRect}, [](QXMaskHeader& h) { h.type = QXFaceEllipseType; },
         [&](int x, int y) { return weightOf(faceMask, x, y); }},
        {"face entries excluded", {left}, {faceRect}, [](QXMaskHeader& h) {
             h.type = QXFaceEllipseType;
             h.faces = 0;
         },
         [](int, int) { return 1.0f; }},
        {"limited to the faces' region", {left}, {faceRect, feature}, [](QXMaskHeader& h) { h.faceRegion = 1; },
         [&](int x, int y) { return weightOf(left, x, y) * weightOf(faceMask, x, y); }},
        {"region without faces is empty", {left}, {faceRect}, [](QXMaskHeader& h) {
             h.faceRegion = 1;
             h.faces = 0;
         },
         [](int, int) { return 0.0f; }},
    };
    // Before and after are the same grey, so an ordinary blend would show nothing; the result can
    // only come from the weight display.
    auto plain = texture(mtl::PixelFormat::RGBA32Float, kW, kH, std::vector<float>(kW * kH * 4, 0.5f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the blend, since maskBuffer adds the renderer's current face entries.
        // Cases without faces pass an empty list, which also clears those of the case before.
        m_renderer.setFaceEntries(c.faces);
        const std::vector<float> out =
            blend(plain, plain, ns::Value(ns::Dictionary{{"hsl", ns::Value(c.masks)}}), fx::kImageOriginTopLeft,
                  [&](QXMaskHeader& h) {
                      // The type is set first so that a case's own header edit can replace it, as
                      // the lens and face cases do. The weight display is switched on for all
                      // cases.
                      h.type = typeIndex("hsl");
                      if (c.header) c.header(h);
                      h.visualize = 1;
                  });
        double worst = 0.0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const std::size_t i = std::size_t((y * kW + x) * 4);
                worst = std::max(worst, double(std::fabs(out[i] - c.expected(x, y))));
                // The weight is written as grey, so it is enough to compare red with the expected
                // value once the channels are known to agree.
                ASSERT_EQ(out[i + 1], out[i]);
                ASSERT_EQ(out[i + 3], 0.5f);  // the after alpha
            }
        EXPECT_LT(worst, 1e-5);
    }
    m_renderer.setFaceEntries({});
}

// Qualifiers on colours no image should hold: non-finite channels count as 0, the
// half-float range bounds the rest, negative and super-white colours normalise.
TEST_F(QXRendererMasks, QualifiersSanitiseExtremeColours) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::array<float, 3>> colours = {
        {inf, 0, 0},   {nan, 0.5f, 0.2f}, {-1e6f, 1e5f, 0}, {7e4f, -7e4f, 3},      {-0.5f, 0, 0},
        {2, 0, 0},     {0.51f, 0.5f, 0.5f}, {1, 0.6f, 0},   {-inf, 0.3f, 0.9f},    {0.2f, 0.2f, 0.2f},
        {3e12f, -1e7f, 0}, {0.3f, 0.9f, 0.4f}, {5, 4, 0.1f},    {3e12f, 0, 0}, {-2, -1, -3}, {0.6f, 0.1f, 0.8f}};
    std::vector<float> rgba;
    for (const auto& c : colours) rgba.insert(rgba.end(), {c[0], c[1], c[2], 1.0f});
    // Sixteen colours fill 8 x 2 pixels. The texture has to be 32-bit: the largest half float is
    // 65504, so a value such as 7e4 would already turn into infinity on upload and the shader
    // would never see it.
    auto image = texture(mtl::PixelFormat::RGBA32Float, 8, 2, rgba);

    // Three hue masks and two luminance masks. The second hue mask sets both neutral chroma limits
    // to 0.3, so its ramp has no width; the last mask's white point of 2e5 lies above the largest
    // half float.
    const ns::Value masks[] = {
        maskOf(4, [](QXMaskParameters& p) {
            p.flags = 2u | 4u | 8u;
            p.hueSoftWidth = 0.2f;
            p.saturationRange = {0.2f, 0.9f, 0.15f, 0.05f};
            p.lightnessRange = {0.1f, 0.7f, 0.1f, 0.25f};
        }),
        maskOf(4, [](QXMaskParameters& p) {
            p.hueCenterTurns = 0.55f;
            p.neutralChromaLow = p.neutralChromaHigh = 0.3f;
        }),
        maskOf(4, [](QXMaskParameters& p) { p.hueSoftWidth = 0.2f; }),
        maskOf(5, [](QXMaskParameters& p) { p.inputWhite = 4.0f; }),
        maskOf(5, [](QXMaskParameters& p) { p.inputWhite = 2e5f; }),
    };
    for (const ns::Value& mask : masks) {
        const QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
        const std::vector<float> out = blend(image, image, ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{mask})}}),
                                             fx::kImageOriginTopLeft, [](QXMaskHeader& h) {
                                                 h.type = typeIndex("hsl");
                                                 h.visualize = 1;
                                             });
        for (std::size_t i = 0; i < colours.size(); ++i) {
            std::array<float, 3> encoded;
            for (int c = 0; c < 3; ++c) encoded[std::size_t(c)] = float(srgbEncode(colours[i][std::size_t(c)]));
            // Position 0, 0 and an empty path are passed for all colours because a qualifier's
            // weight depends on the colour alone.
            EXPECT_NEAR(out[i * 4], predictedWeight(p, QXMaskPath{}, 0, 0, encoded), 1e-4)
                << "kind " << p.kind << " colour " << i;
        }
    }
}

// sourceStage picks the colour a qualifier reads: the pass input, the original
// reference (texture 11; the pass input while none is bound) or the pass output.
TEST_F(QXRendererMasks, QualifiersReadTheirSourceStage) {
    // Fills alpha with the same value as the colour channels.
    auto flat = [&](float v) { return texture(mtl::PixelFormat::RGBA32Float, 8, 8, std::vector<float>(8 * 8 * 4, v)); };
    auto before = flat(0.04f), after = flat(0.9f), original = flat(0.5f);
    // Before, original and after have three distinct greys, so the result tells which one was
    // read. Stage 1 falls back to the pass input when no original is bound, and the unknown stage
    // 7 reads the pass input too.
    const struct {
        std::uint32_t stage;
        bool bound;
        double colour;
    } cases[] = {{0, true, 0.04}, {1, true, 0.5}, {1, false, 0.04}, {2, true, 0.9}, {7, true, 0.04}};
    for (const auto& c : cases) {
        const ns::Value mask = maskOf(5, [&](QXMaskParameters& p) { p.sourceStage = c.stage; });
        QXMaskHeader header{};
        auto buffer = m_renderer.maskBuffer(ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{mask})}}),
                                            *tile(before), *m_entry->device, &header);
        header.type = typeIndex("hsl");
        header.visualize = 1;
        auto output = flat(0.0f);
        auto commands = m_entry->queue->commandBuffer();
        // Encoded directly and not through the blend helper, which has no way to pass the original
        // texture.
        ASSERT_TRUE(m_renderer.encodeBlend(before, after, output, buffer, header, *m_entry, *commands,
                                           c.bound ? original : nullptr));
        commands->commit();
        // A stage that reads 0.04 gives a weight of about 0.22, 0.5 gives about 0.74 and 0.9 about
        // 0.95, far enough apart for the tolerance to tell them from one another.
        commands->waitUntilCompleted();
        // Luma of the encoded grey is the encoded grey.
        EXPECT_NEAR(qxtest::download(*output)[0], srgbEncode(c.colour), 1e-5) << c.stage << " " << c.bound;
    }
}

// A header that claims more entries than the buffer holds reads only what is there.
TEST_F(QXRendererMasks, BlendNeverReadsPastTheMaskBuffer) {
    // The outcome separates three behaviours: 0.25 means the zero entry took part with weight 0,
    // 1.0 would mean that no entry matched and the blend was unlimited, and anything else would
    // come from memory behind the buffer.
    auto plain = texture(mtl::PixelFormat::RGBA32Float, 8, 8, std::vector<float>(8 * 8 * 4, 0.25f));
    auto white = texture(mtl::PixelFormat::RGBA32Float, 8, 8, std::vector<float>(8 * 8 * 4, 1.0f));
    const std::vector<float> out = blend(plain, white, ns::Value(ns::Dictionary{}), fx::kImageOriginTopLeft,
                                         [](QXMaskHeader& h) { h.count = 1000000; });
    // The lone zero entry has version 0 and type 0: it takes part with weight 0.
    for (float v : out) ASSERT_EQ(v, 0.25f);
}

// ---- Tile copy --------------------------------------------------------------------------

std::vector<float> randomImage(int w, int h, unsigned seed) {
    // A fixed seed repeats the same image on each run of a build. The range from -2 to 6 includes
    // negative and super-white values, so a copy that clamps to 0 to 1 is noticed, and
    // neighbouring pixels are unrelated, so the slightest filtering is noticed too.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-2.0f, 6.0f);
    std::vector<float> rgba(std::size_t(w * h * 4));
    for (float& v : rgba) v = value(random);
    return rgba;
}

TEST_F(QXRendererMasks, IdentityCopyIsExactForBothFormatsAndOrigins) {
    for (auto format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float}) {
        for (bool managed : {false, true}) {
            for (auto [from, to] : {std::pair{fx::kImageOriginTopLeft, fx::kImageOriginTopLeft},
                                    std::pair{fx::kImageOriginBottomLeft, fx::kImageOriginBottomLeft},
                                    std::pair{fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}}) {
                SCOPED_TRACE(std::to_string(int(format)) + (managed ? " managed " : " ") + std::to_string(from) +
                             std::to_string(to));
                const int w = 203, h = 117;  // no power of two: texture coordinates round
                auto src = texture(format, w, h, randomImage(w, h, 7));
                auto dst = texture(format, w, h);
                // The flag is part of the pipeline key, so it must be set before the copy for the
                // expected key to be built.
                m_renderer.setManagedFinishing(managed);
                qx::Error error;
                ASSERT_TRUE(m_renderer.copyTile(*tile(src, from), *tile(dst, to), *m_entry, &error))
                    << error.localizedDescription;
                // The source is read back because randomImage's values were rounded when uploaded
                // to the half-float format; comparing with the generated vector would fail there.
                const std::vector<float> in = qxtest::download(*src), out = qxtest::download(*dst);
                // Opposite row orders turn the rows over: the image itself is unchanged.
                for (int y = 0; y < h; ++y) {
                    // With opposite origins, output row 0 must equal input row 116 of the 117
                    // rows.
                    const int sy = from == to ? y : h - 1 - y;
                    ASSERT_EQ(std::memcmp(&out[std::size_t(y * w * 4)], &in[std::size_t(sy * w * 4)], std::size_t(w) * 16), 0)
                        << "row " << y;
                }
                // The key consists of the managed flag and the raw value of the pixel format. One
                // entry per key shows that the copy took the intended pipeline.
                const std::string key = "copy-" + std::to_string(int(managed)) + "-" + std::to_string(int(format));
                EXPECT_EQ(m_entry->pipelines.count(key), 1u) << key;
            }
        }
    }
    m_renderer.setManagedFinishing(false);
}

TEST_F(QXRendererMasks, CopyOfAnOffsetTileMovesTexelsExactly) {
    // Destination tile 24 x 16 at (10, 4) inside a 64 x 48 source tile at (0, 0).
    auto src = texture(mtl::PixelFormat::RGBA32Float, kW, kH, randomImage(kW, kH, 3));
    auto dst = texture(mtl::PixelFormat::RGBA32Float, 24, 16);
    for (fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        qx::Error error;
        ASSERT_TRUE(m_renderer.copyTile(*tile(src, origin), *tile(dst, origin, {10, 4, 34, 20}), *m_entry, &error));
        const std::vector<float> in = qxtest::download(*src), out = qxtest::download(*dst);
        for (int y = 0; y < 16; ++y) {
            // Top-first rows count down from the top edge 48 - 20; bottom-up rows up from 4.
            const int sy = origin == fx::kImageOriginTopLeft ? 28 + y : 4 + y;
            // The source offset moves by 10 columns and by the origin-dependent row: output row 0
            // with a top-left origin starts at source row 28, element (28 * 64 + 10) * 4 = 7208. A
            // row is 24 pixels of 16 bytes.
            ASSERT_EQ(std::memcmp(&out[std::size_t(y * 24 * 4)], &in[std::size_t((sy * kW + 10) * 4)], 24 * 16), 0) << y;
        }
    }
}

// A smooth frame (warpAffine's 1/32-pixel weights stay below the tolerance) turned
// by the copy and by OpenCV with the same map: linear filtering, edges repeated.
TEST_F(QXRendererMasks, RotatedCopyMatchesWarpAffine) {
    const int w = 64, h = 48;
    std::vector<float> rgba(std::size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &rgba[std::size_t((y * w + x) * 4)];
            p[0] = 0.5f + 0.4f * std::sin(float(x) * 0.11f + float(y) * 0.05f);
            p[1] = float(x) / float(w);
            p[2] = float(y) / float(h);
            p[3] = 0.75f + 0.2f * std::cos(float(x + y) * 0.07f);
        }
    auto src = texture(mtl::PixelFormat::RGBA32Float, w, h, rgba);
    auto dst = texture(mtl::PixelFormat::RGBA32Float, w, h);
    // The matrix wraps the vector's memory without copying it, so rgba must stay alive and
    // unchanged while input is in use.
    const cv::Mat input(h, w, CV_32FC4, rgba.data());

    for (double r : {0.3, -1.1, 2.5}) {
        SCOPED_TRACE(r);
        qx::Error error;
        ASSERT_TRUE(m_renderer.copyTile(*tile(src), *tile(dst), r, *m_entry, &error)) << error.localizedDescription;
        // This copy takes the pipeline with the managed flag 1 although the test does not switch
        // managed finishing on. 125 is Metal's raw value for RGBA32Float.
        EXPECT_EQ(m_entry->pipelines.count("copy-1-125"), 1u);

        // Destination pixel -> source pixel (OpenCV's centres at integers): with
        // u = (x + 0.5) / w, L = A (u - 0.5) / Z, N = (v - 0.5) / Z, the source is at
        // u' = (c L + s N) / A + 0.5, v' = c N - s L + 0.5; for A = w / h that is a
        // turn by r scaled by 1 / Z about the frame's centre.
        const double A = double(w) / h, Z = QXCopyRotationZoom(A, r), c = std::cos(r), s = std::sin(r);
        // The frame's centre in OpenCV's coordinates, 31.5 and 23.5. The last column of the map is
        // chosen so that this point maps to itself, which makes the turn go round the centre.
        const double mx = 0.5 * w - 0.5, my = 0.5 * h - 0.5;
        const cv::Matx23d map(c / Z, s / Z, mx - (c * mx + s * my) / Z,  //
                              -s / Z, c / Z, my - (c * my - s * mx) / Z);
        cv::Mat expected;
        // The map already leads from destination to source. Without WARP_INVERSE_MAP OpenCV would
        // invert it first and turn the image the other way.
        cv::warpAffine(input, expected, map, input.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);

        const std::vector<float> out = qxtest::download(*dst);
        double worst = 0.0;
        for (int i = 0; i < w * h * 4; ++i) worst = std::max(worst, double(std::fabs(out[std::size_t(i)] - expected.ptr<float>()[i])));
        EXPECT_LT(worst, 2e-3);
    }
}

TEST_F(QXRendererMasks, QuarterTurnOfWideFrameEnlargesBySixteenNinths) {
    // Landscape and portrait frames give the same zoom, as do turns in either direction, because a
    // quarter turn swaps the sides and the frame has to be filled again. Without a turn the zoom
    // must be exactly 1.
    EXPECT_NEAR(QXCopyRotationZoom(16.0 / 9.0, std::numbers::pi / 2), 16.0 / 9.0, 1e-12);
    EXPECT_NEAR(QXCopyRotationZoom(9.0 / 16.0, -std::numbers::pi / 2), 16.0 / 9.0, 1e-12);
    EXPECT_EQ(QXCopyRotationZoom(16.0 / 9.0, 0.0), 1.0);

    // On a 160 x 90 frame the turned output's width spans the source's full height,
    // and its height 81/256 of the source's width about the centre.
    auto t = texture(mtl::PixelFormat::RGBA16Float, 160, 90);
    // The visible part of the source is 90 pixels high and 160 * 81 / 256 = 50.625 wide. Turned by
    // 90 degrees, that is 90 by 50.625, which again has the ratio 16 / 9, so it fills the output
    // undistorted.
    const QXQuadVertices v = QXCopyVertices(*tile(t), *tile(t), 160, 90, std::numbers::pi / 2);
    float uMin = 1, uMax = 0, vMin = 1, vMax = 0;
    for (const QXQuadVertex& q : v) {
        uMin = std::min(uMin, q.u), uMax = std::max(uMax, q.u);
        vMin = std::min(vMin, q.v), vMax = std::max(vMax, q.v);
    }
    EXPECT_NEAR(vMin, 0.0f, 1e-6);
    EXPECT_NEAR(vMax, 1.0f, 1e-6);
    EXPECT_NEAR(uMax - uMin, 81.0f / 256.0f, 1e-6);
    // The sum of the two limits is twice the middle, so 1 means the section is centred at 0.5.
    EXPECT_NEAR(uMax + uMin, 1.0f, 1e-6);
}

TEST_F(QXRendererMasks, CopyFailsWithoutTexturesOnTheDevice) {
    auto t = texture(mtl::PixelFormat::RGBA16Float, 8, 8);
    // Texture and bounds are usable; just the registry ID names another device. The failure
    // therefore comes from the device match. The bad tile serves as the source of the copy and as
    // the destination of the lens pass, so both ends are covered.
    QXExportTile elsewhere(t, m_entry->device->registryID() + 1);
    elsewhere.setBounds({0, 0, 8, 8}, fx::kImageOriginTopLeft);
    qx::Error error;
    EXPECT_FALSE(m_renderer.copyTile(elsewhere, *tile(t), *m_entry, &error));
    // The message is compared word for word, so a change to the renderer's text has to be repeated
    // here.
    EXPECT_EQ(error.localizedDescription, "宿主图像纹理不可用");
    EXPECT_FALSE(m_renderer.renderLens(*tile(t), elsewhere, QXUniforms{}, ns::Value(), *m_entry, &error));
}

// ---- Lens repair ------------------------------------------------------------------------

QXUniforms lensUniforms(float strength, float scale, float cx = 0.5f, float cy = 0.5f) {
    // The braces zero the fields that have no defaults of their own, so the lens values set below
    // are the ones that steer the pass. Strength 0 with scale 1 is the neutral setting.
    QXUniforms u{};
    u.lensStrength = strength;
    u.lensScale = scale;
    u.lensCenterX = cx;
    u.lensCenterY = cy;
    return u;
}

TEST_F(QXRendererMasks, NeutralLensRepairIsAnExactCopy) {
    for (auto format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float}) {
        const int w = 203, h = 117;
        auto src = texture(format, w, h, randomImage(w, h, 11));
        auto dst = texture(format, w, h);
        qx::Error error;
        // The lens centre lies off the middle on purpose: with no strength and no zoom it must
        // have no influence, not even through rounding of the texture coordinates on a frame of
        // 203 x 117.
        ASSERT_TRUE(m_renderer.renderLens(*tile(src), *tile(dst), lensUniforms(0.0f, 1.0f, 0.3f, 0.8f), ns::Value(),
                                          *m_entry, &error))
            << error.localizedDescription;
        const std::vector<float> in = qxtest::download(*src), out = qxtest::download(*dst);
        EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);
    }
}

// Brown-Conrady's radial term as OpenCV applies it: the camera matrix puts the
// optical centre at the lens centre with a focal length of the half diagonal, the
// coefficient is a quarter of the strength in hundredths, and the new camera matrix
// carries the zoom. OpenCV's maps give the source positions; they are sampled here
// in double precision (remap's fixed-point weights step by 1/32 of a texel, too
// coarse where the frame fades), with taps beyond the frame read as transparent
// black, so a repair that pulls in area from outside fades through alpha.
TEST_F(QXRendererMasks, LensRepairMatchesOpenCVUndistortion) {
    const int w = 96, h = 54;
    std::vector<float> rgba(std::size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &rgba[std::size_t((y * w + x) * 4)];
            p[0] = 0.5f + 0.4f * std::sin(float(x) * 0.09f);
            p[1] = 0.5f + 0.4f * std::cos(float(y) * 0.13f);
            p[2] = float(x + y) / float(w + h);
            p[3] = 1.0f;
        }
    auto src = texture(mtl::PixelFormat::RGBA32Float, w, h, rgba);
    auto dst = texture(mtl::PixelFormat::RGBA32Float, w, h);
    const cv::Mat input(h, w, CV_32FC4, rgba.data());

    // Both signs of the strength, zoom, an off-centre lens and bottom-up rows are covered. The
    // last case is strong and has no zoom to hide the area it pulls in.
    const struct {
        float strength, scale, cx, cy;
        fx::ImageOrigin origin;
    } cases[] = {{-30.0f, 1.0f, 0.5f, 0.5f, fx::kImageOriginTopLeft},
                 {45.0f, 1.25f, 0.45f, 0.6f, fx::kImageOriginTopLeft},
                 {20.0f, 1.1f, 0.55f, 0.3f, fx::kImageOriginBottomLeft},
                 {80.0f, 1.0f, 0.5f, 0.5f, fx::kImageOriginTopLeft}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strength);
        qx::Error error;
        ASSERT_TRUE(m_renderer.renderLens(*tile(src, c.origin), *tile(dst, c.origin),
                                          lensUniforms(c.strength, c.scale, c.cx, c.cy), ns::Value(ns::Array{}), *m_entry, &error))
            << error.localizedDescription;
        // The centre is given in image terms (y down); bottom-up rows hold the image
        // upside down.
        const double cyRows = c.origin == fx::kImageOriginTopLeft ? c.cy : 1.0 - c.cy;
        // Half the diagonal of 96 x 54 is about 55.07 pixels. Used as the focal length, it puts
        // the corners at radius 1 when the lens is centred.
        const double f = 0.5 * std::sqrt(double(w) * w + double(h) * h);
        // OpenCV counts pixel centres at whole numbers, half a pixel below texture coordinates,
        // hence the -0.5.
        const double cx = c.cx * w - 0.5, cy = cyRows * h - 0.5;
        const cv::Matx33d camera(f, 0, cx, 0, f, cy, 0, 0, 1), zoomed(f * c.scale, 0, cx, 0, f * c.scale, cy, 0, 0, 1);
        cv::Mat mapX, mapY;
        // A strength of 80 gives the coefficient 0.2. At radius 1 the source then lies 1 + 0.2 =
        // 1.2 times as far out, beyond the frame. The scale enters through the zoomed matrix: at
        // 1.25, a pixel 10 away from the centre looks up radius 8 before the distortion is
        // applied.
        cv::initUndistortRectifyMap(camera, cv::Vec4d(c.strength / 400.0, 0, 0, 0), cv::Matx33d::eye(), zoomed,
                                    input.size(), CV_32FC1, mapX, mapY);
        auto texel = [&](int x, int y, int k) {
            return x < 0 || y < 0 || x >= w || y >= h ? 0.0 : double(input.ptr<float>(y)[x * 4 + k]);
        };
        const std::vector<float> out = qxtest::download(*dst);
        double worst = 0.0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
                // floor rather than a plain cast, because source positions can be negative: -0.25
                // must give texel -1 with a fraction of 0.75, while a cast would give texel 0 and
                // a negative fraction.
                const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
                const double fx = sx - x0, fy = sy - y0;
                for (int k = 0; k < 4; ++k) {
                    const double expected = (1 - fy) * ((1 - fx) * texel(x0, y0, k) + fx * texel(x0 + 1, y0, k)) +
                                            fy * ((1 - fx) * texel(x0, y0 + 1, k) + fx * texel(x0 + 1, y0 + 1, k));
                    worst = std::max(worst, std::fabs(double(out[std::size_t((y * w + x) * 4 + k)]) - expected));
                }
            }
        EXPECT_LT(worst, 2e-3);
        // out[3] is the alpha of the first pixel, a corner of the frame. The check makes sure that
        // this case really reaches outside, so the transparent border is tested and not just the
        // interior.
        if (c.strength == 80.0f) {
            EXPECT_LT(out[3], 1.0f) << "the corner pulls in area from outside the frame";
        }
    }
}

// With masks, the repair shows only where the "lens" masks weigh: a rectangle over
// the left half keeps the right half of the source exactly.
TEST_F(QXRendererMasks, LensMasksLimitTheRepair) {
    const int w = 64, h = 48;
    auto src = texture(mtl::PixelFormat::RGBA16Float, w, h, randomImage(w, h, 5));
    auto full = texture(mtl::PixelFormat::RGBA16Float, w, h);
    auto masked = texture(mtl::PixelFormat::RGBA16Float, w, h);
    const QXUniforms u = lensUniforms(40.0f, 1.2f);
    qx::Error error;
    // The repair without masks serves as the reference for the masked half, so this test depends
    // on the limit alone and not on the lens formula.
    ASSERT_TRUE(m_renderer.renderLens(*tile(src), *tile(full), u, ns::Value(), *m_entry, &error));
    // The rectangle spans 0 to 0.5 across the frame. The centre of column 31 is at 31.5 / 64 =
    // 0.492, inside, and that of column 32 at 0.508, outside. Without feather, the weight is
    // therefore 1 or 0 and no column is mixed.
    const ns::Value leftHalf = maskOf(1, [](QXMaskParameters& p) {
        p.centerX = 0.25f;
        p.width = 0.5f;
        p.height = 1.0f;
        p.feather = 0.0f;
    });
    ASSERT_TRUE(m_renderer.renderLens(*tile(src), *tile(masked), u, ns::Value(ns::Array{leftHalf}), *m_entry, &error))
        << error.localizedDescription;
    const auto in = qxtest::downloadHalves(*src), repaired = qxtest::downloadHalves(*full), out = qxtest::downloadHalves(*masked);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const std::size_t i = std::size_t((y * w + x) * 4 + c);
                // Exact equality holds because the weights 0 and 1 must hand on the source or the
                // repaired pixel without a trip through the sRGB curve, which would disturb the
                // last bits.
                ASSERT_EQ(out[i], x < w / 2 ? repaired[i] : in[i]) << x << "," << y;
            }
}

}  // namespace

}  // namespace qx_renderer_masks_test
