// SPDX-License-Identifier: Apache-2.0
// Side by side with ffmpeg's filters in one process: the same frame through a
// libavfilter graph and through our passes, alternated frame by frame, every frame
// timed on its own; the median of each side at each thread count. The machine is
// shared, so the figures to compare are the ratios, measured moments apart.
// bench/lut3d_vs_ffmpeg.py and bench/frame_vs_ffmpeg.py drive it.
//
//   ffmpeg_bench lut3d [--threads 1,2,8] [--rounds 21]
//   ffmpeg_bench frame [--threads 1,2,8] [--rounds 7]
//
// lut3d  ffmpeg: buffer -> lut3d (tetrahedral) -> buffersink on a planar float
//        frame (gbrpf32le, 3840 x 2160; red across, green down, blue a diagonal
//        wave) and a smooth 33^3 cube that mixes the channels. Ours: the renderer's LUT
//        export pass (qxLUTExportKernel, a row kernel, trilinear) on the same
//        frame and cube, RGBA32Float in and out (the same bytes per channel as
//        ffmpeg's planes) and RGBA16Float (the renderer's intermediate format).
//        The two float outputs are compared (the program stops when they part
//        by more than float rounding), so both sides did the same work.
// frame  Ours: the whole graded frame (QXGradedFrame.h) through the renderer's top
//        entry, RGBA16Float host tile to host tile, a new source frame every
//        render as video gives them (the picture pans by 3 pixels and back, so
//        face detection runs on every render and nothing kept for the pixels of
//        one frame serves the next). ffmpeg: colorbalance (midtones)
//        -> curves (a gentle S) -> lut3d (tetrahedral, the grade's own look cube)
//        -> gblur (sigma 2) -> noise (temporal) on the same frame as gbrp16le
//        (planar, 16 bits a channel like our half floats, clipped to 0..1): the
//        one format every filter of the chain takes, so ffmpeg converts nothing
//        between them (checked: the program stops if a conversion is inserted).
//        "ffmpeg_film": the same chain with the film's blur sizes, gblur sigma 2,
//        8 and 30 in a row. Two float anchors on the frame's values as 32-bit
//        floats: "ocio", the grade's whole managed transform (S-Log3 /
//        S-Gamut3.Cine to the ACES SDR Rec.709 output with gamut compression)
//        through OpenColorIO's CPU processors, in place on a copy of the frame
//        in bands on our pool; "opencv", a float chain of OpenCV (a 3 x 3 colour
//        matrix, a power curve, Gaussian blurs of sigma 2, 8 and 30 and added
//        Gaussian noise on CV_32FC3, OpenCV's threads set to the count).
//
// At each thread count the graph is built once with its filter threads set to
// the count, and our pool is set to the count. Each side renders one untimed
// frame (pools, programs, the grade's caches), then `rounds` rounds follow with
// every side once per round, the order turned by one each round. A frame is
// timed from push to pull for ffmpeg (the source keeps its own reference, as
// behind a decoder, so the first filter writes a new frame as ours does), and
// from dispatch to completion for ours.
//
// Output: one JSON object on standard output; per thread count and side the
// median, lower and upper quartile of the frame times in milliseconds, and the
// median processor time of a frame summed over the process's threads (it counts
// the work done rather than the waits for threads the scheduler set aside, so it
// wanders less on a loaded machine; idle threads of either side sleep).
// libavutil asks C++ for the C99 constant macros.
#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif
extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QXBenchSupport.h"
#include "QXGradedFrame.h"
#include "colormanagement/QXColorTransform.h"
#include "colormanagement/QXColorTransformImpl.h"
#include "effect/QXLUTFile.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ffmpeg_bench: %s\n", message.c_str());
    std::exit(2);
}

