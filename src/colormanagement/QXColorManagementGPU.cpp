// SPDX-License-Identifier: Apache-2.0
// Compilation of transform programs into compute kernels, table upload, encoding,
// and the pipeline cache.
#include "colormanagement/QXColorManagementGPU.h"

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"

#include <algorithm>
#include <exception>

namespace {

constexpr std::size_t kMaxTables = 16;
constexpr std::size_t kMaxSide = 16384;
constexpr std::size_t kMaxPixels = std::size_t{1} << 26;

qx::Error cmsError(const std::string& message) { return qx::Error(kQXColorManagementErrorDomain, 1, message); }

// Texels of one table: RGB from the values (a one-channel value replicated), alpha 1.
std::vector<float> expandedTexels(const qxcm::ShaderTexture& table) {
    const std::size_t texels = std::size_t{table.width} * table.height * table.depth;
    std::vector<float> out(texels * 4, 1.0f);
    const std::size_t c = table.channels, s = table.channels == 1 ? 0 : 1;
    for (std::size_t j = 0; j < texels; ++j) {
        out[4 * j + 0] = table.values[j * c];
        out[4 * j + 1] = table.values[j * c + s];
        out[4 * j + 2] = table.values[j * c + 2 * s];
    }
    return out;
}

bool usableFrameTexture(const std::shared_ptr<mtl::Texture>& t, std::uint64_t registryID) {
    return t && t->device() && t->device()->registryID() == registryID &&
           t->pixelFormat() == mtl::PixelFormat::RGBA32Float && t->textureType() == mtl::TextureType::Type2D &&
           t->sampleCount() == 1 && t->mipmapLevelCount() == 1 && t->width() >= 1 && t->width() <= kMaxSide &&
           t->height() >= 1 && t->height() <= kMaxSide && t->width() * t->height() <= kMaxPixels;
}

}  // namespace

std::shared_ptr<QXColorManagementGPU> QXColorManagementGPU::initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                           const qxcm::Transform& transform,
                                                                           qx::Error* error) {
    return initWithDevice(device, transform, kQXColorManagementTableBudget, error);
}

std::shared_ptr<QXColorManagementGPU> QXColorManagementGPU::initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                           const qxcm::Transform& transform,
                                                                           std::uint64_t resourceBudget,
                                                                           qx::Error* error) {
    return initWithDevice(device, transform, resourceBudget, KernelForm::Batched, error);
}

std::shared_ptr<QXColorManagementGPU> QXColorManagementGPU::initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                           const qxcm::Transform& transform,
                                                                           std::uint64_t resourceBudget, KernelForm form,
                                                                           qx::Error* error) {
    if (!device) {
        qx::fail(error, cmsError("色彩管理需要可用的显卡"));
        return nullptr;
    }
    std::shared_ptr<QXColorManagementGPU> gpu(new QXColorManagementGPU());
    gpu->m_device = device;
    try {
        if (!gpu->build(transform, std::min(resourceBudget, kQXColorManagementTableBudget), form, error)) return nullptr;
    } catch (const std::exception& e) {
        qx::fail(error, cmsError(e.what()));
        return nullptr;
    }
    return gpu;
}

