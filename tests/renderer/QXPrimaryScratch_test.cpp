// SPDX-License-Identifier: Apache-2.0
// Scratch textures of the colour-managed paths: the current image, the stage's own
// input and protected textures are never handed out; the set releases on the first
// release and the counted set on the last; a failed allocation is a null texture.
#include "renderer/QXPrimaryScratch.h"

#include <gtest/gtest.h>

#include "metal/MTLFaults.h"

namespace {

class QXPrimaryScratch : public testing::Test {
protected:
    void SetUp() override { mtl::faults::reset(); }
    void TearDown() override { mtl::faults::reset(); }
    QXScratchTextures scratch{mtl::CreateSystemDefaultDevice(), 64, 48};
};

TEST_F(QXPrimaryScratch, NeverHandsOutTheCurrentExcludedOrProtectedTexture) {
    QXProtectedTextures none(QXProtectedTextures::Kind::Set);
    const auto a = scratch.take(nullptr, nullptr, none);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pixelFormat(), mtl::PixelFormat::RGBA32Float);
    EXPECT_EQ(a->width(), 64u);
    EXPECT_EQ(a->height(), 48u);
    EXPECT_EQ(scratch.take(nullptr, nullptr, none), a);  // reused while free
    const auto b = scratch.take(a.get(), nullptr, none);
    EXPECT_NE(b, a);
    const auto c = scratch.take(a.get(), b.get(), none);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(scratch.count(), 3u);

    // Protected textures stay out until released: the list grows past three.
    QXProtectedTextures held(QXProtectedTextures::Kind::Set);
    held.protect(a);
    held.protect(b);
    const auto d = scratch.take(c.get(), nullptr, held);
    EXPECT_EQ(scratch.count(), 4u);
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    held.unprotect(b);
    EXPECT_EQ(scratch.take(c.get(), d.get(), held), b);
}

TEST_F(QXPrimaryScratch, SetReleasesOnceAndCountedSetCounts) {
    const auto t = scratch.take(nullptr, nullptr, QXProtectedTextures(QXProtectedTextures::Kind::Set));
    QXProtectedTextures set(QXProtectedTextures::Kind::Set), counted(QXProtectedTextures::Kind::Counted);
    for (QXProtectedTextures* p : {&set, &counted}) {
        p->protect(t);
        p->protect(t);
        p->unprotect(t);
    }
    EXPECT_FALSE(set.contains(t.get()));
    EXPECT_TRUE(counted.contains(t.get()));
    counted.unprotect(t);
    EXPECT_FALSE(counted.contains(t.get()));
    counted.unprotect(t);  // releasing more often than protected does nothing
    counted.protect(t);
    EXPECT_TRUE(counted.contains(t.get()));
}

TEST_F(QXPrimaryScratch, FailedAllocationGivesNull) {
    QXProtectedTextures none(QXProtectedTextures::Kind::Set);
    mtl::faults::failAllocation(1);
    EXPECT_EQ(scratch.take(nullptr, nullptr, none), nullptr);
    EXPECT_EQ(scratch.count(), 0u);
    EXPECT_NE(scratch.take(nullptr, nullptr, none), nullptr);
}

}  // namespace
