/*
 * Creates a VM bundle from a configuration sent as JSON. The request is decoded and checked first,
 * then its networks are repaired and the disk image and config.json are written by a callback that
 * buildBundle runs on a work folder. The history record and the reply come last and rest on the
 * finished bundle. Failures travel as exceptions, so a refused or broken creation reaches neither
 * of them.
 */
#include "service/library/creation.h"

#include <algorithm>
#include <filesystem>

#include "models/config/vm_config.h"
#include "models/disks/disk_image_service.h"
#include "platform/foundation/unicode.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"
#include "service/library/placement.h"

namespace corvane::service {
namespace fs = std::filesystem;

void requireDiskSizeInRange(std::uint64_t sizeGB) {
    if (sizeGB == 0 || sizeGB > 16384) throw ServiceError::usage("A disk can be 1 to 16384 GB.");
}

namespace {

// A second bundle with the id would be hidden by every scan as a duplicate.
void requireFreeID(const LibraryContext& context, const VMConfig& config) {
    // Takes a fresh scan for each request, so bundles added since the last one count as well.
    const auto items = context.scanLibrary().items;
    const auto holder = std::find_if(items.begin(), items.end(),
                                     [&](const VMItem& item) { return item.config.id == config.id; });
    if (holder == items.end()) return;
    throw ServiceError::usage(inQuotes(holder->config.name) + " already has the id " + vmIDOf(config) +
                              ", so Corvane didn't create another VM with it. Send the new VM's "
                              "configuration with an id of its own.");
}

}  // namespace

VMMutationPayload handleCreateVM(const LibraryContext& context, const Bytes& configData,
                                 const std::optional<std::string>& locationID) {
    VMConfig config = readVMConfigJSON(configData.data);
    // Trimmed for this check only; the name is stored with the spaces it was sent with.
    if (platform::trimmedWhitespace(config.name).empty()) throw ServiceError::usage("createVM requires a name.");
    config.diskFormat = DiskFormat::asif;
    requireDiskSizeInRange(config.diskSizeGB);
    requireFreeID(context, config);
    // An adapter with nothing chosen is refused as a settings change refuses
    // it; one naming a network or interface this Mac lacks is repaired.
    requireChosenNetworks(config, nullptr);
    // Must follow the check above, which would otherwise judge an already altered configuration.
    // The repair changes config in place, and that repaired form is what gets saved.
    repairNetworksForThisMac(context, config, "New VM");

    const fs::path root = resolveStorageLocation(locationID);
    const fs::path folder = config.isTemplate ? root / "Templates" : root;
    const fs::path bundle = buildBundle(folder, config.bundleName(), [&](const fs::path& work) {
        // Shifting by 30 turns GB into bytes: 16384 << 30 is 2^44. Without the range check a size
        // of 2^34 would shift out of the 64 bits and become 0.
        DiskImageService::createImage(work / "disk.asif", config.diskSizeGB << 30, DiskFormat::asif);
        ConfigStore::shared().save(config, work / "config.json");
    });

    // Filed once the bundle is in place, so the history never reports a creation that failed.
    auto record = instantaneousRecord(context, DurableOperationKind::createVM, "Created " + inQuotes(config.name));
    record.detail = config.os == OSKind::macOS ? "macOS" : "Linux";
    context.file(std::move(record));

    VMMutationPayload payload;
    payload.state = "created";
    payload.vmID = vmIDOf(config);
    // The path buildBundle returned, since the folder may carry a suffix such as "-2" when the
    // name was taken.
    payload.bundlePath = bundle.string();
    return payload;
}

}  // namespace corvane::service
