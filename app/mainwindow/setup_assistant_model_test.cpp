/*
 * Checks the assistant's view state phase by phase, then the open-at-login offer and what Done
 * does with it. The view-state tests take inputs from `inputs()`, change the fields under test and
 * compare the computed state. The Done tests replace the actions with recorders and hold the
 * registration's completion in `pending`, so each test chooses when and how the registration ends
 * and can look at the state in between.
 */
#include "app/mainwindow/setup_assistant_model.h"

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using Kind = ControlPlaneSetupPhase::Kind;
using LN = LocalNetworkAccess::State;
using launchd::ServiceStatus;

// The other fields keep their defaults: the helper is not registered, both local network states
// are unknown, and no open-at-login offer has been decided.
SetupAssistantInputs inputs(ControlPlaneSetupPhase phase, bool repair = false)
{
    SetupAssistantInputs in;
    in.phase = std::move(phase);
    in.isRepair = repair;
    return in;
}

// The titles are views of string literals, so the result stays valid after `state` is gone.
std::vector<std::string_view> buttonTitles(const SetupAssistantState& state)
{
    std::vector<std::string_view> titles;
    for (const auto& b : state.buttons) titles.push_back(b.title);
    return titles;
}

TEST(SetupAssistant, FirstRunRegistering)
{
    const auto state = setupAssistantState(inputs(ControlPlaneSetupPhase::of(Kind::registering)));
    EXPECT_EQ(state.icon, SetupIcon::spinner);
    EXPECT_EQ(state.title, "Setting Up Corvane");
    EXPECT_EQ(state.statusLine, "Enabling the background service\u2026");
    ASSERT_EQ(state.checklist.size(), 3u);
    // With default inputs no step is done and none waits for approval, so all three rows spin.
    for (const auto& row : state.checklist) EXPECT_EQ(row.icon, StepIcon::spinner);
    EXPECT_EQ(state.passwordNote,
              "Installing the network helper asks once for an administrator's password, through polkit.");
    EXPECT_EQ(buttonTitles(state), std::vector<std::string_view>{"Quit"});
}

TEST(SetupAssistant, RepairRegistering)
{
    const auto state = setupAssistantState(inputs(ControlPlaneSetupPhase::of(Kind::registering), true));
    EXPECT_EQ(state.title, "Corvane's Background Service");
    EXPECT_EQ(state.statusLine, "Starting the background service\u2026");
    EXPECT_EQ(state.explanation, "Corvane's background service isn't running, so VMs can't be started or changed "
                                 "from here. VMs that are already running keep running.");
    // The checklist and the password note belong to a first run. The helper is not enabled here
    // either, so it is the repair flag that removes the note.
    EXPECT_TRUE(state.checklist.empty());
    EXPECT_FALSE(state.passwordNote);
}

TEST(SetupAssistant, HeaderAndButtonsPerPhase)
{
    struct Case {
        ControlPlaneSetupPhase phase;
        SetupIcon icon;
        std::string_view status;
        std::vector<std::string_view> buttons;
    };
    // `registering` would not pass the loop's last check, because its only button, Quit, is not
    // prominent.
    const Case cases[] = {
        {ControlPlaneSetupPhase::of(Kind::needsApproval), SetupIcon::gear, "macOS needs your approval",
         {"Quit", "Open Login Items"}},
        {ControlPlaneSetupPhase::of(Kind::stuck), SetupIcon::gear, "macOS needs a nudge",
         {"Quit", "Try Again", "Open Login Items"}},
        {ControlPlaneSetupPhase::of(Kind::ready), SetupIcon::check, "Ready", {"Done"}},
        {ControlPlaneSetupPhase::of(Kind::removed), SetupIcon::gear, "The background service is off",
         {"Quit", "Add Background Service"}},
        {ControlPlaneSetupPhase::failed("It broke."), SetupIcon::warning, "Setup didn't finish", {"Quit", "Try Again"}},
    };
    for (const auto& c : cases) {
        // Adds the status text to a failure message, which tells the cases apart.
        SCOPED_TRACE(c.status);
        const auto state = setupAssistantState(inputs(c.phase));
        EXPECT_EQ(state.icon, c.icon);
        EXPECT_EQ(state.statusLine, c.status);
        EXPECT_EQ(buttonTitles(state), c.buttons);
        // `back()` needs at least one button, and every phase supplies one.
        EXPECT_TRUE(state.buttons.back().prominent);
    }
    const auto failed = setupAssistantState(inputs(ControlPlaneSetupPhase::failed("It broke.")));
    EXPECT_EQ(failed.phaseMessage, "It broke.");
    EXPECT_TRUE(failed.phaseMessageIsFailure);
}

