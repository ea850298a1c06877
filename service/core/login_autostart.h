// The start of the VMs marked "Start at login", once per login session, and
// what follows a saved session that can't be resumed then: keep it and wait
// while the Mac is locked or storage is missing, retry once, or set it aside
// in the Trash and boot from the disk. Every start goes through the VM's lock
// and a start routine the caller supplies (the VM start of the dispatcher).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/date.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/library_item.h"

namespace corvane::service {

// "boot:<boot time in seconds> asid:<session id>": changes with every reboot
// and login session, stays while the service restarts inside one.
std::string loginSessionKey();

// "<support>/Corvane/.autostart-session".
std::filesystem::path autoStartMarkerURL();

struct AutoStartSeams {
    LibraryScan scan;
    // A live runner record exists for the VM.
    std::function<bool(const std::string& vmID)> hasLiveRunner;
    // What the VM's live runner reports ("unresponsive" when it doesn't answer).
    std::function<std::string(const std::string& vmID)> runnerState;
    // A macOS installation with a live worker runs for the VM.
    std::function<bool(const std::string& vmID)> installInProgress;
    // Why the user's session can't show a VM now, or none.
    std::function<std::optional<std::string>()> consoleReason;
    // Starts (or resumes) the VM headless; blocks; throws the start error.
    std::function<void(const std::string& vmID)> startVM;
    // The bundle's restore-failure record no older than 1 s before `since`.
    std::function<std::optional<RestoreFailurePayload>(const LibraryItem& vm, Date since)> readRestoreFailure;
    std::function<std::vector<std::string>(const LibraryItem& vm)> savedSessionMissingIssues;
    std::function<std::vector<std::string>(const LibraryItem& vm)> startPreflightIssues;
    // Moves the saved session to the Trash: the name it got there, or none.
    std::function<std::optional<std::string>(const LibraryItem& vm)> setSavedSessionAside;
    std::function<void(DurableOperationRecord record)> record;
    std::function<void(ServiceEvent event)> publish;
    std::function<void(const std::string& line)> log;
    // The sleep between the waiter's passes (15 s) and the runner-exit polls.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

class LoginAutoStart : public std::enable_shared_from_this<LoginAutoStart> {
public:
    enum class RetryReadiness { ready, changed, runnerStillThere };

    // The locks are shared: a run can outlast the server that made it.
    LoginAutoStart(AutoStartSeams seams, std::shared_ptr<KeyedAsyncLock> locks);

    // Once per login session: the marker, then every candidate in scan order.
    asio::awaitable<void> autoStartVMsAtLogin();

    asio::awaitable<void> handleFailedResumeAtLogin(LibraryItem vm, std::string error, Date attemptStart,
                                                    bool retried);
    asio::awaitable<void> setAsideAndBootFromDisk(LibraryItem vm, std::string reason, bool retried);
    // Up to 5760 passes of 15 s: resumes the VM once the Mac is unlocked and
    // its storage is there; hands it to the failure handling ("The saved
    // session can't be restored.") when it can't start and its session needs
    // what is gone; ends when the VM changed.
    asio::awaitable<void> resumeWhenReady(std::string vmID, std::string name);
    RetryReadiness retryReadiness(const std::string& vmID);

    // Waiters started so far (tests).
    std::size_t waitersStarted() const { return waiters_; }

private:
    static constexpr int kWaiterPasses = 5760;  // of 15 s: a day
    // One pass of the waiter: sleeps, then resumes when it can; false when
    // the waiter is done.
    asio::awaitable<bool> waiterPass(std::string vmID, std::string name);
    // The pass after its sleep.
    asio::awaitable<bool> waiterCheck(std::string vmID, std::string name);
    // Takes the VM's lock ("finishing another task", no limit), starts the VM
    // off the caller's thread, releases; the start error's text, or none.
    asio::awaitable<std::optional<std::string>> startLocked(std::string vmID);
    asio::awaitable<void> waitForRunnerExit(std::string vmID);
    void startWaiter(const LibraryItem& vm);
    void reportRunnerStillThere(const LibraryItem& vm, const std::string& reason);
    std::optional<LibraryItem> findVM(const std::string& vmID);
    void record(const LibraryItem& vm, DurableOperationState state, std::string title,
                std::optional<std::string> detail, std::optional<std::string> errorMessage);
    void announceRunning(const LibraryItem& vm);

    AutoStartSeams seams_;
    std::shared_ptr<KeyedAsyncLock> locks_;
    std::size_t waiters_ = 0;
};

}  // namespace corvane::service
