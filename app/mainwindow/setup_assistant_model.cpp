/*
 * Computes what the setup assistant draws and carries out the open-at-login choice behind its Done
 * button. `setupAssistantState` depends only on its inputs and builds a fresh state on each call,
 * so a change is shown by calling it again. `finishSetup` works on a shared `OpenAtLoginState`
 * instead, and calls `changed` around the registration so that the assistant can be redrawn.
 */
#include "app/mainwindow/setup_assistant_model.h"

#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

using Kind = ControlPlaneSetupPhase::Kind;
using LN = LocalNetworkAccess::State;

// Done outranks waiting: a row that is both gets the done icon and keeps its own subtitle, and a
// row that is neither spins. The texts are kept as views, so callers must pass strings that
// outlive the row, as the literals below do.
SetupStep step(std::string_view title, std::string_view subtitle, bool done, bool waiting)
{
    SetupStep row{title, subtitle, StepIcon::spinner, false};
    if (done) row.icon = StepIcon::done;
    else if (waiting) row.icon = StepIcon::waiting;
    row.waiting = waiting && !done;
    return row;
}

}  // namespace

SetupAssistantState setupAssistantState(const SetupAssistantInputs& in)
{
    SetupAssistantState state;
    const Kind kind = in.phase.kind;

    // This switch and the next have no default. A kind missing from them would show the spinner
    // and an empty status line.
    switch (kind) {
    case Kind::registering: state.icon = SetupIcon::spinner; break;
    case Kind::needsApproval:
    case Kind::stuck:
    case Kind::removed: state.icon = SetupIcon::gear; break;
    case Kind::ready: state.icon = SetupIcon::check; break;
    case Kind::failed: state.icon = SetupIcon::warning; break;
    }
    state.title = in.isRepair ? "Corvane's Background Service" : "Setting Up Corvane";
    switch (kind) {
    case Kind::registering:
        state.statusLine = in.isRepair ? "Starting the background service\u2026" : "Enabling the background service\u2026";
        break;
    case Kind::needsApproval: state.statusLine = "macOS needs your approval"; break;
    case Kind::stuck: state.statusLine = "macOS needs a nudge"; break;
    case Kind::ready: state.statusLine = "Ready"; break;
    case Kind::removed: state.statusLine = "The background service is off"; break;
    case Kind::failed: state.statusLine = "Setup didn't finish"; break;
    }

    // Tested before `isRepair`, so a removed service gets this text in a repair as well, and a
    // first run in this phase has no checklist.
    if (kind == Kind::removed) {
        state.explanation = "You removed Corvane's background service. Corvane needs it to run and manage VMs (running "
                            "VMs keep running), so add it back when you're ready.";
        state.explanationHasInfoSymbol = true;
    } else if (in.isRepair) {
        state.explanation = "Corvane's background service isn't running, so VMs can't be started or changed from here. "
                            "VMs that are already running keep running.";
    } else {
        state.explanation = "Corvane sets up two background pieces and asks macOS to let it reach your VMs. Once.";
        // The service row is done by reachability alone, even while the phase is still `stuck`.
        // The local network row needs both the app and the runner allowed; one denial makes it
        // wait, while allowed plus unknown keeps it spinning.
        state.checklist = {
            step("Background Service", "Keeps your VMs running when this window is closed.", in.serviceReachable,
                 in.launchAgentStatus == "requiresApproval" || kind == Kind::stuck),
            step("Network Helper", "Applies firewall rules, VLANs, and the tarn command-line tool.",
                 in.helperStatus == launchd::ServiceStatus::enabled,
                 in.helperStatus == launchd::ServiceStatus::requiresApproval),
            step("Local Network",
                 "For SSH, VM names and macOS guest setup. macOS asks twice, both entries called \u201cCorvane\u201d.",
                 in.localNetworkApp == LN::allowed && in.localNetworkRunner == LN::allowed,
                 in.localNetworkApp == LN::denied || in.localNetworkRunner == LN::denied),
        };
    }

    // Depends on the helper and not on the phase, so the note disappears as soon as the helper is
    // enabled. A problem with the install location takes the place of the password text.
    if (in.helperStatus != launchd::ServiceStatus::enabled && !in.isRepair)
        state.passwordNote = in.installLocationProblem.value_or(
            "Installing the network helper asks once for an administrator's password, through polkit.");

    // Not tied to `isRepair`: a repair has no checklist, so this notice is where a denial shows up
    // there.
    state.showsLocalNetworkNotice =
        kind == Kind::ready && (in.localNetworkApp == LN::denied || in.localNetworkRunner == LN::denied);
    state.checkAgainEnabled = !in.localNetworkChecking;
    // An offer that has not been decided yet counts as no offer.
    state.showsOpenAtLoginSection = in.offersOpenAtLogin.value_or(false) && kind == Kind::ready;

    switch (kind) {
    case Kind::needsApproval:
        state.phaseMessage = "macOS needs your approval to run Corvane in the background. In System Settings \u2192 "
                             "General \u2192 Login Items & Extensions, under \u201cAllow in the Background\u201d, switch "
                             "on Corvane. This window continues by itself.";
        break;
    case Kind::stuck:
        state.phaseMessage = "macOS has Corvane switched on but won't start its background service, usually because a "
                             "different build of Corvane registered it first. In System Settings \u2192 General \u2192 "
                             "Login Items & Extensions, under \u201cAllow in the Background\u201d, switch Corvane off and "
                             "then on again. This window continues by itself.";
        break;
    case Kind::failed:
        state.phaseMessage = in.phase.message;
        state.phaseMessageIsFailure = true;
        break;
    default: break;
    }

    const SetupButtonState quit{SetupButton::quit, "Quit"};
    const SetupButtonState openLoginItems{SetupButton::openLoginItems, "Open Login Items", true};
    // The prominent button comes last in each list; `registering` has only a plain Quit.
    switch (kind) {
    case Kind::registering: state.buttons = {quit}; break;
    case Kind::needsApproval: state.buttons = {quit, openLoginItems}; break;
    case Kind::stuck: state.buttons = {quit, {SetupButton::tryAgain, "Try Again"}, openLoginItems}; break;
    // Done is disabled while the login item is being registered, because a second `finishSetup` in
    // that time would close the sheet before the outcome is known.
    case Kind::ready: state.buttons = {{SetupButton::done, "Done", true, !in.applyingOpenAtLogin}}; break;
    case Kind::removed:
        state.buttons = {quit, {SetupButton::addBackgroundService, "Add Background Service", true}};
        break;
    case Kind::failed: state.buttons = {quit, {SetupButton::tryAgain, "Try Again", true}}; break;
    }
    return state;
}

