// The machine configuration of a VM: its platform, devices and network; its
// storage is in configuration_builder_storage.cpp, its shared directories in
// configuration_builder_sharing.cpp.
#include "runner/runtime/configuration_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/configuration_builder_storage.h"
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

// Pairs an address with an attachment. The address must already have passed requireMAC, because
// the parse result is dereferenced here without a check.
vz::NetworkDeviceConfiguration networkDevice(const std::string& mac, const char* which,
                                             vz::NetworkDeviceAttachment attachment) {
    vz::NetworkDeviceConfiguration device;
    device.macAddress = *vz::MACAddress::parse(mac);
    device.attachment = std::move(attachment);
    (void)which;
    return device;
}

// Turns a malformed address into a configuration error that quotes it after the given text.
// Callers run it before networkDevice, which relies on the address being parseable.
void requireMAC(const std::string& mac, const char* text) {
    if (!vz::MACAddress::parse(mac)) throw VMError::invalidConfig(text + mac);
}

// Adds at most one serial port. With a bridge the guest talks to it in both directions; without
// one the guest's output is appended to the console log in the VM's bundle and there is no input.
void buildSerialPort(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                     const VMStore& store, const SerialConsoleBridge* bridge) {
    if (!config.serialConsole) return;
    vz::SerialPortConfiguration port;
    if (bridge) {
        // The same handle fills both places, reading and writing, whereas the log case below
        // leaves the reading side null.
        port.attachment = vz::FileHandleSerialAttachment{bridge->guestHandle(), bridge->guestHandle()};
    } else {
        const fs::path log = store.fileURL(config, bundle_files::kConsoleLog);
        // Appending keeps the output of earlier runs, and close-on-exec keeps the descriptor out
        // of programs this process starts. Shared ownership lets the descriptor stay open for as
        // long as an attachment holds it.
        auto fd = std::make_shared<UniqueFd>(
            ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!*fd) return;  // the VM still starts, without a serial port
        port.attachment = vz::FileHandleSerialAttachment{nullptr, fd};
    }
    machine.serialPorts.push_back(std::move(port));
}

}  // namespace

// Output and input become separate devices with one stream each, so either can be present alone;
// with both settings off the list is empty.
std::vector<vz::SoundDeviceConfiguration> makeSoundDevices(const VMConfig& config) {
    std::vector<vz::SoundDeviceConfiguration> devices;
    if (config.audioOutputDevice) devices.push_back({{{vz::SoundStream::Kind::output}}});
    if (config.audioInputDevice) devices.push_back({{{vz::SoundStream::Kind::input}}});
    return devices;
}

// Decides whether NAT becomes a port on the shared network. userNetworkingNote tests the same
// condition, so its text appears just when NAT falls back to user networking; keep the two in
// step.
bool natJoinsSharedNetwork() { return vmnet::fabricAvailable(); }

// Returns nothing when the fabric works, otherwise a sentence that ends with the reason, or with a
// general reason when none is given.
std::optional<std::string> userNetworkingNote() {
    if (vmnet::fabricAvailable()) return std::nullopt;
    std::string why = vmnet::fabricUnavailableReason();
    if (why.empty()) why = "The network fabric isn't available here.";
    // The reason continues a sentence, so its first capital is lowered, but only when a lower-case
    // letter follows: "The network" becomes "the network", while "DHCP failed" keeps its acronym.
    // The casts to unsigned char are needed because the character functions are undefined for
    // negative values other than EOF.
    if (why.size() > 1 && std::isupper(static_cast<unsigned char>(why[0])) &&
        std::islower(static_cast<unsigned char>(why[1])))
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "This VM has no network beyond Corvane's tunnels: " + why;
}

// Finds the default network in the caller's list, or else adds it to the stored library. A failed
// write does not stop the VM: the network made in memory is returned instead.
CustomNetworkConfig sharedNetworkOfNAT(const std::vector<CustomNetworkConfig>& networks) {
    const UUID id = CustomNetworkConfig::defaultNetworkID();
    for (const CustomNetworkConfig& network : networks)
        if (network.id == id) return network;
    // Deleted or not made yet: made again as the service makes it, so that
    // the network host can lend it to every runner.
    CustomNetworkConfig made = CustomNetworkConfig::defaultNetwork();
    try {
        // The stored list is searched again inside the change, because the caller's list was
        // loaded earlier and another process may have added the network since. Without that check
        // a second entry with the same identifier could be stored. The loop then takes the stored
        // entry, so its settings win over the fresh defaults.
        for (const CustomNetworkConfig& stored : CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& all) {
                 for (const CustomNetworkConfig& network : all)
                     if (network.id == id) return;
                 all.push_back(made);
             }))
            if (stored.id == id) made = stored;
    } catch (const std::exception& error) {
        // The project's own error type carries a localized description; other exceptions have only
        // what().
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        runtimeLog(LogLevel::warn, kCategory,
                   "The Default Corvane Network couldn't be written back to networks.json (" +
                       (platformError ? platformError->localizedDescription() : std::string(error.what())) +
                       "); this runner holds it by itself.");
    }
    return made;
}

