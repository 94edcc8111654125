// SPDX-License-Identifier: Apache-2.0
// Colour tables: decoding of the bundle's table file, sampling, the stage builders
// of white balance, HSL mixer and colour grading, the composition into 33^3
// lattices, the neutral-colour search and the primaries matrix.
#include "effect/QXColorTables.h"
#include "effect/QXMatrix3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLZMA.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"

namespace {

constexpr const char* kMissingTablesMessage = "缺少 QuiloColorTables.bin 调色数据";
constexpr const char* kTablesFileName = "QuiloColorTables.bin";
// The table file is a few hundred kilobytes; anything near this is not ours.
constexpr std::size_t kMaxTablesFileSize = std::size_t{64} << 20;

qx::Error tablesError(const char* message) { return qx::Error(QXColorTablesErrorDomain, 1, message); }

unsigned readU16LE(const std::uint8_t* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

// NaN and +/-infinity limited like every stage result: NaN to 0, infinities to the
// nearer bound.
float limit01(float v) {
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

// A slider value limited to lo..hi; non-finite values give 0.
float finiteClamp(float v, float lo, float hi) {
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, lo, hi);
}

// Two blended tables at `base` + level for a slider value in -100..100 (five
// levels 50 apart).
QXColorTableStage twoTableStage(int base, float value) {
    const float x = finiteClamp((value + 100.0f) / 50.0f, 0.0f, 4.0f);
    const int i = std::min(int(std::floor(x)), 3);
    const float f = x - float(i);
    QXColorTableStage stage;
    stage.pairMode = true;
    stage.parts = {{base + i, 1.0f - f}, {base + i + 1, f}};
    return stage;
}

std::string& bundleDirectoryOverride() {
    static std::string directory;
    return directory;
}

std::string executableDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, std::size_t(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Only a regular file counts as the resource: a folder of that name is passed over.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// ------------------------------------------------------------------------------ decode

QXColorTablesRef QXDecodeColorTables(const void* bytes, std::size_t length, qx::Error* error) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (!data || length < 11 || std::memcmp(data, "CRT3", 4) != 0) {
        qx::fail(error, tablesError("调色数据头无效"));
        return nullptr;
    }
    const unsigned lattice = readU16LE(data + 4), count = readU16LE(data + 6), deltaScale = readU16LE(data + 8);
    if (lattice != unsigned(QXColorTableLatticeSize) || count != unsigned(QXColorTableCount) || deltaScale == 0) {
        qx::fail(error, tablesError("调色数据尺寸不兼容"));
        return nullptr;
    }
    // Room for twice the expected size: a longer payload is reported as a length
    // error, while a decompression bomb stops at the cap as a decoder error. A
    // decoder error is handed on as it stands: its description says what broke.
    qx::Error lzmaError;
    std::optional<ns::Bytes> payload =
        ns::lzmaDecompress(data + 10, length - 10, &lzmaError, 2 * QXColorTablesByteCount);
    if (!payload) {
        qx::fail(error, lzmaError.domain.empty() ? tablesError("调色数据解压长度错误") : lzmaError);
        return nullptr;
    }
    if (payload->size() != QXColorTablesByteCount) {
        qx::fail(error, tablesError("调色数据解压长度错误"));
        return nullptr;
    }

    // Each plane stores the steps of a running sum s (mod 256, read as signed 8-bit);
    // a node's channel is round(n x 255 / 16) + d x s, n its coordinate on that
    // channel's axis.
    int base[QXColorTableLatticeSize];
    for (int n = 0; n < QXColorTableLatticeSize; ++n) base[n] = int(std::lround(n * 255.0 / 16.0));
    auto tables = std::make_shared<QXColorTableData>(QXColorTablesByteCount);
    const std::uint8_t* in = payload->data();
    std::uint8_t* out = tables->data();
    const int d = int(deltaScale);
    for (int t = 0; t < QXColorTableCount; ++t) {
        for (int p = 0; p < 3; ++p) {
            const std::uint8_t* plane = in + std::size_t(t) * QXColorTableStride + std::size_t(p) * QXColorTableNodeCount;
            std::uint8_t* table = out + std::size_t(t) * QXColorTableStride;
            std::uint8_t sum = 0;
            for (int k = 0; k < QXColorTableNodeCount; ++k) {
                sum = std::uint8_t(sum + plane[k]);
                const int s = int(std::int8_t(sum));
                const int n = p == 0 ? k / (17 * 17) : p == 1 ? (k / 17) % 17 : k % 17;
                table[3 * std::size_t(k) + std::size_t(p)] = std::uint8_t(std::clamp(base[n] + d * s, 0, 255));
            }
        }
    }
    return tables;
}

// ------------------------------------------------------------------------------ sampling

QXColorTableColor QXSampleColorTable(const QXColorTableData& tables, int index, QXColorTableColor color) {
    if (index < 0) return color;
    if (index >= QXColorTableCount || tables.size() < QXColorTablesByteCount) return {0.0f, 0.0f, 0.0f};
    int cell[3];
    float frac[3];
    for (int c = 0; c < 3; ++c) {
        const float x = limit01(color[std::size_t(c)]) * 16.0f;
        cell[c] = std::min(int(std::floor(x)), 15);
        frac[c] = x - float(cell[c]);
    }
    const std::uint8_t* table = tables.data() + std::size_t(index) * QXColorTableStride;
    QXColorTableColor result{0.0f, 0.0f, 0.0f};
    for (int corner = 0; corner < 8; ++corner) {
        const int dr = (corner >> 2) & 1, dg = (corner >> 1) & 1, db = corner & 1;
        const float w = (dr ? frac[0] : 1.0f - frac[0]) * (dg ? frac[1] : 1.0f - frac[1]) *
                        (db ? frac[2] : 1.0f - frac[2]);
        const int k = ((cell[0] + dr) * 17 + (cell[1] + dg)) * 17 + (cell[2] + db);
        const std::uint8_t* node = table + 3 * std::size_t(k);
        for (int c = 0; c < 3; ++c) result[std::size_t(c)] += w * (float(node[c]) / 255.0f);
    }
    return result;
}

QXColorTableColor QXApplyColorTableStage(const QXColorTableData& tables, const QXColorTableStage& stage,
                                         QXColorTableColor color) {
    QXColorTableColor result{0.0f, 0.0f, 0.0f};
    if (stage.pairMode) {
        if (stage.parts.size() == 2) {
            const QXColorTableColor a = QXSampleColorTable(tables, stage.parts[0].index, color);
            const QXColorTableColor b = QXSampleColorTable(tables, stage.parts[1].index, color);
            const float w = stage.parts[1].weight;
            for (std::size_t c = 0; c < 3; ++c) result[c] = a[c] + (b[c] - a[c]) * w;
        }
    } else {
        for (const QXColorTablePart& part : stage.parts) {
            if (!(part.weight > 0.0f)) continue;
            const QXColorTableColor s = QXSampleColorTable(tables, part.index, color);
            for (std::size_t c = 0; c < 3; ++c) result[c] += part.weight * s[c];
        }
    }
    for (float& v : result) v = limit01(v);
    return result;
}

// ------------------------------------------------------------------------------ stages

QXColorTableStage QXWhiteBalanceStage(float temperature, float tint) {
    const float tx = finiteClamp((temperature + 100.0f) / 25.0f, 0.0f, 8.0f);
    const float ux = finiteClamp((tint + 100.0f) / 25.0f, 0.0f, 8.0f);
    const int i = std::min(int(std::floor(tx)), 7), j = std::min(int(std::floor(ux)), 7);
    const float ft = tx - float(i), fu = ux - float(j);
    const int base = 9 * i + j;
    QXColorTableStage stage;
    stage.parts = {{base, (1.0f - ft) * (1.0f - fu)},
                   {base + 1, (1.0f - ft) * fu},
                   {base + 9, ft * (1.0f - fu)},
                   {base + 10, ft * fu}};
    return stage;
}

std::vector<QXColorTableStage> QXHSLStages(const float hue[8], const float saturation[8], const float lightness[8]) {
    std::vector<QXColorTableStage> stages;
    const float* components[3] = {lightness, saturation, hue};
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 8; ++b) {
            const float x = finiteClamp(components[c][b], -100.0f, 100.0f);
            if (std::fabs(x) > 1e-6f) stages.push_back(twoTableStage(285 + 40 * c + 5 * b, x));
        }
    return stages;
}

std::vector<QXColorTableStage> QXGradingStages(const float values[14]) {
    // Regions as the values hold them: midtones, shadows, highlights, global.
    enum { kMid = 0, kShadow = 1, kHigh = 2, kGlobal = 3 };
    auto hueOf = [&](int region) { return values[3 * region]; };
    auto saturationOf = [&](int region) { return values[3 * region + 1]; };
    auto lightnessOf = [&](int region) { return values[3 * region + 2]; };
    const float blending = values[12], balance = values[13];

    std::vector<QXColorTableStage> stages;
    // Lightness sliders, table region r: 0 shadows, 1 midtones, 2 highlights, 3 global.
    const int lightnessOrder[4] = {kShadow, kMid, kHigh, kGlobal};
    for (int r = 0; r < 4; ++r) {
        const float l = lightnessOf(lightnessOrder[r]);
        if (std::fabs(l) > 1e-6f) stages.push_back(twoTableStage(743 + 5 * r, std::clamp(l, -100.0f, 100.0f)));
    }

    // Balance shifts wheel strength between shadows and highlights.
    const float f = finiteClamp(balance, -100.0f, 100.0f) / 100.0f;
    const float gainHigh = std::max(f < 0 ? 1.0f + 1.4f * f : 1.0f + 2.0f * f, 0.0f);
    const float gainShadow = std::max(f < 0 ? 1.0f - 1.2f * f : 1.0f - 1.4f * f, 0.0f);

    // Blending picks the blend sets of shadows and highlights (0 narrow .. 2 wide).
    float m = blending / 50.0f;
    if (!std::isfinite(m) || m < 0.0f) m = 0.0f;
    m = std::min(m, 2.0f);
    const int bi = std::min(int(std::floor(m)), 1);
    struct SetWeight {
        int set;
        float weight;
    };
    static constexpr int kSetBase[3] = {455, 527, 671};

    const int wheelOrder[4] = {kGlobal, kMid, kHigh, kShadow};
    for (int region : wheelOrder) {
        float saturation = saturationOf(region);
        if (!std::isfinite(saturation)) saturation = 0.0f;
        saturation = std::min(saturation, 100.0f);
        const float gain = region == kShadow ? gainShadow : region == kHigh ? gainHigh : 1.0f;
        const float v = gain * saturation;
        if (!(v > 1e-6f)) continue;

        const float hue = hueOf(region);
        float a = std::isfinite(hue) ? std::fmod(hue, 360.0f) / 30.0f : 0.0f;
        if (a < 0.0f) a += 12.0f;
        const float fa = std::floor(a);
        const int n = ((int(fa) % 12) + 12) % 12;
        const int sectors[2] = {n, (n + 1) % 12};
        const float sectorWeights[2] = {1.0f - (a - fa), a - fa};

        float level = v <= 25.0f ? v / 25.0f : v <= 50.0f ? 1.0f + (v - 25.0f) / 25.0f : 2.0f + (v - 50.0f) / 50.0f;
        level = std::clamp(level, 0.0f, 3.0f);
        const int li = std::min(int(std::floor(level)), 2);
        const int levels[2] = {li, li + 1};
        const float levelWeights[2] = {1.0f - (level - float(li)), level - float(li)};

        std::vector<SetWeight> sets;
        if (region == kShadow || region == kHigh)
            sets = {{bi, 1.0f - (m - float(bi))}, {bi + 1, m - float(bi)}};
        else
            sets = {{1, 1.0f}};
        // Region block inside a set: shadows +0, highlights +36, midtones +72, global +108.
        const int regionOffset = region == kShadow ? 0 : region == kHigh ? 36 : region == kMid ? 72 : 108;

        QXColorTableStage stage;
        for (const SetWeight& s : sets)
            for (int si = 0; si < 2; ++si)
                for (int lv = 0; lv < 2; ++lv) {
                    const int index =
                        levels[lv] == 0 ? -1 : kSetBase[s.set] + regionOffset + 3 * sectors[si] + levels[lv] - 1;
                    stage.parts.push_back({index, s.weight * sectorWeights[si] * levelWeights[lv]});
                }
        stages.push_back(std::move(stage));
    }
    return stages;
}

// ------------------------------------------------------------------------------ composition

std::vector<float> QXComposeColorTables(const QXColorTableData& tables, const std::vector<QXColorTableStage>& stages) {
    constexpr int N = QXColorTextureSize;
    std::vector<float> lattice(QXColorTextureFloatCount);
    float* out = lattice.data();
    // One blue slice per iteration; the slices write disjoint parts of the lattice.
    ns::parallelFor(std::size_t(N), [&](std::size_t z) {
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                QXColorTableColor c{float(x) / 32.0f, float(y) / 32.0f, float(z) / 32.0f};
                for (const QXColorTableStage& stage : stages) c = QXApplyColorTableStage(tables, stage, c);
                float* texel = out + ((z * N + std::size_t(y)) * N + std::size_t(x)) * 4;
                texel[0] = c[0];
                texel[1] = c[1];
                texel[2] = c[2];
                texel[3] = 1.0f;
            }
    });
    return lattice;
}

