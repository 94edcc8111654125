// SPDX-License-Identifier: Apache-2.0
// Parameter creation, reading into the uniform record with migration, and the asset
// state's reads and writes, against the fake parameter host.
#include "effect/QXParameters.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "effect/QXModel.h"
#include "fxplug/FxParameterAPI.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace {

using fx::testing::QXDiagnosticManager;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint32_t pidOf(const char* key) { return QXDescriptorForKey(key)->pid; }

// Reads the record at the descriptor's byte offset. The key must have a slot: an offset of -1
// would turn into a huge std::size_t.
float slot(const QXUniforms& u, const char* key) {
    return QXUniformFloat(u, static_cast<std::size_t>(QXDescriptorForKey(key)->offset));
}

// The record is filled with 0x5A first, so a byte that QXReadUniforms leaves unset keeps that
// pattern and shows up when the record is compared.
QXUniforms read(QXDiagnosticManager& host) {
    QXUniforms u;
    std::memset(&u, 0x5A, sizeof u);
    QXReadUniforms(&host, ns::Time::zero(), &u);
    return u;
}

QXUniforms defaultUniforms() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    return u;
}

// Records every creation call with its arguments; refuses the identifiers listed.
class RecordingCreationHost : public fx::APIManager, public fx::ParameterCreationAPI_v5 {
public:
    struct Slider {
        std::string name;
        double def, pmin, pmax, smin, smax, delta;
        fx::ParameterFlags flags;
    };
    // Holds each attempt in call order, refused ones included, because the identifier is recorded
    // before the refusal is looked up.
    std::vector<fx::ParameterID> order;
    std::map<fx::ParameterID, Slider> sliders;
    std::map<fx::ParameterID, std::pair<std::string, fx::ParameterFlags>> others;
    std::map<fx::ParameterID, ns::Value> customDefaults;
    std::set<fx::ParameterID> refuse;

    // Answers for the creation protocol alone. The cast picks the API base explicitly, since the
    // class has a second base whose address may differ.
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        return name == fx::ParameterCreationAPI_v5::kProtocolName ? static_cast<fx::ParameterCreationAPI_v5*>(this)
                                                                  : nullptr;
    }
    bool addFloatSlider(const std::string& name, fx::ParameterID id, double def, double pmin, double pmax,
                        double smin, double smax, double delta, fx::ParameterFlags flags) override {
        order.push_back(id);
        sliders[id] = {name, def, pmin, pmax, smin, smax, delta, flags};
        return !refuse.contains(id);
    }
    bool addCustomParameter(const std::string& name, fx::ParameterID id, const ns::Value& def,
                            fx::ParameterFlags flags) override {
        order.push_back(id);
        others[id] = {name, flags};
        customDefaults[id] = def;
        return !refuse.contains(id);
    }
    // The default string is not kept, so a test can check only the name and flags of a string
    // parameter.
    bool addStringParameter(const std::string& name, fx::ParameterID id, const std::string&,
                            fx::ParameterFlags flags) override {
        order.push_back(id);
        others[id] = {name, flags};
        return !refuse.contains(id);
    }
};

// A host without any API, used to show that creating, reading and writing cope with a null answer.
class NoHost : public fx::APIManager {
public:
    fx::HostAPI* apiForProtocol(std::string_view) override { return nullptr; }
};

