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

namespace corvane::runtime {

namespace fs = std::filesystem;
using Outcome = std::optional<platform::Error>;

namespace {

VMRuntimeState fromMachine(vz::VirtualMachineState state) {
    return runtimeStateFromMachine(static_cast<MachineState>(static_cast<int>(state)));
}

// Starts a machine operation and waits for its one completion.
asio::awaitable<Outcome> completion(std::function<void(vz::Completion)> start) {
    auto initiate = [start = std::move(start)](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](Outcome outcome) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
                (*shared)(std::move(outcome));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(initiate), asio::use_awaitable);
}

bool isOneOf(vz::VirtualMachineState state, std::initializer_list<vz::VirtualMachineState> states) {
    for (auto s : states)
        if (s == state) return true;
    return false;
}

}  // namespace

// ----- VMHandle ------------------------------------------------------------

void VMHandle::setState(VMRuntimeState state) {
    if (state != VMRuntimeState::error) lastStopError.reset();
    state_ = state;
    if (onStateChange) onStateChange(config.id, state);
}

void VMHandle::recordStopError(const platform::Error& error) {
    lastStopError = error;
    state_ = VMRuntimeState::error;
    if (onStateChange) onStateChange(config.id, VMRuntimeState::error);
}

void VMHandle::pruneAttachedViews() {
    std::erase_if(attachedViews_, [](const std::weak_ptr<vz::VirtualMachineView>& view) { return view.expired(); });
}

void VMHandle::attachView(const std::shared_ptr<vz::VirtualMachineView>& view) {
    pruneAttachedViews();
    std::erase_if(attachedViews_,
                  [&](const std::weak_ptr<vz::VirtualMachineView>& entry) { return entry.lock() == view; });
    attachedViews_.push_back(view);
}

std::vector<std::shared_ptr<vz::VirtualMachineView>> VMHandle::attachedViews() {
    pruneAttachedViews();
    std::vector<std::shared_ptr<vz::VirtualMachineView>> views;
    for (const auto& entry : attachedViews_)
        if (auto view = entry.lock()) views.push_back(std::move(view));
    return views;
}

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

VMHandle::~VMHandle() = default;

namespace {

// Carries the machine's reports, which arrive on its own queue, over to the
// main queue, where the handle lives.
class MachineDelegate final : public vz::VirtualMachineDelegate {
public:
    explicit MachineDelegate(std::weak_ptr<VMHandle> handle) : handle_(std::move(handle)) {}
    void guestDidStop(vz::VirtualMachine&) override {
        dispatch::Queue::main().post([handle = handle_] {
            if (auto h = handle.lock()) h->setState(VMRuntimeState::stopped);
        });
    }
    void didStopWithError(vz::VirtualMachine&, const platform::Error& error) override {
        dispatch::Queue::main().post([handle = handle_, error] {
            if (auto h = handle.lock()) h->recordStopError(error);
        });
    }
    void networkDeviceAttachmentWasDisconnected(vz::VirtualMachine& machine, vz::NetworkDevice& device,
                                                const platform::Error& error) override {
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

constexpr dispatch::Duration kRejoinPauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4), std::chrono::seconds(8)};

asio::awaitable<void> pauseQuietly(dispatch::Duration duration) {
    try {
        co_await dispatch::sleepFor(duration);
    } catch (const std::system_error&) {
        // A cut-short pause is no failure: the run goes on.
    }
}

}  // namespace

std::optional<UUID> VMHandle::customNetworkID(std::size_t index) const {
    if (index == 0)
        return config.primaryNetworkMode == NICConfig::Mode::vmnet ? config.primaryNetworkID : std::nullopt;
    if (index - 1 >= config.additionalNICs.size()) return std::nullopt;
    const NICConfig& nic = config.additionalNICs[index - 1];
    return nic.mode == NICConfig::Mode::vmnet ? nic.networkID : std::nullopt;
}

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
    if (!recoveringNetworkDevices_.insert(device.get()).second) return;
    runtimeLog(LogLevel::warn, "Runtime",
               "Custom network NIC " + std::to_string(*index) +
                   " disconnected; starting automatic rejoin for network " + networkID->string() + ": " + reason);
    dispatch::spawn(dispatch::Queue::main(),
                    runNetworkRejoin(weak_from_this(), device, *networkID, reason, static_cast<int>(*index)));
}