namespace {

// The white-balance composition of temperature and tint as the colour section
// gives them: each limited to -100..100 (non-finite as 0), and no stage at all at
// the centre, whose table only rounds the input to its 8-bit nodes.
std::vector<QXColorTableStage> whiteBalanceStages(float values[2]) {
    values[0] = finiteClamp(values[0], -100.0f, 100.0f);
    values[1] = finiteClamp(values[1], -100.0f, 100.0f);
    std::vector<QXColorTableStage> stages;
    if (std::fabs(values[0]) + std::fabs(values[1]) > 1e-6f) stages.push_back(QXWhiteBalanceStage(values[0], values[1]));
    return stages;
}

}  // namespace

std::vector<float> QXComposeWhiteBalance(const QXColorTableData& tables, float temperature, float tint) {
    float values[2] = {temperature, tint};
    return QXComposeColorTables(tables, whiteBalanceStages(values));
}

std::vector<float> QXComposeHSL(const QXColorTableData& tables, const float hue[8], const float saturation[8],
                                const float lightness[8]) {
    return QXComposeColorTables(tables, QXHSLStages(hue, saturation, lightness));
}

std::vector<float> QXComposeGrading(const QXColorTableData& tables, const float values[14]) {
    return QXComposeColorTables(tables, QXGradingStages(values));
}

