// SPDX-License-Identifier: Apache-2.0
// Compute dispatch and the quad rasteriser of the render encoder.
#include "metal/MTLEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "metal/MTLBuffer.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLDrawState.h"
#include "metal/MTLFaults.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"

namespace mtl {

namespace {

qx::Error invalidResource(const std::string& text) {
    return qx::Error(kCommandBufferErrorDomain, CommandBufferErrorInvalidResource, text);
}


// Bytes copied by setBytes, aligned for any type a kernel reads from them.
struct CopiedBytes {
    std::unique_ptr<std::max_align_t[]> storage;
    std::size_t length;
};

}  // namespace

// ---- Bindings -----------------------------------------------------------------------

void ArgumentRecorder::setTexture(const std::shared_ptr<Texture>& texture, std::size_t index) {
    if (index >= std::size_t(kMaxTextureBindings)) {
        m_error = invalidResource("Texture index " + std::to_string(index) + " is out of range");
        return;
    }
    if (texture && texture->isFramebufferOnly()) {
        m_error = invalidResource("Texture at index " + std::to_string(index) + " is framebuffer-only and cannot be bound");
        return;
    }
    m_textures[index] = texture;
}

void ArgumentRecorder::setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t index) {
    if (index >= std::size_t(kMaxBufferBindings)) {
        m_error = invalidResource("Buffer index " + std::to_string(index) + " is out of range");
        return;
    }
    if (buffer && offset > buffer->length()) {
        m_error = invalidResource("Buffer offset " + std::to_string(offset) + " is past the end of the buffer");
        return;
    }
    m_bufferOwners[index] = buffer;
    m_buffers[index] = buffer ? BoundBuffer{static_cast<const unsigned char*>(buffer->contents()) + offset,
                                            buffer->length() - offset}
                              : BoundBuffer{};
}

void ArgumentRecorder::setBytes(const void* bytes, std::size_t length, std::size_t index) {
    if (index >= std::size_t(kMaxBufferBindings)) {
        m_error = invalidResource("Buffer index " + std::to_string(index) + " is out of range");
        return;
    }
    if (length > Device::kMaxSetBytesLength) {
        m_error = invalidResource("setBytes length " + std::to_string(length) + " exceeds the limit of " +
                                  std::to_string(Device::kMaxSetBytesLength) + " bytes; use a buffer");
        return;
    }
    if (!bytes || length == 0) {
        m_bufferOwners[index].reset();
        m_buffers[index] = BoundBuffer{};
        return;
    }
    auto copy = std::make_shared<CopiedBytes>();
    const std::size_t slots = (length + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    copy->storage = std::make_unique<std::max_align_t[]>(slots);
    copy->length = length;
    std::memcpy(copy->storage.get(), bytes, length);
    m_buffers[index] = BoundBuffer{copy->storage.get(), length};
    m_bufferOwners[index] = std::move(copy);
}

void ArgumentRecorder::setSamplerState(const std::shared_ptr<SamplerState>& s, std::size_t index) {
    if (index >= std::size_t(kMaxSamplerBindings)) {
        m_error = invalidResource("Sampler index " + std::to_string(index) + " is out of range");
        return;
    }
    m_samplers[index] = s;
}

ArgumentRecorder::Snapshot ArgumentRecorder::snapshot() const {
    Snapshot s;
    for (int i = 0; i < kMaxTextureBindings; ++i) {
        s.textures[i] = m_textures[i];
    }
    for (int i = 0; i < kMaxBufferBindings; ++i) {
        s.table.buffers[i] = m_buffers[i];
        if (m_bufferOwners[i]) s.retained.push_back(m_bufferOwners[i]);
    }
    for (int i = 0; i < kMaxSamplerBindings; ++i) {
        if (!m_samplers[i]) continue;
        const SamplerDescriptor& d = m_samplers[i]->descriptor();
        sampler smp;
        smp.linear = d.magFilter == SamplerMinMagFilter::Linear;  // the same as the minification filter
        smp.normalized = d.normalizedCoordinates;
        s.table.samplers[i] = smp;
        s.table.samplerBound[i] = true;
    }
    return s;
}

void ArgumentRecorder::Snapshot::bindTextures() {
    for (int i = 0; i < kMaxTextureBindings; ++i)
        if (textures[i]) table.textures[i] = textures[i]->view();
}

// ---- Compute ------------------------------------------------------------------------

namespace {

bool runDispatch(const ComputePipelineState& pipeline, const ArgumentTable& table, qx::Error* error) {
    const FunctionExport& f = pipeline.function().entry();
    char why[160];
    if (!f.validate(table, why, sizeof why)) {
        *error = invalidResource(std::string("Dispatch of ") + f.name + ": " + why);
        return false;
    }
    faults::countDispatch(f.name);
    const uint w = table.threadsPerGrid[0], h = table.threadsPerGrid[1], d = table.threadsPerGrid[2];
    if (w == 0 || h == 0 || d == 0) return true;
    auto rows = f.runRowsFast && cpu::has(f.fastFeatures) ? f.runRowsFast : f.runRows;
    ThreadPool& pool = ThreadPool::shared();
    const std::size_t rowCount = std::size_t(h) * d;
    const std::size_t threads = pool.threadCount();
    // Narrow grids (a single row of threads) are split along x instead.
    std::size_t columnChunk = w;
    if (rowCount < threads * 2) columnChunk = std::max<std::size_t>(256, (w + threads * 4 - 1) / (threads * 4));
    const std::size_t columnsPerRow = (w + columnChunk - 1) / columnChunk;
    const std::size_t units = rowCount * columnsPerRow;
    const std::size_t chunk = columnsPerRow > 1 ? 1 : pool.rowsPerChunk();
    pool.parallelFor(units, chunk, [&](std::size_t begin, std::size_t end) {
        RowRange ranges[64];
        std::size_t n = 0;
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t row = u / columnsPerRow, column = u % columnsPerRow;
            const uint x0 = uint(column * columnChunk);
            ranges[n++] = RowRange{x0, uint(std::min<std::size_t>(w, x0 + columnChunk)), uint(row % h), uint(row / h)};
            if (n == 64) {
                rows(table, ranges, n);
                n = 0;
            }
        }
        if (n) rows(table, ranges, n);
    });
    return true;
}

}  // namespace