asio::awaitable<void> VMHandle::runNetworkRejoin(std::weak_ptr<VMHandle> weakHandle,
                                                 std::weak_ptr<vz::NetworkDevice> weakDevice, UUID networkID,
                                                 std::string reason, int index) {
    auto handle = weakHandle.lock();
    auto device = weakDevice.lock();
    if (!handle || !device) co_return;
    struct Leave {
        std::shared_ptr<VMHandle> handle;
        const void* device;
        ~Leave() { handle->recoveringNetworkDevices_.erase(device); }
    } leave{handle, device.get()};
    auto machine = handle->machine;
    std::string lastError = reason;
    std::string name;
    const std::string nic = "Custom network NIC " + std::to_string(index);
    for (int attempt = 1;; ++attempt) {
        co_await pauseQuietly(kRejoinPauses[attempt - 1]);
        const auto state = machine->state();
        if (state != vz::VirtualMachineState::running && state != vz::VirtualMachineState::paused) co_return;
        std::optional<CustomNetworkConfig> network;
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
            joined.reset();
            lastError = error.localizedDescription();
            runtimeLog(LogLevel::warn, "Runtime",
                       nic + " rejoin attempt " + std::to_string(attempt) + " failed: " + lastError);
        }
        if (joined) {
            co_await pauseQuietly(std::chrono::seconds(1));
            if (device->attachment()) {
                runtimeLog(LogLevel::info, "Runtime",
                           nic + " rejoined '" + name + "' on attempt " + std::to_string(attempt) + ".");
                co_return;
            }
        }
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

std::shared_ptr<VMHandle> VMRuntime::requireHandle(const UUID& id) const {
    auto found = handle(id);
    if (!found) throw VMError::notRunning("VM");
    return found;
}

void VMRuntime::ensureNoExclusiveOperation(const VMHandle& handle) const {
    if (auto operation = exclusiveOperation(handle.config.id))
        throw VMError::busy(handle.config.name + " is " + *operation +
                            ". Try again when that has finished.");
}

void VMRuntime::forget(const UUID& id) {
    handles_.erase(id);
    if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) {
        it->second->cancel();
        bridgeMonitors_.erase(it);
    }
    bridgeLinkDown_.erase(id);
}

void VMRuntime::dropWithSuspendedReport(const UUID& id) {
    forget(id);
    if (onStateChange) onStateChange(id, VMRuntimeState::suspended);
}

asio::awaitable<void> VMRuntime::start(VMConfig config, bool recovery) {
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
        if (auto bytes = platform::tryReadFile(store_->savedConfigURL(config), 16 * 1024 * 1024)) {
            try {
                pinned = readVMConfigJSON(*bytes);
            } catch (const DecodingError&) {
            }
        }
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
    std::optional<std::string> token;
    if (buildConfig.guestTools.enabled)
        token = readAgentToken(store_->bundleDirectory(buildConfig)).value_or(makeAgentToken());

    auto handle = std::make_shared<VMHandle>();
    handle->config = buildConfig;
    const fs::path folder = socketFolder.value_or(provisioning::privateSocketDirectory());
    if (buildConfig.serialConsole)
        handle->consoleBridge = makeConsoleBridgeOrWarn(
            config.id, store_->fileURL(config, bundle_files::kConsoleLog), folder);
    BuildOptions options;
    options.consoleBridge = handle->consoleBridge.get();
    options.agentToken = token;
    options.attachCustomNetwork = attachCustomNetwork;
    options.guestToolsImage = guestToolsImage;
    options.buildSeedImage = buildSeedImage;
    options.socketEndpointFolder = folder / "vsock" / config.id.lowercaseString();
    auto built = buildMachineConfiguration(buildConfig, *store_, options);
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
    try {
        handle->machine->configuration().validateSaveRestoreSupport();
    } catch (const platform::Error& error) {
        handle->saveRestoreUnsupportedReason = error.localizedDescription();
    }
    handle->onStateChange = [this](const UUID& id, VMRuntimeState state) {
        if (onStateChange) onStateChange(id, state);
    };
    handle->delegate = std::make_shared<MachineDelegate>(handle);
    handle->machine->setDelegate(handle->delegate);
    handle->attachCustomNetwork = attachCustomNetwork;
    handles_[config.id] = handle;
    handle->setState(restore ? VMRuntimeState::restoring : VMRuntimeState::starting);
    startBridgeMonitor(handle);
    if (restore)
        co_await restoreSavedState(handle);
    else
        co_await bootMachine(handle, recovery);
}

