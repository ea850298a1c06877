/*
 * Prepares and surrounds the saving and restoring of a VM's memory. Beginning a critical section
 * reads the disk I/O policies, raises them and keeps the old values in the returned section, from
 * which the end puts them back. The coroutines that wait for the guest agent or the machine poll
 * against a deadline on the dispatch clock. Trouble with policies, guest flushes or provisioning
 * becomes a warning and the work goes on, whereas waitForRestoredRunning throws, since a VM that
 * isn't running can't be passed off as restored.
 */
#include "runner/runtime/memory_state_section.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/io_policy.h"
#include "platform/vz/machine.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kCategory = "Runtime";

std::string scopeText(platform::IOPolicyScope scope) { return std::to_string(static_cast<int>(scope)); }

// Takes the value read earlier, with -1 for a failed read. In that case the warning prints the
// current errno, so the caller must have put that read's error there first.
void raiseDiskIOPolicy(platform::IOPolicyScope scope, int value, const std::string& label) {
    if (value == platform::kIOPolicyImportant) return;
    if (value == -1) {
        runtimeLog(LogLevel::warn, kCategory,
                   "Unable to read disk I/O policy scope=" + scopeText(scope) + " before " + label +
                       ": errno=" + std::to_string(errno));
        return;
    }
    // A failed raise is not passed on: the section then runs at the old priority.
    if (platform::setIOPolicy(platform::kIOPolicyTypeDisk, scope, platform::kIOPolicyImportant) != 0)
        runtimeLog(LogLevel::warn, kCategory,
                   "Unable to raise disk I/O policy scope=" + scopeText(scope) + " for " + label +
                       ": errno=" + std::to_string(errno));
}

// Skips the same two values as the raise, which changed nothing for them: -1 gives no value to go
// back to, and IMPORTANT was already in place. For example, 3 is raised to 1 and set back to 3
// here. After a failed raise this sets the value that is still in force.
void restoreDiskIOPolicy(platform::IOPolicyScope scope, int value, const std::string& label) {
    if (value == -1 || value == platform::kIOPolicyImportant) return;
    if (platform::setIOPolicy(platform::kIOPolicyTypeDisk, scope, value) != 0)
        runtimeLog(LogLevel::warn, kCategory,
                   "Unable to restore disk I/O policy scope=" + scopeText(scope) + " after " + label +
                       ": errno=" + std::to_string(errno));
}

// snprintf cuts the text to 63 characters and a terminator, so a huge value can't overrun the
// buffer.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Nothing ends the section by itself, as the struct has no destructor: the caller must pass it to
// endMemoryStateCriticalSection, or the activity and the raised policies stay.
MemoryStateCriticalSection beginMemoryStateCriticalSection(const std::string& label) {
    MemoryStateCriticalSection section;
    section.label = label;
    section.activity =
        platform::beginActivity(platform::kActivityUserInitiated | platform::kActivityLatencyCritical, label);
    section.processIO = platform::getIOPolicy(platform::kIOPolicyTypeDisk, platform::IOPolicyScope::process);
    // Saved at once, because the second read and the log call may overwrite errno before the
    // warning is written.
    const int processErrno = errno;
    section.threadIO = platform::getIOPolicy(platform::kIOPolicyTypeDisk, platform::IOPolicyScope::thread);
    const int threadErrno = errno;
    runtimeLog(LogLevel::info, kCategory,
               "Memory-state critical section begin: " + label + "; processIO=" +
                   std::to_string(section.processIO) + ", threadIO=" + std::to_string(section.threadIO));
    // Gives the raise the error of its own read. Without it, a process read that failed with EIO
    // could be reported with whatever the later calls left behind.
    errno = processErrno;
    raiseDiskIOPolicy(platform::IOPolicyScope::process, section.processIO, label);
    errno = threadErrno;
    raiseDiskIOPolicy(platform::IOPolicyScope::thread, section.threadIO, label);
    return section;
}

// Undoes the beginning in reverse order, thread before process, and releases the activity after
// both.
void endMemoryStateCriticalSection(const MemoryStateCriticalSection& section) {
    restoreDiskIOPolicy(platform::IOPolicyScope::thread, section.threadIO, section.label);
    restoreDiskIOPolicy(platform::IOPolicyScope::process, section.processIO, section.label);
    platform::endActivity(section.activity);
    runtimeLog(LogLevel::info, kCategory, "Memory-state critical section end: " + section.label);
}

// Both parameters are taken by value because they live in the coroutine frame. The body's captures
// must outlast its suspensions, and a reference could dangle by then.
asio::awaitable<void> withMemoryStateCriticalSection(std::string label,
                                                     std::function<asio::awaitable<void>()> body) {
    const MemoryStateCriticalSection section = beginMemoryStateCriticalSection(label);
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        // Held until the section has ended, so success and failure share one way out and the
        // caller still gets the body's own error.
        failure = std::current_exception();
    }
    endMemoryStateCriticalSection(section);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> cancelTransferBeforeLifecycleOperation(std::shared_ptr<VMHandle> handle) {
    // A local copy, so the loop keeps asking the same agent host even if the handle's is replaced
    // during a wait.
    auto host = handle->guestAgent;
    if (!host || !host->hasActiveTransfer()) co_return;
    runtimeLog(LogLevel::info, kCategory, "Cancelling active guest-agent transfer before VM lifecycle/state operation.");
    // Cancelling may not take effect at once, which is why the loop below polls. With 250 ms
    // waits, 2.5 s allows about ten of them.
    host->cancelActiveTransfer();
    const auto clock = dispatch::currentClock();
    const auto deadline = clock->now() + std::chrono::milliseconds(2500);
    while (host->hasActiveTransfer() && clock->now() < deadline) {
        try {
            co_await dispatch::sleepFor(std::chrono::milliseconds(250));
        } catch (const std::system_error&) {
            // A cut-short wait is no reason to stop waiting.
        }
    }
}