void check(int status, const char* what) {
    if (status >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    fail(std::string(what) + ": " + text);
}

// ---- ffmpeg's side ------------------------------------------------------------------

struct FilterStep {
    const char* filter;
    std::vector<std::pair<std::string, std::string>> options;  // set one by one: no quoting of paths
};

// buffer -> steps -> buffersink, built once, in and out in `format`.
class FilterChain {
public:
    FilterChain(int width, int height, AVPixelFormat format, unsigned threads, const std::vector<FilterStep>& steps) {
        m_graph = avfilter_graph_alloc();
        m_out = av_frame_alloc();
        if (!m_graph || !m_out) fail("out of memory");
        m_graph->nb_threads = int(threads);  // before any filter is added

        m_source = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffer"), "in");
        if (!m_source) fail("no buffer source");
        AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
        if (!parameters) fail("out of memory");
        parameters->format = format;
        parameters->width = width;
        parameters->height = height;
        parameters->time_base = AVRational{1, 25};
        parameters->sample_aspect_ratio = AVRational{1, 1};
        const int set = av_buffersrc_parameters_set(m_source, parameters);
        av_free(parameters);
        check(set, "buffer source parameters");
        check(avfilter_init_str(m_source, nullptr), "buffer source");

        AVFilterContext* previous = m_source;
        for (const FilterStep& step : steps) {
            const AVFilter* filter = avfilter_get_by_name(step.filter);
            if (!filter) fail(std::string("ffmpeg has no filter ") + step.filter);
            AVFilterContext* context = avfilter_graph_alloc_filter(m_graph, filter, step.filter);
            if (!context) fail("out of memory");
            for (const auto& [key, value] : step.options)
                check(av_opt_set(context, key.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN), (std::string(step.filter) + " " + key).c_str());
            check(avfilter_init_str(context, nullptr), step.filter);
            check(avfilter_link(previous, 0, context, 0), "link");
            previous = context;
        }

        m_sink = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffersink"), "out");
        if (!m_sink) fail("no buffer sink");
        const AVPixelFormat formats[] = {format, AV_PIX_FMT_NONE};
        check(av_opt_set_int_list(m_sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN), "sink format");
        check(avfilter_init_str(m_sink, nullptr), "buffer sink");
        check(avfilter_link(previous, 0, m_sink, 0), "link");
        check(avfilter_graph_config(m_graph, nullptr), "graph");

        // A conversion ffmpeg inserted would be timed as part of its chain.
        if (m_graph->nb_filters != steps.size() + 2) {
            std::string inserted;
            for (unsigned i = 0; i < m_graph->nb_filters; ++i)
                if (std::strncmp(m_graph->filters[i]->name, "auto_", 5) == 0) inserted += std::string(" ") + m_graph->filters[i]->name;
            fail(std::string("ffmpeg converts within the chain (") + inserted + " ): a filter does not take " +
                 av_get_pix_fmt_name(format));
        }
    }
    ~FilterChain() {
        av_frame_free(&m_out);
        avfilter_graph_free(&m_graph);
    }
    FilterChain(const FilterChain&) = delete;
    FilterChain& operator=(const FilterChain&) = delete;

    // One frame through the chain: `in` is pushed (the source takes a reference of
    // its own) and the result pulled; it stays in output() until the next frame.
    void run(AVFrame* in) {
        av_frame_unref(m_out);
        in->pts = m_pts++;
        check(av_buffersrc_add_frame_flags(m_source, in, AV_BUFFERSRC_FLAG_KEEP_REF), "push");
        check(av_buffersink_get_frame(m_sink, m_out), "pull");
    }
    const AVFrame& output() const { return *m_out; }

private:
    AVFilterGraph* m_graph = nullptr;
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    AVFrame* m_out = nullptr;
    std::int64_t m_pts = 0;
};

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr newPlanarFrame(std::size_t width, std::size_t height, AVPixelFormat format) {
    FramePtr frame(av_frame_alloc());
    if (!frame) fail("out of memory");
    frame->width = int(width);
    frame->height = int(height);
    frame->format = format;
    check(av_frame_get_buffer(frame.get(), 0), "frame");
    return frame;
}

// The plane of ffmpeg's planar RGB formats that holds RGBA channel `c` (G, B, R).
constexpr int kPlaneOf[3] = {2, 0, 1};

// ---- The run ---------------------------------------------------------------------------

struct Side {
    Side(std::string n, std::function<void()> f) : name(std::move(n)), frame(std::move(f)) {}

    std::string name;
    std::function<void()> frame;
    std::vector<double> ms;     // wall time of each timed frame
    std::vector<double> cpuMs;  // processor time of the whole process over it (every thread)
};

double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) * 1e-6;
}

// One untimed frame per side, then `rounds` rounds of every side once, the order
// turned by one each round so that no side always follows the same one.
void alternate(std::vector<Side>& sides, int rounds) {
    for (Side& side : sides) side.frame();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(k + std::size_t(round)) % sides.size()];
            const double cpuStart = processCpuMs();
            const auto start = std::chrono::steady_clock::now();
            side.frame();
            side.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            side.cpuMs.push_back(processCpuMs() - cpuStart);
        }
    }
}

// The quantile q of `values` (linear between the nearest ranks).
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double at = q * double(values.size() - 1);
    const std::size_t below = std::size_t(at);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - double(below));
}

