/*
 * Builds template bundles from disk images and finds or places existing ones. A build probes the
 * image, derives a configuration from the probe, converts the disk inside a work folder and saves
 * the configuration there, then reads the finished bundle back through a library scan. Lookups
 * share one walk that scans afresh, so nothing is cached here and the folders on disk are the only
 * state between calls.
 */
#include "service/images/cloud_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "models/config/cloud_init_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/core/vm_resolution.h"
#include "service/images/cloud_image_converter.h"
#include "service/images/image_import_error.h"
#include "service/images/qcow2_image.h"
#include "service/core/placement.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kPartitionProbeBytes = 65536;

// The first bytes of a raw file (fewer when it is shorter).
std::vector<std::uint8_t> rawPrefix(const fs::path& file, std::size_t count) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::FileError::fromErrno(errno, file, "read");
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    // A read may return fewer bytes than asked, so the loop continues from the filled offset and
    // retries when a signal interrupts it. Zero means end of file, and the final resize then trims
    // the buffer to what was really read.
    while (filled < count) {
        const ssize_t got = ::pread(fd, bytes.data() + filled, count - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Closing the descriptor may overwrite errno, so the code is kept first.
            const int code = errno;
            ::close(fd);
            throw platform::FileError::fromErrno(code, file, "read");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

// The pointer form of the cast gives null for other exception types, so those count as not
// matching and reach the caller unchanged.
bool isUnrecognisedFormat(const std::exception& failure) {
    const auto* conversion = dynamic_cast<const CloudImageConverter::ConversionError*>(&failure);
    return conversion && conversion->kind() == ConversionErrorCode::unrecognizedFormat;
}

// The family stays empty when the record already names a guest system or when the partition table
// shows none.
struct ImageFacts {
    std::uint64_t size = 0;
    std::optional<std::string> family;
};

// The image's size and, unless already known, the family its partition
// table shows. Reads no more than the probe of the disk's first bytes.
ImageFacts inspectImage(const fs::path& image, const CloudImageSource& record) {
    ImageFacts facts;
    try {
        std::vector<std::uint8_t> prefix;
        // Whatever is not recognised as raw is opened as qcow2. An unrecognised-format error from
        // either path is turned into one that names the record's source file, because the path of
        // the image may mean nothing to the user.
        if (CloudImageConverter::isRawDiskImage(image)) {
            facts.size = CloudImageConverter::rawImageSize(image);
            if (!record.guestOS) prefix = rawPrefix(image, kPartitionProbeBytes);
        } else {
            const QCOW2Image qcow2(image);
            // The virtual size is the disk as the guest sees it. The qcow2 file itself is often
            // much smaller and would give too small a disk size.
            facts.size = qcow2.header().virtualSize;
            if (!record.guestOS) prefix = qcow2.readPrefix(kPartitionProbeBytes);
        }
        // The prefix was read under this same condition. Without the check an empty buffer would
        // be examined for records that already name their system.
        if (!record.guestOS) facts.family = CloudImageConverter::osFamilyFromPartitionTable(prefix);
    } catch (const std::exception& failure) {
        if (isUnrecognisedFormat(failure)) throw ImageImportError::notDiskImage(record.sourceFileName);
        throw;
    }
    return facts;
}

std::optional<fs::path> locationFolderOf(const VMItem& item, const StorageLocationRegistry& registry) {
    const auto location = StorageLocationStore::locationOfBundle(item.bundleURL, registry);
    if (!location) return std::nullopt;
    return platform::standardizedPath(location->url);
}

// No folder means no restriction, so even a bundle outside the registered locations passes. With a
// folder given, such a bundle has no holder and fails.
bool liesIn(const VMItem& item, const std::optional<fs::path>& folder, const StorageLocationRegistry& registry) {
    if (!folder) return true;
    const auto holder = locationFolderOf(item, registry);
    return holder && *holder == platform::standardizedPath(*folder);
}

std::optional<VMItem> firstTemplate(const std::optional<fs::path>& location,
                                    const std::function<bool(const CloudImageSource&)>& test) {
    // The library and the registry are each read once per walk, and the first match in scan order
    // wins. The record is tested before the location, so the path work is done just for images
    // that already match.
    const std::vector<VMItem> items = scanAllLocations();
    const StorageLocationRegistry registry = StorageLocationStore::loadRegistry();
    for (const VMItem& item : items) {
        if (!item.config.isTemplate || !item.config.cloudImage) continue;
        if (!test(*item.config.cloudImage)) continue;
        if (liesIn(item, location, registry)) return item;
    }
    return std::nullopt;
}

// Scans directly instead of through scanAllLocations, so that a failed scan reaches the caller as
// its own error and not as a template that cannot be found.
VMItem resolveNewTemplate(const UUID& id) {
    return resolveVM(id.string(), scanLibrary(StorageLocationStore::rootURLs()).items);
}

}  // namespace

// An empty result can mean an empty library or a failed scan. Code that must tell the two apart
// calls scanLibrary itself.
std::vector<VMItem> scanAllLocations() {
    try {
        return scanLibrary(StorageLocationStore::rootURLs()).items;
    } catch (const std::exception&) {
        return {};
    }
}

std::uint64_t templateDiskSizeGB(std::uint64_t bytes) {
    constexpr std::uint64_t kLargestRounded = ~std::uint64_t{0} - kGiB + 1;  // 2^64 - 2^30
    // One GiB plus one byte becomes 2 GiB and gives 2, while 0 and exact multiples pass unchanged.
    // Above the limit, rounding up would reach 2^64 and wrap to 0, so the value is capped first
    // and gives 17179869183.
    if (bytes % kGiB != 0) bytes = bytes > kLargestRounded ? kLargestRounded : (bytes / kGiB + 1) * kGiB;
    return bytes / kGiB;
}

std::string datedTemplateName(const std::string& name, Date now) {
    // The first ten characters of "2026-06-01T10:00:00Z" are the day, so "Noble" becomes "Noble
    // (2026-06-01)".
    return name + " (" + formatISO8601Plain(now).substr(0, 10) + ")";
}

std::string templateIconName(const CloudImageSource& record) {
    std::optional<std::string> first = record.guestOS;
    if (!first) first = record.catalogID;
    if (!first) first = record.sourceFileName;
    // The first value present decides alone. A guestOS that names no family gives "linux" even if
    // the catalogue id would have named one.
    return guestOSFamily(platform::lowercased(*first)).value_or("linux");
}

VMConfig cloudImageTemplateConfig(const std::string& name, const CloudImageSource& record, std::uint64_t diskBytes,
                                  Date now) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.os = OSKind::linux;
    config.cpuCount = 4;
    config.memoryMB = 4096;
    // The size comes from the probe made before conversion, since the configuration is needed to
    // name the bundle.
    config.diskSizeGB = templateDiskSizeGB(diskBytes);
    config.macAddress = randomMACAddress();
    config.installerPath = std::nullopt;
    config.additionalDisks = {};
    config.storageImages = {};
    config.additionalNICs = {};
    config.nestedVirtualization = false;
    config.secureBoot = false;
    config.bootDiskBus = "virtio";
    // This must agree with the "disk.asif" file that makeCloudImageTemplate writes.
    config.diskFormat = DiskFormat::asif;
    // No layers, because the template owns a complete disk. Other machines may name it as their
    // base.
    config.bootDiskLayers = std::nullopt;
    config.bootDiskCachingPolicy = DiskCachingPolicy::automatic;
    config.bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::full;
    config.displayWidth = 1920;
    config.displayHeight = 1080;
    config.displayPPI = 80;
    config.gpuAcceleration = false;
    config.primaryNetworkMode = NICConfig::Mode::nat;
    config.bridgedNetworking = false;
    config.bridgedInterface = std::nullopt;
    config.primaryNetworkID = std::nullopt;
    config.memoryBallooning = false;
    config.entropyDevice = true;
    config.audioOutputDevice = true;
    config.audioInputDevice = false;
    config.independentAudioDevices = true;
    config.trackpadDevice = false;
    config.macKeyboard = true;
    config.macProvisioning = std::nullopt;
    config.cloudInit = std::nullopt;
    // In a build this copy is provisional. It is replaced once the conversion has supplied the
    // content digest and size.
    config.cloudImage = record;
    config.sharedFolders = {};
    config.rosettaShare = false;
    config.serialConsole = false;
    config.virtioSocket = true;
    config.dynamicResolution = false;
    config.additionalDisplays = {};
    config.headlessMode = false;
    config.usbPassthroughDevices = {};
    config.guestTools = GuestToolsConfig{true, true, true, GuestTransportKind::automatic};
    // The policy is reset as a whole first, so fields not set below keep the type's defaults. The
    // same pattern is used for the window policy and remote access, and moving a reset below its
    // assignments would undo them.
    config.trustPolicy = VMTrustPolicy{};
    config.trustPolicy.clipboardSyncEnabledByDefault = true;
    config.trustPolicy.requireApprovalForGuestFiles = true;
    config.trustPolicy.requireApprovalForGuestURLs = true;
    config.trustPolicy.requireApprovalForAutoPortForwarding = true;
    config.trustPolicy.clipboardSharing = std::nullopt;
    config.windowPolicy = VMWindowPolicy{};
    config.windowPolicy.closeAction = VMWindowPolicy::CloseAction::hide;
    config.windowPolicy.openInSeparateWindowByDefault = true;
    config.windowPolicy.captureSystemKeys = true;
    config.windowPolicy.releaseInputShortcut = VMWindowPolicy::ReleaseShortcut::controlCommand;
    config.remoteAccess = RemoteAccessConfig{};
    config.remoteAccess.reserved = true;
    config.remoteAccess.noVNCWebSocketEnabled = false;
    config.remoteAccess.bindAddress = "127.0.0.1";
    config.remoteAccess.port = std::nullopt;
    config.portForwards = {};
    config.autoForwardPorts = false;
    config.isTemplate = true;
    config.autoStart = false;
    config.iconName = templateIconName(record);
    config.notes = "";
    config.createdAt = now;
    config.hasBootedOnce = true;
    return config;
}