TEST(SetupAssistant, RemovedExplainsEvenInRepair)
{
    // Repair is on, yet the text for a removed service wins over the repair text.
    const auto state = setupAssistantState(inputs(ControlPlaneSetupPhase::of(Kind::removed), true));
    EXPECT_TRUE(state.explanationHasInfoSymbol);
    EXPECT_EQ(state.explanation, "You removed Corvane's background service. Corvane needs it to run and manage VMs "
                                 "(running VMs keep running), so add it back when you're ready.");
}

TEST(SetupAssistant, TheServiceStepWaitsWhileStuckAndIsDoneOnceReachable)
{
    auto in = inputs(ControlPlaneSetupPhase::of(Kind::stuck));
    // "enabled" is not the approval status, so the waiting icon below comes from the `stuck` phase
    // alone.
    in.launchAgentStatus = "enabled";
    auto state = setupAssistantState(in);
    EXPECT_EQ(state.checklist[0].icon, StepIcon::waiting);
    EXPECT_TRUE(state.checklist[0].waiting);
    // The phase stays `stuck`, which shows that done outranks waiting within a row.
    in.serviceReachable = true;
    state = setupAssistantState(in);
    EXPECT_EQ(state.checklist[0].icon, StepIcon::done);
    EXPECT_FALSE(state.checklist[0].waiting);
}

TEST(SetupAssistant, TheLocalNetworkStep)
{
    struct Case {
        LN app, runner;
        StepIcon icon;
        bool notice;
    };
    // Only two allowed states make the step done. A single denial gives both the waiting icon and
    // the notice, whichever side it is on, while an unknown state gives neither.
    const Case cases[] = {
        {LN::allowed, LN::allowed, StepIcon::done, false},
        {LN::allowed, LN::unknown, StepIcon::spinner, false},
        {LN::denied, LN::allowed, StepIcon::waiting, true},
        {LN::unknown, LN::denied, StepIcon::waiting, true},
    };
    for (const auto& c : cases) {
        // The notice appears only in the `ready` phase, so each case uses that phase.
        auto in = inputs(ControlPlaneSetupPhase::of(Kind::ready));
        in.localNetworkApp = c.app;
        in.localNetworkRunner = c.runner;
        const auto state = setupAssistantState(in);
        EXPECT_EQ(state.checklist[2].icon, c.icon);
        EXPECT_EQ(state.showsLocalNetworkNotice, c.notice);
    }
    auto in = inputs(ControlPlaneSetupPhase::of(Kind::ready));
    in.localNetworkChecking = true;
    EXPECT_FALSE(setupAssistantState(in).checkAgainEnabled);
}

TEST(SetupAssistant, HelperStepAndPasswordNote)
{
    auto in = inputs(ControlPlaneSetupPhase::of(Kind::registering));
    // Awaiting approval is not yet enabled, so the note is still shown, here with the location
    // problem in place of the password text.
    in.helperStatus = ServiceStatus::requiresApproval;
    in.installLocationProblem = "Corvane is in a folder other users can change.";
    auto state = setupAssistantState(in);
    EXPECT_EQ(state.checklist[1].icon, StepIcon::waiting);
    EXPECT_EQ(state.passwordNote, "Corvane is in a folder other users can change.");
    // The location problem is still set, but an enabled helper removes the note altogether.
    in.helperStatus = ServiceStatus::enabled;
    state = setupAssistantState(in);
    EXPECT_EQ(state.checklist[1].icon, StepIcon::done);
    EXPECT_FALSE(state.passwordNote);
}

TEST(SetupAssistant, DoneWaitsForTheLoginItem)
{
    auto in = inputs(ControlPlaneSetupPhase::of(Kind::ready));
    in.offersOpenAtLogin = true;
    // The section stays visible during the registration; only the Done button is blocked.
    in.applyingOpenAtLogin = true;
    const auto state = setupAssistantState(in);
    EXPECT_TRUE(state.showsOpenAtLoginSection);
    EXPECT_FALSE(state.buttons[0].enabled);
}

TEST(OpenAtLogin, TheOfferIsMadeOnce)
{
    // The first two cases are the statuses that mean the app has no login item. Each of the next
    // three turns on one flag, so each flag is shown to be enough to refuse. The last two refuse
    // because an item exists already, either on or awaiting approval.
    EXPECT_TRUE(decideOpenAtLoginOffer(false, false, false, ServiceStatus::notRegistered));
    EXPECT_TRUE(decideOpenAtLoginOffer(false, false, false, ServiceStatus::notFound));
    EXPECT_FALSE(decideOpenAtLoginOffer(true, false, false, ServiceStatus::notRegistered));
    EXPECT_FALSE(decideOpenAtLoginOffer(false, true, false, ServiceStatus::notRegistered));
    EXPECT_FALSE(decideOpenAtLoginOffer(false, false, true, ServiceStatus::notRegistered));
    EXPECT_FALSE(decideOpenAtLoginOffer(false, false, false, ServiceStatus::enabled));
    EXPECT_FALSE(decideOpenAtLoginOffer(false, false, false, ServiceStatus::requiresApproval));
}

