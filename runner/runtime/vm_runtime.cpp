/*
 * Brings virtual machines up, by cold boot or from a saved state, and keeps a handle for each. A
 * start builds the machine, registers its handle, reports the first state and then boots or
 * restores; if that last step fails, the handle is removed again. The machine's own reports are
 * posted to the main queue, where they change the handle, which passes the news on through
 * callbacks. An adapter that loses its custom network is rejoined by a background run with growing
 * pauses.
 */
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
#include "platform/vz/errors.h"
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

namespace vm_runtime_detail {

// Lets a coroutine await a call that reports through a callback. The result is what the callback
// was given: empty on success, otherwise the error. The start function must lead to exactly one
// call of its callback: with none the coroutine never resumes, and a second would use a handler
// that is already spent.
asio::awaitable<Outcome> completion(std::function<void(vz::Completion)> start) {
    auto initiate = [start = std::move(start)](auto handler) {
        // The handler can only be moved. Behind a shared pointer, both the callback and the work
        // posted from it can hold it.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](Outcome outcome) {
            // The callback may run on the machine's queue. Posting to the handler's own executor
            // resumes the coroutine where it was waiting, so the code after the co_await can touch
            // the handle and the runtime again.
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
                (*shared)(std::move(outcome));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(initiate), asio::use_awaitable);
}

// May return early, so a caller can't take the full time as passed. runNetworkRejoin reads the
// machine's state afresh after the pause before each attempt.
asio::awaitable<void> pauseQuietly(dispatch::Duration duration) {
    try {
        co_await dispatch::sleepFor(duration);
    } catch (const std::system_error&) {
        // A cut-short pause is no failure: the run goes on.
    }
}

}  // namespace vm_runtime_detail

namespace {

// Converted by number, so both enums must give the same state the same number.
VMRuntimeState fromMachine(vz::VirtualMachineState state) {
    return runtimeStateFromMachine(static_cast<MachineState>(static_cast<int>(state)));
}


}  // namespace

// ----- VMHandle ------------------------------------------------------------

void VMHandle::setState(VMRuntimeState state) {
    // Any state but error clears the cause of the last stop, so a VM that runs again doesn't carry
    // an old one. The error state keeps it.
    if (state != VMRuntimeState::error) lastStopError.reset();
    state_ = state;
    if (onStateChange) onStateChange(config.id, state);
}

void VMHandle::recordStopError(const platform::Error& error) {
    // Stored before the callback runs, so a listener told of the error state can already read the
    // cause.
    lastStopError = error;
    state_ = VMRuntimeState::error;
    if (onStateChange) onStateChange(config.id, VMRuntimeState::error);
}

// Views are held weakly, so the handle doesn't keep a closed one alive. The dead entries this
// leaves are swept whenever the list is used.
void VMHandle::pruneAttachedViews() {
    std::erase_if(attachedViews_, [](const std::weak_ptr<vz::VirtualMachineView>& view) { return view.expired(); });
}

void VMHandle::attachView(const std::shared_ptr<vz::VirtualMachineView>& view) {
    pruneAttachedViews();
    // A view attached twice is listed once, at its latest place: A, B and then A again gives B, A.
    // The order counts, because captureFrame goes through the views from the front.
    std::erase_if(attachedViews_,
                  [&](const std::weak_ptr<vz::VirtualMachineView>& entry) { return entry.lock() == view; });
    attachedViews_.push_back(view);
}

std::vector<std::shared_ptr<vz::VirtualMachineView>> VMHandle::attachedViews() {
    pruneAttachedViews();
    std::vector<std::shared_ptr<vz::VirtualMachineView>> views;
    // Each entry is locked anew, since a view can go away after the pruning. The strong pointers
    // handed out keep the others alive while the caller works with them.
    for (const auto& entry : attachedViews_)
        if (auto view = entry.lock()) views.push_back(std::move(view));
    return views;
}

