// Private to platform/vz: the inside of a machine and of its USB controller,
// shared by the machine's life cycle and its devices.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/profiles.h"
#include "platform/vz/qemu_engine.h"

namespace corvane::vz {

namespace detail {
// Runs a completion once, on the main queue.
void complete(Completion completion, std::optional<platform::Error> error);
inline dispatch::Duration toDuration(Seconds seconds) { return std::chrono::duration_cast<dispatch::Duration>(seconds); }
}  // namespace detail

struct USBController::Impl {
    std::weak_ptr<VirtualMachine> machine;
    std::vector<std::shared_ptr<USBDevice>> devices;
    std::weak_ptr<USBControllerDelegate> delegate;
    std::shared_ptr<void> removals;

    // Unplugging an accessory detaches its passthrough device and tells the
    // controller's delegate, on the machine's queue.
    void attachTo(const std::shared_ptr<VirtualMachine>& owner, const std::shared_ptr<USBController>& controller);
    // Main queue: a device the machine was started with (an installer disc)
    // joins the controller's devices, attached; `forget` takes one off.
    void adopt(const std::shared_ptr<USBController>& controller, std::shared_ptr<USBDevice> device);
    void forget(const std::shared_ptr<USBDevice>& device);
};

struct VirtualMachine::Impl {
    using State = VirtualMachineState;

    VirtualMachineConfiguration configuration;
    GuestProfile guest;
    dispatch::Queue queue = dispatch::Queue::serial("vz.machine");
    std::atomic<State> state{State::stopped};
    std::weak_ptr<VirtualMachine> self;
    std::weak_ptr<VirtualMachineDelegate> delegate;

    std::vector<std::shared_ptr<NetworkDevice>> networkDevices;
    std::vector<std::shared_ptr<MemoryBalloonDevice>> balloons;
    std::vector<std::shared_ptr<USBController>> usbControllers;
    std::vector<std::shared_ptr<VirtioSocketDevice>> socketDevices;
    std::optional<std::filesystem::path> endpointFolder;

    std::vector<platform::UniqueFd> rawDiskLocks;
    std::vector<std::shared_ptr<platform::DiskImage>> openedImages;

    std::mutex observersMutex;
    std::vector<std::weak_ptr<std::function<void(State)>>> observers;

    // Everything the running guest has scheduled; withdrawn when it stops.
    std::vector<dispatch::ScheduledWork> guestWork;
    bool used = false;      // started or restored once: no restore any more
    bool restored = false;  // the guest came from a saved state

    // The console echo and the agent.
    std::thread echoThread;
    platform::UniqueFd echoStopRead, echoStopWrite;
    pid_t agentPID = -1;

    // The simulated guest's keyboard and pointing device: the last events
    // they took, for tests.
    std::vector<InputEvent> input;

    // The engine of a guest that really runs (the profile's "engine": "qemu");
    // none for the simulated guest.
    std::unique_ptr<QEMUEngine> qemu;

    void setState(State next);

    // Work for the guest after `delay` on the main queue, while the machine lives.
    void after(dispatch::Duration delay, std::function<void(VirtualMachine&)> work);

    // An operation's own timing: its latency, on the main queue.
    void operation(const std::string& name, dispatch::Duration base, std::function<void(VirtualMachine&)> work);

    void toDelegate(std::function<void(VirtualMachineDelegate&, VirtualMachine&)> call);

    const FileHandleSerialAttachment* serial() const;

    void guestBooted(bool fromRestore);
    void guestHalted();
    void startEcho();
    void stopEcho();
    void startAgent();
    void stopAgent();
};

}  // namespace corvane::vz
