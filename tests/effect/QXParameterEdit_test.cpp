// SPDX-License-Identifier: Apache-2.0
// The parameter edit on the fake host: writes by catalogue key limited to their
// descriptors, unknown keys and non-finite values refused with their own result, a
// drag's write refused whole when the host no longer holds what the drag last wrote,
// the colour-management companions written once per edit, and one change notice after
// the host action closed.
#include "effect/QXParameterEdit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace qx_parameter_edit_test {

// Counts actions, float writes by parameter and change notices; refuses the writes of
// chosen parameters.
class EditHost : public fx::testing::QXDiagnosticManager {
public:
    // The parameters are created first, so a test starts from the host defaults. The observer is
    // tied to this host's fx::APIManager address, the same pointer an edit is given, which keeps
    // the notices of two hosts in one test apart.
    EditHost() {
        QXCreateParameters(this, nullptr);
        m_token = ns::NotificationCenter::defaultCenter().addObserver(
            QXModelChanged, static_cast<fx::APIManager*>(this), [this](const ns::Notification& note) {
                ++notices;
                lastInfo = note.userInfo;
                // The depth is still above zero while an action is open, so a notice posted too
                // early is recorded here and can be asserted after the edit has gone.
                if (depth != 0) ++noticesInsideAction;
            });
    }
    // The observer's lambda holds this, so it has to be removed before the object's members are
    // gone.
    ~EditHost() override { ns::NotificationCenter::defaultCenter().removeObserver(m_token); }
    // A copy would share the token and remove it a second time, while the lambda went on counting
    // into the first object.
    EditHost(const EditHost&) = delete;
    EditHost& operator=(const EditHost&) = delete;

    void startAction(const void* initiator) override {
        ++actions;
        ++depth;
        fx::testing::QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        --depth;
        fx::testing::QXDiagnosticManager::endAction(initiator);
    }
    // The attempt is counted before the refusal is looked up, so writes shows what was tried,
    // while the stored value changes only for writes passed on to the base class.
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        ++writes[pid];
        if (refused.count(pid)) return false;
        return fx::testing::QXDiagnosticManager::setFloatValue(value, pid, time);
    }

    // The lookup result is dereferenced unchecked, so the key has to be in the catalogue.
    static std::uint32_t pid(const char* key) { return QXDescriptorForKey(key)->pid; }
    double value(const char* key) { return values[pid(key)]; }
    // Asking about a parameter never written adds an entry of 0 to the map, which leaves
    // totalWrites unchanged.
    int writesOf(const char* key) { return writes[pid(key)]; }
    int totalWrites() const {
        int n = 0;
        for (const auto& entry : writes) n += entry.second;
        return n;
    }

    int actions = 0;
    // Open actions, counted up at the start and down at the end; a test that ends with anything
    // but 0 has an unbalanced action.
    int depth = 0;
    int notices = 0;
    int noticesInsideAction = 0;
    ns::Value lastInfo;
    // Attempts by parameter, refused ones included.
    std::map<fx::ParameterID, int> writes;
    std::set<fx::ParameterID> refused;

private:
    ns::ObserverToken m_token;
};

