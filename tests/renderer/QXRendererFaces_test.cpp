// SPDX-License-Identifier: Apache-2.0
// Face support and the local mosaic on the software GPU. With the scripted
// detector: the face entries byte for byte against a Python writer of their rules
// (thresholds, sorting, the caps), the analysis cache and the snapshot, failures
// that must not be cached, the raster the detector sees, and the mosaic's cells
// against a plain C++ computation of their means. With the OpenCV detector: one
// face on the portrait fixture, two on the portrait doubled, none on a flat frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "MTLTestSupport.h"
#include "QXTestSupport.h"
#include "VNTestImages.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "vision/testing/VNFakeFaceDetector.h"
#include "RendererTestSupport.h"

namespace {

using qxtest::kLibrary;
using qxtest::kFixtures;
const char* kDetectionFailed = "当前帧人脸识别失败，请重试或改用跟踪蒙版。";

// A tile whose image is larger than the tile itself.
class PartialTile final : public fx::ImageTile {
public:
    PartialTile(fx::TextureRef texture, std::uint64_t registry) : m_texture(std::move(texture)), m_registry(registry) {}
    fx::Rect imagePixelBounds() const override { return {0, 0, 2 * std::int32_t(m_texture->width()), std::int32_t(m_texture->height())}; }
    fx::Rect tilePixelBounds() const override { return {0, 0, std::int32_t(m_texture->width()), std::int32_t(m_texture->height())}; }
    fx::ImageOrigin imageOrigin() const override { return fx::kImageOriginTopLeft; }
    double pixelAspect() const override { return 1.0; }
    fx::ColorSpaceRef colorSpace() const override { return nullptr; }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device&) const override { return m_texture; }
    std::uint64_t deviceRegistryID() const override { return m_registry; }

private:
    fx::TextureRef m_texture;
    std::uint64_t m_registry;
};

vn::FaceLandmarkRegion2D region(std::initializer_list<vn::Point> points) { return vn::FaceLandmarkRegion2D{points}; }

vn::FaceObservation face(double x, double y, double w, double h, float confidence, bool landmarks = true) {
    vn::FaceObservation f;
    f.boundingBox = vn::Rect{x, y, w, h};
    f.confidence = confidence;
    if (landmarks) {
        vn::FaceLandmarks2D marks;
        marks.faceContour = region({{0.08, 0.71}, {0.13, 0.33}, {0.5, 0.02}, {0.86, 0.3}, {0.93, 0.69}});
        marks.leftEye = region({{0.22, 0.68}, {0.3, 0.73}, {0.38, 0.67}, {0.3, 0.64}});
        marks.rightEye = region({{0.6, 0.69}, {0.69, 0.74}, {0.77, 0.68}, {0.69, 0.65}});
        marks.outerLips = region({{0.33, 0.22}, {0.5, 0.27}, {0.67, 0.21}, {0.5, 0.13}});
        marks.leftEyebrow = region({{0.18, 0.8}, {0.29, 0.84}, {0.4, 0.81}});
        // A flat eyebrow: its height is held at 0.035 of the face.
        marks.rightEyebrow = region({{0.6, 0.82}, {0.82, 0.82}});
        f.landmarks = marks;
    }
    return f;
}

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The faces as the Python writer reads them.
std::string facesJSON(const std::vector<vn::FaceObservation>& faces) {
    std::ostringstream out;
    out << "{\"faces\": [";
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const vn::FaceObservation& f = faces[i];
        const vn::Rect& b = f.boundingBox;
        out << (i ? ", " : "") << "{\"box\": [" << number(b.x) << ", " << number(b.y) << ", " << number(b.width) << ", "
            << number(b.height) << "], \"confidence\": " << number(double(f.confidence)) << ", \"regions\": {";
        if (f.landmarks) {
            const vn::FaceLandmarks2D& m = *f.landmarks;
            const std::pair<const char*, const std::optional<vn::FaceLandmarkRegion2D>*> regions[] = {
                {"faceContour", &m.faceContour}, {"leftEye", &m.leftEye},         {"rightEye", &m.rightEye},
                {"outerLips", &m.outerLips},     {"leftEyebrow", &m.leftEyebrow}, {"rightEyebrow", &m.rightEyebrow}};
            bool first = true;
            for (const auto& [name, r] : regions) {
                if (!*r) continue;
                out << (first ? "" : ", ") << "\"" << name << "\": [";
                first = false;
                for (std::size_t k = 0; k < (*r)->pointCount(); ++k)
                    out << (k ? ", " : "") << "[" << number((*r)->normalizedPoints[k].x) << ", "
                        << number((*r)->normalizedPoints[k].y) << "]";
                out << "]";
            }
        }
        out << "}}";
    }
    out << "]}";
    return out.str();
}

