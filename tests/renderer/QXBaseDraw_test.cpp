// SPDX-License-Identifier: Apache-2.0
// The route a base-pass draw's blocks take (routeOf): decided once per draw from
// its prepared grade. A wrong route keeps a block from a step only a single block
// has (face entries, the skin preview, a bound skin reference), hands on a block
// some stage should have graded, or reads texels a draw never fills.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "renderer/QXToolMask.h"
#include "renderer/kernels/QXBaseDraw.h"

namespace {

namespace base = qx::base;
using base::BlockPath;

// The masks of a draw with one entry of each type in `types` (face entries admitted).
struct BaseDrawMasks {
    // Declared before `masks`, which is built from this vector's pointer, so it is destroyed after
    // it.
    std::vector<QXToolMaskEntry> entries;
    QXMaskHeader header{};
    // Optional because it can only be built once the constructor body has filled in the entry
    // types and the header.
    std::optional<base::StageMasks> masks;
    explicit BaseDrawMasks(const std::vector<std::int32_t>& types) : entries(types.size()) {
        // Only the type differs from a default entry, so a route that changes between two mask
        // sets changes because of the type.
        for (std::size_t k = 0; k < types.size(); ++k) entries[k].type = types[k];
        header.count = std::uint32_t(types.size());
        header.extentU = header.extentV = 1.0f;
        header.faces = 1;
        masks.emplace(entries.data(), entries.size(), header, 64, 64);
    }
};

// A stage's bit in `activeStages`: index 5 gives 1 << 5 = 32.
std::uint32_t baseDrawStageBit(base::Stage s) { return 1u << QXStageIndex(s); }

}  // namespace