bool templateLiesIn(const VMItem& item, const fs::path& folder) {
    return liesIn(item, folder, StorageLocationStore::loadRegistry());
}

VMItem makeCloudImageTemplate(const fs::path& image, const std::string& name, CloudImageSource record,
                              const fs::path& locationFolder, const TemplateProgress& progress) {
    const fs::path templates = locationFolder / "Templates";
    std::error_code error;
    // A folder that already exists is no error here. The step comes before the image is examined,
    // so "Templates" may remain even when the image is then refused.
    fs::create_directories(templates, error);
    if (error) throw platform::FileError::fromErrno(error.value(), templates, "create the folder");

    const ImageFacts facts = inspectImage(image, record);
    // The probe looks for a family only when guestOS is absent, so a known value is never
    // overwritten. This has to come before the configuration is made, because the icon is chosen
    // from guestOS.
    if (facts.family) record.guestOS = facts.family;

    const Date now = Date::now();
    VMConfig config = cloudImageTemplateConfig(name, record, facts.size, now);
    // Names are gathered from templates in every location, not just the target one. An ordinary
    // machine with the same name does not cause a dated suffix.
    std::set<std::string> templateNames;
    for (const VMItem& item : scanAllLocations())
        if (item.config.isTemplate) templateNames.insert(item.config.name);
    if (templateNames.contains(name)) config.name = datedTemplateName(name, now);

    // A work folder left by an interrupted build is passed over, never
    // reused: claiming one is creating it.
    const std::string status = "Converting " + name;
    // The bundle name is taken after the dated suffix has been settled, while the progress text
    // keeps the name that was asked for.
    buildBundle(templates, config.bundleName(), [&](const fs::path& work) {
        const auto result = CloudImageConverter::convert(image, work / "disk.asif", [&](double fraction) {
            // The callback may be empty, and calling an empty std::function throws.
            if (progress) progress(status, fraction);
        });
        record.contentDigest = result.digest;
        record.virtualSize = result.contentSize;
        // The configuration holds its own copy of the record, so the digest and size just added
        // must be copied in again before saving. Saving first would store a record without them.
        config.cloudImage = record;
        ConfigStore::shared().save(config, work / "config.json");
    });
    logService("Cloud-image template \"" + config.name + "\" (" + record.digest.substr(0, 12) + ") made in " +
               locationFolder.string() + ".");
    // The new bundle is found by id in a fresh scan, so the caller gets the item as the library
    // now reads it.
    return resolveNewTemplate(config.id);
}