TEST(QXParameterEdit, WritesByKeyLimitedOrRefusedWithTheirOwnResult) {
    struct Case {
        const char* key;
        double value;
        qx::QXEditWrite result;
        double held;  // NAN: the host's value is not looked at
    };
    // Values outside the range are written at its nearer end, 250 as 100 and -5 as 0, and still
    // count as Written. The -1 for cmConfigured passes unchanged, so its range reaches below zero.
    const std::vector<Case> cases = {
        {"grade1_1", 40, qx::QXEditWrite::Written, 40},
        {"grade1_1", 250, qx::QXEditWrite::Written, 100},
        {"grade1_0", -5, qx::QXEditWrite::Written, 0},
        {"exposure", NAN, qx::QXEditWrite::NotFinite, NAN},
        {"exposure", INFINITY, qx::QXEditWrite::NotFinite, NAN},
        {"noSuchKey", 1, qx::QXEditWrite::UnknownKey, NAN},
        {"grade2_0", 10, qx::QXEditWrite::Refused, NAN},
        {"cmConfigured", -1, qx::QXEditWrite::Written, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        EditHost host;
        host.refused.insert(EditHost::pid("grade2_0"));
        // A refusal comes from the host itself, so it costs one call to setFloatValue. A
        // non-finite value or an unknown key is turned away before that and must leave the count
        // at 0.
        const bool reachesHost = c.result == qx::QXEditWrite::Written || c.result == qx::QXEditWrite::Refused;
        const bool taken = c.result == qx::QXEditWrite::Written;
        {
            // The edit lives in its own block because its destructor ends the action and posts the
            // notice; the counts below are read after that.
            qx::QXParameterEdit edit(&host, &host);
            ASSERT_TRUE(edit.isOpen());
            EXPECT_EQ(edit.write(c.key, c.value), c.result);
            EXPECT_EQ(edit.wroteAnything(), taken);
        }
        if (!std::isnan(c.held)) {
            EXPECT_EQ(host.value(c.key), c.held);
        }
        EXPECT_EQ(host.totalWrites(), reachesHost ? 1 : 0);
        // Only what the host took is a change; a view that wants its refused value
        // replaced asks for the notice itself.
        EXPECT_EQ(host.notices, taken ? 1 : 0);
        // The action opens with the edit, before any value is judged, so even a rejected write
        // leaves one action behind.
        EXPECT_EQ(host.actions, 1);
    }
}

TEST(QXParameterEdit, ParametersResolveThroughTheCatalogueToo) {
    EditHost host;
    {
        qx::QXParameterEdit edit(&host, &host);
        // The same limit applies as for a write by key: 250 becomes 100. The second identifier has
        // no descriptor and never reaches the host, which is why the total stays at 1.
        EXPECT_EQ(edit.writeParameter(EditHost::pid("grade1_1"), 250), qx::QXEditWrite::Written);
        EXPECT_EQ(edit.writeParameter(0xFFFFFFF0u, 1), qx::QXEditWrite::UnknownKey);
    }
    EXPECT_EQ(host.value("grade1_1"), 100);
    EXPECT_EQ(host.totalWrites(), 1);
}

TEST(QXParameterEdit, WithoutAnActionNothingIsWritten) {
    // A host that offers no API at all, so no action can be started. The edit then stays closed,
    // and even a key the catalogue knows is refused.
    struct NoAction : fx::APIManager {
        fx::HostAPI* apiForProtocol(std::string_view) override { return nullptr; }
    } none;
    qx::QXParameterEdit edit(&none, &none);
    EXPECT_FALSE(edit.isOpen());
    EXPECT_EQ(edit.write("grade1_1", 40), qx::QXEditWrite::Refused);
    EXPECT_FALSE(edit.writeCompanions());
}

// The expected map holds what the drag last left in the host. Each key in it is compared with the
// host before anything is written, and one mismatch refuses the whole set. After a successful
// write the map takes on the values now held.
TEST(QXParameterEdit, DragWritesOnlyWhileTheHostHoldsWhatItLastWrote) {
    struct Case {
        const char* name;
        std::optional<double> behind;  // what the host holds when the write comes, when moved
        qx::QXEditWrite result;
    };
    // A host value 0.00001 away from the expected 30 still counts as held, whereas 77 or a NaN
    // makes the write stale.
    const std::vector<Case> cases = {
        {"held", std::nullopt, qx::QXEditWrite::Written},
        {"within a millionth", 30.00001, qx::QXEditWrite::Written},
        {"changed behind it", 77, qx::QXEditWrite::Stale},
        {"not finite", NAN, qx::QXEditWrite::Stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditHost host;
        host.values[EditHost::pid("grade2_0")] = 30;
        if (c.behind) host.values[EditHost::pid("grade2_0")] = *c.behind;
        qx::QXEditValues expected = {{"grade2_0", 30}};
        {
            qx::QXParameterEdit edit(&host, &host);
            // grade2_1 has no expected value yet, so only grade2_0 is checked; a successful write
            // then adds grade2_1 to the map.
            EXPECT_EQ(edit.writeDragged({{"grade2_0", 40}, {"grade2_1", 5}}, expected), c.result);
        }
        if (c.result == qx::QXEditWrite::Stale) {
            // Zero writes shows that grade2_1 was held back too, although only grade2_0 had moved.
            EXPECT_EQ(host.totalWrites(), 0);
            EXPECT_EQ(host.notices, 0);
            // NaN does not equal itself, so that case is let through before the comparison. The
            // dereference is valid because both stale cases set behind.
            EXPECT_TRUE(std::isnan(*c.behind) || host.value("grade2_0") == *c.behind);
            EXPECT_EQ(expected, (qx::QXEditValues{{"grade2_0", 30}}));
        } else {
            EXPECT_EQ(host.value("grade2_0"), 40);
            EXPECT_EQ(host.notices, 1);
            EXPECT_EQ(expected, (qx::QXEditValues{{"grade2_0", 40}, {"grade2_1", 5}}));
        }
    }

    // A value past its range end is expected as the host holds it, so the drag goes on.
    EditHost host;
    // Empty at the start of a drag, so the first write has nothing to compare against.
    qx::QXEditValues expected;
    {
        qx::QXParameterEdit edit(&host, &host);
        EXPECT_EQ(edit.writeDragged({{"grade1_1", 250}}, expected), qx::QXEditWrite::Written);
    }
    // The map must record the limited 100, not the requested 250. With 250 in it the next step
    // would find the host at 100, take that for a foreign change and end the drag as stale.
    EXPECT_EQ(expected.at("grade1_1"), 100);
    {
        qx::QXParameterEdit edit(&host, &host);
        EXPECT_EQ(edit.writeDragged({{"grade1_1", 60}}, expected), qx::QXEditWrite::Written);
    }
    EXPECT_EQ(host.value("grade1_1"), 60);
}

TEST(QXParameterEdit, CompanionsOncePerEditAndNoticeOnceAfterTheAction) {
    const std::uint32_t configured = qx::QXParameterIDForKey("cmConfigured");
    struct Case {
        const char* name;
        std::vector<const char*> keys;
        bool explicitCompanions;
        bool rolledBack;
        int companionWrites;
        int notices;
    };
    // Asking for the companions explicitly does not add a second write when the edit ends, and it
    // brings a notice even when no value was written. Rolling back drops both the companions and
    // the notice.
    const std::vector<Case> cases = {
        {"plain value", {"grade1_1"}, false, false, 0, 1},
        {"one colour-management value", {"cmbalanceStrength"}, false, false, 1, 1},
        {"two colour-management values", {"cmbalanceStrength", "cmworkingTransfer"}, false, false, 1, 1},
        {"asked for, then ended", {"cmbalanceStrength"}, true, false, 1, 1},
        {"asked for with nothing written", {}, true, false, 1, 1},
        {"rolled back", {"cmbalanceStrength"}, false, true, 0, 0},
        {"written as it was", {"cmbalanceStrength"}, false, false, 0, 1},
        {"nothing", {}, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditHost host;
        // Set to 1 beforehand so that the companions' 0 is a visible change and not the value
        // already there.
        host.values[qx::QXPrimaryBypassDescriptors().front()->pid] = 1;
        {
            qx::QXParameterEdit edit(&host, &host);
            // The case name selects this branch, so renaming that case also changes what it tests.
            // Without companions the value is still written and noticed, but the two companion
            // parameters stay untouched.
            const qx::QXCompanions companions =
                std::string(c.name) == "written as it was" ? qx::QXCompanions::None : qx::QXCompanions::Apply;
            for (const char* key : c.keys) edit.write(key, 1, companions);
            if (c.explicitCompanions) {
                EXPECT_TRUE(edit.writeCompanions());
            }
            // Has to come before end, because end is where pending companions are written.
            if (c.rolledBack) edit.rolledBack();
            edit.end();
            // A second end, and the destructor after it, must do nothing: the counts below would
            // show a repeated companion write, notice or action.
            edit.end();
        }
        EXPECT_EQ(host.writes[configured], c.companionWrites);
        EXPECT_EQ(host.writes[qx::QXPrimaryBypassDescriptors().front()->pid], c.companionWrites);
        if (c.companionWrites) {
            EXPECT_EQ(host.values[configured], 1);
            EXPECT_EQ(host.values[qx::QXPrimaryBypassDescriptors().front()->pid], 0);
        }
        EXPECT_EQ(host.notices, c.notices);
        EXPECT_EQ(host.noticesInsideAction, 0);
        EXPECT_EQ(host.actions, 1);
        EXPECT_EQ(host.depth, 0);
    }
}

// The nested edit writes to the layer but reports to the host. It closes its own action on the
// layer and leaves the notice to the outer edit, so that one notice follows once the host's action
// has closed.
TEST(QXParameterEdit, NestedEditHandsItsNoticeToTheOuterEdit) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        EditHost host;
        EditHost layer;  // a tool layer's parameter host
        if (refused) layer.refused.insert(EditHost::pid("grade1_1"));
        // Starts at -1 so that the 0 expected later can only come from the reading taken after the
        // nested edit ended.
        int atNestedEnd = -1;
        {
            qx::QXParameterEdit edit(&host, &host, "t");
            {
                qx::QXParameterEdit nested(&layer, &host, edit);
                nested.write("grade1_1", 10);
            }
            atNestedEnd = host.notices;
            EXPECT_EQ(layer.depth, 0);
            EXPECT_EQ(host.depth, 1);
        }
        EXPECT_EQ(atNestedEnd, 0);
        // A refused write in the nested edit is no change, so the outer edit, which wrote nothing
        // itself, has nothing to post.
        EXPECT_EQ(host.notices, refused ? 0 : 1);
        EXPECT_EQ(layer.notices, 0);
        EXPECT_EQ(layer.actions, 1);
    }
}

TEST(QXParameterEdit, TheNoticeCarriesItsInfoThroughANestedEdit) {
    EditHost host;
    EditHost layer;
    {
        qx::QXParameterEdit edit(&host, &host);
        // Declared after the outer edit and therefore destroyed first, which lets it hand over its
        // notice while the outer edit is still alive to post it.
        qx::QXParameterEdit nested(&layer, &host, edit);
        // No parameter is written here: asking for the notice is enough to have one posted, and
        // its info must survive the hand-over.
        nested.noticeChange(ns::Value(ns::Dictionary{{"scrollToTool", ns::Value("t1")}}));
    }
    EXPECT_EQ(host.notices, 1);
    EXPECT_EQ(host.lastInfo["scrollToTool"].string(), "t1");
}

TEST(QXParameterEdit, AnEditLeftByAnExceptionClosesButNeitherCompletesNorNotifies) {
    EditHost host;
    // The exception unwinds through the edit's destructor, which still has to close the action and
    // the undo group. The companions that cmbalanceStrength would normally bring are left out, as
    // is the notice.
    EXPECT_THROW(
        {
            qx::QXParameterEdit edit(&host, &host, "调整颜色");
            edit.write("cmbalanceStrength", 1);
            throw std::runtime_error("host failure");
        },
        std::runtime_error);
    EXPECT_EQ(host.depth, 0);
    EXPECT_EQ(host.undoStarts, host.undoEnds);
    EXPECT_EQ(host.writesOf("cmConfigured"), 0);
    EXPECT_EQ(host.notices, 0);
}

TEST(QXParameterEdit, TitledEditClosesItsGroupBeforeTheNotice) {
    EditHost host;
    int groupsOpenAtNotice = -1;
    // A second observer on the same host reads the number of open undo groups at the moment of the
    // notice. Had no notice come, the variable would still be -1 and fail the check for 0.
    const ns::ObserverToken token = ns::NotificationCenter::defaultCenter().addObserver(
        QXModelChanged, static_cast<fx::APIManager*>(&host),
        [&](const ns::Notification&) { groupsOpenAtNotice = host.undoStarts - host.undoEnds; });
    {
        qx::QXParameterEdit edit(&host, &host, "调整颜色");
        EXPECT_TRUE(edit.scope().grouped());
        edit.write("grade1_1", 10);
    }
    // The lambda refers to locals of this test, so the observer is removed before they go out of
    // scope.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(groupsOpenAtNotice, 0);
}

TEST(QXParameterEdit, LegacyMonochromeMarkerUnlessTheTransformIsConfigured) {
    constexpr auto Configured = qx::QXUnreadMarker::Configured;
    constexpr auto Never = qx::QXUnreadMarker::NeverConfigured;
    struct Case {
        std::optional<double> configured;
        qx::QXUnreadMarker unread;
        bool refused;
        bool written;
        bool result;
    };
    // The marker -1 is written when the configured value is below 0.5: 0.49 writes it, 0.5 does
    // not. With no value read, the unread argument decides. Having nothing to write counts as
    // success; only a refusal by the host gives false.
    const Case cases[] = {
        {0.0, Configured, false, true, true},
        {-1.0, Configured, false, true, true},
        {0.49, Never, false, true, true},
        {0.5, Never, false, false, true},
        {1.0, Never, false, false, true},
        {std::nullopt, Configured, false, false, true},
        {std::nullopt, Never, false, true, true},
        {0.0, Configured, true, false, false},
        {std::nullopt, Never, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.configured ? *c.configured : NAN) << " unread "
                                        << (c.unread == Never ? "never" : "configured"));
        EditHost host;
        // 7 is neither the marker nor a result of the companions, so finding it afterwards proves
        // the parameter was left alone.
        host.values[EditHost::pid("cmConfigured")] = 7;
        if (c.refused) host.refused.insert(EditHost::pid("cmConfigured"));
        {
            qx::QXParameterEdit edit(&host, &host);
            EXPECT_EQ(qx::QXWriteLegacyMonochromeMarker(edit, c.configured, c.unread), c.result);
            // The marker asks for no companions: it is the companions' own parameter.
            EXPECT_FALSE(edit.configuresColorManagement());
        }
        // The condition covers both flags: a refused marker was still attempted once, and a
        // skipped one not at all.
        EXPECT_EQ(host.writesOf("cmConfigured"), c.written || c.refused ? 1 : 0);
        EXPECT_EQ(host.totalWrites(), host.writesOf("cmConfigured"));
        EXPECT_EQ(host.value("cmConfigured"), c.written ? -1 : 7);
        EXPECT_EQ(host.notices, c.written ? 1 : 0);
    }
}

