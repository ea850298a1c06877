#include "runner/runtime/vm_runtime.h"

#include <strings.h>

#include <algorithm>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/files.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/vz/machine.h"
#include "protocol/records/console_check.h"
#include "protocol/requests/protocol_coder.h"
#include "models/networks/custom_network_library.h"
#include "runner/runtime/agent_token.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/saved_state.h"
#include "runner/runtime/serial_console_bridge.h"
#include "runner/runtime/snapshot_folder.h"
#include "runner/runtime/socket_directory.h"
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
    state_ = state;
    if (onStateChange) onStateChange(config.id, state);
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
    void didStopWithError(vz::VirtualMachine&, const platform::Error&) override {
        dispatch::Queue::main().post([handle = handle_] {
            if (auto h = handle.lock()) h->setState(VMRuntimeState::error);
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
            joined = handle->attachCustomNetwork ? handle->attachCustomNetwork(*network)
                                                 : makeLocalNetwork(*network);
        } catch (const platform::Error& error) {
            lastError = error.localizedDescription();
            runtimeLog(LogLevel::warn, "Runtime",
                       nic + " rejoin attempt " + std::to_string(attempt) + " failed: " + lastError);
        }
        if (joined) {
            device->setAttachment(vz::NetworkDeviceAttachment::vmnetNetwork(joined));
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
VMRuntime::~VMRuntime() = default;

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

void VMRuntime::forget(const UUID& id) { handles_.erase(id); }

void VMRuntime::dropWithSuspendedReport(const UUID& id) {
    forget(id);
    if (onStateChange) onStateChange(id, VMRuntimeState::suspended);
}

asio::awaitable<void> VMRuntime::start(VMConfig config) {
    if (auto existing = handle(config.id)) {
        if (existing->state() != VMRuntimeState::stopped && existing->state() != VMRuntimeState::error)
            throw VMError::alreadyRunning(config.name);
        forget(config.id);
    }
    const bool restore = store_->hasSavedState(config);
    VMConfig buildConfig = config;
    if (restore) {
        if (auto reason = checkConsoleSession()) {
            const platform::Error blocked(std::string(kVMErrorDomain),
                                          static_cast<long>(VMErrorCode::sessionLocked), *reason);
            recordRestoreFailure(*store_, config, blocked, *reason, hostVersionText(),
                                 CorvaneProtocolCoder::currentBuild());
            throw VMError::sessionLocked(*reason);
        }
        // The machine must be built as it was when its state was saved.
        if (auto bytes = platform::tryReadFile(store_->savedConfigURL(config), 16 * 1024 * 1024)) {
            try {
                VMConfig pinned = readVMConfigJSON(*bytes);
                if (pinned.id != config.id)
                    throw VMError::restoreFailed(platform::Error(
                        std::string(kVMErrorDomain), static_cast<long>(VMErrorCode::invalidConfig),
                        "Invalid configuration: the saved session belongs to another VM (" +
                            pinned.id.string() + ")."));
                // The password is never saved; the live one is used if a
                // later boot needs it.
                pinned.macProvisioning = config.macProvisioning;
                buildConfig = std::move(pinned);
            } catch (const DecodingError&) {
                runtimeLog(LogLevel::warn, "Resume",
                           "state.config.json doesn't read; restoring with the live configuration");
            }
        } else {
            runtimeLog(LogLevel::warn, "Resume",
                       "No state.config.json beside the saved state; restoring with the live configuration");
        }
    }
    loadOrCreateAgentToken(store_->bundleDirectory(config));

    auto handle = std::make_shared<VMHandle>();
    handle->config = buildConfig;
    const fs::path folder = socketFolder.value_or(privateSocketDirectory());
    if (buildConfig.serialConsole)
        handle->consoleBridge = makeConsoleBridgeOrWarn(
            config.id, store_->fileURL(config, bundle_files::kConsoleLog), folder);
    BuildOptions options;
    options.consoleBridge = handle->consoleBridge.get();
    options.attachCustomNetwork = attachCustomNetwork;
    options.socketEndpointFolder = folder / "vsock" / config.id.lowercaseString();
    handle->machine = vz::VirtualMachine::make(buildMachineConfiguration(buildConfig, *store_, options));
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
    if (restore)
        co_await restoreSavedState(handle);
    else
        co_await bootMachine(handle);
}

asio::awaitable<void> VMRuntime::bootMachine(std::shared_ptr<VMHandle> handle) {
    auto machine = handle->machine;
    auto begin = [machine](vz::Completion done) { machine->start(std::move(done)); };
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
    auto restore = [machine, stateFile](vz::Completion done) {
        machine->restoreState(stateFile, std::move(done));
    };
    failure = co_await completion(std::move(restore));
    if (!failure) {
        // The guest is about to run past the saved state: it must not be
        // restored again, so it leaves its place before the resume.
        try {
            takeRestoredState(*store_, config);
            taken = true;
        } catch (const platform::Error& error) {
            failure = error;
        }
    }
    if (!failure) {
        auto resume = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        failure = co_await completion(std::move(resume));
        if (failure && machine->state() == vz::VirtualMachineState::paused) {
            // The guest never ran: the saved state is still good.
            try {
                returnRestoredState(*store_, config);
                taken = false;
            } catch (const platform::Error&) {
            }
        }
    }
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
}

asio::awaitable<void> VMRuntime::stop(UUID id) {
    auto found = handle(id);
    if (!found) co_return;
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
    runtimeLog(LogLevel::info, "Suspend",
               "suspend(): vmID=" + id.string() + " name=" + found->config.name);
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
    auto save = [machine, partial](vz::Completion done) { machine->saveState(partial, std::move(done)); };
    if (const Outcome outcome = co_await completion(std::move(save))) {
        abandonPartialSave(*store_, config);
        throw *outcome;
    }
    auto commit = [store = store_, config] {
        commitSavedState(*store, config, std::nullopt, hostVersionText(),
                         CorvaneProtocolCoder::currentBuild());
    };
    co_await dispatch::runBlocking(std::move(commit));
    runtimeLog(LogLevel::info, "Suspend", "Wrote state.config.json companion and manifest");
    handle->setState(VMRuntimeState::suspended);
    dropWithSuspendedReport(config.id);
}

asio::awaitable<void> VMRuntime::requestStop(UUID id) {
    auto found = requireHandle(id);
    ensureNoExclusiveOperation(*found);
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
    const VMConfig live = found->config;
    std::optional<platform::Error> failure;
    try {
        dispatch::checkCancellation();
        if (machine->state() != vz::VirtualMachineState::paused) {
            auto request = [machine](vz::Completion done) { machine->pause(std::move(done)); };
            if (const Outcome outcome = co_await completion(std::move(request))) throw *outcome;
        }
        const fs::path staged = store_->snapshotStagingDirectory(live, snapshotID) / bundle_files::kSavedState;
        if (includesMemoryState) {
            store_->prepareSnapshotStaging(live, snapshotID);
            dispatch::checkCancellation();
            auto save = [machine, staged](vz::Completion done) { machine->saveState(staged, std::move(done)); };
            if (const Outcome outcome = co_await completion(std::move(save))) throw *outcome;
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
    if (running && machine->state() == vz::VirtualMachineState::paused) {
        auto request = [machine](vz::Completion done) { machine->resume(std::move(done)); };
        co_await completion(std::move(request));
    }
    exclusiveOperations_.erase(id);
    if (handle(id) == found) found->syncStateFromMachine();
    if (failure) throw VMError::underlying(*failure);

    Snapshot snapshot;
    snapshot.id = snapshotID;
    snapshot.vmID = id;
    snapshot.name = std::move(name);
    snapshot.notes = std::move(notes);
    snapshot.createdAt = Date::now();
    snapshot.includesMemoryState = includesMemoryState;
    // The set-up account's password stays out of every snapshot.
    snapshot.capturedConfig = configForSavedState(live);
    auto finish = [store = store_, live, snapshot] {
        return finishSnapshotFolder(*store, live, snapshot, std::nullopt);
    };
    try {
        co_return co_await dispatch::runBlocking(std::move(finish));
    } catch (const platform::Error& error) {
        throw VMError::underlying(error);
    }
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

}  // namespace corvane::runtime
