// SPDX-License-Identifier: Apache-2.0
// Image recipes and their evaluation (see CIImage.h).
//
// Evaluation works on rasters: a texture that covers exactly one rectangle of the
// image plane. `evaluate(node, rect, target)` produces the node's pixels over
// `rect`, writing into `target` when one is given (a texture of the rect's size)
// and otherwise returning whatever raster is cheapest: the source texture itself
// when the rect is its extent, else a new RGBA32Float texture.
#include "coreimage/CIImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "coreimage/CIImage+Evaluate.h"
#include "metal/MPSImageFilters.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexelRows.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "metal/MTLTypes.h"

namespace ci {

Rect Rect::intersection(const Rect& r) const {
    if (infinite) return r;
    if (r.infinite) return *this;
    const std::int64_t x0 = std::max(x, r.x), y0 = std::max(y, r.y);
    const std::int64_t x1 = std::min(right(), r.right()), y1 = std::min(top(), r.top());
    if (x1 <= x0 || y1 <= y0) return Rect::make(x0, y0, 0, 0);
    return Rect::make(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::unionWith(const Rect& r) const {
    if (infinite || r.infinite) return infiniteRect();
    if (isEmpty()) return r;
    if (r.isEmpty()) return *this;
    const std::int64_t x0 = std::min(x, r.x), y0 = std::min(y, r.y);
    return Rect::make(x0, y0, std::max(right(), r.right()) - x0, std::max(top(), r.top()) - y0);
}

struct Node {
    enum class Kind { Texture, Flip, Clamp, Crop, Blur, Scale, AreaScale, Vignette, Bitmap, Translate };
    Kind kind = Kind::Texture;
    std::shared_ptr<const Node> input;
    std::shared_ptr<mtl::Texture> texture;
    Rect extent;
    Rect crop;
    double sigma = 0, scale = 1;
    double centerX = 0, centerY = 0, intensity = 0, radius = 0, falloff = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bitmap;
    std::size_t bytesPerRow = 0;
    std::int64_t dx = 0, dy = 0;
};

namespace {

using NodeRef = std::shared_ptr<const Node>;

Image make(Node node) { return Image(std::make_shared<const Node>(std::move(node))); }

template <class Body> void forRows(std::size_t rows, Body&& body) {
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    pool.parallelFor(rows, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        for (std::size_t y = a; y < b; ++y) body(y);
    });
}

// ---- The box-filter downscale ----------------------------------------------------------

// The input pixels each output pixel of one axis covers and their weights: output
// i covers [i f, (i + 1) f) of the input, f = in / out, and input pixel p weighs the
// length of [p, p + 1) inside that, over f.
struct AreaTaps {
    std::vector<std::size_t> first, begin;  // per output: first input pixel, first weight's index
    std::vector<float> weights;             // begin[i] .. begin[i + 1] for output i
    AreaTaps(std::size_t in, std::size_t out) {
        const double f = double(in) / double(out);
        for (std::size_t i = 0; i < out; ++i) {
            const double a = double(i) * f, b = i + 1 == out ? double(in) : double(i + 1) * f;
            const std::size_t p0 = std::size_t(a), p1 = std::min(in, std::size_t(std::ceil(b)));
            first.push_back(p0);
            begin.push_back(weights.size());
            for (std::size_t p = p0; p < p1; ++p)
                weights.push_back(float((std::min(b, double(p + 1)) - std::max(a, double(p))) / f));
        }
        begin.push_back(weights.size());
    }
    std::size_t count(std::size_t i) const { return begin[i + 1] - begin[i]; }
};

// acc = weight x line, or acc += weight x line: one input row into an output row's
// vertical sum, over the input's whole width.
template <bool First> inline void accumulateRow(float* acc, const float* line, float weight, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = First ? weight * line[i] : acc[i] + weight * line[i];
}
[[gnu::target("avx2")]] void accumulateRowAVX2(float* acc, const float* line, float weight, std::size_t n, bool first) {
    first ? accumulateRow<true>(acc, line, weight, n) : accumulateRow<false>(acc, line, weight, n);
}
void accumulateRowPortable(float* acc, const float* line, float weight, std::size_t n, bool first) {
    first ? accumulateRow<true>(acc, line, weight, n) : accumulateRow<false>(acc, line, weight, n);
}

typedef float Texel __attribute__((vector_size(16)));

// The horizontal sums of a vertically summed row: output pixel i from its taps.
void horizontalSums(const AreaTaps& taps, const float* acc, float* out, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const float* w = taps.weights.data() + taps.begin[i];
        const float* p = acc + taps.first[i] * 4;
        Texel sum{};
        for (std::size_t k = 0, n = taps.count(i); k < n; ++k) {
            Texel v;
            std::memcpy(&v, p + 4 * k, sizeof v);
            sum += w[k] * v;
        }
        std::memcpy(out + 4 * i, &sum, sizeof sum);
    }
}

// The box-filter downscale of `source` to width x height, row by row (row j of
// the output, j = 0 the row of the smallest y) to `row`; with `flipped` the source
// is read bottom row first. Rows are made on the pool, each by one thread.
void areaScaleRows(const mtl::Texture& source, std::size_t width, std::size_t height, bool flipped,
                   const std::function<void(std::size_t j, const float* rgba)>& row) {
    static const auto accumulate = mtl::cpu::has(mtl::cpu::AVX2) ? &accumulateRowAVX2 : &accumulateRowPortable;
    const mtl::TextureView view = source.view();
    const AreaTaps columns(view.width, width), rows(view.height, height);
    const std::size_t values = view.width * 4;
    // A float source's rows are summed where they lie: copying each one first
    // moved the whole frame through memory once more (133 MB at 4K). Other
    // formats are converted a row at a time.
    const bool inPlace = view.format == mtl::PixelFormat::RGBA32Float;
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    pool.parallelFor(height, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> line(inPlace ? 0 : values), acc(values), out(width * 4);
        for (std::size_t j = a; j < b; ++j) {
            const float* w = rows.weights.data() + rows.begin[j];
            for (std::size_t k = 0, n = rows.count(j); k < n; ++k) {
                const std::size_t y = rows.first[j] + k, from = flipped ? view.height - 1 - y : y;
                const float* input = line.data();
                if (inPlace)
                    input = reinterpret_cast<const float*>(view.data + from * view.rowBytes);
                else
                    mtl::readTexelRow(view, from, 0, view.width, line.data());
                accumulate(acc.data(), input, w[k], values, k == 0);
            }
            horizontalSums(columns, acc.data(), out.data(), width);
            row(j, out.data());
        }
    });
}

// ---- Rasters ------------------------------------------------------------------------

struct Raster {
    std::shared_ptr<mtl::Texture> texture;
    Rect rect;
};

struct Evaluator {
    mtl::Device& device;
    qx::Error* error;

