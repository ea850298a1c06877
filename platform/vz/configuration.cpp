/*
 * Builds the parts of a virtual machine configuration and checks the whole against what the host
 * supports. Factory functions turn paths, layer stacks, interfaces and USB accessories into
 * attachments and device records, and the disk factories for single files refuse one they can't
 * use by throwing. validate() looks at the assembled configuration and throws at the first broken
 * rule, while fingerprint() reduces it to text that can be compared. Host limits and capabilities
 * come from hostProfile(), which is asked anew by each function that needs them.
 */
#include "platform/vz/configuration.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>

#include "base/uuid.h"
#include "platform/diskimages/disk_image.h"
#include "platform/netconfig/netconfig.h"
#include "platform/usb/usb.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;

platform::Error invalidConfiguration(std::string description, std::string suggestion)
{
    return vzError(VZErrorCode::invalidVirtualMachineConfiguration, std::move(description),
                   {.recoverySuggestion = std::move(suggestion)});
}

// Rounds down to whole MiB for messages: 1,572,864 bytes reads as "1 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

}  // namespace

// ----- Disk attachments ---------------------------------------------------------

DiskImageStorageDeviceAttachment::DiskImageStorageDeviceAttachment(fs::path path, bool readOnly,
                                                                   DiskImageCachingMode caching,
                                                                   DiskImageSynchronizationMode sync,
                                                                   std::shared_ptr<platform::DiskImageStack> stack)
    : path_(std::move(path)), readOnly_(readOnly), caching_(caching), sync_(sync), stack_(std::move(stack))
{
}

// Checks in three steps, each with its own message: the path must exist, it must look like a disk
// image, and its permissions must allow the access asked for. The attachment gets no stack, so
// files() reports just this path.
std::shared_ptr<DiskImageStorageDeviceAttachment> DiskImageStorageDeviceAttachment::fromFile(
    fs::path path, bool readOnly, DiskImageCachingMode caching, DiskImageSynchronizationMode sync)
{
    const std::string name = path.filename().string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw vzError(VZErrorCode::invalidDiskImage, "The disk image \"" + name + "\" couldn't be opened.",
                      {.recoverySuggestion = "Check that the disk image exists and can be read, then try again.",
                       .underlyingErrors = {platform::Error::posix(errno, "The disk image couldn't be opened.")}});
    }
    // The regular-file test comes first, so a directory or device node is refused without its
    // content being probed. A file with no recognized image format counts as a raw disk if its
    // size is a whole number of 512-byte sectors: 1,048,576 bytes passes, while 1,000 bytes leaves
    // 488 over and is refused.
    const bool isImage = S_ISREG(info.st_mode) &&
                         (platform::DiskImage::looksLikeDiskImage(path) || info.st_size % 512 == 0);
    if (!isImage) {
        throw vzError(VZErrorCode::invalidDiskImage, "\"" + name + "\" is not a disk image.",
                      {.recoverySuggestion = "Choose a raw or ASIF disk image file."});
    }
    // Write permission matters just for a writable attachment; a read-only one accepts a file that
    // can merely be read.
    if (::access(path.c_str(), readOnly ? R_OK : (R_OK | W_OK)) != 0) {
        throw vzError(VZErrorCode::invalidDiskImage, "The disk image \"" + name + "\" couldn't be opened.",
                      {.recoverySuggestion = "Check the disk image's permissions, then try again.",
                       .underlyingErrors = {platform::Error::posix(errno, "The disk image couldn't be opened.")}});
    }
    return std::make_shared<DiskImageStorageDeviceAttachment>(std::move(path), readOnly, caching, sync, nullptr);
}

// For a caller that already knows the file is in an image format: neither the format probe nor the
// sector-size rule is applied, and expectsImage_ records that claim for isDiskImage().
std::shared_ptr<DiskImageStorageDeviceAttachment> DiskImageStorageDeviceAttachment::fromDiskImageFile(
    fs::path path, bool readOnly, DiskImageCachingMode caching, DiskImageSynchronizationMode sync)
{
    const std::string name = path.filename().string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(path.c_str(), readOnly ? R_OK : (R_OK | W_OK)) != 0) {
        // The same refusals as a file's (missing, not a file, unreadable).
        return fromFile(std::move(path), readOnly, caching, sync);
    }
    auto attachment = std::make_shared<DiskImageStorageDeviceAttachment>(std::move(path), readOnly, caching, sync, nullptr);
    attachment->expectsImage_ = true;
    return attachment;
}

