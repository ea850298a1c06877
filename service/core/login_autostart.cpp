/*
 * Starts the marked VMs one after another, then sorts out resumes that fail. The login pass writes
 * a session marker, collects candidates and awaits a start for each; a failed resume goes to the
 * failure handler, which picks between a background waiter, one retry, and setting the session
 * aside. The waiter leads back into the same start and the same handler, so a VM can go round more
 * than once. Work that follows a wait looks at the VM again, because it may have changed
 * meanwhile. Outcomes leave through the caller's log, record and publish functions.
 */
#include "service/core/login_autostart.h"

#include <unistd.h>

#include <chrono>

#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One holder shared by the three places that take a VM's lock here: the plain start, the retry,
// and the boot from disk.
const KeyedAsyncLock::Holder kInternalHolder{"finishing another task", false, false};

std::string idText(const LibraryItem& vm) { return vm.config.id.string(); }
std::string who(const LibraryItem& vm) { return vm.config.name + " (" + idText(vm) + ")"; }

// Strips the end first, then skips the leading blanks, so " a b\n" gives "a b" and a text of
// blanks alone gives an empty string.
std::string trimmed(std::string text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && isSpace(text[first])) ++first;
    return text.substr(first);
}

// Looks at the disk on each call, so the answer can differ between two calls for the same item.
// The code relies on that when it asks again after a wait.
bool isSuspended(const LibraryItem& vm) { return fs::exists(vm.bundle / "state.vzsave"); }

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& piece : texts) text += (text.empty() ? "" : " ") + piece;
    return text;
}

}  // namespace

// A missing session ID counts as 0, which still gives a usable key, though one that then changes
// only with the boot time. A boot at second 1000 in session 7 gives "boot:1000 asid:7".
std::string loginSessionKey() {
    const auto boot = std::chrono::duration_cast<std::chrono::seconds>(platform::bootTime().time_since_epoch()).count();
    const pid_t session = platform::processSessionID(::getpid()).value_or(0);
    return "boot:" + std::to_string(boot) + " asid:" + std::to_string(session);
}

fs::path autoStartMarkerURL() { return platform::corvaneSupportDirectory() / ".autostart-session"; }

LoginAutoStart::LoginAutoStart(AutoStartSeams seams, std::shared_ptr<KeyedAsyncLock> locks)
    : seams_(std::move(seams)), locks_(std::move(locks)) {
    // Fills in the one function that has a default here, so the waits can call it without a test.
    // Most others are tested before use and may be empty; startVM and log are called directly, so
    // the caller has to set them.
    if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds delay) { return dispatch::sleepFor(delay); };
}

// Stores an outcome as an operation that is already over: created, updated and completed carry the
// same time. Callers run it after the start has ended, so a failure to store must not reach them
// as a failed start.
void LoginAutoStart::record(const LibraryItem& vm, DurableOperationState state, std::string title,
                            std::optional<std::string> detail, std::optional<std::string> errorMessage) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = idText(vm);
    record.vmName = vm.config.name;
    record.kind = DurableOperationKind::lifecycle;
    record.state = state;
    record.title = std::move(title);
    record.detail = std::move(detail);
    record.errorMessage = std::move(errorMessage);
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = TaskOrigin::automatic;
    record.isInstantaneous = true;
    try {
        if (seams_.record) seams_.record(std::move(record));
    } catch (const std::exception&) {
        // A record that can't be stored is dropped; the VM's state stands.
    }
}

void LoginAutoStart::announceRunning(const LibraryItem& vm) {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::vmStateChanged);
    event.vmID = idText(vm);
    event.state = "running";
    if (seams_.publish) seams_.publish(std::move(event));
}

