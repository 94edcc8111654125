// SPDX-License-Identifier: Apache-2.0
// The uniform record: the default record byte for byte against the reference
// packed by Python, and the catalogue's slots against the record's fields.
#include "effect/QXUniforms.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "EffectFixtures.h"
#include "effect/QXModel.h"

namespace {

const nlohmann::json& uniformsReference() {
    static const nlohmann::json json = qxtest::runFixtureScript("make_default_uniforms.py");
    return json;
}

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

QXUniforms defaultsOverFill() {
    QXUniforms u;
    std::memset(&u, 0xA5, sizeof u);  // the defaults must overwrite every byte
    QXDefaultUniforms(&u);
    return u;
}

TEST(QXUniforms, DefaultRecordMatchesTheReferenceByteForByte) {
    const nlohmann::json& ref = uniformsReference();
    ASSERT_TRUE(ref.is_object());
    const std::vector<std::uint8_t> expected = hexBytes(ref["record"].get<std::string>());
    ASSERT_EQ(expected.size(), sizeof(QXUniforms));
    const QXUniforms u = defaultsOverFill();
    const auto* actual = reinterpret_cast<const std::uint8_t*>(&u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
}

TEST(QXUniforms, PaddingStaysZeroAndMatrixIsIdentity) {
    const nlohmann::json& ref = uniformsReference();
    ASSERT_TRUE(ref.is_object());
    const QXUniforms u = defaultsOverFill();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&u);
    for (const auto& range : ref["padding"])
        for (int b = range[0].get<int>(); b <= range[1].get<int>(); ++b) EXPECT_EQ(bytes[b], 0) << "padding byte " << b;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(bytes + 512, identity, sizeof identity), 0);
    EXPECT_EQ(u.film.densityMode, 2.0f);
    EXPECT_EQ(QXUniformFloat(u, 1200), 2.0f);
    EXPECT_EQ(u.filmFrameKey, 0u);
}

// Every lane that the record assigns to a parameter key is that descriptor's slot,
// and every slot of the catalogue is such a lane; a value set through the slot
// lands in that lane and nowhere else.
TEST(QXUniforms, CatalogueSlotsAreTheRecordLanes) {
    const nlohmann::json& ref = uniformsReference();
    ASSERT_TRUE(ref.is_object());
    std::size_t lanes = 0;
    for (const auto& field : ref["fields"]) {
        const int offset = field["offset"].get<int>();
        for (std::size_t lane = 0; lane < field["keys"].size(); ++lane) {
            if (field["keys"][lane].is_null()) continue;
            const std::string key = field["keys"][lane].get<std::string>();
            const QXDescriptor* d = QXDescriptorForKey(key);
            ASSERT_NE(d, nullptr) << key;
            EXPECT_EQ(d->offset, offset + 4 * int(lane)) << field["field"].get<std::string>() << " lane " << lane;
            const QXUniforms before = defaultsOverFill();
            QXUniforms u = before;
            QXSetUniformFloat(&u, static_cast<std::size_t>(d->offset), 42.5f);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&u);
            const auto* untouched = reinterpret_cast<const std::uint8_t*>(&before);
            const std::size_t at = std::size_t(offset) + 4 * lane;
            float stored;
            std::memcpy(&stored, bytes + at, sizeof stored);
            EXPECT_EQ(stored, 42.5f) << key;
            EXPECT_EQ(std::memcmp(bytes, untouched, at), 0) << key;
            EXPECT_EQ(std::memcmp(bytes + at + 4, untouched + at + 4, sizeof u - at - 4), 0) << key;
            EXPECT_EQ(QXUniformFloat(u, static_cast<std::size_t>(d->offset)), 42.5f) << key;
            ++lanes;
        }
    }
    // The named field behind one key, as the renderer reads it.
    QXUniforms u = defaultsOverFill();
    QXSetUniformFloat(&u, static_cast<std::size_t>(QXDescriptorForKey("hsl2_5")->offset), 42.5f);
    EXPECT_EQ(u.hslLumB.y, 42.5f);
    std::size_t slots = 0;
    for (const QXDescriptor& d : QXDescriptors()) slots += d.hasSlot() ? 1 : 0;
    EXPECT_EQ(lanes, slots);
}

// A record from outside reaches the stages admitted: every catalogue lane within its
// range (a value that is not finite takes the default), every other byte as the
// default record has it, the film grain key kept; a record as the host's values
// give it comes through unchanged.
TEST(QXUniforms, AdmittedRecordsHoldEveryLaneInItsRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             inf, -inf, 3e38f, -3e38f, 1e-42f, -1e-42f};
    const QXUniforms base = defaultsOverFill();
    for (const QXDescriptor& d : QXDescriptors()) {
        if (!d.hasSlot()) continue;
        const auto offset = static_cast<std::size_t>(d.offset);
        for (const float v : hostile) {
            QXUniforms u = base;
            QXSetUniformFloat(&u, offset, v);
            QXAdmitUniforms(&u);
            const float expected = std::isfinite(v) ? static_cast<float>(QXAdmittedValue(d, v))
                                                    : static_cast<float>(d.defaultValue);
            const float got = QXUniformFloat(u, offset);
            EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << d.key << " " << v << " -> " << got;
            EXPECT_TRUE(got >= d.min && got <= d.max) << d.key << " " << v;
            QXSetUniformFloat(&u, offset, QXUniformFloat(base, offset));
            EXPECT_EQ(std::memcmp(&u, &base, sizeof u), 0) << d.key << ": another byte changed";
        }
    }

    // Every byte 0xFF: every float a NaN, the grain key the largest.
    QXUniforms ones;
    std::memset(&ones, 0xFF, sizeof ones);
    QXAdmitUniforms(&ones);
    QXUniforms expected = base;
    expected.filmFrameKey = 0xFFFFFFFFu;
    EXPECT_EQ(std::memcmp(&ones, &expected, sizeof ones), 0);

    // Padding, reserved lanes and the matrix the render derives go back to the defaults.
    QXUniforms stray = base;
    stray.padding148[3] = 7;
    stray.extensionReserved = 5;
    stray.hslCustomSample.w = inf;
    stray.primariesM1 = {2, 3, 4, 5};
    QXAdmitUniforms(&stray);
    EXPECT_EQ(std::memcmp(&stray, &base, sizeof stray), 0);

    // Values as the host reads them pass unchanged: the legacy -1 of cmConfigured, a
    // popup value between two allowed ones, each range's ends.
    QXUniforms read = base;
    read.cm.configured = -1;
    read.film.grainHold = 2.6f;
    read.exposure = -5;
    read.levelsGamma = {0.1f, 10, 1, 1};
    read.filmFrameKey = 12345;
    const QXUniforms copy = read;
    QXAdmitUniforms(&read);
    EXPECT_EQ(std::memcmp(&read, &copy, sizeof read), 0);
}

}  // namespace