// Returns an encoded picture of the screen, or nothing when no view is in a window with an area,
// or when the picture or its encoding comes out empty. A maxWidth below 1 sets no limit, and
// pictures are only ever made smaller: a view 1280 wide is scaled for a maxWidth of 800 and left
// alone for 1600.
std::optional<std::string> VMHandle::captureFrame(int maxWidth, bool jpeg) {
    for (const auto& view : attachedViews()) {
        if (!view->isInWindow || view->boundsWidth <= 0 || view->boundsHeight <= 0) continue;
        // Only the first view that can show anything is tried.
        vz::FrameBuffer frame = view->renderBitmap();
        if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
        if (maxWidth >= 1 && view->boundsWidth > maxWidth) frame = vz::scaledToWidth(frame, maxWidth);
        std::string bytes = jpeg ? vz::encodeJPEG(frame, 50) : vz::encodePNG(frame);
        if (bytes.empty()) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

void VMHandle::syncStateFromMachine() { setState(fromMachine(machine->state())); }

void VMHandle::setBootNote(std::optional<std::string> note) {
    // Only a change is reported. That is why start() calls the runtime's callback itself to clear
    // the note of an earlier run: on the new handle there would be no change to report.
    if (bootNote == note) return;
    bootNote = std::move(note);
    if (onBootNote) onBootNote(config.id, bootNote);
}

void VMHandle::setBootPending(bool pending) {
    if (bootPending == pending) return;
    bootPending = pending;
    if (onBootPending) onBootPending(config.id, bootPending);
}

VMHandle::~VMHandle() = default;

namespace {

// Carries the machine's reports, which arrive on its own queue, over to the
// main queue, where the handle lives.
class MachineDelegate final : public vz::VirtualMachineDelegate {
public:
    // The handle owns its delegate, so the delegate holds the handle weakly; otherwise the two
    // would keep each other alive. A report that reaches the main queue after the handle is gone
    // finds nothing to lock and is dropped.
    explicit MachineDelegate(std::weak_ptr<VMHandle> handle) : handle_(std::move(handle)) {}
    void guestDidStop(vz::VirtualMachine&) override {
        dispatch::Queue::main().post([handle = handle_] {
            if (auto h = handle.lock()) h->setState(VMRuntimeState::stopped);
        });
    }
    void didStopWithError(vz::VirtualMachine&, const platform::Error& error) override {
        // The error is copied into the posted work, which runs after this call and its reference
        // may have ended.
        dispatch::Queue::main().post([handle = handle_, error] {
            if (auto h = handle.lock()) h->recordStopError(error);
        });
    }
    // The firmware's refusal of the guest's loader: the machine runs on, in
    // the firmware; the runner's log says why the guest didn't boot, and so
    // does the VM's boot note, which the VM page shows.
    void guestBootWasRefused(vz::VirtualMachine&, const platform::Error& error) override {
        runtimeLog(LogLevel::error, "Runtime",
                   error.localizedDescription() + " " + error.recoverySuggestion().value_or("") +
                       " (the firmware said: " + error.failureReason().value_or("") + ")");
        std::string note = error.localizedDescription();
        if (const auto suggestion = error.recoverySuggestion()) note += " " + *suggestion;
        // The note first: whoever reads the end of the wait finds why.
        dispatch::Queue::main().post([handle = handle_, note = std::move(note)] {
            if (auto h = handle.lock()) {
                h->setBootNote(note);
                h->setBootPending(false);
            }
        });
    }
    // Ends the wait that start() opened, as a refusal does, but leaves no note.
    void guestBootWasHandedOver(vz::VirtualMachine&) override {
        dispatch::Queue::main().post([handle = handle_] {
            if (auto h = handle.lock()) h->setBootPending(false);
        });
    }
    void networkDeviceAttachmentWasDisconnected(vz::VirtualMachine& machine, vz::NetworkDevice& device,
                                                const platform::Error& error) override {
        // Only a reference arrives here, which can't be kept until the main queue gets to it. The
        // machine's list is searched for the shared pointer to the same device, and a weak one is
        // taken along. If none matches it stays empty, and rejoinCustomNetwork logs the loss and
        // gives up.
        std::weak_ptr<vz::NetworkDevice> weakDevice;
        for (const auto& candidate : machine.networkDevices())
            if (candidate.get() == &device) weakDevice = candidate;
        dispatch::Queue::main().post(
            [handle = handle_, weakDevice, reason = error.localizedDescription()] {
                auto h = handle.lock();
                if (!h) return;
                h->rejoinCustomNetwork(weakDevice.lock(), reason);
            });
    }

private:
    std::weak_ptr<VMHandle> handle_;
};

// The pause before each attempt: attempt n waits for entry n - 1, so the first waits 250 ms and
// the sixth 8 s, 15.75 s in all. The table must have an entry for every attempt that
// runNetworkRejoin allows, or the index runs past its end.
constexpr dispatch::Duration kRejoinPauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4), std::chrono::seconds(8)};


}  // namespace

