// SPDX-License-Identifier: Apache-2.0
// QXColorTables: the colour tables behind white balance, the HSL mixer and the
// colour grading (lightness sliders and colour wheels).
//
// The bundle's "QuiloColorTables.bin" holds 763 tables of 17 x 17 x 17 RGB nodes
// (8 bits per channel, delta coded per plane, LZMA compressed). It is decoded once
// per process. A grade is a list of stages, each a weighted blend of tables; the
// stages are composed into a 33 x 33 x 33 RGBA float lattice, uploaded as a 3D
// texture and cached per device and exact values (the last twelve).
//
// Table index map:
//   0..80     white balance: 9i + j, temperature step i, tint step j (25 apart, -100..100)
//   285..404  HSL mixer: 285 + 40c + 5b + k (c 0 lightness, 1 saturation, 2 hue;
//             band b red, orange, yellow, green, cyan, blue, purple, magenta;
//             level k for -100, -50, 0, 50, 100)
//   455..742  colour wheels: set base 455 / 527 / 671, region shadows +0,
//             highlights +36, midtones +72, global +108, + 3 x sector (30 degrees
//             apart) + saturation level - 1 (25, 50, 100)
//   743..762  lightness sliders: 743 + 5r + k (shadows, midtones, highlights, global)
//   other indices are never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"

inline constexpr const char* QXColorTablesErrorDomain = "com.quilo.color.tables";

inline constexpr int QXColorTableLatticeSize = 17;
inline constexpr int QXColorTableCount = 763;
inline constexpr int QXColorTableNodeCount = 17 * 17 * 17;                         // 4913
inline constexpr std::size_t QXColorTableStride = 3 * 17 * 17 * 17;                // 14,739 bytes
inline constexpr std::size_t QXColorTablesByteCount = QXColorTableStride * 763;    // 11,245,857
inline constexpr int QXColorTextureSize = 33;
inline constexpr std::size_t QXColorTextureFloatCount = 33 * 33 * 33 * 4;          // RGBA per texel
inline constexpr std::size_t QXColorTextureByteCount = QXColorTextureFloatCount * 4;  // 574,992

// The decoded tables, one immutable block: table t at t x 14739, node
// k = (r x 17 + g) x 17 + b at 3k, three bytes R, G, B.
using QXColorTableData = std::vector<std::uint8_t>;
using QXColorTablesRef = std::shared_ptr<const QXColorTableData>;

// An RGB colour, each channel nominally 0..1.
using QXColorTableColor = std::array<float, 3>;

// One blend step of a composition. Sum mode: the sum of weight x sample over the
// parts whose weight is above 0. Pair mode (exactly two parts): first + (second -
// first) x the second part's weight. Index -1 stands for the input colour itself.
// After every stage the colour is limited to 0..1 (NaN becomes 0).
struct QXColorTablePart {
    int index = -1;
    float weight = 0;
};
struct QXColorTableStage {
    std::vector<QXColorTablePart> parts;
    bool pairMode = false;
};

// Decodes a colour-table file. nullptr with an error of domain
// "com.quilo.color.tables", code 1, when the header, the sizes or the payload's
// expanded length are wrong; a failure of the LZMA decoder itself is returned as
// the decoder's own error.
QXColorTablesRef QXDecodeColorTables(const void* bytes, std::size_t length, qx::Error* error);
inline QXColorTablesRef QXDecodeColorTables(const ns::Bytes& data, qx::Error* error) {
    return QXDecodeColorTables(data.data(), data.size(), error);
}

// Trilinear sample of table `index` at `color` (limited to 0..1). Index -1 returns
// the colour unchanged, an index above 762 black.
QXColorTableColor QXSampleColorTable(const QXColorTableData& tables, int index, QXColorTableColor color);
// Runs `color` through one stage, including the limit to 0..1.
QXColorTableColor QXApplyColorTableStage(const QXColorTableData& tables, const QXColorTableStage& stage,
                                         QXColorTableColor color);

// Stage builders.
QXColorTableStage QXWhiteBalanceStage(float temperature, float tint);
std::vector<QXColorTableStage> QXHSLStages(const float hue[8], const float saturation[8], const float lightness[8]);
// values: hue, saturation, lightness for midtones, shadows, highlights and global,
// then blending and balance.
std::vector<QXColorTableStage> QXGradingStages(const float values[14]);

