// The simulated machine: no emulation, but every state, file, socket and
// failure that callers observe is real.
//
// Threads. Call a machine's methods on the main queue. Every completion runs
// exactly once, on the main queue. Delegate callbacks arrive on the
// machine's own serial queue (queue()), as they do on the platform, so a
// caller hops to its main actor. state() may be read from any thread; it is
// right at every moment, also after a failure.
//
// Time. Boot, the guest's reactions and injected latencies run on the
// dispatch clock, so tests with a ManualClock decide when they happen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/vz/configuration.h"
#include "platform/vz/socket_device.h"

namespace corvane::vz {

// The ten states, with the operations valid in each (see the README's table).
enum class VirtualMachineState {
    stopped,
    running,
    paused,
    error,
    starting,
    pausing,
    resuming,
    stopping,
    saving,
    restoring,
};
std::string_view stateName(VirtualMachineState state);

using Completion = std::function<void(std::optional<platform::Error>)>;

class VirtualMachine;

// A network device of a running machine: its attachment can be read, set and
// removed at any time (main queue).
class NetworkDevice {
public:
    std::size_t index() const { return index_; }
    const MACAddress& macAddress() const { return macAddress_; }
    const std::optional<NetworkDeviceAttachment>& attachment() const { return attachment_; }
    // Throws the injected "network.attach" or "network.disconnect" fault
    // (none: disconnect), leaving the attachment unchanged.
    void setAttachment(std::optional<NetworkDeviceAttachment> attachment);

    NetworkDevice(std::weak_ptr<VirtualMachine> machine, std::size_t index, MACAddress mac,
                  std::optional<NetworkDeviceAttachment> attachment);
    ~NetworkDevice();

private:
    void watch();
    std::weak_ptr<VirtualMachine> machine_;
    std::size_t index_;
    MACAddress macAddress_;
    std::optional<NetworkDeviceAttachment> attachment_;
    std::shared_ptr<void> disconnectWatch_;
};

// The traditional balloon of a running machine: the memory the guest may
// keep, in bytes. Starts at the configuration's memory size; setting it
// clamps to [minimumAllowedMemorySize, memory size] and rounds down to 1 MiB.
class MemoryBalloonDevice {
public:
    explicit MemoryBalloonDevice(std::uint64_t memorySize) : memorySize_(memorySize), target_(memorySize) {}
    std::uint64_t targetVirtualMachineMemorySize() const { return target_; }
    void setTargetVirtualMachineMemorySize(std::uint64_t bytes);
    // Stand-in: told each new target (a guest that really runs inflates its balloon).
    void onTargetChange(std::function<void(std::uint64_t)> changed) { changed_ = std::move(changed); }

private:
    std::uint64_t memorySize_;
    std::uint64_t target_;
    std::function<void(std::uint64_t)> changed_;
};

class USBController;

// A device on a USB controller: mass storage or a passed-through accessory.
class USBDevice {
public:
    enum class Kind { massStorage, passthrough };
    Kind kind() const { return kind_; }
    // "massStorage", or "VZUSBPassthroughDevice".
    std::string_view kindName() const;
    const std::string& uuid() const { return uuid_; }
    // The controller it is attached to (none when detached).
    std::shared_ptr<USBController> usbController() const { return controller_.lock(); }
    // Passthrough devices: the accessory's registry id.
    std::uint64_t registryID() const { return registryID_; }
    const std::shared_ptr<DiskImageStorageDeviceAttachment>& attachment() const { return attachment_; }

