/*
 * Keeps the application's state in memory and tells registered observers when parts of it change.
 * Termination runs through terminate(), which asks the delegate and then finishes at once, drops
 * the request or parks it with its status until replyToShouldTerminate(). Both ways of going ahead
 * meet in finishTermination(). Where a change is reported, the state is set first, so an observer
 * reading the model sees the new value.
 */
#include "platform/ui/models/application.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace corvane::ui {
namespace {

struct ReasonCode {
    QuitReason reason;
    std::string_view code;
};

// One row per reason except `none`, searched in both directions; a reason without a row gets an
// empty code. The views point at string literals, so they stay valid for the whole run.
constexpr std::array<ReasonCode, 6> kReasonCodes{{
    {QuitReason::logOut, "logo"},
    {QuitReason::reallyLogOut, "rlgo"},
    {QuitReason::restart, "rest"},
    {QuitReason::showRestartDialog, "rrst"},
    {QuitReason::shutDown, "shut"},
    {QuitReason::showShutDownDialog, "rsdn"},
}};

}  // namespace

int activationPolicyNumber(ActivationPolicy policy)
{
    return static_cast<int>(policy);
}

std::string_view quitReasonCode(QuitReason reason)
{
    for (const auto& entry : kReasonCodes)
        if (entry.reason == reason) return entry.code;
    return {};
}

std::optional<QuitReason> quitReasonForCode(std::string_view code)
{
    for (const auto& entry : kReasonCodes)
        if (entry.code == code) return entry.reason;
    return std::nullopt;
}

bool isSessionEndReason(QuitReason reason)
{
    return reason != QuitReason::none;
}

ApplicationModel& ApplicationModel::shared()
{
    static ApplicationModel application;
    return application;
}

TerminateReply ApplicationModel::terminate(int status)
{
    // A refused request answers `cancel` without asking the delegate, and the status of a pending
    // one stays as it was.
    if (terminated_ || terminationPending_) return TerminateReply::cancel;
    // The delegate may hide windows or start work; it decides alone.
    const TerminateReply reply = shouldTerminate ? shouldTerminate() : TerminateReply::now;
    switch (reply) {
    case TerminateReply::now:
        finishTermination(status);
        break;
    case TerminateReply::later:
        // Set only after the delegate has returned, so a reply has to come later than that to find
        // a pending request.
        terminationPending_ = true;
        pendingStatus_ = status;
        changed(ApplicationChange::termination);
        break;
    case TerminateReply::cancel:
        break;
    }
    return reply;
}

void ApplicationModel::replyToShouldTerminate(bool shouldTerminateNow)
{
    if (!terminationPending_) return;
    terminationPending_ = false;
    if (shouldTerminateNow)
        finishTermination(pendingStatus_);
    else
        changed(ApplicationChange::termination);
}

void ApplicationModel::finishTermination(int status)
{
    // Set before the callbacks run, so a terminate() called from one of them is refused.
    // onTerminate comes last, when the observers have already been told.
    terminated_ = true;
    terminationStatus_ = status;
    if (willTerminate) willTerminate();
    changed(ApplicationChange::termination);
    if (onTerminate) onTerminate(status);
}

bool ApplicationModel::setActivationPolicy(ActivationPolicy policy)
{
    if (activationPolicy_ != policy) {
        activationPolicy_ = policy;
        changed(ApplicationChange::activationPolicy);
    }
    return true;
}

void ApplicationModel::activate()
{
    ++activations_;
}

void ApplicationModel::yieldActivation(std::string bundleIdentifier)
{
    yieldedActivations_.push_back(std::move(bundleIdentifier));
}

void ApplicationModel::setBadgeLabel(std::string label)
{
    if (badgeLabel_ == label) return;
    badgeLabel_ = std::move(label);
    changed(ApplicationChange::badge);
}

int ApplicationModel::requestUserAttention(AttentionKind kind)
{
    // The list only grows until reset(), so its size plus one is a fresh id: the third request
    // gets 3. Cancelling therefore marks an entry rather than erasing it.
    const int id = static_cast<int>(attention_.size()) + 1;
    attention_.push_back(AttentionRequest{id, kind, false});
    changed(ApplicationChange::attention);
    return id;
}

void ApplicationModel::cancelUserAttentionRequest(int id)
{
    for (auto& request : attention_)
        if (request.id == id) request.cancelled = true;
}

void ApplicationModel::setApplicationIconFile(std::optional<std::filesystem::path> file)
{
    iconFile_ = std::move(file);
    changed(ApplicationChange::icon);
}

std::size_t ApplicationModel::addWakeObserver(std::function<void()> observer)
{
    // Wake and change observers draw from the same counter, and reset() leaves it running, so a
    // token from before a reset doesn't match a later observer.
    const std::size_t token = nextToken_++;
    wakeObservers_.emplace_back(token, std::move(observer));
    return token;
}

void ApplicationModel::removeWakeObserver(std::size_t token)
{
    std::erase_if(wakeObservers_, [token](const auto& entry) { return entry.first == token; });
}

void ApplicationModel::postDidWake()
{
    // An observer may remove itself (or others) while being told.
    const auto observers = wakeObservers_;
    // An observer removed during the round is still called in it, and one added during it first
    // hears the next wake.
    for (const auto& [token, observer] : observers)
        if (observer) observer();
}

std::size_t ApplicationModel::addChangeObserver(std::function<void(ApplicationChange)> observer)
{
    const std::size_t token = nextToken_++;
    changeObservers_.emplace_back(token, std::move(observer));
    return token;
}

void ApplicationModel::removeChangeObserver(std::size_t token)
{
    std::erase_if(changeObservers_, [token](const auto& entry) { return entry.first == token; });
}

void ApplicationModel::changed(ApplicationChange change)
{
    // Copied for the same reason as in postDidWake().
    const auto observers = changeObservers_;
    for (const auto& [token, observer] : observers)
        if (observer) observer(change);
}

void ApplicationModel::reset()
{
    shouldTerminate = nullptr;
    willTerminate = nullptr;
    onTerminate = nullptr;
    terminationPending_ = false;
    terminated_ = false;
    pendingStatus_ = 0;
    terminationStatus_.reset();
    quitReason_ = QuitReason::none;
    activationPolicy_ = ActivationPolicy::regular;
    activations_ = 0;
    yieldedActivations_.clear();
    badgeLabel_.clear();
    attention_.clear();
    iconFile_.reset();
    currentEventIsKeyDown_ = false;
    automaticTabbing_ = true;
    wakeObservers_.clear();
    changeObservers_.clear();
}

bool displayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        if (value && *value) return true;
    }
    return false;
}

}  // namespace corvane::ui
