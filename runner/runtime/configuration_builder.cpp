#include "runner/runtime/configuration_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "models/storage/storage_location_store.h"
#include "platform/diskimages/disk_image.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/vmnet.h"
#include "runner/provisioning/cloudinit/seed_image.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/runtime/agent_token.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/serial_console_bridge.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kCategory = "ConfigBuilder";

vz::DiskImageCachingMode cachingMode(DiskCachingPolicy policy) {
    switch (policy) {
    case DiskCachingPolicy::cached: return vz::DiskImageCachingMode::cached;
    case DiskCachingPolicy::uncached: return vz::DiskImageCachingMode::uncached;
    default: return vz::DiskImageCachingMode::automatic;
    }
}
vz::DiskImageSynchronizationMode syncMode(DiskSynchronizationPolicy policy) {
    switch (policy) {
    case DiskSynchronizationPolicy::fsync: return vz::DiskImageSynchronizationMode::fsync;
    case DiskSynchronizationPolicy::none: return vz::DiskImageSynchronizationMode::none;
    default: return vz::DiskImageSynchronizationMode::full;
    }
}
vz::StorageDeviceConfiguration::Kind busKind(const std::string& bus) {
    return bus == "nvme" ? vz::StorageDeviceConfiguration::Kind::nvmeController
                         : vz::StorageDeviceConfiguration::Kind::virtioBlock;
}

vz::StorageDeviceConfiguration::Kind busKind(StorageBus bus) {
    switch (bus) {
    case StorageBus::nvme: return vz::StorageDeviceConfiguration::Kind::nvmeController;
    case StorageBus::usb: return vz::StorageDeviceConfiguration::Kind::usbMassStorage;
    default: return vz::StorageDeviceConfiguration::Kind::virtioBlock;
    }
}

