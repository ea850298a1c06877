// The runtime's stop, pause, resume, suspend and stop request, apart from its
// start and restore in vm_runtime.cpp so that neither takes long to build.
#include "runner/runtime/vm_runtime.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/files.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/vmnet/path_monitor.h"
#include "platform/vz/machine.h"
#include "platform/vz/view.h"
#include "protocol/records/console_check.h"
#include "protocol/requests/protocol_coder.h"
#include "models/networks/custom_network_library.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/agent_token.h"
#include "runner/runtime/config_summary.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/memory_state_section.h"
#include "runner/runtime/network_host_lease.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/saved_state.h"
#include "runner/runtime/serial_console_bridge.h"
#include "runner/runtime/snapshot_folder.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime_internal.h"

namespace corvane::runtime {

namespace fs = std::filesystem;
using vm_runtime_detail::completion;
using vm_runtime_detail::Outcome;

namespace {

bool isOneOf(vz::VirtualMachineState state, std::initializer_list<vz::VirtualMachineState> states) {
    for (auto s : states)
        if (s == state) return true;
    return false;
}

}  // namespace

// Takes the VM out of the runtime whichever way it goes: the machine is stopped if it is active,
// and the handle is forgotten even when that stop fails. An unknown id returns quietly, so
// stopping twice is harmless. Unlike pause, resume, suspend and requestStop, it doesn't call
// ensureNoExclusiveOperation, so an operation in progress doesn't refuse it.
asio::awaitable<void> VMRuntime::stop(UUID id) {
    auto found = handle(id);
    if (!found) co_return;
    co_await cancelTransferBeforeLifecycleOperation(found);
    auto machine = found->machine;
    using S = vz::VirtualMachineState;
    // Read after the wait above, because the machine may have changed state meanwhile. A state
    // outside this list gets no stop call; the handle is only reported stopped and dropped.
    if (isOneOf(machine->state(), {S::running, S::paused, S::pausing, S::resuming, S::saving, S::restoring})) {
        auto hardStop = [machine](vz::Completion done) { machine->stop(std::move(done)); };
        const Outcome outcome = co_await completion(std::move(hardStop));
        // An Outcome that holds a value is the error; an empty one means success. The state is
        // reported before forget, while the handle is still registered.
        found->setState(outcome ? VMRuntimeState::error : VMRuntimeState::stopped);
        forget(id);
        if (outcome) throw VMError::underlying(*outcome);
        co_return;
    }
    found->setState(VMRuntimeState::stopped);
    forget(id);
}

// Checks the machine's own state rather than the handle's, reports pausing, then waits for the
// machine to confirm.
asio::awaitable<void> VMRuntime::pause(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    auto machine = found->machine;
    if (machine->state() != vz::VirtualMachineState::running) throw VMError::notRunning(found->config.name);
    found->setState(VMRuntimeState::pausing);
    auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
    const Outcome outcome = co_await completion(std::move(request));
    if (outcome) {
        // The handle still says pausing here, so the real state is read back before the error goes
        // to the caller.
        found->syncStateFromMachine();
        throw VMError::underlying(*outcome);
    }
    found->setState(VMRuntimeState::paused);
    // Set only once the pause has succeeded; resume measures the length of the pause from it.
    found->pausedAt = Date::now();
}

// Mirror image of pause, followed by a clock resync, since the guest's clock stood still while it
// was paused.
asio::awaitable<void> VMRuntime::resume(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    auto machine = found->machine;
    if (machine->state() != vz::VirtualMachineState::paused) throw VMError::notRunning(found->config.name);
    found->setState(VMRuntimeState::resuming);
    auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
    const Outcome outcome = co_await completion(std::move(request));
    if (outcome) {
        found->syncStateFromMachine();
        throw VMError::underlying(*outcome);
    }
    found->setState(VMRuntimeState::running);
    std::optional<double> paused;
    // Wall-clock seconds: paused at 1000 and resumed at 1010 gives 10, which matters for macOS (2
    // s) but not for Linux (30 s). Without pausedAt the value stays empty, which the resync takes
    // as an unknown length.
    if (found->pausedAt) paused = Date::now().secondsSince1970() - found->pausedAt->secondsSince1970();
    scheduleClockResync(id, "resumed from pause", paused);
}

// Pauses the machine if needed, saves its memory through saveMachineState and ends with the handle
// dropped. On failure it puts the VM back as it was as far as it can, then throws the first error.
asio::awaitable<void> VMRuntime::suspend(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    if (found->state() != VMRuntimeState::running && found->state() != VMRuntimeState::paused)
        throw VMError::notRunning(found->config.name);
    // Asked before anything is changed, so a refusal leaves the VM and its reported state
    // untouched.
    if (auto blocker = suspendBlocker(
            found->config.name, found->config.memoryMB, found->saveRestoreUnsupportedReason,
            platform::availableCapacityForImportantUsage(store_->bundleDirectory(found->config))))
        throw VMError::invalidConfig(*blocker);
    auto machine = found->machine;
    // Taken before this call pauses the machine, so that the failure path can tell its own pause
    // from one that was already there.
    const auto stateBefore = machine->state();
    // There is no wait between the check at the top and this mark, so no other call on the main
    // queue can get in between. Both exits below have to erase it again.
    exclusiveOperations_[id] = "suspending";
    found->setState(VMRuntimeState::suspending);
    co_await cancelTransferBeforeLifecycleOperation(found);
    runtimeLog(LogLevel::info, "Suspend",
               "suspend(): vmID=" + id.string() + " name=" + found->config.name);
    runtimeLog(LogLevel::info, "Suspend", "suspend(): config: " + describeConfig(found->config));
    std::optional<platform::Error> failure;
    if (machine->state() != vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
        failure = co_await completion(std::move(request));
    }
    if (!failure) {
        // Observers see suspending, then paused during the save, and suspended only when
        // saveMachineState has finished.
        found->setState(VMRuntimeState::paused);
        try {
            co_await saveMachineState(found);
        } catch (const platform::Error& error) {
            // Kept for later rather than handled here, because the recovery has to wait for a
            // resume and C++ allows no co_await inside a catch handler.
            failure = error;
        }
    }
    if (!failure) {
        // By now saveMachineState has reported suspended and dropped the handle; only the mark is
        // left to remove.
        exclusiveOperations_.erase(id);
        co_return;
    }
    runtimeLog(LogLevel::error, "Suspend",
               "suspend FAILED: " + failure->localizedDescription() + " [" + failure->domain() + " #" +
                   std::to_string(failure->code()) + "]");
    // Resumes only a machine that this call paused. A VM that was paused beforehand stays paused,
    // and one whose pause failed has nothing to resume.
    if (stateBefore != vz::VirtualMachineState::paused &&
        machine->state() == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        // A failed resume is only logged, so the caller still gets the error that made the suspend
        // fail.
        if (const Outcome resumed = co_await completion(std::move(request)))
            runtimeLog(LogLevel::error, "Suspend",
                       "suspend: couldn't resume after the failed save: " + resumed->localizedDescription());
    }
    exclusiveOperations_.erase(id);
    // Replaces suspending or paused with what the machine really does now, for example running
    // after a successful resume.
    found->syncStateFromMachine();
    throw VMError::underlying(*failure);
}

// Expects a paused machine. The memory goes to a partial file first and is committed as the saved
// state only once it is complete; the handle is dropped last.
asio::awaitable<void> VMRuntime::saveMachineState(std::shared_ptr<VMHandle> handle) {
    runtimeLog(LogLevel::info, "Suspend", "VM paused; calling saveMachineStateTo\u2026");
    const VMConfig config = handle->config;
    // Clears what an earlier attempt may have left, before the same partial name is written again.
    abandonPartialSave(*store_, config);
    const fs::path partial = store_->bundleDirectory(config) / bundle_files::kSavedStatePartial;
    std::optional<platform::Error> outcome;
    // Captures by reference, which holds because this coroutine's frame keeps the locals and the
    // closure alive until the wait below ends. The error leaves through outcome instead of being
    // thrown through the critical section.
    std::function<asio::awaitable<void>()> saveBody = [&]() -> asio::awaitable<void> {
        try {
            co_await saveMachineStateTo(handle, partial);
        } catch (const platform::Error& error) {
            outcome = error;
        }
    };
    co_await withMemoryStateCriticalSection("Saving VM memory state", saveBody);
    if (outcome) {
        abandonPartialSave(*store_, config);
        throw *outcome;
    }
    // The picture of the paused guest that stands in for it until it is restored.
    const std::optional<std::string> screenshot = handle->captureFrame(0, false);
    // Captures copies, so the blocking work doesn't depend on the handle. A size that can't be
    // read becomes 0 and affects only the log line, not the result.
    auto commit = [store = store_, config, screenshot] {
        commitSavedState(*store, config, screenshot, hostVersionText(), CorvaneProtocolCoder::currentBuild());
        std::error_code unreadable;
        const auto size = fs::file_size(store->savedStateURL(config), unreadable);
        return unreadable ? std::uintmax_t{0} : size;
    };
    const std::uintmax_t savedSize = co_await dispatch::runBlocking(std::move(commit));
    runtimeLog(LogLevel::info, "Suspend",
               "saveMachineStateTo succeeded; state.vzsave size=" + std::to_string(savedSize) + " bytes");
    runtimeLog(LogLevel::info, "Suspend", "Wrote state.config.json companion and manifest");
    const auto clock = dispatch::currentClock();
    const auto syncBegan = clock->now();
    // Flushed after the commit, when the files have their final names, and before the handle is
    // dropped, so the machine isn't let go until its state has been synced.
    fullSyncFiles({store_->savedStateURL(config), store_->savedConfigURL(config)});
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(clock->now() - syncBegan).count());
    runtimeLog(LogLevel::info, "Suspend",
               std::string("F_FULLFSYNC complete in ") + seconds + "s; dropping handle (paused, no stop)");
    handle->setState(VMRuntimeState::suspended);
    dropWithSuspendedReport(config.id);
}

