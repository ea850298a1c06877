// Machine configuration: the objects a VM is built from, kept in the order
// they were set so that callers and tests can read every list back.
// Configuration objects are plain data; copying a configuration copies its
// lists (devices that hold files, such as disk attachments, are shared).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/vz/identity.h"

namespace corvane::platform {
class DiskImageStack;
class UniqueFd;
}
namespace corvane::vmnet {
class Network;
}
namespace corvane::usb {
struct Accessory;
}

namespace corvane::vz {

// ----- Storage ---------------------------------------------------------------

enum class DiskImageCachingMode { automatic, cached, uncached };
enum class DiskImageSynchronizationMode { full, fsync, none };

// A disk image attached to a storage device: a file, or a stack of our
// images opened by the caller. A file must exist and be a regular file whose
// size is a multiple of 512 bytes, or one of our images; anything else is
// "not a disk image" (VZ 5). While a machine made with it exists, a
// read-write attachment holds an exclusive lock on its file (a second machine
// on the same disk fails with VZ diskImageBusy).
class DiskImageStorageDeviceAttachment {
public:
    // Throws a VZ error naming the file when it is missing, unreadable or
    // not a disk image.
    static std::shared_ptr<DiskImageStorageDeviceAttachment> fromFile(
        std::filesystem::path path, bool readOnly,
        DiskImageCachingMode caching = DiskImageCachingMode::automatic,
        DiskImageSynchronizationMode sync = DiskImageSynchronizationMode::full);
    // A file the VM's configuration says is one of our images (platform/
    // diskimages): never taken as a raw disk. One that doesn't read as an
    // image of ours fails the machine's making as damaged. Throws as
    // fromFile does when it is missing or unreadable.
    static std::shared_ptr<DiskImageStorageDeviceAttachment> fromDiskImageFile(
        std::filesystem::path path, bool readOnly,
        DiskImageCachingMode caching = DiskImageCachingMode::automatic,
        DiskImageSynchronizationMode sync = DiskImageSynchronizationMode::full);
    // Attaches an opened stack; read-only when its top layer is.
    static std::shared_ptr<DiskImageStorageDeviceAttachment> fromStack(
        std::shared_ptr<platform::DiskImageStack> stack,
        DiskImageCachingMode caching = DiskImageCachingMode::automatic,
        DiskImageSynchronizationMode sync = DiskImageSynchronizationMode::full);

    // The file (the stack's top layer for a stack).
    const std::filesystem::path& path() const { return path_; }
    bool isReadOnly() const { return readOnly_; }
    DiskImageCachingMode cachingMode() const { return caching_; }
    DiskImageSynchronizationMode synchronizationMode() const { return sync_; }
    const std::shared_ptr<platform::DiskImageStack>& stack() const { return stack_; }
    // Whether the file is to be read as one of our images (a stack's are):
    // made by fromDiskImageFile, or a file that starts like one.
    bool isDiskImage() const;
    // Every file of the attachment, bottom first.
    std::vector<std::filesystem::path> files() const;

    DiskImageStorageDeviceAttachment(std::filesystem::path path, bool readOnly, DiskImageCachingMode caching,
                                     DiskImageSynchronizationMode sync,
                                     std::shared_ptr<platform::DiskImageStack> stack);

private:
    std::filesystem::path path_;
    bool readOnly_;
    DiskImageCachingMode caching_;
    DiskImageSynchronizationMode sync_;
    std::shared_ptr<platform::DiskImageStack> stack_;
    bool expectsImage_ = false;
};

struct StorageDeviceConfiguration {
    enum class Kind { virtioBlock, nvmeController, usbMassStorage };
    Kind kind = Kind::virtioBlock;
    std::shared_ptr<DiskImageStorageDeviceAttachment> attachment;
};

// ----- Network ---------------------------------------------------------------

struct MACAddress {
    std::array<std::uint8_t, 6> bytes{};
    // "xx:xx:xx:xx:xx:xx" (hexadecimal, either case); none for anything else.
    static std::optional<MACAddress> parse(const std::string& text);
    // A random locally administered unicast address.
    static MACAddress randomLocallyAdministered();
    std::string string() const;  // lower case, colon-separated
    friend bool operator==(const MACAddress&, const MACAddress&) = default;
};

// A host interface that can be bridged.
struct BridgedNetworkInterface {
    std::string identifier;  // "en0"
    std::string localizedDisplayName;
    friend bool operator==(const BridgedNetworkInterface&, const BridgedNetworkInterface&) = default;
};
// The bridgeable interfaces in the host's order: the host profile's list, by
// default the kernel's non-loopback interfaces.
std::vector<BridgedNetworkInterface> bridgedNetworkInterfaces();

struct NetworkDeviceAttachment {
    enum class Kind { nat, bridged, vmnet };
    Kind kind = Kind::nat;
    std::optional<BridgedNetworkInterface> interface;  // bridged
    std::shared_ptr<vmnet::Network> network;           // vmnet: held while attached

