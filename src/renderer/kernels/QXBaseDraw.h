// SPDX-License-Identifier: Apache-2.0
// What one draw of the base pass grades with, made once per draw and read by
// every span: the table and stage plans, the draw's tables, masks and
// local-contrast planes, the lookups grouped into runs, and the instruction-set
// form of everything the blocks call out of line (Forms). In: the draw's
// bindings (Draw: source, LUT list, uniforms, whites statistic, stage range,
// masks, spider samples); out: DrawGrade, read by the row loop (QXBaseShade.h).
// Also the source reading of a span and the calls into the stage maths and the
// mask limit.
//
// Bindings (fragment): texture 0 the prepared input; 1..9 the LUT list (input,
// look0..look4, HSL, white balance, grading); 10 and 11 (segment passes) the
// skin reference and the original; buffer 0 the uniforms, 1 the whites
// statistic, 2 the black-and-white record, 3 the uniforms without black and
// white, 4 the spider samples, 5 their counts, 6 and 7 (masked and segment) the
// mask buffer and header, 8 (segment) the stage range, 9 and 10 (when a
// local-contrast slider is active) the planes built before the draw, 12 (with
// the spider) the warp's record of the samples (QXSpiderWarp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStagePlans.h"
#include "renderer/QXBaseStages.h"
#include "renderer/QXLocalContrastPlanes.h"
#include "renderer/QXLocalPlanesMath.h"
#include "renderer/QXToolMask.h"
#include "renderer/kernels/QXBaseLookups.h"
#include "renderer/kernels/QXBaseSpider.h"
#include "renderer/kernels/QXMaskWeights.h"

namespace qx::base {

using namespace mtl;
using f32x8 = mtl::rows::f32x8;
using rows::Pixels8;
namespace weights = qx::maskweights;
using Stage = QXBaseStage;
using Slot = QXBaseLUT;

// A table stage and its LUT slot, both fixed at compile time from the stage
// alone (QXStageLUT), so that no stage can be given another stage's table.
template <Stage S> struct TableStage {
    static constexpr Stage stage = S;
    static constexpr Slot slot = QXStageLUT(S);
};

inline int texelIndex(float c, int size) {
    const float f = std::floor(c * float(size));
    return f != f || f < 0.0f ? 0 : (f >= float(size) ? size - 1 : int(f));
}

// Where a span reads its source: when the texture coordinate steps one texel per
// pixel along the row (every draw of the pass: the destination is the source or
// a window of it), the span reads one run of neighbours from (x, y) on.
struct SourceRun {
    bool straight = false;
    int x = 0, y = 0;
};

inline SourceRun sourceRun(const FragmentRow& row, const pixels<access::read>& src) {
    const int w = int(src.get_width()), h = int(src.get_height());
    const SpanSetup& s = row.setup;
    SourceRun run;
    if (s.u[2] != 0.0 || s.v[1] != 0.0 || std::fabs(s.u[1] * double(w) - 1.0) > 1e-9) return run;
    run.x = texelIndex(row.u(row.x0), w);
    run.y = texelIndex(row.v(row.x0), h);
    const int last = texelIndex(row.u(row.x1 - 1), w);
    run.straight = last - run.x == int(row.x1 - 1 - row.x0) && last < w;
    return run;
}

// The source pixels under [x, x + n) of the row: one block load on a straight
// run, else the texel under each pixel's texture coordinate (clamped to the
// texture), gathered pixel by pixel.
inline void loadSource(const FragmentRow& row, const pixels<access::read>& src, const SourceRun& run, uint x, uint n,
                Pixels8& p) {
    if (run.straight) {
        p = src.load(uint(run.x) + (x - row.x0), uint(run.y), n);
        return;
    }
    const int w = int(src.get_width()), h = int(src.get_height());
    p = Pixels8{};
    for (uint i = 0; i < n; ++i) {
        const Pixels8 one = src.load(uint(texelIndex(row.u(x + i), w)), uint(texelIndex(row.v(x + i), h)), 1);
        p.r[i] = one.r[0];
        p.g[i] = one.g[0];
        p.b[i] = one.b[0];
        p.a[i] = one.a[0];
    }
}

inline void primaries(const QXUniforms& u, Pixels8& p) {
    const QXFloat4 &m0 = u.primariesM0, &m1 = u.primariesM1, &m2 = u.primariesM2;
    const f32x8 r = p.r, g = p.g, b = p.b;
    p.r = m0.x * r + m1.x * g + m2.x * b;
    p.g = m0.y * r + m1.y * g + m2.y * b;
    p.b = m0.z * r + m1.z * g + m2.z * b;
}

using LUTList = const texture3d<float>* const[QXBaseLUTCount];

// Whether arithmetic stage s changes a colour under the plan (`local`: the
// local-contrast planes are bound); the others pass every colour through.
inline bool arithmeticActive(const qx::base::BaseStagePlan& m, int s, bool local, bool visualizeSkin) {
    switch (Stage(s)) {
        case Stage::tone: return !m.tone.neutral || local;
        case Stage::curves: return !m.curves.neutral;
        case Stage::levels: return !m.levels.neutral;
        case Stage::balance: return !m.balance.neutral;
        case Stage::chroma: return !m.chroma.neutral;
        case Stage::blackWhite: return !m.blackWhite.neutral;
        case Stage::skin: return !m.skin.neutral || visualizeSkin;
        default: return false;
    }
}

// The texel of `src` under pixel x of a row that is not one straight run (what
// loadSource reads there; a straight run's texels follow its first).
inline void texelAt(const FragmentRow& row, const pixels<access::read>& src, uint x, int& tx, int& ty) {
    tx = texelIndex(row.u(x), int(src.get_width()));
    ty = texelIndex(row.v(x), int(src.get_height()));
}

// The local-contrast planes the pass built for the draw from the original
// reference (buffer 9, their setup bytes buffer 10; see QXLocalContrastPlanes.h),
// read at the texel under each pixel and held to the planes' extent: the gain
// plane when a blur was built (texture or clarity), the haze plane when the haze
// estimate was (a plane the build left out is not read). A draw without them (or
// with buffers too short for their setup) has no local contrast.
class LocalPlanesView {
public:
    static std::optional<LocalPlanesView> of(const ArgumentTable& t) {
        const BoundBuffer &planes = t.buffers[QXLocalPlanesBuffer], &setup = t.buffers[QXLocalPlanesSetupBuffer];
        if (!planes.bytes || !setup.bytes || setup.length < sizeof(qx::base::LocalPlanesSetup)) return std::nullopt;
        LocalPlanesView v;
        std::memcpy(&v.m_s, setup.bytes, sizeof v.m_s);
        v.m_count = std::size_t(v.m_s.width) * std::size_t(v.m_s.height);
        if (v.m_count == 0 || planes.length / sizeof(float) / qx::base::kLocalPlanes < v.m_count) return std::nullopt;
        const float* all = static_cast<const float*>(planes.bytes);
        v.m_gain = v.m_s.small || v.m_s.middle ? all + qx::base::kGainPlane * v.m_count : nullptr;
        v.m_haze = v.m_s.dark ? all + qx::base::kHazePlane * v.m_count : nullptr;
        return v;
    }