bool existsAt(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// A read-only disc: caching automatic, synchronization full.
vz::StorageDeviceConfiguration disc(vz::StorageDeviceConfiguration::Kind kind, const fs::path& path) {
    return {kind, vz::DiskImageStorageDeviceAttachment::fromFile(path, true)};
}

void buildStorage(vz::VirtualMachineConfiguration& machine, const VMConfig& config, const VMStore& store,
                  const BuildOptions& options) {
    using Kind = vz::StorageDeviceConfiguration::Kind;
    const fs::path bundle = store.bundleDirectory(config);
    machine.storageDevices.push_back({busKind(config.bootDiskBus), makeBootDiskAttachment(config, store)});

    for (const DiskAttachment& disk : config.additionalDisks) {
        const std::string quoted = "\"" + disk.fileName + "\"";
        if (!isPlainFileName(disk.fileName))
            throw VMError::invalidConfig("Additional disk " + quoted +
                                         " isn't a file inside the VM's bundle; Corvane won't attach it. Remove it "
                                         "in VM Settings \u2192 Storage.");
        const fs::path file = bundle / disk.fileName;
        if (!existsAt(file))
            throw VMError::invalidConfig("Additional disk " + quoted +
                                         " is missing from the VM's bundle. Remove it in VM Settings \u2192 Storage "
                                         "or restore the file.");
        machine.storageDevices.push_back(
            {Kind::virtioBlock, vz::DiskImageStorageDeviceAttachment::fromFile(
                                    file, disk.readOnly, cachingMode(disk.cachingPolicy),
                                    syncMode(disk.synchronizationPolicy))});
    }

    for (const StorageImageAttachment& image : config.storageImages) {
        if (!existsAt(image.path)) throw VMError::invalidConfig("Disk image not found at " + image.path);
        machine.storageDevices.push_back(
            {busKind(image.bus), vz::DiskImageStorageDeviceAttachment::fromFile(image.path, image.readOnly)});
    }

    const bool macOS = config.os == OSKind::macOS;
    if (config.installerPath) {
        if (!existsAt(*config.installerPath))
            throw VMError::invalidConfig("Installer disk image not found at " + *config.installerPath);
        machine.storageDevices.push_back(disc(Kind::usbMassStorage, *config.installerPath));
    }

    // The first boot from an installer sees no tools disc.
    const bool toolsWanted = config.guestTools.enabled && config.guestTools.attachInstallerOnBoot &&
                             (macOS || !config.installerPath || config.hasBootedOnce);
    // The runner prepares the tools image before the start; the build only
    // takes the cached file, when there is one.
    auto toolsImage = [&]() -> std::optional<fs::path> {
        if (options.guestToolsImage) return options.guestToolsImage();
        return provisioning::GuestToolsImageManager::shared().imageURL();
    };
    if (toolsWanted)
        if (auto image = toolsImage())
            if (!config.installerPath || *config.installerPath != image->string())
                machine.storageDevices.push_back(disc(macOS ? Kind::usbMassStorage : Kind::virtioBlock, *image));

    if (!macOS && config.cloudInit) {
        std::vector<std::string> macs{config.macAddress};
        for (const NICConfig& nic : config.additionalNICs) macs.push_back(nic.macAddress);
        fs::path seed;
        try {
            // Rebuilt at every start, so the guest sees the current settings.
            seed = options.buildSeedImage ? options.buildSeedImage(*config.cloudInit, macs, bundle)
                                          : provisioning::seed_image::build(*config.cloudInit, macs, bundle);
        } catch (const std::exception& error) {
            const auto* platformError = dynamic_cast<const platform::Error*>(&error);
            throw VMError::invalidConfig("Couldn't prepare the cloud-init seed: " +
                                         (platformError ? platformError->localizedDescription()
                                                        : std::string(error.what())));
        }
        machine.storageDevices.push_back(disc(Kind::virtioBlock, seed));
    }
}

vz::NetworkDeviceConfiguration networkDevice(const std::string& mac, const char* which,
                                             vz::NetworkDeviceAttachment attachment) {
    vz::NetworkDeviceConfiguration device;
    device.macAddress = *vz::MACAddress::parse(mac);
    device.attachment = std::move(attachment);
    (void)which;
    return device;
}

void requireMAC(const std::string& mac, const char* text) {
    if (!vz::MACAddress::parse(mac)) throw VMError::invalidConfig(text + mac);
}

void buildSerialPort(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                     const VMStore& store, const SerialConsoleBridge* bridge) {
    if (!config.serialConsole) return;
    vz::SerialPortConfiguration port;
    if (bridge) {
        port.attachment = vz::FileHandleSerialAttachment{bridge->guestHandle(), bridge->guestHandle()};
    } else {
        const fs::path log = store.fileURL(config, bundle_files::kConsoleLog);
        auto fd = std::make_shared<UniqueFd>(
            ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!*fd) return;  // the VM still starts, without a serial port
        port.attachment = vz::FileHandleSerialAttachment{nullptr, fd};
    }
    machine.serialPorts.push_back(std::move(port));
}

}  // namespace

std::vector<vz::SoundDeviceConfiguration> makeSoundDevices(const VMConfig& config) {
    std::vector<vz::SoundDeviceConfiguration> devices;
    if (config.audioOutputDevice) devices.push_back({{{vz::SoundStream::Kind::output}}});
    if (config.audioInputDevice) devices.push_back({{{vz::SoundStream::Kind::input}}});
    return devices;
}

