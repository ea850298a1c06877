// The frame every VM action shares (one request with its time-out, the
// failure as one message, the follow-up) and the lifecycle actions on it:
// the pre-start check, start, the window, stop, suspend, resume, restart,
// pause, and the two destructive actions behind their confirmation.
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "app/library/action_requests.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

using runtime::VMRuntimeState;
using K = RequestKind;

constexpr std::string_view kRunnerBundleIdentifier = "com.halvorn.corvane.runner";
constexpr double kLateStateRefresh = 0.75;
constexpr std::string_view kTemplateStartRefusal =
    "Templates can't be started. Use \u201CClone as VM\u201D to create a runnable copy.";

// Builds the text shown when a refusal brings none of its own. The verb goes in unchanged, so
// "power off" gives "CorvaneService power off failed."
std::string fallbackFor(std::string_view verb)
{
    return "CorvaneService " + std::string(verb) + " failed.";
}

// The can't-start-yet message: the quoted name on the first line, then one
// issue as it is, or several behind bullets.
std::string cantStartMessage(const std::string& name, const std::vector<std::string>& issues)
{
    std::string message = "\u201C" + name + "\u201D can't start yet.\n";
    if (issues.size() == 1) return message + issues.front();
    // The break goes before each issue except the first, because the heading already ends in one.
    // An empty list would give the heading alone; start() calls this only with issues.
    for (std::size_t index = 0; index < issues.size(); ++index) {
        if (index > 0) message += "\n";
        message += "\u2022 " + issues[index];
    }
    return message;
}

}  // namespace

// What one lifecycle action does around its request.
struct VMLibrary::LifecycleSteps {
    // reload fetches the library again and shows a failure of that. settle writes the settled
    // state at once and schedules a late refresh. none leaves the record as it is, so a
    // provisional state stays.
    enum class OnSuccess { reload, settle, none };
    double timeout = 30;
    std::string fallback;
    // Written to the record before the request is sent. Left empty, the record keeps its state
    // until a reload.
    std::optional<VMRuntimeState> provisional;
    OnSuccess onSuccess = OnSuccess::reload;
    VMRuntimeState settled = VMRuntimeState::stopped;
    // Belongs with provisional: a refusal has to replace the provisional state, as in stop,
    // suspend, resume and powerOff. Without a provisional state there is nothing to undo.
    bool reloadBeforeMessage = false;
    bool yieldsActivation = false;
};

// Folds a refusal and a transport error into reply.failure, so callers test one field;
// reply.response is filled in just when there is no failure. The request and the fallback are
// taken by value because they must last across the wait.
asio::awaitable<VMLibrary::ActionReply> VMLibrary::sendAction(CorvaneRequest request, double timeout,
                                                               std::string fallback)
{
    // The answer may come after the library was released (the application
    // quitting, a test's library ending, while a disk or a device change
    // waits): its caller's code after it, which touches the library, never
    // runs then.
    const std::weak_ptr<const void> alive = lifetime_;
    const SentAction sent = co_await sendActionRequest(service_->client_, std::move(request), timeout);
    // Thrown instead of returned, so that an awaiting caller stops here too unless it catches
    // cancellation. The reply is not looked at in that case.
    if (alive.expired()) throw dispatch::cancellationError();
    ActionReply reply;
    if (auto failure = sent.failure(fallback))
        reply.failure = std::move(*failure);
    else
        reply.response = *sent.response;
    co_return reply;
}

asio::awaitable<void> VMLibrary::reloadShowingFailure()
{
    const std::weak_ptr<const void> alive = lifetime_;
    try {
        co_await reloadLibrary(false);
    } catch (const std::system_error& error) {
        // std::system_error carries cancellation as well as real errors. Cancellation goes on to
        // the caller, as showing it would report an error for a task that was just ended. This
        // handler must precede the std::exception one, which would catch it too.
        if (dispatch::isCancellation(error)) throw;
        if (!alive.expired()) presentError(std::string(error.what()));
    } catch (const std::exception& error) {
        if (!alive.expired()) presentError(std::string(error.what()));
    }
}

// Used after a refusal, where the reload just puts the service's states back. A failure of it must
// not replace the refusal's message, but cancellation still passes through.
asio::awaitable<void> VMLibrary::reloadDroppingFailure()
{
    try {
        co_await reloadLibrary(false);
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
    } catch (const std::exception&) {
        // Only the action's own message is shown.
    }
}

void VMLibrary::refreshStatesLater()
{
    if (!environment_->after || !environment_->refreshVMStates) return;
    // The seam reaches the library only while it exists.
    auto refresh = environment_->refreshVMStates;
    // The closure holds a copy of the hook and not this, so the late call reads no member of the
    // library itself.
    environment_->after(kLateStateRefresh, [refresh] { refresh(); });
}