    // The view under pixels tx, ty (n of them; `straight`: one run along a row).
    void read(const int (&tx)[8], const int (&ty)[8], uint n, bool straight, qx::base::LocalSample<f32x8>& s) const {
        const int w = int(m_s.width), h = int(m_s.height);
        // A full straight block inside the planes: eight neighbours of one plane row,
        // read whole.
        if (straight && n == rows::kBlock && tx[0] >= 0 && tx[0] + 8 <= w && ty[0] >= 0 && ty[0] < h) {
            const std::size_t at = std::size_t(ty[0]) * m_s.width + std::size_t(tx[0]);
            // The gain plane was written by the band kernel before the draw and has
            // left the nearer caches (its reads waited on it): each block asks for
            // what the block a few on reads (at the plane's end, the start of the
            // next plane in the buffer). The haze plane's reads did not wait.
            if (m_gain) {
                std::memcpy(&s.gain, m_gain + at, sizeof(f32x8));
                __builtin_prefetch(m_gain + at + kPlanesAhead);
            }
            if (m_haze) std::memcpy(&s.haze, m_haze + at, sizeof(f32x8));
            return;
        }
        for (uint i = 0; i < n; ++i) {
            const std::size_t at =
                std::size_t(std::clamp(ty[i], 0, h - 1)) * m_s.width + std::size_t(std::clamp(tx[i], 0, w - 1));
            if (m_gain) s.gain[i] = m_gain[at];
            if (m_haze) s.haze[i] = m_haze[at];
        }
    }

private:
    static constexpr std::size_t kPlanesAhead = 4 * rows::kBlock;  // values, four blocks on
    qx::base::LocalPlanesSetup m_s;
    std::size_t m_count = 0;
    const float* m_gain = nullptr;
    const float* m_haze = nullptr;
};

// The masks of a masked or segment draw. Each base tool's masks (entries whose
// type is the tool's index) limit that tool's stages: the colour after such a
// stage is the mix of its colour before and after by the masks' weight, as the
// masked blend mixes a tool's before and after images (sRGB encoding; weights
// 0 and 1 keep either side exactly; a colour the stage left unchanged stays
// bit for bit). Colour qualifiers read the stage's input (source stage 0), the
// original reference (1) or the stage's output (2). The face entries give the
// skin stage its face weight while header word 6 admits them.
class StageMasks {
public:
    static constexpr std::size_t kMaxEntries = 256;

    StageMasks(const QXToolMaskEntry* entries, std::size_t capacity, const QXMaskHeader& header, uint width,
               uint height)
        : m_entries(entries), m_header(header), m_width(float(width)), m_height(float(height)) {
        m_count = std::min<std::size_t>({header.count, capacity, kMaxEntries});
        const bool faces = header.faces == 1;
        for (std::size_t k = 0; k < m_count; ++k) {
            const std::int32_t type = entries[k].type;
            if (QXIsFaceType(type)) {
                if (!faces) continue;
                m_faces = true;
            } else if (type >= 0 && type < 32) {
                m_tools |= 1u << type;
            } else {
                continue;
            }
            m_frames[k] = weights::frameOf(entries[k]);
        }
    }

