// SPDX-License-Identifier: Apache-2.0
// Compute and render command encoders. Bindings are captured when work is
// encoded: `setBytes` copies at once (at most 4 KB, as in Metal), textures and
// buffers are retained until the command buffer has run.
//
// The render encoder rasterises triangles (a quad is a triangle strip of four
// vertices) with Metal's conventions: the viewport maps normalised device
// coordinates with y up onto pixels with y down; a pixel is covered when its
// centre (x + 0.5, y + 0.5) lies inside a triangle (top-left rule on edges), so
// the two triangles of a quad cover each pixel exactly once. Fragment inputs are
// interpolated linearly in screen space (quads here have w = 1).
#pragma once

#include <memory>
#include <vector>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTypes.h"

namespace mtl {

class Buffer;
class SamplerState;
class Texture;

struct GridSize {
    std::size_t width = 1, height = 1, depth = 1;
};

// Shared binding state of both encoders.
class ArgumentRecorder {
public:
    void setTexture(const std::shared_ptr<Texture>& texture, std::size_t index);
    void setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t index);
    // Copies `length` bytes now; more than 4096 bytes is an encoding error.
    void setBytes(const void* bytes, std::size_t length, std::size_t index);
    void setSamplerState(const std::shared_ptr<SamplerState>& sampler, std::size_t index);

    // The table for one dispatch or draw, and what it must keep alive. The
    // textures' views go into the table when the work runs (bindTextures): a
    // texture made Empty and then non-volatile between encoding and running has
    // moved to other storage.
    struct Snapshot {
        ArgumentTable table;
        std::shared_ptr<Texture> textures[kMaxTextureBindings];
        std::vector<std::shared_ptr<const void>> retained;
        void bindTextures();
    };
    Snapshot snapshot() const;
    std::optional<qx::Error> takeError() { return std::exchange(m_error, std::nullopt); }

private:
    std::shared_ptr<Texture> m_textures[kMaxTextureBindings];
    std::shared_ptr<const void> m_bufferOwners[kMaxBufferBindings];
    BoundBuffer m_buffers[kMaxBufferBindings];
    std::shared_ptr<SamplerState> m_samplers[kMaxSamplerBindings];
    std::optional<qx::Error> m_error;
};

class ComputeCommandEncoder {
public:
    explicit ComputeCommandEncoder(std::shared_ptr<CommandBuffer> commandBuffer) : m_commandBuffer(std::move(commandBuffer)) {}
    ~ComputeCommandEncoder();
    ComputeCommandEncoder(const ComputeCommandEncoder&) = delete;
    ComputeCommandEncoder& operator=(const ComputeCommandEncoder&) = delete;

    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& state) { m_pipeline = state; }
    void setTexture(const std::shared_ptr<Texture>& texture, std::size_t index) { m_arguments.setTexture(texture, index); }
    void setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t index) {
        m_arguments.setBuffer(buffer, offset, index);
    }
    void setBytes(const void* bytes, std::size_t length, std::size_t index) { m_arguments.setBytes(bytes, length, index); }
    void setSamplerState(const std::shared_ptr<SamplerState>& sampler, std::size_t index) {
        m_arguments.setSamplerState(sampler, index);
    }
    // Exactly `threads` threads (threadgroups at the edge are cut).
    void dispatchThreads(GridSize threads, GridSize threadsPerThreadgroup);
    // groups x threadsPerThreadgroup threads; kernels guard their own bounds.
    void dispatchThreadgroups(GridSize groups, GridSize threadsPerThreadgroup);
    void endEncoding();

private:
    std::shared_ptr<CommandBuffer> m_commandBuffer;
    std::shared_ptr<ComputePipelineState> m_pipeline;
    ArgumentRecorder m_arguments;
    bool m_ended = false;
};

enum class LoadAction : unsigned long { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction : unsigned long { DontCare = 0, Store = 1 };

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
};

struct RenderPassColorAttachmentDescriptor {
    std::shared_ptr<Texture> texture;
    LoadAction loadAction = LoadAction::DontCare;
    StoreAction storeAction = StoreAction::Store;
    ClearColor clearColor;
};

struct RenderPassDescriptor {
    RenderPassColorAttachmentDescriptor colorAttachments[1];
};

struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};

enum class PrimitiveType : unsigned long { Triangle = 3, TriangleStrip = 4 };

class RenderCommandEncoder {
public:
    RenderCommandEncoder(std::shared_ptr<CommandBuffer> commandBuffer, const RenderPassDescriptor& descriptor);
    ~RenderCommandEncoder();
    RenderCommandEncoder(const RenderCommandEncoder&) = delete;
    RenderCommandEncoder& operator=(const RenderCommandEncoder&) = delete;

    void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& state) { m_pipeline = state; }
    void setViewport(const Viewport& viewport) { m_viewport = viewport; }
    void setVertexBytes(const void* bytes, std::size_t length, std::size_t index) { m_vertex.setBytes(bytes, length, index); }
    void setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t index) {
        m_vertex.setBuffer(buffer, offset, index);
    }
    void setVertexTexture(const std::shared_ptr<Texture>& texture, std::size_t index) { m_vertex.setTexture(texture, index); }
    void setFragmentBytes(const void* bytes, std::size_t length, std::size_t index) { m_fragment.setBytes(bytes, length, index); }
    void setFragmentBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t index) {
        m_fragment.setBuffer(buffer, offset, index);
    }
    void setFragmentTexture(const std::shared_ptr<Texture>& texture, std::size_t index) { m_fragment.setTexture(texture, index); }
    void setFragmentSamplerState(const std::shared_ptr<SamplerState>& sampler, std::size_t index) {
        m_fragment.setSamplerState(sampler, index);
    }
    void drawPrimitives(PrimitiveType type, std::size_t vertexStart, std::size_t vertexCount);
    void endEncoding();

private:
    std::shared_ptr<CommandBuffer> m_commandBuffer;
    std::shared_ptr<Texture> m_target;
    std::shared_ptr<RenderPipelineState> m_pipeline;
    Viewport m_viewport;
    ArgumentRecorder m_vertex;
    ArgumentRecorder m_fragment;
    bool m_ended = false;
};

}  // namespace mtl
