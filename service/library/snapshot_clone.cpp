/*
 * Builds a VM from a snapshot in three stages: check the request, prepare the configuration
 * document, then fill a work folder and move it into the library. The first two stages create no
 * bundle, so their refusals have nothing to undo. From the moment the work folder is claimed,
 * every failure discards it and passes the error on. The configuration decides which disk files
 * are copied and where the bundle goes, so it has to be final before the folder is claimed.
 */
#include "service/library/snapshot_clone.h"

#include <system_error>
#include <vector>

#include "base/json_coding.h"
#include "models/disks/disk_attachment.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/library/bundle_steps.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"
#include "service/library/placement.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// Copied from the snapshot, else from the source's bundle, else left out.
constexpr const char* kPlatformFiles[] = {"efi-vars.bin", "aux.bin", "hardwareModel.bin"};

// Doesn't follow links, so a link whose target is gone still counts as something. A path that
// can't be examined counts too, since only "not found" gives false; the copy then meets the actual
// problem.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The disk files the new VM needs from the snapshot, boot disk first. A name
// that would reach outside the snapshot folder or the new bundle (saved
// settings come from imported packages too) is refused before anything is
// made.
std::vector<std::string> diskFiles(const VMConfig& config, const ServiceSnapshot& snapshot, const VMItem& vm) {
    // The boot disk's name follows from the format alone; the data disks bring their names from
    // the settings.
    std::vector<std::string> files{config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img"};
    for (const auto& disk : config.additionalDisks) files.push_back(disk.fileName);
    for (const auto& file : files) {
        if (isPlainFileName(file)) continue;
        throw ServiceError::usage("Snapshot " + inQuotes(snapshot.name) + " of " + inQuotes(vm.config.name) +
                                  " can't be cloned: its saved settings name a disk file outside the VM (" + file +
                                  "). Nothing was changed.");
    }
    return files;
}

}  // namespace

VMMutationPayload handleCloneFromSnapshot(const LibraryContext& context, const std::string& vmID,
                                          const std::string& snapshotID, const std::string& newName,
                                          const std::optional<std::string>& locationID) {
    const VMItem vm = context.resolve(vmID);
    // Looks at the VM as it is now, so a snapshot taken before the disk became layered is refused
    // as well.
    if (vm.config.bootDiskLayers)
        throw ServiceError::usage(inQuotes(vm.config.name) +
                                  " has a layered boot disk (it is, or has been forked into, a linked clone). "
                                  "Revert to the snapshot and clone the VM instead.");

    const ServiceSnapshotStore store;
    const ServiceSnapshot snapshot =
        ServiceSnapshotStore::select(snapshotID, store.list(vm.bundleURL, false), vm.config.name);
    const fs::path snapshotFolder = vm.bundleURL / "snapshots" / snapshot.id;
    // The snapshot was found by its listing; this makes sure its folder is there before any of its
    // files are asked for.
    if (!somethingAt(snapshotFolder)) throw ServiceError::notFound("Snapshot not found: " + snapshot.id);

    // The new VM's configuration: the snapshot's, with an identity of its
    // own, networks this Mac has, and no clash with the rest of the library.
    Json document = toJSON(configForCloneFromSnapshot(snapshotFolder, vm));
    if (!document.is_object()) throw ServiceError::invalidRequest();
    // The document gets its new identity and name first, then its networks, and the clash check
    // comes last so that it judges the document nearly as it will be stored.
    reidentifyClonedConfig(document, newName);
    repairCopiedDocumentNetworks(context, document, "Clone from snapshot");
    for (const auto& warning : resolveCloneConflicts(document, vm.config.isTemplate, libraryScanOf(context)))
        context.writeLog("Clone from snapshot " + inQuotes(newName) + ": " + warning);
    const std::string configBytes = writeConfigDocument(document);
    // Read back from the very text that will be stored, so the disk list, bundle name and id below
    // agree with the new config.json.
    const VMConfig config = readVMConfigJSON(configBytes);
    // Must stay ahead of claimWorkFolder(): the error message promises that nothing was changed.
    const std::vector<std::string> disks = diskFiles(config, snapshot, vm);

    const fs::path location = copyLocationFolder(locationID, vm.bundleURL);
    const WorkFolder work = claimWorkFolder(config.isTemplate ? location / "Templates" : location, config.bundleName());
    std::vector<std::string> warnings;
    fs::path bundle;
    try {
        for (const auto& file : disks) {
            // Checked file by file, so an earlier disk may already be copied when a later one is
            // missing; the handler below removes it with the folder.
            if (!somethingAt(snapshotFolder / file))
                throw ServiceError::notFound("Snapshot is missing " + file + ": " + snapshot.id);
            platform::copyItem(snapshotFolder / file, work.folder / file);
        }
        for (const char* file : kPlatformFiles) {
            if (somethingAt(snapshotFolder / file))
                platform::copyItem(snapshotFolder / file, work.folder / file);
            else if (somethingAt(vm.bundleURL / file))
                platform::copyItem(vm.bundleURL / file, work.folder / file);
        }
        // The session file is only looked for, never copied.
        if (somethingAt(snapshotFolder / "state.vzsave"))
            warnings.push_back("The clone starts from the snapshot's disk, like a Mac after a power cut; the running "
                               "session in the snapshot stays with " +
                               vm.config.name + ".");
        // Written after the disks and platform files, so the bundle is complete when it enters the
        // library.
        platform::writeFileAtomically(work.folder / "config.json", configBytes);
        bundle = enterLibrary(work);
    } catch (...) {
        discardWorkFolder(work);
        throw;
    }

    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = vmIDOf(config);
    // The path enterLibrary() returned, not one built from the name: when "Copy.corvane" is taken
    // the bundle becomes "Copy-2.corvane".
    payload.bundlePath = bundle.string();
    // Left unset rather than set to an empty list when there is nothing to warn about.
    if (!warnings.empty()) payload.warnings = std::move(warnings);
    return payload;
}

}  // namespace corvane::service
