// USB mass storage of a machine that really runs: the discs it started with
// (an installer disc) and the sticks plugged in while it runs, as qemu's
// `usb-storage` on the xHCI controller. A stick's raw file reaches qemu by
// descriptor (add-fd, then a block node on /dev/fdset/N); one of our images
// through an NBD export of its own. Unplugging is device_del, which qemu
// does at once for a USB device (DEVICE_DELETED), then the node and the
// descriptors go.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/nbd_server.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/qemu_engine.h"
#include "platform/vz/qemu_process.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Descriptor sets of plugged sticks start here (the disks' sets are 1..N,
// the firmware's flash 1000).
constexpr int kFirstUSBSet = 2000;

platform::Error usbError(const std::string& description, const std::string& reason)
{
    return vzError(VZErrorCode::internalError, description,
                   {.failureReason = reason, .recoverySuggestion = "Check the disk image, then try again."});
}

}  // namespace

// Gives the discs qemu was started with the same entries that attachUSB makes, so that detachUSB
// finds them. Their entries get a device name but no node and no export, and detaching one
// therefore ends with device_del.
void QEMUEngine::adoptStartedUSB()
{
    auto machine = machine_.lock();
    if (!machine) return;
    auto& impl = machine->impl();
    if (impl.usbControllers.empty()) return;
    const auto& controller = impl.usbControllers.front();
    std::size_t index = 0;
    for (const auto& device : impl.configuration.storageDevices) {
        // The index must follow the numbering of qemu's disk names: it counts storage devices of
        // every kind, but only those with an attachment. A disk, a device without an attachment
        // and a USB disc give the disc index 1, hence disk1-device.
        if (!device.attachment) continue;
        if (device.kind == StorageDeviceConfiguration::Kind::usbMassStorage) {
            auto stick = makeUSBMassStorageDevice({device.attachment});
            auto plugged = std::make_shared<PluggedUSB>();
            plugged->device = fmt::format("disk{}-device", index);
            plugged_[stick] = plugged;
            controller->impl().adopt(controller, stick);
        }
        ++index;
    }
}

// Empties the map in one go, without asking qemu to let go of the devices: each controller forgets
// its device, and each export stops serving.
void QEMUEngine::releaseUSB()
{
    auto machine = machine_.lock();
    for (auto& [device, plugged] : plugged_) {
        if (auto controller = device->usbController()) controller->impl().forget(device);
        if (plugged->export_) plugged->export_->stop();
    }
    plugged_.clear();
}

