/*
 * Turns a VM's configuration into paths inside its bundle and does the blocking file work on them.
 * The path helpers all build on bundleDirectory, so a pinned VM is redirected in one place, while
 * listVMs scans the root directly. A snapshot takes two calls in order: prepareSnapshotStaging
 * empties the staging folder, then captureSnapshotFiles fills it and, for a memory state, adds a
 * manifest. Deletions come in two strengths: removeIfPresent throws when something stays behind,
 * removeQuietly ignores it.
 */
#include "runner/runtime/vm_store.h"

#include <algorithm>
#include <system_error>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/saved_state_manifest.h"

namespace corvane::runtime {

namespace fs = std::filesystem;
using platform::FileError;

std::string writeStoreJSON(const Json& json) { return writeJSON(json, JSONStyle::pretty); }

namespace {

void throwFileError(const std::error_code& error, const fs::path& path, std::string_view action) {
    throw FileError::fromErrno(error.value(), path, action);
}

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// existing. Any error, such as a parent folder that can't be searched, reads as absent.
bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Deletes a file or folder that exists; throws the failure.
void removeIfPresent(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    // remove_all already treats a missing path as success; the extra check also accepts an entry
    // that vanishes during the deletion.
    if (error && error != std::errc::no_such_file_or_directory) throwFileError(error, path, "delete");
}

void removeQuietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

// Folders that already exist are no error, so this can be repeated on the same path.
void createDirectories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throwFileError(error, path, "create the folder");
}

}  // namespace

VMStore::VMStore(std::optional<fs::path> root, std::optional<Pinned> pinned)
    : pinned_(std::move(pinned)) {
    // The body reads pinned_, not the parameter, which has been moved from by now. A pinned folder
    // /a/b.corvane without a root gives the root /a. When both are given the root wins, yet
    // bundleDirectory still answers the pinned folder for the pinned id.
    if (root)
        root_ = *root;
    else if (pinned_)
        root_ = pinned_->directory.parent_path();
    else
        root_ = StorageLocationStore::defaultLocationURL();
    createDirectories(root_);
}

fs::path VMStore::bundleDirectory(const VMConfig& config) const {
    // Matched by id, so the pinned VM is found even when its folder lies outside the root or isn't
    // named as bundleName would name it.
    if (pinned_ && pinned_->id == config.id) return pinned_->directory;
    return root_ / config.bundleName();
}

fs::path VMStore::fileURL(const VMConfig& config, const char* name) const {
    return bundleDirectory(config) / name;
}

// Goes by the disk format alone and ignores bootDiskLayers; bootDiskFileName is the one that
// answers the overlay of a layered disk.
fs::path VMStore::diskURL(const VMConfig& config) const {
    return fileURL(config, config.diskFormat == DiskFormat::asif ? bundle_files::kASIFDisk
                                                                 : bundle_files::kRawDisk);
}
fs::path VMStore::auxiliaryStorageURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kAuxiliaryStorage);
}
fs::path VMStore::hardwareModelURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kHardwareModel);
}
fs::path VMStore::savedStateURL(const VMConfig& c) const { return fileURL(c, bundle_files::kSavedState); }
fs::path VMStore::savedScreenshotURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kSavedScreenshot);
}
fs::path VMStore::savedConfigURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kSavedConfig);
}
fs::path VMStore::savedManifestURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kSavedManifest);
}
fs::path VMStore::restoreFailureURL(const VMConfig& c) const {
    return fileURL(c, bundle_files::kRestoreFailure);
}
fs::path VMStore::snapshotDirectory(const VMConfig& c, const UUID& id) const {
    return bundleDirectory(c) / bundle_files::kSnapshots / id.string();
}
// Sits beside the finished snapshot's folder, under the same parent, and differs from it only by
// the ".tmp" suffix.
fs::path VMStore::snapshotStagingDirectory(const VMConfig& c, const UUID& id) const {
    return bundleDirectory(c) / bundle_files::kSnapshots / (id.string() + ".tmp");
}

std::string VMStore::bootDiskFileName(const VMConfig& config) {
    if (config.bootDiskLayers) return config.bootDiskLayers->overlayFileName;
    return config.diskFormat == DiskFormat::asif ? bundle_files::kASIFDisk : bundle_files::kRawDisk;
}

