// A machine's devices: network adapters, memory balloons, USB controllers,
// keyboard and pointing device.
#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/usb/usb.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/machine_impl.h"

namespace corvane::vz {

using State = VirtualMachineState;
using detail::complete;

// ----- Devices -----------------------------------------------------------------------

NetworkDevice::NetworkDevice(std::weak_ptr<VirtualMachine> machine, std::size_t index, MACAddress mac,
                             std::optional<NetworkDeviceAttachment> attachment)
    : machine_(std::move(machine)), index_(index), macAddress_(mac), attachment_(std::move(attachment))
{
    // Watching begins in the constructor, so an adapter that is created with a vmnet attachment
    // reacts to a lost network just as one attached later through setAttachment does.
    watch();
}

NetworkDevice::~NetworkDevice() = default;

// Replaces the attachment or, given none, disconnects the adapter. The fault check comes before
// the assignment, so a throw leaves both the old attachment and its watch in place. After the
// assignment, watch() must run again, because the old watch belongs to the previous network.
void NetworkDevice::setAttachment(std::optional<NetworkDeviceAttachment> attachment)
{
    // An injected fault leaves the adapter as it was.
    auto machine = machine_.lock();
    // The guest pointer points into the machine's Impl and stays valid because the local `machine`
    // holds a strong reference for the whole call. It is null once the machine is gone.
    const GuestProfile* guest = machine ? &machine->impl().guest : nullptr;
    if (auto fault = detail::takeFault(attachment ? "network.attach" : "network.disconnect", guest)) throw *fault;
    attachment_ = std::move(attachment);
    watch();
}

// A vmnet attachment is watched: when its network goes away the attachment
// becomes none and the machine's delegate hears of it.
void NetworkDevice::watch()
{
    // The old watch is dropped before the early return, so clearing the attachment or switching to
    // another kind also ends the watch on the earlier network.
    disconnectWatch_.reset();
    if (!attachment_ || attachment_->kind != NetworkDeviceAttachment::Kind::vmnet || !attachment_->network) return;
    // The callback captures a weak machine and an index instead of `this`. It neither keeps the
    // machine alive nor touches an adapter that has been destroyed, and it looks the adapter up
    // afresh when it runs.
    std::weak_ptr<VirtualMachine> weakMachine = machine_;
    const std::size_t index = index_;
    try {
        attachment_->network->attachPort(macAddress_.string());
    } catch (const std::exception&) {
        // Only the host's interface listing misses the port.
    }
    // The generation is remembered so that the callback can tell the network it was registered for
    // from one attached since.
    const std::string generation = attachment_->network->generation();
    disconnectWatch_ = attachment_->network->onDisconnect(dispatch::Queue::main(), [weakMachine, index, generation] {
        auto machine = weakMachine.lock();
        if (!machine || index >= machine->networkDevices().size()) return;
        auto device = machine->networkDevices()[index];
        const auto& current = device->attachment();
        // A late notice must not clear a newer attachment. If the adapter moved from generation A
        // to B before this ran, the captured A differs from B and nothing happens.
        if (!current || !current->network || current->network->generation() != generation) return;
        // The attachment is cleared whatever the machine's state, while the delegate hears of it
        // only if the machine is neither stopped nor in error.
        device->attachment_.reset();
        device->disconnectWatch_.reset();
        State state = machine->state();
        if (state == State::stopped || state == State::error) return;
        platform::Error error = vzError(VZErrorCode::networkError, "The network attachment was disconnected.",
                                        {.recoverySuggestion = "Attach the network device to another network."});
        // The lambda holds the device by shared pointer, so the reference passed to the delegate
        // stays valid until the call has been made.
        machine->impl().toDelegate([device, error](VirtualMachineDelegate& delegate, VirtualMachine& m) {
            delegate.networkDeviceAttachmentWasDisconnected(m, *device, error);
        });
    });
}

// Clamps the request to the allowed range, then rounds it down to a whole MiB. A clamped 5,000,000
// bytes, for instance, becomes 4 MiB, or 4,194,304 bytes. The handler `changed_`, if set, is
// called with the rounded value after every request, even when the target stays the same.
void MemoryBalloonDevice::setTargetVirtualMachineMemorySize(std::uint64_t bytes)
{
    constexpr std::uint64_t kMiB = 1024ull * 1024;
    // Taking the smaller of the two keeps the lower bound at or below `memorySize_`, which
    // std::clamp requires. A machine configured with less than the general minimum gets its own
    // size as both bounds.
    const std::uint64_t minimum = std::min(VirtualMachineConfiguration::minimumAllowedMemorySize(), memorySize_);
    bytes = std::clamp(bytes, minimum, memorySize_);
    target_ = bytes / kMiB * kMiB;
    if (changed_) changed_(target_);
}

USBDevice::USBDevice(Kind kind, std::string uuid, std::uint64_t registryID,
                     std::shared_ptr<DiskImageStorageDeviceAttachment> attachment)
    : kind_(kind), uuid_(std::move(uuid)), registryID_(registryID), attachment_(std::move(attachment))
{
}

std::string_view USBDevice::kindName() const { return kind_ == Kind::massStorage ? "massStorage" : "VZUSBPassthroughDevice"; }

// A fresh random UUID is drawn on each call, so two devices made from one configuration have
// separate identities while sharing its attachment. The registry ID is 0 because no host accessory
// stands behind a disk image.
std::shared_ptr<USBDevice> makeUSBMassStorageDevice(const USBMassStorageDeviceConfiguration& configuration)
{
    return std::make_shared<USBDevice>(USBDevice::Kind::massStorage, UUID::random().string(), 0, configuration.attachment);
}

// Throws instead of using a completion. The accessory can still be unplugged between this check
// and the attach, which is why USBController::attach looks up the registry entry again.
std::shared_ptr<USBDevice> makeUSBPassthroughDevice(const USBPassthroughDeviceConfiguration& configuration)
{
    if (auto fault = detail::takeFault("usb.makePassthrough")) throw *fault;
    if (!usb::registryEntryExists(configuration.registryID)) {
        throw vzError(VZErrorCode::usbDeviceNotFound, "The USB accessory is no longer connected to this Mac.",
                      {.recoverySuggestion = "Connect the accessory again, then try again."});
    }
    return std::make_shared<USBDevice>(USBDevice::Kind::passthrough, configuration.uuid, configuration.registryID, nullptr);
}

// ----- USB controller ------------------------------------------------------------------

void USBController::Impl::attachTo(const std::shared_ptr<VirtualMachine>& owner,
                                   const std::shared_ptr<USBController>& controller)
{
    machine = owner;
    std::weak_ptr<USBController> weak = controller;
    // The observer only posts to the main queue, where `devices` is changed. It holds the
    // controller weakly, because the controller's Impl keeps the observation in `removals` and a
    // strong capture would form a cycle.
    removals = usb::AccessoryManager::shared().observeRemovals([weak](std::uint64_t registryID) {
        dispatch::Queue::main().post([weak, registryID] {
            auto self = weak.lock();
            if (!self) return;
            auto& impl = self->impl();
            std::shared_ptr<USBDevice> lost;
            // `lost` is captured by reference and serves two purposes: it limits the removal to
            // the first match, and it keeps the device alive after it has left the list.
            std::erase_if(impl.devices, [&](const std::shared_ptr<USBDevice>& device) {
                if (lost || device->kind() != USBDevice::Kind::passthrough || device->registryID() != registryID) {
                    return false;
                }
                lost = device;
                return true;
            });
            // An accessory that isn't in this controller's list ends here, without a call to the
            // delegate.
            if (!lost) return;
            // Clearing the back reference makes usbController() empty, which attach() requires
            // before it accepts a device again.
            lost->controller_.reset();
            auto owner = impl.machine.lock();
            if (!owner) return;
            std::weak_ptr<USBControllerDelegate> weakDelegate = impl.delegate;
            // The delegate is called on the machine's own queue, not the main one. Controller and
            // delegate are locked again there, since either may have gone in the meantime.
            owner->queue().post([weak, weakDelegate, lost] {
                auto controller = weak.lock();
                auto target = weakDelegate.lock();
                if (controller && target) target->usbPassthroughDeviceDidDisconnect(*controller, *lost);
            });
        });
    });
}

void USBController::Impl::adopt(const std::shared_ptr<USBController>& controller, std::shared_ptr<USBDevice> device)
{
    // The back reference is set first, because the next line moves `device` away.
    device->controller_ = controller;
    devices.push_back(std::move(device));
}

// Takes the device off by pointer identity. The reference must not be to an element of `devices`
// itself, since the erase moves and destroys elements before `device` is used again. The callback
// in detach() passes its own captured copy.
void USBController::Impl::forget(const std::shared_ptr<USBDevice>& device)
{
    std::erase(devices, device);
    device->controller_.reset();
}

USBController::USBController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
USBController::~USBController() = default;

std::vector<std::shared_ptr<USBDevice>> USBController::usbDevices() const { return impl_->devices; }

// Checks run in order: machine state, the device's own state, the host accessory, then an injected
// fault. Each refusal goes through the completion and leaves the device list untouched.
void USBController::attach(std::shared_ptr<USBDevice> device, Completion completion)
{
    dispatch::assertMainQueue();
    auto machine = impl_->machine.lock();
    if (!machine || (machine->state() != State::running && machine->state() != State::paused)) {
        return complete(std::move(completion),
                        invalidStateError("attach a USB device", machine ? stateName(machine->state()) : "stopped"));
    }
    if (!device || device->usbController()) {
        return complete(std::move(completion),
                        vzError(VZErrorCode::usbDeviceAlreadyAttached, "The USB device is already attached.",
                                {.recoverySuggestion = "Detach it first."}));
    }
    if (device->kind() == USBDevice::Kind::passthrough && !usb::registryEntryExists(device->registryID())) {
        return complete(std::move(completion),
                        vzError(VZErrorCode::usbDeviceNotFound, "The USB accessory is no longer connected to this Mac.",
                                {.recoverySuggestion = "Connect the accessory again, then try again."}));
    }
    if (auto fault = detail::takeFault("usb.attach", &machine->impl().guest)) return complete(std::move(completion), fault);
    // A guest that really runs gets the disk as a USB stick on its xHCI
    // controller; the device is the controller's once qemu has it.
    if (auto* engine = machine->impl().qemu.get(); engine && device->kind() == USBDevice::Kind::massStorage) {
        // The device joins the list only after the engine reports success. The completion runs
        // even if the controller has gone by then.
        return engine->attachUSB(device, [weak = weak_from_this(), device, completion = std::move(completion)](
                                             std::optional<platform::Error> error) mutable {
            auto self = weak.lock();
            if (!error && self) self->impl().adopt(self, device);
            complete(std::move(completion), std::move(error));
        });
    }
    device->controller_ = weak_from_this();
    impl_->devices.push_back(std::move(device));
    complete(std::move(completion), std::nullopt);
}

// Only a device in this controller's own list can be detached; a null one gets the same answer as
// an unknown one. Unlike attach(), this doesn't ask for a running or paused machine.
void USBController::detach(std::shared_ptr<USBDevice> device, Completion completion)
{
    dispatch::assertMainQueue();
    auto it = std::find(impl_->devices.begin(), impl_->devices.end(), device);
    if (!device || it == impl_->devices.end()) {
        return complete(std::move(completion),
                        vzError(VZErrorCode::usbDeviceNotFound, "The USB device isn't attached to this controller.",
                                {.recoverySuggestion = "Refresh the list of USB devices, then try again."}));
    }
    auto machine = impl_->machine.lock();
    if (auto fault = detail::takeFault("usb.detach", machine ? &machine->impl().guest : nullptr)) {
        return complete(std::move(completion), fault);
    }
    if (auto* engine = machine ? machine->impl().qemu.get() : nullptr; engine && device->kind() == USBDevice::Kind::massStorage) {
        return engine->detachUSB(device, [weak = weak_from_this(), device, completion = std::move(completion)](
                                             std::optional<platform::Error> error) mutable {
            auto self = weak.lock();
            // The engine answers later, when the list may have changed, so forget() searches again
            // instead of reusing the iterator found above.
            if (!error && self) self->impl().forget(device);
            complete(std::move(completion), std::move(error));
        });
    }
    // `it` is still valid here because nothing has changed the list since the search.
    impl_->devices.erase(it);
    device->controller_.reset();
    complete(std::move(completion), std::nullopt);
}

void USBController::setDelegate(std::weak_ptr<USBControllerDelegate> delegate) { impl_->delegate = std::move(delegate); }


// ----- Keyboard and pointing device ------------------------------------------

namespace {
// What the simulated guest keeps of its input for tests.
constexpr std::size_t kKeptInputEvents = 1024;
}  // namespace

// Input is dropped silently unless the machine is running. A real guest's events go to the engine;
// for the simulated guest they are appended to a bounded buffer.
void VirtualMachine::sendInput(std::vector<InputEvent> events)
{
    // A machine that doesn't run has no one to read its keyboard.
    if (events.empty() || impl_->state.load() != State::running) return;
    if (impl_->qemu) return impl_->qemu->sendInput(std::move(events));
    auto& kept = impl_->input;
    kept.insert(kept.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    // The oldest events go first. With 1000 kept and 100 new ones the size is 1100, so the first
    // 76 are erased and 1024 remain.
    if (kept.size() > kKeptInputEvents) kept.erase(kept.begin(), kept.end() - kKeptInputEvents);
}

namespace testing {

std::vector<InputEvent> takeInput(VirtualMachine& machine)
{
    // The exchange leaves the buffer empty, so a second call returns nothing until new input
    // arrives.
    return std::exchange(machine.impl().input, {});
}

}  // namespace testing

}  // namespace corvane::vz