    std::shared_ptr<mtl::Texture> newRaster(const Rect& r) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, std::size_t(r.width),
                                                                     std::size_t(r.height));
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
        auto t = device.newTexture(d);
        if (!t) qx::fail(error, mtl::kCommandBufferErrorDomain, mtl::CommandBufferErrorOutOfMemory, "Core Image: out of memory");
        return t;
    }

    // `target`, or a new raster of r's size.
    std::shared_ptr<mtl::Texture> output(const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        return target ? target : newRaster(r);
    }

    // The pixels of `src` over r into `dst` (r's size); zero where src has none.
    void copyInto(const Raster& src, mtl::Texture& dst, const Rect& r) {
        const mtl::TextureView in = src.texture->view(), out = dst.view();
        const Rect overlap = src.rect.intersection(r);
        forRows(std::size_t(r.height), [&](std::size_t j) {
            std::vector<float> row(std::size_t(r.width) * 4, 0.0f);
            const std::int64_t y = r.y + std::int64_t(j);
            if (!overlap.isEmpty() && y >= overlap.y && y < overlap.top())
                mtl::readTexelRow(in, std::size_t(y - src.rect.y), std::size_t(overlap.x - src.rect.x), std::size_t(overlap.width),
                         row.data() + (overlap.x - r.x) * 4);
            mtl::writeTexelRow(out, j, 0, std::size_t(r.width), row.data());
        });
    }

    // A raster of exactly r, in `target` when given.
    std::optional<Raster> settle(const Raster& src, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        if (!target && src.rect == r) return src;
        auto out = output(r, target);
        if (!out) return std::nullopt;
        copyInto(src, *out, r);
        return Raster{out, r};
    }

    std::optional<Raster> evaluate(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        switch (n.kind) {
        case Node::Kind::Texture: return settle(Raster{n.texture, n.extent}, r, target);
        case Node::Kind::Clamp: return clamp(n, r, target);
        case Node::Kind::Crop: return cropped(n, r, target);
        case Node::Kind::Flip: return flip(n, r, target);
        case Node::Kind::Blur: return blur(n, r, target);
        case Node::Kind::Scale:
        case Node::Kind::AreaScale: return scaled(n, r, target);
        case Node::Kind::Vignette: return vignette(n, r, target);
        case Node::Kind::Bitmap: return bitmapPixels(n, r, target);
        case Node::Kind::Translate: return translated(n, r, target);
        }
        return std::nullopt;
    }

    std::optional<Raster> bitmapPixels(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        auto out = output(r, target);
        if (!out) return std::nullopt;
        const mtl::TextureView view = out->view();
        const Rect overlap = n.extent.intersection(r);
        forRows(std::size_t(r.height), [&](std::size_t j) {
            std::vector<float> row(std::size_t(r.width) * 4, 0.0f);
            const std::int64_t y = r.y + std::int64_t(j);
            if (!overlap.isEmpty() && y >= overlap.y && y < overlap.top()) {
                const std::uint8_t* line = n.bitmap->data() + std::size_t(n.extent.height - 1 - y) * n.bytesPerRow;
                for (std::int64_t x = overlap.x; x < overlap.right(); ++x)
                    for (int c = 0; c < 4; ++c) row[std::size_t((x - r.x) * 4 + c)] = float(line[x * 4 + c]) / 255.0f;
            }
            mtl::writeTexelRow(view, j, 0, std::size_t(r.width), row.data());
        });
        return Raster{out, r};
    }

    std::optional<Raster> translated(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        const auto in = evaluate(*n.input, Rect::make(r.x - n.dx, r.y - n.dy, r.width, r.height), target);
        if (!in) return std::nullopt;
        return Raster{in->texture, r};
    }

    std::optional<Raster> clamp(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        const Rect core = n.input->extent;
        if (core.contains(r)) return evaluate(*n.input, r, target);
        const auto c = evaluate(*n.input, core, nullptr);
        if (!c) return std::nullopt;
        auto out = output(r, target);
        if (!out) return std::nullopt;
        const mtl::TextureView in = c->texture->view(), view = out->view();
        forRows(std::size_t(r.height), [&](std::size_t j) {
            std::vector<float> source(std::size_t(core.width) * 4), row(std::size_t(r.width) * 4);
            const std::int64_t y = std::clamp<std::int64_t>(r.y + std::int64_t(j), core.y, core.top() - 1);
            mtl::readTexelRow(in, std::size_t(y - core.y), 0, std::size_t(core.width), source.data());
            for (std::int64_t i = 0; i < r.width; ++i) {
                const std::int64_t x = std::clamp<std::int64_t>(r.x + i, core.x, core.right() - 1) - core.x;
                std::memcpy(row.data() + i * 4, source.data() + x * 4, 16);
            }
            mtl::writeTexelRow(view, j, 0, std::size_t(r.width), row.data());
        });
        return Raster{out, r};
    }

    std::optional<Raster> cropped(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        if (n.crop.contains(r)) return evaluate(*n.input, r, target);
        const Rect inside = r.intersection(n.crop);
        if (inside.isEmpty()) {
            auto out = output(r, target);
            if (!out) return std::nullopt;
            copyInto(Raster{out, Rect::make(0, 0, 0, 0)}, *out, r);
            return Raster{out, r};
        }
        const auto part = evaluate(*n.input, inside, nullptr);
        if (!part) return std::nullopt;
        return settle(*part, r, target);
    }

    std::optional<Raster> flip(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        const Rect e = n.input->extent;
        const Rect mirrored = Rect::make(r.x, 2 * e.y + e.height - r.y - r.height, r.width, r.height);
        const auto m = evaluate(*n.input, mirrored, nullptr);
        if (!m) return std::nullopt;
        auto out = output(r, target);
        if (!out) return std::nullopt;
        const mtl::TextureView in = m->texture->view(), view = out->view();
        forRows(std::size_t(r.height), [&](std::size_t j) {
            std::vector<float> row(std::size_t(r.width) * 4);
            mtl::readTexelRow(in, std::size_t(r.height) - 1 - j, 0, std::size_t(r.width), row.data());
            mtl::writeTexelRow(view, j, 0, std::size_t(r.width), row.data());
        });
        return Raster{out, r};
    }

    // A clamped input is evaluated over r and the clamped input's own extent
    // together; past that box its pixels repeat the box's edge, which is exactly
    // the blur's clamp edge mode. A finite input is zero past its extent, which is
    // the zero edge mode.
    std::optional<Raster> blur(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        if (n.sigma == 0.0) return evaluate(*n.input, r, target);
        const bool clamped = n.input->extent.infinite;
        const Rect core = clamped ? finiteCore(*n.input) : n.input->extent;
        const Rect box = r.unionWith(core);
        const auto in = evaluate(*n.input, box, nullptr);
        if (!in) return std::nullopt;
        const bool direct = box == r;
        auto out = direct ? output(r, target) : newRaster(box);
        if (!out) return std::nullopt;
        const auto mode = clamped ? mtl::MPSImageEdgeMode::Clamp : mtl::MPSImageEdgeMode::Zero;
        if (!mtl::MPSRunGaussianBlur(float(n.sigma), mode, *in->texture, *out, error)) return std::nullopt;
        if (direct) return Raster{out, r};
        return settle(Raster{out, box}, r, target);
    }

    static Rect finiteCore(const Node& n) {
        if (!n.extent.infinite) return n.extent;
        return finiteCore(*n.input);
    }

    // A scale's input (either filter). A flip just before the scale is not made: the scale reads
    // the flip's input bottom row first (`flipped`), the same pixels without a
    // flipped copy of the whole input.
    std::optional<Raster> scaleInput(const Node& n, bool* flipped) {
        *flipped = n.input->kind == Node::Kind::Flip;
        const Node& source = *flipped ? *n.input->input : *n.input;
        return evaluate(source, source.extent, nullptr);
    }

    // Either scale (Lanczos or box filter) over its extent, settled onto r.
    std::optional<Raster> scaled(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        bool flipped = false;
        const auto in = scaleInput(n, &flipped);
        if (!in) return std::nullopt;
        const bool direct = n.extent == r;
        auto out = direct ? output(r, target) : newRaster(n.extent);
        if (!out) return std::nullopt;
        if (n.kind == Node::Kind::Scale) {
            if (!mtl::MPSRunLanczosScale(*in->texture, *out, error, flipped)) return std::nullopt;
        } else {
            const mtl::TextureView view = out->view();
            areaScaleRows(*in->texture, view.width, view.height, flipped,
                          [&](std::size_t j, const float* rgba) { mtl::writeTexelRow(view, j, 0, view.width, rgba); });
        }
        if (direct) return Raster{out, r};
        return settle(Raster{out, n.extent}, r, target);
    }

    std::optional<Raster> vignette(const Node& n, const Rect& r, const std::shared_ptr<mtl::Texture>& target) {
        const auto in = evaluate(*n.input, r, target);
        if (!in) return std::nullopt;
        auto out = output(r, target);
        if (!out) return std::nullopt;
        const double f = std::clamp(n.falloff, 0.0, 1.0);
        const double inner = n.radius * (1.0 - f), outer = n.radius * (1.0 + f);
        const mtl::TextureView src = in->texture->view(), view = out->view();
        forRows(std::size_t(r.height), [&](std::size_t j) {
            std::vector<float> row(std::size_t(r.width) * 4);
            mtl::readTexelRow(src, j, 0, std::size_t(r.width), row.data());
            const double dy = double(r.y + std::int64_t(j)) + 0.5 - n.centerY;
            for (std::int64_t i = 0; i < r.width; ++i) {
                const double dx = double(r.x + i) + 0.5 - n.centerX;
                const double d = std::sqrt(dx * dx + dy * dy);
                double v;
                if (outer > inner) {
                    const double s = std::clamp((d - inner) / (outer - inner), 0.0, 1.0);
                    v = s * s * (3.0 - 2.0 * s);
                } else {
                    v = d > inner ? 1.0 : 0.0;
                }
                const float k = float(std::max(0.0, 1.0 - n.intensity * v));
                for (int c = 0; c < 3; ++c) row[std::size_t(i * 4 + c)] *= k;
            }
            mtl::writeTexelRow(view, j, 0, std::size_t(r.width), row.data());
        });
        return Raster{out, r};
    }
};

