// SPDX-License-Identifier: Apache-2.0
// The renderer's final-output scopes: the capture kernel's grid against the texel
// each cell must take (both row orders, any thread count), silent capture failures,
// the scope worker's published measurement against the plain-Python reference, the
// generation and requested-time gates, the newest-capture rule, and the output
// histogram's coalesced notifications, all under the foundation's manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "QXScopeTestSupport.h"
#include "colorsync/CGColorSpace.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"

namespace {

using qxtest::countsOf;
using qxtest::pixelData;

// A host tile over one texture of the default device, with the bounds, row origin
// and colour space a case needs.
class ScopeTile final : public fx::ImageTile {
public:
    explicit ScopeTile(fx::TextureRef texture) : m_texture(std::move(texture)) {
        imageBounds = tileBounds = fx::Rect{0, 0, std::int32_t(m_texture->width()), std::int32_t(m_texture->height())};
    }
    fx::Rect imagePixelBounds() const override { return imageBounds; }
    fx::Rect tilePixelBounds() const override { return tileBounds; }
    fx::ImageOrigin imageOrigin() const override { return origin; }
    double pixelAspect() const override { return 1.0; }
    fx::ColorSpaceRef colorSpace() const override { return space; }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device& device) const override {
        return device.registryID() == registry ? m_texture : nullptr;
    }
    std::uint64_t deviceRegistryID() const override { return registry; }

    fx::ImageOrigin origin = fx::kImageOriginTopLeft;
    fx::ColorSpaceRef space;
    std::uint64_t registry = mtl::CreateSystemDefaultDevice()->registryID();
    fx::Rect imageBounds, tileBounds;

private:
    fx::TextureRef m_texture;
};

// An RGBA32Float texture whose texel (x, y) holds (x, y, x + y, 1).
fx::TextureRef coordinateTexture(std::size_t width, std::size_t height, bool framebufferOnly = false) {
    auto d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, width, height);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    std::vector<float> texels(width * height * 4);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            float* t = &texels[(y * width + x) * 4];
            t[0] = float(x), t[1] = float(y), t[2] = float(x + y), t[3] = 1.0f;
        }
    auto texture = mtl::CreateSystemDefaultDevice()->newTexture(d);
    texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, texels.data(), width * 16);
    if (!framebufferOnly) return texture;
    d.framebufferOnly = true;
    return mtl::CreateSystemDefaultDevice()->newTexture(d);
}

ns::Time seconds(std::int64_t value, std::int32_t scale = 1) { return ns::Time::make(value, scale); }

class QXRendererScopesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        mtl::faults::reset();
    }
    void TearDown() override {
        mtl::faults::reset();
        drain();
    }
    static void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

    // Counts a notification of this renderer.
    struct Counter {
        Counter(const char* name, const QXRenderer& renderer)
            : observer(ns::NotificationCenter::defaultCenter(),
                       ns::NotificationCenter::defaultCenter().addObserver(name, &renderer, [this](const ns::Notification&) {
                           ++count;
                       })) {}
        std::atomic<int> count{0};
        ns::ScopedObserver observer;
    };

    // Publishes a capture of these pixels taken at `time`, numbered now.
    static QXScopeSampleRef publish(QXRenderer& renderer, const std::vector<QXCompositeRGBA>& pixels, const ns::Time& time,
                                    cg::ColorSpaceRef space = nullptr) {
        const auto ticket = renderer.beginScopeCapture();
        EXPECT_TRUE(ticket.has_value());
        auto sample = std::make_shared<QXScopeSample>(pixelData(pixels), ns::Dictionary{{"time", time.seconds()}}, time,
                                                      ticket->generation, std::move(space));
        renderer.publishScopeCapture(sample, *ticket);
        return sample;
    }

    // Lets the worker finish and the main queue deliver what it queued.
    static void settle(QXRenderer& renderer) {
        renderer.waitForScopeQueue();
        drain();
    }

    std::shared_ptr<ns::ManualClock> m_clock = std::make_shared<ns::ManualClock>();
    ns::ClockOverride m_clockOverride{m_clock};
};

