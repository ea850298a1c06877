// The runtime's snapshots, USB devices, memory balloon, network attachments,
// guest clock and bridge monitor, apart from its life cycle in vm_runtime.cpp
// so that neither source takes long to build.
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
using vm_runtime_detail::pauseQuietly;

// Works in two stages. With the VM paused, the memory state (if asked for) and the bundle's files
// go into a staging folder; once the VM runs again, finishSnapshotFolder turns that into the
// finished snapshot. Errors in the first stage are kept in failure instead of being thrown at
// once, so the resume and the removal of the busy label come first. A VM that was already paused
// on entry stays paused.
asio::awaitable<Snapshot> VMRuntime::takeSnapshot(VMConfig config, std::string name,
                                                 std::string notes, bool includesMemoryState,
                                                 UUID snapshotID) {
    dispatch::checkCancellation();
    auto found = handle(config.id);
    if (!found)
        throw VMError::busy(config.name +
                            " is still starting. Take the snapshot once it's running, or after it has stopped.");
    ensureNoExclusiveOperation(*found);
    auto machine = found->machine;
    const VMRuntimeState entry = found->state();
    // The handle's state and the machine's own state must agree. After markStopping, for example,
    // the handle says stopping while the machine still runs, and a snapshot is refused.
    const bool running = entry == VMRuntimeState::running && machine->state() == vz::VirtualMachineState::running;
    const bool paused = entry == VMRuntimeState::paused && machine->state() == vz::VirtualMachineState::paused;
    if (!running && !paused)
        throw VMError::busy(config.name + " is " + std::string(runtimeStateText(entry)) +
                            ". Take the snapshot when it's running, or after it has stopped.");
    const UUID id = config.id;
    // There is no wait between ensureNoExclusiveOperation above and this line, so two callers on
    // the same queue can't both get past the check. The text becomes part of the refusal others
    // get: "Test VM is taking a snapshot. Try again when that has finished."
    exclusiveOperations_[id] = "taking a snapshot";
    found->setState(VMRuntimeState::snapshotting);
    // From here a cancel is seen only at the checks below: a pause, save or
    // resume under way is never cut short, and the way out always resumes
    // the VM and drops the label. Without this every later wait, the resume
    // among them, would end at once and leave the VM paused and busy.
    const bool throwsWhenCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // The staging path, the file copy and the finished record all use this one copy of the
    // configuration the VM runs with. The config argument gives just the id and the name for
    // messages, as it may differ from what was started.
    const VMConfig live = found->config;
    std::optional<platform::Error> failure;
    // Set only when this call pauses the machine, so a VM that was paused beforehand gets no clock
    // resync from here.
    std::optional<Date> stoppedAt;
    try {
        dispatch::checkCancellation();
        // Both steps need a guest that still executes, so they have to come before the pause.
        if (running) {
            co_await cancelTransferBeforeLifecycleOperation(found);
            co_await flushGuestBeforeSave(found);
        }
        // The state is read again because the waits above let other work run. A machine that is
        // already paused needs no second pause.
        if (machine->state() != vz::VirtualMachineState::paused) {
            auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
            if (const Outcome outcome = co_await completion(std::move(request))) throw *outcome;
            stoppedAt = Date::now();
        }
        // The path is worked out in either case, but it is handed on only when the memory state is
        // included.
        const fs::path staged = store_->snapshotStagingDirectory(live, snapshotID) / bundle_files::kSavedState;
        if (includesMemoryState) {
            store_->prepareSnapshotStaging(live, snapshotID);
            dispatch::checkCancellation();
            // Capturing by reference works here because the body is awaited within this coroutine,
            // whose frame keeps found and staged until it has ended.
            std::function<asio::awaitable<void>()> saveBody = [&]() -> asio::awaitable<void> {
                co_await saveSnapshotMachineStateTo(found, staged);
            };
            co_await withMemoryStateCriticalSection("Saving VM snapshot memory state", saveBody);
        }
        dispatch::checkCancellation();
        // The copy takes its values with it and refers to nothing in this frame. It is also given
        // a callback that tells it of a cancel, since the checks in this coroutine can't run while
        // the copy is under way.
        auto copy = [store = store_, live, includesMemoryState, snapshotID, staged] {
            store->captureSnapshotFiles(live, includesMemoryState, snapshotID,
                                        includesMemoryState ? std::optional<fs::path>(staged) : std::nullopt,
                                        [] { return dispatch::isCancelled(); }, hostVersionText(),
                                        CorvaneProtocolCoder::currentBuild());
        };
        co_await dispatch::runBlocking(std::move(copy));
        // The copied files belong together only if the disk stood still throughout. If the VM was
        // replaced or left the paused state meanwhile, the snapshot is given up.
        if (handle(id) != found || machine->state() != vz::VirtualMachineState::paused)
            throw VMError::notRunning(config.name);
    } catch (const platform::Error& error) {
        // Kept for later: throwing here would skip the resume and leave the busy label in place.
        failure = error;
    } catch (const std::exception&) {
        failure = VMError::busy(config.name + " snapshot was cancelled.");
    }
    if (failure) {
        // An error while clearing up is dropped so that the caller hears of the first failure.
        std::error_code ignored;
        fs::remove_all(store_->snapshotStagingDirectory(live, snapshotID), ignored);
    }
    std::optional<std::string> screenshot;
    // Taken before the resume, so the picture shows the moment that was saved. A limit of 0 keeps
    // the view's full size.
    if (!failure) screenshot = found->captureFrame(0, false);
    bool resumed = false;
    // Reached after a failure too: a VM that was running on entry must not be left paused because
    // its snapshot went wrong.
    if (running && machine->state() == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        // A refused resume doesn't fail the snapshot. It leaves resumed false, which skips the
        // clock resync, and the handle takes its state from the machine below.
        resumed = !(co_await completion(std::move(request)));
    }
    // Other operations on the VM are accepted from here on, although the snapshot folder is still
    // to be finished. That work uses the captured copies and not the machine.
    exclusiveOperations_.erase(id);
    // Replaces the snapshotting state with what the machine reports, unless another handle has
    // taken this id or none is left.
    if (handle(id) == found) found->syncStateFromMachine();
    // The length runs from the end of the pause to the end of the resume. Paused at 100.0 s and
    // running again at 112.5 s gives 12.5 s, which resyncGuestClock weighs against its limits.
    if (resumed && stoppedAt)
        scheduleClockResync(id, "a live snapshot", Date::now().secondsSince1970() - stoppedAt->secondsSince1970());

    std::optional<Snapshot> written;
    if (!failure) {
        Snapshot snapshot;
        snapshot.id = snapshotID;
        snapshot.vmID = id;
        snapshot.name = std::move(name);
        snapshot.notes = std::move(notes);
        snapshot.createdAt = Date::now();
        snapshot.includesMemoryState = includesMemoryState;
        // The set-up account's password stays out of every snapshot.
        snapshot.capturedConfig = configForSavedState(live);
        auto finish = [store = store_, live, snapshot, screenshot] {
            return finishSnapshotFolder(*store, live, snapshot, screenshot);
        };
        try {
            written = co_await dispatch::runBlocking(std::move(finish));
        } catch (const platform::Error& error) {
            failure = error;
        } catch (const std::system_error& error) {
            // Cancelled before the folder was finished: nothing of it stays.
            std::error_code ignored;
            fs::remove_all(store_->snapshotStagingDirectory(live, snapshotID), ignored);
            // A cancel gets the same sentence as one in the first stage; other system errors keep
            // their code and text.
            failure = dispatch::isCancellation(error)
                          ? platform::Error(VMError::busy(config.name + " snapshot was cancelled."))
                          : platform::Error::posix(error.code().value(), error.what());
        }
    }
    // Puts back the setting read at the start, so the caller's later waits react to a cancel as
    // they did before.
    co_await asio::this_coro::throw_if_cancelled(throwsWhenCancelled);
    if (failure) throw VMError::underlying(*failure);
    // Without a failure, written has been assigned: the wait for finish either stored a value or
    // ended in one of the catches above.
    co_return std::move(*written);
}

