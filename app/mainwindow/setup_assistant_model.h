// The control-plane setup assistant's view state, computed from the model's
// phase and the live status of the background service, the network helper
// and the Local Network permission; and the open-at-login offer that ends a
// first-run setup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/local_network_access.h"
#include "app/foundation/service_launcher.h"
#include "app/library/library_types.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"

namespace corvane::app {

inline constexpr double kSetupAssistantWidth = 480;
inline constexpr std::string_view kServiceRemovedByUserKey = "Corvane.serviceRemovedByUser";
inline constexpr std::string_view kOpenAtLoginOfferedKey = "Corvane.openAtLoginOffered";

enum class SetupIcon { spinner, gear, check, warning };
enum class StepIcon { done, waiting, spinner };
enum class SetupButton { quit, openLoginItems, tryAgain, done, addBackgroundService };

struct SetupAssistantInputs {
    ControlPlaneSetupPhase phase;
    bool isRepair = false;
    bool serviceReachable = false;
    std::string launchAgentStatus;
    launchd::ServiceStatus helperStatus = launchd::ServiceStatus::notRegistered;
    LocalNetworkAccess::State localNetworkApp = LocalNetworkAccess::State::unknown;
    LocalNetworkAccess::State localNetworkRunner = LocalNetworkAccess::State::unknown;
    bool localNetworkChecking = false;
    std::optional<std::string> installLocationProblem;
    std::optional<bool> offersOpenAtLogin;
    bool applyingOpenAtLogin = false;
};

struct SetupStep {
    std::string_view title;
    std::string_view subtitle;
    StepIcon icon = StepIcon::spinner;
    // The subtitle is the orange approval hint instead of the step's own.
    bool waiting = false;
};

struct SetupButtonState {
    SetupButton button;
    std::string_view title;
    bool prominent = false;
    bool enabled = true;
};

struct SetupAssistantState {
    SetupIcon icon = SetupIcon::spinner;
    std::string_view title;
    std::string_view statusLine;
    std::string_view explanation;
    bool explanationHasInfoSymbol = false;
    std::vector<SetupStep> checklist;  // first run only
    std::optional<std::string> passwordNote;
    bool showsLocalNetworkNotice = false;
    bool checkAgainEnabled = true;
    bool showsOpenAtLoginSection = false;
    std::optional<std::string> phaseMessage;
    bool phaseMessageIsFailure = false;
    std::vector<SetupButtonState> buttons;
};

inline constexpr std::string_view kStepWaitingSubtitle = "Waiting for approval in System Settings";
inline constexpr std::string_view kLocalNetworkNotice =
    "macOS hasn't allowed Corvane on the local network yet. Turn on both \u201cCorvane\u201d entries under Privacy & "
    "Security \u2192 Local Network; VMs still run without it, but shell, exec and macOS guest setup can't reach them.";

SetupAssistantState setupAssistantState(const SetupAssistantInputs& inputs);

// ---- Open at login ----------------------------------------------------------

struct OpenAtLoginState {
    std::optional<bool> offersOpenAtLogin;
    bool openAtLogin = true;
    bool openAtLoginApplied = false;
    bool applyingOpenAtLogin = false;
    bool openAtLoginNeedsApproval = false;

    bool toggleEnabled() const { return !openAtLoginApplied && !applyingOpenAtLogin; }
};

inline constexpr std::string_view kOpenAtLoginToggle = "Open Corvane at login";
inline constexpr std::string_view kOpenAtLoginApproval =
    "macOS needs your approval first: in Login Items & Extensions, turn Corvane on under Open at Login.";
inline constexpr std::string_view kOpenAtLoginHint =
    "Opens the app when you log in. VMs set to start automatically start at login either way.";

// Whether a first-run setup offers to open the application at login.
bool decideOpenAtLoginOffer(bool isRepair, bool alreadyOffered, bool launchAgentInstalled,
                            launchd::ServiceStatus appLoginItemStatus);

// What "Done" needs of the world.
struct OpenAtLoginActions {
    platform::UserDefaults* defaults = nullptr;
    std::function<void()> dismiss;
    std::function<void(std::string_view)> log;
    std::function<void(std::string)> presentError;
    // Runs the registration off the main queue and hands its outcome back:
    // the login item's state, or the error's description.
    std::function<void(std::function<void(std::optional<AppLoginItem::State>, std::string)>)> registerLoginItem;
    std::function<launchd::ServiceStatus()> loginItemStatus;
    // Redraws the assistant.
    std::function<void()> changed;
};

// The state is shared with the registration, which may end after the sheet.
void finishSetup(const std::shared_ptr<OpenAtLoginState>& state, const OpenAtLoginActions& actions);

}  // namespace corvane::app
