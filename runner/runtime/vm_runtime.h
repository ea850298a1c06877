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
#include "platform/foundation/error.h"
#include "models/networks/custom_network_config.h"
#include "protocol/payloads/guest_payloads.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_store.h"

namespace corvane::vz {
class VirtualMachine;
class VirtualMachineDelegate;
class VirtualMachineView;
class NetworkDevice;
}
namespace corvane::vmnet {
class Network;
class PathMonitor;
}
namespace corvane::agent {
class GuestAgentHost;
}

namespace corvane::runtime {

class SerialConsoleBridge;

// One running VM: its configuration, its machine and its run state.
class VMHandle : public std::enable_shared_from_this<VMHandle> {
public:
    VMConfig config;
    std::shared_ptr<vz::VirtualMachine> machine;
    std::unique_ptr<SerialConsoleBridge> consoleBridge;
    // The guest agent's host side; none without a virtio socket device.
    std::shared_ptr<agent::GuestAgentHost> guestAgent;
    std::optional<Date> pausedAt;
    std::optional<std::string> saveRestoreUnsupportedReason;
    // Why this VM's adapters have only user networking, where networks
    // carry no packets here ("This VM has no network beyond Corvane's
    // tunnels: ..."); none where they do.
    std::optional<std::string> networkNote;
    // Why the guest didn't boot while its machine runs on (the firmware
    // refused its boot loader), with what to do; none once it boots.
    std::optional<std::string> bootNote;
    // Every change of bootNote.
    std::function<void(const UUID&, const std::optional<std::string>&)> onBootNote;
    // From a fresh start of a machine whose firmware enforces Secure Boot
    // until the machine handed the boot over or the firmware refused it.
    bool bootPending = false;
    // Every change of bootPending.
    std::function<void(const UUID&, bool)> onBootPending;
    // Why the machine stopped, when it reported an error; cleared by every
    // state but error.
    std::optional<platform::Error> lastStopError;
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
    // The machine stopped with `error`: the state becomes error.
    void recordStopError(const platform::Error& error);

    // The views showing the machine, oldest first; held weakly, so a closed
    // window's view drops out at the next prune. Re-attaching moves a view
    // to the end.
    void attachView(const std::shared_ptr<vz::VirtualMachineView>& view);
    void pruneAttachedViews();
    std::vector<std::shared_ptr<vz::VirtualMachineView>> attachedViews();
    // A still of the first view that is in a window and not empty, scaled
    // down to `maxWidth` pixels (0 or less: full size), as JPEG (quality
    // 50) or PNG; none when no view can be captured.
    std::optional<std::string> captureFrame(int maxWidth, bool jpeg);
    // The run state read back from the machine.
    void syncStateFromMachine();
    // Sets bootNote; tells onBootNote when it changed.
    void setBootNote(std::optional<std::string> note);
    // Sets bootPending; tells onBootPending when it changed.
    void setBootPending(bool pending);

    ~VMHandle();

private:
    static asio::awaitable<void> runNetworkRejoin(std::weak_ptr<VMHandle> handle,
                                                  std::weak_ptr<vz::NetworkDevice> device, UUID networkID,
                                                  std::string reason, int index);
    VMRuntimeState state_ = VMRuntimeState::stopped;
    std::vector<std::weak_ptr<vz::VirtualMachineView>> attachedViews_;
    std::set<const void*> recoveringNetworkDevices_;
    friend class VMRuntime;
};

// A start the engine failed because an adapter's network (its custom
// network, the Default Corvane Network of a NAT adapter on the fabric, or
// its bridged interface) gave it no port: one sentence naming that network
// and the fabric's reason. None for any other failure.
std::optional<VMError> networkPortFailure(const VMConfig& config, const platform::Error& error);

class VMRuntime {
public:
    explicit VMRuntime(std::shared_ptr<VMStore> store);
    ~VMRuntime();

    // Every run-state change, and the "suspended" reports of dropped handles.
    std::function<void(const UUID&, VMRuntimeState)> onStateChange;
    // A VM's note on its network (VMHandle::networkNote), before its machine
    // starts.
    std::function<void(const UUID&, const std::string&)> onNetworkNote;
    // Why a VM's guest didn't boot (VMHandle::bootNote) when the firmware
    // refused its loader; none when it boots or its machine starts again.
    std::function<void(const UUID&, const std::optional<std::string>&)> onBootNote;
    // Whether the firmware has yet to start a VM's boot loader or refuse it
    // (VMHandle::bootPending): true as a machine whose firmware enforces
    // Secure Boot starts, false once it decided.
    std::function<void(const UUID&, bool)> onBootPending;

    // Boots the VM (into macOS Recovery with `recovery`), or restores its
    // saved state when it has one.
    asio::awaitable<void> start(VMConfig config, bool recovery = false);
    asio::awaitable<void> stop(UUID id);
    asio::awaitable<void> pause(UUID id);
    asio::awaitable<void> resume(UUID id);
    asio::awaitable<void> suspend(UUID id);
    // At the end of the login session: a running guest flushes its file
    // systems first.
    asio::awaitable<void> suspendIfRunning(UUID id);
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

