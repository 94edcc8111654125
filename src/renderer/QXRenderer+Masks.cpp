// SPDX-License-Identifier: Apache-2.0
// Four services every render path uses: the mask buffer that carries a tool's
// masks to the GPU, the mask-weighted blend of a "before" and an "after" image,
// the lens-repair pass, and the copy of one tile into another through a render
// pipeline, optionally turned for the horizon level.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "effect/QXUniforms.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kNoHostTexture = "宿主图像纹理不可用";
constexpr const char* kNoLensMask = "无法分配修复蒙版";

// Builds the float from its four bytes, lowest byte first, so the record needs no alignment and
// the host's byte order does not matter. Nothing checks the length: the record must hold at least
// (field + 1) * 4 bytes, which the 24-byte node records do for fields 0 to 5.
float nodeField(const std::uint8_t* record, int field) {
    std::uint32_t word = 0;
    for (int b = 3; b >= 0; --b) word = word << 8 | record[field * 4 + b];
    return std::bit_cast<float>(word);
}

}  // namespace

// The index is the type's position in QXToolTypes(), so reordering that list changes the numbers
// written into mask entries and headers. An unknown type gives -1, which maskBuffer uses to skip
// its masks.
std::int32_t QXToolTypeIndex(std::string_view type) {
    const auto types = QXToolTypes();
    const auto it = std::find(types.begin(), types.end(), type);
    return it == types.end() ? -1 : std::int32_t(it - types.begin());
}

// ---- Mask buffer ----------------------------------------------------------------------

QXMaskPath QXMaskPathFromNodes(std::span<const std::uint8_t> nodes) {
    QXMaskPath path{};
    // A node is six floats, 24 bytes; leftover bytes that do not fill a node are ignored. With
    // fewer than 3 or more than 32 nodes the path comes back with count 0.
    const std::size_t n = nodes.size() / 24;
    if (n < 3 || n > 32) return path;
    // Keeps the outline within 256 points whatever the node count: 3 nodes get 24 points a segment
    // (72 in total), 11 get 23 (253), and 32 get 8 (exactly 256). Raising either limit means
    // checking this bound again.
    const int steps = std::min(256 / int(n), 24);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* from = nodes.data() + i * 24;
        // The modulo takes the last node's segment back to node 0, which closes the outline.
        const std::uint8_t* to = nodes.data() + (i + 1) % n * 24;
        // P0 the anchor, P1 its outgoing handle, P2 the next incoming handle, P3 the next anchor.
        const float px[4] = {nodeField(from, 0), nodeField(from, 4), nodeField(to, 2), nodeField(to, 0)};
        const float py[4] = {nodeField(from, 1), nodeField(from, 5), nodeField(to, 3), nodeField(to, 1)};
        // A segment is straight when both handles lie exactly on their anchors. It then needs only
        // its starting anchor, since the next segment supplies the other end.
        const bool straight = px[1] == px[0] && py[1] == py[0] && px[2] == px[3] && py[2] == py[3];
        const int points = straight ? 1 : steps;
        for (int k = 0; k < points; ++k) {
            // t starts at 0 and stops short of 1, so the end anchor is not emitted here: it is the
            // first point of the next segment, and no joint is stored twice. With 24 points the
            // last t is 23/24.
            const float t = float(k) / float(points), s = 1.0f - t;
            const float w[4] = {s * s * s, 3.0f * t * s * s, 3.0f * t * t * s, t * t * t};
            const std::size_t at = std::size_t(path.count++);
            path.x[at] = w[0] * px[0] + w[1] * px[1] + w[2] * px[2] + w[3] * px[3];
            path.y[at] = w[0] * py[0] + w[1] * py[1] + w[2] * py[2] + w[3] * py[3];
        }
    }
    return path;
}