ComputeCommandEncoder::~ComputeCommandEncoder() { endEncoding(); }

void ComputeCommandEncoder::dispatchThreads(GridSize threads, GridSize threadsPerThreadgroup) {
    if (m_ended) return;
    if (auto e = m_arguments.takeError()) {
        m_commandBuffer->recordEncodingError(*e);
        return;
    }
    if (!m_pipeline) {
        m_commandBuffer->recordEncodingError(invalidResource("Dispatch without a compute pipeline state"));
        return;
    }
    if (threadsPerThreadgroup.width * threadsPerThreadgroup.height * threadsPerThreadgroup.depth >
        m_pipeline->maxTotalThreadsPerThreadgroup()) {
        m_commandBuffer->recordEncodingError(invalidResource("Threadgroup size exceeds maxTotalThreadsPerThreadgroup"));
        return;
    }
    auto snap = std::make_shared<ArgumentRecorder::Snapshot>(m_arguments.snapshot());
    snap->table.threadsPerGrid = uint3(uint(threads.width), uint(threads.height), uint(threads.depth));
    snap->table.threadsPerThreadgroup =
        uint3(uint(threadsPerThreadgroup.width), uint(threadsPerThreadgroup.height), uint(threadsPerThreadgroup.depth));
    auto pipeline = m_pipeline;
    m_commandBuffer->record([snap, pipeline](qx::Error* error) {
        snap->bindTextures();
        return runDispatch(*pipeline, snap->table, error);
    });
}

void ComputeCommandEncoder::dispatchThreadgroups(GridSize groups, GridSize tg) {
    dispatchThreads(GridSize{groups.width * tg.width, groups.height * tg.height, groups.depth * tg.depth}, tg);
}

void ComputeCommandEncoder::endEncoding() {
    if (m_ended) return;
    m_ended = true;
    if (auto e = m_arguments.takeError()) m_commandBuffer->recordEncodingError(*e);
    m_commandBuffer->encoderEnded();
}

// ---- Render -------------------------------------------------------------------------

