// SPDX-License-Identifier: Apache-2.0
// Space and output tables, settings validation order and the settings key.
#include "colormanagement/QXColorSpaces.h"
#include "ColorManagementTestSupport.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using qxtest::kKeyPrefix;
using qxtest::messageOf;
using qxcm::Output;
using qxcm::Space;

TEST(QXColorSpaces, TablesKeepTheirOrderAndNames) {
    std::vector<std::uint32_t> ids;
    for (const auto& row : qxcm::spaces()) ids.push_back(static_cast<std::uint32_t>(row.id));
    // The ids are compared as a whole vector in table order, so a moved, added, dropped or
    // renumbered row fails. The gaps between 4 and 10 and between 13 and 100 are part of the
    // expected values.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 10, 11, 12, 13, 100, 101, 102, 103, 104, 105, 106, 107,
                                               108, 109, 110, 111, 112}));
    // Stops the test on a size mismatch, since the loop below indexes ten rows directly.
    ASSERT_EQ(qxcm::outputs().size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(static_cast<std::uint32_t>(qxcm::outputs()[i].id), i + 1);
    EXPECT_STREQ(qxcm::spaceInfo(Space::AppleLog).colorSpace, "Apple Log");
    EXPECT_STREQ(qxcm::spaceInfo(Space::ACEScg).label, "ACEScg / AP1 线性");
    EXPECT_STREQ(qxcm::outputInfo(Output::Rec709D60Sim).label, "Rec.709 / D60 模拟 / 100 nit");
    EXPECT_STREQ(qxcm::outputInfo(Output::P3DCICinema).view, "ACES 1.0 - SDR Cinema (D60 sim on DCI)");
}

TEST(QXColorSpaces, UnknownIdentifiersAreRefused) {
    // Picks values at the edges of the id ranges: 0 and 113 lie just outside the ends, while 5, 14
    // and 99 fall in the gaps.
    for (std::uint32_t id : {0u, 5u, 14u, 99u, 113u}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { qxcm::spaceInfo(static_cast<Space>(id)); }), "Unknown color space ID") << id;
    }
    for (std::uint32_t id : {0u, 11u}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { qxcm::outputInfo(static_cast<Output>(id)); }), "Unknown output transform ID") << id;
    }
}

TEST(QXColorSpaces, ValidationRulesApplyInOrder) {
    struct Case {
        qxcm::Settings settings;
        const char* message;
    };
    // Several cases break more than one rule, so the message shows which check runs first:
    // version, then both spaces, then output, then grading space. In the fourth, output 11 is
    // reported although ACES2065_1 is refused as a grading space too. The last two are disabled
    // and still refused.
    const Case cases[] = {
        {{2, true, static_cast<Space>(0), static_cast<Space>(0), static_cast<Output>(0), true},
         "Unsupported color management version"},
        {{1, true, static_cast<Space>(5), static_cast<Space>(1), static_cast<Output>(0), false},
         "Unknown color space ID"},
        {{1, true, Space::ACEScg, static_cast<Space>(5), Output::Rec709, false}, "Unknown color space ID"},
        {{1, true, Space::ACEScg, Space::ACES2065_1, static_cast<Output>(11), false}, "Unknown output transform ID"},
        {{1, true, Space::ACEScg, Space::ACES2065_1, Output::Rec709, false}, "Unsupported ACES grading space"},
        {{1, false, Space::ACEScg, Space::LinearRec709, Output::Rec709, false}, "Unsupported ACES grading space"},
        {{1, false, Space::ACEScg, Space::AppleLog, Output::Rec709, false}, "Unsupported ACES grading space"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.settings.validate(); }), c.message);
        // A key can't be obtained from invalid settings; it fails with the same message as
        // validate().
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { (void)c.settings.key(); }), c.message);
    }
    for (Space working : {Space::ACEScg, Space::ACEScc, Space::ACEScct}) {
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_NO_THROW((qxcm::Settings{1, false, Space::SRGB, working, Output::P3D65Cinema, false}.validate()));
    }
}

TEST(QXColorSpaces, KeyListsTheFieldsAfterThePrefix) {
    qxcm::Settings s{1, true, Space::AppleLog, Space::ACEScg, Output::Rec709, true};
    // After the prefix come enabled 1, Apple Log 100, ACEScg 2, Rec709 1 and the final flag 1.
    EXPECT_EQ(s.key(), kKeyPrefix + "1:100:2:1:1");
    s.enabled = false;
    // Disabling changes just the first field; the others stay in the key.
    EXPECT_EQ(s.key(), kKeyPrefix + "0:100:2:1:1");
}

}  // namespace