    static NetworkDeviceAttachment nat();
    static NetworkDeviceAttachment bridged(BridgedNetworkInterface interface);
    static NetworkDeviceAttachment vmnetNetwork(std::shared_ptr<vmnet::Network> network);
};

struct NetworkDeviceConfiguration {  // virtio network device
    MACAddress macAddress = MACAddress::randomLocallyAdministered();
    std::optional<NetworkDeviceAttachment> attachment;
};

// ----- Graphics, input, entropy, sound, balloon ----------------------------

struct GraphicsDisplay {
    long widthInPixels = 0;
    long heightInPixels = 0;
    long pixelsPerInch = 0;  // Mac displays; 0 for a virtio scanout
};
struct GraphicsDeviceConfiguration {
    enum class Kind { mac, virtio };
    Kind kind = Kind::virtio;
    std::vector<GraphicsDisplay> displays;  // Mac displays or virtio scanouts, in order
};

enum class KeyboardKind { usb, mac };
enum class PointingDeviceKind { usbScreenCoordinate, macTrackpad };
struct EntropyDeviceConfiguration {};  // virtio

struct SoundStream {
    enum class Kind { output, input };  // host output sink, host input source
    Kind kind = Kind::output;
};
struct SoundDeviceConfiguration {  // virtio sound
    std::vector<SoundStream> streams;
};

struct MemoryBalloonDeviceConfiguration {};  // traditional virtio balloon

// ----- Directory sharing ---------------------------------------------------

struct SharedDirectory {
    std::filesystem::path url;
    bool readOnly = false;
};
struct DirectoryShare {
    enum class Kind { single, multiple, rosetta };
    Kind kind = Kind::single;
    std::optional<SharedDirectory> directory;            // single
    std::map<std::string, SharedDirectory> directories;  // multiple: name → folder
};
struct DirectorySharingDeviceConfiguration {  // virtio file system
    std::string tag;
    DirectoryShare share;
};

// The tag under which a macOS guest mounts shares by itself.
inline constexpr std::string_view kMacOSGuestAutomountTag = "com.apple.virtio-fs.automount";

enum class RosettaAvailability { notSupported, notInstalled, installed };
// From the host profile (default notSupported).
RosettaAvailability rosettaAvailability();
// The Rosetta share; throws a VZ error unless Rosetta is installed, or with
// an injected fault ("rosetta.share").
DirectoryShare makeRosettaDirectoryShare();

// ----- Serial and console ports --------------------------------------------

// A serial attachment on file handles: the guest reads its input from
// `reading` (none: no input) and writes its output to `writing`.
struct FileHandleSerialAttachment {
    std::shared_ptr<platform::UniqueFd> reading;
    std::shared_ptr<platform::UniqueFd> writing;
};
struct SerialPortConfiguration {  // virtio console serial port
    std::optional<FileHandleSerialAttachment> attachment;
};

// The name of the console port a SPICE agent listens on.
inline constexpr std::string_view kSpiceAgentPortName = "com.redhat.spice.0";

struct ConsolePortConfiguration {  // virtio console port
    std::string name;
    bool isConsole = false;
    struct SpiceAgentAttachment {
        bool sharesClipboard = false;
    };
    std::optional<SpiceAgentAttachment> attachment;
};
struct ConsoleDeviceConfiguration {  // virtio console device
    std::vector<ConsolePortConfiguration> ports;  // index order
};

// ----- Socket and USB -------------------------------------------------------

// A virtio socket device. Each guest port P is the Unix-socket endpoint
// `<endpointFolder>/P`; the machine makes the folder (mode 0700) when it is
// made and removes it when it goes. The builder sets the folder,
// `<run socket folder>/vsock/<vm-id>`.
struct SocketDeviceConfiguration {
    std::filesystem::path endpointFolder;
};

struct USBControllerConfiguration {};  // XHCI

// ----- Platforms and boot loaders ------------------------------------------

struct GenericPlatformConfiguration {
    GenericMachineIdentifier machineIdentifier = GenericMachineIdentifier::make();
    bool nestedVirtualizationEnabled = false;
    // From the host profile (default false).
    static bool isNestedVirtualizationSupported();
};
struct MacPlatformConfiguration {
    std::optional<MacHardwareModel> hardwareModel;
    std::optional<MacMachineIdentifier> machineIdentifier;
    std::shared_ptr<MacAuxiliaryStorage> auxiliaryStorage;
};
struct PlatformConfiguration {
    std::optional<GenericPlatformConfiguration> generic;
    std::optional<MacPlatformConfiguration> mac;
};

struct BootLoader {
    enum class Kind { efi, macOS, linux };
    Kind kind = Kind::efi;
    std::shared_ptr<EFIVariableStore> variableStore;  // EFI
    std::filesystem::path kernel;                     // Linux kernel boot loader
    std::string commandLine;
};

// ----- The machine configuration ------------------------------------------

class VirtualMachineConfiguration {
public:
    // Signed: a negative count reaches validate() as such and is refused.
    long cpuCount = 1;
    std::uint64_t memorySize = 512ull * 1024 * 1024;  // bytes
    std::string label;
    std::optional<BootLoader> bootLoader;
    std::optional<PlatformConfiguration> platform;