bool QXColorManagementGPU::build(const qxcm::Transform& transform, std::uint64_t budget, KernelForm form,
                                 qx::Error* error) {
    m_transformKey = transform.key();
    const qxcm::MetalProgram program = transform.metalProgram();
    if (program.textures.size() > kMaxTables) return qx::fail(error, cmsError("色彩管理查找表数量超过限制"));
    const bool batched = form == KernelForm::Batched && !transform.isIdentity() && !program.batchSource.empty();
    m_pixelsPerThread = batched ? qxcm::kMetalBatchBlocks * qxcm::kMetalBatchPixels : 1;

    // The batch form is a row kernel: one call walks a span of a row in groups of
    // blocks of eight pixels, loaded and stored eight at a time.
    // (The row-kernel header comes before the Metal names' macros, with the program
    // maths that <metal_stdlib> selects.)
    std::string source = std::string(batched ? "#define QX_METAL_PROGRAM_MATH 1\n#include \"metal/MTLRowKernel.h\"\n"
                                             : "") +
                         "#include <metal_stdlib>\nusing namespace metal;\n" +
                         program.source + (batched ? program.batchSource : std::string()) +
                         (batched ? "\nkernel void qxCMSFrame(pixels<access::read> src [[texture(0)]], "
                                    "pixels<access::write> dst [[texture(1)]], "
                                  : "\nkernel void qxCMSFrame(texture2d<float,access::read> src [[texture(0)]], "
                                    "texture2d<float,access::write> dst [[texture(1)]], ");
    std::string arguments;
    for (std::size_t k = 0; k < program.textures.size(); ++k) {
        const qxcm::ShaderTexture& table = program.textures[k];
        const std::string index = std::to_string(k);
        source += "texture" + std::to_string(table.dimension) + "d<float> qxBound" + index + " [[texture(" +
                  std::to_string(k + 2) + ")]], sampler qxSampler" + index + " [[sampler(" + index + ")]], ";
        arguments += "qxBound" + index + ",qxSampler" + index + ",";

        const std::uint64_t texelBytes = std::uint64_t{table.width} * table.height * table.depth * 16;
        if (budget < m_lutBytes || budget - m_lutBytes < texelBytes) {
            return qx::fail(error, cmsError("色彩管理查找表超过预算"));
        }
        mtl::TextureDescriptor descriptor;
        descriptor.textureType = table.dimension == 1   ? mtl::TextureType::Type1D
                                 : table.dimension == 2 ? mtl::TextureType::Type2D
                                                        : mtl::TextureType::Type3D;
        descriptor.pixelFormat = mtl::PixelFormat::RGBA32Float;
        descriptor.width = table.width;
        descriptor.height = table.height;
        descriptor.depth = table.depth;
        descriptor.storageMode = mtl::StorageMode::Shared;
        descriptor.usage = mtl::TextureUsageShaderRead;
        std::shared_ptr<mtl::Texture> texture = m_device->newTexture(descriptor);
        if (!texture) return qx::fail(error, cmsError("无法分配色彩查找表"));
        m_lutBytes += texture->allocatedSize();
        if (m_lutBytes > budget) return qx::fail(error, cmsError("色彩管理查找表超过预算"));

        const std::vector<float> texels = expandedTexels(table);
        const std::size_t rowBytes = std::size_t{table.width} * 16;
        if (table.dimension == 3) {
            texture->replaceRegion(mtl::Region::make3D(0, 0, 0, table.width, table.height, table.depth), 0,
                                   texels.data(), rowBytes, rowBytes * table.height);
        } else {
            texture->replaceRegion(mtl::Region::make2D(0, 0, table.width, table.height), 0, texels.data(),
                                   table.dimension == 1 ? 0 : rowBytes);
        }

        mtl::SamplerDescriptor samplerDescriptor;
        samplerDescriptor.minFilter = samplerDescriptor.magFilter =
            table.linear ? mtl::SamplerMinMagFilter::Linear : mtl::SamplerMinMagFilter::Nearest;
        samplerDescriptor.normalizedCoordinates = true;
        std::shared_ptr<mtl::SamplerState> sampler = m_device->newSamplerState(samplerDescriptor);
        if (!sampler) return qx::fail(error, cmsError("无法分配色彩查找表采样器"));
        m_textures.push_back(std::move(texture));
        m_samplers.push_back(std::move(sampler));
    }
    if (batched) {
        // Groups of qxcm::kMetalBatchBlocks blocks of eight pixels (the row kernels'
        // block), the program's batch form taking a group at once. Block i holds
        // pixels x + 8i .. x + 8i + n[i] - 1 of the row; the lanes past n[i] are not
        // written, and the blocks past the row's end of its last group hold zeros
        // and are not written at all. Full blocks load and store with a constant
        // count, without a tail test. Each block takes the steps of the one-pixel
        // form below, eight lanes at a time; but the scrub after the program,
        // whose batch form already ends with one (after its last stage, or around
        // its ACEScc encoding, which maps finite values to finite values), and but
        // the division by alpha and the product with it where every alpha of the
        // block is 1 (an opaque frame): they change nothing there.
        const std::string blocks = std::to_string(qxcm::kMetalBatchBlocks), block = std::to_string(qxcm::kMetalBatchPixels);
        source +=
            "constant uint &premult [[buffer(0)]], RowSpan span) {\n"
            "for(uint x=span.x0;x<span.x1;x+=" + std::to_string(qxcm::kMetalBatchBlocks * qxcm::kMetalBatchPixels) + "){\n"
            "uint n[" + blocks + "];bool scale[" + blocks + "];wide::f1 a[" + blocks + "];wide::f4 w[" + blocks + "];\n"
            "#pragma GCC unroll " + blocks + "\nfor(uint i=0;i<" + blocks + ";++i){\n"
            "const uint at=x+" + block + "*i;n[i]=at<span.x1?min(" + block + "u,span.x1-at):0u;\n"
            "const rows::Pixels8 in=n[i]==" + block + "?src.load(at,span.y," + block + "):n[i]?src.load(at,span.y,n[i]):"
            "rows::Pixels8{};\n"
            "w[i].v[0]=in.r;w[i].v[1]=in.g;w[i].v[2]=in.b;w[i].v[3]=in.a;\n"
            "w[i]=wide::finite(w[i]);a[i]=w[i].a;\n"
            "scale[i]=premult&&!wide::every(a[i]==wide::f1(1.0f));\n"
            "if(scale[i]){w[i].rgb=w[i].rgb/max(a[i],wide::f1(1e-5f));w[i]=wide::finite(w[i]);}\n"
            "w[i].a=1.0f;}\n"
            "qxOCIOBatch(" + arguments + "w);\n"
            "#pragma GCC unroll " + blocks + "\nfor(uint i=0;i<" + blocks + ";++i){\n"
            "w[i].a=a[i];\n"
            "if(scale[i]){w[i].rgb=w[i].rgb*a[i];w[i]=wide::finite(w[i]);}\n"
            "const rows::Pixels8 out{w[i].v[0],w[i].v[1],w[i].v[2],w[i].v[3]};\n"
            "const uint at=x+" + block + "*i;\n"
            "if(n[i]==" + block + ")dst.store(out,at,span.y," + block + ");else if(n[i])dst.store(out,at,span.y,n[i]);}}}\n";
    } else {
        source += "constant uint &premult [[buffer(0)]], uint2 xy [[thread_position_in_grid]]) {\n";
        source += "if(any(xy >= uint2(src.get_width(),src.get_height()))) return;\nfloat4 p=src.read(xy);\n";
    }
    if (!batched && !transform.isIdentity()) {
        // As the CPU path: scrub, undo premultiplication, run the stages on opaque
        // colour, scrub, restore alpha and premultiply again.
        source +=
            "p=select(float4(0),p,isfinite(p));float a=p.a;\n"
            "if(premult) { p.rgb/=max(a,1e-5f);p=select(float4(0),p,isfinite(p)); }\n"
            "p=qxOCIO(" + arguments + "float4(p.rgb,1));p=select(float4(0),p,isfinite(p));p.a=a;\n"
            "if(premult){p.rgb*=a;p=select(float4(0),p,isfinite(p));}\n";
    }
    if (!batched) source += "dst.write(p,xy);}\n";
    m_kernelSource = source;

    mtl::CompileOptions options;
    options.languageVersion = "3.1";
    options.fastMathEnabled = false;
    std::shared_ptr<mtl::Library> library = m_device->newLibrary(source, options, error);
    if (!library) return false;
    std::shared_ptr<mtl::Function> function = library->newFunction("qxCMSFrame");
    if (!function) return qx::fail(error, cmsError("色彩管理显卡函数缺失"));
    m_pipeline = m_device->newComputePipelineState(function, error);
    return m_pipeline != nullptr;
}