asio::awaitable<void> VMRuntime::bootMachine(std::shared_ptr<VMHandle> handle, bool recovery) {
    auto machine = handle->machine;
    const bool macOS = handle->config.os == OSKind::macOS;
    vz::MacOSStartOptions options;
    options.startUpFromMacOSRecovery = recovery;
    if (macOS && !recovery) applyGuestProvisioning(handle->config, options);
    auto begin = [machine, macOS, options](vz::Completion done) {
        if (!macOS) return machine->start(std::move(done));
        machine->start(options, std::move(done));
    };
    const Outcome outcome = co_await completion(std::move(begin));
    if (outcome) {
        handle->setState(VMRuntimeState::error);
        forget(handle->config.id);
        throw VMError::underlying(*outcome);
    }
    handle->setState(VMRuntimeState::running);
}

asio::awaitable<void> VMRuntime::restoreSavedState(std::shared_ptr<VMHandle> handle) {
    const VMConfig config = handle->config;
    const fs::path stateFile = store_->savedStateURL(config);
    auto machine = handle->machine;
    std::optional<platform::Error> failure;
    bool taken = false;
    VMRuntime* self = this;
    // How long the guest did not run: the age of its saved state.
    std::error_code sizeError, attributeError;
    const auto sizeRead = fs::file_size(stateFile, sizeError);
    const std::uintmax_t size = sizeError ? 0 : sizeRead;
    std::optional<double> age;
    if (const auto written = fs::last_write_time(stateFile, attributeError); !attributeError)
        age = std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
    runtimeLog(LogLevel::info, "Resume",
               "restoreMachineStateFrom: vmID=" + config.id.string() + " state.vzsave size=" +
                   std::to_string(size) +
                   " bytes path=" + stateFile.string());
    auto seconds = [](dispatch::Duration elapsed) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
        return std::string(text);
    };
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
        const auto reason = checkConsoleSession();
        if (!taken)
            recordRestoreFailure(*store_, config, *failure, reason, hostVersionText(),
                                 CorvaneProtocolCoder::currentBuild());
        handle->setState(VMRuntimeState::error);
        dropWithSuspendedReport(config.id);
        if (reason) throw VMError::sessionLocked(*reason);
        throw VMError::restoreFailed(*failure);
    }
    runtimeLog(LogLevel::info, "Resume", "VM reached running state after restore; clearing suspend state");
    discardRestoredState(*store_, config);
    handle->setState(VMRuntimeState::running);
    scheduleClockResync(config.id, "restored from saved state", age);
}

asio::awaitable<void> VMRuntime::stop(UUID id) {
    auto found = handle(id);
    if (!found) co_return;
    co_await cancelTransferBeforeLifecycleOperation(found);
    auto machine = found->machine;
    using S = vz::VirtualMachineState;
    if (isOneOf(machine->state(), {S::running, S::paused, S::pausing, S::resuming, S::saving, S::restoring})) {
        auto hardStop = [machine](vz::Completion done) { machine->stop(std::move(done)); };
        const Outcome outcome = co_await completion(std::move(hardStop));
        found->setState(outcome ? VMRuntimeState::error : VMRuntimeState::stopped);
        forget(id);
        if (outcome) throw VMError::underlying(*outcome);
        co_return;
    }
    found->setState(VMRuntimeState::stopped);
    forget(id);
}

asio::awaitable<void> VMRuntime::pause(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    auto machine = found->machine;
    if (machine->state() != vz::VirtualMachineState::running) throw VMError::notRunning(found->config.name);
    found->setState(VMRuntimeState::pausing);
    auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
    const Outcome outcome = co_await completion(std::move(request));
    if (outcome) {
        found->syncStateFromMachine();
        throw VMError::underlying(*outcome);
    }
    found->setState(VMRuntimeState::paused);
    found->pausedAt = Date::now();
}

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
    if (found->pausedAt) paused = Date::now().secondsSince1970() - found->pausedAt->secondsSince1970();
    scheduleClockResync(id, "resumed from pause", paused);
}