    USBDevice(Kind kind, std::string uuid, std::uint64_t registryID,
              std::shared_ptr<DiskImageStorageDeviceAttachment> attachment);

private:
    friend class USBController;
    Kind kind_;
    std::string uuid_;
    std::uint64_t registryID_;
    std::shared_ptr<DiskImageStorageDeviceAttachment> attachment_;
    std::weak_ptr<USBController> controller_;
};

// A mass-storage device with a new UUID.
std::shared_ptr<USBDevice> makeUSBMassStorageDevice(const USBMassStorageDeviceConfiguration& configuration);
// A passthrough device for the configuration's accessory. Throws a VZ error
// when the accessory is not plugged in, or with the fault "usb.makePassthrough".
std::shared_ptr<USBDevice> makeUSBPassthroughDevice(const USBPassthroughDeviceConfiguration& configuration);

class USBControllerDelegate {
public:
    virtual ~USBControllerDelegate() = default;
    // On the machine's queue, when an attached passthrough device's accessory
    // was unplugged; the device is detached already.
    virtual void usbPassthroughDeviceDidDisconnect(USBController& controller, const USBDevice& device) = 0;
};

// An XHCI controller of a running machine.
class USBController : public std::enable_shared_from_this<USBController> {
public:
    // In the order attached.
    std::vector<std::shared_ptr<USBDevice>> usbDevices() const;
    // Attaching needs a running machine, a device on no controller and, for
    // passthrough, its accessory plugged in; faults "usb.attach", "usb.detach".
    void attach(std::shared_ptr<USBDevice> device, Completion completion);
    void detach(std::shared_ptr<USBDevice> device, Completion completion);
    void setDelegate(std::weak_ptr<USBControllerDelegate> delegate);

    struct Impl;
    explicit USBController(std::unique_ptr<Impl> impl);
    ~USBController();
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class VirtualMachineDelegate {
public:
    virtual ~VirtualMachineDelegate() = default;
    // The guest stopped by itself (power button obeyed, its own shutdown).
    virtual void guestDidStop(VirtualMachine& machine) = 0;
    // The machine stopped because of an error (a crash); state is error.
    virtual void didStopWithError(VirtualMachine& machine, const platform::Error& error) = 0;
    // A network device lost its attachment (its vmnet network went away);
    // the device's attachment is none already.
    virtual void networkDeviceAttachmentWasDisconnected(VirtualMachine& machine, NetworkDevice& device,
                                                        const platform::Error& error) = 0;
    // The firmware refused to start the boot loader it found (Secure Boot: no
    // key it trusts signed the loader), so the guest didn't boot; the machine
    // runs on, in the firmware. At most once a run; the error's failure
    // reason is the firmware's own line.
    virtual void guestBootWasRefused(VirtualMachine& machine, const platform::Error& error)
    {
        (void)machine;
        (void)error;
    }
    // The machine handed the guest's boot over to what it boots (the firmware
    // started a boot option, a kernel given directly runs, a simulated guest
    // booted): from here on the firmware no longer refuses the guest. At
    // most once a run, and never after a refusal of the run was told.
    virtual void guestBootWasHandedOver(VirtualMachine& machine) { (void)machine; }
};

// Options of a macOS start.
struct MacOSStartOptions {
    bool startUpFromMacOSRecovery = false;
    struct Provisioning {
        std::string fullName;
        std::string userName;
        std::string password;
        bool logsInAutomatically = false;
        bool enablesRemoteLogin = false;
    };
    // Throws a VZ invalidVirtualMachineConfiguration error when the user name
    // is not 1 to 32 characters of a-z, 0-9, "_", "-", "." starting with a
    // letter or "_", the full name is empty or the password is empty; or with
    // the fault "provisioning".
    void setProvisioning(Provisioning provisioning);
    const std::optional<Provisioning>& provisioning() const { return provisioning_; }

private:
    std::optional<Provisioning> provisioning_;
};

// A deterministic picture of the machine's display: RGBA, 4 bytes a pixel,
// rows top first.
struct FrameBuffer {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
// The same name and size give the same pixels.
FrameBuffer renderFrame(std::string_view name, int width, int height);

// The buttons of the screen-coordinate pointing device.
enum class PointerButton { left, right, middle, back, forward };

// One event for the machine's keyboard or pointing device, as the VM view
// hands them on (view.h). Only a running machine takes them.
struct InputEvent {
    enum class Kind { key, position, button, scroll };
    // The largest position: the far edge of the guest's screen.
    static constexpr int kMaxPosition = 32767;

