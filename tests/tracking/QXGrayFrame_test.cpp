// SPDX-License-Identifier: Apache-2.0
#include "tracking/QXGrayFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Checks the grey frame's two alternative pixel stores, floats and bytes: which sizes and store
// lengths make a frame valid, that a vertical flip reorders the rows of whichever store is filled,
// and that expansion and moves hand the pixels on correctly. The helper takes the store lengths
// apart from width and height, so a case can build a frame whose store does not fit its sides.
qx::GrayFrame frameOf(int w, int h, std::size_t floats, std::size_t bytes) {
    qx::GrayFrame f;
    f.width = w;
    f.height = h;
    f.pixels.assign(floats, 0.5f);
    f.bytes.assign(bytes, 7);
    return f;
}

TEST(QXGrayFrame, ValidNeedsSixteenSidesAndOneExactStore) {
    // The -16 x -16 row has a product of 256, exactly its byte count, so only a check on the sides
    // themselves can reject it. Likewise 15 x 16 comes with its exact 240 bytes and fails on the
    // width alone.
    struct Case {
        int w, h;
        std::size_t floats, bytes;
        bool valid;
    } cases[] = {
        {16, 16, 0, 255, false},  {16, 16, 0, 256, true},   {16, 16, 256, 0, true},
        {16, 16, 256, 255, true},  // the floats are the store in use
        {16, 16, 255, 256, false},  // a short float store is not saved by the bytes
        {15, 16, 0, 240, false},  {16, 15, 240, 0, false},  {0, 0, 0, 0, false},
        {-16, -16, 0, 256, false}, {17, 33, 0, 17 * 33, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameOf(c.w, c.h, c.floats, c.bytes).valid(), c.valid)
            << c.w << " x " << c.h << " floats " << c.floats << " bytes " << c.bytes;
    }
}

TEST(QXGrayFrame, FlipExchangesRowsInTheStoreInUse) {
    qx::GrayFrame bytes;
    bytes.width = 2;
    bytes.height = 3;
    // With three rows the middle one, {3, 4}, has to stay put while the outer two change places.
    // The order inside each row is kept, which tells a flip from a reversal of the whole store.
    bytes.bytes = {1, 2, 3, 4, 5, 6};
    bytes.flipVertically();
    EXPECT_EQ(bytes.bytes, (std::vector<std::uint8_t>{5, 6, 3, 4, 1, 2}));

    qx::GrayFrame floats;
    floats.width = 1;
    floats.height = 4;
    floats.pixels = {0.1f, 0.2f, 0.3f, 0.4f};
    floats.flipVertically();
    EXPECT_EQ(floats.pixels, (std::vector<float>{0.4f, 0.3f, 0.2f, 0.1f}));

    qx::GrayFrame one;
    one.width = 3;
    one.height = 1;
    one.bytes = {9, 8, 7};
    one.flipVertically();
    EXPECT_EQ(one.bytes, (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(QXGrayFrame, ExpandedDividesBytesBy255AndMoveEmptiesTheSource) {
    qx::GrayFrame f;
    f.width = 2;
    f.height = 1;
    f.bytes = {0, 255};
    const qx::GrayFrame e = f.expanded();
    EXPECT_EQ(e.width, 2);
    EXPECT_TRUE(e.bytes.empty());
    EXPECT_EQ(e.pixels, (std::vector<float>{0.0f, 1.0f}));

    qx::GrayFrame moved = std::move(f);
    EXPECT_EQ(moved.bytes.size(), 2u);
    EXPECT_TRUE(f.empty());  // NOLINT(bugprone-use-after-move): the move is specified to empty it
    // Move assignment is separate from the move construction above, so it is checked on its own.
    qx::GrayFrame assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.width, 2);
}

}  // namespace
