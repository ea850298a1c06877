/*
 * Carries one installation from refusal checks to the final callback, as a chain of steps that
 * share one heap-held job. install() checks the VM and loads the restore image, provision() writes
 * the new platform files to staging, validates a configuration against them and commits them,
 * runInstaller() starts the platform's installer, and endInstaller() settles the result. The
 * commit divides the failure paths: before it, discarding the staging is enough, while after it
 * the backup must be restored as well. Every path ends in the job's finish(), which calls the
 * completion.
 */
#include "runner/provisioning/macinstall/macos_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/configuration.h"
#include "platform/vz/identity.h"
#include "platform/vz/installer.h"
#include "platform/vz/machine.h"
#include "platform/vz/restore_image.h"
#include "runner/provisioning/macinstall/installation_progress.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_store.h"

namespace corvane::provisioning::macos_installer {

namespace fs = std::filesystem;
using runtime::VMError;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Holds the observer in a function-local static and returns it by reference, so the testing hook
// at the end and provision() work on the same object. Empty means that nobody is watching.
std::function<void(const vz::VirtualMachineConfiguration&)>& configurationObserver() {
    static std::function<void(const vz::VirtualMachineConfiguration&)> observer;
    return observer;
}

// The state of one run, passed along as a shared_ptr and captured by the callbacks, which keeps it
// alive between the asynchronous steps. The job owns the installer while the installer's
// completion handler captures the job; finish() breaks that circle by dropping the installer.
struct Installation {
    VMConfig config;
    fs::path ipsw;
    fs::path bundle, disk;
    PlatformFileSwap swap;
    std::shared_ptr<InstallationProgress> progress;
    Completion completion;
    std::shared_ptr<vz::VirtualMachine> machine;
    std::shared_ptr<vz::MacOSInstaller> installer;
    vz::InstallationProgressObject::Token observation;