std::string hex(const std::vector<QXToolMaskEntry>& entries) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entries.data());
    for (std::size_t i = 0; i < entries.size() * sizeof(QXToolMaskEntry); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The Python writer's entries for `faces`, as hex.
std::string pythonEntries(const std::vector<vn::FaceObservation>& faces, const char* mode) {
    qxtest::TemporaryFolder folder("qx-faces");
    const std::string path = folder / "faces.json";
    FILE* file = std::fopen(path.c_str(), "w");
    const std::string json = facesJSON(faces);
    std::fwrite(json.data(), 1, json.size(), file);
    std::fclose(file);
    return qxtest::runCommand(qxtest::python() + " '" + kFixtures + "renderer/write_face_entries.py' '" + path + "' " + mode);
}

double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A picture's pixels as linear float RGBA in texture rows for that row origin.
std::vector<float> linearPixels(const vntest::RGBA8& picture, fx::ImageOrigin origin) {
    std::vector<float> rgba(picture.width * picture.height * 4);
    for (std::size_t y = 0; y < picture.height; ++y) {
        const std::size_t row = origin == fx::kImageOriginBottomLeft ? picture.height - 1 - y : y;
        for (std::size_t i = 0; i < picture.width * 4; ++i) {
            const double v = picture.bytes[y * picture.width * 4 + i] / 255.0;
            rgba[row * picture.width * 4 + i] = float(i % 4 == 3 ? v : srgbDecode(v));
        }
    }
    return rgba;
}

class QXRendererFaces : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(kLibrary);
        qx::Error error;
        m_entry = m_renderer.device(0, &error);
        ASSERT_NE(m_entry, nullptr) << error.localizedDescription;
        mtl::faults::reset();
    }
    void TearDown() override { mtl::faults::reset(); }

    std::unique_ptr<QXExportTile> tile(const std::vector<float>& rgba, std::size_t w, std::size_t h,
                                       fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        auto t = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, w, h);
        qxtest::upload(*t, rgba);
        auto result = std::make_unique<QXExportTile>(t, m_entry->device->registryID());
        result->setBounds(fx::Rect{0, 0, std::int32_t(w), std::int32_t(h)}, origin);
        return result;
    }
    // Texels of a pattern that repeats every 101 values.
    static std::vector<float> patternTexels(std::size_t w, std::size_t h) {
        std::vector<float> rgba(w * h * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = float((i * 37) % 101) / 101.0f;
        return rgba;
    }
    // A frame of smooth ramps, different in every pixel.
    std::unique_ptr<QXExportTile> rampTile(std::size_t w, std::size_t h, fx::ImageOrigin origin = fx::kImageOriginTopLeft,
                                           float shift = 0.0f) {
        std::vector<float> rgba(w * h * 4);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                float* p = &rgba[(y * w + x) * 4];
                p[0] = float(x) / float(w) + shift;
                p[1] = float(y) / float(h);
                p[2] = float((x * 7 + y * 13) % 17) / 17.0f;
                p[3] = 0.5f + 0.5f * float((x + y) % 2);
            }
        return tile(rgba, w, h, origin);
    }
    std::unique_ptr<QXExportTile> pictureTile(const vntest::RGBA8& picture, fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        return tile(linearPixels(picture, origin), picture.width, picture.height, origin);
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
    std::shared_ptr<vn::testing::FakeFaceDetector> m_fake = std::make_shared<vn::testing::FakeFaceDetector>();
};

// ---- Entries, byte for byte --------------------------------------------------------------

TEST_F(QXRendererFaces, EntriesMatchThePythonWriterByteForByteWithThresholdsAndOrder) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    std::vector<vn::FaceObservation> faces = {
        face(0.55, 0.3, 0.2, 0.25, 0.93f),
        face(0.125, 0.5, 0.125, 0.16, 0.5f),        // confidence exactly at the threshold
        face(0.3, 0.1, 0.1, 0.1, 0.49f),            // too unsure
        face(0.1, 0.1, 0.0149, 0.2, 0.9f),          // too narrow
        face(0.7, 0.7, 0.2, 0.0149, 0.9f),          // too low
        face(0.1796875, 0.05, 0.015625, 0.015, 0.8f),  // as low as accepted; the second's centre x, lower
        face(0.4, 0.6, 0.1, 0.1, 0.9f, false),      // no landmarks: the mosaic takes it, the face support not
    };
    faces[0].landmarks->outerLips.reset();  // a region the detector could not place
    m_fake->setObservations(faces);
    auto frame = rampTile(64, 48);

    const auto mosaic = m_renderer.mosaicFaces(*frame, ns::Value(), nullptr);
    ASSERT_TRUE(mosaic);
    ASSERT_EQ(mosaic->size(), 4u);
    EXPECT_EQ(hex(*mosaic), pythonEntries(faces, "mosaic"));
    // Sorted by x, then y: of the two faces with one centre x the lower comes last (y down).
    EXPECT_EQ((*mosaic)[0].parameters.centerX, (*mosaic)[1].parameters.centerX);
    EXPECT_LT((*mosaic)[0].parameters.centerY, (*mosaic)[1].parameters.centerY);

    m_renderer.prepareFaceSupport(*frame);
    const auto& support = m_renderer.faceEntries();
    ASSERT_EQ(support.size(), 6u + 7u + 7u);
    EXPECT_EQ(hex(support), pythonEntries(faces, "support"));
    EXPECT_EQ(support[0].type, QXFaceEllipseType);
    EXPECT_EQ(support[1].type, QXFaceContourType);
    EXPECT_EQ(support[1].path.count, 5 + 13);
    EXPECT_EQ(support[2].type, QXFaceFeatureType);
    // The enlargement is applied once: 1.2 x and 1.25 x the detected box.
    EXPECT_EQ(support[0].parameters.width, float(1.2 * 0.2));
    EXPECT_EQ(support[0].parameters.height, float(1.25 * 0.25));
    EXPECT_EQ(support[1].parameters.width, 0.2f);
    EXPECT_TRUE(m_fake->lastRequest().landmarks);
    EXPECT_EQ(m_fake->lastRequest().constellation, vn::LandmarksConstellation::Points76);
}