bool QXColorManagementGPU::encodeInput(const std::shared_ptr<mtl::Texture>& input,
                                       const std::shared_ptr<mtl::Texture>& output, qxcm::Alpha alpha,
                                       const std::shared_ptr<mtl::CommandBuffer>& commandBuffer,
                                       std::uint64_t workspaceBudget, qx::Error* error) const {
    if (alpha != qxcm::Alpha::Straight && alpha != qxcm::Alpha::Premultiplied) {
        return qx::fail(error, cmsError("色彩管理透明度表示无效"));
    }
    const std::uint64_t registryID = m_device->registryID();
    if (!usableFrameTexture(input, registryID) || !usableFrameTexture(output, registryID) || input == output ||
        input->width() != output->width() || input->height() != output->height()) {
        return qx::fail(error, cmsError("色彩管理需要独立、同尺寸的 RGBA32Float 纹理"));
    }
    if ((input->usage() != mtl::TextureUsageUnknown && !(input->usage() & mtl::TextureUsageShaderRead)) ||
        (output->usage() != mtl::TextureUsageUnknown && !(output->usage() & mtl::TextureUsageShaderWrite))) {
        return qx::fail(error, cmsError("色彩管理纹理缺少读写用途"));
    }
    if (!commandBuffer || !commandBuffer->device() || commandBuffer->device()->registryID() != registryID ||
        commandBuffer->status() != mtl::CommandBufferStatus::NotEnqueued) {
        return qx::fail(error, cmsError("色彩管理帧命令不可写入"));
    }
    const std::uint64_t needed = m_lutBytes + input->allocatedSize() + output->allocatedSize();
    if (needed < m_lutBytes || workspaceBudget < needed) return qx::fail(error, cmsError("色彩管理超过图像预算"));

    std::unique_ptr<mtl::ComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
    if (!encoder) return qx::fail(error, cmsError("色彩管理显卡编码器不可用"));
    encoder->setComputePipelineState(m_pipeline);
    encoder->setTexture(input, 0);
    encoder->setTexture(output, 1);
    const std::uint32_t premult = alpha == qxcm::Alpha::Premultiplied ? 1u : 0u;
    encoder->setBytes(&premult, sizeof premult, 0);
    for (std::size_t k = 0; k < m_textures.size(); ++k) {
        encoder->setTexture(m_textures[k], k + 2);
        encoder->setSamplerState(m_samplers[k], k);
    }
    const std::size_t w = m_pipeline->threadExecutionWidth();
    const std::size_t m = m_pipeline->maxTotalThreadsPerThreadgroup();
    // One thread per pixel: the batch form's row kernel walks its spans itself.
    encoder->dispatchThreads({input->width(), input->height(), 1}, {w, std::min<std::size_t>(m / w, 8), 1});
    encoder->endEncoding();
    return true;
}

