// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the views: a drawing is compared with its PNG under
// tests/fixtures/<folder>/, or written there when the environment variable the
// caller names holds an output folder (scripts/regenerate-appkit-goldens sets
// it; nothing else does). A drawing passes when at most 0.5 % of its pixels
// differ from the golden and none by more than 2/255 in any channel: fonts and
// anti-aliasing may move by a step between library versions, a drawing fault
// moves far more.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appkit/NSBitmapImageRep.h"

namespace qxtest {

// `file` is the PNG's name inside the folder, with its extension.
inline void expectMatchesGoldenImage(const ns::BitmapImageRep& bitmap, const std::string& folder,
                                     const char* outputVariable, const std::string& file) {
    SCOPED_TRACE(folder + "/" + file);
    if (const char* output = std::getenv(outputVariable); output && *output) {
        ASSERT_TRUE(bitmap.writePNGToFile(std::string(output) + "/" + file));
        return;
    }
    qx::Error error;
    const auto golden =
        ns::BitmapImageRep::imageRepWithContentsOfFile(std::string(QX_TEST_FIXTURES "/") + folder + "/" + file, &error);
    ASSERT_TRUE(golden) << error.localizedDescription;
    ASSERT_EQ(golden->pixelsWide(), bitmap.pixelsWide());
    ASSERT_EQ(golden->pixelsHigh(), bitmap.pixelsHigh());
    int differing = 0, worst = 0;
    for (int y = 0; y < bitmap.pixelsHigh(); ++y) {
        const std::uint8_t* a = bitmap.bitmapData() + y * bitmap.bytesPerRow();
        const std::uint8_t* b = golden->bitmapData() + y * golden->bytesPerRow();
        for (int x = 0; x < bitmap.pixelsWide(); ++x) {
            int d = 0;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[4 * x + c] - b[4 * x + c]));
            differing += d > 0;
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, 2);
    EXPECT_LE(differing, bitmap.pixelsWide() * bitmap.pixelsHigh() / 200) << differing << " pixels differ";
}

}  // namespace qxtest