asio::awaitable<void> VMRuntime::suspend(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    if (found->state() != VMRuntimeState::running && found->state() != VMRuntimeState::paused)
        throw VMError::notRunning(found->config.name);
    if (auto blocker = suspendBlocker(
            found->config.name, found->config.memoryMB, found->saveRestoreUnsupportedReason,
            platform::availableCapacityForImportantUsage(store_->bundleDirectory(found->config))))
        throw VMError::invalidConfig(*blocker);
    auto machine = found->machine;
    const auto stateBefore = machine->state();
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
        found->setState(VMRuntimeState::paused);
        try {
            co_await saveMachineState(found);
        } catch (const platform::Error& error) {
            failure = error;
        }
    }
    if (!failure) {
        exclusiveOperations_.erase(id);
        co_return;
    }
    runtimeLog(LogLevel::error, "Suspend",
               "suspend FAILED: " + failure->localizedDescription() + " [" + failure->domain() + " #" +
                   std::to_string(failure->code()) + "]");
    if (stateBefore != vz::VirtualMachineState::paused &&
        machine->state() == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        if (const Outcome resumed = co_await completion(std::move(request)))
            runtimeLog(LogLevel::error, "Suspend",
                       "suspend: couldn't resume after the failed save: " + resumed->localizedDescription());
    }
    exclusiveOperations_.erase(id);
    found->syncStateFromMachine();
    throw VMError::underlying(*failure);
}

asio::awaitable<void> VMRuntime::saveMachineState(std::shared_ptr<VMHandle> handle) {
    runtimeLog(LogLevel::info, "Suspend", "VM paused; calling saveMachineStateTo\u2026");
    const VMConfig config = handle->config;
    abandonPartialSave(*store_, config);
    const fs::path partial = store_->bundleDirectory(config) / bundle_files::kSavedStatePartial;
    auto machine = handle->machine;
    Outcome outcome;
    std::function<asio::awaitable<void>()> saveBody = [&]() -> asio::awaitable<void> {
        const auto clock = dispatch::currentClock();
        const auto began = clock->now();
        auto save = [machine, partial](vz::Completion done) { machine->saveState(partial, std::move(done)); };
        outcome = co_await completion(std::move(save));
        if (!outcome)
            logTransferTiming("Suspend", "saveMachineStateTo", partial,
                              std::chrono::duration<double>(clock->now() - began).count());
    };
    co_await withMemoryStateCriticalSection("Saving VM memory state", saveBody);
    if (outcome) {
        abandonPartialSave(*store_, config);
        throw *outcome;
    }
    // The picture of the paused guest that stands in for it until it is restored.
    const std::optional<std::string> screenshot = handle->captureFrame(0, false);
    auto commit = [store = store_, config, screenshot] {
        commitSavedState(*store, config, screenshot, hostVersionText(), CorvaneProtocolCoder::currentBuild());
    };
    co_await dispatch::runBlocking(std::move(commit));
    runtimeLog(LogLevel::info, "Suspend", "Wrote state.config.json companion and manifest");
    const auto clock = dispatch::currentClock();
    const auto syncBegan = clock->now();
    fullSyncFiles({store_->savedStateURL(config), store_->savedConfigURL(config)});
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(clock->now() - syncBegan).count());
    runtimeLog(LogLevel::info, "Suspend",
               std::string("F_FULLFSYNC complete in ") + seconds + "s; dropping handle (paused, no stop)");
    handle->setState(VMRuntimeState::suspended);
    dropWithSuspendedReport(config.id);
}

asio::awaitable<void> VMRuntime::suspendIfRunning(UUID id) {
    if (auto found = handle(id); found && found->machine->state() == vz::VirtualMachineState::running)
        co_await flushGuestBeforeSave(found);
    co_await suspend(id);
}