// Maps a device's place in the machine's list to the network it belongs on. Place 0 is the primary
// adapter and place n is additionalNICs[n - 1], so the configuration must have been built in that
// order. With one additional adapter, place 2 gives 2 - 1 >= 1 and so nothing. A bridged adapter
// has no custom network and gives nothing either.
std::optional<UUID> VMHandle::customNetworkID(std::size_t index) const {
    // A NAT adapter on the fabric is a port of the Default Corvane Network
    // and rejoins it as any adapter on that network would.
    const auto of = [](NICConfig::Mode mode, const std::optional<UUID>& id) -> std::optional<UUID> {
        if (mode == NICConfig::Mode::vmnet) return id;
        if (mode == NICConfig::Mode::nat && natJoinsSharedNetwork()) return CustomNetworkConfig::defaultNetworkID();
        return std::nullopt;
    };
    if (index == 0) return of(config.primaryNetworkMode, config.primaryNetworkID);
    if (index - 1 >= config.additionalNICs.size()) return std::nullopt;
    const NICConfig& nic = config.additionalNICs[index - 1];
    return of(nic.mode, nic.networkID);
}

// Runs on the main queue, called by the delegate. The device's place in the machine's list tells
// which adapter it is, and with that which network to rejoin. A null device, an unknown one and an
// adapter without a custom network all end in the log entry below.
void VMHandle::rejoinCustomNetwork(const std::shared_ptr<vz::NetworkDevice>& device, const std::string& reason) {
    std::optional<std::size_t> index;
    if (device)
        for (std::size_t i = 0; i < machine->networkDevices().size(); ++i)
            if (machine->networkDevices()[i] == device) index = i;
    const auto networkID = index ? customNetworkID(*index) : std::nullopt;
    if (!networkID) {
        runtimeLog(LogLevel::error, "Runtime",
                   "Network device attachment disconnected and cannot be automatically mapped to a "
                   "custom network: " + reason);
        return;
    }
    // One run per device: a further disconnect reported while a run is under way, such as one
    // caused by a failed attempt, is left to that run. The entry is removed when the run ends.
    if (!recoveringNetworkDevices_.insert(device.get()).second) return;
    runtimeLog(LogLevel::warn, "Runtime",
               "Custom network NIC " + std::to_string(*index) +
                   " disconnected; starting automatic rejoin for network " + networkID->string() + ": " + reason);
    dispatch::spawn(dispatch::Queue::main(),
                    runNetworkRejoin(weak_from_this(), device, *networkID, reason, static_cast<int>(*index)));
}