// Uses the VM's first USB controller, and throws before the image is touched if there is none. The
// machine's refusal is thrown with its own text.
asio::awaitable<void> VMRuntime::attachUSBMassStorage(UUID id, fs::path image) {
    auto found = requireHandle(id);
    const auto controllers = found->machine->usbControllers();
    if (controllers.empty()) throw VMError::invalidConfig("This VM has no USB controller.");
    auto device = vz::makeUSBMassStorageDevice(
        {vz::DiskImageStorageDeviceAttachment::fromFile(std::move(image), true)});
    auto controller = controllers.front();
    // The controller and the device are captured by value, so both stay with the request however
    // long the machine takes to start it.
    auto attach = [controller, device](vz::Completion done) { controller->attach(device, std::move(done)); };
    if (const Outcome outcome = co_await completion(std::move(attach))) throw *outcome;
}

// Reads the devices from the machine at each call instead of keeping a list, so a refused attach
// or detach can't leave a wrong record.
std::vector<VMRuntime::USBDeviceRecord> VMRuntime::listUSBDevices(const UUID& id) const {
    auto found = requireHandle(id);
    std::vector<USBDeviceRecord> records;
    for (const auto& controller : found->machine->usbControllers())
        for (const auto& device : controller->usbDevices()) {
            auto text = device->uuid();
            // Upper case is the form UUID::string() gives, so callers can compare the two texts
            // directly.
            std::transform(text.begin(), text.end(), text.begin(), ::toupper);
            records.push_back({text, std::string(device->kindName()), device->usbController() != nullptr});
        }
    return records;
}