void VMLibrary::yieldActivationToRunner()
{
    if (environment_->yieldActivation) environment_->yieldActivation(kRunnerBundleIdentifier);
}

// vmID is a reference that is read again after the waits, so the caller must keep the id alive
// until this ends. The actions below do so by awaiting it with their own by-value parameter.
asio::awaitable<void> VMLibrary::runLifecycleAction(const UUID& vmID, CorvaneRequest request,
                                                    LifecycleSteps steps)
{
    // A VM gone meanwhile: nothing is sent and nothing shown.
    if (!record(vmID)) co_return;
    // The answer may come after the library was released (the application
    // quitting while a VM starts): nothing of it is touched then.
    const std::weak_ptr<const void> alive = lifetime_;
    if (steps.yieldsActivation) yieldActivationToRunner();
    // Set before sending, so observers see "stopping" or "suspending" while the answer is awaited,
    // which may take up to the time-out.
    if (steps.provisional) setRecordState(vmID, *steps.provisional);
    const ActionReply reply = co_await sendAction(std::move(request), steps.timeout, steps.fallback);
    if (alive.expired()) co_return;
    if (reply.failure) {
        // The provisional state must not stay: the service's own comes back
        // first.
        if (steps.reloadBeforeMessage) co_await reloadDroppingFailure();
        // The reload was a second wait, so the library may have gone since the check above.
        if (alive.expired()) co_return;
        presentError(*reply.failure);
        co_return;
    }
    switch (steps.onSuccess) {
    case LifecycleSteps::OnSuccess::reload:
        co_await reloadShowingFailure();
        break;
    case LifecycleSteps::OnSuccess::settle:
        // The answer isn't read for a state: the expected one is written, and the refresh later
        // can correct it. Suspend goes to suspending, then to suspended, without a reload.
        setRecordState(vmID, steps.settled);
        refreshStatesLater();
        break;
    case LifecycleSteps::OnSuccess::none:
        break;
    }
}

// ---- The pre-start check and start -------------------------------------------

asio::awaitable<std::vector<std::string>> VMLibrary::checkStart(UUID vmID)
{
    const auto found = record(vmID);
    // Empty also means "not checked" here, so a caller can't tell it from a clean answer. start()
    // therefore refuses templates itself.
    if (!found || found->config.isTemplate) co_return std::vector<std::string>{};
    StartPreflightPayload payload;
    const std::weak_ptr<const void> alive = lifetime_;
    try {
        auto request = CorvaneRequest::make<K::checkStart>({vmID.string()});
        // Goes to the client directly and not through sendAction, because a failed check is not
        // shown: it yields an empty list, leaves startIssues_ alone and lets start() go on to ask
        // the service.
        const CorvaneResponse response =
            co_await service_->client_.send(std::move(request), 10);
        if (alive.expired() || !response.ok) co_return std::vector<std::string>{};
        payload = response.decodeResult<StartPreflightPayload>();
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
        co_return std::vector<std::string>{};
    } catch (const std::exception&) {
        co_return std::vector<std::string>{};
    }
    // An equal list for the VM changes nothing observers see.
    const auto stored = startIssues_.find(vmID);
    // A VM without an entry gets one even for an empty list, so the first clean answer notifies
    // and a second one doesn't.
    if (stored == startIssues_.end() || stored->second != payload.issues) {
        startIssues_[vmID] = payload.issues;
        observers_.notify(Field::startIssues);
    }
    co_return payload.issues;
}

asio::awaitable<void> VMLibrary::start(UUID vmID, bool recovery)
{
    const auto found = record(vmID);
    if (!found) co_return;
    // Has to come before checkStart, which returns an empty list for a template and would let the
    // request go out.
    if (found->config.isTemplate) {
        presentError(std::string(kTemplateStartRefusal));
        co_return;
    }
    const std::weak_ptr<const void> alive = lifetime_;
    // Runs before runLifecycleAction, so known issues end the start with no activation yielded and
    // no start request sent.
    const auto issues = co_await checkStart(vmID);
    if (alive.expired()) co_return;
    if (!issues.empty()) {
        presentError(cantStartMessage(found->config.name, issues));
        co_return;
    }
    auto request = CorvaneRequest::make<K::start>({.selector = vmID.string(), .headless = false, .recovery = recovery});
    const LifecycleSteps steps{.timeout = 60, .fallback = fallbackFor("start"), .yieldsActivation = true};
    co_await runLifecycleAction(
        vmID, std::move(request), steps);
}

// ---- The other lifecycle actions ---------------------------------------------