std::vector<QXCompositeRGBA> uniform(QXCompositeRGBA pixel) { return std::vector<QXCompositeRGBA>(57600, pixel); }

// ---- Capture ---------------------------------------------------------------------------

// Each cell takes the texel nearest its centre; a bottom-up texture is turned over; a
// texture smaller than the grid repeats texels. The grid never depends on how many
// threads ran the kernel.
TEST_F(QXRendererScopesTest, CaptureTakesTheTexelNearestEachCellCentre) {
    const struct {
        std::size_t width, height;
        fx::ImageOrigin origin;
    } cases[] = {{1000, 700, fx::kImageOriginTopLeft}, {1000, 700, fx::kImageOriginBottomLeft}, {100, 50, fx::kImageOriginTopLeft},
                 {320, 180, fx::kImageOriginBottomLeft}, {3841, 2161, fx::kImageOriginTopLeft}};
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    const unsigned threads = pool.threadCount();
    for (const auto& c : cases) {
        ScopeTile tile(coordinateTexture(c.width, c.height));
        tile.origin = c.origin;
        ns::Value grids[2];
        for (int run = 0; run < 2; ++run) {
            pool.setThreadCount(run == 0 ? 1 : pool.capacity());
            QXRenderer renderer;
            renderer.captureScopeTile(&tile, seconds(1));
            ASSERT_NE(renderer.scopeLatest(), nullptr) << c.width;
            grids[run] = renderer.scopeLatest()->pixels();
        }
        pool.setThreadCount(threads);
        EXPECT_EQ(grids[0].bytes(), grids[1].bytes()) << c.width;
        ASSERT_EQ(grids[0].bytes().size(), QXScopeSampleBytes);
        const auto* p = reinterpret_cast<const QXCompositeRGBA*>(grids[0].bytes().data());
        int wrong = 0;
        for (std::size_t y = 0; y < 180; ++y)
            for (std::size_t x = 0; x < 320; ++x) {
                // The cell centre in texel units, rounded down.
                const auto tx = std::size_t(std::floor((double(x) + 0.5) * double(c.width) / 320.0));
                auto ty = std::size_t(std::floor((double(y) + 0.5) * double(c.height) / 180.0));
                if (c.origin == fx::kImageOriginBottomLeft) ty = c.height - 1 - ty;
                const QXCompositeRGBA& s = p[y * 320 + x];
                wrong += s.r != float(tx) || s.g != float(ty) || s.b != float(tx + ty) || s.a != 1.0f;
            }
        EXPECT_EQ(wrong, 0) << c.width << " x " << c.height << " origin " << c.origin;
    }
}

TEST_F(QXRendererScopesTest, CaptureMetadataDescribesTimeSourceAndRegion) {
    ScopeTile tile(coordinateTexture(64, 32));
    QXRenderer renderer;
    const ns::Time time = ns::Time::makeWithEpoch(1001, 24, 3);
    renderer.captureScopeTile(&tile, time);
    QXScopeSampleRef sample = renderer.scopeLatest();
    ASSERT_NE(sample, nullptr);
    const ns::Value& m = sample->metadata();
    EXPECT_EQ(m.count(), 9u);
    EXPECT_DOUBLE_EQ(m["time"].doubleValue(), 1001.0 / 24.0);
    EXPECT_EQ(m["timeValue"].integerValue(), 1001);
    EXPECT_EQ(m["timeScale"].integerValue(), 24);
    EXPECT_EQ(m["timeEpoch"].integerValue(), 3);
    EXPECT_EQ(m["source"].string(), "宿主 RGB");  // no render has stored a colour context
    EXPECT_TRUE(m["wholeImage"].boolValue());
    EXPECT_EQ(m["region"].string(), "整帧取样");
    EXPECT_EQ(m["width"].integerValue(), 320);
    EXPECT_EQ(m["height"].integerValue(), 180);
    EXPECT_EQ(ns::compare(sample->time(), time), 0);
    // A tile without a space of its own gets the host's working space (extended linear sRGB).
    EXPECT_TRUE(cg::CFEqual(sample->space(), cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB)));

    // A tile smaller than its image, and the destination named by the colour context.
    renderer.storeColorContext(ns::Dictionary{{"destination", "Rec. 709"}, {"primaries", 1}});
    tile.imageBounds.top = 64;
    renderer.captureScopeTile(&tile, time);
    sample = renderer.scopeLatest();
    EXPECT_FALSE(sample->metadata()["wholeImage"].boolValue());
    EXPECT_EQ(sample->metadata()["region"].string(), "仅当前宿主输出分块");
    EXPECT_EQ(sample->metadata()["source"].string(), "Rec. 709");
    EXPECT_TRUE(cg::CFEqual(sample->space(), cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearITUR_2020)));
}