// ------------------------------------------------------------------------------ loading

QXColorTablesLoad QXColorTables::loadTables(const std::string& bundleDirectory) {
    QXColorTablesLoad load;
    std::string path = bundleDirectory + "/" + kTablesFileName;
    if (!isRegularFile(path)) path = bundleDirectory + "/Resources/" + kTablesFileName;
    if (!isRegularFile(path)) {
        load.message = kMissingTablesMessage;
        return load;
    }
    qx::Error error;
    ns::ReadOptions options;
    options.maxSize = kMaxTablesFileSize;
    std::optional<ns::Bytes> data = ns::readFile(path, &error, options);
    if (data) load.tables = QXDecodeColorTables(*data, &error);
    if (!load.tables)
        load.message = error.localizedDescription.empty() ? std::string(kMissingTablesMessage)
                                                          : error.localizedDescription;
    return load;
}

void QXColorTables::setBundleDirectory(std::string directory) { bundleDirectoryOverride() = std::move(directory); }

std::string QXColorTables::bundleDirectory() {
    const std::string& overrideDirectory = bundleDirectoryOverride();
    return overrideDirectory.empty() ? executableDirectory() : overrideDirectory;
}

const QXColorTablesLoad& QXColorTables::sharedTables() {
    // Read once per process; a failure is kept for the life of the process too.
    static const QXColorTablesLoad load = [] { return loadTables(bundleDirectory()); }();
    return load;
}