namespace {

asio::awaitable<void> timedMachineStateSave(std::shared_ptr<vz::VirtualMachine> machine, fs::path file,
                                            std::string label) {
    const auto clock = dispatch::currentClock();
    const auto began = clock->now();
    auto save = [machine, file](vz::Completion done) { machine->saveState(file, std::move(done)); };
    // Throws before the timing line, so a failed save logs no rate.
    if (const Outcome outcome = co_await completion(std::move(save))) throw *outcome;
    logTransferTiming("Suspend", label, file, std::chrono::duration<double>(clock->now() - began).count());
}

}  // namespace

asio::awaitable<void> VMRuntime::saveMachineStateTo(std::shared_ptr<VMHandle> handle, fs::path file) {
    co_await timedMachineStateSave(handle->machine, std::move(file), "saveMachineStateTo");
}

asio::awaitable<void> VMRuntime::saveSnapshotMachineStateTo(std::shared_ptr<VMHandle> handle, fs::path file) {
    co_await timedMachineStateSave(handle->machine, std::move(file), "snapshot saveMachineStateTo");
}

// Only a running guest can flush, so a paused one goes straight to suspend. Suspend makes its own
// checks afterwards, since the VM may have changed during the flush.
asio::awaitable<void> VMRuntime::suspendIfRunning(UUID id) {
    if (auto found = handle(id); found && found->machine->state() == vz::VirtualMachineState::running)
        co_await flushGuestBeforeSave(found);
    co_await suspend(id);
}

// Asks the guest to shut down and returns without waiting for it to do so; the handle stays
// registered, in the state stopping.
asio::awaitable<void> VMRuntime::requestStop(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    co_await cancelTransferBeforeLifecycleOperation(found);
    auto machine = found->machine;
    const auto state = machine->state();
    if (state != vz::VirtualMachineState::running && state != vz::VirtualMachineState::paused)
        throw VMError::notRunning(found->config.name);
    // A paused guest can't react to the request, so it is resumed first.
    if (state == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        if (const Outcome outcome = co_await completion(std::move(request))) {
            found->syncStateFromMachine();
            throw VMError::underlying(*outcome);
        }
        found->setState(VMRuntimeState::running);
    }
    // Reported before the request; if the machine refuses it, the catch below reads the real state
    // back.
    found->setState(VMRuntimeState::stopping);
    try {
        machine->requestStop();
    } catch (const platform::Error& error) {
        found->syncStateFromMachine();
        throw VMError::underlying(error);
    }
}

}  // namespace corvane::runtime