// Every way a capture can fail leaves no trace: no sample and no GPU work kept.
TEST_F(QXRendererScopesTest, CapturesFailSilently) {
    const struct {
        const char* what;
        void (*arm)(QXRenderer&, ScopeTile&);
        fx::TextureRef texture;
    } cases[] = {
        {"exporting", [](QXRenderer& r, ScopeTile&) { r.setExporting(true); }, coordinateTexture(8, 8)},
        {"frame-buffer-only texture", [](QXRenderer&, ScopeTile&) {}, coordinateTexture(8, 8, true)},
        {"texture on another device", [](QXRenderer&, ScopeTile& t) { t.registry = 4242; }, coordinateTexture(8, 8)},
        {"command buffer fails", [](QXRenderer&, ScopeTile&) { mtl::faults::failCommandBuffer(1); }, coordinateTexture(8, 8)},
        {"no sample buffer", [](QXRenderer& r, ScopeTile&) {
             std::lock_guard<std::recursive_mutex> lock(r.renderLock());
             r.device(0, nullptr);  // built first, so the next allocation is the buffer
             mtl::faults::failAllocation(1);
         }, coordinateTexture(8, 8)},
    };
    for (const auto& c : cases) {
        QXRenderer renderer;
        ScopeTile tile(c.texture);
        c.arm(renderer, tile);
        renderer.captureScopeTile(&tile, seconds(1));
        EXPECT_EQ(renderer.scopeLatest(), nullptr) << c.what;
        EXPECT_TRUE(renderer.outputHistogram().isNil()) << c.what;
        mtl::faults::reset();
    }
    QXRenderer renderer;
    renderer.captureScopeTile(nullptr, seconds(1));
    EXPECT_EQ(renderer.scopeLatest(), nullptr);
}

// ---- Worker ----------------------------------------------------------------------------

// What the worker publishes for a capture without colour space is the plain-Python
// reference's measurement of the un-premultiplied frame, byte for byte.
TEST_F(QXRendererScopesTest, WorkerPublishesTheReferenceMeasurement) {
    const std::vector<QXCompositeRGBA> frame = qxtest::scopeFrame();
    const qxtest::ScopeReference ref = qxtest::runScopeReference(frame, 320, 180);
    ASSERT_TRUE(ref.complete);

    QXRenderer renderer;
    Counter changed(QXScopeDidChange, renderer);
    publish(renderer, frame, seconds(4));
    renderer.setScopeEnabled(true);  // an invalid time: the latest capture at once
    settle(renderer);
    EXPECT_EQ(changed.count, 1);

    const ns::Value m = renderer.scopeMetadata();
    ASSERT_TRUE(m.isDictionary());
    EXPECT_EQ(m["domain"].string(), "宿主 RGB（未换算）");
    EXPECT_EQ(m["note"].string(), "最终输出 · 空间未知；RGB 原值 / 709 权重波形参考，非显示 / HDR / IRE 测量");
    EXPECT_FALSE(m["converted"].boolValue());
    EXPECT_EQ(countsOf(m["histogram"]), ref.workerHistogram);
    const char* counters[] = {"valid", "transparent", "nonfinite", "below", "above"};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(m[counters[k]].unsignedValue(), ref.workerCounters[k]) << counters[k];
    EXPECT_EQ(m["minimum"].floatValue(), ref.workerExtremes[0]);
    EXPECT_EQ(m["maximum"].floatValue(), ref.workerExtremes[1]);
    EXPECT_EQ(m["waveform"].bytes(), ref.workerWaveform);
    EXPECT_EQ(m["parade"].bytes(), ref.workerParade);
    EXPECT_EQ(m["vectorscope"].bytes(), ref.workerVector);
    EXPECT_DOUBLE_EQ(m["time"].doubleValue(), 4.0);  // the capture metadata comes along

    // The preview is the prepared (un-premultiplied) frame.
    std::vector<QXCompositeRGBA> prepared = frame;
    qxscope::unpremultiply(prepared);
    EXPECT_EQ(renderer.scopePreview().bytes(), pixelData(prepared).bytes());
}