std::string QXColorTables::lastError() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastError;
}

// ------------------------------------------------------------------------------ textures

QXColorTables::QXColorTables() = default;
QXColorTables::QXColorTables(QXColorTablesLoad tables) : m_injected(std::move(tables)) {}
QXColorTables::~QXColorTables() = default;

const QXColorTablesLoad& QXColorTables::tables() const { return m_injected ? *m_injected : sharedTables(); }

namespace {

std::string floatKey(const float* values, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(values), count * sizeof(float));
}

}  // namespace

std::shared_ptr<mtl::Texture> QXColorTables::whiteBalanceForDevice(mtl::Device& device, const QXUniforms& u) {
    float values[2] = {0.0f, 0.0f};
    if (u.colorSectionEnabled > 0.5f) {
        if (u.temperatureEnabled > 0.5f) values[0] = u.temperature;
        if (u.tintEnabled > 0.5f) values[1] = u.tint;
    }
    // The stages limit the values first, so the key holds the limited pair.
    const std::vector<QXColorTableStage> stages = whiteBalanceStages(values);
    return textureForDevice(device, "WhiteBalance", floatKey(values, 2), stages);
}

std::shared_ptr<mtl::Texture> QXColorTables::hslForDevice(mtl::Device& device, const QXUniforms& u) {
    float values[24] = {};
    if (u.hslSectionEnabled > 0.5f) {
        const QXFloat4* vectors[6] = {&u.hslHueA, &u.hslHueB, &u.hslSatA, &u.hslSatB, &u.hslLumA, &u.hslLumB};
        for (int i = 0; i < 6; ++i) {
            values[4 * i + 0] = vectors[i]->x;
            values[4 * i + 1] = vectors[i]->y;
            values[4 * i + 2] = vectors[i]->z;
            values[4 * i + 3] = vectors[i]->w;
        }
    }
    return textureForDevice(device, "HSL", floatKey(values, 24), QXHSLStages(values, values + 8, values + 16));
}

