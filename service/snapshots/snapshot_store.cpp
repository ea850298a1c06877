// Listing, deletion, measures and the capture of snapshot folders.
#include "service/snapshots/snapshot_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "models/disks/disk_attachment.h"
#include "models/disks/disk_layer_stack.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotsFolder = "snapshots";
constexpr std::string_view kMetaFile = "meta.json";

bool hasSuffix(std::string_view name, std::string_view suffix) { return name.ends_with(suffix); }

// These suffixes mark folders that are in the middle of an operation: capture stages under ".tmp"
// and deletion renames to ".deleting". Capture and deletion also refuse ids with such endings,
// since a snapshot named that way would never be listed.
bool isHiddenFromListing(std::string_view name) {
    return hasSuffix(name, ".tmp") || hasSuffix(name, ".restore-tmp") || hasSuffix(name, ".deleting");
}

std::string lowercased(std::string text) {
    // Works byte by byte. The unsigned char parameter matters because std::tolower is undefined
    // for negative values, which a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

platform::FileError fileError(const std::error_code& error, const fs::path& path, std::string_view action) {
    return platform::FileError::fromErrno(error.value(), path, action);
}

// A path that doesn't exist counts as success, because remove_all reports no error for it.
void removeTree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw fileError(error, path, "remove");
}

// For clean-up where a failure must not hide or replace the outcome of the main operation.
void removeItemQuietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

// Both paths must be on one file system, and a folder can't be renamed onto a folder that has
// content. Callers therefore clear the target first.
void renameItem(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw platform::FileError::fromErrno(errno, from, "move");
}

void createFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directory(path, error);
    if (error) throw fileError(error, path, "create the folder");
}

void createFolders(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw fileError(error, path, "create the folder");
}

// Bytes allocated to the item itself, links not followed; 0 when unknown.
std::uint64_t allocatedBytesOf(const fs::path& item) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return 0;
    // Folders count as 0, so a total over a tree is the sum of its files and links.
    if (S_ISDIR(info.st_mode)) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse disk
    // with 16 blocks gives 8192 however long it claims to be.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

void writeMeta(const fs::path& file, const ServiceSnapshot& snapshot) {
    Json meta = snapshot.toJSON();
    // A measured size is only ever true of the moment it was measured.
    meta.erase("privateSizeBytes");
    platform::writeFileAtomically(file, writeJSON(meta, JSONStyle::pretty));
}

// The entry of "snapshots" that holds the snapshot `id`: its own name, or
// else the one entry whose name is the same but for letter case (ids
// compare ignoring case everywhere, and the file system may not).
std::optional<fs::path> snapshotFolder(const fs::path& bundle, const std::string& id) {
    const fs::path folder = bundle / kSnapshotsFolder;
    // The exact spelling is tried first. On a file system that ignores case this already succeeds
    // for another spelling, and the returned path then carries the caller's spelling.
    if (platform::itemExists(folder / id)) return folder / id;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    const std::string key = lowercased(id);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (lowercased(name) == key) return entry.path();
    }
    return std::nullopt;
}

}  // namespace

// ----- File manager -----------------------------------------------------------

void SnapshotFileManager::copy(const fs::path& from, const fs::path& to) const {
    // A copyItem set on the manager replaces the platform copy entirely; removeItem does the same
    // for removal below.
    if (copyItem) copyItem(from, to);
    else platform::copyItem(from, to);
}

void SnapshotFileManager::remove(const fs::path& item) const {
    if (removeItem) removeItem(item);
    else removeTree(item);
}

// ----- Listing and lookup -----------------------------------------------------