// Scans the library anew instead of trusting the caller's copy, which may be from before a long
// wait. A failed scan and an unknown ID both give none, and callers treat either as a VM to leave
// alone.
std::optional<LibraryItem> LoginAutoStart::findVM(const std::string& vmID) {
    std::optional<std::vector<LibraryItem>> items;
    try {
        items = seams_.scan ? seams_.scan() : std::nullopt;
    } catch (const std::exception&) {
        items.reset();
    }
    if (!items) return std::nullopt;
    for (const LibraryItem& item : *items)
        if (idText(item) == vmID) return item;
    return std::nullopt;
}

// Turns a thrown start error into text, so success and failure meet at the one release below.
// Callers compare against none: an empty error text would still be a failure.
asio::awaitable<std::optional<std::string>> LoginAutoStart::startLocked(std::string vmID) {
    auto acquiring = locks_->acquire(vmID, kInternalHolder, std::nullopt);
    co_await std::move(acquiring);
    std::optional<std::string> failure;
    try {
        // The work holds its own copies of the function and the ID, so it doesn't reach into this
        // object from the other thread.
        auto start = seams_.startVM;
        auto work = [start, vmID] { start(vmID); };
        co_await offPool(std::move(work));
    } catch (const std::exception& error) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        failure = platformError ? platformError->localizedDescription() : std::string(error.what());
    }
    locks_->release(vmID);
    co_return failure;
}

asio::awaitable<void> LoginAutoStart::autoStartVMsAtLogin() {
    const std::string key = loginSessionKey();
    const auto marker = platform::tryReadFile(autoStartMarkerURL(), 4096);
    // A missing or unreadable marker counts as a new session. Blanks around the stored key are
    // ignored, so a trailing newline doesn't cause a second run.
    if (marker && trimmed(*marker) == key) co_return;
    // Written before the first VM starts, so a service that restarts halfway through the pass
    // doesn't begin it again in the same session. A failed write doesn't stop this pass.
    try {
        fs::create_directories(autoStartMarkerURL().parent_path());
        platform::writeFileAtomically(autoStartMarkerURL(), key);
    } catch (const std::exception&) {
        // The next start in this session tries again.
    }

    std::vector<LibraryItem> candidates;
    std::optional<std::vector<LibraryItem>> items;
    try {
        items = seams_.scan ? seams_.scan() : std::nullopt;
    } catch (const std::exception&) {
        items.reset();
    }
    // A scan that failed leaves nothing to loop over, the same as an empty library. VMs with a
    // live runner are passed over, which keeps a repeated pass from starting them twice, and so
    // are VMs still being installed.
    for (const LibraryItem& item : items.value_or(std::vector<LibraryItem>{})) {
        if (!item.config.autoStart || item.config.isTemplate) continue;
        if (seams_.hasLiveRunner && seams_.hasLiveRunner(idText(item))) continue;
        if (seams_.installInProgress && seams_.installInProgress(idText(item))) continue;
        candidates.push_back(item);
    }
    if (candidates.empty()) co_return;
    seams_.log("Auto-start: launching " + std::to_string(candidates.size()) + " VM(s) for session [" + key + "].");

    for (const LibraryItem& vm : candidates) {
        // Read at this VM's turn, not while candidates are collected, since earlier starts may
        // have taken a while. It also has to be known before the start, as it picks the wording
        // and the failure path afterwards.
        const bool resume = isSuspended(vm);
        if (resume) {
            // Asked for suspended VMs only: one without a saved session is started even while the
            // Mac is locked.
            if (auto reason = seams_.consoleReason ? seams_.consoleReason() : std::nullopt) {
                seams_.log("Auto-start: " + who(vm) + " keeps its saved session: " + *reason +
                           ". Resuming it once the Mac is unlocked.");
                startWaiter(vm);
                continue;
            }
        }
        // Taken before the start, so the failure handler can tell a restore failure of this
        // attempt from one left by an earlier attempt.
        const Date attemptStart = Date::now();
        const std::optional<std::string> failure = co_await startLocked(idText(vm));
        if (!failure) {
            seams_.log("Auto-start: " + who(vm) + (resume ? " is resumed." : " is running."));
            record(vm, DurableOperationState::completed,
                   (resume ? "Resumed \"" : "Started \"") + vm.config.name + "\" at login", std::nullopt, std::nullopt);
            announceRunning(vm);
        } else if (!resume) {
            seams_.log("Auto-start: " + who(vm) + " failed: " + *failure);
            record(vm, DurableOperationState::failed, "Couldn't start \"" + vm.config.name + "\" at login",
                   std::nullopt, *failure);
        } else {
            co_await handleFailedResumeAtLogin(vm, *failure, attemptStart, false);
        }
    }
}