asio::awaitable<void> VMLibrary::openVMWindow(UUID vmID)
{
    auto request = CorvaneRequest::make<K::showWindow>({vmID.string()});
    const LifecycleSteps steps{.fallback = fallbackFor("open"), .yieldsActivation = true};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::stop(UUID vmID)
{
    auto request = CorvaneRequest::make<K::stop>({vmID.string()});
    const LifecycleSteps steps{.fallback = fallbackFor("stop"), .provisional = VMRuntimeState::stopping,
                                 .onSuccess = LifecycleSteps::OnSuccess::none, .reloadBeforeMessage = true};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::suspend(UUID vmID)
{
    auto request = CorvaneRequest::make<K::suspend>({vmID.string()});
    const LifecycleSteps steps{.timeout = 90, .fallback = fallbackFor("suspend"),
                                 .provisional = VMRuntimeState::suspending, .onSuccess = LifecycleSteps::OnSuccess::settle,
                                 .settled = VMRuntimeState::suspended, .reloadBeforeMessage = true};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::resume(UUID vmID)
{
    auto request = CorvaneRequest::make<K::resume>({vmID.string()});
    const LifecycleSteps steps{.timeout = 60, .fallback = fallbackFor("resume"),
                                 .provisional = VMRuntimeState::resuming, .onSuccess = LifecycleSteps::OnSuccess::settle,
                                 .settled = VMRuntimeState::running, .reloadBeforeMessage = true};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::restart(UUID vmID)
{
    auto request = CorvaneRequest::make<K::restart>({vmID.string()});
    const LifecycleSteps steps{.timeout = 60, .fallback = fallbackFor("restart")};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::pause(UUID vmID)
{
    auto request = CorvaneRequest::make<K::pause>({vmID.string()});
    const LifecycleSteps steps{.fallback = fallbackFor("pause")};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

// ---- Destructive actions -------------------------------------------------------

void VMLibrary::askDestructiveAction(const UUID& vmID, DestructiveAction::Kind kind)
{
    const auto found = record(vmID);
    if (!found) return;
    confirmDestructiveAction(DestructiveAction{kind, vmID, found->config.name});
}

ui::Alert VMLibrary::destructiveActionAlert(const DestructiveAction& action)
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::warning;
    if (action.kind == DestructiveAction::Kind::powerOff) {
        alert.messageText = "Power off \u201C" + action.vmName + "\u201D?";
        alert.informativeText = "This cuts power without shutting the guest down. Anything it hasn't saved is lost.";
        // The order matters: confirmDestructiveAction runs the action on the first button.
        alert.buttonTitles = {"Power Off", "Cancel"};
    } else {
        alert.messageText = "Discard the saved state of \u201C" + action.vmName + "\u201D?";
        alert.informativeText = "The suspended session is deleted. The next start boots from the disk as it is now.";
        alert.buttonTitles = {"Discard Saved State", "Cancel"};
    }
    return alert;
}

void VMLibrary::confirmDestructiveAction(DestructiveAction action)
{
    // Without an alert hook nothing is asked, and the action isn't run either.
    if (!environment_->presentAlert) return;
    std::weak_ptr<int> alive = lifetime_;
    // The answer comes later, so the closure takes the action by value and tests alive before
    // using this.
    environment_->presentAlert(destructiveActionAlert(action), [this, alive, action](ui::ModalResponse response) {
        if (response != ui::kAlertFirstButtonReturn || alive.expired()) return;
        // The confirmation doesn't wait for the action.
        dispatch::spawn(dispatch::Queue::main(), performDestructiveAction(action));
    });
}

// Takes the action by value because the spawned coroutine outlasts the closure call that starts
// it.
asio::awaitable<void> VMLibrary::performDestructiveAction(DestructiveAction action)
{
    if (action.kind == DestructiveAction::Kind::powerOff) co_await powerOff(action.vmID);
    else co_await discardSavedState(action.vmID);
}

asio::awaitable<void> VMLibrary::powerOff(UUID vmID)
{
    auto request = CorvaneRequest::make<K::powerOff>({vmID.string()});
    // stop ends at stopping; here a good answer settles the record as stopped, and the late
    // refresh follows.
    const LifecycleSteps steps{.fallback = fallbackFor("power off"), .provisional = VMRuntimeState::stopping,
                                 .onSuccess = LifecycleSteps::OnSuccess::settle, .settled = VMRuntimeState::stopped,
                                 .reloadBeforeMessage = true};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

asio::awaitable<void> VMLibrary::discardSavedState(UUID vmID)
{
    auto request = CorvaneRequest::make<K::discardSavedState>({vmID.string()});
    const LifecycleSteps steps{.fallback = fallbackFor("discardSavedState")};
    co_await runLifecycleAction(vmID, std::move(request), steps);
}

}  // namespace corvane::app