bool finite(double v) { return std::isfinite(v); }

}  // namespace

Image Image::imageWithMTLTexture(std::shared_ptr<mtl::Texture> texture) {
    if (!texture || texture->textureType() != mtl::TextureType::Type2D) return Image();
    Node n;
    n.kind = Node::Kind::Texture;
    n.extent = Rect::make(0, 0, std::int64_t(texture->width()), std::int64_t(texture->height()));
    n.texture = std::move(texture);
    return make(std::move(n));
}

Image Image::imageWithBitmapData(std::vector<std::uint8_t> data, std::size_t bytesPerRow, std::int64_t width,
                                 std::int64_t height) {
    if (width <= 0 || height <= 0 || bytesPerRow < std::size_t(width) * 4 ||
        data.size() < std::size_t(height - 1) * bytesPerRow + std::size_t(width) * 4)
        return Image();
    Node n;
    n.kind = Node::Kind::Bitmap;
    n.extent = Rect::make(0, 0, width, height);
    n.bitmap = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    n.bytesPerRow = bytesPerRow;
    return make(std::move(n));
}

Image Image::imageByTranslating(std::int64_t dx, std::int64_t dy) const {
    if (!m_node) return Image();
    Node n;
    n.kind = Node::Kind::Translate;
    n.input = m_node;
    n.dx = dx;
    n.dy = dy;
    const Rect e = m_node->extent;
    n.extent = e.infinite ? e : Rect::make(e.x + dx, e.y + dy, e.width, e.height);
    return make(std::move(n));
}