// (0.5, 0.5, 0.5, 0.5) is 1.0 grey: level 234 in every scope histogram block after
// an identity conversion, bin 255 of the output histogram. A transparent frame
// measures nothing. A space that cannot be converted says why in the note.
TEST_F(QXRendererScopesTest, WorkerDividesByAlphaConvertsAndReportsFailures) {
    const cg::ColorSpaceRef extended = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedSRGB);
    {
        QXRenderer renderer;
        publish(renderer, uniform({0.5f, 0.5f, 0.5f, 0.5f}), seconds(1), extended);
        renderer.setScopeEnabled(true);
        settle(renderer);
        const ns::Value m = renderer.scopeMetadata();
        ASSERT_TRUE(m.isDictionary());
        EXPECT_TRUE(m["converted"].boolValue());
        EXPECT_EQ(m["domain"].string(), "sRGB 显示参考");
        EXPECT_EQ(m["note"].string(), "最终输出 · ICC 转扩展 sRGB · R′G′B′ 百分比；非 HDR / IRE 精密测量");
        const std::vector<std::uint32_t> h = countsOf(m["histogram"]);
        ASSERT_EQ(h.size(), 1024u);
        for (std::size_t block = 0; block < 4; ++block) EXPECT_EQ(h[block * 256 + 234], 57600u) << block;
        EXPECT_EQ(m["valid"].integerValue(), 57600);
        const std::vector<std::uint32_t> canvas = countsOf(renderer.outputHistogram());
        EXPECT_EQ(canvas[255], 57600u);
        EXPECT_EQ(canvas[1024], 57600u);
    }
    {
        QXRenderer renderer;
        publish(renderer, uniform({0.3f, 0.2f, 0.1f, 0.0f}), seconds(1), extended);
        renderer.setScopeEnabled(true);
        settle(renderer);
        const ns::Value m = renderer.scopeMetadata();
        ASSERT_TRUE(m.isDictionary());
        EXPECT_EQ(m["valid"].integerValue(), 0);
        EXPECT_EQ(m["transparent"].integerValue(), 57600);
        EXPECT_EQ(m["nonfinite"].integerValue(), 0);
        EXPECT_EQ(countsOf(m["histogram"]), std::vector<std::uint32_t>(1024, 0));
        for (const char* image : {"waveform", "parade", "vectorscope"}) {
            const ns::Bytes& bytes = m[image].bytes();
            ASSERT_FALSE(bytes.empty()) << image;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != (i % 4 == 3 ? 255 : 0)) FAIL() << image << " byte " << i;
        }
        EXPECT_EQ(countsOf(renderer.outputHistogram())[1024], 0u);
    }
    {
        QXRenderer renderer;
        publish(renderer, uniform({0.5f, 0.5f, 0.5f, 1.0f}), seconds(1), cg::CGColorSpaceCreateDeviceRGB());
        renderer.setScopeEnabled(true);
        settle(renderer);
        const ns::Value m = renderer.scopeMetadata();
        ASSERT_TRUE(m.isDictionary());
        EXPECT_FALSE(m["converted"].boolValue());
        EXPECT_EQ(m["domain"].string(), "宿主 RGB（未换算）");
        EXPECT_EQ(m["note"].string().rfind("RGB 原值参考 · ", 0), 0u) << m["note"].string();
        EXPECT_NE(m["note"].string().find("Device RGB"), std::string::npos);
        EXPECT_NE(m["note"].string().find("；波形按 709 权重参考，非 IRE"), std::string::npos);
        EXPECT_EQ(countsOf(m["histogram"])[128], 57600u);  // measured as it is
    }
}

