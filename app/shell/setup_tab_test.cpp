/*
 * Checks the Setup tab's status texts, the link test on real files, and the model's two actions.
 * The model tests run on a Fixture whose hooks read and write its own fields, so a test sets a
 * field, runs an action to completion with runUntilReady, and then inspects the model. The 20 s
 * passed there is a time limit, not an expected duration.
 */
#include "app/shell/setup_tab.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Tone = SetupStatus::Tone;
using LS = launchd::ServiceStatus;
using State = AppLoginItem::State;

TEST(SetupTab, StatusRows)
{
    // Both flags set is the case that shows reachable taking precedence over starting.
    EXPECT_EQ(backgroundServiceStatus(true, true), (SetupStatus{"Running", Tone::good}));
    EXPECT_EQ(backgroundServiceStatus(false, true), (SetupStatus{"Starting\xE2\x80\xA6", Tone::attention}));
    EXPECT_EQ(backgroundServiceStatus(false, false), (SetupStatus{"Not reachable", Tone::attention}));
    EXPECT_EQ(networkHelperStatus(LS::enabled, "x"), (SetupStatus{"Installed", Tone::good}));
    // When the helper isn't enabled, its description is passed through unchanged; in the enabled
    // case above, "x" must not appear.
    EXPECT_EQ(networkHelperStatus(LS::requiresApproval, "Awaiting approval"),
              (SetupStatus{"Awaiting approval", Tone::attention}));
    EXPECT_EQ(commandLineStatus(true), (SetupStatus{"tarn (and corvane) linked", Tone::good}));
    EXPECT_EQ(commandLineStatus(false), (SetupStatus{"Not linked", Tone::attention}));
    EXPECT_EQ(openAtLoginStatus(State::on), (SetupStatus{"On", Tone::good}));
    EXPECT_EQ(openAtLoginStatus(State::off), (SetupStatus{"Off", Tone::plain}));
    EXPECT_EQ(openAtLoginStatus(State::needsApproval), (SetupStatus{"Needs approval in Login Items", Tone::attention}));
}

TEST(SetupTab, LoginItemMappingAndLocalNetworkTexts)
{
    EXPECT_EQ(loginItemState(LS::enabled), State::on);
    EXPECT_EQ(loginItemState(LS::requiresApproval), State::needsApproval);
    EXPECT_EQ(loginItemState(LS::notRegistered), State::off);
    EXPECT_EQ(loginItemState(LS::notFound), State::off);
    EXPECT_EQ(localNetworkText(LocalNetworkAccess::State::allowed), "Allowed");
    EXPECT_EQ(localNetworkText(LocalNetworkAccess::State::denied), "Not allowed");
    EXPECT_EQ(localNetworkText(LocalNetworkAccess::State::unknown), "Not checked");
}

TEST(SetupTab, ADanglingLinkIsNotLinked)
{
    const auto home = std::filesystem::path(std::getenv("HOME"));
    // The target is never created, so the link itself exists but following it fails.
    std::filesystem::create_symlink(home / "absent", home / "dangling");
    EXPECT_FALSE(commandLineLinked(home / "dangling"));
    std::ofstream(home / "tool") << "#!/bin/sh\n";
    std::filesystem::create_symlink(home / "tool", home / "linked");
    EXPECT_TRUE(commandLineLinked(home / "linked"));
}

// Stands in for the system behind the model. The hooks capture this, so a Fixture has to stay
// where it was built; copying or moving it would leave the model's hooks pointing at the old
// object.
struct Fixture {
    int refreshes = 0;
    bool linked = false;
    LS loginStatus = LS::notRegistered;
    bool offered = false;
    std::function<asio::awaitable<State>(bool)> setLoginItem;
    // The model's constructor calls the cliLinked hook at once, which reads linked, so linked has
    // to be declared, and thereby initialised, before this member.
    SetupTabModel model{hooks()};
    std::vector<std::string> messagesAtRefresh;

    SetupTabModel::Hooks hooks()
    {
        SetupTabModel::Hooks h;
        h.refreshConnection = [this]() -> asio::awaitable<void> {
            ++refreshes;
            // Records what the message was at the moment of the refresh, which proves that perform
            // sets the result before refreshing.
            messagesAtRefresh.push_back(model.message());
            co_return;
        };
        h.cliLinked = [this] { return linked; };
        h.loginItemStatus = [this] { return loginStatus; };
        // Looks the member up at each call, so a test can swap the behaviour after the model is
        // built.
        h.setLoginItem = [this](bool on) { return setLoginItem(on); };
        h.recordOpenAtLoginOffered = [this] { offered = true; };
        return h;
    }
};

TEST(SetupTab, PerformShowsLabelDoneOrTheErrorBeforeTheRefresh)
{
    Fixture f;
    EXPECT_EQ(f.model.sectionCount(), 4);
    dispatch::runUntilReady(f.model.perform("Service check", []() -> asio::awaitable<void> { co_return; }), 20s);
    EXPECT_EQ(f.model.message(), "Service check: done.");
    EXPECT_EQ(f.messagesAtRefresh, std::vector<std::string>{"Service check: done."});
    EXPECT_EQ(f.model.sectionCount(), 5);
    EXPECT_FALSE(f.model.busy());
    // Changed behind the model's back: it holds false from construction and learns of the link
    // only when perform asks the hook again.
    f.linked = true;
    dispatch::runUntilReady(f.model.perform("Command line",
                                            []() -> asio::awaitable<void> {
                                                throw std::runtime_error("The helper didn't answer.");
                                                // Never reached, but it makes the lambda a
                                                // coroutine, so the error arises when the action is
                                                // awaited, not when it is called.
                                                co_return;
                                            }),
                            20s);
    EXPECT_EQ(f.model.message(), "Command line: The helper didn't answer.");
    EXPECT_TRUE(f.model.cliLinked());
    // One refresh for each perform, the failed one included.
    EXPECT_EQ(f.refreshes, 2);
}

TEST(SetupTab, OpenAtLoginRecordsTheOfferAndResynchronisesOnFailure)
{
    Fixture f;
    f.setLoginItem = [](bool) -> asio::awaitable<State> { co_return State::needsApproval; };
    dispatch::runUntilReady(f.model.setOpenAtLogin(true), 20s);
    EXPECT_TRUE(f.offered);
    EXPECT_EQ(f.model.loginItem(), State::needsApproval);
    EXPECT_TRUE(f.model.openAtLoginToggle());
    EXPECT_EQ(f.model.message(), "");  // approval pending is no error
    // The model still holds needsApproval from the first call. With the system now reporting
    // notRegistered, ending at off shows that the failure path read the status again.
    f.loginStatus = LS::notRegistered;
    f.setLoginItem = [](bool) -> asio::awaitable<State> {
        throw std::runtime_error("The login item couldn't be changed.");
        co_return State::on;
    };
    dispatch::runUntilReady(f.model.setOpenAtLogin(true), 20s);
    EXPECT_EQ(f.model.message(), "Open at login: The login item couldn't be changed.");
    EXPECT_EQ(f.model.loginItem(), State::off);
    EXPECT_FALSE(f.model.loginItemBusy());
}

}  // namespace
}  // namespace corvane::app