vz::NetworkDeviceAttachment makeNetworkAttachment(NICConfig::Mode mode,
                                                  const std::optional<std::string>& bridgedInterface,
                                                  const std::optional<UUID>& networkID,
                                                  const std::vector<CustomNetworkConfig>& networks,
                                                  const AttachCustomNetwork& attach) {
    switch (mode) {
    case NICConfig::Mode::nat: return vz::NetworkDeviceAttachment::nat();
    case NICConfig::Mode::bridged: {
        const auto interfaces = vz::bridgedNetworkInterfaces();
        if (interfaces.empty())
            throw VMError::invalidConfig(
                "This VM uses bridged networking, but this Mac has no interfaces available for "
                "bridging. Pick NAT or a Custom Network in VM Settings \u2192 Network.");
        if (!bridgedInterface)
            throw VMError::invalidConfig(
                "This VM uses bridged networking but no interface is selected. Pick one in VM "
                "Settings \u2192 Network.");
        for (const auto& interface : interfaces)
            if (interface.identifier == *bridgedInterface)
                return vz::NetworkDeviceAttachment::bridged(interface);
        std::string available;
        for (const auto& interface : interfaces)
            available += (available.empty() ? "" : ", ") + interface.identifier;
        throw VMError::invalidConfig("Bridged interface \u201C" + *bridgedInterface +
                                     "\u201D isn't available on this Mac. Available: " + available +
                                     ". Pick another in VM Settings \u2192 Network.");
    }
    case NICConfig::Mode::vmnet: {
        if (!networkID)
            throw VMError::invalidConfig(
                "This NIC isn't attached to a Custom Network. Pick one in VM Settings \u2192 Network.");
        for (const CustomNetworkConfig& network : networks)
            if (network.id == *networkID)
                return vz::NetworkDeviceAttachment::vmnetNetwork(attach ? attach(network)
                                                                        : attachCustomNetwork(network));
        throw VMError::invalidConfig(
            "The custom network this NIC uses no longer exists. Pick another network in VM Settings "
            "\u2192 Network.");
    }
    }
    return vz::NetworkDeviceAttachment::nat();
}

void configureGenericPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                              const VMStore& store) {
    const fs::path efiPath = store.fileURL(config, bundle_files::kEFIVariables);
    vz::BootLoader loader;
    loader.kind = vz::BootLoader::Kind::efi;
    loader.variableStore = fs::exists(efiPath) ? vz::EFIVariableStore::open(efiPath)
                                               : vz::EFIVariableStore::create(efiPath);
    std::optional<bool> enabled;
    try {
        enabled = loader.variableStore->isSecureBootEnabled();
    } catch (const std::exception&) {
        // An unreadable state is treated as off: the setting decides.
    }
    if (config.secureBoot && enabled != true) {
        try {
            loader.variableStore->enrollDefaultSecureBootSignatures();
            loader.variableStore->enableSecureBootUsingDefaultPlatformKey();
        } catch (const platform::Error& error) {
            throw VMError::invalidConfig("Could not enable Secure Boot: " + error.localizedDescription());
        }
        runtimeLog(LogLevel::info, kCategory,
                   "Secure Boot enabled: enrolled default signature databases and Apple platform key.");
    } else if (!config.secureBoot && enabled == true) {
        try {
            loader.variableStore->disableSecureBoot();
        } catch (const platform::Error& error) {
            throw VMError::invalidConfig("Could not disable Secure Boot: " + error.localizedDescription());
        }
        runtimeLog(LogLevel::info, kCategory, "Secure Boot disabled in EFI variable store.");
    }
    machine.bootLoader = std::move(loader);

    vz::GenericPlatformConfiguration platformConfig;
    platformConfig.nestedVirtualizationEnabled =
        config.nestedVirtualization && vz::GenericPlatformConfiguration::isNestedVirtualizationSupported();
    const fs::path idPath = store.fileURL(config, bundle_files::kMachineIdentifier);
    if (fs::exists(idPath)) {
        if (auto id = vz::GenericMachineIdentifier::fromData(platform::readFile(idPath, 1024 * 1024)))
            platformConfig.machineIdentifier = *id;
    } else {
        const auto id = vz::GenericMachineIdentifier::make();
        platform::writeFileAtomically(idPath, id.dataRepresentation());
        platformConfig.machineIdentifier = id;
    }
    machine.platform = vz::PlatformConfiguration{platformConfig, std::nullopt};
}

void configureMacPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                          const VMStore& store) {
    const fs::path aux = store.auxiliaryStorageURL(config);
    const fs::path idPath = store.fileURL(config, bundle_files::kMachineIdentifier);
    auto notYet = [] {
        return platform::Error(std::string(kVMErrorDomain),
                               static_cast<long>(VMErrorCode::macOSGuestNotYetSupported),
                               "Installing macOS guests requires an IPSW \u2014 see Create VM.");
    };
    if (!fs::exists(aux)) throw notYet();
    auto modelData = platform::tryReadFile(store.hardwareModelURL(config), 1024 * 1024);
    auto model = modelData ? vz::MacHardwareModel::fromData(*modelData) : std::nullopt;
    if (!model) throw notYet();
    auto idData = platform::tryReadFile(idPath, 1024 * 1024);
    auto id = idData ? vz::MacMachineIdentifier::fromData(*idData) : std::nullopt;
    if (!id) {
        id = vz::MacMachineIdentifier::make();
        try {
            platform::writeFileAtomically(idPath, id->dataRepresentation());
        } catch (const std::exception&) {
            // This boot uses the new identifier either way.
        }
    }
    machine.platform = vz::PlatformConfiguration{
        std::nullopt, vz::MacPlatformConfiguration{*model, *id, vz::MacAuxiliaryStorage::open(aux)}};
    vz::BootLoader loader;
    loader.kind = vz::BootLoader::Kind::macOS;
    machine.bootLoader = std::move(loader);
}

std::optional<fs::path> findVMBundle(const UUID& id) {
    for (const fs::path& root : StorageLocationStore::rootURLs())
        for (const fs::path& folder : {root, root / "Templates"}) {
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) continue;
            for (const auto& entry : entries) {
                if (entry.path().extension() != ".corvane") continue;
                auto bytes = platform::tryReadFile(entry.path() / "config.json", 64 * 1024 * 1024);
                if (!bytes) continue;
                try {
                    if (readVMConfigJSON(*bytes).id == id) return entry.path();
                } catch (const std::exception&) {
                    // A damaged bundle is no parent.
                }
            }
        }
    return std::nullopt;
}

static fs::path resolveLayerURL(const DiskLayerRef& layer, const VMConfig& config, const fs::path& ownBundle,
                         std::map<UUID, fs::path>& cache) {
    fs::path folder = ownBundle;
    if (layer.vmID) {
        if (auto cached = cache.find(*layer.vmID); cached != cache.end()) {
            folder = cached->second;
        } else if (auto found = findVMBundle(*layer.vmID)) {
            folder = cache[*layer.vmID] = *found;
        } else {
            throw VMError::invalidConfig("\u201c" + config.name +
                                         "\u201d is a linked clone whose parent VM is missing from the library. "
                                         "Restore it, or delete this clone.");
        }
    }
    if (!isPlainFileName(layer.fileName))
        throw VMError::invalidConfig("A disk layer of \u201c" + config.name + "\u201d names a file outside its bundle (" +
                                     layer.fileName + "); Corvane won't attach it.");
    const fs::path file = folder / layer.fileName;
    if (!existsAt(file))
        throw VMError::invalidConfig("A disk layer for \u201c" + config.name + "\u201d is missing: " + file.string() +
                                     ". Its parent VM's disk may have been deleted or modified.");
    return file;
}

std::vector<fs::path> resolveLayerURLs(const DiskLayerStack& stack, const VMConfig& config, const VMStore& store) {
    const fs::path bundle = store.bundleDirectory(config);
    std::map<UUID, fs::path> cache;
    std::vector<fs::path> files;
    for (const DiskLayerRef& base : stack.bases) files.push_back(resolveLayerURL(base, config, bundle, cache));
    DiskLayerRef overlay;
    overlay.fileName = stack.overlayFileName;
    files.push_back(resolveLayerURL(overlay, config, bundle, cache));
    return files;
}

std::shared_ptr<platform::DiskImageStack> openLayerStack(const std::vector<fs::path>& files) {
    if (files.empty()) throw DiskImageError::createFailed("A layered disk needs at least one layer.");
    try {
        return std::make_shared<platform::DiskImageStack>(platform::DiskImageStack::open(files, true));
    } catch (const std::exception& error) {
        if (auto exhausted = DiskImageService::describeError(error)) throw DiskImageResourcesExhausted(*exhausted);
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        throw DiskImageError::createFailed("Could not open the linked-clone disk stack: " +
                                           (platformError ? platformError->localizedDescription()
                                                          : std::string(error.what())));
    }
}