struct FinishFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.setup-test"};
    int dismissed = 0;
    std::vector<std::string> lines, errors;
    // Empty until `finishSetup` runs with the toggle on; calling it sooner would throw
    // `std::bad_function_call`.
    std::function<void(std::optional<AppLoginItem::State>, std::string)> pending;
    launchd::ServiceStatus status = ServiceStatus::notRegistered;
    OpenAtLoginActions actions;

    void SetUp() override
    {
        actions.defaults = &defaults;
        actions.dismiss = [this] { ++dismissed; };
        actions.log = [this](std::string_view line) { lines.emplace_back(line); };
        actions.presentError = [this](std::string message) { errors.push_back(std::move(message)); };
        actions.registerLoginItem = [this](auto done) { pending = std::move(done); };
        // Reads `status` at the moment of the call, so a test can still change it between
        // `finishSetup` and `pending`.
        actions.loginItemStatus = [this] { return status; };
    }
    // Clears what the test stored, so that an offered mark does not carry over into the next test.
    void TearDown() override { defaults.removeDomain(); }
    // A state in which the offer was made, with the toggle at `on`.
    std::shared_ptr<OpenAtLoginState> offered(bool on)
    {
        auto state = std::make_shared<OpenAtLoginState>();
        state->offersOpenAtLogin = true;
        state->openAtLogin = on;
        return state;
    }
};

TEST_F(FinishFixture, NoOfferClosesAtOnce)
{
    // A default state has no decided offer, so the sheet closes and the offered key is not
    // written.
    finishSetup(std::make_shared<OpenAtLoginState>(), actions);
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(defaults.boolForKey("Corvane.openAtLoginOffered"));
}

TEST_F(FinishFixture, ToggleOffIsLoggedAndRemembered)
{
    auto state = offered(false);
    finishSetup(state, actions);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Setup: open at login left off."});
    // Declining counts as an answer too: the key is stored, so later setups make no offer.
    EXPECT_EQ(defaults.boolForKey("Corvane.openAtLoginOffered"), true);
    EXPECT_FALSE(state->toggleEnabled());
}

TEST_F(FinishFixture, RegistrationWaitsAndThenCloses)
{
    auto state = offered(true);
    finishSetup(state, actions);
    // Nothing closes until the completion held in `pending` is called.
    EXPECT_EQ(dismissed, 0);
    EXPECT_TRUE(state->applyingOpenAtLogin);
    pending(AppLoginItem::State::on, "");
    EXPECT_FALSE(state->applyingOpenAtLogin);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(FinishFixture, ApprovalKeepsTheSheetAndASecondDoneCloses)
{
    auto state = offered(true);
    finishSetup(state, actions);
    pending(AppLoginItem::State::needsApproval, "");
    EXPECT_TRUE(state->openAtLoginNeedsApproval);
    EXPECT_EQ(dismissed, 0);
    // `openAtLoginApplied` is already set, so this call skips the registration and goes straight
    // to dismissing.
    finishSetup(state, actions);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(FinishFixture, AFailureIsReportedUnlessTheItemIsOnAnyway)
{
    auto state = offered(true);
    finishSetup(state, actions);
    // The status is read only once the failure arrives, so setting it here, after `finishSetup`,
    // still counts.
    status = ServiceStatus::enabled;
    pending(std::nullopt, "The item couldn't be written.");
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(errors.empty());

    // Each round needs a fresh state: with the old one `finishSetup` would dismiss at once and
    // register nothing. `dismissed` keeps counting across the rounds.
    state = offered(true);
    finishSetup(state, actions);
    status = ServiceStatus::notRegistered;
    pending(std::nullopt, "The item couldn't be written.");
    EXPECT_EQ(dismissed, 2);
    EXPECT_EQ(errors, std::vector<std::string>{"Corvane couldn\u2019t be set to open at login: The item couldn't be "
                                               "written. You can try again in Settings \u2192 Setup."});

    state = offered(true);
    finishSetup(state, actions);
    status = ServiceStatus::requiresApproval;
    pending(std::nullopt, "Held.");
    EXPECT_TRUE(state->openAtLoginNeedsApproval);
    // Still 2 from the round before, because an item awaiting approval keeps the sheet open.
    EXPECT_EQ(dismissed, 2);
}

}  // namespace
}  // namespace corvane::app
