// SPDX-License-Identifier: Apache-2.0
// The synthetic tracking frames: published cell values, exact per-index motion, the
// lost clone source, value range, determinism and the upload into a tile; and the
// independent-mask reference document of the shared-mask checks.
#include "selftest/QXTrackingFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "effect/QXToolState.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx_tracking_frames_test {

namespace {

using namespace qx::diagnostics;

// Compares synthetic frames as raw binary16 codes, so a change of one bit in a compared pixel
// fails. Two generators are covered: one whose texture moves with the frame index, and one split
// at column 160, whose left part can be replaced by a marker value. The pixel tests read through
// one accessor, while the upload test writes frames into a tile and compares the texture's
// contents with the generators' output. The last test stands apart and checks how a mask is copied
// into a document.
std::uint16_t channel(const std::vector<std::uint16_t>& pixels, int x, int y, int c) {
    // Rows of interleaved RGBA: pixel (3, 0), channel 0 is element 12. The coordinates must lie
    // inside the frame.
    return pixels[(static_cast<std::size_t>(y) * kTrackingFrameWidth + static_cast<std::size_t>(x)) * 4 +
                  static_cast<std::size_t>(c)];
}

TEST(QXTrackingFrames, CellValuesAndTheirBinary16Encodings) {
    const auto moving = trackingFramePixels(0);
    const auto clone = cloneTrackingFramePixels(0, false);
    for (const auto* frame : {&moving, &clone}) {
        // The stored colour is linear light, not the grey itself: ((0.15 + 0.055) / 1.055)^2.4 is
        // about 0.0196, which encodes as 0x2505.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(channel(*frame, 0, 0, c), 0x2505) << "level 0, grey 0.15";
        EXPECT_EQ(channel(*frame, 0, 0, 3), 0x3C00);
    }
    // The level fits 0.15 + 0.7 · 117 / 255 = 0.4711765.
    EXPECT_FLOAT_EQ(trackingCellGrey(1, 0), 0.4711765f);  // level 117
    EXPECT_EQ(channel(moving, 3, 0, 0), 0x3207);
    EXPECT_EQ(channel(moving, 0, 3, 0), 0x30B1);          // level 98
}

TEST(QXTrackingFrames, TheMovingTextureShiftsTwoColumnsAndOneRowPerIndex) {
    const auto first = trackingFramePixels(0);
    for (int n = 1; n <= 5; ++n) {
        const auto frame = trackingFramePixels(n);
        // Starts at row n and column 2n because pixels before them have no counterpart in frame 0.
        // For n = 2, pixel (4, 2) must equal frame 0's (0, 0).
        for (int y = n; y < kTrackingFrameHeight; ++y) {
            for (int x = 2 * n; x < kTrackingFrameWidth; ++x)
                ASSERT_EQ(channel(frame, x, y, 0), channel(first, x - 2 * n, y - n, 0)) << n << " " << x << " " << y;
        }
    }
    // At index 5 the cell holding column 10 (X = 0) is five columns wide.
    const auto five = trackingFramePixels(5);
    for (int y : {0, 50, 191}) {
        // Columns 8 to 12 are X = -2 to 2, which all give cell 0 when X / 3 rounds toward zero;
        // other cells are three columns wide, such as 5 to 7.
        for (int x = 9; x <= 12; ++x) EXPECT_EQ(channel(five, x, y, 0), channel(five, 8, y, 0));
        for (int x = 6; x <= 7; ++x) EXPECT_EQ(channel(five, x, y, 0), channel(five, 5, y, 0));
    }
    EXPECT_NE(channel(five, 7, 0, 0), channel(five, 8, 0, 0));
}

TEST(QXTrackingFrames, CloneFramesSeamLossRangeAndDeterminism) {
    for (int n = 0; n <= 5; ++n) {
        const auto clean = cloneTrackingFramePixels(n, false);
        const auto lost = cloneTrackingFramePixels(n, true);
        EXPECT_EQ(clean, cloneTrackingFramePixels(n, false));
        for (int y = 0; y < kTrackingFrameHeight; ++y) {
            for (int x = 0; x < kTrackingFrameWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const std::uint16_t v = channel(clean, x, y, c);
                    // Positive halves sort like their integer codes, so this bounds the value
                    // itself, from grey 0.15 to about 0.85.
                    ASSERT_TRUE(v >= 0x2505 && v <= 0x3989) << n << " " << x << " " << y;
                    // Only the colour left of the seam is lost; column 160 onward must match the
                    // clean frame exactly, and alpha stays 1 on both sides.
                    ASSERT_EQ(channel(lost, x, y, c), x < 160 ? kLostSourceHalf : v);
                }
                ASSERT_EQ(channel(clean, x, y, 3), 0x3C00);
                ASSERT_EQ(channel(lost, x, y, 3), 0x3C00);
            }
        }
    }
    // Index 0 shows one unshifted field on both sides: lattice points are exact cell greys
    // whichever half they lie in, including the seam's column 160 (u = 40).
    const auto zero = cloneTrackingFramePixels(0, false);
    for (int i : {0, 20, 39, 40, 41, 79}) {
        for (int j : {0, 12, 47}) {
            const float grey = trackingCellGrey(i, j);
            // The power branch of the sRGB curve is enough here, since the greys start at 0.15,
            // far above the linear toe.
            const std::uint16_t expected = mtl::halfFromFloat(std::pow((grey + 0.055f) / 1.055f, 2.4f));
            EXPECT_EQ(channel(zero, 4 * i, 4 * j, 0), expected) << i << " " << j;
        }
    }
}