TEST(QXCreateParameters, CreatesEveryParameterInOrderWithItsFlags) {
    RecordingCreationHost host;
    qx::Error error;
    ASSERT_TRUE(QXCreateParameters(&host, &error));

    const auto descriptors = QXDescriptors();
    // Four parameters surround the catalogue: 9000 comes before it and 9001 to 9003 after it. That
    // is why descriptor i is found at position i + 1.
    ASSERT_EQ(host.order.size(), descriptors.size() + 4);
    EXPECT_EQ(host.order.front(), 9000u);
    for (std::size_t i = 0; i < descriptors.size(); ++i) EXPECT_EQ(host.order[i + 1], descriptors[i].pid);
    EXPECT_EQ(std::vector<fx::ParameterID>(host.order.end() - 3, host.order.end()),
              (std::vector<fx::ParameterID>{9001, 9002, 9003}));

    EXPECT_EQ(host.others[9000], std::make_pair(std::string("Quilo调色"), fx::ParameterFlags{0x861}));
    EXPECT_EQ(host.others[9001], std::make_pair(std::string("LUT 文件"), fx::ParameterFlags{3}));
    EXPECT_EQ(host.others[9002], std::make_pair(std::string("工具与蒙版"), fx::ParameterFlags{3}));
    EXPECT_EQ(host.others[9003], std::make_pair(std::string("蒙版画布会话"), fx::ParameterFlags{0x13}));
    // The defaults are read back through their own classes, which checks that what was handed to
    // the host can be unarchived again.
    EXPECT_EQ(QXInspectorToken::unarchive(host.customDefaults[9000])->schema(), 2);
    EXPECT_TRUE(QXAssetState::unarchive(host.customDefaults[9001]) == QXAssetState());

    for (const QXDescriptor& d : descriptors) {
        // at throws for a missing identifier, whereas operator[] would quietly add an empty slider
        // and compare against that.
        const auto& s = host.sliders.at(d.pid);
        SCOPED_TRACE(d.key);
        EXPECT_EQ(s.name, d.title);
        EXPECT_EQ(s.pmin, d.min);
        EXPECT_EQ(s.smin, d.min);
        EXPECT_EQ(s.pmax, d.max);
        EXPECT_EQ(s.smax, d.max);
        EXPECT_EQ(s.delta, d.step);
        // A descriptor that is not animatable has the lowest bit set on top of the common flag 2,
        // which makes 3.
        EXPECT_EQ(s.flags, d.notAnimatable ? 3u : 2u);
    }
    EXPECT_EQ(host.sliders.at(pidOf("cmtoneMapping")).def, 0);  // the host default, not the record's 1
    EXPECT_EQ(host.sliders.at(pidOf("filmDensityMode")).def, 2);
    EXPECT_EQ(host.sliders.at(8800).flags, 3u);
    EXPECT_EQ(host.sliders.at(pidOf("filmPrintLook")).flags, 3u);
    EXPECT_EQ(host.sliders.at(pidOf("cminputGamut")).flags, 3u);
}

TEST(QXCreateParameters, FailureIsReportedOnceAfterEveryAttempt) {
    RecordingCreationHost host;
    // The first parameter and one from the middle are refused. The full length of the order list
    // then shows that creation goes on after each failure and reports one error at the end.
    host.refuse = {9000, pidOf("contrast")};
    qx::Error error;
    EXPECT_FALSE(QXCreateParameters(&host, &error));
    EXPECT_EQ(host.order.size(), QXDescriptors().size() + 4);
    EXPECT_TRUE(error.is("FxPlugErrorDomain", 5));
    EXPECT_EQ(error.localizedDescription, "无法创建Quilo调色参数");

    NoHost none;
    qx::Error missing;
    EXPECT_FALSE(QXCreateParameters(&none, &missing));
    EXPECT_TRUE(missing.is("FxPlugErrorDomain", 5));
    // The error argument may be null; the result must still be false.
    EXPECT_FALSE(QXCreateParameters(&none, nullptr));
}

TEST(QXCreateParameters, TheFakeHostThenReadsTheDefaultRecord) {
    QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    EXPECT_FALSE(host.duplicate);
    // none
    QXUniforms expected = defaultUniforms();
    // Created with their host defaults: tone mapping off, the input transform from
    // the output's own space.
    expected.cm.toneMapping = 0;
    expected.cm.inputTransfer = expected.cm.outputTransfer;
    expected.cm.inputGamut = expected.cm.outputGamut;
    const QXUniforms u = read(host);
    // Compares the raw bytes of both records, so a difference in a field no one thought to name
    // here is caught as well.
    EXPECT_EQ(std::memcmp(&u, &expected, sizeof u), 0);
}

TEST(QXReadUniforms, ValuesAreLimitedCheckedAndFallBack) {
    QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    struct Case {
        const char* key;
        double hostValue;
        float stored;
    };
    // Lists of allowed values are checked against the rounded number, but the number itself is
    // stored: 2.6 passes as 3 and stays 2.6. The range limit comes last, so 8.49 passes as 8 and
    // is then cut to 8. A value that is not allowed falls back to the default instead of the
    // nearest allowed one.
    const Case cases[] = {
        {"contrast", 500, 100},                // limited to the range
        {"exposure", -9, -5},
        {"filmGrainHold", 2.6, 2.6f},          // rounds to 3, allowed: stored as read
        {"filmGrainHold", 7, 1},               // not allowed: the default
        {"filmDensityMode", 1.6, 1.6f},        // rounds to 2, allowed
        {"filmDensityMode", 0.4, 2},           // rounds to 0: the default
        {"filmDensityMode", -1.5, 2},          // rounds away from zero to -2
        {"filmPrintLook", 8.49, 8},            // allowed, then limited to 0..8
        {"cminputTransfer", 1002.2, 1002.2f},  // a display space
        {"cminputTransfer", 500, 28},          // no such space
        {"inputProfile", 40, 17},              // a popup without values: only limited
        {"tint", kNaN, 0},                     // non-finite: the default stays
        {"lensScale", std::numeric_limits<double>::infinity(), 1},
        {"cmConfigured", -1, -1},
    };
    for (const Case& c : cases) {
        // The host is shared by the cases and keeps earlier values; that does no harm because only
        // the slot just set is looked at.
        host.values[pidOf(c.key)] = c.hostValue;
        EXPECT_EQ(slot(read(host), c.key), c.stored) << c.key << " = " << c.hostValue;
    }
}