TEST_F(QXRendererFaces, MosaicKeepsAtMost64FacesAndFaceSupportStopsPast64Entries) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    std::vector<vn::FaceObservation> faces;
    for (int i = 0; i < 70; ++i) faces.push_back(face(0.9 - 0.01 * i, 0.5, 0.05, 0.05, 0.9f));
    m_fake->setObservations(faces);
    auto frame = rampTile(32, 32);

    const auto mosaic = m_renderer.mosaicFaces(*frame, ns::Value(), nullptr);
    ASSERT_TRUE(mosaic);
    EXPECT_EQ(mosaic->size(), 64u);
    EXPECT_EQ(hex(*mosaic), pythonEntries(faces, "mosaic"));
    EXPECT_EQ(m_renderer.mosaicFaceSnapshot()["boxes"].count(), 64u);

    // Seven entries a face: nine faces make 63, the tenth starts at 63 and ends at 70.
    m_renderer.prepareFaceSupport(*frame);
    EXPECT_EQ(m_renderer.faceEntries().size(), 70u);
    EXPECT_EQ(hex(m_renderer.faceEntries()), pythonEntries(faces, "support"));
}

// ---- Analysis cache, snapshot and failures -------------------------------------------------

TEST_F(QXRendererFaces, AStillFrameIsAnalysedOnceAndTheSnapshotFollowsTheLatestRender) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    m_fake->setObservations({face(0.2, 0.2, 0.3, 0.4, 0.9f)});
    auto frame = rampTile(48, 32);
    const ns::Value first(ns::Dictionary{{"value", 1001}, {"timescale", 24000}, {"flags", 1}, {"epoch", 0}});
    const ns::Value second(ns::Dictionary{{"value", 2002}, {"timescale", 24000}, {"flags", 1}, {"epoch", 0}});

    EXPECT_TRUE(m_renderer.mosaicFaceSnapshot().isNil());
    const auto a = m_renderer.mosaicFaces(*frame, first, nullptr);
    const auto b = m_renderer.mosaicFaces(*frame, second, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(m_fake->calls(), 1u);
    EXPECT_EQ(hex(*a), hex(*b));
    ns::Value snapshot = m_renderer.mosaicFaceSnapshot();
    EXPECT_EQ(snapshot["time"], second);
    ASSERT_EQ(snapshot["boxes"].count(), 1u);
    const ns::Value box = snapshot["boxes"][0];
    EXPECT_DOUBLE_EQ(box[0].doubleValue(), 0.35);
    EXPECT_DOUBLE_EQ(box[1].doubleValue(), 0.6);
    EXPECT_DOUBLE_EQ(box[2].doubleValue(), 1.2 * 0.3);
    EXPECT_DOUBLE_EQ(box[3].doubleValue(), 1.25 * 0.4);
    // No time: an empty dictionary.
    ASSERT_TRUE(m_renderer.mosaicFaces(*frame, ns::Value(), nullptr));
    EXPECT_EQ(m_renderer.mosaicFaceSnapshot()["time"], ns::Value(ns::Dictionary{}));

    // The face support keeps its own analysis.
    m_renderer.prepareFaceSupport(*frame);
    const std::vector<QXToolMaskEntry> entries = m_renderer.faceEntries();
    m_renderer.setFaceEntries({});
    m_renderer.prepareFaceSupport(*frame);
    EXPECT_EQ(m_fake->calls(), 2u);
    EXPECT_EQ(hex(m_renderer.faceEntries()), hex(entries));

    // A changed picture is analysed again, by both.
    auto changed = rampTile(48, 32, fx::kImageOriginTopLeft, 0.25f);
    ASSERT_TRUE(m_renderer.mosaicFaces(*changed, first, nullptr));
    m_renderer.prepareFaceSupport(*changed);
    EXPECT_EQ(m_fake->calls(), 4u);
}

