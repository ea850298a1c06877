/*
 * Tests the tag parsing and the two coroutines that create and delete a VLAN, without touching the
 * system. The fixture's environment replaces the helper, the application's own path, the activity
 * log, the refresh and the error display with lambdas that append lines to one shared list. run
 * drives a change on the main queue and adds its own line when the change stops at a timer.
 * Comparing the list then checks the calls and their order together, and a call too many fails as
 * surely as one missing.
 */
#include "app/networks/vlan_changes.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/admin_helper_client.h"
#include "app/networks/vlan_interface_manager.h"
#include "platform/dispatch/task.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using HelperError = AdminHelperClient::HelperError;

// The accepted range is 1 to 4094, so the table holds both ends and their neighbours 0 and 4095.
// Spaces and tabs around the number are dropped, but a leading newline is not. The twenty-digit
// text doesn't fit a long long and must give no tag rather than a wrapped one.
TEST(VLANTag, TrimsBlanksAllowsASignAndKeepsTheRange)
{
    struct Case {
        const char* text;
        std::optional<long long> tag;
    };
    const Case cases[] = {
        {" 42 ", 42}, {"\t42\t", 42}, {"+42", 42}, {"4094", 4094}, {"1", 1},      {"0", std::nullopt},
        {"4095", std::nullopt},       {"-1", std::nullopt},        {"12a", std::nullopt}, {"", std::nullopt},
        {"  ", std::nullopt},         {"+", std::nullopt},         {"4 2", std::nullopt}, {"\n42", std::nullopt},
        {"99999999999999999999", std::nullopt},                    {"-0", std::nullopt},
    };
    // The quotes around the text make blanks and the empty case visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(parsedVLANTag(c.text), c.tag) << '"' << c.text << '"';
    // The refusals below each change one argument of this accepted call, so a failure points at a
    // single condition.
    EXPECT_TRUE(canCreateVLAN("42", "en0", false));
    EXPECT_FALSE(canCreateVLAN("42", "", false));
    EXPECT_FALSE(canCreateVLAN("42", "en0", true));
    EXPECT_FALSE(canCreateVLAN("0", "en0", false));
}

// The helper and the application's own path scripted; every step a line.
struct VLANChangeTest : ::testing::Test {
    // Declared before the scoped clock, which is initialised from it; members are built in the
    // order they are declared.
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::vector<std::string> steps;
    bool helperEnabled = true;
    // When set, both helper calls throw this after logging their line, so a failed attempt still
    // shows in the steps.
    std::optional<HelperError> helperFailure;
    // Only its presence counts: the lambdas below choose the error to throw, so this text doesn't
    // appear in the expected lines.
    std::optional<std::string> inAppFailure;

    // The lambdas hold the fixture's address and read its flags when called, so a test can change
    // a flag between runs. The environment must not be used after the fixture is gone.
    VLANChangeEnvironment environment()
    {
        VLANChangeEnvironment environment;
        environment.helperEnabled = [this] { return helperEnabled; };
        // The parameters are taken by value, so the coroutine's frame holds its own copies and
        // doesn't depend on the caller's strings.
        environment.helperCreate = [this](std::string name, std::int64_t tag, std::string parent,
                                          double timeout) -> asio::awaitable<std::string> {
            // The name is quoted so that an empty one can be seen. The timeout is cut to whole
            // seconds: 20.0 is written as 20.
            steps.push_back("helper create \"" + name + "\" " + std::to_string(tag) + " " + parent + " " +
                            std::to_string(static_cast<int>(timeout)));
            if (helperFailure) throw *helperFailure;
            co_return "vlan0";
        };
        environment.helperDelete = [this](std::string bsdName, double timeout) -> asio::awaitable<bool> {
            steps.push_back("helper delete " + bsdName + " " + std::to_string(static_cast<int>(timeout)));
            if (helperFailure) throw *helperFailure;
            co_return true;
        };
        environment.inAppCreate = [this](std::string name, long long tag, std::string parent) {
            steps.push_back("app create \"" + name + "\" " + std::to_string(tag) + " " + parent);
            if (inAppFailure) throw VLANInterfaceError::authorization();
            return std::string("vlan1");
        };
        environment.inAppRemove = [this](std::string bsdName) {
            steps.push_back("app remove " + bsdName);
            if (inAppFailure) throw VLANInterfaceError::notFound(bsdName);
        };
        // A success line has two parts, title and detail; a failure adds its message as a third.
        environment.recordActivity = [this](std::string title, std::string detail, std::optional<std::string> failure) {
            steps.push_back("activity " + title + " | " + detail + (failure ? " | " + *failure : ""));
        };
        environment.refreshNetworkSnapshot = [this]() -> asio::awaitable<void> {
            steps.push_back("refresh");
            co_return;
        };
        environment.presentError = [this](std::string message) { steps.push_back("error " + message); };
        return environment;
    }