// Tests the causes in a fixed order: locked, fixable, beyond resuming, already retried, and last
// the retry. The order protects the saved session, because a locked Mac wins even when parts of
// the session are reported missing. With retried set, each path ends before the retry below, so
// the call at the end nests one level at most.
asio::awaitable<void> LoginAutoStart::handleFailedResumeAtLogin(LibraryItem vm, std::string error, Date attemptStart,
                                                                bool retried) {
    const auto restoreFailure =
        seams_.readRestoreFailure ? seams_.readRestoreFailure(vm, attemptStart) : std::nullopt;
    const auto consoleReason = seams_.consoleReason ? seams_.consoleReason() : std::nullopt;
    const auto missing = seams_.savedSessionMissingIssues ? seams_.savedSessionMissingIssues(vm)
                                                          : std::vector<std::string>{};
    // The Mac may have been unlocked since the attempt, so a restore failure that noted a locked
    // session counts as much as a lock seen now.
    const bool locked = consoleReason || (restoreFailure && restoreFailure->sessionLocked.value_or(false));
    // Missing parts rule this out: they can't be fixed by waiting, so such a session goes on to be
    // set aside.
    const bool needsFix = !locked && missing.empty() && seams_.startPreflightIssues &&
                          !seams_.startPreflightIssues(vm).empty();
    // The most specific cause wins: missing parts, then the recorded restore failure, then the
    // plain start error.
    const std::string reason = !missing.empty()
                                   ? "Its saved session needs what's no longer there: " + joined(missing)
                                   : (restoreFailure ? restoreFailure->reason : error);
    const bool cannotResume = (restoreFailure && restoreFailure->incompatible.value_or(false)) || !missing.empty();
    const std::string name = vm.config.name;

    if (locked) {
        seams_.log("Auto-start: " + who(vm) +
                   " couldn't resume while the Mac is locked; keeping its saved session and resuming it once the "
                   "Mac is unlocked.");
        startWaiter(vm);
        co_return;
    }
    if (needsFix) {
        seams_.log("Auto-start: " + who(vm) + " can't resume yet: " + error +
                   " Keeping its saved session and resuming it once that's fixed.");
        record(vm, DurableOperationState::failed, "Couldn't resume “" + name + "” at login yet",
               "Its saved session was kept, and it resumes by itself once this is fixed.", error);
        startWaiter(vm);
        co_return;
    }
    // A restore failure on the first try still earns a retry unless it is marked incompatible. On
    // the second try any restore failure is enough, since it shows that the restore itself failed
    // twice or failed after a retry.
    if (cannotResume || (restoreFailure && retried)) {
        co_await setAsideAndBootFromDisk(vm, reason, retried);
        co_return;
    }
    // Reached only without a restore failure for the second attempt. The session itself hasn't
    // been shown to be bad, so it isn't moved away.
    if (retried) {
        seams_.log("Auto-start: " + who(vm) + " didn't resume when retried, before its saved session was read: " +
                   reason + " The saved session was kept.");
        record(vm, DurableOperationState::failed, "Couldn't resume “" + name + "” at login",
               "It was retried once and failed before its saved session was read, so the session was kept. Resume "
               "it again once this is fixed, or use Start from Disk to discard it.",
               reason);
        co_return;
    }

    seams_.log("Auto-start: resume of " + who(vm) + " failed: " + reason + " Trying once more.");
    // The runner of the failed attempt may still be shutting down. The wait is limited and reports
    // nothing, so readiness is checked below, once the lock is held.
    co_await waitForRunnerExit(idText(vm));
    const Date retryStart = Date::now();
    // Takes the lock here instead of calling startLocked, so that the readiness check and the
    // start happen under one hold and no other lock holder can change the VM between them.
    auto acquiring = locks_->acquire(idText(vm), kInternalHolder, std::nullopt);
    co_await std::move(acquiring);
    const RetryReadiness readiness = retryReadiness(idText(vm));
    if (readiness != RetryReadiness::ready) {
        locks_->release(idText(vm));
        if (readiness == RetryReadiness::changed)
            seams_.log("Auto-start: " + who(vm) + " changed before the retry; leaving it as it is.");
        else
            reportRunnerStillThere(vm, reason);
        co_return;
    }
    std::optional<std::string> failure;
    try {
        auto start = seams_.startVM;
        auto work = [start, id = idText(vm)] { start(id); };
        co_await offPool(std::move(work));
    } catch (const std::exception& startError) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&startError);
        failure = platformError ? platformError->localizedDescription() : std::string(startError.what());
    }
    locks_->release(idText(vm));
    if (!failure) {
        seams_.log("Auto-start: " + who(vm) + " resumed when retried.");
        record(vm, DurableOperationState::completed, "Resumed “" + name + "” at login, retried once",
               "The first try failed: " + reason, std::nullopt);
        announceRunning(vm);
        co_return;
    }
    // Passes the retry's own start time, so the handler looks for a restore failure from this
    // attempt and not from the first.
    co_await handleFailedResumeAtLogin(vm, *failure, retryStart, true);
}