// Composes the 33 x 33 x 33 RGBA lattice (red fastest, then green, then blue;
// alpha 1): texel (x, y, z) is the graded colour of (x/32, y/32, z/32). The three
// tool composers give the lattices their textures hold for the same values
// (white balance: temperature and tint limited to -100..100, the identity at 0, 0).
std::vector<float> QXComposeColorTables(const QXColorTableData& tables, const std::vector<QXColorTableStage>& stages);
std::vector<float> QXComposeWhiteBalance(const QXColorTableData& tables, float temperature, float tint);
std::vector<float> QXComposeHSL(const QXColorTableData& tables, const float hue[8], const float saturation[8],
                                const float lightness[8]);
std::vector<float> QXComposeGrading(const QXColorTableData& tables, const float values[14]);

// Outcome of loading the bundle's colour-table file: the tables, or the message of
// why they are missing.
struct QXColorTablesLoad {
    QXColorTablesRef tables;
    std::string message;
};

namespace mtl {
class Device;
class Texture;
}  // namespace mtl

// Composes and caches the colour-table textures of one renderer: 3D, RGBA32Float,
// 33 x 33 x 33, shared storage, shader read. The last twelve compositions are kept,
// keyed by device registry id, kind and the exact values.
class QXColorTables {
public:
    // Uses the process's tables (sharedTables()).
    QXColorTables();
    // Uses the given tables or failure instead (tests of both outcomes).
    explicit QXColorTables(QXColorTablesLoad tables);
    QXColorTables(const QXColorTables&) = delete;
    QXColorTables& operator=(const QXColorTables&) = delete;
    ~QXColorTables();

    static constexpr std::size_t kCacheCapacity = 12;

    // White balance (kind "WhiteBalance") from temperature and tint of the colour
    // section; HSL mixer (kind "HSL") from its eight hue, saturation and lightness
    // values; colour grading (kind "ColorGrading") from its 14 values. Sections that
    // are off compose as all zero. Null on failure, with lastError() saying why.
    std::shared_ptr<mtl::Texture> whiteBalanceForDevice(mtl::Device& device, const QXUniforms& uniforms);
    std::shared_ptr<mtl::Texture> hslForDevice(mtl::Device& device, const QXUniforms& uniforms);
    std::shared_ptr<mtl::Texture> gradingForDevice(mtl::Device& device, const QXUniforms& uniforms);
    // The cached composition behind the three: `key` holds the exact values the
    // stages were built from.
    std::shared_ptr<mtl::Texture> textureForDevice(mtl::Device& device, const std::string& kind,
                                                   const std::string& key, const std::vector<QXColorTableStage>& stages);

    // The message of the last failed texture request; empty after a success.
    std::string lastError() const;

    // Writes the primaries matrix (primariesM0..M2) of `uniforms` from its six
    // primary hue and saturation values.
    static void fillPrimaries(QXUniforms* uniforms);
    // The temperature and tint within -100..100 that make `color` most neutral
    // through the white-balance tables. False when the tables are missing, a
    // channel is at most 1e-4, or the colour is not finite; the outputs are then
    // left alone. Either output may be null.
    static bool neutralizeColor(QXColorTableColor color, float* temperature, float* tint);

    // The process's tables, loaded on first use (once per process, thread-safe):
    // "QuiloColorTables.bin" in the bundle folder, or in its "Resources" folder.
    static const QXColorTablesLoad& sharedTables();
    // Loads from an explicit bundle folder, without touching the process's tables.
    static QXColorTablesLoad loadTables(const std::string& bundleDirectory);
    // The bundle folder searched by sharedTables(): by default the folder of the
    // running executable (the bundle's executables sit beside Resources/). Takes
    // effect only before the first load; test programs point it at the build's
    // bundle.
    static void setBundleDirectory(std::string directory);
    // The bundle folder in use: the one set above, else the executable's folder.
    static std::string bundleDirectory();

private:
    struct CacheKey {
        std::uint64_t registryID;
        std::string kind;
        std::string key;
        bool operator<(const CacheKey& o) const {
            if (registryID != o.registryID) return registryID < o.registryID;
            if (kind != o.kind) return kind < o.kind;
            return key < o.key;
        }
        bool operator==(const CacheKey& o) const { return registryID == o.registryID && kind == o.kind && key == o.key; }
    };

    const QXColorTablesLoad& tables() const;

    std::optional<QXColorTablesLoad> m_injected;
    mutable std::mutex m_lock;
    std::map<CacheKey, std::shared_ptr<mtl::Texture>> m_textures;
    std::vector<CacheKey> m_order;  // oldest first
    std::string m_lastError;
};