// Looks through the controllers for the device and detaches it from the one that holds it. An id
// that matches nothing is an error, not a silent success.
asio::awaitable<void> VMRuntime::detachUSBDevice(UUID id, UUID deviceID) {
    auto found = requireHandle(id);
    const std::string wanted = deviceID.string();
    for (const auto& controller : found->machine->usbControllers())
        for (const auto& device : controller->usbDevices()) {
            // The device's text and UUID::string() may differ in case, so the comparison ignores
            // it.
            if (!strcasecmp(device->uuid().c_str(), wanted.c_str())) {
                // The loop variables are references into the machine's lists. The lambda copies
                // what they refer to, as the detach may take the entry out of its list.
                auto detach = [controller, device](vz::Completion done) {
                    controller->detach(device, std::move(done));
                };
                if (const Outcome outcome = co_await completion(std::move(detach))) throw *outcome;
                // Leaves both loops at once, because the list being walked may have changed with
                // the detach.
                co_return;
            }
        }
    throw VMError::invalidConfig("USB device not attached: " + wanted);
}

// Changes the handle's state alone and asks nothing of the machine. An unknown id, or a machine
// that isn't running, is left as it is, so a paused VM stays paused.
void VMRuntime::markStopping(const UUID& id) {
    auto found = handle(id);
    if (found && found->machine->state() == vz::VirtualMachineState::running)
        found->setState(VMRuntimeState::stopping);
}

namespace {

// The configuration counts memory in units of 1,048,576 bytes, while the machine's balloon takes
// bytes.
constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t guestFloorMB(const VMConfig& config) { return config.os == OSKind::macOS ? 4096 : 1024; }

// A quarter of the configured memory, raised to the guest's floor but never above what is
// configured. A Linux VM with 2048 MB gets max(512, 1024) = 1024, a macOS VM with 32768 MB gets
// 8192, and a Linux VM with 768 MB gets 768, as its floor of 1024 exceeds its memory.
std::uint64_t minimumTargetMB(const VMConfig& config) {
    const std::uint64_t configured = config.memoryMB;
    return std::min(configured, std::max(configured / 4, guestFloorMB(config)));
}

}  // namespace

VMRuntime::MemoryBalloonStatus VMRuntime::memoryBalloonStatus(const UUID& id) const {
    auto found = requireHandle(id);
    MemoryBalloonStatus status;
    status.configuredMemoryMB = found->config.memoryMB;
    const auto& balloons = found->machine->memoryBalloonDevices();
    // Without a balloon the guest holds all its memory, so the target equals the configured size.
    // The enabled flag and the minimum keep their defaults.
    if (balloons.empty()) {
        status.targetMemoryMB = status.configuredMemoryMB;
        return status;
    }
    status.enabled = true;
    status.minimumTargetMB = minimumTargetMB(found->config);
    status.targetMemoryMB = balloons.front()->targetVirtualMachineMemorySize() / kMiB;
    return status;
}