Rect Image::extent() const { return m_node ? m_node->extent : Rect::make(0, 0, 0, 0); }

Image Image::imageByFlippingVertically() const {
    if (!m_node || m_node->extent.infinite) return Image();
    Node n;
    n.kind = Node::Kind::Flip;
    n.input = m_node;
    n.extent = m_node->extent;
    return make(std::move(n));
}

Image Image::imageByClampingToExtent() const {
    if (!m_node) return Image();
    if (m_node->extent.infinite) return *this;
    Node n;
    n.kind = Node::Kind::Clamp;
    n.input = m_node;
    n.extent = Rect::infiniteRect();
    return make(std::move(n));
}

Image Image::imageByCroppingToRect(const Rect& rect) const {
    if (!m_node) return Image();
    Node n;
    n.kind = Node::Kind::Crop;
    n.input = m_node;
    n.crop = rect;
    n.extent = m_node->extent.intersection(rect);
    return make(std::move(n));
}

Image gaussianBlur(const Image& image, double radius) {
    if (!image || !finite(radius) || radius < 0) return Image();
    Node n;
    n.kind = Node::Kind::Blur;
    n.input = image.node();
    n.sigma = radius;  // see the header: the platform's radius-to-sigma relation is not published
    const Rect e = image.extent();
    const std::int64_t grow = std::int64_t(std::ceil(3.0 * radius));
    n.extent = e.infinite ? e : Rect::make(e.x - grow, e.y - grow, e.width + 2 * grow, e.height + 2 * grow);
    return make(std::move(n));
}