// Tries up to six times to give the device a new attachment to its network. It ends early when the
// machine no longer runs, when the network was deleted, or when an attachment has held. Giving up
// is reported through onNetworkRejoinFailed; a stopped machine is not, as there is nothing left to
// rejoin.
asio::awaitable<void> VMHandle::runNetworkRejoin(std::weak_ptr<VMHandle> weakHandle,
                                                 std::weak_ptr<vz::NetworkDevice> weakDevice, UUID networkID,
                                                 std::string reason, int index) {
    // Passed in weakly, so a run that hasn't begun doesn't hold a VM that is gone. From here on
    // the strong pointers keep the handle and the device alive until the run ends.
    auto handle = weakHandle.lock();
    auto device = weakDevice.lock();
    if (!handle || !device) co_return;
    // Removes the device from the set on every way out of the coroutine, exceptions included. Were
    // an entry left behind, later disconnects of that device would be ignored. It holds the handle
    // itself, so the set still exists when the destructor runs.
    struct Leave {
        std::shared_ptr<VMHandle> handle;
        const void* device;
        ~Leave() { handle->recoveringNetworkDevices_.erase(device); }
    } leave{handle, device.get()};
    auto machine = handle->machine;
    // Starts as the reason for the disconnect, so the final report has a text even if no attempt
    // throws an error of its own.
    std::string lastError = reason;
    std::string name;
    const std::string nic = "Custom network NIC " + std::to_string(index);
    for (int attempt = 1;; ++attempt) {
        co_await pauseQuietly(kRejoinPauses[attempt - 1]);
        // The VM may have stopped during the pause. A paused machine still has its devices, so it
        // goes on being served.
        const auto state = machine->state();
        if (state != vz::VirtualMachineState::running && state != vz::VirtualMachineState::paused) co_return;
        std::optional<CustomNetworkConfig> network;
        // Read anew for each attempt, so a network edited, renamed or deleted between two attempts
        // is seen as it is now.
        for (const auto& candidate : CustomNetworkLibrary::loadNetworks())
            if (candidate.id == networkID) {
                network = candidate;
                break;
            }
        if (!network) {
            runtimeLog(LogLevel::error, "Runtime",
                       "Custom network " + networkID.string() + " was deleted; NIC " + std::to_string(index) +
                           " cannot rejoin.");
            if (handle->onNetworkRejoinFailed)
                handle->onNetworkRejoinFailed(index, networkID.string(), "The network was deleted.");
            co_return;
        }
        name = network->name;
        std::shared_ptr<vmnet::Network> joined;
        try {
            if (handle->attachCustomNetwork) {
                joined = handle->attachCustomNetwork(*network);
            } else {
                // The held network went away: ask for it anew, not from the table.
                forgetJoinedNetwork(networkID);
                joined = runtime::attachCustomNetwork(*network);
            }
            // The platform may refuse the attachment: that attempt failed.
            if (joined) device->setAttachment(vz::NetworkDeviceAttachment::vmnetNetwork(joined));
        } catch (const platform::Error& error) {
            // The join may have worked and only the attachment been refused. Clearing it skips the
            // check below, which is meant for attachments that were accepted.
            joined.reset();
            lastError = error.localizedDescription();
            runtimeLog(LogLevel::warn, "Runtime",
                       nic + " rejoin attempt " + std::to_string(attempt) + " failed: " + lastError);
        }
        if (joined) {
            // An accepted attachment can be lost again at once. It counts only if the device still
            // has it a second later; if not, the next attempt follows, and the sixth ends the run.
            co_await pauseQuietly(std::chrono::seconds(1));
            if (device->attachment()) {
                runtimeLog(LogLevel::info, "Runtime",
                           nic + " rejoined '" + name + "' on attempt " + std::to_string(attempt) + ".");
                co_return;
            }
        }
        // Tied to the six entries of kRejoinPauses: raising this number needs more entries there.
        if (attempt == 6) {
            runtimeLog(LogLevel::error, "Runtime", nic + " could not rejoin after 6 attempts.");
            if (handle->onNetworkRejoinFailed) handle->onNetworkRejoinFailed(index, name, lastError);
            co_return;
        }
    }
}

// ----- VMRuntime -------------------------------------------------------------

VMRuntime::VMRuntime(std::shared_ptr<VMStore> store) : store_(std::move(store)) {}
VMRuntime::~VMRuntime() {
    // Dropped first, so callbacks that lock a weak pointer to it, such as onClockSyncFailed, find
    // the runtime gone before the rest is taken down.
    self_.reset();
    for (auto& [id, monitor] : bridgeMonitors_) monitor->cancel();
}

std::shared_ptr<VMHandle> VMRuntime::handle(const UUID& id) const {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
}

std::optional<std::string> VMRuntime::exclusiveOperation(const UUID& id) const {
    auto it = exclusiveOperations_.find(id);
    if (it == exclusiveOperations_.end()) return std::nullopt;
    return it->second;
}

// Promises a handle, not a running machine: a VM whose guest has stopped can still have one, so
// callers that need it running must check its state.
std::shared_ptr<VMHandle> VMRuntime::requireHandle(const UUID& id) const {
    auto found = handle(id);
    if (!found) throw VMError::notRunning("VM");
    return found;
}

void VMRuntime::ensureNoExclusiveOperation(const VMHandle& handle) const {
    // The operation is worded to follow "is": "taking a snapshot" on "Work VM" gives "Work VM is
    // taking a snapshot. Try again when that has finished."
    if (auto operation = exclusiveOperation(handle.config.id))
        throw VMError::busy(handle.config.name + " is " + *operation +
                            ". Try again when that has finished.");
}

// Drops what the runtime holds for a VM, without reporting a state. The id may be a reference into
// the handle's own config, as in bootMachine, so the caller must hold the handle or a copy of the
// id across this call.
void VMRuntime::forget(const UUID& id) {
    handles_.erase(id);
    if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) {
        it->second->cancel();
        bridgeMonitors_.erase(it);
    }
    bridgeLinkDown_.erase(id);
}

// For a restore that failed: the handle goes, and the last state listeners hear is suspended
// rather than error, so the VM can be resumed again.
void VMRuntime::dropWithSuspendedReport(const UUID& id) {
    forget(id);
    if (onStateChange) onStateChange(id, VMRuntimeState::suspended);
}