TEST(QXTrackingFrames, WritingFillsTheTilesTexture) {
    auto device = mtl::CreateSystemDefaultDevice();
    ASSERT_TRUE(device);
    auto tile = fx::testing::QXDiagnosticTile::create(device, kTrackingFrameWidth, kTrackingFrameHeight);
    ASSERT_TRUE(tile);
    writeTrackingFrame(*tile, *device, 3);
    std::vector<std::uint16_t> read(static_cast<std::size_t>(kTrackingFrameWidth) * kTrackingFrameHeight * 4);
    tile->metalTextureForDevice(*device)->getBytes(
        read.data(), kTrackingFrameWidth * 8, mtl::Region::make2D(0, 0, kTrackingFrameWidth, kTrackingFrameHeight), 0);
    EXPECT_EQ(read, trackingFramePixels(3));
    // Reuses the tile that holds frame 3, so the comparison also fails if a write leaves some of
    // the earlier pixels behind.
    writeCloneTrackingFrame(*tile, *device, 4, true);
    tile->metalTextureForDevice(*device)->getBytes(
        read.data(), kTrackingFrameWidth * 8, mtl::Region::make2D(0, 0, kTrackingFrameWidth, kTrackingFrameHeight), 0);
    EXPECT_EQ(read, cloneTrackingFramePixels(4, true));
}

TEST(QXDiagnosticTools, IndependentMaskDocumentsCopyTheMaskUnderFreshIdentities) {
    const ns::Value mask = QXNewMask(QXMaskKindRectangle);
    const ns::Value first = makeIndependentMaskDocument(mask);
    const ns::Value second = makeIndependentMaskDocument(mask);
    EXPECT_TRUE(QXValidToolDocument(first));
    ASSERT_EQ(first["baseMasks"].count(), 2u);
    const ns::Value hsl = first["baseMasks"]["hsl"];
    const ns::Value spider = first["baseMasks"]["spider"];
    ASSERT_EQ(hsl.count(), 1u);
    ASSERT_EQ(spider.count(), 1u);
    EXPECT_NE(hsl[0]["id"], spider[0]["id"]);
    EXPECT_NE(hsl[0]["id"], mask["id"]);
    EXPECT_NE(second["baseMasks"]["hsl"][0]["id"], hsl[0]["id"]);
    // Putting the source's id back into a copy and comparing the whole shows that the id is the
    // only field that differs.
    ns::Dictionary rest = hsl[0].mutableDictionary();
    rest["id"] = mask["id"];
    EXPECT_EQ(ns::Value(rest), mask);
    EXPECT_EQ(first["layers"].count(), 0u);
    EXPECT_EQ(first["schema"], ns::Value(1));
    EXPECT_FALSE(first.contains("sharedMasks"));
    // A null mask must still yield an entry with a string id.
    EXPECT_TRUE(makeIndependentMaskDocument(ns::Value())["baseMasks"]["spider"][0]["id"].isString());
}

}  // namespace

}  // namespace qx_tracking_frames_test