asio::awaitable<void> VMRuntime::requestStop(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
    co_await cancelTransferBeforeLifecycleOperation(found);
    auto machine = found->machine;
    const auto state = machine->state();
    if (state != vz::VirtualMachineState::running && state != vz::VirtualMachineState::paused)
        throw VMError::notRunning(found->config.name);
    if (state == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        if (const Outcome outcome = co_await completion(std::move(request))) {
            found->syncStateFromMachine();
            throw VMError::underlying(*outcome);
        }
        found->setState(VMRuntimeState::running);
    }
    found->setState(VMRuntimeState::stopping);
    try {
        machine->requestStop();
    } catch (const platform::Error& error) {
        found->syncStateFromMachine();
        throw VMError::underlying(error);
    }
}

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
    const bool running = entry == VMRuntimeState::running && machine->state() == vz::VirtualMachineState::running;
    const bool paused = entry == VMRuntimeState::paused && machine->state() == vz::VirtualMachineState::paused;
    if (!running && !paused)
        throw VMError::busy(config.name + " is " + std::string(runtimeStateText(entry)) +
                            ". Take the snapshot when it's running, or after it has stopped.");
    const UUID id = config.id;
    exclusiveOperations_[id] = "taking a snapshot";
    found->setState(VMRuntimeState::snapshotting);
    // From here a cancel is seen only at the checks below: a pause, save or
    // resume under way is never cut short, and the way out always resumes
    // the VM and drops the label. Without this every later wait, the resume
    // among them, would end at once and leave the VM paused and busy.
    const bool throwsWhenCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const VMConfig live = found->config;
    std::optional<platform::Error> failure;
    std::optional<Date> stoppedAt;
    try {
        dispatch::checkCancellation();
        if (running) {
            co_await cancelTransferBeforeLifecycleOperation(found);
            co_await flushGuestBeforeSave(found);
        }
        if (machine->state() != vz::VirtualMachineState::paused) {
            auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
            if (const Outcome outcome = co_await completion(std::move(request))) throw *outcome;
            stoppedAt = Date::now();
        }
        const fs::path staged = store_->snapshotStagingDirectory(live, snapshotID) / bundle_files::kSavedState;
        if (includesMemoryState) {
            store_->prepareSnapshotStaging(live, snapshotID);
            dispatch::checkCancellation();
            Outcome saved;
            std::function<asio::awaitable<void>()> saveBody = [&]() -> asio::awaitable<void> {
                auto save = [machine, staged](vz::Completion done) { machine->saveState(staged, std::move(done)); };
                saved = co_await completion(std::move(save));
            };
            co_await withMemoryStateCriticalSection("Saving VM snapshot memory state", saveBody);
            if (saved) throw *saved;
        }
        dispatch::checkCancellation();
        auto copy = [store = store_, live, includesMemoryState, snapshotID, staged] {
            store->captureSnapshotFiles(live, includesMemoryState, snapshotID,
                                        includesMemoryState ? std::optional<fs::path>(staged) : std::nullopt,
                                        [] { return dispatch::isCancelled(); }, hostVersionText(),
                                        CorvaneProtocolCoder::currentBuild());
        };
        co_await dispatch::runBlocking(std::move(copy));
        if (handle(id) != found || machine->state() != vz::VirtualMachineState::paused)
            throw VMError::notRunning(config.name);
    } catch (const platform::Error& error) {
        failure = error;
    } catch (const std::exception&) {
        failure = VMError::busy(config.name + " snapshot was cancelled.");
    }
    if (failure) {
        std::error_code ignored;
        fs::remove_all(store_->snapshotStagingDirectory(live, snapshotID), ignored);
    }
    std::optional<std::string> screenshot;
    if (!failure) screenshot = found->captureFrame(0, false);
    bool resumed = false;
    if (running && machine->state() == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        resumed = !(co_await completion(std::move(request)));
    }
    exclusiveOperations_.erase(id);
    if (handle(id) == found) found->syncStateFromMachine();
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
            failure = dispatch::isCancellation(error)
                          ? platform::Error(VMError::busy(config.name + " snapshot was cancelled."))
                          : platform::Error::posix(error.code().value(), error.what());
        }
    }
    co_await asio::this_coro::throw_if_cancelled(throwsWhenCancelled);
    if (failure) throw VMError::underlying(*failure);
    co_return std::move(*written);
}

asio::awaitable<void> VMRuntime::attachUSBMassStorage(UUID id, fs::path image) {
    auto found = requireHandle(id);
    const auto controllers = found->machine->usbControllers();
    if (controllers.empty()) throw VMError::invalidConfig("This VM has no USB controller.");
    auto device = vz::makeUSBMassStorageDevice(
        {vz::DiskImageStorageDeviceAttachment::fromFile(std::move(image), true)});
    auto controller = controllers.front();
    auto attach = [controller, device](vz::Completion done) { controller->attach(device, std::move(done)); };
    if (const Outcome outcome = co_await completion(std::move(attach))) throw *outcome;
}