    // The memory balloon of a running VM, in MB of 2^20 bytes.
    struct MemoryBalloonStatus {
        bool enabled = false;
        std::uint64_t configuredMemoryMB = 0;
        std::optional<std::uint64_t> minimumTargetMB;  // with a balloon only
        std::uint64_t targetMemoryMB = 0;
        friend bool operator==(const MemoryBalloonStatus&, const MemoryBalloonStatus&) = default;
    };
    MemoryBalloonStatus memoryBalloonStatus(const UUID& id) const;
    // Clamps the request to [the guest's floor, the configured size].
    MemoryBalloonStatus setMemoryBalloonTarget(const UUID& id, std::uint64_t targetMemoryMB);
    // Connects adapter `nicIndex` in `mode` (built as at start), or
    // disconnects it without a mode. Nothing is written to the bundle.
    void setNetworkAttachment(const UUID& id, long nicIndex, std::optional<NICConfig::Mode> mode,
                              const std::optional<std::string>& bridgedInterface,
                              const std::optional<UUID>& networkID);
    // Per adapter, in the machine's order: whether it is connected.
    std::vector<bool> networkAttachmentStates(const UUID& id) const;
    // What the guest agent knows about the guest.
    asio::awaitable<GuestEnvironmentPayload> guestInfo(UUID id);

    // After the guest did not run for `pausedSeconds` (none: unknown, as
    // after sleep): when its machine runs, makes the guest set its clock
    // again by bouncing its network adapters, unless the pause was too
    // short to matter (2 s for macOS, 30 s for Linux). Returns at once.
    void scheduleClockResync(const UUID& id, std::string reason, std::optional<double> pausedSeconds);
    // For every path update of a VM with bridged adapters: they show
    // link-down while the Mac's network path is down.
    void handleBridgePathChange(const UUID& id, bool satisfied);

    std::optional<std::string> exclusiveOperation(const UUID& id) const;
    std::shared_ptr<VMHandle> handle(const UUID& id) const;
    const VMStore& store() const { return *store_; }

    // Hooks of the next start (tests, and the runner before it has a
    // window): the folder of the console socket and the vsock endpoints.
    std::optional<std::filesystem::path> socketFolder;
    // How custom networks are joined (default: made in this process).
    std::function<std::shared_ptr<vmnet::Network>(const CustomNetworkConfig&)> attachCustomNetwork;
    // The guest-tools disc and the cloud-init seed disc of a start (default:
    // the cached guest-tools image and the cloud-init seed builder).
    std::function<std::optional<std::filesystem::path>()> guestToolsImage;
    std::function<std::filesystem::path(const CloudInitConfig&, const std::vector<std::string>&,
                                        const std::filesystem::path&)>
        buildSeedImage;

private:
    asio::awaitable<void> bootMachine(std::shared_ptr<VMHandle> handle, bool recovery);
    asio::awaitable<void> restoreSavedState(std::shared_ptr<VMHandle> handle);
    asio::awaitable<void> saveMachineState(std::shared_ptr<VMHandle> handle);
    // The hypervisor's save of the paused machine into `file`, timed: throws
    // its error, else logs the label, the seconds, the size and the rate in
    // "Suspend". One for suspend, one for memory snapshots.
    asio::awaitable<void> saveMachineStateTo(std::shared_ptr<VMHandle> handle, std::filesystem::path file);
    asio::awaitable<void> saveSnapshotMachineStateTo(std::shared_ptr<VMHandle> handle, std::filesystem::path file);
    void ensureNoExclusiveOperation(const VMHandle& handle) const;
    std::shared_ptr<VMHandle> requireHandle(const UUID& id) const;
    void forget(const UUID& id);
    void dropWithSuspendedReport(const UUID& id);

    asio::awaitable<void> resyncGuestClock(std::shared_ptr<VMHandle> handle, std::string reason,
                                           std::optional<double> pausedSeconds);
    asio::awaitable<void> bounceNICsForClockResync(UUID id, std::shared_ptr<VMHandle> handle, std::string reason);
    void startBridgeMonitor(const std::shared_ptr<VMHandle>& handle);

    std::shared_ptr<VMStore> store_;
    std::map<UUID, std::shared_ptr<VMHandle>> handles_;
    std::map<UUID, std::string> exclusiveOperations_;
    std::map<UUID, std::unique_ptr<vmnet::PathMonitor>> bridgeMonitors_;
    std::set<UUID> bridgeLinkDown_;
    // Work that outlives a call (monitor updates, bounces) holds this
    // weakly: the runtime is gone when it has expired.
    std::shared_ptr<VMRuntime*> self_ = std::make_shared<VMRuntime*>(this);
};

}  // namespace corvane::runtime