// Keeps the lock from the readiness check until the disk boot has ended, so no other lock holder
// sees the VM between losing its session and starting. The result is kept in a local value and
// reported after the release.
asio::awaitable<void> LoginAutoStart::setAsideAndBootFromDisk(LibraryItem vm, std::string reason, bool retried) {
    enum class Outcome { changed, runnerStillThere, couldNotSetAside, bootedFromDisk, bootFailed };
    co_await waitForRunnerExit(idText(vm));
    auto acquiring = locks_->acquire(idText(vm), kInternalHolder, std::nullopt);
    co_await std::move(acquiring);
    // Stands for two cases: readiness says the VM changed, or it vanished from the library between
    // that check and the lookup below.
    Outcome outcome = Outcome::changed;
    std::string trashName, bootError;
    const RetryReadiness readiness = retryReadiness(idText(vm));
    if (readiness == RetryReadiness::runnerStillThere) {
        outcome = Outcome::runnerStillThere;
    } else if (readiness == RetryReadiness::ready) {
        if (const auto current = findVM(idText(vm))) {
            const auto trashed = seams_.setSavedSessionAside ? seams_.setSavedSessionAside(*current) : std::nullopt;
            // Without a confirmed move there is no boot: the start routine would find the session
            // still in place and try to resume it again.
            if (!trashed) {
                outcome = Outcome::couldNotSetAside;
            } else {
                trashName = *trashed;
                seams_.log("Auto-start: " + who(vm) + (retried ? " can't resume (retried once): " : " can't resume: ") +
                           reason + " Its saved session was moved to the Trash as \"" + trashName +
                           "\"; booting it from its disk.");
                try {
                    // The same start routine as for a resume; with the saved session moved away,
                    // it boots from the disk.
                    auto start = seams_.startVM;
                    auto work = [start, id = idText(vm)] { start(id); };
                    co_await offPool(std::move(work));
                    outcome = Outcome::bootedFromDisk;
                } catch (const std::exception& error) {
                    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
                    bootError = platformError ? platformError->localizedDescription() : std::string(error.what());
                    outcome = Outcome::bootFailed;
                }
            }
        }
    }
    locks_->release(idText(vm));

    const std::string name = vm.config.name;
    switch (outcome) {
    case Outcome::changed:
        seams_.log("Auto-start: " + who(vm) + " changed before its saved session was set aside; leaving it as it is.");
        break;
    case Outcome::runnerStillThere:
        reportRunnerStillThere(vm, reason);
        break;
    case Outcome::couldNotSetAside:
        seams_.log("Auto-start: " + who(vm) + " can't resume (" + reason +
                   "), and its saved session couldn't be set aside; it was kept.");
        record(vm, DurableOperationState::failed,
               retried ? "“" + name + "” didn't resume at login, was retried once, then kept its saved session"
                       : "Couldn't resume “" + name + "” at login",
               "Its saved session couldn't be moved to the Trash, so it was kept. Use Start from Disk to discard it "
               "and boot from the disk.",
               reason);
        break;
    case Outcome::bootedFromDisk:
        seams_.log("Auto-start: " + who(vm) + " booted from its disk after its saved session was set aside.");
        // Recorded as failed although the VM now runs, because the resume was what failed and the
        // session was moved. The running state is announced separately.
        record(vm, DurableOperationState::failed,
               retried ? "“" + name + "” didn't resume at login, was retried once, then booted from its disk"
                       : "“" + name + "” couldn't resume at login and booted from its disk",
               "Its saved session was moved to the Trash as “" + trashName + "”.", reason);
        announceRunning(vm);
        break;
    case Outcome::bootFailed:
        seams_.log("Auto-start: " + who(vm) + " didn't boot from its disk either: " + bootError);
        record(vm, DurableOperationState::failed,
               retried ? "“" + name + "” didn't resume at login, was retried once, then didn't start from its disk "
                                      "either"
                       : "“" + name + "” couldn't resume or start at login",
               reason + " Its saved session was moved to the Trash as “" + trashName + "”.", bootError);
        break;
    }
}

