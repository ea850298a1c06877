// The cloud-image side of VM creation: the signed image catalogue, the
// cloudImages reply, one cloud-image template and the request that makes a
// Linux VM from a template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "models/config/cloud_image_source.h"
#include "models/config/cloud_init_config.h"
#include "protocol/payloads/macos_payloads.h"

namespace corvane {

// One image of the catalogue: a Linux or FreeBSD cloud image, or a macOS
// installer when `os` is "macos".
struct CloudImageCatalogEntry {
    // Lower case: look-ups compare it as stored with the lower-cased word.
    std::string id;
    std::string name;
    std::string family;
    std::string version;
    std::string arch;
    std::string url;
    // "sha256:" or "sha512:" and the hexadecimal digest; letter case ignored.
    std::optional<std::string> digest;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::string> os;
    // A checksum list published beside the image.
    std::optional<std::string> checksumURL;
    std::optional<std::string> note;

    // Exactly "macos": the look-ups keep installers and cloud images apart by it.
    bool isMacOSInstaller() const { return os && *os == "macos"; }

    CORVANE_RECORD(CloudImageCatalogEntry)
};

// The file catalog.json. Its date is internet date-time text without
// fractional seconds, unlike the dates of replies: a `generatedAt` with a
// fraction, without a time zone or given as a number does not decode.
struct CloudImageCatalog {
    std::int64_t version = 0;
    Date generatedAt;
    std::vector<CloudImageCatalogEntry> images;

    CORVANE_RECORD(CloudImageCatalog)
};

// One cloud-image template of the library.
struct CloudImageTemplatePayload {
    std::string id;
    std::string name;
    CloudImageSource source;
    std::uint64_t bytesOnDisk = 0;
    std::string location;
    // Names of the VMs that use the template, ascending; always written.
    std::vector<std::string> usedBy;

    CORVANE_RECORD(CloudImageTemplatePayload)
};

inline constexpr std::string_view kCatalogSourceBundled = "bundled";
inline constexpr std::string_view kCatalogSourceNone = "none";
// The catalogue date of a reply without a catalogue: the earliest date the
// platform represents, 0001-01-01T00:00:00Z.
inline constexpr Date kNoCatalogDate = Date::fromMillisecondsSince1970(-62135596800000);

// Reply of cloudImages.
struct CloudImagesPayload {
    std::vector<CloudImageCatalogEntry> catalog;  // empty without a valid catalogue
    std::string catalogSource;                    // "bundled" or "none"
    Date catalogDate;
    std::vector<CloudImageTemplatePayload> templates;
    // Catalogue ids of the cached installers that have one, in installer order.
    std::optional<std::vector<std::string>> downloadedInstallers;
    std::optional<std::vector<MacOSInstallerFilePayload>> installers;

    CORVANE_RECORD(CloudImagesPayload)
};

// Argument of createVMFromCloudImage: how to make a Linux VM from a template.
struct CloudImageVMRequest {
    std::string image;
    std::string name;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryMB = 0;
    std::uint64_t diskSizeGB = 0;
    std::optional<std::string> locationID;
    std::string username;
    std::optional<std::int64_t> uid;
    std::optional<std::string> fullName;
    std::vector<std::string> sshAuthorizedKeys;  // required, may be empty
    std::optional<std::string> userData;
    bool installGuestAgent = false;
    std::optional<ContainerRuntime> containerRuntime;
    bool mountHome = false;
    std::optional<std::string> projectDirectory;
    std::optional<bool> rosetta;
    bool autoForwardPorts = false;
    // "nat" in any letter case, or a custom network's UUID text.
    std::optional<std::string> network;
    std::optional<std::string> iconName;
    std::optional<bool> nestedVirtualization;
    std::optional<bool> memoryBallooning;

    CORVANE_RECORD(CloudImageVMRequest)
};

}  // namespace corvane