    // Stand-in only: the VM identifier, naming the guest profile
    // (var/db/corvane-vz/guests/<vmID>.json) and the machine in logs.
    std::string vmID;

    std::vector<StorageDeviceConfiguration> storageDevices;
    std::vector<NetworkDeviceConfiguration> networkDevices;
    std::vector<GraphicsDeviceConfiguration> graphicsDevices;
    std::vector<KeyboardKind> keyboards;
    std::vector<PointingDeviceKind> pointingDevices;
    std::vector<EntropyDeviceConfiguration> entropyDevices;
    std::vector<SoundDeviceConfiguration> audioDevices;
    std::vector<MemoryBalloonDeviceConfiguration> memoryBalloonDevices;
    std::vector<DirectorySharingDeviceConfiguration> directorySharingDevices;
    std::vector<SerialPortConfiguration> serialPorts;
    std::vector<ConsoleDeviceConfiguration> consoleDevices;
    std::vector<SocketDeviceConfiguration> socketDevices;
    std::vector<USBControllerConfiguration> usbControllers;

    // The host limits (host profile; defaults 1 and 8 CPUs, 128 MiB and
    // 64 GiB).
    static long minimumAllowedCPUCount();
    static long maximumAllowedCPUCount();
    static std::uint64_t minimumAllowedMemorySize();
    static std::uint64_t maximumAllowedMemorySize();

    // Throws the framework's error (VZ 2, invalidVirtualMachineConfiguration)
    // for the first problem: no boot loader; no platform; a CPU count or
    // memory size outside the host limits; a memory size that is not a
    // multiple of 1 MiB; more than one balloon or socket device; a
    // directory-sharing tag that is empty or longer than 36 bytes; an Mac
    // platform without hardware model, identifier or auxiliary storage; an
    // unsupported hardware model. Texts: see the vz README.
    void validate() const;

    // Throws VZ notSupported with the host profile's reason when the host
    // says saving and restoring are unsupported.
    void validateSaveRestoreSupport() const;

    // What a saved state is checked against: CPU count, memory size, the
    // kinds and order of devices and the disk files, as one text.
    std::string fingerprint() const;
};

// The USB passthrough configuration of an accessory, with its own UUID.
struct USBPassthroughDeviceConfiguration {
    std::string uuid;  // upper-case UUID text
    std::uint64_t registryID = 0;
    static USBPassthroughDeviceConfiguration make(const usb::Accessory& accessory);
};

// A USB mass-storage device to attach while running, from a disk attachment.
struct USBMassStorageDeviceConfiguration {
    std::shared_ptr<DiskImageStorageDeviceAttachment> attachment;
};

}  // namespace corvane::vz