namespace {

struct ScreenVertex {
    double x, y, z, invW, u, v;
};

// One triangle ready for coverage: oriented so that inside is positive.
struct Triangle {
    ScreenVertex p[3];
    SpanSetup setup;
    double minX, maxX, minY, maxY;
};

void plane(const ScreenVertex* p, double a0, double a1, double a2, double area, double out[3]) {
    const double cx = ((a1 - a0) * (p[2].y - p[0].y) - (a2 - a0) * (p[1].y - p[0].y)) / area;
    const double cy = ((a2 - a0) * (p[1].x - p[0].x) - (a1 - a0) * (p[2].x - p[0].x)) / area;
    out[0] = a0 - cx * p[0].x - cy * p[0].y;
    out[1] = cx;
    out[2] = cy;
}

bool makeTriangle(ScreenVertex a, ScreenVertex b, ScreenVertex c, Triangle* t) {
    double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (!(std::fabs(area) > 0.0) || !std::isfinite(area)) return false;
    if (area < 0) {
        std::swap(b, c);
        area = -area;
    }
    t->p[0] = a;
    t->p[1] = b;
    t->p[2] = c;
    plane(t->p, a.z, b.z, c.z, area, t->setup.z);
    plane(t->p, a.invW, b.invW, c.invW, area, t->setup.w);
    plane(t->p, a.u, b.u, c.u, area, t->setup.u);
    plane(t->p, a.v, b.v, c.v, area, t->setup.v);
    t->minX = std::min({a.x, b.x, c.x});
    t->maxX = std::max({a.x, b.x, c.x});
    t->minY = std::min({a.y, b.y, c.y});
    t->maxY = std::max({a.y, b.y, c.y});
    return true;
}

// Pixel centre inside the triangle. A centre exactly on an edge belongs to the
// triangle only when that edge is a left edge (going up the screen, y growing
// downwards) or a top edge (flat, going right): the top-left rule, so that
// triangles sharing an edge never both take a pixel.
bool covers(const Triangle& t, double px, double py) {
    for (int i = 0; i < 3; ++i) {
        const ScreenVertex& a = t.p[i];
        const ScreenVertex& b = t.p[(i + 1) % 3];
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double e = dx * (py - a.y) - dy * (px - a.x);
        if (e < 0) return false;
        if (e == 0 && !(dy < 0 || (dy == 0 && dx > 0))) return false;
    }
    return true;
}

// The covered pixels [x0, x1] of row y within [lo, hi]; false when none.
bool span(const Triangle& t, int y, int lo, int hi, int* x0, int* x1) {
    const double py = y + 0.5;
    if (py < t.minY || py > t.maxY) return false;
    int a = std::max(lo, int(std::floor(t.minX - 0.5)));
    int b = std::min(hi, int(std::ceil(t.maxX - 0.5)));
    for (int i = 0; i < 3 && a <= b; ++i) {
        const ScreenVertex& p = t.p[i];
        const ScreenVertex& q = t.p[(i + 1) % 3];
        const double dx = q.x - p.x, dy = q.y - p.y;
        // e(px) = dx * (py - p.y) - dy * (px - p.x) >= 0
        if (dy == 0) continue;
        const double edgeX = p.x + dx * (py - p.y) / dy;
        if (dy < 0) a = std::max(a, int(std::floor(edgeX - 0.5)) - 1);  // inside is to the right
        else b = std::min(b, int(std::ceil(edgeX - 0.5)) + 1);          // inside is to the left
    }
    a = std::max(a, lo);
    b = std::min(b, hi);
    while (a <= b && !covers(t, a + 0.5, py)) ++a;
    while (b >= a && !covers(t, b + 0.5, py)) --b;
    if (a > b) return false;
    *x0 = a;
    *x1 = b;
    return true;
}

struct DrawWork {
    std::shared_ptr<RenderPipelineState> pipeline;
    std::shared_ptr<Texture> target;
    Viewport viewport;
    ArgumentRecorder::Snapshot vertexArguments;
    ArgumentRecorder::Snapshot fragmentArguments;
    PrimitiveType type;
    std::size_t start, count;
};

bool runDraw(const DrawWork& w, qx::Error* error) {
    const FunctionExport& vf = w.pipeline->vertexFunction().entry();
    const FunctionExport& ff = w.pipeline->fragmentFunction().entry();
    char why[160];
    if (!vf.validate(w.vertexArguments.table, why, sizeof why)) {
        *error = invalidResource(std::string("Draw with ") + vf.name + ": " + why);
        return false;
    }
    if (!ff.validate(w.fragmentArguments.table, why, sizeof why)) {
        *error = invalidResource(std::string("Draw with ") + ff.name + ": " + why);
        return false;
    }
    faults::countDraw();
    const Viewport& vp = w.viewport;
    std::vector<ScreenVertex> vertices;
    for (std::size_t i = 0; i < w.count; ++i) {
        const RasterizerData out = vf.vertex(w.vertexArguments.table, uint(w.start + i));
        const double cw = out.position[3];
        ScreenVertex s{};
        if (cw > 0 && std::isfinite(cw)) {
            const double nx = out.position[0] / cw, ny = out.position[1] / cw, nz = out.position[2] / cw;
            s.x = vp.originX + (nx + 1.0) * 0.5 * vp.width;
            s.y = vp.originY + (1.0 - ny) * 0.5 * vp.height;
            s.z = vp.znear + nz * (vp.zfar - vp.znear);
            s.invW = 1.0 / cw;
        } else {
            s.x = std::nan("");  // behind the eye: the triangle is dropped (no clipping here)
        }
        s.u = out.texCoord[0];
        s.v = out.texCoord[1];
        vertices.push_back(s);
    }
    std::vector<Triangle> triangles;
    auto add = [&](std::size_t a, std::size_t b, std::size_t c) {
        Triangle t;
        if (makeTriangle(vertices[a], vertices[b], vertices[c], &t)) triangles.push_back(t);
    };
    if (w.type == PrimitiveType::TriangleStrip) {
        for (std::size_t i = 0; i + 2 < vertices.size(); ++i) add(i, i + 1, i + 2);
    } else {
        for (std::size_t i = 0; i + 2 < vertices.size(); i += 3) add(i, i + 1, i + 2);
    }
    if (triangles.empty()) return true;

    const TextureView target = w.target->view();
    if (!target.data) {
        *error = invalidResource(std::string("Draw with ") + ff.name + ": the colour attachment has no storage (Empty)");
        return false;
    }
    // Pixels outside the viewport rectangle are clipped away, as primitives are
    // clipped to the clip volume on the GPU.
    const int lo = std::max(0, int(std::ceil(vp.originX - 0.5)));
    const int hi = std::min(int(target.width) - 1, int(std::floor(vp.originX + vp.width - 0.5)));
    const int top = std::max(0, int(std::ceil(vp.originY - 0.5)));
    const int bottom = std::min(int(target.height) - 1, int(std::floor(vp.originY + vp.height - 0.5)));
    if (lo > hi || top > bottom) return true;
    auto shade = ff.shadeSpanFast && cpu::has(ff.fastFeatures) ? ff.shadeSpanFast : ff.shadeSpan;
    const ArgumentTable& table = w.fragmentArguments.table;
    ThreadPool& pool = ThreadPool::shared();
    // Made by the first span that asks, dropped when the last span is done.
    DrawState state;
    pool.parallelFor(std::size_t(bottom - top + 1), pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const int y = top + int(r);
            for (const Triangle& t : triangles) {
                int x0, x1;
                if (span(t, y, lo, hi, &x0, &x1)) shade(table, t.setup, target, x0, x1 + 1, y, state);
            }
        }
    });
    return true;
}

}  // namespace

