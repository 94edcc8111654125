// SPDX-License-Identifier: Apache-2.0
// The parameter catalogue against the reference table written apart from it.
#include "effect/QXModel.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "EffectFixtures.h"

namespace {

// The fixture script runs on the first call only; the parsed result lives in a function-local
// static, so the tests of this binary that call it share one document and must not expect a fresh
// one.
const nlohmann::json& catalogueReference() {
    static const nlohmann::json json = qxtest::runFixtureScript("make_catalogue.py");
    return json;
}

// Turns a missing key into an empty optional instead of a zero, so a comparison can tell "not
// given" from "given as 0". A key that is present must hold a value of type T, otherwise get
// throws and the test fails.
template <typename T>
std::optional<T> optionalField(const nlohmann::json& row, const char* name) {
    if (!row.contains(name)) return std::nullopt;
    return row[name].get<T>();
}

TEST(QXModel, EveryDescriptorMatchesTheReferenceInOrder) {
    const nlohmann::json& ref = catalogueReference();
    // Checked before any subscript: operator[] on a const json needs an object that holds the key,
    // so a script result of another shape has to stop the test here.
    ASSERT_TRUE(ref.is_object());
    const auto descriptors = QXDescriptors();
    // Equal sizes are required before the loop because the index i is used on both lists.
    ASSERT_EQ(descriptors.size(), ref["descriptors"].size());
    // The fixed number catches an entry dropped from the catalogue and the reference together,
    // which the size comparison alone would let through.
    ASSERT_EQ(descriptors.size(), 285u);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const QXDescriptor& d = descriptors[i];
        const nlohmann::json& r = ref["descriptors"][i];
        SCOPED_TRACE(r["key"].get<std::string>());
        EXPECT_EQ(d.key, r["key"].get<std::string>());
        EXPECT_EQ(d.title, r["title"].get<std::string>());
        EXPECT_EQ(d.pid, r["pid"].get<std::uint32_t>());
        EXPECT_EQ(d.offset, r["offset"].get<std::int32_t>());
        EXPECT_EQ(d.min, r["min"].get<double>());
        EXPECT_EQ(d.max, r["max"].get<double>());
        EXPECT_EQ(d.defaultValue, r["default"].get<double>());
        EXPECT_EQ(d.step, r["step"].get<double>());
        EXPECT_EQ(QXParameterKindName(d.kind), r["kind"].get<std::string>());
        // For options, values and notAnimatable a key left out of the reference means an empty
        // list or false, so the reference names them only where they differ from that.
        EXPECT_EQ(d.options, r.value("options", std::vector<std::string>{}));
        EXPECT_EQ(d.values, r.value("values", std::vector<double>{}));
        EXPECT_EQ(d.notAnimatable, r.value("notAnimatable", false));
        // An empty optional does not equal 0, so a descriptor holding 0 fails where the reference
        // has no such key.
        EXPECT_EQ(d.hostDefault, optionalField<double>(r, "hostDefault"));
        EXPECT_EQ(d.cmTab, optionalField<int>(r, "cmTab"));
        EXPECT_EQ(d.mixerTab, optionalField<int>(r, "mixerTab"));
        EXPECT_EQ(d.filmTab, optionalField<int>(r, "filmTab"));
        EXPECT_EQ(d.enabled, optionalField<std::uint32_t>(r, "enabled"));
    }
}

TEST(QXModel, SectionsMatchTheReference) {
    const nlohmann::json& ref = catalogueReference();
    ASSERT_TRUE(ref.is_object());
    const auto sections = QXSections();
    ASSERT_EQ(sections.size(), 18u);
    ASSERT_EQ(sections.size(), ref["sections"].size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const QXSection& s = sections[i];
        const nlohmann::json& r = ref["sections"][i];
        SCOPED_TRACE(s.key);
        EXPECT_EQ(s.key, r["key"].get<std::string>());
        EXPECT_EQ(s.title, r["title"].get<std::string>());
        EXPECT_EQ(s.enabled, r["enabled"].get<std::uint32_t>());
        EXPECT_EQ(s.defaultEnabled, 1);
        std::vector<std::string> keys;
        // The rows are pointers to descriptors; collecting their keys as a vector makes the
        // comparison cover the order within the section as well as the membership.
        for (const QXDescriptor* d : s.rows) keys.push_back(d->key);
        EXPECT_EQ(keys, r["rows"].get<std::vector<std::string>>());
        // The switch of every section is a catalogue parameter.
        EXPECT_NE(QXDescriptorForPID(s.enabled), nullptr);
    }
}