// Table-driven: each case edits a default grade, `routeOf` decides from it, and the whole route is
// compared, so a case also pins what must stay off.
TEST(QXBaseDraw, RouteOfEachDrawFollowsWhatItsStagesNeed) {
    const int look = QXToolTypeIndex("look"), spider = QXToolTypeIndex("spider");
    // The indices become entry types below, so the test stops here if either lookup gave a
    // negative one.
    ASSERT_GE(look, 0);
    ASSERT_GE(spider, 0);
    BaseDrawMasks lookMasks({look}), spiderMasks({spider}), faceMasks({QXFaceEllipseType});
    mtl::pixels<mtl::access::read> reference, emptyReference;
    // Only a size is set, with no pixels behind it. `emptyReference` keeps its default view and
    // stands for a reference that is bound but has nothing to read.
    reference.view.width = reference.view.height = 16;
    // Left at its defaults: the cases only hand over its address, and that alone must decide the
    // route.
    base::LocalPlanesView planes;

    // A segment from `first` through the skin stage, which runs, with `ref` bound as its skin reference.
    auto skinSegment = [](base::Stage first, const mtl::pixels<mtl::access::read>* ref) {
        // Captures by copy, because the returned function is kept in the table after this call's
        // parameters are gone.
        return [=](base::Grade& g) {
            // The start decides whether the reference counts: from hsl it is read and forces
            // single blocks, from balance it is left alone and pairs will do.
            g.first = QXStageIndex(first), g.last = QXStageIndex(base::Stage::skin);
            g.activeStages = baseDrawStageBit(base::Stage::skin);
            g.skinReference = ref;
        };
    };

    struct Case {
        std::string name;
        std::function<void(base::Grade&)> set;
        BlockPath path;
        // `texels` is true where the draw has to read its masks, planes or skin reference, not
        // merely where one is bound.
        bool pairedSpider, texels, readsSkinReference;
    };
    // Some setters refer to the masks and planes above, which are declared first and so outlive
    // the table.
    const std::vector<Case> cases = {
        {"nothing runs", [](base::Grade&) {}, BlockPath::idle, false, false, false},
        {"an idle draw reads no texels of its masks or planes",
         [&](base::Grade& g) {
             g.masks = &*lookMasks.masks;
             g.local = &planes;
         },
         BlockPath::idle, false, false, false},
        {"a look LUT alone", [](base::Grade& g) { g.anyLook = true; }, BlockPath::lookups, false, false, false},
        {"face-only skin protection without faces is a step, not idle",
         [](base::Grade& g) {
             // This flag is what keeps the active skin bit on the lookups path.
             g.skinWithoutFaces = true;
             g.activeStages = baseDrawStageBit(base::Stage::skin);
         },
         BlockPath::lookups, false, false, false},
        {"an unmasked spider is warped by the loop",
         [](base::Grade& g) {
             // `pairedSpider` is true on the lookups path too: it says that the loop does the
             // warp, not that blocks go in pairs.
             g.tables.whiteBalance = true;
             g.tables.spider = true;
         },
         BlockPath::lookups, true, false, false},
        {"a spider the spider tool's masks limit warps in its pair",
         [&](base::Grade& g) {
             g.tables.spider = true;
             g.masks = &*spiderMasks.masks;
         },
         BlockPath::pairs, false, true, false},
        {"masks on another tool leave the warp to the loop",
         [&](base::Grade& g) {
             // The mask on the look takes the draw from lookups to pairs, while the spider, which
             // no entry limits, stays with the loop; so `fours()` still holds.
             g.anyLook = true;
             g.tables.spider = true;
             g.masks = &*lookMasks.masks;
         },
         BlockPath::pairs, true, true, false},
        {"primaries", [](base::Grade& g) { g.tables.primaries = true; }, BlockPath::pairs, false, false, false},
        {"an arithmetic stage",
         [](base::Grade& g) { g.activeStages = baseDrawStageBit(base::Stage::curves); },
         BlockPath::pairs, false, false, false},
        {"an active stage outside the segment",
         [](base::Grade& g) {
             // The curves bit lies outside looks..looks and must be ignored; inside the segment it
             // would ask for pairs, as in the case above.
             g.first = g.last = QXStageIndex(base::Stage::looks);
             g.anyLook = true;
             g.activeStages = baseDrawStageBit(base::Stage::curves);
         },
         BlockPath::lookups, false, false, false},
        {"local-contrast planes",
         [&](base::Grade& g) {
             // Tone is arithmetic and needs pairs by itself; the planes add only the texel reads.
             g.activeStages = baseDrawStageBit(base::Stage::tone);
             g.local = &planes;
         },
         BlockPath::pairs, false, true, false},
        {"face entries",
         [&](base::Grade& g) {
             g.activeStages = baseDrawStageBit(base::Stage::skin);
             g.masks = &*faceMasks.masks;
         },
         BlockPath::single, false, true, false},
        {"the skin preview",
         [](base::Grade& g) {
             g.visualizeSkin = true;
             g.activeStages = baseDrawStageBit(base::Stage::skin);
         },
         BlockPath::single, false, false, false},
        {"the skin preview in a segment before the skin stage",
         [](base::Grade& g) {
             g.visualizeSkin = true;
             // The segment ends before skin, so the preview flag must not force single blocks and
             // the look alone decides.
             g.first = 0, g.last = QXStageIndex(base::Stage::looks);
             g.anyLook = true;
         },
         BlockPath::lookups, false, false, false},
        {"a bound skin reference read after the balance stage", skinSegment(base::Stage::hsl, &reference),
         BlockPath::single, false, true, true},
        {"a bound skin reference in a run that takes its own", skinSegment(base::Stage::balance, &reference),
         BlockPath::pairs, false, false, false},
        {"an empty skin reference", skinSegment(base::Stage::hsl, &emptyReference), BlockPath::pairs, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh grade each time, so no setting carries over from the case before.
        base::Grade g;
        c.set(g);
        const base::BlockRoute route = base::routeOf(g);
        // Compared as int so that a failure prints numbers.
        EXPECT_EQ(int(route.path), int(c.path));
        EXPECT_EQ(route.pairedSpider, c.pairedSpider);
        EXPECT_EQ(route.texels, c.texels);
        EXPECT_EQ(route.readsSkinReference, c.readsSkinReference);
        EXPECT_FALSE(route.straight);  // a span's, set on DrawGrade::straight
        // Four blocks a turn: lookups alone, or pairs whose spider the loop warps.
        EXPECT_EQ(route.fours(), c.path == BlockPath::lookups || (c.path == BlockPath::pairs && c.pairedSpider));
    }
}