// Brings the wanted size into the permitted range instead of refusing it. The caller learns the
// size in force from the returned status, which is read back from the device.
VMRuntime::MemoryBalloonStatus VMRuntime::setMemoryBalloonTarget(const UUID& id, std::uint64_t target) {
    auto found = requireHandle(id);
    const auto& balloons = found->machine->memoryBalloonDevices();
    if (balloons.empty())
        throw VMError::invalidConfig(
            "This VM was started without a memory balloon device. Enable Memory Ballooning and restart the VM.");
    const std::uint64_t platformMinimum = vz::VirtualMachineConfiguration::minimumAllowedMemorySize() / kMiB;
    const std::uint64_t minimum = std::max(minimumTargetMB(found->config), platformMinimum);
    // The upper limit is applied first and the minimum last, so the minimum wins should the two
    // conflict. With 2048 MB configured and a minimum of 1024, 512 becomes 1024 and 4096 becomes
    // 2048.
    const std::uint64_t effective = std::max(std::min<std::uint64_t>(target, found->config.memoryMB), minimum);
    balloons.front()->setTargetVirtualMachineMemorySize(effective * kMiB);
    std::string line = "Set memory balloon target for " + found->config.name + " to " + std::to_string(effective) + " MB";
    if (effective != target) line += " (asked for " + std::to_string(target) + " MB)";
    runtimeLog(LogLevel::info, "Runtime", line);
    return memoryBalloonStatus(id);
}

// An empty mode disconnects the adapter; otherwise a new attachment is built and put in place. The
// VM's configuration isn't written, which lets the clock bounce and the bridge monitor restore an
// adapter from it later.
void VMRuntime::setNetworkAttachment(const UUID& id, long nicIndex, std::optional<NICConfig::Mode> mode,
                                     const std::optional<std::string>& bridgedInterface,
                                     const std::optional<UUID>& networkID) {
    auto found = requireHandle(id);
    const auto& devices = found->machine->networkDevices();
    // Valid indexes run from 0, the primary adapter, to one less than the number the VM was
    // started with.
    if (nicIndex < 0 || static_cast<std::size_t>(nicIndex) >= devices.size())
        throw VMError::invalidConfig("This VM has " + std::to_string(devices.size()) + " network adapter" +
                                     (devices.size() == 1 ? "" : "s") + "; adapters can't be added while it runs.");
    const auto& device = devices[static_cast<std::size_t>(nicIndex)];
    const std::string nic = "NIC " + std::to_string(nicIndex) + " on " + found->config.name;
    // The platform may refuse the change; the adapter then stays as it was.
    auto apply = [&](std::optional<vz::NetworkDeviceAttachment> attachment) {
        try {
            device->setAttachment(std::move(attachment));
        } catch (const VMError&) {
            // A VMError is also a platform::Error, so it has to be caught first; otherwise it
            // would be wrapped a second time below.
            throw;
        } catch (const platform::Error& error) {
            throw VMError::underlying(error);
        }
    };
    if (!mode) {
        apply(std::nullopt);
        runtimeLog(LogLevel::info, "Runtime", "Disconnected " + nic);
        return;
    }
    // Built before the adapter is touched: if the custom network is gone, this throws and the
    // present attachment stays in place.
    auto attachment = makeNetworkAttachment(*mode, bridgedInterface, networkID, CustomNetworkLibrary::loadNetworks(),
                                            found->attachCustomNetwork ? found->attachCustomNetwork
                                                                       : AttachCustomNetwork{});
    apply(std::move(attachment));
    const char* modeText = *mode == NICConfig::Mode::nat ? "nat" : *mode == NICConfig::Mode::bridged ? "bridged" : "vmnet";
    runtimeLog(LogLevel::info, "Runtime", "Attached " + nic + " to " + modeText);
}

// A VM that isn't there and a VM without an agent give the same error, since in neither case is
// there anyone to ask.
asio::awaitable<GuestEnvironmentPayload> VMRuntime::guestInfo(UUID id) {
    auto found = handle(id);
    if (!found || !found->guestAgent) throw VMError::notRunning("Guest agent");
    auto host = found->guestAgent;
    co_return co_await host->fetchEnvironment();
}

// One entry for each adapter, in the index order setNetworkAttachment uses; true means it has an
// attachment now.
std::vector<bool> VMRuntime::networkAttachmentStates(const UUID& id) const {
    auto found = requireHandle(id);
    std::vector<bool> states;
    for (const auto& device : found->machine->networkDevices()) states.push_back(device->attachment().has_value());
    return states;
}

// ----- Clock resync and the bridged-network monitor --------------------------