// A later render of the same frame reuses the analysis without making the raster
// again (no GPU work, no detection). A change of texels that leaves the raster as
// it was makes the raster but runs no detection; a change that the raster shows,
// here in the last texel of the last row of a band of rows cut short, runs it.
TEST_F(QXRendererFaces, TheSameFrameAgainSpendsNothingOnItsFaceSupport) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    m_fake->setObservations({face(0.2, 0.2, 0.3, 0.4, 0.9f)});
    constexpr std::size_t w = 45, h = 97;
    std::vector<float> rgba = patternTexels(w, h);
    auto frame = tile(rgba, w, h);
    const fx::TextureRef texture = frame->metalTextureForDevice(*m_entry->device);

    m_renderer.prepareFaceSupport(*frame);
    const std::vector<QXToolMaskEntry> entries = m_renderer.faceEntries();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(m_fake->calls(), 1u);

    struct Step {
        const char* what;
        std::size_t index;  // float to change, or none
        float value;
        bool rasterMade;
        unsigned detections;
    };
    const std::size_t none = rgba.size();
    const Step steps[] = {
        {"the same frame", none, 0.0f, false, 1},
        {"a change below the raster's 8 bits", 0, rgba[0] + 1e-6f, true, 1},
        {"the same changed frame", none, 0.0f, false, 1},
        {"a visible change in the last texel", rgba.size() - 4, rgba[rgba.size() - 4] > 0.5f ? 0.0f : 1.0f, true, 2},
        {"the same changed frame", none, 0.0f, false, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.index != none) {
            rgba[step.index] = step.value;
            qxtest::upload(*texture, rgba);
        }
        mtl::faults::resetCounters();
        m_renderer.setFaceEntries({});
        m_renderer.prepareFaceSupport(*frame);
        const mtl::Counters counters = mtl::faults::counters();
        // Turning the rows over for the raster takes a working texture.
        EXPECT_EQ(counters.allocations > 0, step.rasterMade);
        EXPECT_EQ(m_fake->calls(), step.detections);
        EXPECT_EQ(hex(m_renderer.faceEntries()), hex(entries));
    }

    // The same texels with the other row order make another raster.
    auto bottomUp = tile(rgba, w, h, fx::kImageOriginBottomLeft);
    m_renderer.prepareFaceSupport(*bottomUp);
    EXPECT_EQ(m_fake->calls(), 3u);
}

TEST_F(QXRendererFaces, AChangeInAnyWordOfARowIsSeenByTheFrameKey) {
    // The frame key digests each row in runs of several stripes, then stripe by
    // stripe, then a padded tail: a row of 21 RGBA32Float texels (336 bytes)
    // takes all three. A change below the raster's 8 bits in any 8-byte word
    // must still make the raster again (the key changed), and the unchanged
    // frame after it must not.
    vn::testing::ScopedFaceDetector scope(m_fake);
    constexpr std::size_t w = 21;
    std::vector<float> rgba = patternTexels(w, 3);
    auto frame = tile(rgba, w, 3);
    m_renderer.prepareFaceSupport(*frame);
    for (std::size_t word = 0; word < w * 2; ++word) {
        SCOPED_TRACE(word);
        rgba[(w + word / 2) * 4 + (word % 2) * 2] += 1e-6f;  // row 1, the word's first channel
        qxtest::upload(*frame->metalTextureForDevice(*m_entry->device), rgba);
        for (const bool changed : {true, false}) {
            mtl::faults::resetCounters();
            m_renderer.prepareFaceSupport(*frame);
            EXPECT_EQ(mtl::faults::counters().allocations > 0, changed);
        }
    }
    EXPECT_EQ(m_fake->calls(), 1u);
}

TEST_F(QXRendererFaces, AFailedDetectionIsReportedAndNotCachedAsNoFaces) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    m_fake->setObservations({face(0.2, 0.2, 0.3, 0.4, 0.9f)});
    m_fake->setFailure(qx::Error(vn::VNErrorDomain, vn::VNErrorOperationFailed, "detector busy"));
    auto frame = rampTile(48, 32);

    qx::Error error;
    EXPECT_FALSE(m_renderer.mosaicFaces(*frame, ns::Value(), &error));
    EXPECT_TRUE(error.is(vn::VNErrorDomain, vn::VNErrorOperationFailed));
    const ns::Value tools(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}, {"size", 20}})}});
    error = qx::Error();
    EXPECT_EQ(m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error), nullptr);
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
    EXPECT_EQ(error.localizedDescription, kDetectionFailed);

    m_renderer.setFaceEntries(std::vector<QXToolMaskEntry>(2));
    m_renderer.prepareFaceSupport(*frame);
    EXPECT_TRUE(m_renderer.faceEntries().empty());
    EXPECT_EQ(m_fake->calls(), 3u);

    // The same frame once the detector works again: both analyse it anew.
    m_fake->setFailure(std::nullopt);
    const auto faces = m_renderer.mosaicFaces(*frame, ns::Value(), nullptr);
    ASSERT_TRUE(faces);
    EXPECT_EQ(faces->size(), 1u);
    m_renderer.prepareFaceSupport(*frame);
    EXPECT_EQ(m_renderer.faceEntries().size(), 7u);
    EXPECT_EQ(m_fake->calls(), 5u);
}

