/*
 * Builds a machine from its configuration and supplies the plumbing that its operations share:
 * state changes, timed work and callbacks. Construction runs from validation through disk locks
 * and the socket folder to the devices, and on to a QEMU engine when the guest profile asks for
 * one. What it opens goes into one Impl, whose life bounds the disk locks. Completions are posted
 * to the main queue and delegate calls to the machine's own queue, while state observers run on
 * the main queue. Deferred work holds the machine weakly, so a pending timer or callback doesn't
 * keep it alive.
 */
#include "platform/vz/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/uuid.h"
#include "platform/diskimages/disk_image.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/usb/usb.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using State = VirtualMachineState;
using detail::complete;

// Posts even when the caller is already on the main queue, so a caller can finish its own
// bookkeeping before the completion runs. An empty completion is accepted and dropped.
void detail::complete(Completion completion, std::optional<platform::Error> error)
{
    if (!completion) return;
    dispatch::Queue::main().post([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

std::string_view stateName(VirtualMachineState state)
{
    // There is no default case, so compilers that check enum switches can point out a state added
    // without a name. The fallback below serves only values outside the enum.
    switch (state) {
    case State::stopped: return "stopped";
    case State::running: return "running";
    case State::paused: return "paused";
    case State::error: return "error";
    case State::starting: return "starting";
    case State::pausing: return "pausing";
    case State::resuming: return "resuming";
    case State::stopping: return "stopping";
    case State::saving: return "saving";
    case State::restoring: return "restoring";
    }
    return "unknown";
}

// ----- The machine's state ------------------------------------------------------

void VirtualMachine::Impl::setState(State next)
{
    // The new state is stored before anyone is told, so an observer that reads state() doesn't see
    // the old one.
    state.store(next);
    std::vector<std::shared_ptr<std::function<void(State)>>> current;
    {
        std::lock_guard lock(observersMutex);
        // One pass both drops the observers whose tokens are gone and takes strong references to
        // the rest. With three observers and one token released, the list shrinks to two and those
        // two are called.
        std::erase_if(observers, [&](const auto& weak) {
            auto observer = weak.lock();
            if (!observer) return true;
            current.push_back(std::move(observer));
            return false;
        });
    }
    // The calls run after the lock is released, because an observer may itself call
    // observeState(), which takes the same non-recursive mutex.
    for (auto& observer : current) {
        // On the main queue observers run before setState() returns. From another thread they run
        // later and get the state captured here, which state() may have left by then.
        if (dispatch::isMainQueue()) (*observer)(next);
        else dispatch::Queue::main().post([observer, next] { (*observer)(next); });
    }
}

// Keeps what asyncAfter returns in guestWork, so this work stays tied to the guest's run;
// operation() below keeps no such handle for its work.
void VirtualMachine::Impl::after(dispatch::Duration delay, std::function<void(VirtualMachine&)> work)
{
    std::weak_ptr<VirtualMachine> weak = self;
    guestWork.push_back(dispatch::asyncAfter(dispatch::Queue::main(), delay, [weak, work = std::move(work)] {
        if (auto machine = weak.lock()) work(*machine);
    }));
}

void VirtualMachine::Impl::operation(const std::string& name, dispatch::Duration base, std::function<void(VirtualMachine&)> work)
{
    std::weak_ptr<VirtualMachine> weak = self;
    // The latency is looked up now, when the operation begins, so a hook changed during the wait
    // doesn't move this deadline.
    dispatch::asyncAfter(dispatch::Queue::main(), base + detail::latency(name, &guest),
                         [weak, work = std::move(work)] {
                             if (auto machine = weak.lock()) work(*machine);
                         });
}

void VirtualMachine::Impl::toDelegate(std::function<void(VirtualMachineDelegate&, VirtualMachine&)> call)
{
    std::weak_ptr<VirtualMachine> weakMachine = self;
    // The delegate is picked here, not when the call runs: replacing it later doesn't redirect
    // calls already posted. Both pointers are locked on the queue, and the call is dropped if
    // either object is gone.
    std::weak_ptr<VirtualMachineDelegate> weakDelegate = delegate;
    queue.post([weakMachine, weakDelegate, call = std::move(call)] {
        auto machine = weakMachine.lock();
        auto target = weakDelegate.lock();
        if (machine && target) call(*target, *machine);
    });
}

// Considers the first serial port only. The pointer refers into the stored configuration, so it
// must not outlive the machine.
const FileHandleSerialAttachment* VirtualMachine::Impl::serial() const
{
    if (configuration.serialPorts.empty() || !configuration.serialPorts.front().attachment) return nullptr;
    return &*configuration.serialPorts.front().attachment;
}

// ----- Making a machine ------------------------------------------------------------


VirtualMachine::VirtualMachine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<VirtualMachine> VirtualMachine::make(VirtualMachineConfiguration configuration)
{
    // Validation comes before anything is opened or created, so a bad configuration leaves no lock
    // or folder behind.
    configuration.validate();
    if (auto fault = detail::takeFault("machine.make")) throw *fault;
    auto impl = std::make_unique<Impl>();
    impl->guest = guestProfile(configuration.vmID);

    // Read-write disks are locked for the machine's life, so a second machine
    // on the same disk fails instead of corrupting it. Our images are read
    // whole first (their block maps), so a damaged one is refused here, before
    // any guest is given it, with what to do about it.
    for (const auto& device : configuration.storageDevices) {
        const auto& attachment = device.attachment;
        if (!attachment) continue;
        const std::string name = attachment->path().filename().string();
        auto busy = [&](std::vector<platform::Error> causes) {
            return vzError(VZErrorCode::diskImageBusy, "The disk image \"" + name + "\" is in use by another virtual machine.",
                           {.recoverySuggestion = "Stop the other virtual machine that uses this disk, then try again.",
                            .underlyingErrors = std::move(causes)});
        };
        // A stack is checked layer by layer, read-only or not, and the error names the layer that
        // failed rather than the attachment.
        if (const auto& stack = attachment->stack()) {
            for (const auto& layer : stack->layers()) {
                try {
                    layer->verifyBlockMap();
                } catch (const platform::Error& error) {
                    throw diskImageOpenError(layer->path().filename().string(), error);
                }
            }
            continue;
        }
        // A read-only disk takes no lock here, so several machines can share it.
        if (attachment->isReadOnly()) continue;
        if (attachment->isDiskImage()) {
            try {
                auto image = platform::DiskImage::open(attachment->path(), platform::DiskImageAccess::readWrite);
                image->verifyBlockMap();
                // Keeping the image open in the Impl is what holds it for the machine's life. If a
                // later disk fails, destroying the Impl lets go of the ones already taken.
                impl->openedImages.push_back(std::move(image));
            } catch (const platform::Error& error) {
                if (error.is(platform::DiskImageErrorCode::busy)) throw busy({error});
                throw diskImageOpenError(name, error);
            }
            continue;
        }
        // O_CLOEXEC matters for the lock as well: an flock belongs to the open file description,
        // so a child program that inherited the descriptor could keep the disk locked after the
        // machine is gone.
        platform::UniqueFd fd(::open(attachment->path().c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) throw platform::FileError::fromErrno(errno, attachment->path(), "open");
        // LOCK_NB fails at once instead of blocking until the other machine ends. Two separate
        // opens conflict even within one process, so a second machine made here is refused too.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            throw busy({platform::Error::posix(errno, "The disk image is locked.")});
        }
        impl->rawDiskLocks.push_back(std::move(fd));
    }

    if (!configuration.socketDevices.empty()) {
        fs::path folder = configuration.socketDevices.front().endpointFolder;
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw platform::FileError::fromErrno(error.value(), folder, "create");
        ::chmod(folder.c_str(), 0700);
        // Recorded only once the folder exists, since the destructor deletes whatever path is
        // stored here. The mode set above limits the folder to its owner whatever the umask was.
        impl->endpointFolder = folder;
        for (const auto& socket : configuration.socketDevices) {
            impl->socketDevices.push_back(std::make_shared<VirtioSocketDevice>(socket.endpointFolder));
        }
    }
    for (const auto& balloon : configuration.memoryBalloonDevices) {
        (void)balloon;
        impl->balloons.push_back(std::make_shared<MemoryBalloonDevice>(configuration.memorySize));
    }
    // The parameter is moved from here on; later steps must read the configuration through the
    // Impl.
    impl->configuration = std::move(configuration);

    auto machine = std::make_shared<VirtualMachine>(std::move(impl));
    auto& self = machine->impl();
    // The weak self reference can be set only once a shared_ptr owns the machine, and after(),
    // operation() and toDelegate() depend on it.
    self.self = machine;
    std::size_t index = 0;
    for (const auto& device : self.configuration.networkDevices) {
        auto networkDevice = std::make_shared<NetworkDevice>(machine, index++, device.macAddress, device.attachment);
        self.networkDevices.push_back(std::move(networkDevice));
    }
    for (std::size_t i = 0; i < self.configuration.usbControllers.size(); ++i) {
        auto controllerImpl = std::make_unique<USBController::Impl>();
        self.usbControllers.push_back(std::make_shared<USBController>(std::move(controllerImpl)));
    }
    for (const auto& controller : self.usbControllers) controller->impl().attachTo(machine, controller);
    // A macOS configuration always runs simulated.
    if (self.guest.qemu && !(self.configuration.platform && self.configuration.platform->mac)) {
        self.qemu = std::make_unique<QEMUEngine>(machine, *self.guest.qemu);
        // The machine owns the balloon, so a strong capture in its handler would form a cycle and
        // the machine would never be destroyed.
        std::weak_ptr<VirtualMachine> weak = machine;
        for (const auto& balloon : self.balloons) {
            balloon->onTargetChange([weak](std::uint64_t bytes) {
                if (auto owner = weak.lock(); owner && owner->impl().qemu) owner->impl().qemu->setBalloonTarget(bytes);
            });
        }
    }
    return machine;
}

// The engine goes first, then the guest's remaining work is ended, and only then is the endpoint
// folder removed, with everything in it. Removal errors are ignored, because a destructor must not
// throw.
VirtualMachine::~VirtualMachine()
{
    impl_->qemu.reset();
    impl_->guestHalted();
    if (impl_->endpointFolder) {
        std::error_code error;
        fs::remove_all(*impl_->endpointFolder, error);
    }
}

const VirtualMachineConfiguration& VirtualMachine::configuration() const { return impl_->configuration; }
VirtualMachineState VirtualMachine::state() const { return impl_->state.load(); }
dispatch::Queue VirtualMachine::queue() const { return impl_->queue; }

// In starting, stopping and error all five of these queries return false.
bool VirtualMachine::canStart() const { return state() == State::stopped; }
bool VirtualMachine::canPause() const { return state() == State::running; }
bool VirtualMachine::canResume() const { return state() == State::paused; }
bool VirtualMachine::canRequestStop() const { return state() == State::running; }
bool VirtualMachine::canStop() const
{
    switch (state()) {
    case State::running:
    case State::paused:
    case State::pausing:
    case State::resuming:
    case State::saving:
    case State::restoring:
        return true;
    default:
        return false;
    }
}

void VirtualMachine::setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate) { impl_->delegate = std::move(delegate); }

std::shared_ptr<void> VirtualMachine::observeState(std::function<void(VirtualMachineState)> observer)
{
    // The list keeps only a weak reference, so the caller must hold the token: discarding the
    // result ends the observation at once. The observer isn't called with the current state.
    auto token = std::make_shared<std::function<void(State)>>(std::move(observer));
    std::lock_guard lock(impl_->observersMutex);
    impl_->observers.push_back(token);
    return token;
}

const std::vector<std::shared_ptr<NetworkDevice>>& VirtualMachine::networkDevices() const { return impl_->networkDevices; }
const std::vector<std::shared_ptr<MemoryBalloonDevice>>& VirtualMachine::memoryBalloonDevices() const { return impl_->balloons; }
const std::vector<std::shared_ptr<USBController>>& VirtualMachine::usbControllers() const { return impl_->usbControllers; }
const std::vector<std::shared_ptr<VirtioSocketDevice>>& VirtualMachine::socketDevices() const { return impl_->socketDevices; }
std::optional<fs::path> VirtualMachine::socketEndpointFolder() const { return impl_->endpointFolder; }

FrameBuffer VirtualMachine::frame() const
{
    // Takes the size from the first graphics device that has a display, skipping devices without
    // one.
    for (const auto& device : impl_->configuration.graphicsDevices) {
        if (!device.displays.empty()) {
            return frame(static_cast<int>(device.displays.front().widthInPixels),
                         static_cast<int>(device.displays.front().heightInPixels));
        }
    }
    return frame(1024, 768);
}

FrameBuffer VirtualMachine::frame(int width, int height) const
{
    // A guest that really runs shows its own screen.
    if (impl_->qemu) {
        // The engine's picture is returned as it is, so its size may differ from the one asked
        // for. When the engine has none yet, the drawn picture of the label stands in.
        if (auto screen = impl_->qemu->frame()) return std::move(*screen);
    }
    return renderFrame(impl_->configuration.label, width, height);
}

bool VirtualMachine::drawsItsOwnScreen() const { return impl_->qemu != nullptr; }

}  // namespace corvane::vz

namespace corvane::vz {

// The options are stored only after every check passes, so a throw leaves the earlier provisioning
// in place.
void MacOSStartOptions::setProvisioning(Provisioning provisioning) {
    if (auto fault = detail::takeFault("provisioning")) throw *fault;
    const std::string& name = provisioning.userName;
    // The emptiness test must come first, as it keeps name[0] from being judged on an empty name.
    // "_dev.1" passes, while "1dev" fails on its first character and "dEv" in the loop below.
    bool validName = !name.empty() && name.size() <= 32 &&
                     ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
    for (char c : name)
        validName = validName && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                                  c == '.');
    if (!validName)
        throw vzError(VZErrorCode::invalidVirtualMachineConfiguration,
                      "The guest user name must be 1 to 32 lowercase letters, digits, \"_\", \"-\" or \".\", "
                      "starting with a letter or \"_\".");
    if (provisioning.fullName.empty())
        throw vzError(VZErrorCode::invalidVirtualMachineConfiguration, "The guest account needs a full name.");
    if (provisioning.password.empty())
        throw vzError(VZErrorCode::invalidVirtualMachineConfiguration, "The guest account needs a password.");
    // `name` refers into the object moved here, so it must not be read after this line.
    provisioning_ = std::move(provisioning);
}

}  // namespace corvane::vz