// Maps one adapter's mode to an attachment, for the primary and the additional adapters alike. A
// bridged or custom choice that can't be met throws a configuration error with advice for the
// user, so the VM doesn't quietly start on a different network.
vz::NetworkDeviceAttachment makeNetworkAttachment(NICConfig::Mode mode,
                                                  const std::optional<std::string>& bridgedInterface,
                                                  const std::optional<UUID>& networkID,
                                                  const std::vector<CustomNetworkConfig>& networks,
                                                  const AttachCustomNetwork& attach) {
    switch (mode) {
    case NICConfig::Mode::nat: {
        // Where networks carry packets, NAT is a port on the shared network,
        // as the Mac's NAT attachment is on its 192.168.64.0/24: its DHCP,
        // DNS name, masquerade and forwards. Elsewhere qemu's restricted
        // user networking stays (the runtime says why).
        if (!natJoinsSharedNetwork()) return vz::NetworkDeviceAttachment::nat();
        const CustomNetworkConfig shared = sharedNetworkOfNAT(networks);
        // The caller's attach function is used when there is one, otherwise the ordinary
        // attachCustomNetwork; the custom network case below chooses in the same way.
        return vz::NetworkDeviceAttachment::vmnetNetwork(attach ? attach(shared) : attachCustomNetwork(shared));
    }
    case NICConfig::Mode::bridged: {
        // The checks run from general to specific: no interface on the host at all, then none
        // selected, then a selected one that is absent. Each has its own message, and the first is
        // tested early because picking an interface would not help there.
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
        // Lists the identifiers for the message, such as "en0, en1"; the list can't be empty here,
        // since that case has already thrown.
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
    // Reached only for a mode value outside the cases above.
    return vz::NetworkDeviceAttachment::nat();
}

// Sets the boot loader and platform of a guest that isn't macOS. It also changes files in the
// bundle: the EFI variable store is created or has its Secure Boot state altered, and a missing
// machine identifier is written.
void configureGenericPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                              const VMStore& store) {
    const fs::path efiPath = store.fileURL(config, bundle_files::kEFIVariables);
    vz::BootLoader loader;
    loader.kind = vz::BootLoader::Kind::efi;
    // An existing store is opened, not created anew, so that the state recorded in it carries over
    // to this start.
    loader.variableStore = fs::exists(efiPath) ? vz::EFIVariableStore::open(efiPath)
                                               : vz::EFIVariableStore::create(efiPath);
    // Three states: on, off, or empty when the read failed. Empty differs from true, so with
    // Secure Boot wanted the keys are enrolled; it also differs from a known "on", so with Secure
    // Boot unwanted nothing is done. A store that already matches the setting is left alone.
    std::optional<bool> enabled;
    try {
        enabled = loader.variableStore->isSecureBootEnabled();
    } catch (const std::exception&) {
        // An unreadable state is treated as off: the setting decides.
    }
    if (config.secureBoot && enabled != true) {
        try {
            // The signature databases go in before the platform key: under UEFI, a platform key
            // ends setup mode, after which database changes have to be authenticated.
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
    // Needs both the setting and host support; on a host without support the request is dropped
    // without an error.
    platformConfig.nestedVirtualizationEnabled =
        config.nestedVirtualization && vz::GenericPlatformConfiguration::isNestedVirtualizationSupported();
    const fs::path idPath = store.fileURL(config, bundle_files::kMachineIdentifier);
    if (fs::exists(idPath)) {
        if (auto id = vz::GenericMachineIdentifier::fromData(platform::readFile(idPath, 1024 * 1024)))
            platformConfig.machineIdentifier = *id;
    } else {
        // A first start makes the identifier and stores it before use, so later starts present the
        // same machine to the guest. A failed write throws and ends the build, unlike in
        // configureMacPlatform.
        const auto id = vz::GenericMachineIdentifier::make();
        platform::writeFileAtomically(idPath, id.dataRepresentation());
        platformConfig.machineIdentifier = id;
    }
    machine.platform = vz::PlatformConfiguration{platformConfig, std::nullopt};
}

// Sets the boot loader and platform of a macOS guest. The auxiliary storage and hardware model
// must already exist and are not made here; only the machine identifier can be replaced when it is
// missing or unreadable.
void configureMacPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                          const VMStore& store) {
    const fs::path aux = store.auxiliaryStorageURL(config);
    const fs::path idPath = store.fileURL(config, bundle_files::kMachineIdentifier);
    // One error serves three situations: no auxiliary storage, no readable hardware model file,
    // and model data that doesn't decode.
    auto notYet = [] {
        return platform::Error(std::string(kVMErrorDomain),
                               static_cast<long>(VMErrorCode::macOSGuestNotYetSupported),
                               "Installing macOS guests requires an IPSW \u2014 see Create VM.");
    };
    if (!fs::exists(aux)) throw notYet();
    // The read is capped at 1 MiB. A failed read and undecodable data both end as an empty model,
    // so a single test covers them.
    auto modelData = platform::tryReadFile(store.hardwareModelURL(config), 1024 * 1024);
    auto model = modelData ? vz::MacHardwareModel::fromData(*modelData) : std::nullopt;
    if (!model) throw notYet();
    auto idData = platform::tryReadFile(idPath, 1024 * 1024);
    auto id = idData ? vz::MacMachineIdentifier::fromData(*idData) : std::nullopt;
    if (!id) {
        id = vz::MacMachineIdentifier::make();
        try {
            // If this write fails, nothing is stored for the next start, which will then make yet
            // another identifier.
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

// Assembles the whole machine from the stored configuration. Platform, storage, sharing and serial
// steps each add to the same object, and a throw from one of them abandons it, though files
// already written to the bundle stay.
vz::VirtualMachineConfiguration buildMachineConfiguration(const VMConfig& config,
                                                          const VMStore& store,
                                                          const BuildOptions& options) {
    vz::VirtualMachineConfiguration machine;
    // Signed and unclamped: validation refuses what the host can't run.
    machine.cpuCount = static_cast<long>(config.cpuCount);
    // The cap keeps the product within 64 bits: at most 2^30 MB times 2^20 bytes is 2^50. An
    // ordinary 4096 MB gives 4294967296 bytes, and an absurd value stays huge instead of wrapping
    // round to a small, plausible one.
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
    // Must come before networkDevice, which dereferences the parsed address. The primary adapter
    // is added first and the additional ones follow in their stored order.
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

    // Headless mode leaves out only the graphics device; the keyboards and pointing devices below
    // are still added.
    if (!config.headlessMode) {
        vz::GraphicsDeviceConfiguration graphics;
        if (macOS) {
            // The setting doesn't change the device in either branch: a mismatch is logged and the
            // build goes on.
            if (!config.gpuAcceleration)
                runtimeLog(LogLevel::warn, kCategory,
                           "macOS graphical VM has gpuAcceleration=false in persisted config; using "
                           "VZMacGraphicsDeviceConfiguration because public Virtualization.framework "
                           "has no non-accelerated macOS graphics path.");
            graphics.kind = vz::GraphicsDeviceConfiguration::Kind::mac;
            graphics.displays.push_back({config.displayWidth, config.displayHeight, config.displayPPI});
            // The main display comes first and the additional ones follow in order. Only macOS
            // guests get them; the Linux branch adds a single display and passes 0 as its pixel
            // density.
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

    // The USB keyboard and USB pointing device are present in each machine; the Mac keyboard and
    // trackpad are extras for macOS guests. The Mac keyboard is placed ahead of the USB one, the
    // trackpad after the USB pointer.
    if (macOS && config.macKeyboard) machine.keyboards.push_back(vz::KeyboardKind::mac);
    machine.keyboards.push_back(vz::KeyboardKind::usb);
    machine.pointingDevices.push_back(vz::PointingDeviceKind::usbScreenCoordinate);
    if (macOS && config.trackpadDevice) machine.pointingDevices.push_back(vz::PointingDeviceKind::macTrackpad);

    if (config.entropyDevice) machine.entropyDevices.emplace_back();
    machine.audioDevices = makeSoundDevices(config);
    if (config.memoryBallooning) machine.memoryBalloonDevices.emplace_back();

    buildDirectorySharing(machine, config, store, options.agentToken);
    buildSerialPort(machine, config, store, options.consoleBridge);
    // The agent's port is added only when the effective policy shares the clipboard in both
    // directions; other policies leave the port out altogether. It is marked as not a console
    // because it carries the agent's channel, not a terminal.
    if (!macOS && config.trustPolicy.effectiveClipboardSharing() == ClipboardSharing::both) {
        vz::ConsolePortConfiguration port;
        port.name = std::string(vz::kSpiceAgentPortName);
        port.isConsole = false;
        port.attachment = vz::ConsolePortConfiguration::SpiceAgentAttachment{true};
        machine.consoleDevices.push_back({{port}});
    }

    // The default folder ends in vsock and the VM's lower-case identifier, which keeps the sockets
    // of different VMs apart. The argument of value_or is evaluated even when the caller supplies
    // a folder, so runSocketDirectory is called in both cases.
    if (config.virtioSocket)
        machine.socketDevices.push_back(
            {options.socketEndpointFolder.value_or(platform::runSocketDirectory() / "vsock" /
                                                   config.id.lowercaseString())});
    machine.usbControllers.emplace_back();

    // Comes last so that it sees the complete machine; a device added after this point would go
    // unchecked.
    machine.validate();
    return machine;
}

}  // namespace corvane::runtime