// A stack or a recorded expectation settles the answer without touching the file. Otherwise the
// file is probed on each call, so the answer follows its present content.
bool DiskImageStorageDeviceAttachment::isDiskImage() const
{
    return stack_ || expectsImage_ || platform::DiskImage::looksLikeDiskImage(path_);
}

std::shared_ptr<DiskImageStorageDeviceAttachment> DiskImageStorageDeviceAttachment::fromStack(
    std::shared_ptr<platform::DiskImageStack> stack, DiskImageCachingMode caching, DiskImageSynchronizationMode sync)
{
    // The path and the writability are read before `stack` is moved into the attachment, since the
    // pointer is empty afterwards. Read-only follows from the stack itself, so the caller has no
    // say in it.
    fs::path top = stack->top()->path();
    const bool readOnly = !stack->isWritable();
    return std::make_shared<DiskImageStorageDeviceAttachment>(std::move(top), readOnly, caching, sync, std::move(stack));
}

// One path for a plain attachment, or one per layer in the order the stack lists them.
// fingerprint() writes the names in this order.
std::vector<fs::path> DiskImageStorageDeviceAttachment::files() const
{
    if (!stack_) return {path_};
    std::vector<fs::path> files;
    for (const auto& layer : stack_->layers()) files.push_back(layer->path());
    return files;
}

// ----- Network --------------------------------------------------------------------

std::optional<MACAddress> MACAddress::parse(const std::string& text)
{
    // Six pairs of digits and five colons make 17 characters. The fixed length also keeps every
    // index below in range.
    if (text.size() != 17) return std::nullopt;
    MACAddress address;
    for (std::size_t i = 0; i < 6; ++i) {
        // Each byte takes three characters with its colon, so byte 5 starts at 15 and ends the
        // text at 16. It has no colon after it, hence the i < 5 test.
        const std::size_t at = i * 3;
        if (i < 5 && text[at + 2] != ':') return std::nullopt;
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            char c = text[at + j];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
            // The first digit ends up as the high half: "1a" gives 1, then 1 * 16 + 10 = 26. Both
            // letter cases are accepted, though string() writes lowercase.
            value = value * 16 + digit;
        }
        address.bytes[i] = static_cast<std::uint8_t>(value);
    }
    return address;
}

MACAddress MACAddress::randomLocallyAdministered()
{
    std::random_device random;
    MACAddress address;
    for (auto& byte : address.bytes) byte = static_cast<std::uint8_t>(random() & 0xFF);
    // Bit 0 is cleared to make the address unicast, and bit 1 is set to mark it locally
    // administered. A random 0x01 becomes 0x02, and 0xFF becomes 0xFE.
    address.bytes[0] = static_cast<std::uint8_t>((address.bytes[0] & 0xFE) | 0x02);
    return address;
}