void VMRuntime::scheduleClockResync(const UUID& id, std::string reason, std::optional<double> pausedSeconds) {
    auto found = handle(id);
    if (!found || found->machine->state() != vz::VirtualMachineState::running) return;
    // The caller doesn't wait for the result. A bounce takes at least a second and a half for each
    // adapter it disconnects, and its outcome appears in the log.
    dispatch::spawn(dispatch::Queue::main(), resyncGuestClock(found, std::move(reason), pausedSeconds));
}

// Tries the agent first and falls back to taking the network links down and up. The handle is held
// for the whole run, but the runtime may go away during a wait, hence the weak pointer.
asio::awaitable<void> VMRuntime::resyncGuestClock(std::shared_ptr<VMHandle> handle, std::string reason,
                                                  std::optional<double> pausedSeconds) {
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    const UUID id = handle->config.id;
    if (auto host = handle->guestAgent) {
        // There are three answers: false means the clock was set, true means the agent can't set
        // it, and empty means there was no answer to go by.
        const std::optional<bool> cannotSet = co_await host->syncClock();
        if (!weakSelf.lock()) co_return;
        if (cannotSet && !*cannotSet) {
            runtimeLog(LogLevel::info, "Runtime", "Guest clock resynced via agent after: " + reason + ".");
            co_return;
        }
        // The agent has said that it can't set the clock, so the links are bounced whatever the
        // length of the pause.
        if (cannotSet) {
            dispatch::spawn(dispatch::Queue::main(), bounceNICsForClockResync(id, handle, std::move(reason)));
            co_return;
        }
    }
    // Without an agent to set the clock, a guest catches up by itself
    // after a short pause; after a long one only a link change makes it
    // ask its time server again.
    const bool macOS = handle->config.os == OSKind::macOS;
    // A Linux guest paused for 10 s is left alone and one paused for 31 s is bounced; for macOS
    // the limit is 2 s. Without a length, as after a sleep of the Mac, the pause counts as long.
    if (pausedSeconds && *pausedSeconds < (macOS ? 2.0 : 30.0)) co_return;
    // The bounce stands in for the sync the agent still owes a macOS guest,
    // so a later reconnect doesn't correct the clock a second time. A Linux
    // guest's agent may still set it when it comes back.
    if (macOS && handle->guestAgent) handle->guestAgent->clearClockSyncPending();
    dispatch::spawn(dispatch::Queue::main(), bounceNICsForClockResync(id, handle, std::move(reason)));
}

// Takes the adapters one after another: disconnect, wait, reconnect from the configuration. An
// adapter that refuses is logged and left out of the count, and the others still get their turn.
asio::awaitable<void> VMRuntime::bounceNICsForClockResync(UUID id, std::shared_ptr<VMHandle> handle,
                                                          std::string reason) {
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    // Checks that the runtime still exists and that the id still leads to this very handle. A VM
    // started again under the same id has a new handle, and an old bounce must not touch its
    // adapters.
    auto sameHandle = [&] {
        auto self = weakSelf.lock();
        return self && (*self)->handle(id) == handle;
    };
    if (!sameHandle() || handle->machine->state() != vz::VirtualMachineState::running) co_return;
    // A copy of the list, so that its entries stay valid across the waits in the loop.
    const auto devices = handle->machine->networkDevices();
    int bounced = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // An adapter that is already disconnected stays so; reconnecting it would undo a choice
        // made while the VM runs.
        if (!devices[i]->attachment()) continue;
        NICConfig::Mode mode;
        std::optional<std::string> interface;
        std::optional<UUID> networkID;
        // Device 0 is the primary adapter and device i belongs to additionalNICs[i - 1], so device
        // 2 uses entry 1. The settings are copied before the disconnect because the waits follow
        // it.
        if (i == 0) {
            mode = handle->config.primaryNetworkMode;
            interface = handle->config.bridgedInterface;
            networkID = handle->config.primaryNetworkID;
        } else if (i - 1 < handle->config.additionalNICs.size()) {
            const NICConfig& nic = handle->config.additionalNICs[i - 1];
            mode = nic.mode;
            interface = nic.bridgedInterface;
            networkID = nic.networkID;
        } else {
            // Without a configuration entry there would be nothing to reconnect the adapter from,
            // so it isn't disconnected in the first place.
            continue;
        }
        const long index = static_cast<long>(i);
        auto warn = [&](const platform::Error& error) {
            runtimeLog(LogLevel::warn, "Runtime",
                       "Could not bounce NIC " + std::to_string(i) + " for clock resync: " + error.localizedDescription());
        };
        try {
            setNetworkAttachment(id, index, std::nullopt, std::nullopt, std::nullopt);
        } catch (const platform::Error& error) {
            warn(error);
            // The refused adapter still has its attachment, so there is nothing to put back.
            continue;
        }
        co_await pauseQuietly(std::chrono::milliseconds(1500));
        // The VM may be paused or saved during the wait. The reconnect is held back until it runs
        // again, looking every half second, and is given up once the VM has ended or been
        // replaced.
        for (;;) {
            if (!sameHandle()) co_return;
            const auto state = handle->machine->state();
            if (state == vz::VirtualMachineState::stopped || state == vz::VirtualMachineState::error) co_return;
            if (state == vz::VirtualMachineState::running) break;
            co_await pauseQuietly(std::chrono::milliseconds(500));
        }
        // No wait lies between the check in the loop and this line, so the runtime found there is
        // still present.
        auto self = weakSelf.lock();
        try {
            (*self)->setNetworkAttachment(id, index, mode, interface, networkID);
            ++bounced;
        } catch (const platform::Error& error) {
            warn(error);
        }
    }
    if (bounced > 0)
        runtimeLog(LogLevel::info, "Runtime",
                   "Bounced " + std::to_string(bounced) + " NIC(s) so the guest resyncs its clock after: " + reason + ".");
}