// Finishes once the VM runs, or throws. Until the new handle is put into handles_, a throw leaves
// the table as it was, so an earlier stopped handle stays. The config is taken by value because
// the coroutine uses it across its waits.
asio::awaitable<void> VMRuntime::start(VMConfig config, bool recovery) {
    // A handle in the stopped or error state doesn't block a new start and is replaced further
    // down. Every other state does, including starting and restoring, so two starts can't overlap
    // once the first has registered its handle.
    if (auto existing = handle(config.id)) {
        if (existing->state() != VMRuntimeState::stopped && existing->state() != VMRuntimeState::error)
            throw VMError::alreadyRunning(config.name);
    }
    const bool restore = store_->hasSavedState(config);
    runtimeLog(LogLevel::info, "Runtime",
               "start(): vmID=" + config.id.string() + " hadSuspendState=" + (restore ? "true" : "false"));
    runtimeLog(LogLevel::info, "Runtime", "start(): live config: " + describeConfig(config));
    VMConfig buildConfig = config;
    if (restore && recovery)
        throw VMError::invalidConfig(config.name +
                                     " has a saved session. Resume it and shut it down, or discard the saved "
                                     "session, before starting it into Recovery.");
    if (restore) {
        // Asked before anything is built: macOS restores only into an unlocked login session. The
        // refusal is recorded as a restore failure and the saved state isn't touched, so resuming
        // later can still work.
        if (auto reason = checkConsoleSession()) {
            const platform::Error blocked(std::string(kVMErrorDomain),
                                          static_cast<long>(VMErrorCode::sessionLocked), *reason);
            recordRestoreFailure(*store_, config, blocked, *reason, hostVersionText(),
                                 CorvaneProtocolCoder::currentBuild());
            runtimeLog(LogLevel::warn, "Resume", "Not restoring " + config.name + ": " + *reason + ".");
            throw VMError::sessionLocked(*reason);
        }
        // The machine must be built as it was when its state was saved.
        std::optional<VMConfig> pinned;
        // At most 16 MiB is read. A file that can't be read and one that can't be decoded both
        // leave pinned empty, and the live config is used further down.
        if (auto bytes = platform::tryReadFile(store_->savedConfigURL(config), 16 * 1024 * 1024)) {
            try {
                pinned = readVMConfigJSON(*bytes);
            } catch (const DecodingError&) {
            }
        }
        // A bundle copied together with its saved state brings along the config of the VM it was
        // copied from. It is refused here, because the code below uses the ids of config and
        // buildConfig as one and the same.
        if (pinned && pinned->id != config.id)
            throw VMError::restoreFailed(VMError::invalidConfig("the saved session belongs to another VM (" +
                                                                pinned->name +
                                                                "); it was copied along with this one"));
        if (pinned) {
            // The password is never saved; the live one is used if a later
            // boot needs it.
            pinned->macProvisioning = config.macProvisioning;
            buildConfig = std::move(*pinned);
            runtimeLog(LogLevel::info, "Resume", "Using pinned config for restore: " + describeConfig(buildConfig));
        } else {
            runtimeLog(LogLevel::warn, "Resume",
                       "hasSuspendState=true but no state.config.json \u2014 falling back to live config. This is "
                       "the legacy path; restore may fail if config has drifted.");
        }
    }
    // A token already stored for this VM is used again; otherwise a new one is made. The same
    // value goes into the build options and into the agent host's settings, so both ends hold the
    // same token.
    std::optional<std::string> token;
    if (buildConfig.guestTools.enabled)
        token = readAgentToken(store_->bundleDirectory(buildConfig)).value_or(makeAgentToken());

    // A runner killed before this one (this VM's, or another's) may have
    // left network records no process can join again: freed before this
    // VM's networks are made, so they don't hold subnets for good.
    releaseUnjoinableReservations();
    auto handle = std::make_shared<VMHandle>();
    handle->config = buildConfig;
    const fs::path folder = socketFolder.value_or(provisioning::privateSocketDirectory());
    if (buildConfig.serialConsole)
        handle->consoleBridge = makeConsoleBridgeOrWarn(
            config.id, store_->fileURL(config, bundle_files::kConsoleLog), folder);
    BuildOptions options;
    // Only borrowed: the handle owns the bridge, so the handle must outlive the use the builder
    // makes of this pointer.
    options.consoleBridge = handle->consoleBridge.get();
    options.agentToken = token;
    options.attachCustomNetwork = attachCustomNetwork;
    options.guestToolsImage = guestToolsImage;
    options.buildSeedImage = buildSeedImage;
    options.socketEndpointFolder = folder / "vsock" / config.id.lowercaseString();
    auto built = buildMachineConfiguration(buildConfig, *store_, options);
    handle->networkNote = userNetworkingNote();
    // The log entry is made once per process, whichever VM comes first, while the callback is
    // called for every VM that starts.
    if (handle->networkNote) {
        // Said once in the log; the VM page shows it while the VM runs.
        static bool logged = false;
        if (!logged) runtimeLog(LogLevel::warn, "ConfigBuilder", *handle->networkNote);
        logged = true;
        if (onNetworkNote) onNetworkNote(config.id, *handle->networkNote);
    }
    runtimeLog(LogLevel::info, "ConfigBuilder", "Built VZ config: " + describeVZConfig(built));
    handle->machine = vz::VirtualMachine::make(std::move(built));
    if (buildConfig.virtioSocket) {
        agent::GuestAgentHostSettings settings;
        settings.vmID = config.id;
        settings.vmName = buildConfig.name;
        settings.trustPolicy = buildConfig.trustPolicy;
        settings.portForwards = buildConfig.portForwards;
        settings.guestToolsConfig = buildConfig.guestTools;
        settings.autoForwardPorts = buildConfig.autoForwardPorts;
        settings.token = token;
        handle->guestAgent = agent::GuestAgentHost::make(std::move(settings));
        const auto& sockets = handle->machine->socketDevices();
        handle->guestAgent->attachGuestAgent(sockets.empty() ? nullptr : sockets.front());
        // The handle owns the agent host, which owns this callback. A strong pointer to the handle
        // would close a circle and keep all three alive, so both the handle and the runtime are
        // held weakly and checked when the callback runs.
        std::weak_ptr<VMRuntime*> weakSelf = self_;
        std::weak_ptr<VMHandle> weakHandle = handle;
        const UUID id = config.id;
        handle->guestAgent->onClockSyncFailed = [weakSelf, weakHandle, id] {
            auto self = weakSelf.lock();
            auto h = weakHandle.lock();
            if (!self || !h) return;
            dispatch::spawn(dispatch::Queue::main(),
                            (*self)->bounceNICsForClockResync(
                                id, h, "the guest agent reconnected and couldn't set the clock"));
        };
    }
    // A machine that can't save its state can still run. The reason is kept on the handle instead
    // of failing the start.
    try {
        handle->machine->configuration().validateSaveRestoreSupport();
    } catch (const platform::Error& error) {
        handle->saveRestoreUnsupportedReason = error.localizedDescription();
    }
    // The runtime's callback is looked up at the time of the call, so one set or replaced after
    // the start is still reached.
    handle->onStateChange = [this](const UUID& id, VMRuntimeState state) {
        if (onStateChange) onStateChange(id, state);
    };
    handle->onBootNote = [this](const UUID& id, const std::optional<std::string>& note) {
        if (onBootNote) onBootNote(id, note);
    };
    handle->onBootPending = [this](const UUID& id, bool pending) {
        if (onBootPending) onBootPending(id, pending);
    };
    handle->delegate = std::make_shared<MachineDelegate>(handle);
    handle->machine->setDelegate(handle->delegate);
    handle->attachCustomNetwork = attachCustomNetwork;
    // Registered before the first state is reported, so a listener that looks up the VM finds this
    // handle and not the one it replaces. The delegate is already in place, so no report of the
    // machine is missed once it starts.
    handles_[config.id] = handle;
    handle->setState(restore ? VMRuntimeState::restoring : VMRuntimeState::starting);
    // A machine that starts again (a restart in place) hasn't been refused.
    if (onBootNote) onBootNote(config.id, std::nullopt);
    // Only a firmware that enforces Secure Boot refuses a loader: until it
    // decided, whether the guest boots is open. A restored guest had booted.
    handle->bootPending = !restore && buildConfig.os != OSKind::macOS && buildConfig.secureBoot;
    // Reported even when false, unlike setBootPending, which skips a value that hasn't changed: a
    // wait left from an earlier run has to end. A non-macOS guest with Secure Boot that boots cold
    // starts out pending; the same guest restored does not.
    if (onBootPending) onBootPending(config.id, handle->bootPending);
    startBridgeMonitor(handle);
    if (restore)
        co_await restoreSavedState(handle);
    else
        co_await bootMachine(handle, recovery);
}

