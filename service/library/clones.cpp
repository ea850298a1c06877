/*
 * Makes full and linked clones of a VM, merges a layered boot disk into one file, and at start-up
 * tidies what an interrupted fork or flatten left. Clones are built in a work folder and enter the
 * library as their last step, so a failure before that leaves nothing visible there. Linked clones
 * and flattening also change an existing VM, and both order their writes so that its config.json
 * names disk files that are already in place. The repair relies on the file names those two use,
 * and on file times to leave the current run's work alone.
 */
#include "service/library/clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <system_error>
#include <vector>

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "models/disks/disk_layer_stack.h"
#include "platform/foundation/crash_points.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/placement.h"
#include "service/core/service_error.h"
#include "service/core/shared_handler_routines.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/disk_stack_flattener.h"
#include "service/library/document_edits.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// Small files a linked clone copies for itself, each only if the source has it; its disk is shared
// through layers instead.
constexpr const char* kPlatformFiles[] = {"efi-vars.bin", "aux.bin", "hardwareModel.bin"};
// Flattening sets the old disk aside under this name and the start-up repair looks for the same
// one. A changed name would leave backups from an earlier run unnoticed.
constexpr const char* kBackupName = ".disk-before-flatten.asif";
constexpr std::uint64_t kMiB = 1ull << 20;

// Looks at the link itself, so a dangling symbolic link counts as something. So does an item whose
// status can't be read, since only a definite "not found" gives false; the guards built on this
// refuse rather than go ahead.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

void removeQuietly(const fs::path& path) noexcept {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The source's config.json as the scan read it, keys this build doesn't
// know included; read again should the scan not have kept it.
Json rawDocumentOf(const VMItem& vm) {
    // Working on the raw document rather than on the decoded configuration is what carries unknown
    // keys over into a clone.
    if (vm.storedDocument && vm.storedDocument->is_object()) return *vm.storedDocument;
    Json document = Json::parse(platform::readFile(vm.configURL));
    if (!document.is_object()) throw ServiceError::invalidRequest();
    return document;
}

// Only builds the record; nothing is stored until the caller files it. It is kept under the
// source's id, since the clone may never come to exist.
DurableOperationRecord runningRecord(const LibraryContext& context, const VMConfig& source, DurableOperationKind kind,
                                     std::string title, std::string detail) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = vmIDOf(source);
    record.vmName = source.name;
    record.kind = kind;
    record.state = DurableOperationState::running;
    record.title = std::move(title);
    record.detail = std::move(detail);
    record.createdAt = Date::now();
    record.updatedAt = record.createdAt;
    record.origin = context.origin();
    return record;
}

// The end's time is left to the store: it stamps `updatedAt` as it files
// the record and gives a finished one without `completedAt` that same time,
// so the two are one reading of the clock. Set here, they were two, and
// the end came before the record's last change.
DurableOperationRecord finished(DurableOperationRecord record, DurableOperationState state) {
    record.state = state;
    record.completedAt.reset();
    return record;
}

// Takes the record by value, so the caller's running record stays as it was.
DurableOperationRecord failedRecord(DurableOperationRecord record, const std::exception& error) {
    record = finished(std::move(record), DurableOperationState::failed);
    record.detail = "Failed";
    record.errorMessage = platform::describeError(error);
    return record;
}

}  // namespace

// ----- Full clones --------------------------------------------------------------