    // Lets go of the observation, the machine and the installer before it calls the completion, so
    // the caller's code runs when the job no longer holds them. The completion is moved out first
    // and so cannot be called again: each path must call finish() once and then stop.
    void finish(std::optional<platform::Error> error) {
        observation.reset();
        machine.reset();
        installer.reset();
        auto done = std::move(completion);
        done(std::move(error));
    }
};

void warn(const std::string& text) { runtime::runtimeLog(runtime::LogLevel::warn, "Runtime", text); }

// Chooses NAT, the wanted interface, or a substitute, and never fails. With "en7" wanted and only
// en0 present it bridges through en0; with no interface at all it uses NAT. Both fallbacks are
// logged and also shown as the phase, which stays until runInstaller() sets the next one.
vz::NetworkDeviceAttachment networkAttachment(const VMConfig& config, InstallationProgress& progress) {
    if (!config.bridgedNetworking) return vz::NetworkDeviceAttachment::nat();
    const auto interfaces = vz::bridgedNetworkInterfaces();
    // Without a configured interface nothing can match, so bridging falls to the first one in the
    // list and the message names "(none)".
    for (const auto& interface : interfaces)
        if (config.bridgedInterface && interface.identifier == *config.bridgedInterface)
            return vz::NetworkDeviceAttachment::bridged(interface);
    if (!interfaces.empty()) {
        const std::string wanted = config.bridgedInterface.value_or("(none)");
        const std::string used = interfaces.front().identifier;
        warn("[Install] Bridged interface " + wanted + " unavailable; installing via " + used + ".");
        progress.setPhase("Bridged interface " + wanted + " is unavailable — installing via " + used + " instead…");
        return vz::NetworkDeviceAttachment::bridged(interfaces.front());
    }
    warn("[Install] No bridgeable interface available; installing with NAT.");
    progress.setPhase("No bridgeable interface available — installing with shared (NAT) networking instead…");
    return vz::NetworkDeviceAttachment::nat();
}

// The installation's machine; the platform's auxiliary storage is the
// staged one. Attaching the boot disk may throw.
vz::VirtualMachineConfiguration makeConfiguration(const Installation& job,
                                                  const vz::MacOSConfigurationRequirements& requirements,
                                                  const vz::MacMachineIdentifier& identifier,
                                                  std::shared_ptr<vz::MacAuxiliaryStorage> auxiliary) {
    const VMConfig& config = job.config;
    vz::VirtualMachineConfiguration c;
    c.vmID = config.id.lowercaseString();
    c.label = config.name;
    c.platform = vz::PlatformConfiguration{std::nullopt,
                                           vz::MacPlatformConfiguration{requirements.hardwareModel, identifier,
                                                                        std::move(auxiliary)}};
    c.bootLoader = vz::BootLoader{vz::BootLoader::Kind::macOS, nullptr, {}, {}};
    // The restore image's minimum wins over a smaller setting: 1 CPU asked with a minimum of 4
    // gives 4. The explicit long makes both arguments the same type, as std::max needs.
    c.cpuCount = std::max<long>(static_cast<long>(config.cpuCount), requirements.minimumSupportedCPUCount);
    // Limits the request before the multiplication, which could otherwise wrap around in 64 bits
    // and come out small. 2048 MB gives 2 GiB; 2^30 MB gives exactly 2^50 bytes, and anything
    // above stays at 2^50, so an absurd value is still absurd when the configuration is validated.
    const std::uint64_t asked = config.memoryMB > (std::uint64_t(1) << 30) ? (std::uint64_t(1) << 50)
                                                                            : config.memoryMB * kMiB;
    c.memorySize = std::max(asked, requirements.minimumSupportedMemorySize);

    vz::StorageDeviceConfiguration disk;
    // Any bus name other than "nvme" gets virtio.
    disk.kind = config.bootDiskBus == "nvme" ? vz::StorageDeviceConfiguration::Kind::nvmeController
                                             : vz::StorageDeviceConfiguration::Kind::virtioBlock;
    disk.attachment = vz::DiskImageStorageDeviceAttachment::fromFile(job.disk, false);
    c.storageDevices.push_back(std::move(disk));

    c.graphicsDevices.push_back(vz::GraphicsDeviceConfiguration{
        vz::GraphicsDeviceConfiguration::Kind::mac,
        {vz::GraphicsDisplay{static_cast<long>(config.displayWidth), static_cast<long>(config.displayHeight),
                             static_cast<long>(config.displayPPI)}}});
    // The Mac keyboard and trackpad depend on the settings, but the USB keyboard and pointer are
    // always added, so the machine has input devices whatever the settings say.
    if (config.macKeyboard) c.keyboards.push_back(vz::KeyboardKind::mac);
    c.keyboards.push_back(vz::KeyboardKind::usb);
    c.pointingDevices.push_back(vz::PointingDeviceKind::usbScreenCoordinate);
    if (config.trackpadDevice) c.pointingDevices.push_back(vz::PointingDeviceKind::macTrackpad);

    vz::NetworkDeviceConfiguration network;
    // An address that doesn't parse is replaced by a random one for this machine only; the VM's
    // own configuration is not changed.
    network.macAddress = vz::MACAddress::parse(config.macAddress).value_or(vz::MACAddress::randomLocallyAdministered());
    network.attachment = networkAttachment(config, *job.progress);
    c.networkDevices.push_back(std::move(network));

    if (config.entropyDevice) c.entropyDevices.emplace_back();
    c.audioDevices = runtime::makeSoundDevices(config);
    if (config.memoryBallooning) c.memoryBalloonDevices.emplace_back();

    // Keyed by tag, so when two folders carry the same tag the later one in the list replaces the
    // earlier.
    std::map<std::string, vz::SharedDirectory> shares;
    for (const auto& folder : config.sharedFolders) {
        std::error_code error;
        // The error_code form doesn't throw, and a path that cannot be examined counts as missing.
        if (!fs::exists(folder.hostPath, error)) continue;  // a folder that went away is left out
        shares[folder.tag] = vz::SharedDirectory{folder.hostPath, folder.readOnly};
    }
    // All folders go into one sharing device under the automount tag; with no folder left the
    // device is omitted.
    if (!shares.empty()) {
        vz::DirectorySharingDeviceConfiguration sharing;
        sharing.tag = std::string(vz::kMacOSGuestAutomountTag);
        sharing.share.kind = vz::DirectoryShare::Kind::multiple;
        sharing.share.directories = std::move(shares);
        c.directorySharingDevices.push_back(std::move(sharing));
    }

    if (config.serialConsole) {
        const fs::path log = job.bundle / "console.log";
        // O_APPEND keeps the output of earlier runs, and O_CLOEXEC keeps the descriptor out of
        // programs this process may start. If the log can't be opened, the installation goes on
        // without a serial port.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            vz::SerialPortConfiguration port;
            // From here the UniqueFd owns the descriptor, so nothing in this function closes it.
            port.attachment = vz::FileHandleSerialAttachment{nullptr, std::make_shared<platform::UniqueFd>(fd)};
            c.serialPorts.push_back(std::move(port));
        }
    }
    if (config.virtioSocket)
        c.socketDevices.push_back(
            vz::SocketDeviceConfiguration{platform::runSocketDirectory() / "vsock" / config.id.lowercaseString()});
    c.usbControllers.emplace_back();
    return c;
}