void QEMUEngine::attachUSB(std::shared_ptr<USBDevice> device, Completion completion)
{
    auto raw = process_;
    const auto attachment = device->attachment();
    // Checked before a number is taken or a file opened, so a refusal here leaves nothing to undo.
    if (!raw || !raw->qmp || !attachment) {
        return finish(std::move(completion), usbError("The USB device couldn't be attached.", "qemu doesn't run."));
    }
    auto plugged = std::make_shared<PluggedUSB>();
    // One number names everything of this stick: 3 gives usb3-device, usb3 and, for a raw file,
    // set 2003. A failed attempt uses its number up, so a later stick can't meet leftovers under
    // its own names.
    const int number = nextUSB_++;
    plugged->device = fmt::format("usb{}-device", number);
    plugged->node = fmt::format("usb{}", number);
    Json file;
    auto descriptors = std::make_shared<std::vector<platform::UniqueFd>>();
    try {
        std::shared_ptr<platform::DiskImageStack> stack = attachment->stack();
        // An attachment that already has an open stack is served from it; a disk image without one
        // is opened here, and anything else is handed over as a raw file.
        if (!stack && attachment->isDiskImage()) {
            stack = std::make_shared<platform::DiskImageStack>(platform::DiskImage::open(
                attachment->path(), attachment->isReadOnly() ? platform::DiskImageAccess::readOnly : platform::DiskImageAccess::readWrite));
        }
        if (stack) {
            // The export's socket in a folder of its own, gone once qemu connected.
            const char* tmp = std::getenv("TMPDIR");
            std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-usb-XXXXXX";
            // mkdtemp replaces the X's in the string itself, so `folder` names the real folder
            // from here on.
            if (!::mkdtemp(folder.data())) throw platform::FileError::fromErrno(errno, folder, "create");
            // The server is made before qemu hears of it, since blockdev-add below makes qemu
            // connect to this socket. The export carries the node's name, and both sides must
            // agree on it.
            plugged->export_ = std::make_unique<platform::NBDServer>(stack, fs::path(folder) / "usb.sock", plugged->node);
            file = {{"driver", "nbd"}, {"server", {{"type", "unix"}, {"path", (fs::path(folder) / "usb.sock").string()}}},
                    {"export", plugged->node}};
        } else {
            // qemu picks from a set the descriptor whose access mode fits the way it opens the
            // file. A writable stick therefore brings one for reading and one for both, a
            // read-only stick just the first.
            for (int mode : {O_RDONLY, O_RDWR}) {
                if (mode == O_RDWR && attachment->isReadOnly()) continue;
                platform::UniqueFd fd(::open(attachment->path().c_str(), mode | O_CLOEXEC));
                if (!fd) throw platform::FileError::fromErrno(errno, attachment->path(), "open");
                descriptors->push_back(std::move(fd));
            }
            // Set for raw files only; the later steps take a number of 0 or more as the sign that
            // there is a set to remove.
            plugged->descriptorSet = kFirstUSBSet + number;
            file = {{"driver", "file"}, {"filename", fmt::format("/dev/fdset/{}", plugged->descriptorSet)}};
        }
    } catch (const platform::Error& error) {
        // Nothing has reached qemu yet, and the descriptors and the export go with their owners,
        // so the error is simply passed on.
        return finish(std::move(completion), error);
    }
    // The monitor's commands wait for their answers, so they run in work(); plugged_ is changed
    // only in the block posted to the main queue.
    work([this, raw, device, plugged, file, descriptors, readOnly = attachment->isReadOnly(),
          completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            // Each command refers to what the one before it made: the node opens the set, and the
            // device uses the node.
            for (const auto& fd : *descriptors) raw->qmp->execute("add-fd", {{"fdset-id", plugged->descriptorSet}}, 10s, fd.get());
            raw->qmp->execute("blockdev-add", {{"driver", "raw"}, {"node-name", plugged->node}, {"read-only", readOnly}, {"file", file}});
            raw->qmp->execute("device_add", {{"driver", "usb-storage"}, {"bus", "usb0.0"}, {"drive", plugged->node},
                                             {"id", plugged->device}, {"removable", true}});
        } catch (const platform::Error& failure) {
            error = usbError("The USB device couldn't be attached.", failure.localizedDescription());
            // Undone in reverse order, the node before the set it has open. Each step has its own
            // try, because the failure may have come before the node existed, and the set must
            // still be removed then.
            try {
                raw->qmp->execute("blockdev-del", {{"node-name", plugged->node}});
            } catch (const platform::Error&) {
            }
            if (plugged->descriptorSet >= 0) {
                try {
                    raw->qmp->execute("remove-fd", {{"fdset-id", plugged->descriptorSet}});
                } catch (const platform::Error&) {
                }
            }
        }
        // qemu holds its own copies of the descriptors, and is connected to
        // the export: the socket's folder goes.
        descriptors->clear();
        if (plugged->export_) {
            std::error_code ignored;
            fs::remove_all(fs::path(plugged->export_->socketPath()).parent_path(), ignored);
        }
        dispatch::Queue::main().post([this, weak = machine_, device, plugged, error, completion = std::move(completion)]() mutable {
            // With the machine gone, `this` isn't touched, and the completion isn't called.
            if (!weak.lock()) return;
            // Only a stick that qemu accepted enters the map, so detachUSB can't find a
            // half-attached one.
            if (!error) plugged_[device] = plugged;
            else if (plugged->export_) plugged->export_->stop();
            finish(std::move(completion), error);
        });
    });
}

void QEMUEngine::detachUSB(std::shared_ptr<USBDevice> device, Completion completion)
{
    auto raw = process_;
    const auto found = plugged_.find(device);
    if (!raw || !raw->qmp || found == plugged_.end()) {
        return finish(std::move(completion), usbError("The USB device couldn't be detached.", "qemu doesn't hold it."));
    }
    auto plugged = found->second;
    work([this, raw, device, plugged, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            raw->qmp->execute("device_del", {{"id", plugged->device}});
            // The answer to device_del only says that the request was taken; the deletion is told
            // by an event. One that came before this lock is already in deletedDevices, so the
            // wait ends at once instead of missing it.
            std::unique_lock lock(raw->mutex);
            // An exited qemu counts as having let go, and the wait then ends without an error.
            if (!raw->changed.wait_for(lock, 10s, [&] { return raw->exited || raw->deletedDevices.contains(plugged->device); }))
                throw usbError("The USB device couldn't be detached.", "qemu didn't let go of it within 10 seconds.");
            raw->deletedDevices.erase(plugged->device);
        } catch (const platform::Error& failure) {
            error = failure;
        }
        // A disc from the start has no node name here, so there is nothing more to remove for it.
        if (!error && !plugged->node.empty()) {
            try {
                raw->qmp->execute("blockdev-del", {{"node-name", plugged->node}});
                if (plugged->descriptorSet >= 0) raw->qmp->execute("remove-fd", {{"fdset-id", plugged->descriptorSet}});
            } catch (const platform::Error&) {
                // The device is gone; what qemu keeps of its node goes with qemu.
            }
        }
        dispatch::Queue::main().post([this, weak = machine_, device, plugged, error, completion = std::move(completion)]() mutable {
            if (!weak.lock()) return;
            // After a failure the entry and its export stay: qemu may still be reading from the
            // stick, and detaching can be tried again.
            if (!error) {
                plugged_.erase(device);
                if (plugged->export_) plugged->export_->stop();
            }
            finish(std::move(completion), error);
        });
    });
}

}  // namespace corvane::vz