std::string sidesJson(const std::vector<Side>& sides) {
    std::string out = "{";
    for (const Side& side : sides) {
        char text[320];
        std::snprintf(text, sizeof text,
                      "%s\"%s\": {\"median_ms\": %.3f, \"p25_ms\": %.3f, \"p75_ms\": %.3f, \"median_cpu_ms\": %.3f}",
                      out.size() > 1 ? ", " : "", side.name.c_str(), quantile(side.ms, 0.5), quantile(side.ms, 0.25),
                      quantile(side.ms, 0.75), quantile(side.cpuMs, 0.5));
        out += text;
    }
    return out + "}";
}

struct Options {
    std::string which;
    std::vector<unsigned> threads = {1, 2, 8};
    int rounds = 0;  // 0: the case's own
};

Options parse(int argc, char** argv) {
    Options options;
    const char* usage = "usage: ffmpeg_bench lut3d|frame [--threads 1,2,8] [--rounds N]";
    if (argc < 2) fail(usage);
    options.which = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) fail(usage);
        if (arg == "--threads") {
            options.threads.clear();
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 1 || n > 256 || (*end && *end != ','))
                    fail("--threads takes counts from 1 to 256, separated by commas");
                options.threads.push_back(unsigned(n));
                p = *end ? end + 1 : end;
            }
        } else if (arg == "--rounds") {
            options.rounds = std::atoi(argv[++i]);
            if (options.rounds < 1) fail("--rounds takes a count of at least 1");
        } else {
            fail(usage);
        }
    }
    if (options.threads.empty()) fail(usage);
    return options;
}

// Runs `sides(threads)` alternated at every thread count and prints the figures.
void runAll(const Options& options, int defaultRounds, const std::string& head,
            const std::function<std::vector<Side>(unsigned)>& makeSides) {
    const int rounds = options.rounds ? options.rounds : defaultRounds;
    std::printf("{%s, \"rounds\": %d, \"runs\": [", head.c_str(), rounds);
    for (std::size_t i = 0; i < options.threads.size(); ++i) {
        const unsigned threads = options.threads[i];
        mtl::ThreadPool::shared().setThreadCount(threads);
        std::vector<Side> sides = makeSides(threads);
        alternate(sides, rounds);
        std::printf("%s\n  {\"threads\": %u, \"our_threads\": %u, \"sides\": %s}", i ? "," : "", threads,
                    mtl::ThreadPool::shared().threadCount(), sidesJson(sides).c_str());
        std::fflush(stdout);
    }
    std::printf("]}\n");
}

// ---- lut3d: one 33^3 LUT pass -------------------------------------------------------------

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

// A smooth map that mixes the channels: each output is a curve of one input plus
// a share of another.
std::string writeLutCube() {
    const std::string path = qxbench::ScratchFolder::shared().file("lut33.cube");
    std::FILE* out = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    if (!out) fail("cannot write the cube");
    std::fprintf(out, "TITLE \"bench\"\nLUT_3D_SIZE 33\n");
    for (int b = 0; b < 33; ++b)
        for (int g = 0; g < 33; ++g)
            for (int r = 0; r < 33; ++r) {
                const double rf = r / 32.0, gf = g / 32.0, bf = b / 32.0;
                std::fprintf(out, "%.9g %.9g %.9g\n", std::pow(rf, 0.8) * 0.9 + 0.1 * bf, gf * gf * 0.8 + 0.2 * rf,
                             std::sqrt(bf) * 0.85 + 0.15 * gf);
            }
    if (std::fclose(out) != 0) fail("cannot write the cube");
    return path;
}

struct LutCase {
    std::shared_ptr<mtl::Device> device = mtl::CreateSystemDefaultDevice();
    std::shared_ptr<mtl::CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<mtl::ComputePipelineState> pipeline;
    std::shared_ptr<mtl::Texture> source16, destination16, source32, destination32, lut;
    std::shared_ptr<mtl::SamplerState> linear;
    std::string cube = writeLutCube();
    FramePtr planar = newPlanarFrame(kWidth, kHeight, AV_PIX_FMT_GBRPF32LE);