std::vector<VMConfig> VMStore::listVMs() const {
    std::error_code error;
    fs::directory_iterator entries(root_, error);
    if (error) throwFileError(error, root_, "list");
    std::vector<VMConfig> configs;
    for (const fs::directory_entry& entry : entries) {
        std::error_code kindError;
        const bool isDirectory = entry.is_directory(kindError);
        // An entry whose kind can't be determined is passed over, so one bad entry doesn't end the
        // listing.
        if (kindError || !isDirectory || entry.path().extension() != ".corvane") continue;
        const fs::path file = entry.path() / bundle_files::kConfig;
        if (!itemExists(file)) continue;
        // Read outside the try block on purpose: only a decoding error is skipped, while a read
        // error leaves the function.
        const std::string bytes = platform::readFile(file);
        try {
            configs.push_back(readVMConfigJSON(bytes));
        } catch (const DecodingError& decoding) {
            runtimeLog(LogLevel::error, "Store",
                       "Skipping invalid VM config at " + file.string() + ": " + decoding.what());
        }
    }
    // Directory order is unspecified, hence the sort; VMs with equal creation dates keep the order
    // in which they were read.
    std::stable_sort(configs.begin(), configs.end(),
                     [](const VMConfig& a, const VMConfig& b) { return a.createdAt < b.createdAt; });
    return configs;
}

// Not a pure query despite being const: it clears leftovers before it answers. Don't call it while
// a save is still writing the partial file, which would be deleted.
bool VMStore::hasSavedState(const VMConfig& config) const {
    const fs::path partial = fileURL(config, bundle_files::kSavedStatePartial);
    if (itemExists(partial)) removeQuietly(partial);
    // A state that was restored once is never restored again.
    removeQuietly(fileURL(config, bundle_files::kRestoredState));
    return itemExists(savedStateURL(config));
}

void VMStore::removeSavedState(const VMConfig& config) const {
    // The state goes first. If its deletion throws, the picture, configuration and manifest are
    // still there to accompany it; once it is gone, hasSavedState answers false even if a later
    // step fails.
    removeIfPresent(savedStateURL(config));
    removeIfPresent(savedScreenshotURL(config));
    removeIfPresent(savedConfigURL(config));
    removeQuietly(fileURL(config, bundle_files::kSavedStatePartial));
    removeQuietly(savedManifestURL(config));
    removeQuietly(restoreFailureURL(config));
}

// Sizes are taken from the VM's bundle even when `directory` is a staging folder, so the manifest
// describes the bundle's files at the time of the call, not the copies.
void VMStore::writeSavedStateManifest(const VMConfig& config, const fs::path& directory,
                                      const std::string& hostBuild,
                                      const std::string& corvaneBuild) const {
    // Lists the candidates for every kind of guest; the loop below drops those without attributes.
    // A bundle with disk.img and efi-vars.bin but no aux.bin gets two entries.
    std::vector<std::string> names{bootDiskFileName(config)};
    for (const DiskAttachment& disk : config.additionalDisks) names.push_back(disk.fileName);
    names.emplace_back(bundle_files::kEFIVariables);
    names.emplace_back(bundle_files::kAuxiliaryStorage);

    SavedStateManifest manifest;
    manifest.savedAt = Date::now();
    manifest.hostBuild = hostBuild;
    manifest.cpuCount = config.cpuCount;
    manifest.memoryMB = config.memoryMB;
    manifest.corvaneBuild = corvaneBuild;
    const fs::path bundle = bundleDirectory(config);
    for (const std::string& name : names) {
        if (auto attributes = platform::fileAttributes(bundle / name))
            manifest.files.push_back({name, attributes->size});
    }
    platform::writeFileAtomically(directory / bundle_files::kSavedManifest,
                                  writeStoreJSON(manifest.toJSON()));
}

void VMStore::clearRestoreFailure(const VMConfig& config) const {
    std::error_code ignored;
    // A missing file is no error here, so this can be called whether or not a restore has failed.
    fs::remove(restoreFailureURL(config), ignored);
}