std::vector<ServiceSnapshot> ServiceSnapshotStore::list(const fs::path& bundle, bool measureSizes) const {
    const fs::path folder = bundle / kSnapshotsFolder;
    // A bundle without the folder has no snapshots, which is an empty list and not an error.
    if (!platform::itemExists(folder)) return {};
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) throw fileError(error, folder, "list the snapshots in");

    std::vector<ServiceSnapshot> snapshots;
    // A failed increment turns the iterator into the end iterator, so the loop stops by itself;
    // the check after the loop is what reports a listing cut short.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) throw fileError(error, folder, "list the snapshots in");
        const fs::path& entry = it->path();
        std::error_code typeError;
        // is_directory follows links, so a link to a folder passes here and needs the separate
        // test below. An entry whose type can't be read is skipped without ending the listing.
        if (!it->is_directory(typeError) || typeError) continue;
        // A link to a folder elsewhere is not a snapshot of this VM.
        if (it->is_symlink(typeError)) continue;
        const std::string name = entry.filename().string();
        if (isHiddenFromListing(name)) continue;
        const fs::path meta = entry / kMetaFile;
        if (!platform::itemExists(meta)) continue;
        try {
            // Reading, parsing and decoding share one try, so a damaged meta.json costs its own
            // entry and the others are still listed.
            ServiceSnapshot snapshot = fromJSON<ServiceSnapshot>(parseJSON(platform::readFile(meta)));
            // The folder name overrides whatever id the metadata holds, so a listed id always
            // leads back to its folder.
            snapshot.id = name;
            // Measuring walks the whole snapshot folder, so callers that need just ids or dates
            // pass false and get no value here.
            snapshot.privateSizeBytes = measureSizes ? privateSizeOfFolder(entry) : std::nullopt;
            snapshots.push_back(std::move(snapshot));
        } catch (const std::exception& failure) {
            logService(fmt::format("Skipping unreadable snapshot metadata at {}: {}", meta.string(),
                                   platform::describeError(failure)));
        }
    }
    if (error) throw fileError(error, folder, "list the snapshots in");
    // Newest first; capture relies on this when it takes the front entry as the latest. Equal
    // times keep the order in which the directory gave them.
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const ServiceSnapshot& a, const ServiceSnapshot& b) { return a.createdAt > b.createdAt; });
    return snapshots;
}

// Answers from the listing, so a folder with missing or unreadable metadata counts as absent, and
// so does everything when the listing fails. deleteSnapshot looks for the folder itself and can
// still remove such an entry.
bool ServiceSnapshotStore::hasSnapshot(const std::string& snapshotID, const fs::path& bundle) const {
    try {
        const std::string key = lowercased(snapshotID);
        for (const auto& snapshot : list(bundle, false))
            if (lowercased(snapshot.id) == key) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// ----- Deletion ----------------------------------------------------------------

void ServiceSnapshotStore::deleteSnapshot(const std::string& snapshotID, const fs::path& bundle) const {
    // The id names a folder of "snapshots"; anything else would reach out of it.
    if (!isPlainFileName(snapshotID) || isHiddenFromListing(snapshotID))
        throw ServiceError::usage(
            fmt::format("{} isn't a snapshot id; name a snapshot by its id or its name. Nothing was changed.",
                        quoted(snapshotID)));
    const auto found = snapshotFolder(bundle, snapshotID);
    // Deleting a snapshot that isn't there succeeds without doing anything.
    if (!found) return;
    const fs::path snapshots = bundle / kSnapshotsFolder;
    const fs::path deleting = snapshots / (found->filename().string() + ".deleting");
    // A remnant of an earlier deletion with the same name would make the rename fail. If it can't
    // be removed, the exception leaves before the snapshot has been touched.
    if (platform::itemExists(deleting)) fm.remove(deleting);
    // This is the moment the snapshot is gone: listings skip the new name at once, however long
    // removing the files takes. Failures after this point are logged or ignored and not thrown.
    renameItem(*found, deleting);

    std::error_code error;
    fs::directory_iterator entries(snapshots, error);
    if (error) return;
    // Paths are collected before anything is removed, because changing a directory during
    // iteration leaves it unspecified what the iterator still returns. The collection holds the
    // folder just renamed and those that earlier deletions left.
    std::vector<fs::path> leftovers;
    for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error))
        if (hasSuffix(it->path().filename().string(), ".deleting")) leftovers.push_back(it->path());
    for (const auto& leftover : leftovers) {
        try {
            fm.remove(leftover);
        } catch (const std::exception& failure) {
            logService(fmt::format("Couldn't remove all of {} ({}); the next snapshot delete tries again.",
                                   leftover.string(), platform::describeError(failure)));
        }
    }
}

// ----- Layers the snapshots read ----------------------------------------------