std::string MACAddress::string() const
{
    // 17 characters and the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

std::vector<BridgedNetworkInterface> bridgedNetworkInterfaces()
{
    auto profile = hostProfile();
    // A list in the host profile replaces the scan altogether, even when that list is empty.
    if (profile.bridgeableInterfaces) return *profile.bridgeableInterfaces;
    std::vector<BridgedNetworkInterface> result;
    struct if_nameindex* names = ::if_nameindex();
    if (!names) return result;
    // The name index carries no flags, so loopback interfaces are looked up through getifaddrs().
    // That list can name an interface once per address, which the set absorbs. If the call fails,
    // the set stays empty and just the name "lo" is filtered out below.
    std::set<std::string> loopback;
    struct ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) == 0) {
        for (auto* entry = addresses; entry; entry = entry->ifa_next) {
            if (entry->ifa_flags & IFF_LOOPBACK) loopback.insert(entry->ifa_name);
        }
        ::freeifaddrs(addresses);
    }
    // The array ends with an entry whose index is 0 and whose name is null.
    for (auto* entry = names; entry->if_index != 0 && entry->if_name; ++entry) {
        // Copied, because the name belongs to the list that is freed after the loop.
        std::string name = entry->if_name;
        if (name == "lo" || loopback.count(name)) continue;
        result.push_back({name, name});
    }
    ::if_freenameindex(names);
    // A configured VLAN is bridgeable before it is in the kernel: the
    // network fabric makes it on its parent for the VM's port.
    if (auto preferences = netconfig::Preferences::open("Corvane")) {
        // Preferences that hold no VLAN list count as an empty one.
        for (const auto& vlan : preferences->vlanInterfaces().value_or(std::vector<netconfig::VLANInterface>{})) {
            // A VLAN that the kernel already has came in through the scan above, so it is skipped
            // here rather than listed twice. One without a display name is shown under its BSD
            // name.
            const bool listed = std::any_of(result.begin(), result.end(), [&](const auto& known) { return known.identifier == vlan.bsdName; });
            if (!vlan.bsdName.empty() && !listed)
                result.push_back({vlan.bsdName, vlan.displayName.empty() ? vlan.bsdName : vlan.displayName});
        }
    }
    return result;
}

// Relies on the default-constructed attachment meaning NAT; a change to the defaults of
// NetworkDeviceAttachment changes what this returns.
NetworkDeviceAttachment NetworkDeviceAttachment::nat() { return {}; }

NetworkDeviceAttachment NetworkDeviceAttachment::bridged(BridgedNetworkInterface interface)
{
    NetworkDeviceAttachment attachment;
    attachment.kind = Kind::bridged;
    attachment.interface = std::move(interface);
    return attachment;
}

NetworkDeviceAttachment NetworkDeviceAttachment::vmnetNetwork(std::shared_ptr<vmnet::Network> network)
{
    NetworkDeviceAttachment attachment;
    attachment.kind = Kind::vmnet;
    attachment.network = std::move(network);
    return attachment;
}

// ----- Sharing and platform -------------------------------------------------------

RosettaAvailability rosettaAvailability() { return hostProfile().rosetta; }

// Throws unless Rosetta is installed, with advice that fits the reason: install it, or turn the
// option off where the host can't support it. An error pending under "rosetta.share" is thrown
// before the host is asked.
DirectoryShare makeRosettaDirectoryShare()
{
    if (auto fault = detail::takeFault("rosetta.share")) throw *fault;
    // There is no default case, so an enumerator added later without a case of its own would fall
    // out of the switch and be given a share.
    switch (rosettaAvailability()) {
    case RosettaAvailability::installed:
        break;
    case RosettaAvailability::notInstalled:
        throw vzError(VZErrorCode::notSupported, "Rosetta is not installed on this Mac.",
                      {.recoverySuggestion = "Install Rosetta, then start the virtual machine again."});
    case RosettaAvailability::notSupported:
        throw vzError(VZErrorCode::notSupported, "Rosetta is not supported on this Mac.",
                      {.recoverySuggestion = "Turn off Rosetta for this virtual machine in VM Settings."});
    }
    DirectoryShare share;
    share.kind = DirectoryShare::Kind::rosetta;
    return share;
}

bool GenericPlatformConfiguration::isNestedVirtualizationSupported()
{
    return hostProfile().nestedVirtualizationSupported;
}

// The UUID is new on each call, so two configurations made for the same accessory differ in it and
// agree in the registry ID.
USBPassthroughDeviceConfiguration USBPassthroughDeviceConfiguration::make(const usb::Accessory& accessory)
{
    return {UUID::random().string(), accessory.registryID};
}

// ----- The configuration -----------------------------------------------------------