VMMutationPayload handleCloneVM(const LibraryContext& context, const std::string& sourceID,
                                const std::string& newName, const std::optional<std::string>& locationID,
                                bool asVM, const std::optional<std::string>& iconName) {
    const VMItem source = context.resolve(sourceID);
    const VMConfig& sourceConfig = source.config;
    stateGuards(context).requireNotLinkedClone(source.libraryItem(), "Cloning");
    if (context.liveRunner && context.liveRunner(vmIDOf(sourceConfig)))
        throw ServiceError::usage("Stop " + inQuotes(sourceConfig.name) + " before cloning it.");

    // Everything that can be settled in memory comes before the first write: an error in the
    // document, its networks or its conflicts ends the request with no folder made and no
    // operation filed.
    Json document = rawDocumentOf(source);
    reidentifyClonedConfig(document, newName);
    // Only cleared, never set: without `asVM` a clone of a template stays a template and goes to
    // the "Templates" folder below.
    if (asVM) document["isTemplate"] = false;
    if (iconName && !iconName->empty()) document["iconName"] = *iconName;
    repairCopiedDocumentNetworks(context, document, asVM ? "New VM from template" : "Clone");
    const auto warnings = resolveCloneConflicts(document, sourceConfig.isTemplate, libraryScanOf(context));
    const std::string configBytes = writeConfigDocument(document);
    // Decoded from the edited document, not taken from the source, because the id, the name and
    // the template flag used from here on must be the clone's.
    const VMConfig config = readVMConfigJSON(configBytes);

    const fs::path location = copyLocationFolder(locationID, source.bundleURL);
    WorkFolder work;
    work.parent = config.isTemplate ? location / "Templates" : location;
    work.bundleName = config.bundleName();
    fs::create_directories(work.parent);
    // A work folder an earlier attempt left goes first; the copy makes its own.
    work.folder = uniqueBundleURL(work.parent, work.bundleName);
    // `+=` extends the last path component without a separator, so "Mac.corvane" becomes
    // "Mac.corvane.tmp" beside it rather than a folder inside it.
    work.folder += ".tmp";
    removeQuietly(work.folder);

    // Filed as running before the copy starts, and kept as the store returned it, so the completed
    // or failed record below updates this same operation.
    DurableOperationRecord record = context.file(runningRecord(
        context, sourceConfig, DurableOperationKind::clone, "Clone " + inQuotes(sourceConfig.name),
        "To " + inQuotes(newName)));
    fs::path bundle;
    try {
        copyBundleContents(source.bundleURL, work.folder);
        platform::crashPoint("clone copied");
        // The copy brings the source's identity files and config.json along. Both have to be dealt
        // with while the bundle still lies in the work folder, or the library could show two VMs
        // with one identity.
        removeIdentityFiles(work.folder);
        ConfigStore::shared().write(document, work.folder / "config.json");
        platform::crashPoint("clone configured");
        // The step that makes the clone visible, so it comes after all others.
        bundle = enterLibrary(work);
    } catch (const std::exception& error) {
        // The folder goes before the failure is filed: should the filing itself throw, no partial
        // copy stays behind.
        discardWorkFolder(work);
        context.file(failedRecord(record, error));
        throw;
    }
    DurableOperationRecord completed = finished(record, DurableOperationState::completed);
    completed.fractionCompleted = 1.0;
    context.file(std::move(completed));

    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = vmIDOf(config);
    payload.bundlePath = bundle.string();
    if (!warnings.empty()) payload.warnings = warnings;
    return payload;
}

// ----- Linked clones ------------------------------------------------------------