std::shared_ptr<mtl::Texture> QXColorTables::gradingForDevice(mtl::Device& device, const QXUniforms& u) {
    float values[14] = {};
    if (u.colorGradingSectionEnabled > 0.5f) {
        const float v[14] = {
            u.colorGradingHueSatA.x, u.colorGradingHueSatA.y, u.colorGradingLuma.x,   // midtones
            u.colorGradingHueSatA.z, u.colorGradingHueSatA.w, u.colorGradingLuma.y,   // shadows
            u.colorGradingHueSatB.x, u.colorGradingHueSatB.y, u.colorGradingLuma.z,   // highlights
            u.colorGradingGlobal.x,  u.colorGradingGlobal.y,  u.colorGradingGlobal.z, // global
            u.colorGradingBlending,  u.colorGradingBalance};
        std::copy(v, v + 14, values);
    }
    return textureForDevice(device, "ColorGrading", floatKey(values, 14), QXGradingStages(values));
}

std::shared_ptr<mtl::Texture> QXColorTables::textureForDevice(mtl::Device& device, const std::string& kind,
                                                              const std::string& key,
                                                              const std::vector<QXColorTableStage>& stages) {
    std::lock_guard<std::mutex> guard(m_lock);
    const CacheKey cacheKey{device.registryID(), kind, key};
    if (const auto hit = m_textures.find(cacheKey); hit != m_textures.end()) {
        m_order.erase(std::find(m_order.begin(), m_order.end(), cacheKey));
        m_order.push_back(cacheKey);
        // A hit is a success too: an earlier failure's message no longer applies.
        m_lastError.clear();
        return hit->second;
    }
    const QXColorTablesLoad& load = tables();
    if (!load.tables) {
        m_lastError = load.message;
        return nullptr;
    }
    const std::vector<float> lattice = QXComposeColorTables(*load.tables, stages);

    mtl::TextureDescriptor descriptor;
    descriptor.textureType = mtl::TextureType::Type3D;
    descriptor.pixelFormat = mtl::PixelFormat::RGBA32Float;
    descriptor.width = descriptor.height = descriptor.depth = QXColorTextureSize;
    descriptor.mipmapLevelCount = 1;
    descriptor.storageMode = mtl::StorageMode::Shared;
    descriptor.usage = mtl::TextureUsageShaderRead;
    std::shared_ptr<mtl::Texture> texture = device.newTexture(descriptor);
    if (!texture) {
        m_lastError = "无法创建调色 LUT 纹理";
        return nullptr;
    }
    std::string label = "Quilo调色 ";
    label += kind;
    texture->setLabel(std::move(label));
    constexpr std::size_t rowBytes = std::size_t(QXColorTextureSize) * 4 * sizeof(float);  // 528
    constexpr std::size_t sliceBytes = rowBytes * QXColorTextureSize;                     // 17,424
    texture->replaceRegion(mtl::Region::make3D(0, 0, 0, QXColorTextureSize, QXColorTextureSize, QXColorTextureSize), 0,
                           lattice.data(), rowBytes, sliceBytes);

    m_textures.emplace(cacheKey, texture);
    m_order.push_back(cacheKey);
    while (m_order.size() > kCacheCapacity) {
        m_textures.erase(m_order.front());
        m_order.erase(m_order.begin());
    }
    m_lastError.clear();
    return texture;
}