std::vector<VMRuntime::USBDeviceRecord> VMRuntime::listUSBDevices(const UUID& id) const {
    auto found = requireHandle(id);
    std::vector<USBDeviceRecord> records;
    for (const auto& controller : found->machine->usbControllers())
        for (const auto& device : controller->usbDevices()) {
            auto text = device->uuid();
            std::transform(text.begin(), text.end(), text.begin(), ::toupper);
            records.push_back({text, std::string(device->kindName()), device->usbController() != nullptr});
        }
    return records;
}

asio::awaitable<void> VMRuntime::detachUSBDevice(UUID id, UUID deviceID) {
    auto found = requireHandle(id);
    const std::string wanted = deviceID.string();
    for (const auto& controller : found->machine->usbControllers())
        for (const auto& device : controller->usbDevices()) {
            if (!strcasecmp(device->uuid().c_str(), wanted.c_str())) {
                auto detach = [controller, device](vz::Completion done) {
                    controller->detach(device, std::move(done));
                };
                if (const Outcome outcome = co_await completion(std::move(detach))) throw *outcome;
                co_return;
            }
        }
    throw VMError::invalidConfig("USB device not attached: " + wanted);
}

void VMRuntime::markStopping(const UUID& id) {
    auto found = handle(id);
    if (found && found->machine->state() == vz::VirtualMachineState::running)
        found->setState(VMRuntimeState::stopping);
}

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t guestFloorMB(const VMConfig& config) { return config.os == OSKind::macOS ? 4096 : 1024; }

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
    if (balloons.empty()) {
        status.targetMemoryMB = status.configuredMemoryMB;
        return status;
    }
    status.enabled = true;
    status.minimumTargetMB = minimumTargetMB(found->config);
    status.targetMemoryMB = balloons.front()->targetVirtualMachineMemorySize() / kMiB;
    return status;
}

VMRuntime::MemoryBalloonStatus VMRuntime::setMemoryBalloonTarget(const UUID& id, std::uint64_t target) {
    auto found = requireHandle(id);
    const auto& balloons = found->machine->memoryBalloonDevices();
    if (balloons.empty())
        throw VMError::invalidConfig(
            "This VM was started without a memory balloon device. Enable Memory Ballooning and restart the VM.");
    const std::uint64_t platformMinimum = vz::VirtualMachineConfiguration::minimumAllowedMemorySize() / kMiB;
    const std::uint64_t minimum = std::max(minimumTargetMB(found->config), platformMinimum);
    const std::uint64_t effective = std::max(std::min<std::uint64_t>(target, found->config.memoryMB), minimum);
    balloons.front()->setTargetVirtualMachineMemorySize(effective * kMiB);
    std::string line = "Set memory balloon target for " + found->config.name + " to " + std::to_string(effective) + " MB";
    if (effective != target) line += " (asked for " + std::to_string(target) + " MB)";
    runtimeLog(LogLevel::info, "Runtime", line);
    return memoryBalloonStatus(id);
}

void VMRuntime::setNetworkAttachment(const UUID& id, long nicIndex, std::optional<NICConfig::Mode> mode,
                                     const std::optional<std::string>& bridgedInterface,
                                     const std::optional<UUID>& networkID) {
    auto found = requireHandle(id);
    const auto& devices = found->machine->networkDevices();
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
    auto attachment = makeNetworkAttachment(*mode, bridgedInterface, networkID, CustomNetworkLibrary::loadNetworks(),
                                            found->attachCustomNetwork ? found->attachCustomNetwork
                                                                       : AttachCustomNetwork{});
    apply(std::move(attachment));
    const char* modeText = *mode == NICConfig::Mode::nat ? "nat" : *mode == NICConfig::Mode::bridged ? "bridged" : "vmnet";
    runtimeLog(LogLevel::info, "Runtime", "Attached " + nic + " to " + modeText);
}