VMMutationPayload handleLinkedCloneVM(const LibraryContext& context, const std::string& sourceID,
                                      const std::string& newName, const std::optional<std::string>& locationID) {
    // Forks a VM without copying its disk. The source's present layers become read-only bases for
    // both sides; the clone writes to an overlay of its own and, when the plan has a
    // `sourceStack`, the source moves onto a new overlay too.
    const VMItem source = context.resolve(sourceID);
    const VMConfig& sourceConfig = source.config;
    const std::string name = inQuotes(sourceConfig.name);
    if (sourceConfig.diskFormat != DiskFormat::asif)
        throw ServiceError::usage(name +
                                  ": Linked clones need an ASIF boot disk. Convert this VM's disk in Settings → "
                                  "Storage first.");
    if (context.liveRunner && context.liveRunner(vmIDOf(sourceConfig)))
        throw ServiceError::usage("Stop " + name + " before making a linked clone of it.");
    // A saved session belongs to the disk as it stood when the VM was suspended, and the fork may
    // change the file the source writes to.
    if (somethingAt(source.bundleURL / "state.vzsave"))
        throw ServiceError::usage(name +
                                  " has a suspended session. Resume and shut it down, or discard the saved state, "
                                  "before making a linked clone.");

    // The plan, before anything is written.
    const std::string sourceOverlay = DiskLayerStack::newOverlayFileName();
    // The file the source writes to now. Its name comes from the configuration and is joined to
    // the bundle path below, so a name with a folder part is refused first.
    const std::string top = DiskLayerStack::writableFileName(sourceConfig.bootDiskLayers, sourceConfig.diskFormat);
    if (!isPlainFileName(top)) throw ServiceError::notFound(name + " names a disk layer outside its bundle.");
    DiskLayerStack::Seal plan = DiskLayerStack::seal(sourceConfig.bootDiskLayers, sourceConfig.id, top,
                                                     LayerSeal::initFromFile(source.bundleURL / top), sourceOverlay);
    // A base without an owner lies in the bundle that reads it: carried into
    // the clone's stack it must name the source, whose bundle holds it.
    for (auto& base : plan.cloneBases)
        if (!base.vmID) base.vmID = sourceConfig.id;
    // Copied after the loop above, so the source's own stack names the same owners for its bases
    // as the clone's does.
    if (plan.sourceStack) plan.sourceStack->bases = plan.cloneBases;

    const LibraryScan scan = libraryScanOf(context);
    // Read from the configuration as it is before the fork, so the list ends with the source's
    // present writable file. With a new source overlay that file freezes and belongs in the list.
    // Without one the source goes on writing to it, so it is dropped: of disk.asif and a top
    // overlay, only disk.asif remains as a base for the clone.
    std::vector<fs::path> layers = bootDiskLayerURLs(source.libraryItem(), scan);
    if (!plan.sourceStack && !layers.empty()) layers.pop_back();

    bool sourceOverlayMade = false;
    bool committed = false;
    std::optional<WorkFolder> work;
    // Once the source's configuration names the new overlay, that file is the source's disk and
    // must stay even if the clone fails afterwards. Before that point nothing refers to it and it
    // can go.
    const auto rollBack = [&] {
        if (work) discardWorkFolder(*work);
        if (sourceOverlayMade && !committed) removeQuietly(source.bundleURL / sourceOverlay);
    };
    VMMutationPayload payload;
    // The number of shared layers under the clone's overlay, used for the log and the record: 2
    // for a clone over disk.asif and one sealed overlay.
    std::size_t depth = plan.cloneBases.size();
    try {
        if (plan.sourceStack) {
            DiskImageService::createOverlay(source.bundleURL / sourceOverlay, layers);
            sourceOverlayMade = true;
            platform::crashPoint("fork source overlay");
        }

        Json document = rawDocumentOf(source);
        const std::string cloneID = reidentifyClonedConfig(document, newName);
        // Unlike a full clone, a linked clone of a template is always made an ordinary VM.
        document["isTemplate"] = false;
        repairCopiedDocumentNetworks(context, document, "Linked clone");
        const auto warnings = resolveCloneConflicts(document, sourceConfig.isTemplate, scan);
        const std::string cloneOverlay = DiskLayerStack::newOverlayFileName();
        // Replaces the stack copied from the source. Left in place, it would make the clone name
        // the source's writable file as its own.
        document["bootDiskLayers"] = toJSON(plan.cloneStack(sourceConfig.id, cloneOverlay));
        const std::string configBytes = writeConfigDocument(document);
        const VMConfig config = readVMConfigJSON(configBytes);

        work = claimWorkFolder(copyLocationFolder(locationID, source.bundleURL), config.bundleName());
        for (const char* file : kPlatformFiles)
            if (somethingAt(source.bundleURL / file)) platform::copyFile(source.bundleURL / file, work->folder / file);
        // Built on the same list as the source's overlay, so both sides start from identical disk
        // contents.
        DiskImageService::createOverlay(work->folder / cloneOverlay, layers);
        ConfigStore::shared().write(document, work->folder / "config.json");
        platform::crashPoint("fork clone built");

        // The source moves onto its new overlay before the clone can be
        // seen, and only its stack changes: other keys may have been changed
        // meanwhile by requests that don't take the VM's lock.
        if (plan.sourceStack) {
            const Json stack = toJSON(*plan.sourceStack);
            ConfigStore::shared().editDocument(source.configURL,
                                               [&](Json& raw) { setBootDiskLayersInDocument(raw, stack); });
            // Set directly after the edit, with nothing in between that could throw: a rollback
            // before this line would still delete the overlay the source has just moved to.
            committed = true;
            platform::crashPoint("fork source moved");
        }
        const fs::path bundle = enterLibrary(*work);
        // Lets go of the work folder, which is now the finished bundle, so that no later rollback
        // tries to discard it.
        work.reset();

        payload.state = "linkedCloned";
        payload.vmID = cloneID;
        payload.bundlePath = bundle.string();
        if (!warnings.empty()) payload.warnings = warnings;
    } catch (...) {
        rollBack();
        throw;
    }

    // Logging and filing stand outside the `try` because the clone is in the library by now; an
    // error here must not undo it.
    context.writeLog("Linked clone " + *payload.vmID + " forked from " + vmIDOf(sourceConfig) + " (chain depth " +
                     std::to_string(depth) + ").");
    auto record = instantaneousRecord(context, DurableOperationKind::linkedClone,
                                      "Linked clone " + inQuotes(newName));
    // The entry is filed under the source VM, not the clone; the clone appears in its title.
    record.vmID = vmIDOf(sourceConfig);
    record.vmName = sourceConfig.name;
    record.detail = "Forked from " + name + " · chain depth " + std::to_string(depth);
    context.file(std::move(record));
    return payload;
}