    bool limits(int tool) const { return tool >= 0 && (m_tools >> tool & 1u) != 0; }
    bool hasFaces() const { return m_faces; }
    // Whether any entry limits a stage at all (a draw whose masks limit nothing
    // runs as an unmasked one).
    bool limitsAny() const { return m_tools != 0 || m_faces; }

    // Normalised image positions of the block's pixels from their source texels.
    void positions(const int (&tx)[8], const int (&ty)[8], uint n, f32x8& px, f32x8& py) const {
        px = f32x8{}, py = f32x8{};
        for (uint i = 0; i < n; ++i) {
            px[i] = m_header.originU + (float(tx[i]) + 0.5f) / m_width * m_header.extentU;
            py[i] = m_header.originV + (float(ty[i]) + 0.5f) / m_height * m_header.extentV;
        }
    }

    // The combined weight of one tool's masks (1 when it has none).
    void weight(int tool, const f32x8& px, const f32x8& py, weights::StageColours& colours, f32x8& out) const {
        weights::Combiner combined;
        for (std::size_t k = 0; k < m_count; ++k) {
            if (m_entries[k].type != tool) continue;
            f32x8 w;
            weights::entryWeight(m_entries[k], m_frames[k], px, py, colours, w);
            combined.add(w, m_entries[k].combine);
        }
        out = combined.any ? combined.weight : weights::kOne;
        rows::saturate(out);
    }

    // The skin stage's face weight: each face code's coverage is the largest of
    // its entries; 1 when the frame has no face entries.
    void faceWeight(const f32x8& px, const f32x8& py, weights::StageColours& colours, f32x8& out) const {
        if (!m_faces) {
            out = weights::kOne;
            return;
        }
        f32x8 ellipse{}, contour{}, features{};
        for (std::size_t k = 0; k < m_count; ++k) {
            const std::int32_t type = m_entries[k].type;
            f32x8* slot = type == QXFaceEllipseType ? &ellipse
                          : type == QXFaceContourType ? &contour
                          : type == QXFaceFeatureType ? &features
                                                      : nullptr;
            if (!slot) continue;
            f32x8 w;
            weights::entryWeight(m_entries[k], m_frames[k], px, py, colours, w);
            weights::raise(*slot, w);
        }
        qx::base::faceWeight(ellipse, contour, features, out);
    }

private:
    const QXToolMaskEntry* m_entries;
    QXMaskHeader m_header;
    float m_width, m_height;
    std::size_t m_count = 0;
    std::uint32_t m_tools = 0;
    bool m_faces = false;
    weights::EntryFrame m_frames[kMaxEntries];
};

// The base tool whose masks limit each stage, in stage order.
struct StageTool {
    Stage stage;
    const char* tool;
};
inline constexpr StageTool kStageTools[] = {
    {Stage::inputLUT, "primary"},      {Stage::primaries, "primaries"}, {Stage::tone, "base"},
    {Stage::curves, "curve"},          {Stage::levels, "levels"},       {Stage::balance, "balance"},
    {Stage::hsl, "hsl"},               {Stage::grading, "grading"},     {Stage::chroma, "base"},
    {Stage::blackWhite, "blackwhite"}, {Stage::looks, "look"},          {Stage::skin, "skin"},
};
static_assert([] {
    if (int(sizeof kStageTools / sizeof kStageTools[0]) != QXBaseStageCount) return false;
    for (int i = 0; i < QXBaseStageCount; ++i)
        if (kStageTools[i].stage != Stage(i)) return false;
    return true;
}());

// The tool-type index of each stage's base tool, and of the spider's.
struct StageTools {
    int stage[QXBaseStageCount];
    int spider;
    int of(Stage s) const { return stage[QXStageIndex(s)]; }
};
inline const StageTools& stageTools() {
    static const StageTools tools = [] {
        StageTools t{};
        for (const StageTool& entry : kStageTools) t.stage[QXStageIndex(entry.stage)] = QXToolTypeIndex(entry.tool);
        t.spider = QXToolTypeIndex("spider");
        return t;
    }();
    return tools;
}

// What one draw grades with, made once per draw (see DrawGrade).
struct LimitCall;
struct StagesCall;
struct StagesPairCall;

// The instruction-set forms of everything the blocks call out of line: each is
// compiled once portable and once for AVX2 with FMA and F16C
// (QXKernels+BaseStages*.cpp, QXKernels+BaseShade*.cpp). One of the two tables
// is chosen once per draw, where its grade is prepared (prepareGrade, by the
// form of the fragment the CPU-feature dispatch picked for the draw), and every
// block of the draw calls through it. Both forms give the same bits.
struct Forms {
    void (*stages)(const StagesCall& c);
    void (*stagesPair)(const StagesPairCall& c);
    void (*limit)(const LimitCall& c);
    void (*lookup)(const Table& table, Pixels8& p, float strength);
    void (*lookupChainPair)(const Table* const* tables, const float* strengths, int count, Pixels8& a, Pixels8& b,
                            int handOut, f32x8 (*colour)[3]);
    void (*lookupChainFour)(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[4],
                            int handOut, f32x8 (*colour)[3]);
    void (*spider)(Pixels8& p, uint n, const SpiderMesh& mesh, float mix);
    void (*spiderPair)(Pixels8& p0, uint n0, Pixels8& p1, uint n1, const SpiderMesh& mesh, float mix);
    void (*spiderFour)(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix);
};

// How a draw's blocks go through the grade (BlockRoute::path).
enum class BlockPath : std::uint8_t {
    // No stage runs: no table stage, no arithmetic stage that changes a colour,
    // and not the skin stage's last step for face-only protection without faces
    // (which turns -0 into +0 and infinities into NaN, so it is not a
    // pass-through). The draw hands its blocks on as it read them.
    idle,
    // One block at a time through gradeBlock: a draw with face entries, the skin
    // preview or a bound skin reference, which only a block graded alone has.
    single,
    // Two blocks at a time through gradePair.
    pairs,
    // As pairs, but the paired grade is its lattice lookups alone, then at most
    // the skin step of face-only protection without faces: no primaries, no
    // arithmetic stage, no masks. Four blocks then go through it at once
    // (gradeFourLookups).
    lookups,
};

// The way the draw's blocks take through the row loop and the grade, decided once
// per draw (routeOf, from the prepared grade) and read by the loop and the blocks.
struct BlockRoute {
    BlockPath path = BlockPath::single;
    // The spider warp is left to the caller, which runs it on two or four blocks
    // at once (see spiderPair); not when the spider tool's masks limit it.
    bool pairedSpider = false;
    // Blocks need their source texels (local planes, masks, skin reference); an
    // idle draw reads none.
    bool texels = false;
    // The bound skin reference is read: the run starts after stage 5 (balance)
    // and covers the skin stage.
    bool readsSkinReference = false;
    // The span reads one run of its source row (DrawGrade::straight's route).
    bool straight = false;