// A repair, an earlier offer or an installed launch agent each rule the offer out. After that it
// is made only when the app has no login item; one that is enabled or awaiting approval needs no
// offer.
bool decideOpenAtLoginOffer(bool isRepair, bool alreadyOffered, bool launchAgentInstalled,
                            launchd::ServiceStatus appLoginItemStatus)
{
    if (isRepair) return false;
    if (alreadyOffered) return false;
    if (launchAgentInstalled) return false;
    return appLoginItemStatus == launchd::ServiceStatus::notRegistered ||
           appLoginItemStatus == launchd::ServiceStatus::notFound;
}

// The first call with an offer applies the user's choice. A later call, or one without an offer,
// only dismisses, which is how Done closes a sheet that was kept open for approval.
// `registerLoginItem` must be set when the toggle is on; the other actions may be empty.
void finishSetup(const std::shared_ptr<OpenAtLoginState>& state, const OpenAtLoginActions& actions)
{
    if (state->offersOpenAtLogin.value_or(false) && !state->openAtLoginApplied) {
        // Both marks are made before the registration starts, so the offer counts as made even if
        // the registration fails.
        state->openAtLoginApplied = true;
        if (actions.defaults) actions.defaults->setBool(kOpenAtLoginOfferedKey, true);
        if (state->openAtLogin) {
            state->applyingOpenAtLogin = true;
            if (actions.changed) actions.changed();
            // Captures copies of `state` and `actions`, since the outcome may arrive after this
            // function has returned.
            actions.registerLoginItem([state, actions](std::optional<AppLoginItem::State> result, std::string error) {
                state->applyingOpenAtLogin = false;
                if (result) {
                    if (*result == AppLoginItem::State::needsApproval) state->openAtLoginNeedsApproval = true;
                    else if (actions.dismiss) actions.dismiss();
                } else {
                    // An error does not prove that the item is off, so the live status decides:
                    // awaiting approval keeps the sheet open, enabled closes it quietly, and the
                    // rest closes it and reports the error. Without `loginItemStatus` the error is
                    // reported.
                    const auto status =
                        actions.loginItemStatus ? actions.loginItemStatus() : launchd::ServiceStatus::notFound;
                    if (status == launchd::ServiceStatus::requiresApproval) {
                        state->openAtLoginNeedsApproval = true;
                    } else if (status == launchd::ServiceStatus::enabled) {
                        if (actions.dismiss) actions.dismiss();
                    } else {
                        if (actions.dismiss) actions.dismiss();
                        if (actions.presentError)
                            actions.presentError("Corvane couldn\u2019t be set to open at login: " + error +
                                                 " You can try again in Settings \u2192 Setup.");
                    }
                }
                // Comes last so that the redraw sees the final flags.
                if (actions.changed) actions.changed();
            });
            // Leaves the sheet open; the callback above decides whether it closes.
            return;
        }
        if (actions.log) actions.log("Setup: open at login left off.");
    }
    if (actions.dismiss) actions.dismiss();
}

}  // namespace corvane::app