// Declared ahead because the installer's completion handler in runInstaller() calls it.
void endInstaller(const std::shared_ptr<Installation>& job, const std::optional<platform::Error>& error);

void runInstaller(const std::shared_ptr<Installation>& job, vz::VirtualMachineConfiguration configuration) {
    job->progress->setPhase("Installing macOS…");
    try {
        // The new platform files are already in the bundle at this point, so a machine that can't
        // be made means that the backup has to be put back, not just the staging removed.
        job->machine = vz::VirtualMachine::make(std::move(configuration));
    } catch (const platform::Error& error) {
        job->swap.restoreBackup();
        job->swap.discardStaging();
        job->finish(error);
        return;
    }
    job->installer = std::make_shared<vz::MacOSInstaller>(job->machine, job->ipsw);
    // A weak reference, so that a late fraction neither keeps the progress object alive nor
    // touches one that is gone.
    std::weak_ptr<InstallationProgress> weakProgress = job->progress;
    // The value is posted to the main queue because the progress object may be used only there. It
    // is clamped to the range 0 to 1, so a reported 1.7 is stored as 1.0.
    job->observation = job->installer->progress()->observeFractionCompleted([weakProgress](double value) {
        dispatch::Queue::main().post([weakProgress, value] {
            if (auto progress = weakProgress.lock()) progress->setFractionCompleted(std::clamp(value, 0.0, 1.0));
        });
    });
    job->installer->install([job](std::optional<platform::Error> error) {
        // Fractions reach the progress through the main queue; the end goes
        // the same way, behind them, so no fraction heard before the end can
        // arrive after it.
        dispatch::Queue::main().post([job, error = std::move(error)] { endInstaller(job, error); });
    });
}

// Runs on the main queue. An error restores the previous platform files and is wrapped as
// "underlying", unlike errors from the earlier steps, which are passed on as they are.
void endInstaller(const std::shared_ptr<Installation>& job, const std::optional<platform::Error>& error) {
    if (error) {
        job->swap.restoreBackup();
        job->observation.reset();
        job->swap.discardStaging();
        job->finish(VMError::underlying(*error));
        return;
    }
    // The backup is removed only here, after the installer has reported success; until then each
    // failure after the commit can still go back to it.
    job->swap.removeInstallFolder("-backup");
    job->progress->setPhase("Finalizing…");
    // Marked complete before finish(), so the completion callback already sees isComplete() as
    // true.
    job->progress->markComplete();
    job->observation.reset();
    job->swap.discardStaging();
    job->finish(std::nullopt);
}