TEST(QXParameterEdit, HostValueByKeyAtTheEditsTime) {
    EditHost host;
    host.values[EditHost::pid("grade1_1")] = 12.5;
    qx::QXParameterEdit edit(&host, &host);
    EXPECT_EQ(edit.hostValue("grade1_1"), 12.5);
    // An unknown key gives an empty optional, so the caller can tell it from a parameter that
    // holds 0.
    EXPECT_EQ(edit.hostValue("no such key"), std::nullopt);
}

TEST(QXParameterEdit, ClosedEarlyItWritesNothingMoreAndPostsItsNoticeAtTheEnd) {
    EditHost host;
    int noticesAtClose = -1;
    {
        qx::QXParameterEdit edit(&host, &host, "调整颜色");
        EXPECT_EQ(edit.write("cmmix", 0.5), qx::QXEditWrite::Written);
        // Closing ends the action and the undo group at once but keeps the notice back until the
        // edit is destroyed. Further writes are refused without reaching the host, as the grade1_1
        // attempt shows.
        edit.close();
        // The companions the value asked for went in before the action closed.
        EXPECT_EQ(host.value("cmConfigured"), 1);
        EXPECT_EQ(host.depth, 0);
        EXPECT_EQ(host.undoEnds, 1);
        noticesAtClose = host.notices;
        EXPECT_EQ(edit.write("grade1_1", 10), qx::QXEditWrite::Refused);
        EXPECT_EQ(host.writesOf("grade1_1"), 0);
    }
    EXPECT_EQ(noticesAtClose, 0);
    EXPECT_EQ(host.notices, 1);
    // The destructor posts the pending notice without opening another action or undo group.
    EXPECT_EQ(host.actions, 1);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
}

}  // namespace qx_parameter_edit_test
