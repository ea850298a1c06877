// The application object as the runner sees it, without Qt: the termination
// protocol, the quit reason, the activation policy, the Dock badge, attention
// requests, the application icon and the wake notification. Everything here
// is plain state that tests read back; the Qt side (qt_application.h) only
// mirrors what has a counterpart on Linux. A program that never shows a
// window uses this model and never creates a Qt application.
//
// Main queue only, like the windows it stands beside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

// Whether the application has a Dock icon and a menu bar. The numbers are the
// platform's, which the runner's log prints as decimals.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };
int activationPolicyNumber(ActivationPolicy policy);

// The answer of the termination delegate. `later` holds the termination until
// replyToShouldTerminate() is called.
enum class TerminateReply { cancel = 0, now = 1, later = 2 };

// Why the system asks the application to quit. Linux delivers the end of the
// login session to programs as SIGTERM, so outside tests this is `none`.
enum class QuitReason { none, logOut, reallyLogOut, restart, showRestartDialog, shutDown, showShutDownDialog };
// The four-character code of a reason ("logo", "rlgo", "rest", "rrst",
// "shut", "rsdn"); empty for `none`.
std::string_view quitReasonCode(QuitReason reason);
// The reason of a code; none for any other text.
std::optional<QuitReason> quitReasonForCode(std::string_view code);
// True for the six reasons of the end of a login session (every reason but `none`).
bool isSessionEndReason(QuitReason reason);

enum class AttentionKind { informational = 0, critical = 1 };

struct AttentionRequest {
    int id = 0;
    AttentionKind kind = AttentionKind::informational;
    bool cancelled = false;
};

// What changed, for the observers the Qt side installs.
enum class ApplicationChange { activationPolicy, badge, attention, icon, termination };

class ApplicationModel {
public:
    ApplicationModel() = default;
    ApplicationModel(const ApplicationModel&) = delete;
    ApplicationModel& operator=(const ApplicationModel&) = delete;

    // The process's one application.
    static ApplicationModel& shared();

    // ---- Termination --------------------------------------------------------

    // Asked by terminate(); without one, termination goes ahead at once.
    std::function<TerminateReply()> shouldTerminate;
    // Runs once, just before `onTerminate`, when termination goes ahead.
    std::function<void()> willTerminate;
    // Ends the program (the runner stops its main loop with the status).
    // Without one, termination is only recorded.
    std::function<void(int status)> onTerminate;

    // A request to quit: asks `shouldTerminate`. `now` terminates, `later`
    // leaves the request pending until replyToShouldTerminate(), `cancel`
    // drops it. A request while one is pending or after termination is ignored.
    // Returns the reply that was given (now when no delegate is set).
    TerminateReply terminate(int status = 0);
    // Answers a pending `later`: true terminates with the pending status,
    // false cancels. Does nothing without a pending request.
    void replyToShouldTerminate(bool shouldTerminateNow);
    bool isTerminationPending() const { return terminationPending_; }
    bool hasTerminated() const { return terminated_; }
    // The status termination went ahead with.
    std::optional<int> terminationStatus() const { return terminationStatus_; }

    // ---- Quit reason --------------------------------------------------------

    // The reason of the quit request being handled now.
    QuitReason currentQuitReason() const { return quitReason_; }
    // Tests stand in for the system's session end with this.
    void setQuitReasonForTesting(QuitReason reason) { quitReason_ = reason; }

    // ---- Activation policy --------------------------------------------------

    ActivationPolicy activationPolicy() const { return activationPolicy_; }
    // True when the policy was taken (every policy is, here).
    bool setActivationPolicy(ActivationPolicy policy);
    // Brings the application to the front; counted.
    void activate();
    std::size_t activationCount() const { return activations_; }
    // Hands activation to the application of that bundle identifier, as
    // before a window of another program comes up. There is no other
    // application to hand it to here: only recorded, oldest first.
    void yieldActivation(std::string bundleIdentifier);
    const std::vector<std::string>& yieldedActivations() const { return yieldedActivations_; }

    // ---- Dock badge ---------------------------------------------------------

    // Empty: no badge.
    const std::string& badgeLabel() const { return badgeLabel_; }
    void setBadgeLabel(std::string label);

    // ---- Attention ----------------------------------------------------------

    // Records a request and returns its id (from 1).
    int requestUserAttention(AttentionKind kind);
    void cancelUserAttentionRequest(int id);
    // Every request so far, oldest first.
    const std::vector<AttentionRequest>& attentionRequests() const { return attention_; }

    // ---- Icon ---------------------------------------------------------------

    // The image file of the application's icon; none: the program's own.
    const std::optional<std::filesystem::path>& applicationIconFile() const { return iconFile_; }
    void setApplicationIconFile(std::optional<std::filesystem::path> file);

    // ---- Menus and events ---------------------------------------------------

    // Whether the event being handled is a key press (a menu item chosen by
    // its key equivalent rather than clicked). Menus set it around an action.
    bool currentEventIsKeyDown() const { return currentEventIsKeyDown_; }
    void setCurrentEventIsKeyDown(bool keyDown) { currentEventIsKeyDown_ = keyDown; }

    // Windows are never grouped into tabs by the application.
    bool allowsAutomaticWindowTabbing() const { return automaticTabbing_; }
    void setAllowsAutomaticWindowTabbing(bool allows) { automaticTabbing_ = allows; }

    // ---- Wake ---------------------------------------------------------------

    // Observers of the machine waking from sleep; returns a token for
    // removeWakeObserver().
    std::size_t addWakeObserver(std::function<void()> observer);
    void removeWakeObserver(std::size_t token);
    // Delivers the wake notification to every observer (the system's hook,
    // and tests).
    void postDidWake();

    // ---- Observers of the Qt side -------------------------------------------

    std::size_t addChangeObserver(std::function<void(ApplicationChange)> observer);
    void removeChangeObserver(std::size_t token);

    // Back to a fresh application: delegates, observers and state (tests).
    void reset();

private:
    void changed(ApplicationChange change);
    void finishTermination(int status);

    bool terminationPending_ = false;
    bool terminated_ = false;
    int pendingStatus_ = 0;
    std::optional<int> terminationStatus_;
    QuitReason quitReason_ = QuitReason::none;
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
    std::size_t activations_ = 0;
    std::vector<std::string> yieldedActivations_;
    std::string badgeLabel_;
    std::vector<AttentionRequest> attention_;
    std::optional<std::filesystem::path> iconFile_;
    bool currentEventIsKeyDown_ = false;
    bool automaticTabbing_ = true;
    std::size_t nextToken_ = 1;
    std::vector<std::pair<std::size_t, std::function<void()>>> wakeObservers_;
    std::vector<std::pair<std::size_t, std::function<void(ApplicationChange)>>> changeObservers_;
};

// Whether a window can be shown here: a Qt platform is named
// (QT_QPA_PLATFORM) or a display is set (DISPLAY, WAYLAND_DISPLAY). Without
// one, Qt would end the program, so a runner without a display shows no
// window. Read from the environment alone, without Qt.
bool displayAvailable();

}  // namespace corvane::ui