asio::awaitable<GuestEnvironmentPayload> VMRuntime::guestInfo(UUID id) {
    auto found = handle(id);
    if (!found || !found->guestAgent) throw VMError::notRunning("Guest agent");
    auto host = found->guestAgent;
    co_return co_await host->fetchEnvironment();
}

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
    dispatch::spawn(dispatch::Queue::main(), resyncGuestClock(found, std::move(reason), pausedSeconds));
}

asio::awaitable<void> VMRuntime::resyncGuestClock(std::shared_ptr<VMHandle> handle, std::string reason,
                                                  std::optional<double> pausedSeconds) {
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    const UUID id = handle->config.id;
    if (auto host = handle->guestAgent) {
        const std::optional<bool> cannotSet = co_await host->syncClock();
        if (!weakSelf.lock()) co_return;
        if (cannotSet && !*cannotSet) {
            runtimeLog(LogLevel::info, "Runtime", "Guest clock resynced via agent after: " + reason + ".");
            co_return;
        }
        if (cannotSet) {
            dispatch::spawn(dispatch::Queue::main(), bounceNICsForClockResync(id, handle, std::move(reason)));
            co_return;
        }
    }
    // Without an agent to set the clock, a guest catches up by itself
    // after a short pause; after a long one only a link change makes it
    // ask its time server again.
    const bool macOS = handle->config.os == OSKind::macOS;
    if (pausedSeconds && *pausedSeconds < (macOS ? 2.0 : 30.0)) co_return;
    // The bounce stands in for the sync the agent still owes a macOS guest,
    // so a later reconnect doesn't correct the clock a second time. A Linux
    // guest's agent may still set it when it comes back.
    if (macOS && handle->guestAgent) handle->guestAgent->clearClockSyncPending();
    dispatch::spawn(dispatch::Queue::main(), bounceNICsForClockResync(id, handle, std::move(reason)));
}

asio::awaitable<void> VMRuntime::bounceNICsForClockResync(UUID id, std::shared_ptr<VMHandle> handle,
                                                          std::string reason) {
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    auto sameHandle = [&] {
        auto self = weakSelf.lock();
        return self && (*self)->handle(id) == handle;
    };
    if (!sameHandle() || handle->machine->state() != vz::VirtualMachineState::running) co_return;
    const auto devices = handle->machine->networkDevices();
    int bounced = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i]->attachment()) continue;
        NICConfig::Mode mode;
        std::optional<std::string> interface;
        std::optional<UUID> networkID;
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
            continue;
        }
        co_await pauseQuietly(std::chrono::milliseconds(1500));
        for (;;) {
            if (!sameHandle()) co_return;
            const auto state = handle->machine->state();
            if (state == vz::VirtualMachineState::stopped || state == vz::VirtualMachineState::error) co_return;
            if (state == vz::VirtualMachineState::running) break;
            co_await pauseQuietly(std::chrono::milliseconds(500));
        }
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

void VMRuntime::startBridgeMonitor(const std::shared_ptr<VMHandle>& handle) {
    if (bridgedInterfacesByNIC(handle->config).empty()) return;
    const UUID id = handle->config.id;
    auto monitor = std::make_unique<vmnet::PathMonitor>();
    std::weak_ptr<VMRuntime*> weakSelf = self_;
    monitor->start(dispatch::Queue::serial("com.halvorn.Corvane.bridge-monitor"),
                   [weakSelf, id](vmnet::PathStatus status) {
                       dispatch::Queue::main().post([weakSelf, id, status] {
                           if (auto self = weakSelf.lock())
                               (*self)->handleBridgePathChange(id, status == vmnet::PathStatus::satisfied);
                       });
                   });
    if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) it->second->cancel();
    bridgeMonitors_[id] = std::move(monitor);
}

void VMRuntime::handleBridgePathChange(const UUID& id, bool satisfied) {
    auto found = handle(id);
    if (!found) {
        if (auto it = bridgeMonitors_.find(id); it != bridgeMonitors_.end()) {
            it->second->cancel();
            bridgeMonitors_.erase(it);
        }
        bridgeLinkDown_.erase(id);
        return;
    }
    if (found->machine->state() != vz::VirtualMachineState::running) return;
    const auto bridged = bridgedInterfacesByNIC(found->config);
    if (!satisfied) {
        if (!bridgeLinkDown_.insert(id).second) return;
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