void LoginAutoStart::reportRunnerStillThere(const LibraryItem& vm, const std::string& reason) {
    seams_.log("Auto-start: " + who(vm) + " didn't resume (" + reason +
               "), and the runner of that attempt hasn't exited; the saved session was kept.");
    record(vm, DurableOperationState::failed, "Couldn't resume “" + vm.config.name + "” at login",
           "Its VM Runner from the failed try didn't exit, so nothing more was tried and the saved session was kept. "
           "Power the VM off, then resume it, or use Start from Disk to discard the session.",
           reason);
}

// Meant to be called with the VM's lock held, or the answer can be out of date by the time it is
// used. A live runner that reports running or paused means someone has the VM in use, so it is
// left alone; any other state, such as "unresponsive", counts as a leftover of the failed attempt.
// Without a runner, only a VM that is still suspended is ready.
LoginAutoStart::RetryReadiness LoginAutoStart::retryReadiness(const std::string& vmID) {
    if (seams_.hasLiveRunner && seams_.hasLiveRunner(vmID)) {
        const std::string state = seams_.runnerState ? seams_.runnerState(vmID) : "unresponsive";
        return state == "running" || state == "paused" ? RetryReadiness::changed : RetryReadiness::runnerStillThere;
    }
    const auto vm = findVM(vmID);
    if (!vm) return RetryReadiness::changed;
    return isSuspended(*vm) ? RetryReadiness::ready : RetryReadiness::changed;
}

asio::awaitable<void> LoginAutoStart::waitForRunnerExit(std::string vmID) {
    // Up to 50 polls 200 ms apart, about 10 s. The check comes before the sleep, so a runner that
    // is already gone costs no delay, and running out of polls returns just as quietly.
    for (int poll = 0; poll < 50; ++poll) {
        if (!seams_.hasLiveRunner || !seams_.hasLiveRunner(vmID)) co_return;
        co_await seams_.sleep(200ms);
    }
}