// Boots the machine and waits for the platform's answer. The handle is taken by value, so it
// outlives its removal from handles_ on failure, where its config is still needed for the error
// text.
asio::awaitable<void> VMRuntime::bootMachine(std::shared_ptr<VMHandle> handle, bool recovery) {
    auto machine = handle->machine;
    const bool macOS = handle->config.os == OSKind::macOS;
    vz::MacOSStartOptions options;
    options.startUpFromMacOSRecovery = recovery;
    // Provisioning belongs to a normal boot; a start into Recovery goes without it.
    if (macOS && !recovery) applyGuestProvisioning(handle->config, options);
    // Only macOS guests are started with options; for others the recovery flag has no effect. The
    // options are copied in, since the call is made later, inside completion.
    auto begin = [machine, macOS, options](vz::Completion done) {
        if (!macOS) return machine->start(std::move(done));
        machine->start(options, std::move(done));
    };
    const Outcome outcome = co_await completion(std::move(begin));
    if (outcome) {
        // The error state is reported while the handle is still registered, and only then is the
        // handle dropped.
        handle->setState(VMRuntimeState::error);
        forget(handle->config.id);
        if (auto named = networkPortFailure(handle->config, *outcome)) throw *named;
        throw VMError::underlying(*outcome);
    }
    handle->setState(VMRuntimeState::running);
}