std::shared_ptr<vz::DiskImageStorageDeviceAttachment> makeBootDiskAttachment(const VMConfig& config,
                                                                             const VMStore& store) {
    const auto caching = cachingMode(config.bootDiskCachingPolicy);
    const auto sync = syncMode(config.bootDiskSynchronizationPolicy);
    if (!config.bootDiskLayers)
        return vz::DiskImageStorageDeviceAttachment::fromFile(store.diskURL(config), false, caching, sync);
    auto stack = openLayerStack(resolveLayerURLs(*config.bootDiskLayers, config, store));
    return vz::DiskImageStorageDeviceAttachment::fromStack(std::move(stack), caching, sync);
}

vz::SharedDirectory makeSharedDirectory(const SharedFolder& folder) {
    const fs::path path(folder.hostPath);
    std::error_code ignored;
    // The host cache folder may not have been made yet.
    if (folder.tag == "corvane-cache") fs::create_directories(path, ignored);
    if (!fs::exists(fs::symlink_status(path, ignored)))
        throw VMError::invalidConfig("Shared folder \u201c" + folder.tag + "\u201d points at " + folder.hostPath +
                                     ", which isn't available. Reconnect the volume, or remove the share in "
                                     "VM Settings \u2192 Sharing.");
    return {path, folder.readOnly};
}

void buildDirectorySharing(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                           const VMStore& store, const std::optional<std::string>& agentToken) {
    std::vector<vz::DirectorySharingDeviceConfiguration> devices;
    const fs::path secrets = store.bundleDirectory(config) / ".secrets";
    if (agentToken) {
        // A start is never refused for the secrets files: the guest agent
        // then just can't authenticate.
        writeAgentToken(store.bundleDirectory(config), *agentToken);
        vz::DirectoryShare share;
        share.directory = vz::SharedDirectory{secrets, true};
        devices.push_back({std::string(kSecretsShareTag), std::move(share)});
    }
    const bool macOS = config.os == OSKind::macOS;
    if (macOS) {
        vz::DirectoryShare share;
        share.kind = vz::DirectoryShare::Kind::multiple;
        for (const SharedFolder& folder : config.sharedFolders)
            share.directories.insert_or_assign(folder.tag, makeSharedDirectory(folder));
        if (!share.directories.empty())
            devices.push_back({std::string(vz::kMacOSGuestAutomountTag), std::move(share)});
    } else {
        for (const SharedFolder& folder : config.sharedFolders) {
            vz::DirectoryShare share;
            share.directory = makeSharedDirectory(folder);
            devices.push_back({folder.tag, std::move(share)});
        }
    }
    bool rosetta = false;
    if (!macOS && config.rosettaShare && vz::rosettaAvailability() == vz::RosettaAvailability::installed) {
        try {
            devices.push_back({"rosetta", vz::makeRosettaDirectoryShare()});
            rosetta = true;
        } catch (const std::exception&) {
            // The VM starts without Rosetta.
        }
    }
    if (!macOS && agentToken) {
        nlohmann::json mounts = nlohmann::json::array();
        for (const SharedFolder& folder : config.sharedFolders)
            if (folder.guestPath && folder.guestPath->starts_with("/"))
                mounts.push_back({{"path", *folder.guestPath}, {"readOnly", folder.readOnly}, {"tag", folder.tag}});
        const nlohmann::json session{{"mounts", std::move(mounts)}, {"rosettaTag", rosetta ? "rosetta" : ""}};
        try {
            platform::writeFileAtomically(secrets / "session.json", session.dump());
        } catch (const std::exception&) {
            // The guest mounts nothing by itself this time.
        }
    }
    machine.directorySharingDevices = std::move(devices);
}