// Prepares the new platform files beside the old ones and swaps them in only when a configuration
// that uses them has passed validation. The configuration is then pointed at the files in their
// final place and validated a second time.
void provision(const std::shared_ptr<Installation>& job, const vz::MacOSConfigurationRequirements& requirements) {
    job->progress->setPhase("Provisioning platform…");
    try {
        job->swap.prepareStaging();
    } catch (const platform::Error& error) {
        job->finish(error);
        return;
    }
    const fs::path staging = job->swap.stagingURL();
    const auto& names = job->swap.names();  // hardware model, machine identifier, auxiliary storage
    // Declared outside the try blocks because it is built in one, adjusted in another and handed
    // over after both.
    vz::VirtualMachineConfiguration configuration;
    const auto identifier = vz::MacMachineIdentifier::make();
    try {
        platform::writeFileAtomically(staging / names[0], requirements.hardwareModel.dataRepresentation());
        platform::writeFileAtomically(staging / names[1], identifier.dataRepresentation());
        // The first configuration refers to the staged storage, so it can be checked while the
        // bundle's own files are untouched.
        auto staged = vz::MacAuxiliaryStorage::create(staging / names[2], requirements.hardwareModel);
        configuration = makeConfiguration(*job, requirements, identifier, std::move(staged));
        // Called before validation, so an observer also sees a configuration that is then
        // rejected.
        if (configurationObserver()) configurationObserver()(configuration);
        configuration.validate();
    } catch (const platform::Error& error) {
        job->swap.discardStaging();
        job->finish(error);
        return;
    }
    try {
        // A failed commit discards the staging only; restoring the backup belongs to the failures
        // that come after commit() has returned.
        job->swap.commit();
    } catch (const platform::Error& error) {
        job->swap.discardStaging();
        job->finish(error);
        return;
    }
    try {
        // The configuration still refers to the storage in the staging folder, which is discarded
        // at the end, so it must be switched to the file in the bundle before the machine is made.
        // Because that changes the configuration, it is validated again.
        configuration.platform->mac->auxiliaryStorage = vz::MacAuxiliaryStorage::open(job->bundle / names[2]);
        configuration.validate();
    } catch (const platform::Error& error) {
        job->swap.restoreBackup();
        job->swap.discardStaging();
        job->finish(error);
        return;
    }
    runInstaller(job, std::move(configuration));
}

}  // namespace

void install(const VMConfig& config, const fs::path& ipsw, const runtime::VMStore& store,
             std::shared_ptr<InstallationProgress> progress, Completion completion) {
    // The values follow the order of the struct's fields; the three nulls are machine, installer
    // and observation. The configuration and path are copied, since the job outlives this call.
    // Progress and completion are moved into the job, so from here on they must be reached through
    // it.
    auto job = std::make_shared<Installation>(Installation{config, ipsw, store.bundleDirectory(config),
                                                           store.diskURL(config), PlatformFileSwap(config, store),
                                                           std::move(progress), std::move(completion), nullptr,
                                                           nullptr, nullptr});
    // Posts the refusal instead of finishing at once, so the completion doesn't run while the
    // caller is still inside install().
    auto refuse = [job](platform::Error error) {
        dispatch::Queue::main().post([job, error] { job->finish(error); });
    };
    // Checked before the disk and the restore image are looked at, so this refusal is given even
    // when those are missing.
    if (config.bootDiskLayers) {
        refuse(VMError::invalidConfig("“" + config.name +
                                      "” shares its disk with linked clones. Flatten its disk or make a full clone "
                                      "before installing macOS."));
        return;
    }
    std::error_code error;
    if (!fs::exists(job->disk, error)) {
        refuse(VMError::invalidConfig("“" + config.name + "” has no boot disk to install onto (" +
                                      job->disk.filename().string() + ")."));
        return;
    }
    // The refusals above return before this, so they leave the phase as the caller set it.
    job->progress->setPhase("Loading restore image…");
    vz::MacOSRestoreImage::load(ipsw, [job](std::shared_ptr<vz::MacOSRestoreImage> image,
                                            std::optional<platform::Error> failure) {
        if (failure) {
            job->finish(*failure);
            return;
        }
        // No value means that none of the image's configurations suits this host.
        const auto requirements = image->mostFeaturefulSupportedConfiguration();
        if (!requirements) {
            job->finish(VMError::unsupportedHost("This Mac does not support the selected IPSW."));
            return;
        }
        // The hardware model is asked separately, since a configuration may be returned whose
        // model this host does not support.
        if (!requirements->hardwareModel.isSupported()) {
            job->finish(VMError::unsupportedHost("Hardware model from IPSW is not supported on this host."));
            return;
        }
        provision(job, *requirements);
    });
}

}  // namespace corvane::provisioning::macos_installer

namespace corvane::provisioning::macos_installer_testing {

// The observer stays set until it is replaced, so a caller whose function captures local objects
// must pass an empty one before they go away.
void observeConfigurations(std::function<void(const vz::VirtualMachineConfiguration&)> observer) {
    macos_installer::configurationObserver() = std::move(observer);
}

}  // namespace corvane::provisioning::macos_installer_testing
