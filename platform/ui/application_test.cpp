// The plain application model: no Qt application is made by any of this.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/ui/qt_application.h"

namespace corvane::ui {
namespace {

// Exercises the application model's quit handling, its recorded state and its wake observers, then
// the alert helpers. The termination cases each build their own model, while the cases about quit
// reasons, recorded state and waking use the one behind shared(). That model outlives a case, so
// the fixture resets it before and after, and no case depends on what ran earlier. The alert cases
// do without the fixture and have to leave the installed responder cleared themselves.
class ApplicationModelTest : public ::testing::Test {
protected:
    void SetUp() override { ApplicationModel::shared().reset(); }
    void TearDown() override { ApplicationModel::shared().reset(); }
};

TEST_F(ApplicationModelTest, TerminationFollowsTheDelegatesReply)
{
    struct Case {
        const char* name;
        std::optional<TerminateReply> reply;  // none: no delegate
        std::optional<bool> laterAnswer;      // the reply to a pending request
        bool terminates;
        // What isTerminationPending gives right after terminate(3), before laterAnswer is
        // delivered. It is true in the three rows that reply later, whatever answer follows.
        bool pendingAfterRequest;
    };
    const Case cases[] = {
        {"no delegate", std::nullopt, std::nullopt, true, false},
        {"now", TerminateReply::now, std::nullopt, true, false},
        {"cancel", TerminateReply::cancel, std::nullopt, false, false},
        {"later, then yes", TerminateReply::later, true, true, true},
        {"later, then no", TerminateReply::later, false, false, true},
        {"later, unanswered", TerminateReply::later, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model for each row, so that a pending or finished termination does not carry over into
        // the next.
        ApplicationModel application;
        int asked = 0;
        std::vector<std::string> events;
        // The first row leaves shouldTerminate unset and still expects the quit to go through.
        if (c.reply) {
            application.shouldTerminate = [&] {
                ++asked;
                return *c.reply;
            };
        }
        application.willTerminate = [&] { events.push_back("will"); };
        // Both callbacks write to one list, so the comparison below also checks that willTerminate
        // runs before onTerminate.
        application.onTerminate = [&](int status) { events.push_back("exit " + std::to_string(status)); };

        application.terminate(3);
        EXPECT_EQ(application.isTerminationPending(), c.pendingAfterRequest);
        if (c.pendingAfterRequest) {
            // A second request while one waits is not put to the delegate.
            application.terminate(4);
            EXPECT_EQ(asked, 1);
        }
        if (c.laterAnswer) application.replyToShouldTerminate(*c.laterAnswer);

        EXPECT_EQ(application.hasTerminated(), c.terminates);
        if (c.terminates) {
            // The status is that of the request first made: in "later, then yes" the model exits
            // with 3, although terminate(4) came while it waited.
            EXPECT_EQ(events, (std::vector<std::string>{"will", "exit 3"}));
            EXPECT_EQ(application.terminationStatus(), 3);
        } else {
            // A refused or unanswered quit runs neither callback and leaves no status, so
            // willTerminate is not a sign that a quit was merely asked for.
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(application.terminationStatus(), std::nullopt);
        }
    }
}

TEST_F(ApplicationModelTest, ACancelledQuitCanBeAskedAgainButATerminatedOneCannot)
{
    ApplicationModel application;
    std::vector<TerminateReply> replies{TerminateReply::cancel, TerminateReply::now};
    std::size_t asked = 0;
    // Replies are used up in order. A third question would make at() throw on index 2, so asking
    // the delegate again after the quit cannot go unnoticed.
    application.shouldTerminate = [&] { return replies.at(asked++); };
    int exits = 0;
    application.onTerminate = [&](int) { ++exits; };

    EXPECT_EQ(application.terminate(), TerminateReply::cancel);
    EXPECT_FALSE(application.hasTerminated());
    EXPECT_EQ(application.terminate(), TerminateReply::now);
    EXPECT_TRUE(application.hasTerminated());
    // Once terminated, neither another request nor a late reply has an effect: the delegate stays
    // at two questions and onTerminate at one call.
    application.terminate();
    application.replyToShouldTerminate(true);
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(exits, 1);
}

TEST_F(ApplicationModelTest, QuitReasonsAreNoneUnlessATestSetsOne)
{
    struct Case {
        QuitReason reason;
        std::string_view code;
    };
    const Case cases[] = {
        {QuitReason::logOut, "logo"},           {QuitReason::reallyLogOut, "rlgo"},
        {QuitReason::restart, "rest"},          {QuitReason::showRestartDialog, "rrst"},
        {QuitReason::shutDown, "shut"},         {QuitReason::showShutDownDialog, "rsdn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code));
        // Both directions are checked for each row, since a reason added to one function must be
        // added to the other with the same code.
        EXPECT_EQ(quitReasonCode(c.reason), c.code);
        EXPECT_EQ(quitReasonForCode(c.code), c.reason);
        EXPECT_TRUE(isSessionEndReason(c.reason));
    }
    EXPECT_EQ(quitReasonCode(QuitReason::none), "");
    EXPECT_FALSE(isSessionEndReason(QuitReason::none));
    // An unknown code gives no value rather than QuitReason::none, so a caller can tell the two
    // apart.
    EXPECT_EQ(quitReasonForCode("quit"), std::nullopt);
    EXPECT_EQ(quitReasonForCode(""), std::nullopt);

    auto& application = ApplicationModel::shared();
    EXPECT_EQ(application.currentQuitReason(), QuitReason::none);
    application.setQuitReasonForTesting(QuitReason::shutDown);
    EXPECT_EQ(application.currentQuitReason(), QuitReason::shutDown);
}

TEST_F(ApplicationModelTest, ActivationPolicyBadgeAndAttentionAreRecorded)
{
    auto& application = ApplicationModel::shared();
    std::vector<ApplicationChange> changes;
    application.addChangeObserver([&](ApplicationChange change) { changes.push_back(change); });

    EXPECT_EQ(application.activationPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(activationPolicyNumber(application.activationPolicy()), 0);
    EXPECT_TRUE(application.setActivationPolicy(ActivationPolicy::accessory));
    EXPECT_EQ(activationPolicyNumber(application.activationPolicy()), 1);
    // Observers hear of changes, not of calls: setting the policy it already has adds nothing to
    // the list compared at the end.
    application.setActivationPolicy(ActivationPolicy::accessory);  // no change, no notice
    EXPECT_EQ(activationPolicyNumber(ActivationPolicy::prohibited), 2);

    EXPECT_EQ(application.badgeLabel(), "");
    application.setBadgeLabel("3");
    EXPECT_EQ(application.badgeLabel(), "3");
    application.setBadgeLabel("");
    EXPECT_EQ(application.badgeLabel(), "");

    // Request numbers start at 1 on a reset model and run on across both kinds, so request 2 is
    // found at index 1 of the list.
    EXPECT_EQ(application.requestUserAttention(AttentionKind::informational), 1);
    EXPECT_EQ(application.requestUserAttention(AttentionKind::critical), 2);
    // Cancelling marks the request and keeps it in the list, which is why two are still expected.
    application.cancelUserAttentionRequest(2);
    ASSERT_EQ(application.attentionRequests().size(), 2u);
    EXPECT_EQ(application.attentionRequests()[0].kind, AttentionKind::informational);
    EXPECT_FALSE(application.attentionRequests()[0].cancelled);
    EXPECT_EQ(application.attentionRequests()[1].kind, AttentionKind::critical);
    EXPECT_TRUE(application.attentionRequests()[1].cancelled);

    // Five notices: one for the policy, two for the badge and two for the attention requests.
    // Cancelling a request sends none.
    EXPECT_EQ(changes, (std::vector<ApplicationChange>{ApplicationChange::activationPolicy, ApplicationChange::badge,
                                                       ApplicationChange::badge, ApplicationChange::attention,
                                                       ApplicationChange::attention}));
    // None of this needs a window, so no Qt application was made.
    EXPECT_FALSE(hasApplication());
}

TEST_F(ApplicationModelTest, WakeReachesEveryObserverStillRegistered)
{
    auto& application = ApplicationModel::shared();
    int first = 0;
    int second = 0;
    const auto firstToken = application.addWakeObserver([&] { ++first; });
    // Declared ahead of the observer because the lambda captures it by reference, while the token
    // is known only when addWakeObserver returns. It is set by the time postDidWake runs the
    // lambda.
    std::size_t secondToken = 0;
    // An observer that removes itself while being told.
    secondToken = application.addWakeObserver([&] {
        ++second;
        application.removeWakeObserver(secondToken);
    });
    application.postDidWake();
    application.postDidWake();
    // The first post reaches both observers and the second only the first, giving 2 and 1. Removal
    // during the round must not make the others miss it.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    application.removeWakeObserver(firstToken);
    application.postDidWake();
    EXPECT_EQ(first, 2);
}

TEST(AlertTest, ButtonsAnswerInTheOrderTheyWereAdded)
{
    const Alert alert{AlertStyle::critical, "Shut down?", "", {"Shut Down", "Hide Window", "Cancel"}};
    struct Case {
        std::string title;
        std::optional<ModalResponse> response;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {"Shut Down", kAlertFirstButtonReturn, 0},
        {"Hide Window", kAlertSecondButtonReturn, 1},
        {"Cancel", kAlertThirdButtonReturn, 2},
        {"cancel", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Titles are matched exactly, case included: "Cancel" is the third button, "cancel" is
        // none.
        EXPECT_EQ(responseForTitle(alert, c.title), c.response);
        if (c.response) {
            EXPECT_EQ(buttonIndexForResponse(alert, *c.response), c.index);
        }
    }
    // Responses that belong to none of the three buttons give no index, so a caller never gets one
    // past the end of the list.
    for (const ModalResponse response : {kModalResponseAbort, ModalResponse{0}, ModalResponse{999}, ModalResponse{1003}})
        EXPECT_EQ(buttonIndexForResponse(alert, response), std::nullopt) << response;
}

TEST(AlertTest, AScriptedResponderAnswersInTurnAndClearsOnlyItself)
{
    const Alert alert{AlertStyle::warning, "Restart?", "", {"Restart", "Cancel"}};
    {
        ScriptedAlertResponder script({"Restart", "Cancel"});
        script.install();
        // Asserted rather than expected, because the next lines call the responder.
        ASSERT_TRUE(alertResponder());
        EXPECT_EQ(alertResponder()(alert), "Restart");
        EXPECT_EQ(alertResponder()(alert), "Cancel");
        // The third alert finds the script's two answers used up and gets none, yet it is still
        // recorded, hence three alerts below.
        EXPECT_EQ(alertResponder()(alert), std::nullopt);
        EXPECT_EQ(script.alerts().size(), 3u);
        EXPECT_EQ(script.alerts()[0].messageText, "Restart?");
    }
    // The script's destruction at the end of the block took its responder out.
    EXPECT_FALSE(alertResponder());

    // A responder set after a script outlives the script.
    auto script = std::make_unique<ScriptedAlertResponder>();
    script->install();
    setAlertResponder([](const Alert&) { return std::optional<std::string>("Cancel"); });
    script.reset();
    ASSERT_TRUE(alertResponder());
    EXPECT_EQ(alertResponder()(alert), "Cancel");
    // The responder is held outside this case, so it is cleared here or it would answer alerts
    // raised by later ones.
    setAlertResponder(nullptr);
}

}  // namespace
}  // namespace corvane::ui