    LutCase() {
        using namespace mtl;
        pipeline = device->newComputePipelineState(device->newDefaultLibrary()->newFunction("qxLUTExportKernel"), nullptr);
        if (!pipeline) fail("no qxLUTExportKernel");
        source16 = qxbench::newFrameTexture(*device, PixelFormat::RGBA16Float);
        destination16 = qxbench::newFrameTexture(*device, PixelFormat::RGBA16Float);
        source32 = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        destination32 = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        qxbench::fillFrame(*source16, qxbench::rampPixel);
        qxbench::fillFrame(*source32, qxbench::rampPixel);
        for (std::size_t y = 0; y < kHeight; ++y)
            for (std::size_t x = 0; x < kWidth; ++x) {
                const std::array<float, 4> p = qxbench::rampPixel(x, y);
                for (int c = 0; c < 3; ++c)
                    reinterpret_cast<float*>(planar->data[kPlaneOf[c]] + std::ptrdiff_t(y) * planar->linesize[kPlaneOf[c]])[x] = p[c];
            }

        std::vector<float> values;
        std::uint32_t n = 0;
        qx::Error error;
        if (!QXLUTReadCube(cube, values, n, &error)) fail(cube + ": " + error.localizedDescription);
        TextureDescriptor l;
        l.textureType = TextureType::Type3D;
        l.pixelFormat = PixelFormat::RGBA32Float;
        l.width = l.height = l.depth = n;
        l.usage = TextureUsageShaderRead;
        lut = device->newTexture(l);
        lut->replaceRegion(Region::make3D(0, 0, 0, n, n, n), 0, values.data(), n * 16, n * n * 16);
        SamplerDescriptor s;
        s.minFilter = s.magFilter = SamplerMinMagFilter::Linear;
        linear = device->newSamplerState(s);
    }

    // One LUT pass as the renderer dispatches it: its own command buffer, 16 x 16
    // groups over the frame.
    void ours(const std::shared_ptr<mtl::Texture>& from, const std::shared_ptr<mtl::Texture>& to) {
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline);
        enc->setTexture(from, 0);
        enc->setTexture(lut, 1);
        enc->setTexture(to, 2);
        enc->setSamplerState(linear, 0);
        enc->dispatchThreads(mtl::GridSize{kWidth, kHeight, 1}, mtl::GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        if (cb->status() != mtl::CommandBufferStatus::Completed) fail("the LUT pass failed");
    }

    // The largest difference of a colour channel between ffmpeg's frame and our
    // RGBA32Float one.
    double largestDifference(const AVFrame& theirs) const {
        std::vector<float> row(kWidth * 4);
        double largest = 0;
        for (std::size_t y = 0; y < kHeight; ++y) {
            destination32->getBytes(row.data(), kWidth * 16, mtl::Region::make2D(0, y, kWidth, 1), 0);
            for (int c = 0; c < 3; ++c) {
                const float* plane =
                    reinterpret_cast<const float*>(theirs.data[kPlaneOf[c]] + std::ptrdiff_t(y) * theirs.linesize[kPlaneOf[c]]);
                for (std::size_t x = 0; x < kWidth; ++x) largest = std::max(largest, double(std::fabs(plane[x] - row[x * 4 + c])));
            }
        }
        return largest;
    }
};

// Each channel of the cube is a sum of functions of one input, which tetrahedral
// and trilinear interpolation both follow exactly between the lattice points: the
// two outputs agree to float rounding. A frame with its planes or rows misread, or
// another cube, parts them by hundredths or more.
constexpr double kLutAgreement = 1e-5;

void runLut3d(const Options& options) {
    LutCase c;
    double largest = 0;
    char head[160];
    std::snprintf(head, sizeof head, "\"case\": \"lut3d\", \"width\": %zu, \"height\": %zu", kWidth, kHeight);
    runAll(options, 21, head, [&](unsigned threads) {
        auto chain = std::make_shared<FilterChain>(int(kWidth), int(kHeight), AV_PIX_FMT_GBRPF32LE, threads,
                                                   std::vector<FilterStep>{{"lut3d", {{"file", c.cube}, {"interp", "tetrahedral"}}}});
        std::vector<Side> sides = {{"ffmpeg", [&c, chain] { chain->run(c.planar.get()); }},
                                   {"RGBA32Float", [&c] { c.ours(c.source32, c.destination32); }},
                                   {"RGBA16Float", [&c] { c.ours(c.source16, c.destination16); }}};
        // Both outputs of one frame, before the timed rounds.
        sides[0].frame();
        sides[1].frame();
        largest = std::max(largest, c.largestDifference(chain->output()));
        return sides;
    });
    std::fprintf(stderr, "ffmpeg_bench: ffmpeg's and our LUT outputs differ by at most %.3g\n", largest);
    if (!(largest <= kLutAgreement)) fail("ffmpeg's and our LUT outputs differ by more than float rounding: not the same frame or cube");
}

// ---- frame: the whole graded frame against an ffmpeg chain ---------------------------

