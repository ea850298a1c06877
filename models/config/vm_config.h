// The complete persisted configuration of one virtual machine: the object
// stored as config.json at the top of the VM's bundle, and the same record
// that requests and replies carry whenever they hold a whole configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/config/cloud_image_source.h"
#include "models/config/cloud_init_config.h"
#include "models/config/display_config.h"
#include "models/config/guest_tools_config.h"
#include "models/config/mac_provisioning_config.h"
#include "models/config/nic_config.h"
#include "models/config/port_forward_config.h"
#include "models/config/shared_folder.h"
#include "models/config/usb_device_config.h"
#include "models/config/window_policy.h"
#include "models/disks/disk_attachment.h"
#include "models/disks/disk_layer_stack.h"
#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/uuid.h"

namespace corvane {

// The guest operating-system family.
enum class OSKind {
    linux,
    macOS,
};

inline constexpr std::array<OSKind, 2> allOSKinds{OSKind::linux, OSKind::macOS};

template <>
struct EnumTraits<OSKind> {
    static constexpr std::array<std::pair<OSKind, std::string_view>, 2> names{{
        {OSKind::linux, "linux"},
        {OSKind::macOS, "macOS"},
    }};
};

// Decoding checks no ranges (CPU counts, memory, MAC address and bus texts are
// taken as they are); the handlers that create or edit VMs judge values.
//
// A default-constructed record equals what a document holding only the
// required keys (with these empty values) decodes to, apart from the
// creation time.
struct VMConfig {
    // Cut to this many user-perceived characters when read.
    static constexpr std::size_t kMaxNotesCharacters = 256;

    UUID id;
    std::string name;  // source of the bundle folder name
    OSKind os = OSKind::linux;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryMB = 0;    // units of 2^20 bytes
    std::uint64_t diskSizeGB = 0;  // units of 2^30 bytes, although the key says GB
    std::string macAddress;        // of the primary network interface
    std::optional<std::string> installerPath;
    std::vector<DiskAttachment> additionalDisks;
    std::vector<StorageImageAttachment> storageImages;
    std::vector<NICConfig> additionalNICs;
    bool nestedVirtualization = false;
    bool secureBoot = false;
    std::string bootDiskBus = "virtio";  // free text
    DiskFormat diskFormat = DiskFormat::raw;
    // Present for a linked clone, and for a VM whose disk was forked into one.
    std::optional<DiskLayerStack> bootDiskLayers;
    DiskCachingPolicy bootDiskCachingPolicy = DiskCachingPolicy::automatic;
    DiskSynchronizationPolicy bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::full;
    std::int64_t displayWidth = 1920;
    std::int64_t displayHeight = 1200;
    std::int64_t displayPPI = 80;
    // Derived when read: macOS guests with a display get acceleration.
    bool gpuAcceleration = false;
    NICConfig::Mode primaryNetworkMode = NICConfig::Mode::nat;
    // Derived when read: true exactly when the primary interface is bridged.
    bool bridgedNetworking = false;
    std::optional<std::string> bridgedInterface;
    std::optional<UUID> primaryNetworkID;
    bool memoryBallooning = false;
    bool entropyDevice = true;
    bool audioOutputDevice = false;
    bool audioInputDevice = false;
    // Input and output are chosen separately; true after every read.
    bool independentAudioDevices = true;
    bool trackpadDevice = false;
    bool macKeyboard = false;
    std::optional<MacProvisioningConfig> macProvisioning;
    std::optional<CloudInitConfig> cloudInit;
    std::optional<CloudImageSource> cloudImage;
    std::vector<SharedFolder> sharedFolders;
    bool rosettaShare = false;
    bool serialConsole = false;
    bool virtioSocket = true;
    bool dynamicResolution = false;
    std::vector<DisplayConfig> additionalDisplays;
    bool headlessMode = false;
    std::vector<USBDeviceConfig> usbPassthroughDevices;
    GuestToolsConfig guestTools;
    VMTrustPolicy trustPolicy;
    VMWindowPolicy windowPolicy;
    RemoteAccessConfig remoteAccess;
    std::vector<PortForwardConfig> portForwards;
    bool autoForwardPorts = false;
    bool isTemplate = false;  // a template bundle, not a VM that runs
    bool autoStart = false;   // start the VM at login
    std::optional<std::string> iconName;
    std::string notes;
    Date createdAt;
    bool hasBootedOnce = true;

    // ----- Bundle naming and repair ------------------------------------------

    // The VM's name made safe for a folder name: trimmed, split at every
    // character that is not a letter, mark or number, rejoined with "-".
    // Empty when nothing of the name survives.
    std::string fileSafeName() const;
    // "<safe name>.corvane", or "VM.corvane" when the safe name is empty.
    std::string bundleName() const;
    // The boot disk is a layer stack (a linked clone or its forked source).
    bool hasLayeredBootDisk() const;
    // The boot disk reads a base layer that another VM's bundle holds.
    bool isLinkedClone() const;

    // Moves network interfaces that name a custom network or a bridge
    // interface that this host lacks onto the default network (or NAT for
    // the primary interface when there is no default network), dropping
    // additional interfaces that cannot move. `defaultNetworkID` is asked at
    // most once, and only when an interface has to move. Returns one warning
    // sentence per repaired interface; none means nothing changed.
    static std::vector<std::string> repairUnavailableNetworks(
        const std::set<UUID>& availableNetworkIDs, const std::set<std::string>& availableInterfaces,
        VMConfig& config, const std::function<std::optional<UUID>()>& defaultNetworkID);

    // toJSON writes every key except the optional ones without a value; never
    // the legacy key "audioDevice".
    // fromJSON fills in the default of every absent or null key, reads the
    // legacy key "audioDevice", recomputes the derived fields and cuts the
    // notes. It fails with a DecodingError naming the first offending key;
    // only a bad "createdAt" is forgiven (it reads as the time of decoding).
    // Equality and the hash count every field.
    CORVANE_RECORD(VMConfig)
};

// config.json as stored: pretty-printed with sorted keys.
std::string writeVMConfigJSON(const VMConfig& config);
// Reads config.json bytes. Throws DecodingError: dataCorrupted for bytes
// that are not JSON (or nest too deeply, or are too large), otherwise the
// error of the first offending key, which the error's path names.
VMConfig readVMConfigJSON(std::string_view bytes);

}  // namespace corvane