std::optional<VMItem> templateForDigest(const std::optional<fs::path>& location, const std::string& digest) {
    // This compares the digest the record arrived with, not the content digest computed during
    // conversion.
    return firstTemplate(location, [&](const CloudImageSource& record) { return record.digest == digest; });
}

std::optional<VMItem> templateMatching(const std::optional<fs::path>& location,
                                       const std::function<bool(const CloudImageSource&)>& test) {
    return firstTemplate(location, test);
}

VMItem templateInLocation(const VMItem& cloudTemplate, const fs::path& location, const TemplateCopier& copy) {
    // The choices run from cheapest to dearest: the template itself, then a twin with the same
    // digest, then a copy. Checking for a twin first avoids a second copy of the same disk in that
    // location.
    if (templateLiesIn(cloudTemplate, location)) return cloudTemplate;
    if (cloudTemplate.config.cloudImage) {
        if (auto twin = templateForDigest(location, cloudTemplate.config.cloudImage->digest)) return *twin;
    }
    const StorageLocationRegistry registry = StorageLocationStore::loadRegistry();
    const fs::path wanted = platform::standardizedPath(location);
    // The copier takes a location id, so the folder has to be traced back to its registered entry.
    // Both sides are standardised, because the same folder can be spelt in different ways.
    const auto destination = std::find_if(registry.locations.begin(), registry.locations.end(),
                                          [&](const StorageLocation& candidate) {
                                              return platform::standardizedPath(candidate.url) == wanted;
                                          });
    if (destination == registry.locations.end()) return cloudTemplate;
    const VMMutationPayload reply =
        copy(cloudTemplate.config.id.string(), cloudTemplate.config.name, destination->id.string());
    if (!reply.vmID) throw ServiceError::invalidRequest();
    // The scan must follow the copy, since an earlier one could not contain the new bundle.
    return resolveVM(*reply.vmID, scanLibrary(StorageLocationStore::rootURLs()).items);
}

}  // namespace corvane::service