// Needs an object owned by a shared_ptr; otherwise the weak pointer is empty and the waiter ends
// at once. The counter goes up per waiter and never down.
void LoginAutoStart::startWaiter(const LibraryItem& vm) {
    ++waiters_;
    // Holds the auto-start only while a pass looks, never through its sleep:
    // once its owner is gone, the waiter ends when it wakes.
    auto waiter = [](std::weak_ptr<LoginAutoStart> weak, std::string vmID, std::string name) -> asio::awaitable<void> {
        for (int pass = 0; pass < kWaiterPasses; ++pass) {
            std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
            // Copies the sleep function out so the strong reference ends with this statement,
            // before the sleep starts.
            if (const auto self = weak.lock()) sleep = self->seams_.sleep;
            else co_return;
            try {
                co_await sleep(15s);
            } catch (const std::exception&) {
                // An interrupted sleep doesn't end the pass.
            }
            // Held until the end of the pass, so the object can't go away while the check is
            // suspended in a start.
            const auto self = weak.lock();
            if (!self) co_return;
            if (!co_await self->waiterCheck(vmID, name)) co_return;
        }
    };
    dispatch::spawn(dispatch::Queue::global(), waiter(weak_from_this(), idText(vm), vm.config.name));
}

// The same loop as the background waiter, but awaited by the caller, who has to keep this object
// alive throughout, sleeps included.
asio::awaitable<void> LoginAutoStart::resumeWhenReady(std::string vmID, std::string name) {
    for (int pass = 0; pass < kWaiterPasses; ++pass)
        if (!co_await waiterPass(vmID, name)) co_return;
}

asio::awaitable<bool> LoginAutoStart::waiterPass(std::string vmID, std::string name) {
    try {
        co_await seams_.sleep(15s);
    } catch (const std::exception&) {
        // An interrupted sleep doesn't end the pass.
    }
    co_return co_await waiterCheck(std::move(vmID), std::move(name));
}

// True asks for another pass, false ends the waiter. A locked Mac is tested first, which spares a
// library scan on each pass while it stays locked.
asio::awaitable<bool> LoginAutoStart::waiterCheck(std::string vmID, std::string name) {
    if (seams_.consoleReason && seams_.consoleReason()) co_return true;
    const auto vm = findVM(vmID);
    // Someone resumed, started, discarded or removed the VM in the meantime, so there is nothing
    // left to wait for.
    if (!vm || !isSuspended(*vm) || (seams_.hasLiveRunner && seams_.hasLiveRunner(vmID))) co_return false;
    if (seams_.startPreflightIssues && !seams_.startPreflightIssues(*vm).empty()) {
        // What the session was made with is gone: no fix on the Mac brings
        // it back, so waiting longer helps nothing.
        if (seams_.savedSessionMissingIssues && !seams_.savedSessionMissingIssues(*vm).empty()) {
            // No start was tried, so a general error text and the current time stand in. As long
            // as the parts are still missing, the handler reports those instead of this text.
            co_await handleFailedResumeAtLogin(
                *vm, ServiceError::usage("The saved session can't be restored.").localizedDescription(), Date::now(),
                false);
            co_return false;
        }
        co_return true;  // a volume to mount, say: the next pass looks again
    }
    const Date started = Date::now();
    const std::optional<std::string> failure = co_await startLocked(vmID);
    if (!failure) {
        seams_.log("Auto-start: " + who(*vm) + " resumed once the Mac was unlocked and its storage was there.");
        record(*vm, DurableOperationState::completed, "Resumed \"" + name + "\" at login",
               "Once the Mac was unlocked and its storage was there", std::nullopt);
        announceRunning(*vm);
    } else {
        // The handler may start a new waiter, for example when the Mac was locked again during the
        // start. This one ends either way, so the two don't run side by side for the same VM.
        co_await handleFailedResumeAtLogin(*vm, *failure, started, false);
    }
    co_return false;
}

}  // namespace corvane::service