std::optional<std::set<std::string>> ServiceSnapshotStore::layerFilesReadBySnapshots(const VMItem& item) const {
    // A listing that fails gives nullopt, which callers can tell apart from a set that is empty
    // because no snapshot reads a layer.
    std::vector<ServiceSnapshot> snapshots;
    try {
        snapshots = list(item.bundleURL, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<DiskLayerStack> stacks;
    for (const auto& snapshot : snapshots) {
        // A snapshot without a captured configuration, or whose configuration has no
        // "bootDiskLayers", contributes no stack.
        if (!snapshot.capturedConfig) continue;
        const auto layers = snapshot.capturedConfig->find("bootDiskLayers");
        if (layers == snapshot.capturedConfig->end()) continue;
        try {
            // The captured value is a JSONValue while the decoder takes parsed JSON, so it goes
            // through text to get from one form to the other.
            stacks.push_back(fromJSON<DiskLayerStack>(parseJSON(writeJSON(layers->second.toJSON()))));
        } catch (const std::exception&) {
            // A stack this build can't read reads no layer it could collect.
        }
    }
    return DiskLayerStack::layerFilesReadBy(stacks, item.config.id);
}

// ----- Measures ----------------------------------------------------------------

std::optional<std::uint64_t> ServiceSnapshotStore::privateSizeOfFile(const fs::path& file) {
    return platform::privateFileSize(file);
}

// Adds up the private size of each regular file, using allocated blocks where that size is
// unknown. With one file reporting 4096 and another unknown at 16 blocks, the result is 4096 +
// 8192 = 12288. If no file reports a private size, the result is nullopt, so a plain allocated
// total is never passed off as a private one.
std::optional<std::uint64_t> ServiceSnapshotStore::privateSizeOfFolder(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) return std::nullopt;
    std::uint64_t total = 0;
    bool anyPrivate = false;
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& item = walk->path();
        // Items whose name starts with a dot are left out, and a folder of that kind isn't
        // entered, so its contents don't count either.
        if (item.filename().string().starts_with(".")) {
            if (walk->is_directory(error) && !walk->is_symlink(error)) walk.disable_recursion_pending();
            // The type checks write to the same error that the loop condition tests; without
            // clearing it, one unreadable hidden item would end the walk.
            error.clear();
            continue;
        }
        struct stat info {};
        // lstat looks at the link itself, so links are not counted and neither is what they point
        // to.
        if (::lstat(item.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (const auto size = privateSizeOfFile(item)) {
            total += *size;
            anyPrivate = true;
        } else {
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    if (!anyPrivate) return std::nullopt;
    return total;
}

// Unlike the private measure, this includes items whose names start with a dot and gives 0 when
// the folder can't be opened. Links are counted by their own blocks.
std::uint64_t ServiceSnapshotStore::allocatedSizeOfFolder(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) return 0;
    std::uint64_t total = 0;
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
        total += allocatedBytesOf(walk->path());
    return total;
}

// ----- Capture -----------------------------------------------------------------

void ServiceSnapshotStore::copyReplacingIfPresent(const fs::path& source, const fs::path& destination) const {
    // A missing source is skipped without an error and leaves the destination as it was, which
    // lets capture name optional files without checking for each.
    if (!platform::itemExists(source)) return;
    if (platform::itemExists(destination)) fm.remove(destination);
    fm.copy(source, destination);
}

// Returns the raw document instead of a decoded configuration. Anything but an object at the top
// level is refused, since the later key lookups depend on one.
Json capturedConfig(const fs::path& bundle) {
    Json document = parseJSON(platform::readFile(bundle / "config.json"));
    if (!document.is_object())
        throw DecodingError::typeMismatch(CodingPath(), "a configuration object", document);
    return document;
}

ServiceSnapshot ServiceSnapshotStore::capture(const VMItem& item, const std::string& name, const std::string& notes,
                                              bool includeMemoryState, const std::string& snapshotID) const {
    return capture(item.libraryItem(), name, notes, includeMemoryState, snapshotID);
}

ServiceSnapshot ServiceSnapshotStore::capture(const LibraryItem& item, const std::string& name,
                                              const std::string& notes, bool includeMemoryState,
                                              const std::string& snapshotID) const {
    const fs::path& bundle = item.bundle;
    const std::string& vmName = item.config.name;
    // The id becomes a folder name under "snapshots", so it must be a single path component. It
    // must also not end in a working suffix, or the finished snapshot would stay hidden and the
    // next capture could sweep it away as a leftover.
    if (!isPlainFileName(snapshotID) || isHiddenFromListing(snapshotID))
        throw ServiceError::usage(fmt::format(
            "{} can't be used as a snapshot id; take the snapshot again without naming an id. Nothing was changed.",
            quoted(snapshotID)));

    // The document as stored, so that the snapshot keeps every key, even
    // those this build doesn't know.
    const Json document = capturedConfig(bundle);

    // The disks to copy, each a file directly in the bundle: a name that
    // isn't one would read (and copy) files from elsewhere.
    std::vector<std::string> disks{bootDiskFileName(document)};
    if (const auto found = document.find("additionalDisks");
        found != document.end() && found->is_array()) {
        // Entries that aren't objects, or that lack a text "fileName", name no file to copy and
        // are passed over.
        for (const auto& disk : *found) {
            if (!disk.is_object()) continue;
            const auto fileName = disk.find("fileName");
            if (fileName != disk.end() && fileName->is_string()) disks.push_back(fileName->get<std::string>());
        }
    }
    // Runs before the first folder is created, which is what makes "Nothing was changed" true. The
    // same names are later joined to the staging folder, so the check also keeps the copies inside
    // it.
    for (const auto& disk : disks)
        if (!isPlainFileName(disk))
            throw ServiceError::usage(fmt::format(
                "{} can't be snapshotted: its settings name a disk file outside the VM ({}). Nothing was changed.",
                quoted(vmName), disk));

    const fs::path snapshots = bundle / kSnapshotsFolder;
    createFolders(snapshots);
    // Captures that a crash or a kill interrupted left their staging folders;
    // no runner writes here now (the VM has none and its lock is held).
    {
        std::error_code error;
        std::vector<fs::path> leftovers;
        fs::directory_iterator entries(snapshots, error);
        for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error))
            if (hasSuffix(it->path().filename().string(), ".tmp")) leftovers.push_back(it->path());
        // Done quietly, so an old folder that can't be removed doesn't stop a new capture.
        for (const auto& leftover : leftovers) removeItemQuietly(leftover);
    }
    // Everything is built under the ".tmp" name and renamed at the end, so a listing made
    // meanwhile doesn't show a half-written snapshot.
    const fs::path staging = snapshots / (snapshotID + ".tmp");
    const fs::path final = snapshots / snapshotID;
    // The sweep above ignores failures, so a staging folder with this very id may still be there.
    // This removal can throw, because createFolder would accept the existing folder and old files
    // would mix with the new ones.
    if (platform::itemExists(staging)) fm.remove(staging);
    createFolder(staging);

    try {
        // A disk named twice in the settings is simply copied again over its first copy.
        for (const auto& disk : disks) copyReplacingIfPresent(bundle / disk, staging / disk);
        for (const char* file : {"efi-vars.bin", "aux.bin", "machineId.bin", "hardwareModel.bin"})
            copyReplacingIfPresent(bundle / file, staging / file);
        // Asking for memory isn't enough: without state.vzsave the snapshot becomes disk only, and
        // includesMemoryState records what was really found.
        const bool withMemory = includeMemoryState && platform::itemExists(bundle / "state.vzsave");
        if (withMemory)
            for (const char* file : {"state.vzsave", "state.manifest.json", "state.config.json"})
                copyReplacingIfPresent(bundle / file, staging / file);
        // Taken with or without memory state, and stored under a shorter name than it has in the
        // bundle.
        copyReplacingIfPresent(bundle / "state.screenshot.png", staging / "screenshot.png");

        // Always newer than every snapshot listed before, so "newest first"
        // puts this one first even when two captures share a millisecond.
        Date createdAt = Date::now();
        // With the newest existing snapshot at 5000 ms and the clock at 5000, or set back to 4200,
        // the new one gets 5001. If the listing fails, the current time stands.
        try {
            const auto existing = list(bundle, false);
            if (!existing.empty() && createdAt <= existing.front().createdAt)
                createdAt = Date::fromMillisecondsSince1970(existing.front().createdAt.millisecondsSince1970() + 1);
        } catch (const std::exception&) {
        }

        ServiceSnapshot snapshot;
        snapshot.id = snapshotID;
        snapshot.vmID = item.config.id.string();
        snapshot.name = name;
        snapshot.notes = notes;
        snapshot.createdAt = createdAt;
        snapshot.includesMemoryState = withMemory;
        // Measured after the copies and before meta.json is written, so the recorded size covers
        // the captured files without their metadata.
        snapshot.sizeBytes = allocatedSizeOfFolder(staging);
        const JSONValue captured = JSONValue::initFromAny(document);
        // The stored document was checked to be an object, and this copy of it is where
        // layerFilesReadBySnapshots later finds the disk layers.
        if (const auto* object = captured.asObject()) snapshot.capturedConfig = *object;
        writeMeta(staging / kMetaFile, snapshot);

        // Reusing an id replaces the earlier snapshot. It is removed just before the rename, once
        // the new one is complete, so a failure during copying leaves the earlier one in place.
        if (platform::itemExists(final)) fm.remove(final);
        renameItem(staging, final);
        // The rename is a change to the parent folder, so that folder is synced to make the new
        // entry last through a crash.
        platform::syncDirectory(snapshots);

        logService(fmt::format("Snapshot {} written for {} ({}, {} bytes).", snapshotID, quoted(vmName),
                               withMemory ? "disk+memory" : "disk only", snapshot.sizeBytes));
        return snapshot;
    } catch (const std::exception& failure) {
        logService(fmt::format("Snapshot {} for {} failed: {}", snapshotID, quoted(vmName),
                               platform::describeError(failure)));
        // Quiet, so that a clean-up failure can't take the place of the error being reported. The
        // bare throw then passes on the original exception with its type intact.
        removeItemQuietly(staging);
        throw;
    }
}

}  // namespace corvane::service