// ------------------------------------------------------------------------------ neutral colour

bool QXColorTables::neutralizeColor(QXColorTableColor color, float* temperature, float* tint) {
    const QXColorTablesRef& shared = sharedTables().tables;
    if (!shared) return false;
    for (float c : color)
        if (!(c > 1e-4f)) return false;
    if (!std::isfinite(color[0] + color[1] + color[2])) return false;

    auto score = [&](double t, double u) {
        const QXColorTableColor c =
            QXApplyColorTableStage(*shared, QXWhiteBalanceStage(float(t), float(u)), color);
        return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
    };
    double bestT = 0.0, bestU = 0.0;
    float best = score(0.0, 0.0);
    struct Pass {
        double radius, step;
    };
    static constexpr Pass kPasses[3] = {{100.0, 10.0}, {10.0, 2.0}, {2.0, 0.5}};
    for (const Pass& pass : kPasses) {
        const double centreT = bestT, centreU = bestU;
        const int steps = int(std::lround(2.0 * pass.radius / pass.step));
        for (int it = 0; it <= steps; ++it) {
            const double t = centreT - pass.radius + it * pass.step;
            if (std::fabs(t) > 100.0) continue;
            for (int iu = 0; iu <= steps; ++iu) {
                const double u = centreU - pass.radius + iu * pass.step;
                if (std::fabs(u) > 100.0) continue;
                const float s = score(t, u);
                if (s < best) {
                    best = s;
                    bestT = t;
                    bestU = u;
                }
            }
        }
    }
    if (temperature) *temperature = float(bestT);
    if (tint) *tint = float(bestU);
    return true;
}

// ------------------------------------------------------------------------------ primaries

namespace {

using qx::Mat3;

constexpr Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

void storeColumns(QXUniforms* u, const Mat3& m) {
    QXFloat4* columns[3] = {&u->primariesM0, &u->primariesM1, &u->primariesM2};
    for (int c = 0; c < 3; ++c) *columns[c] = {float(m[0][c]), float(m[1][c]), float(m[2][c]), 0.0f};
}

}  // namespace