namespace {

// A uniform downscale of either filter: the extent from the origin, each side
// scaled and rounded, at least one pixel.
Image scaledImage(const Image& image, double scale, Node::Kind kind) {
    if (!image || !finite(scale) || !(scale > 0.0) || scale > 1.0) return Image();
    const Rect e = image.extent();
    if (e.infinite || e.isEmpty()) return Image();
    Node n;
    n.kind = kind;
    n.input = image.node();
    n.scale = scale;
    n.extent = Rect::make(0, 0, std::max<std::int64_t>(1, std::llround(double(e.width) * scale)),
                          std::max<std::int64_t>(1, std::llround(double(e.height) * scale)));
    return make(std::move(n));
}

}  // namespace

Image lanczosScale(const Image& image, double scale) { return scaledImage(image, scale, Node::Kind::Scale); }

Image areaScale(const Image& image, double scale) { return scaledImage(image, scale, Node::Kind::AreaScale); }

Image vignetteEffect(const Image& image, double centerX, double centerY, double intensity, double radius, double falloff) {
    if (!image || !finite(centerX) || !finite(centerY) || !finite(intensity) || !finite(radius) || !finite(falloff))
        return Image();
    Node n;
    n.kind = Node::Kind::Vignette;
    n.input = image.node();
    n.extent = image.extent();
    n.centerX = centerX;
    n.centerY = centerY;
    n.intensity = intensity;
    n.radius = radius;
    n.falloff = falloff;
    return make(std::move(n));
}