    // Blocks go through gradePair, two (or four) at a time.
    bool paired() const { return path == BlockPath::pairs || path == BlockPath::lookups; }
    // Four full blocks a turn: their lookups four at once, or two pairs whose
    // spider warp the loop runs on all four.
    bool fours() const { return path == BlockPath::lookups || (path == BlockPath::pairs && pairedSpider); }
};

struct Grade {
    QXBaseTablePlan tables;       // the LUT, matrix and table stages
    const Table* lookups[QXBaseLUTCount] = {};  // the tables `tables` uses, by LUT slot (see table, look)
    // The draw's lattice lookups in the order gradePair runs them, with their
    // strengths, grouped into runs (see lookupRuns): by LUT index, runAt is where
    // a lookup stands in runTables, and runLength how many lookups from there its
    // call runs (0: an earlier call of its run does it).
    const Table* runTables[QXBaseLUTCount] = {};
    float runStrengths[QXBaseLUTCount] = {};
    std::uint8_t runAt[QXBaseLUTCount] = {};
    std::uint8_t runLength[QXBaseLUTCount] = {};
    // The run whose call hands out the skin stage's reference, by the LUT index
    // of its first lookup (-1: none; the pair's grade copies the colour between
    // its steps), and after how many of its lookups (see lookupRuns).
    int skinRun = -1;
    int skinAfter = 0;
    bool anyLook = false;
    std::uint32_t looks = 0;         // bit i: look LUT i runs
    std::uint32_t activeStages = 0;  // bit s: active[s]
    std::uint32_t splitStages = 0;   // bit s: active[s] and its tool's masks limit it
    qx::base::BaseStagePlan math;  // the arithmetic stages
    bool active[QXBaseStageCount] = {};  // arithmetic stages that change a colour (see arithmeticActive)
    bool divide = false, halfWorking = false;  // the draw un-premultiplies its source (QXDrawSource)
    // The source holds the host's light and a colour stage runs: the blocks go into
    // the stages' code values before the first colour stage and back into light
    // after the last (QXDrawSource::light). `cameraCodes`: the camera input LUT
    // opens the draw and reads the file's code values (toSRGBCode) instead.
    bool encode = false, cameraCodes = false;
    // The target's largest finite value and its negation in every lane (its span
    // sets them): the light of a graded colour is held within them (see
    // blockToLight), read from here rather than broadcast again for every block.
    f32x8 lightTop = f32x8{} + 3.40282347e38f, lightBottom = f32x8{} - 3.40282347e38f;
    bool halfLight = false;  // the hold is the half range whatever the target (QXDrawSource::halfLight)
    int first = 0, last = QXBaseStageCount - 1;
    bool visualizeSkin = false;
    bool skinWithoutFaces = false;  // skin protection limited to faces in a draw without face entries
    const LocalPlanesView* local = nullptr;               // the local-contrast planes, when active
    const pixels<access::read>* skinReference = nullptr;  // the colour after stage 5, when it starts before this run
    const StageMasks* masks = nullptr;                    // masked and segment draws
    SpiderMesh spider;                                    // the mesh as the warp reads it
    const pixels<access::read>* original = nullptr;       // what qualifiers on the original read (null: the input)
    const Forms* forms = nullptr;                         // the instruction-set form of the draw (see Forms)
    // Above 0: the black-and-white mix, formed from two branches (see gradeBlock);
    // the stage plan then holds black and white at full strength.
    float blackWhiteBranches = 0.0f;
    BlockRoute route;  // how the blocks go through the grade (see routeOf)