    Kind kind = Kind::key;
    // key: the key's name, as the guest's keyboard names its keys ("a",
    // "ret", "shift", "kp_0", "f1", ...: the view's header lists them).
    std::string key;
    PointerButton button = PointerButton::left;
    // key, button: pressed (true) or released.
    bool down = false;
    // position: 0 to kMaxPosition across the screen's width and height, from
    // its top left. scroll: wheel steps, x to the right and y upwards.
    int x = 0, y = 0;

    bool operator==(const InputEvent&) const = default;
};

class VirtualMachine : public std::enable_shared_from_this<VirtualMachine> {
public:
    // Makes a machine from a configuration, validating it. Throws the
    // validation error, or VZ diskImageBusy when a read-write disk is in use
    // by another machine (of any process), or a file error making the vsock
    // endpoint folder. Reads the guest profile of configuration.vmID.
    static std::shared_ptr<VirtualMachine> make(VirtualMachineConfiguration configuration);
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    const VirtualMachineConfiguration& configuration() const;
    VirtualMachineState state() const;
    // The machine's own queue, where delegate callbacks arrive.
    dispatch::Queue queue() const;

    bool canStart() const;
    bool canPause() const;
    bool canResume() const;
    bool canStop() const;
    bool canRequestStop() const;

    // stopped → starting → running after the guest's boot time. Fails from
    // any other state (state unchanged), or with an injected fault (state
    // error).
    void start(Completion completion);
    void start(const MacOSStartOptions& options, Completion completion);
    // running → pausing → paused; failure leaves the state unchanged.
    void pause(Completion completion);
    // paused → resuming → running; failure leaves paused.
    void resume(Completion completion);
    // Hard stop from running, paused, pausing, resuming, saving, restoring →
    // stopped. An injected failure leaves the state error.
    void stop(Completion completion);
    // Presses the power button: returns at once; the guest obeys later
    // (stopping, then stopped with guestDidStop) or never. Throws in a state
    // other than running, or with the fault "requestStop".
    void requestStop();
    // paused → saving → paused: writes one file at exactly `path` holding
    // the configuration's fingerprint. Faults "saveState" (disk full:
    // outOfDiskSpaceError()).
    void saveState(std::filesystem::path path, Completion completion);
    // A fresh stopped machine → restoring → paused. Fails with VZ 10002 and
    // a failure reason when the file is missing, damaged or of another
    // fingerprint; the state is stopped again (error for an injected fault).
    void restoreState(std::filesystem::path path, Completion completion);

    void setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate);

    // Called on the main queue after every change of state(). The token
    // withdraws the observer.
    std::shared_ptr<void> observeState(std::function<void(VirtualMachineState)> observer);

    // Devices, in configuration order.
    const std::vector<std::shared_ptr<NetworkDevice>>& networkDevices() const;
    const std::vector<std::shared_ptr<MemoryBalloonDevice>>& memoryBalloonDevices() const;
    const std::vector<std::shared_ptr<USBController>>& usbControllers() const;
    // One per socket device configuration, on its endpoint folder.
    const std::vector<std::shared_ptr<VirtioSocketDevice>>& socketDevices() const;
    // The first socket device's endpoint folder (none without one).
    std::optional<std::filesystem::path> socketEndpointFolder() const;

    // The current picture of the first display (its size; 1024×768 without
    // one), drawn from the configuration's label.
    FrameBuffer frame() const;
    FrameBuffer frame(int width, int height) const;
    // Whether the screen changes by itself: a guest that really runs draws
    // it, while the stand-in's frame is a fixed picture of the label.
    bool drawsItsOwnScreen() const;

    // The keyboard and pointing device take `events`, in order (the VM view
    // calls it; main queue). Dropped unless the machine runs. A guest that
    // really runs gets them; the simulated guest keeps the last ones for
    // tests (vz_testing.h).
    void sendInput(std::vector<InputEvent> events);

    // Stand-in hooks driving the guest (also from tests): the guest stops by
    // itself, or crashes with `error`. Only in running or paused.
    void simulateGuestShutdown();
    void simulateGuestCrash(platform::Error error);

    struct Impl;
    explicit VirtualMachine(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::vz