TEST_F(QXRendererFaces, PartialOrForeignTilesGetNoFaceEntries) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    m_fake->setObservations({face(0.2, 0.2, 0.3, 0.4, 0.9f)});
    auto texture = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, 16, 16);
    PartialTile partial(texture, m_entry->device->registryID());
    m_renderer.setFaceEntries(std::vector<QXToolMaskEntry>(3));
    m_renderer.prepareFaceSupport(partial);
    EXPECT_TRUE(m_renderer.faceEntries().empty());

    QXExportTile foreign(texture, m_entry->device->registryID() + 1000);
    m_renderer.setFaceEntries(std::vector<QXToolMaskEntry>(3));
    m_renderer.prepareFaceSupport(foreign);
    EXPECT_TRUE(m_renderer.faceEntries().empty());
    EXPECT_EQ(m_fake->calls(), 0u);

    qx::Error error;
    const ns::Value tools(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}})}});
    EXPECT_EQ(m_renderer.sourceByApplyingMosaic(tools, partial, m_entry->device->registryID(), &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "局部马赛克需要完整源画面。");
}

// The detector sees the frame upright, whatever the tile's row order, at most 640
// (mosaic) or 960 (face support) pixels on its longer side, never enlarged.
TEST_F(QXRendererFaces, TheDetectorSeesTheFrameUprightAndScaledDown) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    vntest::RGBA8 picture = vntest::flat(1280, 720, 40);
    for (std::size_t x = 0; x < 1280 * 4 * 180; x += 4) picture.bytes[x] = 250;  // a red top quarter
    auto topDown = pictureTile(picture, fx::kImageOriginTopLeft);
    ASSERT_TRUE(m_renderer.mosaicFaces(*topDown, ns::Value(), nullptr));
    cg::ImageRef seen = m_fake->lastImage();
    ASSERT_EQ(seen->width, 640u);
    ASSERT_EQ(seen->height, 360u);
    EXPECT_EQ(seen->bytesPerRow, 640u * 4);
    // Top row red, bottom row grey: 8-bit sRGB of the linear values.
    EXPECT_EQ(int(seen->data[4]), 250);
    EXPECT_EQ(int(seen->data[(359 * 640 + 5) * 4]), 40);
    // The same picture with rows bottom up gives the very same raster: the cache
    // takes it, and the detector is not asked again.
    auto bottomUp = pictureTile(picture, fx::kImageOriginBottomLeft);
    ASSERT_TRUE(m_renderer.mosaicFaces(*bottomUp, ns::Value(), nullptr));
    EXPECT_EQ(m_fake->calls(), 1u);

    m_renderer.prepareFaceSupport(*bottomUp);
    seen = m_fake->lastImage();
    EXPECT_EQ(seen->width, 960u);
    EXPECT_EQ(seen->height, 540u);
    EXPECT_EQ(int(seen->data[4]), 250);
    EXPECT_EQ(int(seen->data[(539 * 960 + 5) * 4]), 40);
    // Never enlarged.
    auto small = rampTile(100, 60);
    m_renderer.prepareFaceSupport(*small);
    EXPECT_EQ(m_fake->lastImage()->width, 100u);
    EXPECT_EQ(m_fake->lastImage()->height, 60u);
}

// ---- The mosaic pass ---------------------------------------------------------------------------

// The expected mosaic of `source` (w x h, texture rows): inside `covered` (a test on
// texture column and row) the mean of the pixel's block x block cell, else the pixel.
std::vector<float> expectedMosaic(const std::vector<float>& source, std::size_t w, std::size_t h, std::size_t block,
                                  const std::function<bool(std::size_t, std::size_t)>& covered) {
    std::vector<float> out = source;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            if (!covered(x, y)) continue;
            const std::size_t x0 = x / block * block, y0 = y / block * block;
            const std::size_t x1 = std::min(x0 + block, w), y1 = std::min(y0 + block, h);
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                for (std::size_t cx = x0; cx < x1; ++cx)
                    for (std::size_t cy = y0; cy < y1; ++cy) sum += source[(cy * w + cx) * 4 + std::size_t(c)];
                out[(y * w + x) * 4 + std::size_t(c)] = float(sum / double((x1 - x0) * (y1 - y0)));
            }
        }
    return out;
}

void expectPixels(const std::vector<float>& actual, const std::vector<float>& expected, std::size_t w, const char* what) {
    ASSERT_EQ(actual.size(), expected.size());
    int reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::fabs(actual[i] - expected[i]) <= 1e-6f) continue;
        ADD_FAILURE() << what << ": pixel (" << i / 4 % w << ", " << i / 4 / w << ") channel " << i % 4 << ": "
                      << actual[i] << " != " << expected[i];
        if (++reported == 8) return;
    }
}