TEST(QXReadUniforms, UnreadableParametersKeepTheirDefaults) {
    QXDiagnosticManager empty;  // nothing created: every read fails
    const QXUniforms expected = defaultUniforms();
    QXUniforms u = read(empty);
    EXPECT_EQ(std::memcmp(&u, &expected, sizeof u), 0);

    NoHost none;
    // Refilled so that the defaults found afterwards must come from this call and not from the
    // read before it.
    std::memset(&u, 0x5A, sizeof u);
    QXReadUniforms(&none, ns::Time::zero(), &u);
    EXPECT_EQ(std::memcmp(&u, &expected, sizeof u), 0);

    QXDiagnosticManager some;
    // Only one parameter can be read. It has to reach the record while the failing reads around it
    // leave their defaults, such as the density mode of 2.
    some.values[pidOf("saturation")] = 12;
    u = read(some);
    EXPECT_EQ(u.saturation, 12);
    EXPECT_EQ(u.film.densityMode, 2);
}

TEST(QXReadUniforms, OldProjectsAreMigrated) {
    struct Case {
        const char* name;
        ns::Value token;
        double configured;
        float expectConfigured;
        float expectMix;
    };
    QXInspectorToken old;
    old.setSchema(0);
    QXInspectorToken one;
    one.setSchema(1);
    const QXInspectorToken current;
    // Schemas 0 and 1 are migrated: the mix becomes 1, and a configured value of 0.3 becomes -1
    // while 1 is kept. A current token, a missing one or one of another class changes nothing, so
    // 0.3 stays and the mix is 0.
    const Case cases[] = {
        {"schema 0, unconfigured", old.archive(), 0.3, -1, 1},
        {"schema 1, configured", one.archive(), 1, 1, 1},
        {"schema 2", current.archive(), 0.3, 0.3f, 0},
        {"no token", ns::Value(), 0.3, 0.3f, 0},
        {"another class", QXAssetState().archive(), 0.3, 0.3f, 0},
    };
    for (const Case& c : cases) {
        QXDiagnosticManager host;
        ASSERT_TRUE(QXCreateParameters(&host, nullptr));
        // Creating the parameters has already stored a current token, so the case without one has
        // to erase it.
        if (c.token.isNil())
            host.custom.erase(QXInspectorParameterID);
        else
            host.custom[QXInspectorParameterID] = c.token;
        host.values[pidOf("cmConfigured")] = c.configured;
        const QXUniforms u = read(host);
        EXPECT_EQ(u.cm.configured, c.expectConfigured) << c.name;
        EXPECT_EQ(u.cm.blackWhiteMix, c.expectMix) << c.name;
    }
}

TEST(QXAssets, ReadAndWrite) {
    QXDiagnosticManager host;
    // A parameter that does not exist reads as the default state, the same answer as from a host
    // without any API. Only writing reports the failure.
    EXPECT_TRUE(QXReadAssets(&host, ns::Time::zero()) == QXAssetState());  // no parameter 9001
    NoHost none;
    EXPECT_TRUE(QXReadAssets(&none, ns::Time::zero()) == QXAssetState());
    EXPECT_FALSE(QXWriteAssets(&none, QXAssetState(), ns::Time::zero()));

    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXAssetState state;
    state.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value("/luts/a.cube")}}));
    // Both fields are set explicitly before the round trip, so the comparison covers the paths and
    // the link flag.
    state.setSpiderLinked(false);
    ASSERT_TRUE(QXWriteAssets(&host, state, ns::Time::zero()));
    EXPECT_TRUE(QXReadAssets(&host, ns::Time::zero()) == state);

    // A value that is no archived state must give the default one, and nothing of the state
    // written before may remain.
    host.custom[QXAssetsParameterID] = ns::Value("garbage");
    EXPECT_TRUE(QXReadAssets(&host, ns::Time::zero()) == QXAssetState());
}

}  // namespace