void QXColorTables::fillPrimaries(QXUniforms* uniforms) {
    if (!uniforms) return;
    const double hues[3] = {uniforms->redPrimaryHue, uniforms->greenPrimaryHue, uniforms->bluePrimaryHue};
    const double sats[3] = {uniforms->redPrimarySaturation, uniforms->greenPrimarySaturation,
                            uniforms->bluePrimarySaturation};
    double total = 0.0;
    for (int k = 0; k < 3; ++k) total += std::fabs(hues[k]) + std::fabs(sats[k]);
    if (!(total >= 1e-6)) {
        storeColumns(uniforms, kIdentity);
        return;
    }

    // sRGB (D65) linear RGB -> XYZ, columns the primaries.
    const Mat3 srgbToXYZ = {{{0.4124564, 0.3575761, 0.1804375},
                             {0.2126729, 0.7151522, 0.0721750},
                             {0.0193339, 0.1191920, 0.9503041}}};
    const double r2 = std::sqrt(2.0), r6 = std::sqrt(6.0);
    // Chroma plane through the grey axis: e1, e2 orthonormal and orthogonal to (1,1,1).
    const double e1[3] = {1.0 / r2, -1.0 / r2, 0.0}, e2[3] = {-1.0 / r6, -1.0 / r6, 2.0 / r6};
    const double position[3][2] = {{1.0 / r2, -1.0 / r6}, {-1.0 / r2, -1.0 / r6}, {0.0, 2.0 / r6}};

    // Hue: rotate each primary about the grey axis (30 degrees per 100), then keep
    // D65 white by rescaling the rotated primaries.
    Mat3 m = kIdentity;
    Mat3 p{};
    for (int k = 0; k < 3; ++k) {
        const double theta = hues[k] / 100.0 * 0.52359873;
        const double x = position[k][0], y = position[k][1];
        const double xr = x * std::cos(theta) + y * std::sin(theta), yr = -x * std::sin(theta) + y * std::cos(theta);
        double rgb[3];
        for (int c = 0; c < 3; ++c) rgb[c] = 1.0 / 3.0 + xr * e1[c] + yr * e2[c];
        for (int row = 0; row < 3; ++row)
            p[row][k] = srgbToXYZ[row][0] * rgb[0] + srgbToXYZ[row][1] * rgb[1] + srgbToXYZ[row][2] * rgb[2];
    }
    const double detP = qx::determinant(p);
    if (std::fabs(detP) > 1e-10) {
        const Mat3 pInv = qx::inverse(p, detP);
        const double white[3] = {0.95047, 1.0000001, 1.08883};
        double s[3];
        for (int k = 0; k < 3; ++k) s[k] = pInv[k][0] * white[0] + pInv[k][1] * white[1] + pInv[k][2] * white[2];
        if (s[0] > 0.01 && s[1] > 0.01 && s[2] > 0.01) {
            for (int row = 0; row < 3; ++row)
                for (int k = 0; k < 3; ++k) p[row][k] *= s[k];
            m = qx::multiply(qx::inverse(srgbToXYZ), p);
        }
    }

    // Saturation: stretch each primary's direction away from grey.
    double sk[3];
    bool anySaturation = false;
    for (int k = 0; k < 3; ++k) {
        sk[k] = sats[k] / 100.0 * 0.55;
        anySaturation = anySaturation || std::fabs(sk[k]) > 1e-6;
    }
    if (anySaturation) {
        for (int k = 0; k < 3; ++k) {
            double d[3] = {-1.0 / 3.0, -1.0 / 3.0, -1.0 / 3.0};
            d[k] += 1.0;
            const double len2 = std::max(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1e-8);
            Mat3 a = kIdentity;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) a[i][j] += sk[k] / len2 * d[i] * d[j];
            m = qx::multiply(m, a);
        }
    }

    // Limit: pull a matrix far from the identity back toward it.
    double dev = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) dev = std::max(dev, std::fabs(m[i][j] - kIdentity[i][j]));
    if (dev > 0.6) {
        double w = (dev - 0.6) / 0.4;
        w = std::isfinite(w) ? std::clamp(w, 0.0, 1.0) : 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = (1.0 - w) * m[i][j] + w * kIdentity[i][j];
    }
    // Infinite slider values would otherwise reach the shader as a NaN matrix.
    for (const auto& row : m)
        for (double v : row)
            if (!std::isfinite(v)) m = kIdentity;
    storeColumns(uniforms, m);
}
