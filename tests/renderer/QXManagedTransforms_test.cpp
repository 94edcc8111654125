// SPDX-License-Identifier: Apache-2.0
// The process-wide transform map alone: its keys, reuse, the bound of 48 (the 49th
// key empties it and is then the only entry), transforms outliving the map's
// emptying, and a failing build leaving the map as it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "renderer/QXManagedTransforms.h"

namespace {

TEST(QXManagedTransforms, KeysJoinTheFourNumbers) {
    EXPECT_EQ(QXManagedTransformKey(2, 4, 0, false), "2:4:0:0");
    EXPECT_EQ(QXManagedTransformKey(4, 4, 7, true), "4:4:7:1");
    EXPECT_EQ(QXManagedTransformKey(109, 4, 0, false), "109:4:0:0");
    EXPECT_EQ(QXManagedTransformKey(4, 4, 1, true, 2.4), "4:4:1:1:light2.4");
}

TEST(QXManagedTransforms, TheFortyNinthKeyEmptiesTheMap) {
    QXManagedTransformMap map;
    int builds = 0;
    const auto make = [&] {
        ++builds;
        return qxcm::Transform::identity();
    };
    const QXManagedTransformRef first = map.transform("k0", make);
    for (int k = 1; k < 48; ++k) map.transform(std::string("k").append(std::to_string(k)), make);
    EXPECT_EQ(map.count(), 48u);
    EXPECT_EQ(builds, 48);
    // A key already held is reused, also in a full map.
    EXPECT_EQ(map.transform("k0", make), first);
    EXPECT_EQ(builds, 48);

    const QXManagedTransformRef last = map.transform("k48", make);
    EXPECT_EQ(map.count(), 1u);
    EXPECT_TRUE(map.contains("k48"));
    EXPECT_FALSE(map.contains("k0"));
    // Taken before the emptying, still valid after it.
    EXPECT_TRUE(first->isIdentity());
    EXPECT_NE(map.transform("k0", make), first);
}

TEST(QXManagedTransforms, AFailedBuildStoresNothing) {
    QXManagedTransformMap map;
    map.transform("kept", [] { return qxcm::Transform::identity(); });
    EXPECT_THROW(map.transform("bad", []() -> qxcm::Transform { throw std::invalid_argument("bad space"); }),
                 std::invalid_argument);
    EXPECT_EQ(map.count(), 1u);
    EXPECT_FALSE(map.contains("bad"));
    // The core's own refusal of an unknown space passes through the conversion.
    EXPECT_ANY_THROW(map.conversion(999, 4, 0, false));
    EXPECT_EQ(map.count(), 1u);
}

TEST(QXManagedTransforms, ConversionsAreSharedByKey) {
    QXManagedTransformMap map;
    const auto a = map.conversion(2, 4, 0, false);
    EXPECT_EQ(map.conversion(2, 4, 0, false), a);
    EXPECT_TRUE(map.contains("2:4:0:0"));
    const auto display = map.conversion(4, 4, 1, true);
    EXPECT_TRUE(map.contains("4:4:1:1"));
    EXPECT_NE(display->key(), a->key());
    const auto light = map.conversion(4, 4, 1, true, 2.4);
    EXPECT_TRUE(map.contains("4:4:1:1:light2.4"));
    EXPECT_NE(light->key(), display->key());
    // An output whose transform does not end in that power is refused, and nothing is stored.
    EXPECT_THROW(map.conversion(4, 4, 2, true, 2.4), std::invalid_argument);
    EXPECT_FALSE(map.contains("4:4:2:1:light2.4"));
}

}  // namespace