TEST_F(QXRendererFaces, FaceModePixelatesExactlyTheFaceBoxesInEitherRowOrder) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    // A face box over picture columns 16..39 and rows 8..39 (y down) of 64 x 64:
    // detected 0.3125 x 0.4 with its centre at (0.4375, 0.625) (y up).
    m_fake->setObservations({face(0.28125, 0.425, 0.3125, 0.4, 0.9f)});
    const std::size_t w = 64, h = 64, block = 5;  // size 84.375 at height 64: 5 pixels
    for (fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        auto frame = rampTile(w, h, origin);
        const std::vector<float> source = qxtest::download(*frame->texture());
        const ns::Value tools(ns::Dictionary{
            {"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}, {"size", 84.375}})}});
        qx::Error error;
        auto result = m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error);
        ASSERT_NE(result, nullptr) << error.localizedDescription;
        EXPECT_EQ(result->tilePixelBounds(), frame->tilePixelBounds());
        EXPECT_EQ(result->imageOrigin(), origin);
        auto texture = result->metalTextureForDevice(*m_entry->device);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->pixelFormat(), mtl::PixelFormat::RGBA32Float);
        const auto expected = expectedMosaic(source, w, h, block, [&](std::size_t x, std::size_t y) {
            const std::size_t row = origin == fx::kImageOriginBottomLeft ? h - 1 - y : y;
            return x >= 16 && x < 40 && row >= 8 && row < 40;
        });
        expectPixels(qxtest::download(*texture), expected, w, origin == 0 ? "rows bottom up" : "rows top down");
    }
}

TEST_F(QXRendererFaces, FaceModeWithoutFacesChangesNothingAndPublishesNoBoxes) {
    vn::testing::ScopedFaceDetector scope(m_fake);
    auto frame = rampTile(40, 30);
    const ns::Value tools(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}, {"size", 30}})},
                                         {"renderTime", 7}});
    m_renderer.setFaceEntries(std::vector<QXToolMaskEntry>(1, QXToolMaskEntry{}));
    auto result = m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result.get(), frame.get());
    EXPECT_EQ(qxtest::download(*result->metalTextureForDevice(*m_entry->device)), qxtest::download(*frame->texture()));
    EXPECT_EQ(m_renderer.mosaicFaceSnapshot()["boxes"].count(), 0u);
    EXPECT_EQ(m_renderer.mosaicFaceSnapshot()["time"], ns::Value(7));
    // The render's own face entries are back.
    EXPECT_EQ(m_renderer.faceEntries().size(), 1u);
}

TEST_F(QXRendererFaces, MaskModePixelatesTheActiveMasksAtTheirBlockSize) {
    auto rectangle = [](float cx, float width, bool enabled) {
        ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
        QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
        p.centerX = cx;
        p.centerY = 0.5f;
        p.width = width;
        p.height = 2.0f;
        p.feather = 0.0f;
        mask["parameters"] = QXMaskParametersData(p);
        mask["enabled"] = enabled;
        mask["combine"] = 2;  // the mosaic unites its masks whatever they say
        return mask;
    };
    // Left quarter and right quarter of a 40-wide frame, 2160 high: size 10 is 20 pixels.
    const std::size_t w = 40, h = 2160;
    ns::Dictionary left = rectangle(0.125f, 0.25f, true);
    ns::Dictionary right = rectangle(0.875f, 0.25f, true);
    ns::Dictionary off = rectangle(0.5f, 0.2f, false);
    ns::Dictionary stamp = rectangle(0.5f, 0.2f, true);
    stamp["stampSource"] = ns::Value(ns::Dictionary{});
    const ns::Value tools(ns::Dictionary{
        {"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "masks"}, {"size", 10}})},
        {"mosaicRenderMasks", ns::Value(ns::Array{ns::Value(left), ns::Value(right), ns::Value(off), ns::Value(stamp)})}});
    auto frame = rampTile(w, h);
    const std::vector<float> source = qxtest::download(*frame->texture());
    qx::Error error;
    auto result = m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error);
    ASSERT_NE(result, nullptr) << error.localizedDescription;
    const auto expected = expectedMosaic(source, w, h, 20, [](std::size_t x, std::size_t) { return x < 10 || x >= 30; });
    expectPixels(qxtest::download(*result->metalTextureForDevice(*m_entry->device)), expected, w, "two quarters");
}

// Cells cut short by the frame's right and bottom edges average only their own
// pixels: 45 x 50 in cells of 20 leaves columns 40..44 and rows 40..49 short, and
// a mask touching both edges pixelates them.
TEST_F(QXRendererFaces, MaskModeAveragesCellsCutShortByTheFrameEdgeOverTheirOwnPixels) {
    const std::size_t w = 45, h = 50;
    // x from 0.55 (24.75 pixels) past the right edge, y from 0.56 (28 rows, the
    // frame's rows from the top) past the bottom edge: texture rows 28..49.
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.centerX = 0.8f, p.width = 0.5f, p.centerY = 0.81f, p.height = 0.5f, p.feather = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    mask["enabled"] = true;
    const ns::Value tools(ns::Dictionary{
        {"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "masks"}, {"size", 432}})},  // 20 pixels at 50
        {"mosaicRenderMasks", ns::Value(ns::Array{ns::Value(std::move(mask))})}});
    ASSERT_EQ(QXMosaicBlockSize(432, double(h)), 20u);
    auto frame = rampTile(w, h);
    const std::vector<float> source = qxtest::download(*frame->texture());
    qx::Error error;
    auto result = m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error);
    ASSERT_NE(result, nullptr) << error.localizedDescription;
    const auto expected = expectedMosaic(source, w, h, 20, [](std::size_t x, std::size_t y) { return x >= 25 && y >= 28; });
    expectPixels(qxtest::download(*result->metalTextureForDevice(*m_entry->device)), expected, w, "short cells");
}