// ----- Flattening ---------------------------------------------------------------

VMMutationPayload handleFlattenDisk(const LibraryContext& context, const std::string& vmID,
                                    const std::shared_ptr<OperationUpdates>& updates) {
    const VMItem vm = context.resolve(vmID);
    const VMConfig& config = vm.config;
    const std::string name = inQuotes(config.name);
    // Without a stack the disk is one file already, and everything below relies on the stack being
    // there.
    if (!config.bootDiskLayers) throw ServiceError::usage(name + " already has a single-file disk.");
    const DiskLayerStack& stack = *config.bootDiskLayers;
    requireLinkedBasesStopped(context, vm, "Flattening the disk");
    if (somethingAt(vm.bundleURL / "state.vzsave"))
        throw ServiceError::usage(name +
                                  " has a suspended session. Resume and shut it down, or discard the saved state, "
                                  "first.");
    bool hasSnapshots = false;
    try {
        hasSnapshots = !ServiceSnapshotStore{}.list(vm.bundleURL, false).empty();
    } catch (const std::exception&) {
        // A list that can't be read counts as empty.
    }
    if (hasSnapshots)
        throw ServiceError::usage(name +
                                  " has snapshots, which are tied to its layered disk. Delete them before flattening.");

    const LibraryItem item = vm.libraryItem();
    const std::vector<fs::path> layers = bootDiskLayerURLs(item, libraryScanOf(context));
    std::set<std::string> cloneRead;
    // Collects which of this VM's files other VMs' stacks read. A base without a `vmID` lies in
    // the reader's own bundle, so it says nothing about this one.
    for (const LibraryItem& reader : stateGuards(context).requireStorageAvailable(item, "Flattening")) {
        if (!reader.config.bootDiskLayers) continue;
        for (const auto& base : reader.config.bootDiskLayers->bases)
            if (base.vmID && *base.vmID == config.id) cloneRead.insert(base.fileName);
    }
    // The merged disk takes the name disk.asif, so it would overwrite a file the clones depend on.
    // Other layers they read are no obstacle; they are spared in the clean-up at the end.
    if (cloneRead.contains("disk.asif"))
        throw ServiceError::usage("VMs made from " + name + " read its disk.asif. Flatten or delete them first.");

    // The candidates for deletion after success. Bases owned by another VM stay out, because they
    // lie in that VM's bundle.
    std::vector<std::string> ownLayers{stack.overlayFileName};
    for (const auto& base : stack.bases)
        if (base.isOwnedBy(config.id)) ownLayers.push_back(base.fileName);
    // Lies in the bundle itself, so it reaches its final name by a rename. The ".flat-" start and
    // ".asif" end are what the start-up repair recognizes, so an interrupted merge is found again.
    const fs::path temporary = vm.bundleURL / (".flat-" + UUID::random().string().substr(0, 8) + ".asif");
    const fs::path disk = vm.bundleURL / "disk.asif";
    const fs::path backup = vm.bundleURL / kBackupName;
    const std::string layerCount = std::to_string(layers.size()) + " layers";

    // Records go through the updates (announced, progress coalesced) when
    // the request has them.
    const auto store = [&](DurableOperationRecord record) {
        if (!updates) return context.file(std::move(record));
        try {
            return updates->update(std::move(record));
        } catch (const std::exception&) {
            return record;
        }
    };
    DurableOperationRecord record =
        runningRecord(context, config, DurableOperationKind::diskFlatten, "Flatten " + name, layerCount);
    record.fractionCompleted = 0;
    record = store(std::move(record));
    const UUID operationID = record.id;
    // Keeps the last progress seen, so that a failed record shows how far the merge came instead
    // of 0.
    double lastFraction = 0;
    const auto report = updates ? reportOperationProgress(updates, operationID)
                                : std::function<void(const std::string&, double)>{};

    bool diskWasThere = false;
    bool replaced = false;
    DiskStackFlattener::Result result;
    try {
        result = DiskStackFlattener::flatten(layers, temporary, [&](const std::string& label, double fraction) {
            lastFraction = clampedFraction(fraction);
            if (report) report(label, fraction);
        });
        platform::crashPoint("flatten copied");
        try {
            // A VM that is itself a linked clone may have no disk.asif, as its bases lie
            // elsewhere. Then there is nothing to back up, and an exclusive rename is used, which
            // fails rather than overwrite a file that has turned up meanwhile.
            diskWasThere = somethingAt(disk);
            if (diskWasThere) {
                // Clears an older backup first, so the one kept is of the disk being replaced now.
                removeQuietly(backup);
                platform::replaceItemKeepingBackup(disk, temporary, kBackupName);
                // Tells the undo below which way to go: put the backup back, or remove a disk that
                // wasn't there before.
                replaced = true;
            } else if (const int code = platform::renameExclusive(temporary, disk); code != 0) {
                throw platform::FileError::fromErrno(code, disk, "move the flattened disk to");
            }
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
        platform::crashPoint("flatten replaced");
        try {
            // Comes after the disk is in place. The other way round, a stop between the two steps
            // would leave a configuration without layers and no merged disk for it to use.
            ConfigStore::shared().editDocument(vm.configURL,
                                               [&](Json& document) { markBootDiskFlattened(document, result.size); });
        } catch (...) {
            if (replaced) {
                // One rename puts the original back over the flattened disk.
                std::error_code putBack;
                fs::rename(backup, disk, putBack);
                if (putBack)
                    context.writeLog("Flatten of " + name +
                                     ": couldn't put disk.asif back from .disk-before-flatten.asif (" +
                                     putBack.message() + "); the original is kept as .disk-before-flatten.asif.");
            } else {
                // The bundle had no disk.asif before, so removing the new one restores what the
                // unchanged configuration expects.
                removeQuietly(disk);
            }
            removeQuietly(temporary);
            throw;
        }
        platform::crashPoint("flatten configured");
    } catch (const std::exception& error) {
        DurableOperationRecord failed = failedRecord(record, error);
        failed.fractionCompleted = lastFraction;
        store(std::move(failed));
        throw;
    }
    // The record says completed only now that the disk is in place and the
    // configuration names it.
    DurableOperationRecord completed = finished(record, DurableOperationState::completed);
    completed.detail = layerCount;
    completed.fractionCompleted = 1.0;
    store(std::move(completed));

    // Until config.json names the merged disk, the backup and the layers are the way back, so they
    // are deleted only now.
    removeQuietly(backup);
    // disk.asif is skipped because it is the merged disk by now. For a linked clone with its own
    // base overlay-a.asif and top overlay-b.asif, where a further clone reads overlay-a.asif, only
    // overlay-b.asif is removed.
    for (const auto& file : ownLayers)
        if (file != "disk.asif" && !cloneRead.contains(file) && isPlainFileName(file))
            removeQuietly(vm.bundleURL / file);

    auto entry = instantaneousRecord(context, DurableOperationKind::storageChange,
                                     "Flattened the disk of " + name);
    entry.vmID = vmIDOf(config);
    entry.vmName = config.name;
    // Whole mebibytes, rounded down: 5767168 bytes, which is 5.5 MiB, reads "5 MiB".
    entry.detail = std::to_string(result.dataWritten / kMiB) + " MiB of data in one file";
    store(std::move(entry));

    VMMutationPayload payload;
    payload.state = "flattened";
    payload.vmID = vmIDOf(config);
    return payload;
}

// ----- Start-up repairs ---------------------------------------------------------

namespace {

// Whether the item at `path` was last made, renamed or changed by an earlier
// run: its status-change time, which a rename moves too (the modification
// time goes with the file, so a disk set aside by this run's flatten would
// look old by it). The repairs run beside the first requests, and a fork or
// flatten those start writes the same kinds of files.
bool leftBehind(const fs::path& path, Date startedAt) {
    // `lstat` judges a link by itself, not by its target. An item that can't be examined counts as
    // not left behind, so it is kept.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    // To the millisecond, as dates are kept.
    const long long changed = static_cast<long long>(status.st_ctim.tv_sec) * 1000 + status.st_ctim.tv_nsec / 1000000;
    // Both sides are whole milliseconds and equality counts as earlier. For 100 s and 250999999 ns
    // `changed` is 100250, which is left behind for a start at 100.250 s but not for one at
    // 100.249 s.
    return changed <= std::llround(startedAt.secondsSince1970() * 1000);
}

}  // namespace

// Runs once over the whole library, deleting only files that no stack names, no snapshot reads and
// that are older than this run, plus merge leftovers, which nothing refers to by name. An error
// ends the tidying with a log line and doesn't reach the caller.
void repairInterruptedDiskWork(const LibraryContext& context, Date startedAt) {
    try {
        const LibraryScanResult scan = context.scanLibrary();
        // The deletions depend on knowing which VMs read which layers. When that picture comes
        // with a warning, nothing is touched.
        if (linkedCloneReaders(scan.items, scan.issues).warning) return;
        // The layers of each VM that other VMs' stacks read, gathered in one
        // pass rather than by a pass over every stack for each VM.
        std::unordered_map<UUID, std::set<std::string>> readByClones;
        for (const auto& item : scan.items) {
            if (!item.config.bootDiskLayers) continue;
            for (const auto& base : item.config.bootDiskLayers->bases)
                if (base.vmID && *base.vmID != item.config.id) readByClones[*base.vmID].insert(base.fileName);
        }

        int repaired = 0;
        for (const auto& vm : scan.items) {
            const auto& stack = vm.config.bootDiskLayers;
            const fs::path backup = vm.bundleURL / kBackupName;
            if (somethingAt(backup) && leftBehind(backup, startedAt)) {
                // Layers still named: the flatten didn't reach the
                // configuration, so the disk before it is the real one.
                if (stack) {
                    std::error_code error;
                    fs::rename(backup, vm.bundleURL / "disk.asif", error);
                    if (!error) ++repaired;
                } else {
                    // The configuration has no layers left, so the flatten got as far as its edit
                    // and was stopped before its clean-up; the merged disk is the real one and the
                    // backup is surplus.
                    removeQuietly(backup);
                    ++repaired;
                }
            }

            // The names in this bundle that must stay: the VM's own overlay, the bases it owns,
            // and whatever other VMs' stacks read here.
            std::set<std::string> read;
            if (stack) {
                read.insert(stack->overlayFileName);
                for (const auto& base : stack->bases)
                    if (base.isOwnedBy(vm.config.id)) read.insert(base.fileName);
            }
            if (const auto others = readByClones.find(vm.config.id); others != readByClones.end())
                read.insert(others->second.begin(), others->second.end());
            // Stays empty when the snapshots can't be read, which is different from an empty set:
            // then no layer is deleted, while merge leftovers still are.
            std::optional<std::set<std::string>> snapshotReads;
            try {
                snapshotReads = ServiceSnapshotStore{}.layerFilesReadBySnapshots(vm);
            } catch (const std::exception&) {
            }

            std::error_code error;
            // With the error code given, a bundle that can't be opened yields no entries, and the
            // loop moves on to the next VM.
            for (const auto& entry : fs::directory_iterator(vm.bundleURL, error)) {
                const std::string file = entry.path().filename().string();
                const bool temporary = (file.starts_with(".flat-") || file.starts_with(".flattening-")) &&
                                       file.ends_with(".asif");
                // disk.asif counts as a layer only while there is a stack; without one it is the
                // VM's whole disk. With one it may be unread: a flatten that moved its result into
                // a bundle without disk.asif and stopped before the configuration edit leaves such
                // a file.
                const bool layer = (file.starts_with("overlay-") && file.ends_with(".asif")) ||
                                   (file == "disk.asif" && stack);
                bool unread = false;
                if (layer && !temporary && snapshotReads && !read.contains(file) && !snapshotReads->contains(file))
                    unread = true;
                if (!temporary && !unread) continue;
                // Applies to merge leftovers and layers alike. A fork in progress creates its
                // overlay before any configuration names it, so by name alone it would look
                // unread.
                if (!leftBehind(entry.path(), startedAt)) continue;
                std::error_code removal;
                // `remove` takes a file or an empty folder, not a tree, so a folder with contents
                // under such a name stays. A failed removal just isn't counted.
                fs::remove(entry.path(), removal);
                if (!removal) ++repaired;
            }
        }
        if (repaired > 0)
            context.writeLog("Tidied " + std::to_string(repaired) +
                             " disk file(s) that an interrupted linked clone or flatten left behind.");
    } catch (const std::exception& error) {
        context.writeLog(std::string("Couldn't tidy the disk files of interrupted disk work: ") +
                         platform::describeError(error));
    }
}

}  // namespace corvane::service