    // Runs the change, moving the clock over the pause between the reads.
    bool run(asio::awaitable<bool> change)
    {
        auto task = dispatch::spawn(dispatch::Queue::main(), std::move(change));
        // Stops either when the change has finished or when it is waiting on a timer. A change
        // that fails before its pause takes the first way out and leaves no pause line.
        dispatch::runMainLoopUntil([&] { return task.isDone() || clock->pendingTimers() > 0; }, 20s);
        if (!task.isDone()) {
            // Logged before the clock moves, so that the line falls between the two refreshes.
            steps.push_back("pause");
            // The step has to cover the pause in the change; otherwise its timer would not fall
            // due and the wait below would not see it finish.
            clock->advance(800ms);
        }
        return dispatch::runUntilReady(task, 20s);
    }
};

TEST_F(VLANChangeTest, CreateGoesThroughTheEnabledHelperThenRefreshesClosesWaitsAndRefreshes)
{
    EXPECT_TRUE(run(createVLANInterface(environment(), "office", 42, "en0", [this] { steps.push_back("close"); })));
    // The sheet closes after the first refresh and before the pause, so it doesn't wait for the
    // second read.
    EXPECT_EQ(steps, (std::vector<std::string>{"helper create \"office\" 42 en0 20",
                                               "activity Created VLAN network \"office\" | Tag 42 on en0", "refresh",
                                               "close", "pause", "refresh"}));
}

TEST_F(VLANChangeTest, CreateUsesTheApplicationWhenTheHelperIsOffOrNeedsAnAdministrator)
{
    helperEnabled = false;
    EXPECT_TRUE(run(createVLANInterface(environment(), "", 7, "en1", [this] { steps.push_back("close"); })));
    EXPECT_EQ(steps, (std::vector<std::string>{"app create \"\" 7 en1",
                                               "activity Created VLAN network \"\" | Tag 7 on en1", "refresh",
                                               "close", "pause", "refresh"}));
    steps.clear();
    helperEnabled = true;
    // This error sends the change on to the application's path, while the not-running error in the
    // next test ends it.
    helperFailure = HelperError::needsAuthorization(
        "Only an administrator of this Mac can make this change through Corvane's helper.");
    EXPECT_TRUE(run(createVLANInterface(environment(), "lab", 8, "en0", [this] { steps.push_back("close"); })));
    // Asserted, since the lines below index the list and must not read past its end.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0], "helper create \"lab\" 8 en0 20");
    EXPECT_EQ(steps[1], "app create \"lab\" 8 en0");
}

// On failure there is no refresh, close or pause. The activity title also changes from Created to
// Create, as nothing was made.
TEST_F(VLANChangeTest, AFailedCreateIsRecordedShownAndLeavesTheSheetOpen)
{
    helperFailure = HelperError::notRunning();
    bool closed = false;
    EXPECT_FALSE(run(createVLANInterface(environment(), "lab", 8, "en0", [&] { closed = true; })));
    // Taken from the error itself, so the test checks that the text is passed on and not how it is
    // worded.
    const std::string message(HelperError::notRunning().what());
    EXPECT_EQ(steps, (std::vector<std::string>{"helper create \"lab\" 8 en0 20",
                                               "activity Create VLAN network \"lab\" | Tag 8 on en0 | " + message,
                                               "error " + message}));
    EXPECT_FALSE(closed);
    steps.clear();
    helperEnabled = false;
    inAppFailure = "refused";
    EXPECT_FALSE(run(createVLANInterface(environment(), "lab", 8, "en0", [&] { closed = true; })));
    EXPECT_EQ(steps.back(), "error Could not obtain administrator authorization.");
}

TEST_F(VLANChangeTest, DeleteClearsTheSelectionAndRefreshesTwiceOrSaysWhyItCouldNot)
{
    EXPECT_TRUE(run(deleteVLANInterface(environment(), "vlan0", "Office", [this] { steps.push_back("cleared"); })));
    // The selection is cleared before the first refresh, unlike a create, which refreshes before
    // it closes the sheet.
    EXPECT_EQ(steps, (std::vector<std::string>{"helper delete vlan0 20", "activity Deleted VLAN network \"Office\" | vlan0",
                                               "cleared", "refresh", "pause", "refresh"}));
    steps.clear();
    // A VLAN the helper didn't make: removed by the application.
    helperFailure = HelperError::needsAuthorization("Corvane's helper only removes VLANs it created.");
    // An empty callback is passed here: a delete has to succeed without one.
    EXPECT_TRUE(run(deleteVLANInterface(environment(), "vlan0", "Office", {})));
    EXPECT_EQ(steps[1], "app remove vlan0");
    steps.clear();
    // Any other helper error: no second try.
    helperFailure = HelperError::remote("busy");
    EXPECT_FALSE(run(deleteVLANInterface(environment(), "vlan0", "Office", [this] { steps.push_back("cleared"); })));
    // The activity keeps the bare reason, busy, while the message shown to the user also names the
    // interface.
    EXPECT_EQ(steps, (std::vector<std::string>{"helper delete vlan0 20",
                                               "activity Delete VLAN network \"Office\" | vlan0 | busy",
                                               "error Could not delete vlan0: busy"}));
    steps.clear();
    helperEnabled = false;
    inAppFailure = "gone";
    EXPECT_FALSE(run(deleteVLANInterface(environment(), "vlan3", "Gone", {})));
    EXPECT_EQ(steps.back(), "error Could not delete vlan3: VLAN interface vlan3 was not found.");
}

}  // namespace
}  // namespace corvane::app
