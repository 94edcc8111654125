// SPDX-License-Identifier: Apache-2.0
// The colour-management archive: validation order, the input mode, the round trip
// (read back by Python's plistlib as an outside check) and the refusals.
#include "colormanagement/QXColorManagementState.h"

#include <gtest/gtest.h>

#include "QXTestSupport.h"

#include <cstdio>
#include <string>

namespace {

// Builds colour-management states and hand-made keyed archives, and checks which are accepted and
// with what message the others are refused. Two helpers reduce getSettings and
// stateFromArchiveData to one string, "ok" or the error's description, so a case is a single
// comparison. For the archive cases a complete archive is built, edited by the test, encoded to
// bytes and read back.
std::string settingsFailure(const QXColorManagementState& state) {
    qx::Error error;
    qxcm::Settings settings;
    if (state.getSettings(&settings, &error)) return "ok";
    EXPECT_EQ(error.domain, "com.quilo.huedeck.cms-state");
    EXPECT_EQ(error.code, 1);
    return error.localizedDescription;
}

std::string archiveFailure(const ns::Bytes& data) {
    qx::Error error;
    if (QXColorManagementState::stateFromArchiveData(data, &error)) return "ok";
    return error.localizedDescription;
}

ns::Bytes archiveOf(const ns::KeyedArchiver& coder) {
    qx::Error error;
    auto data = coder.archivedData(&error);
    // A failed encoding is recorded without stopping the test; the empty bytes returned in its
    // place would then be refused for their size.
    EXPECT_TRUE(data) << error.localizedDescription;
    return data.value_or(ns::Bytes{});
}

// A complete archive of the defaults, to be edited by each case.
ns::KeyedArchiver defaultArchive(bool withInputMode = true, std::int64_t version = 2) {
    ns::KeyedArchiver coder(QXColorManagementState::kClassName);
    coder.encodeInteger(version, "version");
    coder.encodeInteger(100, "inputSpace");
    coder.encodeInteger(4, "workingSpace");
    coder.encodeInteger(1, "outputTransform");
    // Leaving the key out is not the same as writing 0: version 2 needs the key, and version 1
    // must not have it.
    if (withInputMode) coder.encodeInteger(0, "inputMode");
    coder.encodeBool(true, "enabled");
    coder.encodeBool(true, "referenceGamutCompression");
    coder.encodeObject(ns::Value("OpenColorIO-2.5.2"), "engineIdentifier");
    coder.encodeObject(ns::Value("studio-config-v2.2.0_aces-v1.3_ocio-v2.4"), "configIdentifier");
    return coder;
}

TEST(QXColorManagementState, SettingsRulesInOrder) {
    QXColorManagementState state;
    EXPECT_EQ(settingsFailure(state), "ok");
    qx::Error error;
    EXPECT_FALSE(state.getSettings(nullptr, &error));
    EXPECT_EQ(error.localizedDescription, "色彩管理参数目的地缺失");

    struct Case {
        void (*edit)(QXColorManagementState&);
        const char* message;
    };
    // Cases that also set version 9 hold two faults and so fix the order: the identifier and range
    // messages both win over the version message. 4294967296 is 2^32, which cut to 32 bits would
    // become 0, so the range has to be checked at full width. Version 1 with mode 1 is refused
    // although each value is accepted without the other.
    const Case cases[] = {
        {[](QXColorManagementState& s) { s.engineIdentifier = "OpenColorIO-2.1.2"; s.version = 9; },
         "工程使用了不支持的色彩转换组件版本"},
        {[](QXColorManagementState& s) { s.configIdentifier = "studio-config-v2.2.0_aces-v1.3_ocio-v2.5"; },
         "工程使用了不支持的色彩转换组件版本"},
        {[](QXColorManagementState& s) { s.inputSpace = -1; s.version = 9; }, "色彩管理标识超出范围"},
        {[](QXColorManagementState& s) { s.outputTransform = 4294967296LL; }, "色彩管理标识超出范围"},
        {[](QXColorManagementState& s) { s.version = 3; }, "色彩管理输入方式或归档版本无效"},
        {[](QXColorManagementState& s) { s.inputMode = 2; }, "色彩管理输入方式或归档版本无效"},
        {[](QXColorManagementState& s) { s.version = 1; s.inputMode = 1; }, "色彩管理输入方式或归档版本无效"},
        {[](QXColorManagementState& s) { s.workingSpace = 1; }, "Unsupported ACES grading space"},
        {[](QXColorManagementState& s) { s.inputSpace = 99; }, "Unknown color space ID"},
        {[](QXColorManagementState& s) { s.outputTransform = 11; }, "Unknown output transform ID"},
    };
    for (const Case& c : cases) {
        QXColorManagementState s;
        c.edit(s);
        EXPECT_EQ(settingsFailure(s), c.message);
    }

    QXColorManagementState mode1;
    mode1.inputMode = 1;
    mode1.inputSpace = 109;
    qxcm::Settings settings;
    ASSERT_TRUE(mode1.getSettings(&settings, &error));
    EXPECT_EQ(settings.inputSpace, qxcm::Space::ACEScg);
    // This is not the archive's version: version 1 with mode 1 was refused above, while this state
    // passes and its settings still say 1.
    EXPECT_EQ(settings.version, 1u);
}

TEST(QXColorManagementState, RoundTripEqualityAndHash) {
    QXColorManagementState state;
    state.enabled = true;
    state.inputSpace = 109;
    state.outputTransform = 6;
    state.referenceGamutCompression = true;
    qx::Error error;
    auto data = state.archiveDataWithError(&error);
    ASSERT_TRUE(data) << error.localizedDescription;
    EXPECT_LE(data->size(), QXColorManagementState::kMaxArchiveBytes);
    auto back = QXColorManagementState::stateFromArchiveData(*data, &error);
    ASSERT_TRUE(back) << error.localizedDescription;
    EXPECT_EQ(*back, state);
    EXPECT_EQ(back->hash(), state.hash());
    QXColorManagementState other = state;
    other.enabled = false;
    EXPECT_NE(other, state);
    // Unequal states may share a hash in general; this pins that the enabled flag alone is enough
    // to change it.
    EXPECT_NE(other.hash(), state.hash());

    // plistlib reads the archive as an ordinary binary property list.
    std::string hex;
    for (std::uint8_t b : *data) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const std::string command =
        qxtest::python() + " -c \"import plistlib,sys; d=plistlib.loads(bytes.fromhex(sys.argv[1])); "
        "print(d['inputSpace'], d['outputTransform'], d['inputMode'], d['engineIdentifier'])\" " + hex;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    // If Python fails it prints nothing to standard output, so fgets returns null and the test
    // stops here.
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(std::string(line), "109 6 0 OpenColorIO-2.5.2\n");

    // Version 1 writes no input mode and reads back with mode 0.
    QXColorManagementState v1;
    v1.version = 1;
    auto v1Data = v1.archiveDataWithError(&error);
    ASSERT_TRUE(v1Data);
    auto v1Back = QXColorManagementState::stateFromArchiveData(*v1Data, &error);
    ASSERT_TRUE(v1Back);
    EXPECT_EQ(*v1Back, v1);
}

TEST(QXColorManagementState, Refusals) {
    QXColorManagementState invalid;
    invalid.version = 1;
    invalid.inputMode = 1;
    qx::Error error;
    EXPECT_FALSE(invalid.archiveDataWithError(&error));
    EXPECT_EQ(error.localizedDescription, "色彩管理输入方式或归档版本无效");

    EXPECT_EQ(archiveFailure({}), "色彩管理归档大小无效");
    // 16,385 is 16 x 1,024 + 1. The zeros are no property list either, so the size message shows
    // that the length is checked before the content.
    EXPECT_EQ(archiveFailure(ns::Bytes(16385, 0)), "色彩管理归档大小无效");
    EXPECT_EQ(archiveFailure(archiveOf(defaultArchive())), "ok");
    EXPECT_EQ(archiveFailure(archiveOf(defaultArchive(false))), "色彩管理输入方式与归档版本不一致");
    EXPECT_EQ(archiveFailure(archiveOf(defaultArchive(true, 1))), "色彩管理输入方式与归档版本不一致");

    ns::KeyedArchiver missing(QXColorManagementState::kClassName);
    // The input mode is absent here too, as version 2 does not allow, yet the archive is reported
    // as incomplete: that check comes before the one of mode against version.
    missing.encodeInteger(2, "version");
    EXPECT_EQ(archiveFailure(archiveOf(missing)), "色彩管理归档不完整");

    ns::KeyedArchiver wrongClass("QXAssetState");
    EXPECT_EQ(archiveFailure(archiveOf(wrongClass)), "色彩管理归档根对象无效");

    ns::KeyedArchiver badKind = defaultArchive();
    // The key is encoded a second time with a number where text belongs; only the refusal is
    // pinned, not its wording.
    badKind.encodeObject(ns::Value(5), "engineIdentifier");
    EXPECT_NE(archiveFailure(archiveOf(badKind)), "ok");

    ns::KeyedArchiver badSettings = defaultArchive();
    // The second value replaces the default 4. The archive is well formed, so the refusal comes
    // from the settings rules, with the same message getSettings gives.
    badSettings.encodeInteger(10, "workingSpace");
    EXPECT_EQ(archiveFailure(archiveOf(badSettings)), "Unsupported ACES grading space");
}

}  // namespace