// Turns the platform's network error into a sentence that names the network. Returns nothing for
// an error of another kind or one that mentions none of the VM's adapters, and bootMachine then
// wraps the original error instead.
std::optional<VMError> networkPortFailure(const VMConfig& config, const platform::Error& error) {
    if (error.domain() != vz::kVZErrorDomain || error.code() != static_cast<long>(vz::VZErrorCode::networkError))
        return std::nullopt;
    // The engine names the adapter by its MAC address: its network by the
    // adapter's settings.
    const std::string text = error.localizedDescription();
    std::vector<const NICConfig*> nics;
    // The primary adapter is kept in separate fields of the config. Put into a NICConfig, it goes
    // through the same loop as the others, and goes first.
    NICConfig primary;
    primary.mode = config.primaryNetworkMode;
    primary.macAddress = config.macAddress;
    primary.networkID = config.primaryNetworkID;
    primary.bridgedInterface = config.bridgedInterface;
    nics.push_back(&primary);
    for (const NICConfig& nic : config.additionalNICs) nics.push_back(&nic);
    for (const NICConfig* nic : nics) {
        // The address is parsed and printed again, so that the text is searched for the form
        // MACAddress writes and not for the spelling in the config. An address that doesn't parse
        // can't be matched, and its adapter is passed over.
        auto mac = vz::MACAddress::parse(nic->macAddress);
        if (!mac || text.find(mac->string()) == std::string::npos) continue;
        std::string network;
        switch (nic->mode) {
        case NICConfig::Mode::nat: network = "the network \u201C" + std::string(kDefaultNetworkName) + "\u201D"; break;
        case NICConfig::Mode::bridged: network = "the interface \u201C" + nic->bridgedInterface.value_or("") + "\u201D"; break;
        case NICConfig::Mode::vmnet: {
            // Stays as it is when the network is no longer in the library or the adapter names
            // none.
            network = "its custom network";
            for (const CustomNetworkConfig& stored : CustomNetworkLibrary::loadNetworks())
                if (nic->networkID && stored.id == *nic->networkID) network = "the network \u201C" + stored.name + "\u201D";
            break;
        }
        }
        const std::string reason = error.failureReason().value_or("the network fabric gave no reason.");
        return VMError::serviceFailed("The network fabric gave no port on " + network + ": " + reason);
    }
    return std::nullopt;
}