asio::awaitable<void> flushGuestBeforeSave(std::shared_ptr<VMHandle> handle) {
    auto host = handle->guestAgent;
    if (!host || !host->isConnected()) co_return;
    runtimeLog(LogLevel::info, kCategory, "Requesting guest filesystem flush before saving the VM's state.");
    // Starts as false so that an exception and a reported failure lead to the same warning. An
    // agent that isn't connected returned earlier without one.
    bool flushed = false;
    try {
        flushed = co_await host->flushGuestFilesystems(3.0);
    } catch (const std::exception&) {
    }
    if (!flushed)
        runtimeLog(LogLevel::warn, kCategory, "Guest filesystem flush did not complete; continuing with VZ pause.");
}

void fullSyncFiles(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        // Reading rights are enough, since fsync works on the file's cached data whichever
        // descriptor wrote it.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Linux has no separate full-sync control: fsync reaches the device.
        if (::fsync(fd) != 0) ::fdatasync(fd);
        ::close(fd);
    }
}

void logTransferTiming(std::string_view category, const std::string& label, const std::filesystem::path& file,
                       double seconds) {
    std::error_code error;
    // The error_code overload doesn't throw for a missing file but returns the largest integer, so
    // the size is ignored when an error is set.
    const auto size = std::filesystem::file_size(file, error);
    const double megabytes = error ? 0.0 : static_cast<double>(size) / 1048576.0;
    // The guard avoids a division by zero. 2 GiB in 4 s gives 2048 MB and 512 MB/s.
    const double rate = seconds > 0 ? megabytes / seconds : 0.0;
    runtimeLog(LogLevel::info, category,
               label + " took " + fixed(seconds, 2) + "s for " + fixed(megabytes, 1) + " MB (" + fixed(rate, 0) +
                   " MB/s)");
}

asio::awaitable<void> waitForRestoredRunning(std::shared_ptr<VMHandle> handle) {
    using Machine = vz::VirtualMachineState;
    const auto clock = dispatch::currentClock();
    const auto deadline = clock->now() + std::chrono::seconds(45);
    // Start of the present unbroken run; empty while the machine isn't running.
    std::optional<dispatch::TimePoint> runningSince;
    while (clock->now() < deadline) {
        const Machine state = handle->machine->state();
        // The handle's state is checked as well, so an error recorded there ends the wait even if
        // the machine still looks alive.
        if (handle->state() == VMRuntimeState::error || state == Machine::error || state == Machine::stopped) {
            // The stop error may not have been recorded yet when the poll sees the machine
            // stopped; the general text covers that moment.
            if (handle->lastStopError) throw *handle->lastStopError;
            throw VMError::invalidConfig("The VM stopped while restoring the saved memory state.");
        }
        if (state != Machine::running) {
            // A break discards the time gathered so far. After 300 ms of running and one pause,
            // the full 400 ms are due again.
            runningSince.reset();
            if (state == Machine::restoring || state == Machine::resuming)
                handle->setState(VMRuntimeState::restoring);
        } else {
            if (!runningSince) runningSince = clock->now();
            if (clock->now() - *runningSince >= std::chrono::milliseconds(400)) co_return;
        }
        // Unlike in the transfer wait, an exception from this sleep isn't caught and ends the
        // wait.
        co_await dispatch::sleepFor(std::chrono::milliseconds(100));
    }
    throw VMError::invalidConfig("Timed out waiting for the restored VM to reach running state.");
}

void applyGuestProvisioning(const VMConfig& config, vz::MacOSStartOptions& options) {
    // No account, or one without a user name, means no set-up was asked for, so nothing is logged.
    if (!config.macProvisioning || config.macProvisioning->username.empty()) return;
    const MacProvisioningConfig& account = *config.macProvisioning;
    vz::MacOSStartOptions::Provisioning provisioning;
    provisioning.fullName = account.fullName.empty() ? account.username : account.fullName;
    provisioning.userName = account.username;
    provisioning.password = account.password;
    provisioning.logsInAutomatically = account.logsInAutomatically;
    provisioning.enablesRemoteLogin = account.enablesRemoteLogin;
    try {
        options.setProvisioning(std::move(provisioning));
    } catch (const platform::Error& error) {
        runtimeLog(LogLevel::warn, kCategory,
                   "Guest provisioning options rejected (" + error.localizedDescription() +
                       "); starting without automated setup.");
        // Leaves before the line below, which would otherwise claim that the options were set.
        return;
    }
    runtimeLog(LogLevel::info, kCategory,
               "Guest provisioning options set: user=" + account.username +
                   " autoLogin=" + (account.logsInAutomatically ? "true" : "false") +
                   " remoteLogin=" + (account.enablesRemoteLogin ? "true" : "false"));
}

}  // namespace corvane::runtime