TEST_F(QXRendererFaces, MaskModeChoosesItsMasksAndDoesNoGPUWorkWithoutThem) {
    auto mask = [](float cx, const char* id) {
        ns::Dictionary m = QXNewMask(QXMaskKindRectangle).mutableDictionary();
        QXMaskParameters p = *QXMaskParametersFromData(m["parameters"]);
        p.centerX = cx;
        p.centerY = 0.5f;
        p.width = 0.25f;
        p.height = 2.0f;
        p.feather = 0.0f;
        m["parameters"] = QXMaskParametersData(p);
        m["enabled"] = true;
        m["id"] = id;
        return ns::Value(std::move(m));
    };
    const ns::Value shared(ns::Array{mask(0.125f, "A"), mask(0.375f, "B"), mask(0.625f, "C")});
    auto document = [&](ns::Dictionary mosaic, std::initializer_list<std::pair<const char*, ns::Value>> extra = {}) {
        mosaic["enabled"] = true;
        mosaic["size"] = 216;  // 8 pixels at height 40
        ns::Dictionary d{{"sharedMasks", shared}, {"mosaic", ns::Value(std::move(mosaic))}};
        for (const auto& [k, v] : extra) d[k] = v;
        return ns::Value(std::move(d));
    };
    // Which quarter of a 32 x 40 frame each document pixelates (columns 0..7, 8..15, ...).
    struct Case {
        const char* name;
        ns::Value tools;
        std::vector<int> quarters;  // empty: the source comes back unchanged
    };
    const Case cases[] = {
        {"maskIDs", document({{"maskIDs", ns::Value(ns::Array{"A", "C", "missing"})}, {"maskID", "B"}}), {0, 2}},
        {"maskID without maskIDs", document({{"maskID", "B"}}), {1}},
        {"render mask replaces the shared ones", document({{"maskIDs", ns::Value(ns::Array{"A"})}}, {{"mosaicRenderMask", mask(0.875f, "D")}}), {3}},
        {"render masks first", document({{"maskID", "A"}}, {{"mosaicRenderMasks", ns::Value(ns::Array{mask(0.375f, "E")})}, {"mosaicRenderMask", mask(0.875f, "D")}}), {1}},
        {"no mask named", document({}), {}},
        {"unknown ids only", document({{"maskIDs", ns::Value(ns::Array{"missing", 5})}}), {}},
        {"mosaic off", ns::Value(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", false}, {"maskID", "A"}})}, {"sharedMasks", shared}}), {}},
        {"no mosaic", ns::Value(ns::Dictionary{}), {}},
    };
    auto frame = rampTile(32, 40);
    const std::vector<float> source = qxtest::download(*frame->texture());
    for (const Case& c : cases) {
        mtl::faults::resetCounters();
        qx::Error error;
        auto result = m_renderer.sourceByApplyingMosaic(c.tools, *frame, m_entry->device->registryID(), &error);
        ASSERT_NE(result, nullptr) << c.name << ": " << error.localizedDescription;
        if (c.quarters.empty()) {
            EXPECT_EQ(result.get(), frame.get()) << c.name;
            EXPECT_EQ(mtl::faults::counters().commandBuffers, 0u) << c.name;
            continue;
        }
        const auto expected = expectedMosaic(source, 32, 40, 8, [&](std::size_t x, std::size_t) {
            return std::find(c.quarters.begin(), c.quarters.end(), int(x / 8)) != c.quarters.end();
        });
        expectPixels(qxtest::download(*result->metalTextureForDevice(*m_entry->device)), expected, 32, c.name);
    }
}

TEST(QXMosaicBlockSize, ScalesWithTheFrameHeightRoundsHalvesUpAndNeverFallsBelowTwo) {
    const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        double size, height;
        std::uint32_t block;
    } const cases[] = {
        {10, 2160, 20}, {0.5, 1080, 2}, {20, 1080, 20}, {2.5, 1080, 3}, {5, 540, 3}, {1, 1080, 2},
        {0, 1080, 2},   {-30, 1080, 2}, {std::nan(""), 1080, 2}, {1e12, 1080, most}, {INFINITY, 1080, most},
    };
    for (const Case& c : cases) EXPECT_EQ(QXMosaicBlockSize(c.size, c.height), c.block) << c.size << " at " << c.height;
}

TEST_F(QXRendererFaces, MissingResourcesAndAFailedPassAreReported) {
    ns::Dictionary m = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    m["enabled"] = true;
    const ns::Value tools(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"size", 20}})},
                                         {"mosaicRenderMasks", ns::Value(ns::Array{ns::Value(m)})}});
    auto frame = rampTile(16, 16);
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::string message;
    } const cases[] = {
        {"mask buffer", [] { mtl::faults::failAllocation(1); }, "局部马赛克缓冲区不可用。"},
        {"output texture", [] { mtl::faults::failAllocation(2); }, "局部马赛克缓冲区不可用。"},
        {"kernel", [] { mtl::faults::failPipeline("qxLocalMosaic"); }, "局部马赛克缓冲区不可用。"},
        {"command buffer", [] { mtl::faults::failCommandBuffer(1, 7); }, "Command buffer execution failed (injected fault, code 7)"},
    };
    for (const Case& c : cases) {
        QXRenderer renderer;  // a fresh renderer: the kernel is built on first use
        renderer.setShaderLibraryPath(kLibrary);
        ASSERT_NE(renderer.device(0, nullptr), nullptr);
        c.arm();
        qx::Error error;
        EXPECT_EQ(renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error), nullptr) << c.name;
        EXPECT_TRUE(error.is(QXRendererErrorDomain, 1)) << c.name;
        EXPECT_EQ(error.localizedDescription, c.message) << c.name;
        mtl::faults::reset();
    }
}