QXColorManagementGPUCache& QXColorManagementGPUCache::sharedCache() {
    static QXColorManagementGPUCache cache(32, kQXColorManagementTableBudget);
    return cache;
}

QXColorManagementGPUCache::QXColorManagementGPUCache() : QXColorManagementGPUCache(32, kQXColorManagementTableBudget) {}

QXColorManagementGPUCache::QXColorManagementGPUCache(std::uint64_t countLimit, std::uint64_t textureByteLimit)
    : m_countLimit(countLimit), m_byteLimit(textureByteLimit) {}

// A build in flight: the requests for its key wait for it and take its result.
struct QXColorManagementGPUCache::Build {
    std::uint64_t budget = 0;
    bool finished = false;
    std::shared_ptr<QXColorManagementGPU> result;
    qx::Error error;
};

std::shared_ptr<QXColorManagementGPU> QXColorManagementGPUCache::pipelineWithDevice(
    const std::shared_ptr<mtl::Device>& device, const qxcm::Transform& transform, std::uint64_t resourceBudget,
    qx::Error* error) {
    if (!device) {
        qx::fail(error, cmsError("色彩管理需要可用的显卡"));
        return nullptr;
    }
    const std::string key = std::to_string(device->registryID()) + ":" + transform.key();
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    while (true) {
        if (auto found = m_entries.find(key); found != m_entries.end()) {
            if (found->second->retainedTextureBytes() > resourceBudget) {
                qx::fail(error, cmsError("色彩管理查找表超过预算"));
                return nullptr;
            }
            m_order.remove(key);
            m_order.push_back(key);
            ++m_statistics.hits;
            return found->second;
        }
        // A cache that keeps nothing builds for every request.
        const auto building = m_countLimit == 0 ? m_building.end() : m_building.find(key);
        if (building == m_building.end()) break;
        const std::shared_ptr<Build> other = building->second;
        m_built.wait(lock, [&] { return other->finished; });
        if (other->result) {
            if (other->result->retainedTextureBytes() > resourceBudget) {
                qx::fail(error, cmsError("色彩管理查找表超过预算"));
                return nullptr;
            }
            ++m_statistics.hits;
            return other->result;
        }
        // Its failure is this request's too, unless this one allows more tables.
        if (resourceBudget <= other->budget) {
            qx::fail(error, other->error);
            return nullptr;
        }
    }
    const auto mine = std::make_shared<Build>();
    mine->budget = resourceBudget;
    // What the waiters are told should the build end without a result of its
    // own (its thread cancelled, an exception of another kind).
    mine->error = cmsError("Colour-management pipeline build was stopped");
    if (m_countLimit != 0) m_building.emplace(key, mine);
    lock.unlock();
    // The build is finished on every way out of it, as a failure unless it made
    // a pipeline: a forced unwind of a cancelled thread and exceptions of any
    // kind included, so that no request waits for it for ever and the next one
    // builds again.
    struct Finish {
        QXColorManagementGPUCache& cache;
        const std::string& key;
        const std::shared_ptr<Build>& build;
        bool done = false;
        // Under the cache's lock.
        void operator()() noexcept {
            if (const auto it = cache.m_building.find(key); it != cache.m_building.end() && it->second == build)
                cache.m_building.erase(it);
            build->finished = true;
            cache.m_built.notify_all();
            done = true;
        }
        ~Finish() {
            if (done) return;
            std::lock_guard<std::recursive_mutex> held(cache.m_mutex);
            (*this)();
        }
    } finish{*this, key, mine};
    qx::Error failure;
    std::shared_ptr<QXColorManagementGPU> built;
    try {
        built = QXColorManagementGPU::initWithDevice(device, transform, resourceBudget, &failure);
    } catch (const std::exception& e) {
        failure = cmsError(e.what());
    }
    lock.lock();
    mine->result = built;
    if (!built) mine->error = std::move(failure);
    finish();
    if (!built) {
        lock.unlock();
        qx::fail(error, mine->error);  // finished: nobody changes it any more
        return nullptr;
    }
    ++m_statistics.builds;
    const std::uint64_t bytes = built->retainedTextureBytes();
    if (m_countLimit == 0 || bytes > m_byteLimit) return built;
    while (!m_order.empty() &&
           (m_entries.size() >= m_countLimit || m_byteLimit - m_statistics.retainedTextureBytes < bytes)) {
        const std::string oldest = m_order.front();
        m_order.pop_front();
        m_statistics.retainedTextureBytes -= m_entries[oldest]->retainedTextureBytes();
        m_entries.erase(oldest);
        ++m_statistics.evictions;
    }
    m_entries[key] = built;
    m_order.push_back(key);
    m_statistics.retainedTextureBytes += bytes;
    return built;
}

QXColorManagementCacheStatistics QXColorManagementGPUCache::statistics() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QXColorManagementCacheStatistics s = m_statistics;
    s.entries = m_entries.size();
    return s;
}

void QXColorManagementGPUCache::removeAllObjects() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
    m_order.clear();
    m_statistics.retainedTextureBytes = 0;
}
