// The VMs this runner runs: their machines, run states and the life-cycle
// operations on them. An actor of the main queue: every method runs there,
// and state is re-read after each wait.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"
#include "runner/runtime/vm_store.h"

namespace corvane::vz {
class VirtualMachine;
class VirtualMachineDelegate;
class NetworkDevice;
}
namespace corvane::vmnet {
class Network;
}

namespace corvane::runtime {

class SerialConsoleBridge;

// One running VM: its configuration, its machine and its run state.
class VMHandle : public std::enable_shared_from_this<VMHandle> {
public:
    VMConfig config;
    std::shared_ptr<vz::VirtualMachine> machine;
    std::unique_ptr<SerialConsoleBridge> consoleBridge;
    std::optional<Date> pausedAt;
    std::optional<std::string> saveRestoreUnsupportedReason;
    std::function<void(const UUID&, VMRuntimeState)> onStateChange;
    // An adapter on a custom network that could not rejoin it: its index,
    // the network's name (its id when it was deleted) and the reason.
    std::function<void(int, const std::string&, const std::string&)> onNetworkRejoinFailed;
    // How a custom network is joined again (default: made in this process).
    std::function<std::shared_ptr<vmnet::Network>(const CustomNetworkConfig&)> attachCustomNetwork;
    // The delegate the machine reports to; it holds the handle weakly.
    std::shared_ptr<vz::VirtualMachineDelegate> delegate;

    // The custom network of adapter `index` (0 primary, i + 1 additional i).
    std::optional<UUID> customNetworkID(std::size_t index) const;
    // After a disconnect: reattaches the adapter to its custom network, up
    // to six times with growing pauses, unless a run for it is going on.
    void rejoinCustomNetwork(const std::shared_ptr<vz::NetworkDevice>& device, const std::string& reason);

    VMRuntimeState state() const { return state_; }
    // Reports every call, also when the state stays the same.
    void setState(VMRuntimeState state);
    // The run state read back from the machine.
    void syncStateFromMachine();

    ~VMHandle();

private:
    static asio::awaitable<void> runNetworkRejoin(std::weak_ptr<VMHandle> handle,
                                                  std::weak_ptr<vz::NetworkDevice> device, UUID networkID,
                                                  std::string reason, int index);
    VMRuntimeState state_ = VMRuntimeState::stopped;
    std::set<const void*> recoveringNetworkDevices_;
    friend class VMRuntime;
};

class VMRuntime {
public:
    explicit VMRuntime(std::shared_ptr<VMStore> store);
    ~VMRuntime();

    // Every run-state change, and the "suspended" reports of dropped handles.
    std::function<void(const UUID&, VMRuntimeState)> onStateChange;

    // Boots the VM, or restores its saved state when it has one.
    asio::awaitable<void> start(VMConfig config);
    asio::awaitable<void> stop(UUID id);
    asio::awaitable<void> pause(UUID id);
    asio::awaitable<void> resume(UUID id);
    asio::awaitable<void> suspend(UUID id);
    asio::awaitable<void> requestStop(UUID id);
    void markStopping(const UUID& id);

    struct USBDeviceRecord {
        std::string uuid;  // upper case
        std::string kind;  // "massStorage" or the device's class name
        bool attached = false;
        friend bool operator==(const USBDeviceRecord&, const USBDeviceRecord&) = default;
    };
    // A disk image, read-only, as a USB stick on the first controller.
    asio::awaitable<void> attachUSBMassStorage(UUID id, std::filesystem::path image);
    std::vector<USBDeviceRecord> listUSBDevices(const UUID& id) const;
    asio::awaitable<void> detachUSBDevice(UUID id, UUID device);
    // A disk-only or memory snapshot of a running or paused VM; a running
    // VM is paused for the copy and resumed, a paused one stays paused.
    asio::awaitable<Snapshot> takeSnapshot(VMConfig config, std::string name, std::string notes,
                                           bool includesMemoryState, UUID snapshotID);

    std::optional<std::string> exclusiveOperation(const UUID& id) const;
    std::shared_ptr<VMHandle> handle(const UUID& id) const;
    const VMStore& store() const { return *store_; }

    // Hooks of the next start (tests, and the runner before it has a
    // window): the folder of the console socket and the vsock endpoints.
    std::optional<std::filesystem::path> socketFolder;
    // How custom networks are joined (default: made in this process).
    std::function<std::shared_ptr<vmnet::Network>(const CustomNetworkConfig&)> attachCustomNetwork;

private:
    asio::awaitable<void> bootMachine(std::shared_ptr<VMHandle> handle);
    asio::awaitable<void> restoreSavedState(std::shared_ptr<VMHandle> handle);
    asio::awaitable<void> saveMachineState(std::shared_ptr<VMHandle> handle);
    void ensureNoExclusiveOperation(const VMHandle& handle) const;
    std::shared_ptr<VMHandle> requireHandle(const UUID& id) const;
    void forget(const UUID& id);
    void dropWithSuspendedReport(const UUID& id);

    std::shared_ptr<VMStore> store_;
    std::map<UUID, std::shared_ptr<VMHandle>> handles_;
    std::map<UUID, std::string> exclusiveOperations_;
};

}  // namespace corvane::runtime