    // The table of table stage S (its slot by QXStageLUT), and look LUT i.
    template <Stage S> const Table& table() const { return *lookups[QXLUTIndex(TableStage<S>::slot)]; }
    const Table& look(int i) const { return *lookups[QXLUTIndex(QXLookLUT(i))]; }
    bool covers(Stage s) const { return first <= QXStageIndex(s) && QXStageIndex(s) <= last; }
};

// Where the masks of a block are read: the pixels' image positions and the
// original's colours, filled the first time some mask needs them.
struct BlockPlace {
    explicit BlockPlace(const Pixels8& block) : input(block) {}
    const Pixels8& input;  // the block as the draw read it: the original of a whole pass
    bool placed = false;
    f32x8 px, py;        // set by placeBlock
    Pixels8 original;
};

inline void placeBlock(const Grade& g, const int (&tx)[8], const int (&ty)[8], uint n, BlockPlace& at) {
    if (at.placed) return;
    at.placed = true;
    at.original = at.input;
    g.masks->positions(tx, ty, n, at.px, at.py);
    const pixels<access::read>* ref = g.original;
    if (ref && ref->get_width() > 0 && ref->get_height() > 0) {
        const int w = int(ref->get_width()), h = int(ref->get_height());
        for (uint i = 0; i < n; ++i) {
            const Pixels8 one = ref->load(uint(std::clamp(tx[i], 0, w - 1)), uint(std::clamp(ty[i], 0, h - 1)), 1);
            at.original.r[i] = one.r[0], at.original.g[i] = one.g[0], at.original.b[i] = one.b[0],
            at.original.a[i] = one.a[0];
        }
    }
}

// The pair around a draw's colour stages (Grade::encode): into code values ...
// `entry` keeps the block as it came and as it went in.
struct LightEntry {
    Pixels8 light{}, codes{};
};
inline void blockToCodes(const Grade& g, Pixels8& p, LightEntry& entry) {
    if (!g.encode) return;
    entry.light = p;
    if (g.cameraCodes) {
        qx::base::toSRGBCode(p.r);
        qx::base::toSRGBCode(p.g);
        qx::base::toSRGBCode(p.b);
    } else {
        qx::base::lightToCodes(p.r, p.g, p.b);
    }
    entry.codes = p;
}
// ... and back into the host's light. A channel the stages left exactly as they
// received it returns as the host gave it (the pair is not exact in floats), so
// that what no stage moved, a pixel a mask keeps out among them, comes back bit
// for bit. Light the grade made from a finite value is held to the target's
// finite range (or the half range, see Grade::halfLight), NaN as 0: extreme but
// legal settings (a levels range of one step under a strong gamma, large gains)
// carry it past the largest half float, or float, where the store would make it
// infinite, and a later stage may meet infinities of both signs; the host's own
// infinities pass.
inline void blockToLight(const Grade& g, Pixels8& p, const LightEntry& entry) {
    if (!g.encode) return;
    Pixels8 light = p;
    qx::base::codesToLight(light.r, light.g, light.b);
    const f32x8 &top = g.lightTop, &bottom = g.lightBottom;
    // (8-wide values go out through references, never returned; see rows::f32x8.)
    auto back = [&](f32x8& code, const f32x8& in, const f32x8& codeIn, const f32x8& out) {
        const f32x8 held = out > top ? top : (out < bottom ? bottom : (out == out ? out : f32x8{}));
        const rows::i32x8 finite = in - in == f32x8{};
        code = code == codeIn ? in : (finite ? held : out);
    };
    back(p.r, entry.light.r, entry.codes.r, light.r);
    back(p.g, entry.light.g, entry.codes.g, light.g);
    back(p.b, entry.light.b, entry.codes.b, light.b);
}

// One limited stage's colour: the mix of its input `before` and its output p by
// the tool's mask weight; lanes the stage left unchanged stay bit for bit. The
// weight and the mix are those of the tool's masked blend on the host's light,
// so a draw on code values takes both sides back into light for them (weights 0
// and 1 still keep either side exactly).
struct LimitCall {
    const Grade& g;
    int tool;
    const Pixels8& before;
    Pixels8& p;
    uint n;
    const int (&tx)[8];
    const int (&ty)[8];
    BlockPlace& at;
};

inline void limitStage(const LimitCall& c) {
    Pixels8& p = c.p;
    const Pixels8& before = c.before;
    const rows::i32x8 same = before.r == p.r && before.g == p.g && before.b == p.b;
    bool changed = false;
    for (uint i = 0; i < c.n; ++i) changed |= same[i] == 0;
    if (!changed) return;
    placeBlock(c.g, c.tx, c.ty, c.n, c.at);
    Pixels8 lightBefore = before, lightAfter = p;
    if (c.g.encode) {
        qx::base::codesToLight(lightBefore.r, lightBefore.g, lightBefore.b);
        qx::base::codesToLight(lightAfter.r, lightAfter.g, lightAfter.b);
    }
    weights::StageColours colours{{&lightBefore, &c.at.original, &lightAfter}, {}};
    f32x8 w;
    c.g.masks->weight(c.tool, c.at.px, c.at.py, colours, w);
    Pixels8 mixed;
    weights::mixByWeight<true>(lightBefore, lightAfter, w, mixed);
    if (c.g.encode) {
        qx::base::lightToCodes(mixed.r, mixed.g, mixed.b);
        const rows::i32x8 whole = w == weights::kOne, none = w == f32x8{};
        mixed.r = whole ? p.r : (none ? before.r : mixed.r);
        mixed.g = whole ? p.g : (none ? before.g : mixed.g);
        mixed.b = whole ? p.b : (none ? before.b : mixed.b);
    }
    p.r = same ? before.r : mixed.r;
    p.g = same ? before.g : mixed.g;
    p.b = same ? before.b : mixed.b;
}

// A range of arithmetic stages on one block.
struct StagesCall {
    const Grade& g;
    int first, last;
    const qx::base::LocalSample<f32x8>* local;
    const f32x8* skinRef;
    const f32x8& face;
    Pixels8& p;
    qx::base::SkinShare<f32x8>* share;
};

inline void runStages(const StagesCall& c) {
    qx::base::applyStages<f32x8>(c.g.math, c.first, c.last, c.local, c.skinRef, c.face, c.g.visualizeSkin, c.p.r,
                                 c.p.g, c.p.b, c.share);
}

// A range of arithmetic stages on two blocks at once, each block as the stages
// take it: the caller fills the blocks once, and the call hands them on as they
// are.
struct StagesPairCall {
    const Grade& g;
    int first, last;
    qx::base::StageBlock<f32x8> blocks[2];
};

inline void runStagesPair(const StagesPairCall& c) {
    qx::base::applyStagesTogether<2, f32x8>(c.g.math, c.first, c.last, c.g.visualizeSkin, c.blocks);
}

// The stage maths and the mask limit are each compiled once per instruction set,
// each in a file of its own (QXKernels+BaseStages*.cpp, QXKernels+BaseShade*.cpp),
// and called from wherever the block needs them (a call per block costs nothing
// beside them), rather than inlined at every place a stage can run.
void limitPortable(const LimitCall& c);
[[gnu::target("avx2,fma,f16c")]] void limitFast(const LimitCall& c);
void stagesPortable(const StagesCall& c);
[[gnu::target("avx2,fma,f16c")]] void stagesFast(const StagesCall& c);
void stagesPairPortable(const StagesPairCall& c);
[[gnu::target("avx2,fma,f16c")]] void stagesPairFast(const StagesPairCall& c);

inline constexpr Forms kPortableForms{&stagesPortable,          &stagesPairPortable,      &limitPortable,
                                      &lookupPortable,          &lookupChainPairPortable, &lookupChainFourPortable,
                                      &spiderPortable,          &spiderPairPortable,      &spiderFourPortable};
inline constexpr Forms kFastForms{&stagesFast,          &stagesPairFast,      &limitFast,
                                  &lookupFast,          &lookupChainPairFast, &lookupChainFourFast,
                                  &spiderFast,          &spiderPairFast,      &spiderFourFast};
// `fast`: the AVX2 form.
inline const Forms& formsFor(bool fast) { return fast ? kFastForms : kPortableForms; }

// What a fragment hands the shared body: its draw's bindings, the same for every
// span of the draw. `first` < 0: every stage. `original` and `skinReference` as
// in Grade (the original null: the draw's own source); `masks` null for an
// unmasked draw, else buffer 6's entries under `header`. Fragments name the
// fields they bind; those a whole pass leaves unbound hold their defaults.
struct Draw {
    const pixels<access::read>& src;
    LUTList& luts;
    const QXUniforms& u;
    float whites, blackWhiteMix;
    int first = -1, last = -1;
    const pixels<access::read>* original = nullptr;
    const pixels<access::read>* skinReference = nullptr;
    const float* samples;
    const QXSpiderCounts& counts;
    const ArgumentTable& table;
    const QXToolMaskEntry* masks = nullptr;
    const QXMaskHeader* header = nullptr;
};

// What every span of one draw grades with, made once per draw (prepareGrade) and
// read by all of them: the grade, for a span that reads one straight run of its
// source and for one that does not, and what it points at.
struct DrawGrade {
    Grade grade, straight;
    std::optional<Table> tables[QXBaseLUTCount];
    std::optional<LocalPlanesView> local;
    std::optional<StageMasks> masks;
    std::optional<pixels<access::read>> original, skinReference;
    alignas(16) unsigned char madeHere[kMaxSpiderWarpBytes];  // the mesh, when the draw binds no record of it
};

// Groups the draw's lattice lookups into runs for gradePair (Grade::runTables):
// lookups that follow each other with nothing between them (no primaries, no
// arithmetic stage that changes a colour) and that one mask limit covers alike
// (no tool's masks limit them, or all are looks under the look tool's) run in
// one call. When the skin reference is read, a run that goes on past the point
// where it is taken hands it out from its call (Grade::skinRun): such a run is
// never limited, as no tool limits lookups on both sides of that point.
inline void lookupRuns(Grade& g) {
    const QXBaseTablePlan& plan = g.tables;
    const StageTools& tools = stageTools();
    auto limited = [&](Stage stage) { return g.masks && g.masks->limits(tools.of(stage)); };
    // Whether arithmetic(from, to) of gradePair changes a colour.
    auto busy = [&](Stage from, Stage to) {
        const int first = std::max(g.first, QXStageIndex(from)), last = std::min(g.last, QXStageIndex(to));
        return first <= last && (g.activeStages & QXStageBits(first, last)) != 0;
    };
    const bool skinRead = busy(Stage::chroma, Stage::blackWhite) || busy(Stage::skin, Stage::skin) ||
                          (g.skinWithoutFaces && g.covers(Stage::skin));
    int count = 0, open = -1, openUnit = 0;  // open: the LUT index of the run's first lookup
    bool between = false;                    // something ran since the last lookup
    bool skinHere = false;                   // the skin reference is taken after the open run's last lookup
    // The lookup of `slot`, under its own stage's tool.
    auto lookupAt = [&](Slot slot, bool runs, float strength) {
        if (!runs) return;
        const int i = QXLUTIndex(slot);
        const Stage stage = QXLUTStage(slot);
        const int unit = limited(stage) ? QXStageIndex(stage) : -1;
        g.runAt[i] = std::uint8_t(count);
        g.runTables[count] = g.lookups[i];
        g.runStrengths[count] = strength;
        ++count;
        if (open >= 0 && !between && unit == openUnit) {
            if (skinHere) g.skinRun = open, g.skinAfter = g.runLength[open];
            ++g.runLength[open];
        } else {
            open = i, openUnit = unit;
            g.runLength[i] = 1;
        }
        between = false;
        skinHere = false;
    };
    auto gap = [&](bool runs) { between = between || runs; };
    QXWalkBaseSteps([&]<int At>() __attribute__((always_inline)) {
        constexpr QXBaseStep S = QXBaseSteps[At];
        if constexpr (S.kind == QXBaseStepKind::lookup) {
            constexpr Slot slot = TableStage<S.first>::slot;
            lookupAt(slot, plan.runs(slot), plan.strength(slot));
        } else if constexpr (S.kind == QXBaseStepKind::primaries) {
            gap(plan.primaries);
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic) {
            gap(busy(S.first, S.last));
        } else if constexpr (S.kind == QXBaseStepKind::skinReference) {
            skinHere = skinRead && open >= 0 && !between;
        } else if constexpr (S.kind == QXBaseStepKind::looks) {
            for (int i = 0; i < 5; ++i) lookupAt(QXLookLUT(i), (g.looks >> i) & 1u, plan.lookStrength[i]);
        }
    });
}

// The route of a draw's blocks (see BlockRoute), from its grade once every other
// field is prepared: the one place that decides it.
inline BlockRoute routeOf(const Grade& g) {
    const QXBaseTablePlan& plan = g.tables;
    BlockRoute route;
    const pixels<access::read>* ref = g.skinReference;
    // The reference is the colour after stage 5 (balance): bound when this run starts after it.
    route.readsSkinReference = ref && g.first > QXStageIndex(Stage::balance) && g.covers(Stage::skin) &&
                               ref->get_width() > 0 && ref->get_height() > 0;
    route.pairedSpider = plan.spider && !(g.masks && g.masks->limits(stageTools().spider));
    const bool idle = !(plan.inputLUT || plan.primaries || plan.whiteBalance || plan.hsl || plan.grading ||
                        g.anyLook || plan.spider) &&
                      g.activeStages == 0 && !g.skinWithoutFaces;
    route.texels = (g.local || g.masks || route.readsSkinReference) && !idle;
    // Face entries, the skin preview and a bound skin reference are a single block's alone.
    const bool pairs = !(g.masks && g.masks->hasFaces()) && !(g.visualizeSkin && g.covers(Stage::skin)) &&
                       !route.readsSkinReference;
    // Stage 11's bit stands for the skin step alone when protection has no faces.
    const std::uint32_t covered = QXStageBits(g.first, g.last);
    const std::uint32_t skinBit = 1u << QXStageIndex(Stage::skin);
    const std::uint32_t arithmetic = g.activeStages & covered & (g.skinWithoutFaces ? ~skinBit : ~0u);
    if (idle) route.path = BlockPath::idle;
    else if (!pairs) route.path = BlockPath::single;
    else if (!g.masks && !plan.primaries && arithmetic == 0) route.path = BlockPath::lookups;
    else route.path = BlockPath::pairs;
    return route;
}

// Fills `out` from the draw's bindings; `fast`: the AVX2 form shades the draw.
inline void prepareGrade(const Draw& d, bool fast, DrawGrade& out) {
    const QXUniforms& u = d.u;
    const int first = d.first, last = d.last;
    const float* samples = d.samples;
    const QXSpiderCounts& counts = d.counts;
    LUTList& luts = d.luts;
    const bool spiderBound = counts.hues > 0 && counts.rings > 0 && samples;
    Grade& g = out.grade;
    g.tables = qx::base::tablePlan(u, first, last, spiderBound);
    g.math = qx::base::makeBaseStagePlan(u, d.whites);
    g.math.blackWhite = qx::base::makeBlackWhitePlan(u, d.blackWhiteMix);
    if (first >= 0) g.first = first, g.last = last;
    g.visualizeSkin = u.skinVisualize > 0.5f;
    // A partial black-and-white mix followed by a look LUT in this draw runs as two
    // branches (not when the draw ends in the skin preview, which the black-and-white
    // stage does not change).
    for (int i = 0; i < 5; ++i) g.looks |= g.tables.look[i] ? 1u << i : 0u;
    g.anyLook = g.looks != 0;
    const BoundBuffer& from = d.table.buffers[QXDrawSourceBuffer];
    QXDrawSource source;
    if (from.bytes && from.length >= sizeof(QXDrawSource)) std::memcpy(&source, from.bytes, sizeof source);
    g.divide = source.unpremultiply == 1;
    g.halfWorking = source.halfWorking != 0;
    g.halfLight = source.halfLight != 0;
    const bool light = source.light == 1;
    // On the host's light the mix acts on light too (after the stages' codes are
    // taken back), so a partial mix always runs as two branches there.
    const qx::base::BlackWhitePlan& blackWhite = g.math.blackWhite;
    if (!blackWhite.neutral && blackWhite.mix < 1.0f && g.covers(Stage::blackWhite) && (g.anyLook || light) &&
        !(g.visualizeSkin && g.last >= QXStageIndex(Stage::skin))) {
        g.blackWhiteBranches = blackWhite.mix;
        g.math.blackWhite.mix = 1.0f;
    }
    if (d.skinReference) g.skinReference = &out.skinReference.emplace(*d.skinReference);
    if (d.masks) {
        // Never read past buffer 6's length, whatever the header says; placed over
        // the draw's source.
        const StageMasks& masks =
            out.masks.emplace(d.masks, d.table.buffers[QXMaskEntriesBuffer].length / sizeof(QXToolMaskEntry), *d.header,
                              d.src.get_width(), d.src.get_height());
        g.masks = masks.limitsAny() ? &masks : nullptr;
    }
    if (d.original) g.original = &out.original.emplace(*d.original);
    g.skinWithoutFaces =
        g.math.skin.faceOnly && !g.math.skin.neutral && !g.visualizeSkin && !(g.masks && g.masks->hasFaces());
    if (g.covers(Stage::tone) && !g.math.local.neutral && (out.local = LocalPlanesView::of(d.table)))
        g.local = &*out.local;
    g.forms = &formsFor(fast);
    for (int i = 0; i < QXBaseLUTCount; ++i)
        if (g.tables.runs(Slot(i)))
            g.lookups[i] = &out.tables[i].emplace(*luts[i], Slot(i) == Slot::hsl || Slot(i) == Slot::whiteBalance ||
                                                                Slot(i) == Slot::grading);
    for (int s = 0; s < QXBaseStageCount; ++s) {
        g.active[s] = arithmeticActive(g.math, s, g.local != nullptr, g.visualizeSkin);
        g.activeStages |= g.active[s] ? 1u << s : 0u;
        g.splitStages |= g.active[s] && g.masks && g.masks->limits(stageTools().stage[s]) ? 1u << s : 0u;
    }
    // The mesh as the warp reads it (made here only when the draw binds no record
    // for it); counts beyond the largest mesh leave the spider out.
    if (g.tables.spider) {
        const unsigned char* record = spiderWarp(d.table, samples, counts, out.madeHere);
        if (record) g.spider = spiderMesh(record);
        else g.tables.spider = false;
    }
    const QXBaseTablePlan& plan = g.tables;
    // Only a draw that runs a colour stage takes the pair: the spider warp alone
    // acts on the host's values as they are.
    const bool colourStage = plan.inputLUT || plan.primaries || plan.whiteBalance || plan.hsl || plan.grading ||
                             g.anyLook || (g.activeStages & QXStageBits(g.first, g.last)) != 0 ||
                             (g.skinWithoutFaces && g.covers(Stage::skin));
    g.encode = light && colourStage;
    g.cameraCodes = g.encode && plan.inputLUT;
    lookupRuns(g);
    g.route = routeOf(g);
    out.straight = g;
    out.straight.route.straight = true;
}

}  // namespace qx::base