// ---- Generations, requested time and the newest capture ------------------------------

TEST_F(QXRendererScopesTest, RequestedTimeAndGenerationGateWhatIsMeasured) {
    QXRenderer renderer;
    Counter changed(QXScopeDidChange, renderer);
    const std::vector<QXCompositeRGBA> grey = uniform({0.5f, 0.5f, 0.5f, 1.0f});
    publish(renderer, grey, seconds(1));

    // Opening at another time than the latest capture's measures nothing yet.
    {
        ns::LogCapture log;
        renderer.setScopeEnabled(true, seconds(2));
        EXPECT_EQ(log.linesContaining("quilo_scope_open requested=2.000000000 cached=1.000000000").size(), 1u);
    }
    EXPECT_TRUE(renderer.scopeEnabled());
    settle(renderer);
    EXPECT_TRUE(renderer.scopeMetadata().isNil());
    EXPECT_EQ(changed.count, 0);

    // Captures begun before the scopes opened serve only when they show that time.
    const auto early1 = renderer.beginScopeCapture();
    const auto early2 = renderer.beginScopeCapture();
    renderer.setScopeEnabled(false);
    renderer.setScopeEnabled(true, seconds(50, 25));  // 2 s on another timescale
    auto make = [&](const ns::Time& time, std::uint64_t generation) {
        return std::make_shared<QXScopeSample>(pixelData(grey), ns::Dictionary{{"time", time.seconds()}}, time, generation,
                                               nullptr);
    };
    renderer.publishScopeCapture(make(seconds(1), early1->generation), *early1);
    settle(renderer);
    EXPECT_TRUE(renderer.scopeMetadata().isNil());
    renderer.publishScopeCapture(make(seconds(2), early2->generation), *early2);
    settle(renderer);
    EXPECT_EQ(changed.count, 1);
    EXPECT_DOUBLE_EQ(renderer.scopeMetadata()["time"].doubleValue(), 2.0);

    // A capture begun after opening serves whatever its time.
    publish(renderer, grey, seconds(7));
    settle(renderer);
    EXPECT_EQ(changed.count, 2);
    EXPECT_DOUBLE_EQ(renderer.scopeMetadata()["time"].doubleValue(), 7.0);

    // Reopening clears what was published before. Checked at a time no capture
    // shows, since a reopening that reuses the latest capture measures it on the
    // scope queue at once and may publish before the next line runs.
    renderer.setScopeEnabled(false);
    EXPECT_FALSE(renderer.scopeEnabled());
    renderer.setScopeEnabled(true, seconds(8));
    EXPECT_TRUE(renderer.scopeMetadata().isNil());
    EXPECT_TRUE(renderer.scopePreview().isNil());
    settle(renderer);
    EXPECT_TRUE(renderer.scopeMetadata().isNil());
    EXPECT_EQ(changed.count, 2);

    // Reopening at the latest capture's time measures it at once, without a render.
    renderer.setScopeEnabled(false);
    renderer.setScopeEnabled(true, seconds(7));
    settle(renderer);
    EXPECT_EQ(changed.count, 3);
    EXPECT_DOUBLE_EQ(renderer.scopeMetadata()["time"].doubleValue(), 7.0);
    // Setting the same value again changes nothing.
    renderer.setScopeEnabled(true);
    settle(renderer);
    EXPECT_EQ(changed.count, 3);
}

// A change of generation voids a measurement whose notification is still queued,
// and scopes that are off measure nothing while captures keep the latest sample.
TEST_F(QXRendererScopesTest, OldGenerationsPublishNothing) {
    QXRenderer renderer;
    Counter changed(QXScopeDidChange, renderer);
    const std::vector<QXCompositeRGBA> grey = uniform({0.5f, 0.5f, 0.5f, 1.0f});
    renderer.setScopeEnabled(true);
    publish(renderer, grey, seconds(1));
    renderer.waitForScopeQueue();  // measured; its notification waits on the main queue
    renderer.setScopeEnabled(false);
    drain();
    EXPECT_EQ(changed.count, 0);

    const QXScopeSampleRef latest = publish(renderer, grey, seconds(3));
    settle(renderer);
    EXPECT_EQ(changed.count, 0);
    EXPECT_EQ(renderer.scopeLatest(), latest);
}