std::shared_ptr<mtl::Buffer> QXRenderer::maskBuffer(const ns::Value& masks, const fx::ImageTile& tile, mtl::Device& device,
                                                    QXMaskHeader* header) const {
    // The header maps the tile into the whole image as fractions, so masks stay in place when only
    // part of the frame is rendered. For an image 1920 wide and a tile from 960 to 1920, originU
    // and extentU are both 0.5.
    const fx::Rect image = tile.imagePixelBounds(), bounds = tile.tilePixelBounds();
    // An empty image rectangle would divide by zero; it maps nothing either way.
    const double width = double(std::max<std::int64_t>(image.width(), 1));
    const double height = double(std::max<std::int64_t>(image.height(), 1));
    QXMaskHeader h{};
    h.originU = float((double(bounds.left) - image.left) / width);
    h.extentU = float(double(bounds.width()) / width);
    // V counts down from the top of the image, while a bottom-left texture begins with its lowest
    // row. A tile covering the full image therefore starts at V 1 with extent -1; with the other
    // origin it starts at 0 with extent 1.
    if (tile.imageOrigin() == fx::kImageOriginBottomLeft) {
        h.originV = float((double(image.top) - bounds.bottom) / height);
        h.extentV = float(-double(bounds.height()) / height);
    } else {
        h.originV = float((double(image.top) - bounds.top) / height);
        h.extentV = float(double(bounds.height()) / height);
    }
    h.faces = 1;

    std::vector<QXToolMaskEntry> entries;
    for (const auto& [type, list] : masks.dictionary()) {
        const std::int32_t index = QXToolTypeIndex(type);
        // Masks of unknown types are dropped here, and disabled ones just below, so neither adds
        // to the count in the header.
        if (index < 0) continue;
        for (const ns::Value& mask : list.array()) {
            if (!mask["enabled"].boolValue()) continue;
            QXToolMaskEntry entry{};
            entry.type = index;
            // A stored value beyond 32 bits is held at the nearest limit, where a plain cast would
            // wrap it into some other number.
            entry.combine = std::int32_t(std::clamp<std::int64_t>(mask["combine"].integerValue(),
                                                                  std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
            // A record shorter than 128 bytes keeps zeros (version 0 weighs nothing)
            // rather than reading past its end.
            const ns::Bytes& parameters = mask["parameters"].bytes();
            std::memcpy(&entry.parameters, parameters.data(), std::min(parameters.size(), sizeof entry.parameters));
            // Has to follow the memcpy, which would otherwise overwrite it: the aspect comes from
            // this tile's image, not from the stored record. A 1920 by 1080 image gives about
            // 1.778.
            entry.parameters.imageAspect = float(width / height);
            entry.path = QXMaskPathFromNodes(mask["nodes"].bytes());
            entries.push_back(entry);
        }
    }
    // The renderer's own face entries follow the tools' entries and are added even when no mask
    // was passed in.
    entries.insert(entries.end(), m_faceEntries.begin(), m_faceEntries.end());
    // The count is taken before the blank entry is added below, so an empty list reports 0 entries
    // while the buffer still has a non-zero length.
    h.count = std::uint32_t(entries.size());
    if (entries.empty()) entries.push_back(QXToolMaskEntry{});

    auto buffer = device.newBuffer(entries.data(), entries.size() * sizeof(QXToolMaskEntry));
    // The header is filled in even if the buffer is null, so callers test the buffer. Its type is
    // still 0 at this point; the callers set it before they blend.
    if (header) *header = h;
    return buffer;
}

bool QXRenderer::encodeBlend(const std::shared_ptr<mtl::Texture>& before, const std::shared_ptr<mtl::Texture>& after,
                             const std::shared_ptr<mtl::Texture>& output, const std::shared_ptr<mtl::Buffer>& masks,
                             const QXMaskHeader& header, QXDeviceEntry& entry, mtl::CommandBuffer& commands,
                             const std::shared_ptr<mtl::Texture>& original) const {
    // Only encodes the blend: committing is left to the caller, which lets the film stage add it
    // to its own command buffer. A false return carries no error text, so the caller reports the
    // failure.
    auto kernel = entry.kernel("qxToolBlend");
    auto encoder = commands.computeCommandEncoder();
    if (!kernel || !encoder || !output) return false;
    encoder->setComputePipelineState(kernel);
    encoder->setTexture(before, 0);
    encoder->setTexture(after, 1);
    encoder->setTexture(output, 2);
    // Slot 11 is bound only when an original image is passed; without one it stays unbound.
    if (original) encoder->setTexture(original, 11);
    encoder->setBuffer(masks, 0, 0);
    encoder->setBytes(&header, sizeof header, 1);
    encoder->dispatchThreads(mtl::GridSize{output->width(), output->height(), 1}, mtl::GridSize{16, 16, 1});
    encoder->endEncoding();
    return true;
}

// ---- Lens repair ------------------------------------------------------------------------

bool QXRenderer::renderLens(const fx::ImageTile& source, const fx::ImageTile& destination, const QXUniforms& uniforms,
                            const ns::Value& masks, QXDeviceEntry& entry, qx::Error* error) {
    // The repair is written straight into the destination. With masks, source and destination are
    // then blended into a scratch texture, which is copied back over the destination.
    auto input = source.metalTextureForDevice(*entry.device);
    auto target = destination.metalTextureForDevice(*entry.device);
    if (!input || !target) return QXRenderFail(error, kNoHostTexture);

    // The kernel's rows run down the texture; a bottom-up tile turns the centre over.
    QXUniforms block = uniforms;
    // Changed in the copy only, so the caller's uniforms stay as they were. A centre at 0.25
    // becomes 0.75.
    if (source.imageOrigin() == fx::kImageOriginBottomLeft) block.lensCenterY = 1.0f - block.lensCenterY;
    // The frame's width over its height as displayed, pixel shape included: 1440 by 1080 with a
    // pixel aspect of 4/3 gives about 1.778. A height of 0 is replaced by 1 to avoid dividing by
    // zero.
    const float aspect = float(source.pixelAspect() * double(input->width()) /
                               double(input->height() ? input->height() : 1));
    {
        auto commands = entry.queue->commandBuffer();
        auto encoder = commands->computeCommandEncoder();
        auto kernel = entry.kernel("qxLensRepair");
        if (!encoder || !kernel) return QXRenderFail(error, "");
        encoder->setComputePipelineState(kernel);
        encoder->setTexture(input, 0);
        encoder->setTexture(target, 1);
        encoder->setBytes(&block, sizeof block, 0);
        encoder->setBytes(&aspect, sizeof aspect, 1);
        encoder->dispatchThreads(mtl::GridSize{target->width(), target->height(), 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
        if (!QXFinishCommands(*commands, error)) return false;
    }
    if (masks.count() == 0) return true;

    // The blend reads the destination as its "after" image, so its result goes to a separate
    // texture of the same format and size.
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(target->pixelFormat(), target->width(), target->height());
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    auto blended = entry.device->newTexture(d);
    if (!blended) return QXRenderFail(error, kNoLensMask);

    QXMaskHeader header{};
    auto buffer = maskBuffer(ns::Value(ns::Dictionary{{"lens", masks}}), source, *entry.device, &header);
    if (!buffer) return QXRenderFail(error, kNoLensMask);
    // The lens masks are entries of the "lens" type; the blend takes part entries by
    // type, so the header names it (left at 0 it would select "primary" masks and
    // ignore every lens mask).
    header.type = QXToolTypeIndex("lens");
    auto commands = entry.queue->commandBuffer();
    if (!encodeBlend(input, target, blended, buffer, header, entry, *commands)) return QXRenderFail(error, "");
    if (!QXFinishCommands(*commands, error)) return false;

    // The scratch texture takes on the destination's bounds, row origin and pixel aspect, so the
    // copy maps it one to one, without a shift or a flip.
    QXExportTile work(blended, entry.device->registryID());
    work.setBounds(destination.tilePixelBounds(), destination.imageOrigin());
    work.setPixelAspect(destination.pixelAspect());
    return copyTile(work, destination, entry, error);
}

// ---- Tile copy --------------------------------------------------------------------------

double QXCopyRotationZoom(double aspect, double rotation) {
    // Rotation is in radians and aspect must be above 0, because it is also used as a divisor. A
    // quarter turn at 16:9 gives 0 + 1 * 1.778, and no rotation gives 1.
    return std::max(std::fabs(std::cos(rotation)) + std::fabs(std::sin(rotation)) * std::max(aspect, 1.0 / aspect), 1.0);
}

QXQuadVertices QXCopyVertices(const fx::ImageTile& source, const fx::ImageTile& destination, std::size_t width,
                              std::size_t height, double rotation) {
    const fx::Rect s = source.tilePixelBounds(), d = destination.tilePixelBounds();
    const double sw = double(s.width()), sh = double(s.height());
    // The destination's edges as fractions of the source, with v counting down from the source's
    // top: a source from 0 to 200 and a destination from 50 to 150 give u 0.25 and 0.75. The
    // source bounds must not be empty, as both sizes are divisors.
    const double uLeft = (double(d.left) - s.left) / sw, uRight = (double(d.right) - s.left) / sw;
    const double vBottom = (double(s.top) - d.bottom) / sh, vTop = (double(s.top) - d.top) / sh;
    const double hw = double(width) / 2.0, hh = double(height) / 2.0;
    struct Corner {
        double x, y, u, v;
    };
    // The order right-bottom, left-bottom, right-top, left-top is what the triangle strip in
    // copyTile needs to form the whole rectangle.
    Corner corners[4] = {{hw, -hh, uRight, vBottom}, {-hw, -hh, uLeft, vBottom}, {hw, hh, uRight, vTop}, {-hw, hh, uLeft, vTop}};

    if (rotation != 0.0) {
        // Turned about the frame's centre in square pixels, and enlarged so that no
        // corner of the output shows anything from outside the source.
        const double pixelAspect = source.pixelAspect();
        // A pixel aspect that is zero, negative, infinite or not a number is taken as square.
        const double par = std::isnormal(pixelAspect) && pixelAspect > 0.0 ? pixelAspect : 1.0;
        const double A = par * sw / sh;
        const double Z = QXCopyRotationZoom(A, rotation);
        const double c = std::cos(rotation), sn = std::sin(rotation);
        for (Corner& k : corners) {
            // Offsets from the centre in units of the source's height, so the turn does not skew
            // the picture. Both are taken before k.u is overwritten. For A = 2 and a quarter turn,
            // Z is 2 and corner (1, 1) gives L 0.5 and N 0.25, hence u 0.625 and v 0.
            const double L = A * (k.u - 0.5) / Z, N = (k.v - 0.5) / Z;
            k.u = (c * L + sn * N) / A + 0.5;
            k.v = c * N - sn * L + 0.5;
        }
    }
    QXQuadVertices vertices;
    for (int i = 0; i < 4; ++i) {
        const Corner& k = corners[i];
        // Row order is dealt with after the turn, so the rotation has the same sense for either
        // origin. Source and destination are flipped independently; when both are bottom-left the
        // two flips cancel out.
        const double v = source.imageOrigin() == fx::kImageOriginBottomLeft ? 1.0 - k.v : k.v;
        const double y = destination.imageOrigin() == fx::kImageOriginBottomLeft ? -k.y : k.y;
        vertices[std::size_t(i)] = QXQuadVertex{float(k.x), float(y), float(k.u), float(v)};
    }
    return vertices;
}

bool QXRenderer::copyTile(const fx::ImageTile& source, const fx::ImageTile& destination, double rotation,
                          QXDeviceEntry& entry, qx::Error* error) {
    auto input = source.metalTextureForDevice(*entry.device);
    auto target = destination.metalTextureForDevice(*entry.device);
    if (!input || !target) return QXRenderFail(error, kNoHostTexture);

    // A rotated copy takes the managed fragment even outside managed finishing.
    const bool managed = m_managedFinishing || rotation != 0.0;
    // A render pipeline is tied to its fragment function and its attachment's pixel format, so
    // both are part of the key. Leaving one out would hand a cached pipeline to a target it does
    // not fit.
    const std::string key = "copy-" + std::to_string(managed ? 1 : 0) + "-" +
                            std::to_string(static_cast<unsigned long>(target->pixelFormat()));
    std::shared_ptr<mtl::RenderPipelineState> pipeline;
    if (const auto it = entry.pipelines.find(key); it != entry.pipelines.end()) {
        pipeline = it->second;
    } else {
        const char* fragment = managed ? "qxManagedCopyFragment" : "qxToolCopyFragment";
        mtl::RenderPipelineDescriptor descriptor;
        descriptor.label = key;
        descriptor.vertexFunction = entry.library->newFunction("qxVertex");
        descriptor.fragmentFunction = entry.library->newFunction(fragment);
        if (!descriptor.vertexFunction) return QXRenderFail(error, "qxVertex 缺失");
        if (!descriptor.fragmentFunction) return QXRenderFail(error, std::string(fragment) + " 缺失");
        descriptor.colorAttachments[0].pixelFormat = target->pixelFormat();
        pipeline = entry.device->newRenderPipelineState(descriptor, error);
        if (!pipeline) return false;  // Metal's error
        // Stored only after it was built, so a failed attempt is tried again on the next call.
        entry.pipelines[key] = pipeline;
    }

    const QXQuadVertices vertices = QXCopyVertices(source, destination, target->width(), target->height(), rotation);
    // Four vertices of four floats: the array is passed to the vertex function as raw bytes, so
    // its layout must have no padding.
    static_assert(sizeof(QXQuadVertices) == 64);
    const std::uint32_t size[2] = {std::uint32_t(target->width()), std::uint32_t(target->height())};

    mtl::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    // The old contents need not be loaded, because the quad is sized from the target's own width
    // and height and covers it whole.
    pass.colorAttachments[0].loadAction = mtl::LoadAction::DontCare;
    pass.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    auto commands = entry.queue->commandBuffer();
    auto encoder = commands->renderCommandEncoder(pass);
    if (!encoder) return QXRenderFail(error, "");
    encoder->setRenderPipelineState(pipeline);
    encoder->setViewport(mtl::Viewport{0, 0, double(target->width()), double(target->height()), 0, 1});
    encoder->setVertexBytes(vertices.data(), sizeof vertices, 0);
    encoder->setVertexBytes(size, sizeof size, 1);
    encoder->setFragmentTexture(input, 0);
    // The managed copy holds what it writes within the target's finite range.
    const float largest = target->pixelFormat() == mtl::PixelFormat::RGBA16Float ? 65504.0f : 3.40282347e38f;
    if (managed) encoder->setFragmentBytes(&largest, sizeof largest, 0);
    encoder->drawPrimitives(mtl::PrimitiveType::TriangleStrip, 0, 4);
    encoder->endEncoding();
    return QXFinishCommands(*commands, error);
}
