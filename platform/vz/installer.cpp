/*
 * Plays out a macOS installation on timers: it loads the restore image, reports scripted progress
 * on the main queue, then stamps the image's build onto a disk and completes. The script is a
 * process-wide setting behind its own mutex, and each install works from a copy. Progress values
 * reach observers through an object with a separate lock.
 */
#include "platform/vz/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/dispatch/queue.h"
#include "platform/vz/configuration.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine.h"
#include "platform/vz/restore_image.h"

namespace corvane::vz {

namespace {

std::mutex gScriptMutex;
std::optional<installer_testing::Script> gScript;

installer_testing::Script currentScript() {
    std::lock_guard lock(gScriptMutex);
    return gScript.value_or(installer_testing::Script{});
}

// The image's build at the start of a raw boot disk: what the guest would
// find installed. Disks of our own image format are left as they are.
void writeBuild(const VirtualMachineConfiguration& configuration, const std::string& build) {
    // Stops at the first attached, writable disk without a stack, even if opening it fails; later
    // disks aren't tried. Without O_CREAT a missing file stays missing.
    for (const auto& device : configuration.storageDevices) {
        if (!device.attachment || device.attachment->stack() || device.attachment->isReadOnly()) continue;
        const int fd = ::open(device.attachment->path().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // Build "22A380" gives 16 bytes, newline included, written over the start of the disk; the
        // bytes after them stay.
        const std::string stamp = "CVZMACOS " + build + "\n";
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, stamp.data(), stamp.size(), 0);
        ::close(fd);
        return;
    }
}

}  // namespace

double InstallationProgressObject::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    return fraction_;
}

// The list keeps only a weak pointer, so the returned token is what keeps the observer alive:
// dropping it ends the observation.
InstallationProgressObject::Token InstallationProgressObject::observeFractionCompleted(Observer observer) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    std::lock_guard lock(mutex_);
    observers_.push_back(shared);
    return shared;
}

void InstallationProgressObject::setFractionCompleted(double value) {
    std::vector<std::weak_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        if (value == fraction_) return;
        fraction_ = value;
        std::erase_if(observers_, [](const std::weak_ptr<Observer>& weak) { return weak.expired(); });
        // Copied so that observers run with the mutex released; one that reads the fraction or
        // adds an observer would otherwise deadlock.
        observers = observers_;
    }
    // Told at once, on the installer's queue, so every change is heard
    // before the completion that follows it; an observation that has ended
    // hears nothing.
    for (auto& weak : observers)
        if (auto observer = weak.lock()) (*observer)(value);
}

MacOSInstaller::MacOSInstaller(std::shared_ptr<VirtualMachine> machine, std::filesystem::path restoreImageURL)
    : machine_(std::move(machine)), image_(std::move(restoreImageURL)) {}

void MacOSInstaller::install(std::function<void(std::optional<platform::Error>)> completion) {
    // Early errors are posted too, so the completion never runs inside install().
    auto finish = [completion](std::optional<platform::Error> error) {
        dispatch::Queue::main().post([completion, error] { completion(error); });
    };
    if (started_) {
        finish(vzError(VZErrorCode::invalidVirtualMachineState, "The installation has already started."));
        return;
    }
    // Set before the checks below, so an attempt that fails there also uses up this installer.
    started_ = true;
    const auto& configuration = machine_->configuration();
    if (!configuration.platform || !configuration.platform->mac) {
        finish(vzError(VZErrorCode::invalidVirtualMachineConfiguration,
                       "macOS can only be installed into a virtual machine with a Mac platform."));
        return;
    }
    std::shared_ptr<MacOSRestoreImage> image;
    try {
        image = MacOSRestoreImage::loadNow(image_);
    } catch (const platform::Error& error) {
        finish(error);
        return;
    }
    const auto script = currentScript();
    const std::size_t steps = script.reports.size();
    // Capped at the number of reports, so the loop can't index past them.
    const std::size_t reports = script.failure ? std::min(script.failAfterReports, steps) : steps;
    auto progress = progress_;
    auto machine = machine_;
    // Four reports over 200 ms come at 50, 100, 150 and 200; failing after two ends it at 100.
    // With no reports there is no division by zero, and a scripted failure comes without delay.
    const auto slice = steps == 0 ? script.duration : script.duration / static_cast<long>(steps);
    for (std::size_t i = 0; i < reports; ++i)
        dispatch::asyncAfter(dispatch::Queue::main(), slice * static_cast<long>(i + 1),
                             [progress, value = script.reports[i]] { progress->setFractionCompleted(value); });
    const auto end = script.failure ? slice * static_cast<long>(reports) : script.duration;
    dispatch::asyncAfter(dispatch::Queue::main(), end, [machine, image, script, completion] {
        if (script.failure) {
            completion(script.failure);
            return;
        }
        // Stamped before the completion, which can therefore already read the build from the disk.
        writeBuild(machine->configuration(), image->buildVersion());
        completion(std::nullopt);
    });
}

namespace installer_testing {

void setScript(std::optional<Script> script) {
    std::lock_guard lock(gScriptMutex);
    gScript = std::move(script);
}

}  // namespace installer_testing

}  // namespace corvane::vz