long VirtualMachineConfiguration::minimumAllowedCPUCount() { return hostProfile().minimumCPUCount; }
long VirtualMachineConfiguration::maximumAllowedCPUCount() { return hostProfile().maximumCPUCount; }
std::uint64_t VirtualMachineConfiguration::minimumAllowedMemorySize() { return hostProfile().minimumMemorySize; }
std::uint64_t VirtualMachineConfiguration::maximumAllowedMemorySize() { return hostProfile().maximumMemorySize; }

// Stops at the first broken rule, so a configuration with several problems reports them one at a
// time, as each is fixed. The order matters in places: later checks dereference what earlier ones
// have proved present.
void VirtualMachineConfiguration::validate() const
{
    if (auto fault = detail::takeFault("validate")) throw *fault;
    // One snapshot serves the whole run, so the limits quoted in a message are the ones that were
    // compared.
    const HostProfile host = hostProfile();
    if (!bootLoader) {
        throw invalidConfiguration("The virtual machine has no boot loader.",
                                   "Set a boot loader in the configuration.");
    }
    // The platform object alone isn't enough; it must hold a generic or a Mac part. Passing this
    // test is also what lets the Mac check below dereference `platform`.
    if (!platform || (!platform->generic && !platform->mac)) {
        throw invalidConfiguration("The virtual machine has no platform.", "Set a platform in the configuration.");
    }
    // Compared as signed numbers: a negative count is refused, never wrapped.
    if (cpuCount < host.minimumCPUCount || cpuCount > host.maximumCPUCount) {
        throw invalidConfiguration("The virtual machine's processor count of " + std::to_string(cpuCount) +
                                       " is outside the range this Mac supports (" +
                                       std::to_string(host.minimumCPUCount) + " to " +
                                       std::to_string(host.maximumCPUCount) + ").",
                                   "Choose a processor count in that range in VM Settings.");
    }
    if (memorySize < host.minimumMemorySize || memorySize > host.maximumMemorySize) {
        throw invalidConfiguration("The virtual machine's memory size of " + mib(memorySize) +
                                       " is outside the range this Mac supports (" + mib(host.minimumMemorySize) +
                                       " to " + mib(host.maximumMemorySize) + ").",
                                   "Choose a memory size in that range in VM Settings.");
    }
    // Kept apart from the range check because a size inside the range can still be uneven: 1 GiB
    // plus one byte leaves a remainder of 1.
    if (memorySize % kMiB != 0) {
        throw invalidConfiguration("The virtual machine's memory size must be a multiple of 1 MiB.",
                                   "Choose a whole number of megabytes in VM Settings.");
    }
    if (memoryBalloonDevices.size() > 1) {
        throw invalidConfiguration("The virtual machine has more than one memory balloon device.",
                                   "Configure at most one memory balloon device.");
    }
    if (socketDevices.size() > 1) {
        throw invalidConfiguration("The virtual machine has more than one socket device.",
                                   "Configure at most one socket device.");
    }
    for (const auto& device : directorySharingDevices) {
        // The limit counts bytes, not characters. A tag of 19 two-byte UTF-8 letters takes 38
        // bytes and is refused.
        if (device.tag.empty() || device.tag.size() > 36) {
            throw invalidConfiguration("The directory share tag \"" + device.tag + "\" is invalid.",
                                       "Use a tag of 1 to 36 bytes.");
        }
    }
    for (const auto& device : storageDevices) {
        // Refused here, although fingerprint() accepts a device without an attachment.
        if (!device.attachment) {
            throw invalidConfiguration("A storage device has no disk image attached.",
                                       "Attach a disk image to every storage device.");
        }
    }
    if (platform->mac) {
        const auto& mac = *platform->mac;
        // All three parts must be present before the next check calls into the hardware model.
        if (!mac.hardwareModel || !mac.machineIdentifier || !mac.auxiliaryStorage) {
            throw invalidConfiguration("The Mac platform is missing its hardware model, machine identifier or "
                                       "auxiliary storage.",
                                       "Reinstall macOS on this virtual machine.");
        }
        if (!mac.hardwareModel->isSupported()) {
            throw invalidConfiguration("The virtual machine's hardware model is not supported on this Mac.",
                                       "Run this virtual machine on a Mac that supports its macOS version.");
        }
    }
}