vz::VirtualMachineConfiguration buildMachineConfiguration(const VMConfig& config,
                                                          const VMStore& store,
                                                          const BuildOptions& options) {
    vz::VirtualMachineConfiguration machine;
    // Signed and unclamped: validation refuses what the host can't run.
    machine.cpuCount = static_cast<long>(config.cpuCount);
    machine.memorySize = std::min<std::uint64_t>(config.memoryMB, 1ull << 30) * 1048576ull;
    machine.label = config.name;
    machine.vmID = config.id.string();
    const bool macOS = config.os == OSKind::macOS;
    if (macOS)
        configureMacPlatform(machine, config, store);
    else
        configureGenericPlatform(machine, config, store);

    buildStorage(machine, config, store, options);

    // Read without the lock: a file being written reads as no networks, and
    // the network step then says which setting is missing.
    const auto networks = CustomNetworkLibrary::loadNetworks();
    requireMAC(config.macAddress, "Invalid primary MAC address: ");
    machine.networkDevices.push_back(networkDevice(
        config.macAddress, "primary",
        makeNetworkAttachment(config.primaryNetworkMode, config.bridgedInterface,
                              config.primaryNetworkID, networks, options.attachCustomNetwork)));
    for (const NICConfig& nic : config.additionalNICs) {
        requireMAC(nic.macAddress, "Invalid additional MAC address: ");
        machine.networkDevices.push_back(networkDevice(
            nic.macAddress, "additional",
            makeNetworkAttachment(nic.mode, nic.bridgedInterface, nic.networkID, networks,
                                  options.attachCustomNetwork)));
    }

    if (!config.headlessMode) {
        vz::GraphicsDeviceConfiguration graphics;
        if (macOS) {
            if (!config.gpuAcceleration)
                runtimeLog(LogLevel::warn, kCategory,
                           "macOS graphical VM has gpuAcceleration=false in persisted config; using "
                           "VZMacGraphicsDeviceConfiguration because public Virtualization.framework "
                           "has no non-accelerated macOS graphics path.");
            graphics.kind = vz::GraphicsDeviceConfiguration::Kind::mac;
            graphics.displays.push_back({config.displayWidth, config.displayHeight, config.displayPPI});
            for (const DisplayConfig& display : config.additionalDisplays)
                graphics.displays.push_back(
                    {display.widthInPixels, display.heightInPixels, display.pixelsPerInch});
        } else {
            if (config.gpuAcceleration)
                runtimeLog(LogLevel::warn, kCategory,
                           "Linux gpuAcceleration=true is not supported by public "
                           "Virtualization.framework; using Virtio graphics without a 3D "
                           "acceleration toggle.");
            graphics.kind = vz::GraphicsDeviceConfiguration::Kind::virtio;
            graphics.displays.push_back({config.displayWidth, config.displayHeight, 0});
        }
        machine.graphicsDevices.push_back(std::move(graphics));
    }

    if (macOS && config.macKeyboard) machine.keyboards.push_back(vz::KeyboardKind::mac);
    machine.keyboards.push_back(vz::KeyboardKind::usb);
    machine.pointingDevices.push_back(vz::PointingDeviceKind::usbScreenCoordinate);
    if (macOS && config.trackpadDevice) machine.pointingDevices.push_back(vz::PointingDeviceKind::macTrackpad);

    if (config.entropyDevice) machine.entropyDevices.emplace_back();
    machine.audioDevices = makeSoundDevices(config);
    if (config.memoryBallooning) machine.memoryBalloonDevices.emplace_back();

    buildDirectorySharing(machine, config, store, options.agentToken);
    buildSerialPort(machine, config, store, options.consoleBridge);
    if (!macOS && config.trustPolicy.effectiveClipboardSharing() == ClipboardSharing::both) {
        vz::ConsolePortConfiguration port;
        port.name = std::string(vz::kSpiceAgentPortName);
        port.isConsole = false;
        port.attachment = vz::ConsolePortConfiguration::SpiceAgentAttachment{true};
        machine.consoleDevices.push_back({{port}});
    }

    if (config.virtioSocket)
        machine.socketDevices.push_back(
            {options.socketEndpointFolder.value_or(platform::runSocketDirectory() / "vsock" /
                                                   config.id.lowercaseString())});
    machine.usbControllers.emplace_back();

    machine.validate();
    return machine;
}

}  // namespace corvane::runtime