TEST(QXModel, OptionListsMatchTheReference) {
    const nlohmann::json& ref = catalogueReference();
    ASSERT_TRUE(ref.is_object());
    // Each reference entry is a pair of id and name. A failed ASSERT inside the lambda leaves only
    // the lambda, so the lists after it are still compared.
    auto same = [](std::span<const QXCMOption> list, const nlohmann::json& r) {
        ASSERT_EQ(list.size(), r.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].id, r[i][0].get<int>());
            EXPECT_EQ(std::string(list[i].name), r[i][1].get<std::string>());
        }
    };
    same(QXCMSceneSpaces(), ref["sceneSpaces"]);
    same(QXCMDisplaySpaces(), ref["displaySpaces"]);
    same(QXCMGamuts(), ref["gamuts"]);
    EXPECT_EQ(QXCMSceneSpaces().size(), 31u);
    EXPECT_EQ(QXCMGamuts().size(), 29u);
}

TEST(QXModel, SlotsAreUniqueAndPidsFollowTheOffsets) {
    std::set<std::int32_t> offsets;
    std::set<std::uint32_t> pids;
    // The starting values are the opposite ends of the range, so the first descriptor with a slot
    // replaces both.
    std::uint32_t lowest = UINT32_MAX, highest = 0;
    for (const QXDescriptor& d : QXDescriptors()) {
        EXPECT_TRUE(pids.insert(d.pid).second) << d.key;
        // The pid is checked for uniqueness before this skip, while the offset rules apply only to
        // descriptors with a slot. An offset of -1 would fail them, since -1 % 4 is -1.
        if (!d.hasSlot()) continue;
        EXPECT_TRUE(offsets.insert(d.offset).second) << d.key;
        EXPECT_EQ(d.offset % 4, 0) << d.key;
        // Each slot is four bytes wide and the pids count slots from 2000: offset 0 gives 2000,
        // offset 140 gives 2035 and offset 1336 gives 2334.
        EXPECT_EQ(d.pid, 2000u + std::uint32_t(d.offset) / 4) << d.key;
        lowest = std::min(lowest, d.pid);
        highest = std::max(highest, d.pid);
    }
    // One fewer than the 285 descriptors, because copyAutoGrade has no slot. The pids 2000 to 2334
    // span 335 numbers, so 51 of them belong to no slot and the numbering may not be taken as
    // dense.
    EXPECT_EQ(offsets.size(), 284u);
    EXPECT_EQ(lowest, 2000u);
    EXPECT_EQ(QXDescriptorForPID(lowest)->key, "exposure");
    EXPECT_EQ(highest, 2334u);
    EXPECT_EQ(QXDescriptorForPID(highest)->key, "skinVisualize");
}

TEST(QXModel, LookupsAndTheParameterWithoutSlot) {
    const QXDescriptor* copy = QXDescriptorForKey("copyAutoGrade");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pid, QXCopyAutoGradeParameterID);
    EXPECT_EQ(copy->offset, -1);
    EXPECT_FALSE(copy->hasSlot());
    // Compares addresses: the lookup by key and the lookup by pid must lead to the same descriptor
    // object, not to equal copies.
    EXPECT_EQ(QXDescriptorForPID(8800), copy);

    struct StepCase { const char* key; double step; };
    for (const StepCase& c : {StepCase{"cmbalanceAngle", 1}, StepCase{"mixer01", 0.01}, StepCase{"filmGrainSize", 1},
                              StepCase{"filmGrainHold", 0.01}})
        EXPECT_EQ(QXDescriptorForKey(c.key)->step, c.step) << c.key;

    EXPECT_EQ(QXDescriptorForKey("noSuchKey"), nullptr);
    // 3035 lies above 2334, the highest pid with a slot, and is not 8800 either, so the lookup has
    // to answer with null.
    EXPECT_EQ(QXDescriptorForPID(2035 + 1000), nullptr);
    EXPECT_EQ(QXSectionForKey("film")->enabled, 2292u);
    EXPECT_EQ(QXSectionForKey("nothing"), nullptr);
}

TEST(QXModel, SomeDescriptorsBelongToNoSection) {
    std::set<std::string> inSections;
    for (const QXSection& s : QXSections())
        for (const QXDescriptor* d : s.rows) inSections.insert(d->key);
    // These keys can be found in the catalogue only by lookup; code that walks the sections will
    // not meet them.
    for (const char* key : {"filmValueMode", "primaryMasterEnabled", "cmConfigured", "inputProfile", "preLUTStrength",
                            "cminputEnabled", "cmbasisEnabled", "cmoutputEnabled"})
        EXPECT_EQ(inSections.count(key), 0u) << key;
}

}  // namespace