RenderCommandEncoder::RenderCommandEncoder(std::shared_ptr<CommandBuffer> commandBuffer, const RenderPassDescriptor& descriptor)
    : m_commandBuffer(std::move(commandBuffer)), m_target(descriptor.colorAttachments[0].texture) {
    if (!m_target) {
        m_commandBuffer->recordEncodingError(invalidResource("Render pass without a color attachment texture"));
        return;
    }
    if (m_target->textureType() != TextureType::Type2D) {
        m_commandBuffer->recordEncodingError(invalidResource("Render pass color attachment must be a 2D texture"));
        m_target.reset();
        return;
    }
    m_viewport = Viewport{0, 0, double(m_target->width()), double(m_target->height()), 0, 1};
    if (descriptor.colorAttachments[0].loadAction == LoadAction::Clear) {
        const ClearColor c = descriptor.colorAttachments[0].clearColor;
        auto target = m_target;
        m_commandBuffer->record([target, c](qx::Error*) {
            const TextureView v = target->view();
            const float4 color(float(c.red), float(c.green), float(c.blue), float(c.alpha));
            const std::size_t bpp = bytesPerPixel(v.format);
            ThreadPool& pool = ThreadPool::shared();
            pool.parallelFor(v.height, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t y = begin; y < end; ++y)
                    for (std::uint32_t x = 0; x < v.width; ++x) detail::storeAny(v, v.data + y * v.rowBytes + x * bpp, color);
            });
            return true;
        });
    }
}

RenderCommandEncoder::~RenderCommandEncoder() { endEncoding(); }

void RenderCommandEncoder::drawPrimitives(PrimitiveType type, std::size_t vertexStart, std::size_t vertexCount) {
    if (m_ended || !m_target) return;
    for (ArgumentRecorder* r : {&m_vertex, &m_fragment}) {
        if (auto e = r->takeError()) {
            m_commandBuffer->recordEncodingError(*e);
            return;
        }
    }
    if (!m_pipeline) {
        m_commandBuffer->recordEncodingError(invalidResource("Draw without a render pipeline state"));
        return;
    }
    if (m_pipeline->colorPixelFormat() != m_target->pixelFormat()) {
        m_commandBuffer->recordEncodingError(
            invalidResource("Render pipeline pixel format does not match the color attachment"));
        return;
    }
    auto work = std::make_shared<DrawWork>();
    work->pipeline = m_pipeline;
    work->target = m_target;
    work->viewport = m_viewport;
    work->vertexArguments = m_vertex.snapshot();
    work->fragmentArguments = m_fragment.snapshot();
    work->type = type;
    work->start = vertexStart;
    work->count = vertexCount;
    m_commandBuffer->record([work](qx::Error* error) {
        work->vertexArguments.bindTextures();
        work->fragmentArguments.bindTextures();
        return runDraw(*work, error);
    });
}

void RenderCommandEncoder::endEncoding() {
    if (m_ended) return;
    m_ended = true;
    for (ArgumentRecorder* r : {&m_vertex, &m_fragment})
        if (auto e = r->takeError()) m_commandBuffer->recordEncodingError(*e);
    m_commandBuffer->encoderEnded();
}

}  // namespace mtl