// Separate from validate(), so a machine can be valid to run on a host that can't suspend it. The
// answer depends on the host profile alone, and the host's own reason becomes the error's
// description.
void VirtualMachineConfiguration::validateSaveRestoreSupport() const
{
    const HostProfile host = hostProfile();
    if (!host.saveRestoreSupported) {
        throw vzError(VZErrorCode::notSupported, host.saveRestoreUnsupportedReason,
                      {.recoverySuggestion = "Shut the virtual machine down instead of suspending it."});
    }
}

// Writes the configuration as labelled fields in a fixed order. Two CPUs, 4 GiB, a generic
// platform and one storage device of kind 0 on disk.img begin
// "cpu=2;memory=4294967296;platform=generic;storage:0:disk.img;network=0". Renaming a label,
// reordering fields or renumbering an enum changes the text of an unchanged configuration, so it
// no longer equals one taken earlier. It doesn't need validate() to have run: a missing platform
// reads as "generic".
std::string VirtualMachineConfiguration::fingerprint() const
{
    // A separator and the text after it are appended one by one: GCC 12 at
    // -O3 misreads `":" + std::string&&` (an insert at the front) as a copy
    // of unbounded size.
    std::string text = "cpu=" + std::to_string(cpuCount) + ";memory=" + std::to_string(memorySize);
    text += ";platform=" + std::string(platform && platform->mac ? "mac" : "generic");
    // Devices are written in list order, so swapping two different disks changes the text. For a
    // stack each layer's name is added, so a new layer changes it as well.
    for (const auto& device : storageDevices) {
        text += ";storage:" + std::to_string(static_cast<int>(device.kind));
        if (device.attachment) {
            // Disk files by name: a VM's folder that moved with its disks
            // (a move to another storage location) restores its saved state.
            for (const auto& file : device.attachment->files()) {
                text += ':';
                text += fs::path(file).filename().string();
            }
        }
    }
    // The count comes first, then each MAC address. What an interface is attached to isn't
    // written, so moving it from NAT to a bridge leaves the text as it was.
    text += ";network=" + std::to_string(networkDevices.size());
    for (const auto& device : networkDevices) {
        text += ':';
        text += device.macAddress.string();
    }
    for (const auto& device : graphicsDevices) {
        text += ";graphics:" + std::to_string(static_cast<int>(device.kind));
        // Displays follow their device as width and height in pixels, such as ":1920x1200".
        for (const auto& display : device.displays) {
            text += ':';
            text += std::to_string(display.widthInPixels);
            text += 'x';
            text += std::to_string(display.heightInPixels);
        }
    }
    text += ";keyboards=";
    // Kinds are written without a separator, so kinds 0 and 1 give "01". That stays unambiguous as
    // long as the enum values have one digit.
    for (auto kind : keyboards) text += std::to_string(static_cast<int>(kind));
    text += ";pointing=";
    for (auto kind : pointingDevices) text += std::to_string(static_cast<int>(kind));
    text += ";entropy=" + std::to_string(entropyDevices.size());
    text += ";audio=";
    // The brackets keep device boundaries visible: one device with streams 0 and 1 gives "[01]",
    // two devices with one stream each give "[0][1]".
    for (const auto& device : audioDevices) {
        text += "[";
        for (const auto& stream : device.streams) text += std::to_string(static_cast<int>(stream.kind));
        text += "]";
    }
    text += ";balloon=" + std::to_string(memoryBalloonDevices.size());
    text += ";shares=";
    // Shares count by tag alone, so pointing a tag at another directory doesn't change the text.
    for (const auto& device : directorySharingDevices) text += device.tag + ",";
    // From here on just the number of devices is recorded, so a change inside one of them goes
    // unnoticed.
    text += ";serial=" + std::to_string(serialPorts.size());
    text += ";console=" + std::to_string(consoleDevices.size());
    text += ";socket=" + std::to_string(socketDevices.size());
    text += ";usb=" + std::to_string(usbControllers.size());
    return text;
}

}  // namespace corvane::vz