namespace detail {

bool renderInto(const Image& image, const Rect& bounds, const std::shared_ptr<mtl::Texture>& target, mtl::Device& device,
                qx::Error* error) {
    Evaluator evaluator{device, error};
    const bool whole = target->width() == std::size_t(bounds.width) && target->height() == std::size_t(bounds.height);
    const auto raster = evaluator.evaluate(*image.node(), bounds, whole ? target : nullptr);
    if (!raster) return false;
    if (raster->texture == target) return true;
    // Only part of the target is covered: write the rows of the bounds.
    const mtl::TextureView in = raster->texture->view(), out = target->view();
    forRows(std::size_t(bounds.height), [&](std::size_t j) {
        std::vector<float> row(std::size_t(bounds.width) * 4);
        mtl::readTexelRow(in, j, 0, std::size_t(bounds.width), row.data());
        mtl::writeTexelRow(out, j, 0, std::size_t(bounds.width), row.data());
    });
    return true;
}

bool renderRows(const Image& image, const Rect& bounds, mtl::Device& device, qx::Error* error,
                const std::function<void(std::size_t j, const float* rgba)>& row) {
    Evaluator evaluator{device, error};
    const Node& node = *image.node();
    if ((node.kind == Node::Kind::Scale || node.kind == Node::Kind::AreaScale) && bounds == node.extent) {
        // The scale's rows go to `row` as it makes them, while they are in cache:
        // no float raster of the whole image is written and read back.
        bool flipped = false;
        const auto in = evaluator.scaleInput(node, &flipped);
        if (!in) return false;
        if (node.kind == Node::Kind::AreaScale) {
            areaScaleRows(*in->texture, std::size_t(bounds.width), std::size_t(bounds.height), flipped, row);
            return true;
        }
        return mtl::MPSRunLanczosScaleRows(*in->texture, std::size_t(bounds.width), std::size_t(bounds.height), error,
                                           flipped, row);
    }
    const auto raster = evaluator.evaluate(node, bounds, nullptr);
    if (!raster) return false;
    const mtl::TextureView in = raster->texture->view();
    // Rows of a float raster are handed over in place.
    const bool direct = in.format == mtl::PixelFormat::RGBA32Float;
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    pool.parallelFor(std::size_t(bounds.height), pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> values(direct ? 0 : std::size_t(bounds.width) * 4);
        for (std::size_t j = a; j < b; ++j) {
            if (direct) {
                row(j, reinterpret_cast<const float*>(in.data + j * in.rowBytes));
                continue;
            }
            mtl::readTexelRow(in, j, 0, std::size_t(bounds.width), values.data());
            row(j, values.data());
        }
    });
    return true;
}

}  // namespace detail

}  // namespace ci