// Watches the Mac's network path for a VM with at least one bridged adapter and does nothing for
// others. A monitor already kept for this id is cancelled and replaced.
void VMRuntime::startBridgeMonitor(const std::shared_ptr<VMHandle>& handle) {
    if (bridgedInterfacesByNIC(handle->config).empty()) return;
    const UUID id = handle->config.id;
    auto monitor = std::make_unique<vmnet::PathMonitor>();
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    monitor->start(dispatch::Queue::serial("com.halvorn.Corvane.bridge-monitor"),
                   [weakSelf, id](vmnet::PathStatus status) {
                       // Status changes arrive on the monitor's own queue, but the handles and the
                       // link-down set belong to the main queue, so each change is posted there.
                       // The id and a weak pointer go along instead of this, as the runtime may be
                       // gone by then.
                       dispatch::Queue::main().post([weakSelf, id, status] {
                           if (auto self = weakSelf.lock())
                               (*self)->handleBridgePathChange(id, status == vmnet::PathStatus::satisfied);
                       });
                   });
    if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) it->second->cancel();
    bridgeMonitors_[id] = std::move(monitor);
}

// Mirrors the Mac's path in the bridged adapters. bridgeLinkDown_ remembers which VMs were taken
// down here, so that repeated reports of one status do nothing more.
void VMRuntime::handleBridgePathChange(const UUID& id, bool satisfied) {
    auto found = handle(id);
    // A report can still arrive after the VM has gone; it is used to drop the monitor and the
    // mark.
    if (!found) {
        if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) {
            it->second->cancel();
            bridgeMonitors_.erase(it);
        }
        bridgeLinkDown_.erase(id);
        return;
    }
    // Returns before the mark is touched. A path that comes back while the VM is paused leaves it
    // marked as down, and a later report can still reconnect it.
    if (found->machine->state() != vz::VirtualMachineState::running) return;
    const auto bridged = bridgedInterfacesByNIC(found->config);
    if (!satisfied) {
        if (!bridgeLinkDown_.insert(id).second) return;
        // A refusal is passed over so that the remaining adapters still show the link as down.
        for (const auto& [index, interface] : bridged) {
            try {
                setNetworkAttachment(id, index, std::nullopt, std::nullopt, std::nullopt);
            } catch (const platform::Error&) {
            }
        }
        runtimeLog(LogLevel::info, "Runtime",
                   "Mac network path down; bridged NICs of " + found->config.name + " show link-down.");
        return;
    }
    // Without a mark there was no earlier disconnect, so a first report of a working path changes
    // nothing.
    if (bridgeLinkDown_.erase(id) == 0) return;
    for (const auto& [index, interface] : bridged) {
        try {
            setNetworkAttachment(id, index, NICConfig::Mode::bridged, interface, std::nullopt);
        } catch (const platform::Error& error) {
            runtimeLog(LogLevel::warn, "Runtime",
                       "Couldn't re-attach bridged NIC " + std::to_string(index) + " of " + found->config.name + ": " +
                           error.localizedDescription());
        }
    }
}

}  // namespace corvane::runtime