void runFrame(const Options& options) {
    qxbench::GradedFrame graded;
    const std::size_t width = graded.width, height = graded.height;
    // The source frame's own half floats, clipped to 0..1, in 16-bit planes.
    FramePtr planar = newPlanarFrame(width, height, AV_PIX_FMT_GBRP16LE);
    std::vector<std::uint16_t> halves(width * 4);
    std::vector<float> row(width * 4);
    for (std::size_t y = 0; y < height; ++y) {
        graded.source->getBytes(halves.data(), width * 8, mtl::Region::make2D(0, y, width, 1), 0);
        mtl::convertHalfToFloat(halves.data(), row.data(), row.size());
        for (int c = 0; c < 3; ++c) {
            auto* plane = reinterpret_cast<std::uint16_t*>(planar->data[kPlaneOf[c]] + std::ptrdiff_t(y) * planar->linesize[kPlaneOf[c]]);
            for (std::size_t x = 0; x < width; ++x)
                plane[x] = std::uint16_t(std::lround(std::clamp(row[x * 4 + c], 0.0f, 1.0f) * 65535.0f));
        }
    }
    const std::vector<FilterStep> chainSteps = {
        {"colorbalance", {{"rm", "0.10"}, {"gm", "-0.05"}, {"bm", "0.08"}}},
        {"curves", {{"master", "0/0 0.25/0.22 0.5/0.5 0.75/0.78 1/1"}}},
        {"lut3d", {{"file", graded.cube}, {"interp", "tetrahedral"}}},
        {"gblur", {{"sigma", "2"}}},
        {"noise", {{"alls", "12"}, {"allf", "t"}}},
    };
    std::vector<FilterStep> filmSteps = chainSteps;
    filmSteps.insert(filmSteps.begin() + 4, {{"gblur", {{"sigma", "8"}}}, {"gblur", {{"sigma", "30"}}}});

    // The frame's values as 32-bit floats: RGBA for OpenColorIO, RGB for OpenCV.
    std::vector<float> rgba(width * height * 4), work(rgba.size());
    for (std::size_t y = 0; y < height; ++y) {
        graded.source->getBytes(halves.data(), width * 8, mtl::Region::make2D(0, y, width, 1), 0);
        mtl::convertHalfToFloat(halves.data(), rgba.data() + y * width * 4, width * 4);
    }
    cv::Mat rgb(int(height), int(width), CV_32FC3), cvWork, cvNoise(int(height), int(width), CV_32FC3);
    cv::cvtColor(cv::Mat(int(height), int(width), CV_32FC4, rgba.data()), rgb, cv::COLOR_RGBA2RGB);
    const cv::Matx33f balance(1.05f, 0.02f, 0.0f, 0.01f, 0.97f, 0.02f, 0.0f, 0.03f, 1.04f);
    const qxcm::Transform managed = qxcm::Transform::display(qxcm::Space::SLog3SGamut3Cine, qxcm::Output::Rec709, true);
    const auto& processors = managed.impl().cpuProcessors;
    auto ocio = [&] {
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        pool.parallelFor(height, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
            float* band = work.data() + begin * width * 4;
            std::memcpy(band, rgba.data() + begin * width * 4, (end - begin) * width * 16);
            qxcm::detail::OCIO::PackedImageDesc desc(band, long(width), long(end - begin), 4);
            for (const auto& cpu : processors) cpu->apply(desc);
        });
    };
    auto opencv = [&] {
        cv::transform(rgb, cvWork, balance);
        cv::pow(cvWork, 0.9, cvWork);
        for (const double sigma : {2.0, 8.0, 30.0}) cv::GaussianBlur(cvWork, cvWork, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        cv::randn(cvNoise, 0.0, 0.02);
        cvWork += cvNoise;
    };

    char head[160];
    std::snprintf(head, sizeof head, "\"case\": \"frame\", \"width\": %zu, \"height\": %zu", width, height);
    runAll(options, 7, head, [&](unsigned threads) {
        auto chain = std::make_shared<FilterChain>(int(width), int(height), AV_PIX_FMT_GBRP16LE, threads, chainSteps);
        auto film = std::make_shared<FilterChain>(int(width), int(height), AV_PIX_FMT_GBRP16LE, threads, filmSteps);
        cv::setNumThreads(int(threads));
        return std::vector<Side>{{"ffmpeg", [&planar, chain] { chain->run(planar.get()); }},
                                 {"ffmpeg_film", [&planar, film] { film->run(planar.get()); }},
                                 {"ocio", ocio},
                                 {"opencv", opencv},
                                 {"ours", [&graded] {
                                      graded.nextFrame();
                                      if (!graded.render()) fail("the graded frame failed");
                                  }}};
    });
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    const Options options = parse(argc, argv);
    if (options.which == "lut3d") runLut3d(options);
    else if (options.which == "frame") runFrame(options);
    else fail("the cases are lut3d and frame");
    return 0;
}
