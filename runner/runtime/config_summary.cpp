/*
 * Turns a stored VM configuration and the machine configuration built from it into single-line log
 * text. The stored form is one concatenation of its fields, while the machine form passes its
 * disks and adapters through small formatters joined with commas and gives its other device groups
 * as counts. Absent parts show as a fixed word or the bare device kind, so the field order stays
 * the same for each machine. Nothing is kept between calls and neither argument is changed.
 */
#include "runner/runtime/config_summary.h"

#include "platform/vz/configuration.h"

namespace corvane::runtime {

namespace {

// A storage device's entry: the attached image's file name and whether the
// attachment is read-only; a device without a disk-image attachment shows
// its kind alone.
std::string storageEntry(const vz::StorageDeviceConfiguration& device) {
    using Kind = vz::StorageDeviceConfiguration::Kind;
    std::string kind;
    switch (device.kind) {
    case Kind::virtioBlock: kind = "VirtioBlock"; break;
    case Kind::usbMassStorage: kind = "USBMass"; break;
    // Returns before the attachment is looked at, so an NVMe device shows no file name or
    // read-only flag even when it has an image.
    case Kind::nvmeController: return "VZNVMExpressControllerDeviceConfiguration";
    }
    if (!device.attachment) return kind;
    // Only the last path component is shown: /VMs/Test.corvane/disk.img, attached writable, gives
    // VirtioBlock(disk.img,ro=false).
    return kind + "(" + device.attachment->path().filename().string() +
           ",ro=" + (device.attachment->isReadOnly() ? "true" : "false") + ")";
}

std::string attachmentClassName(const std::optional<vz::NetworkDeviceAttachment>& attachment) {
    if (!attachment) return "none";
    using Kind = vz::NetworkDeviceAttachment::Kind;
    switch (attachment->kind) {
    case Kind::nat: return "VZNATNetworkDeviceAttachment";
    case Kind::bridged: return "VZBridgedNetworkDeviceAttachment";
    case Kind::vmnet: return "VZVmnetNetworkDeviceAttachment";
    }
    // Reached only when the kind holds a value outside the cases above.
    return "none";
}

std::string platformClassName(const std::optional<vz::PlatformConfiguration>& platform) {
    // The Mac part is tested first, so it wins if both are set; a platform with neither part reads
    // as "none", like a missing one.
    if (platform && platform->mac) return "VZMacPlatformConfiguration";
    if (platform && platform->generic) return "VZGenericPlatformConfiguration";
    return "none";
}

std::string bootLoaderClassName(const std::optional<vz::BootLoader>& bootLoader) {
    if (!bootLoader) return "none";
    switch (bootLoader->kind) {
    case vz::BootLoader::Kind::efi: return "VZEFIBootLoader";
    case vz::BootLoader::Kind::macOS: return "VZMacOSBootLoader";
    case vz::BootLoader::Kind::linux: return "VZLinuxBootLoader";
    }
    return "none";
}

template <class T, class F>
std::string joined(const std::vector<T>& items, F entry) {
    std::string text;
    for (const auto& item : items) {
        // The comma depends on the text so far, not on an index, so one entry has no comma and an
        // empty list gives an empty string.
        if (!text.empty()) text += ',';
        text += entry(item);
    }
    return text;
}

}  // namespace

std::string describeConfig(const VMConfig& config) {
    // The first eight characters of the identifier are enough to match log lines. The name goes in
    // as it is, so quotes inside it are not escaped and the line can't be parsed back reliably.
    std::string text = "VMConfig(id=" + config.id.string().substr(0, 8) + " name=\"" + config.name + "\"" +
                       " os=" + (config.os == OSKind::macOS ? "macOS" : "linux") +
                       " cpus=" + std::to_string(config.cpuCount) + " memMB=" + std::to_string(config.memoryMB) +
                       " bootDiskGB=" + std::to_string(config.diskSizeGB) +
                       " addlDisks=" + std::to_string(config.additionalDisks.size()) +
                       " addlNICs=" + std::to_string(config.additionalNICs.size()) + " mac=" + config.macAddress;
    // Appended last and only when set, so the fields before it read the same with or without an
    // installer.
    if (config.installerPath) text += " installer=" + *config.installerPath;
    return text + ")";
}

std::string describeVZConfig(const vz::VirtualMachineConfiguration& machine) {
    const std::string storage = joined(machine.storageDevices, storageEntry);
    const std::string nets = joined(machine.networkDevices, [](const vz::NetworkDeviceConfiguration& device) {
        return "VirtioNet(" + device.macAddress.string() + "," + attachmentClassName(device.attachment) + ")";
    });
    return "VZConfig(cpus=" + std::to_string(machine.cpuCount) + " memBytes=" + std::to_string(machine.memorySize) +
           " storage=[" + storage + "] nets=[" + nets + "] gfx=" + std::to_string(machine.graphicsDevices.size()) +
           " console=" + std::to_string(machine.consoleDevices.size()) +
           " kbd=" + std::to_string(machine.keyboards.size()) +
           " ptr=" + std::to_string(machine.pointingDevices.size()) +
           " entropy=" + std::to_string(machine.entropyDevices.size()) +
           " balloon=" + std::to_string(machine.memoryBalloonDevices.size()) +
           " platform=" + platformClassName(machine.platform) +
           " bootLoader=" + bootLoaderClassName(machine.bootLoader) + ")";
}

}  // namespace corvane::runtime