// Brings the guest back in a fixed order: load the memory state, move the saved state out of its
// place, resume, wait until the machine runs steadily, then discard the saved state. The steps
// leave their result in failure and taken, which are read after the critical section has ended.
asio::awaitable<void> VMRuntime::restoreSavedState(std::shared_ptr<VMHandle> handle) {
    const VMConfig config = handle->config;
    const fs::path stateFile = store_->savedStateURL(config);
    auto machine = handle->machine;
    std::optional<platform::Error> failure;
    bool taken = false;
    VMRuntime* self = this;
    // How long the guest did not run: the age of its saved state.
    std::error_code sizeError, attributeError;
    // Both facts are read before the restore, because the file is moved during it. Neither is
    // needed to go on: an unreadable size is logged as 0, and an unreadable time leaves the age
    // empty. A file written an hour ago gives an age of 3600 seconds, which goes to the clock
    // resync at the end.
    const auto sizeRead = fs::file_size(stateFile, sizeError);
    const std::uintmax_t size = sizeError ? 0 : sizeRead;
    std::optional<double> age;
    if (const auto written = fs::last_write_time(stateFile, attributeError); !attributeError)
        age = std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
    runtimeLog(LogLevel::info, "Resume",
               "restoreMachineStateFrom: vmID=" + config.id.string() + " state.vzsave size=" +
                   std::to_string(size) +
                   " bytes path=" + stateFile.string());
    // Two decimals for the log: 1.234 s is written as "1.23".
    auto seconds = [](dispatch::Duration elapsed) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
        return std::string(text);
    };
    // The coroutine made from this lambda reaches its captures through the lambda object, and most
    // of them are references to the locals above. Held in a named variable, the lambda lives until
    // the co_await below has finished.
    std::function<asio::awaitable<void>()> restoreAndResume = [&]() -> asio::awaitable<void> {
        const auto clock = dispatch::currentClock();
        const auto began = clock->now();
        auto restore = [machine, stateFile](vz::Completion done) {
            machine->restoreState(stateFile, std::move(done));
        };
        failure = co_await completion(std::move(restore));
        if (failure) co_return;
        logTransferTiming("Resume", "restoreMachineStateFrom", stateFile,
                          std::chrono::duration<double>(clock->now() - began).count());
        runtimeLog(LogLevel::info, "Resume", "restoreMachineStateFrom succeeded; calling resume()");
        // The guest is about to run past the saved state: it must not be
        // restored again, so it leaves its place before the resume.
        try {
            takeRestoredState(*self->store_, config);
            taken = true;
        } catch (const platform::Error& error) {
            failure = error;
            co_return;
        }
        const auto resumed = clock->now();
        auto resume = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        failure = co_await completion(std::move(resume));
        // Paused means that the resume didn't take. The state goes back to its place and taken is
        // cleared, so the failure is handled like one before the move. If putting it back fails,
        // taken stays true.
        if (failure && machine->state() == vz::VirtualMachineState::paused) {
            // The guest never ran: the saved state is still good.
            try {
                returnRestoredState(*self->store_, config);
                taken = false;
            } catch (const platform::Error&) {
            }
        }
        if (failure) co_return;
        runtimeLog(LogLevel::info, "Resume",
                   "resume() returned in " + seconds(clock->now() - resumed) + "s; waiting for VM to reach running state");
        const auto waited = clock->now();
        try {
            // The resume's success isn't the end: the machine must also reach a stable running
            // state. A failure here comes after the guest may have run, so the saved state isn't
            // put back.
            co_await waitForRestoredRunning(handle);
        } catch (const platform::Error& error) {
            failure = error;
            co_return;
        }
        runtimeLog(LogLevel::info, "Resume",
                   "Restored VM reached stable running state in " + seconds(clock->now() - waited) +
                       "s after resume()");
    };
    co_await withMemoryStateCriticalSection("Restoring VM memory state", restoreAndResume);
    if (failure) {
        runtimeLog(LogLevel::error, "Resume", restoreFailureLogText(*failure));
        // Asked again, since the session may have been locked after the check in start(). A lock
        // found now explains the failure better than the platform's own error, so it decides which
        // error is thrown.
        const auto reason = checkConsoleSession();
        // Recorded only while the saved state is in its place, that is, when the restore or the
        // move failed, or when the state was put back after the resume failed.
        if (!taken)
            recordRestoreFailure(*store_, config, *failure, reason, hostVersionText(),
                                 CorvaneProtocolCoder::currentBuild());
        // Error first, then suspended through dropWithSuspendedReport: the last report is the one
        // that listeners are left with.
        handle->setState(VMRuntimeState::error);
        dropWithSuspendedReport(config.id);
        if (reason) throw VMError::sessionLocked(*reason);
        throw VMError::restoreFailed(*failure);
    }
    runtimeLog(LogLevel::info, "Resume", "VM reached running state after restore; clearing suspend state");
    // Only now is the restored state given up for good: the guest has moved on, and its memory no
    // longer matches what was saved.
    discardRestoredState(*store_, config);
    handle->setState(VMRuntimeState::running);
    // The guest's clock stood still while it was suspended. The age tells by how much, and is
    // empty when the file's time couldn't be read.
    scheduleClockResync(config.id, "restored from saved state", age);
}

}  // namespace corvane::runtime