// ---- The OpenCV detector through the renderer -----------------------------------------------------

TEST_F(QXRendererFaces, TheDetectorFindsOneFaceOnThePortraitAndTwoOnItDoubled) {
    const vntest::RGBA8 portrait = vntest::portrait();
    ASSERT_EQ(portrait.width, 512u);
    struct Case {
        const char* name;
        vntest::RGBA8 picture;
        std::size_t faces;
    } const cases[] = {
        {"portrait", portrait, 1},
        {"portrait doubled", vntest::sideBySide(portrait), 2},
        {"flat", vntest::flat(800, 450, 128), 0},
    };
    for (const Case& c : cases) {
        auto frame = pictureTile(c.picture, fx::kImageOriginBottomLeft);
        qx::Error error;
        const auto entries = m_renderer.mosaicFaces(*frame, ns::Value(), &error);
        ASSERT_TRUE(entries) << c.name << ": " << error.localizedDescription;
        EXPECT_EQ(entries->size(), c.faces) << c.name;
    }
    // Doubled, the two boxes are the same face at the same height, left first.
    auto doubled = pictureTile(vntest::sideBySide(portrait));
    ASSERT_TRUE(m_renderer.mosaicFaces(*doubled, ns::Value(), nullptr));
    const ns::Value boxes = m_renderer.mosaicFaceSnapshot()["boxes"];
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_NEAR(boxes[1][0].doubleValue() - boxes[0][0].doubleValue(), 0.5, 0.02);
    EXPECT_NEAR(boxes[1][1].doubleValue(), boxes[0][1].doubleValue(), 0.02);

    // Face support on the portrait: its box, its contour and five features.
    auto frame = pictureTile(portrait);
    m_renderer.prepareFaceSupport(*frame);
    const auto& support = m_renderer.faceEntries();
    ASSERT_EQ(support.size(), 7u);
    EXPECT_EQ(support[0].type, QXFaceEllipseType);
    EXPECT_EQ(support[1].type, QXFaceContourType);
    EXPECT_EQ(support[1].path.count, 17 + 13);
    for (std::size_t i = 2; i < 7; ++i) EXPECT_EQ(support[i].type, QXFaceFeatureType);
}

TEST_F(QXRendererFaces, TheMosaicChangesThePortraitsFaceAndNotItsBackground) {
    const vntest::RGBA8 portrait = vntest::portrait();
    auto frame = pictureTile(portrait);
    const std::vector<float> source = qxtest::download(*frame->texture());
    const ns::Value tools(ns::Dictionary{{"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}, {"size", 24}})}});
    qx::Error error;
    auto result = m_renderer.sourceByApplyingMosaic(tools, *frame, m_entry->device->registryID(), &error);
    ASSERT_NE(result, nullptr) << error.localizedDescription;
    const std::vector<float> output = qxtest::download(*result->metalTextureForDevice(*m_entry->device));
    const ns::Value boxes = m_renderer.mosaicFaceSnapshot()["boxes"];
    ASSERT_EQ(boxes.count(), 1u);
    const double x0 = (boxes[0][0].doubleValue() - boxes[0][2].doubleValue() / 2) * 512;
    const double x1 = (boxes[0][0].doubleValue() + boxes[0][2].doubleValue() / 2) * 512;
    const double y0 = (boxes[0][1].doubleValue() - boxes[0][3].doubleValue() / 2) * 512;
    const double y1 = (boxes[0][1].doubleValue() + boxes[0][3].doubleValue() / 2) * 512;
    std::size_t inside = 0, changedInside = 0, changedOutside = 0;
    for (std::size_t y = 0; y < 512; ++y)
        for (std::size_t x = 0; x < 512; ++x) {
            const double cx = double(x) + 0.5, cy = double(y) + 0.5;
            const bool in = cx > x0 + 0.01 && cx < x1 - 0.01 && cy > y0 + 0.01 && cy < y1 - 0.01;
            const bool out = cx < x0 - 0.01 || cx > x1 + 0.01 || cy < y0 - 0.01 || cy > y1 + 0.01;
            const bool changed = std::memcmp(&output[(y * 512 + x) * 4], &source[(y * 512 + x) * 4], 16) != 0;
            inside += in;
            changedInside += in && changed;
            changedOutside += out && changed;
        }
    EXPECT_GT(inside, 2000u);
    EXPECT_GT(changedInside, inside * 9 / 10);
    EXPECT_EQ(changedOutside, 0u);
}

}  // namespace