TEST_F(QXRendererScopesTest, AnOlderCaptureFinishingLateDoesNotReplaceTheLatest) {
    QXRenderer renderer;
    renderer.setScopeEnabled(true);
    const auto older = renderer.beginScopeCapture();
    const auto newer = renderer.beginScopeCapture();
    auto make = [](float grey, const QXRenderer::ScopeTicket& ticket) {
        return std::make_shared<QXScopeSample>(pixelData(uniform({grey, grey, grey, 1})), ns::Dictionary{}, seconds(1),
                                               ticket.generation, nullptr);
    };
    const QXScopeSampleRef second = make(0.25f, *newer);
    renderer.publishScopeCapture(second, *newer);
    renderer.publishScopeCapture(make(0.75f, *older), *older);
    settle(renderer);
    EXPECT_EQ(renderer.scopeLatest(), second);
    // Only the newer one was measured: every pixel at level round(0.35 / 1.2 * 255) = 74.
    EXPECT_EQ(countsOf(renderer.scopeMetadata()["histogram"])[74], 57600u);
}

// ---- Output histogram ------------------------------------------------------------------

TEST_F(QXRendererScopesTest, OutputHistogramNotificationsAreCoalescedAndTimed) {
    QXRenderer renderer;
    Counter changed(QXOutputHistogramDidChange, renderer);
    const std::vector<QXCompositeRGBA> grey = uniform({0.5f, 0.5f, 0.5f, 1.0f});
    publish(renderer, grey, seconds(1));
    m_clock->advance(1.0);
    drain();
    EXPECT_EQ(changed.count, 0);  // nobody observes the histogram yet

    EXPECT_EQ(countsOf(renderer.outputHistogram())[1024], 57600u);
    for (int i = 0; i < 3; ++i) publish(renderer, grey, seconds(2 + i));
    m_clock->advance(0.033);
    drain();
    EXPECT_EQ(changed.count, 0);
    m_clock->advance(0.0004);
    drain();
    EXPECT_EQ(changed.count, 1);  // three captures, one notification 33.3 ms after the first
    publish(renderer, grey, seconds(9));
    m_clock->advance(0.034);
    drain();
    EXPECT_EQ(changed.count, 2);

    // The histogram at a time: only the latest capture's, compared as exact times.
    EXPECT_EQ(countsOf(renderer.canvasHistogramAtTime(seconds(225, 25)))[1024], 57600u);
    EXPECT_TRUE(renderer.canvasHistogramAtTime(seconds(4)).isNil());
    EXPECT_TRUE(renderer.canvasHistogramAtTime(ns::Time::invalid()).isNil());
    EXPECT_TRUE(renderer.canvasHistogramAtTime(ns::Time::positiveInfinity()).isNil());
}

// Main-queue work of a renderer that is gone posts nothing.
TEST_F(QXRendererScopesTest, NothingIsPostedForARendererThatIsGone) {
    int posted = 0;
    ns::ScopedObserver any(ns::NotificationCenter::defaultCenter(),
                           ns::NotificationCenter::defaultCenter().addObserver(
                               QXOutputHistogramDidChange, nullptr, [&](const ns::Notification&) { ++posted; }));
    ns::ScopedObserver scopes(ns::NotificationCenter::defaultCenter(),
                              ns::NotificationCenter::defaultCenter().addObserver(
                                  QXScopeDidChange, nullptr, [&](const ns::Notification&) { ++posted; }));
    {
        QXRenderer renderer;
        renderer.outputHistogram();
        renderer.setScopeEnabled(true);
        publish(renderer, uniform({0.5f, 0.5f, 0.5f, 1.0f}), seconds(1));
        renderer.waitForScopeQueue();
    }
    m_clock->advance(1.0);
    drain();
    EXPECT_EQ(posted, 0);
}

}  // namespace