void VMStore::prepareSnapshotStaging(const VMConfig& config, const UUID& snapshotID) const {
    const fs::path staging = snapshotStagingDirectory(config, snapshotID);
    // Remains of an earlier attempt under the same id must go first, because copyItem needs
    // targets that don't exist yet.
    removeIfPresent(staging);
    createDirectories(staging.parent_path());
    std::error_code error;
    fs::create_directory(staging, error);
    if (error) throwFileError(error, staging, "create the folder");
}

void VMStore::captureSnapshotFiles(const VMConfig& config, bool includesMemoryState,
                                   const UUID& snapshotID,
                                   const std::optional<fs::path>& savedStateURLArgument,
                                   const std::function<bool()>& cancelled,
                                   const std::string& hostBuild,
                                   const std::string& corvaneBuild) const {
    const fs::path bundle = bundleDirectory(config);
    const fs::path staging = snapshotStagingDirectory(config, snapshotID);
    // Creates the folder if needed but never empties it, so a state file already placed in staging
    // survives until the check further down.
    createDirectories(staging);

    auto checkCancelled = [&] {
        // Asked only between copies: a large disk that is being copied is finished before a
        // cancellation takes effect. An empty `cancelled` means the copy can't be cancelled.
        if (cancelled && cancelled()) throw SnapshotCancelled();
    };
    auto copyIfPresent = [&](const std::string& name) {
        // Files the bundle lacks are left out of the snapshot without an error.
        if (itemExists(bundle / name)) copyItem(bundle / name, staging / name);
    };
    try {
        checkCancelled();
        copyIfPresent(bootDiskFileName(config));
        for (const DiskAttachment& disk : config.additionalDisks) {
            checkCancelled();
            copyIfPresent(disk.fileName);
        }
        checkCancelled();
        if (config.os == OSKind::macOS) {
            copyIfPresent(bundle_files::kAuxiliaryStorage);
            copyIfPresent(bundle_files::kHardwareModel);
        } else {
            copyIfPresent(bundle_files::kEFIVariables);
        }
        copyIfPresent(bundle_files::kMachineIdentifier);
        checkCancelled();
        // Without memory state the snapshot is complete here, and no manifest is written.
        if (!includesMemoryState) return;

        const fs::path stagedState = staging / bundle_files::kSavedState;
        // Three cases: a given state file elsewhere is copied in; one already in staging is kept;
        // otherwise the bundle's own state.vzsave is used, if there is one. Comparing canonical
        // paths keeps a file from being copied onto itself when the caller saved straight into
        // staging under another spelling of the path.
        if (savedStateURLArgument && itemExists(*savedStateURLArgument) &&
            fs::weakly_canonical(*savedStateURLArgument) != fs::weakly_canonical(stagedState)) {
            copyItem(*savedStateURLArgument, stagedState);
        } else if (!itemExists(stagedState)) {
            copyIfPresent(bundle_files::kSavedState);
        }
    } catch (...) {
        // The cleanup is quiet so that a failing deletion can't replace the error being rethrown.
        removeQuietly(staging);
        throw;
    }
    // Memory state was asked for but none was found, so there is nothing for a manifest to
    // describe.
    if (!itemExists(staging / bundle_files::kSavedState)) return;
    try {
        const fs::path bundleManifest = bundle / bundle_files::kSavedManifest;
        // The bundle's manifest belongs to the bundle's saved state, so it is reused only when the
        // caller named no state file. For a state given by the caller, a new one is written from
        // the current files and builds.
        if (!savedStateURLArgument && itemExists(bundleManifest))
            copyItem(bundleManifest, staging / bundle_files::kSavedManifest);
        else
            writeSavedStateManifest(config, staging, hostBuild, corvaneBuild);
    } catch (const std::exception&) {
        // A memory snapshot without its manifest still restores; the manifest
        // only words a failed restore.
    }
}

void VMStore::copyItem(const fs::path& from, const fs::path& to) { platform::copyItem(from, to); }

std::uint64_t VMStore::allocatedSize(const fs::path& folder) {
    return platform::allocatedSize(folder);
}

}  // namespace corvane::runtime
