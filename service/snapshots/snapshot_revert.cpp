// Planning a revert to a snapshot and carrying it out through the journal:
// every slow copy happens in the staging folder before the journal exists;
// after it only renames inside the bundle and small atomic writes happen, so
// the bundle is between its old and new state only briefly and a stop at any
// point leaves what the recovery can finish or undo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "models/disks/disk_attachment.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/trash.h"
#include "service/core/config_store.h"
#include "service/core/import_sanitizer.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Copied back when the snapshot holds them. machineId.bin is left out when the captured settings
// carry another VM's id, so that the VM keeps its own.
constexpr const char* kMachineFiles[] = {"efi-vars.bin", "aux.bin", "machineId.bin", "hardwareModel.bin"};
// The files copied from a snapshot with memory. state.config.json is absent because it is written
// from bytes, with a fallback, instead of being staged as a copy.
constexpr const char* kMemoryStateFiles[] = {"state.vzsave", "state.manifest.json"};
// The files moved aside when no memory state comes back.
constexpr const char* kSavedStateFiles[] = {"state.vzsave", "state.config.json", "state.manifest.json"};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Takes both vectors and sets; names from a set come out sorted.
std::string joined(const auto& names, std::string_view separator) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += separator;
        text += name;
    }
    return text;
}

// A rename works only within one file system and silently replaces a file already at `to`, so the
// swap moves the old file aside before calling this.
void renameItem(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw platform::FileError::fromErrno(errno, from, "move");
}

void createFolders(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw platform::FileError::fromErrno(error.value(), path, "create the folder");
}

// symlink_status looks at the link itself, so a link to a folder is removed without touching what
// it points to. Errors are dropped because the callers use this for clean-up, where a missing item
// is fine.
void removeQuietly(const fs::path& item) {
    std::error_code error;
    if (fs::symlink_status(item, error).type() == fs::file_type::directory) fs::remove_all(item, error);
    else fs::remove(item, error);
}

// Returns null both for a missing key and for a value that isn't an object. The pointer leads into
// `object`, so it is good only while that document lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// The text fileName of each additional disk entry, in order.
std::vector<std::string> additionalDiskNames(const Json* disks) {
    std::vector<std::string> names;
    if (disks == nullptr || !disks->is_array()) return names;
    // Entries without a text fileName are skipped, so the result can be shorter than the array and
    // its positions needn't match.
    for (const auto& disk : *disks)
        if (const Json* fileName = member(disk, "fileName"); fileName && fileName->is_string())
            names.push_back(fileName->get<std::string>());
    return names;
}

// The VM's configuration document as stored (keys this build doesn't know
// included); the item's re-encoded document when the file can't be read.
Json currentDocument(const VMItem& item) {
    try {
        Json document = parseJSON(platform::readFile(item.configURL));
        if (document.is_object()) return document;
    } catch (const std::exception&) {
    }
    return item.document ? *item.document : Json::object();
}

// snapshots/<id> of the bundle: the folder of that name, else the one entry
// whose name differs only in letter case (ids compare ignoring case, and the
// file system may not).
fs::path snapshotFolder(const fs::path& bundle, const std::string& id) {
    const fs::path folder = bundle / "snapshots";
    if (platform::itemExists(folder / id)) return folder / id;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    const std::string key = lowercased(id);
    for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error))
        if (lowercased(it->path().filename().string()) == key) return it->path();
    // With no match, the plain path is returned so that the caller's existence check can name it
    // in its message.
    return folder / id;
}

// Writes `bytes` to `target` in one rename from the staging folder, so that
// neither the bundle nor the aside folder ever holds a half-written file or
// a temporary one a stop would leave behind: the staging folder goes with
// every ending of a revert.
// The new file gets the permissions of `modeOf` when that file exists (the
// file it replaces, or the one it backs up).
void writeThroughStaging(const fs::path& staging, const fs::path& target, std::string_view bytes,
                         const fs::path& modeOf) {
    // The name comes from the target, so state.config.json is first written as
    // .write-state.config.json. Staging lies in the bundle, which lets the rename below replace
    // the target in one step.
    const fs::path temporary = staging / (".write-" + target.filename().string());
    struct stat existing {};
    // Keeps the permission bits only, without the file type; 0644 applies when `modeOf` can't be
    // examined.
    const unsigned mode = ::stat(modeOf.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    // The umask can narrow the mode given here, and open ignores it for a file that already
    // exists, so fchmod sets it again once the file is open.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw platform::FileError::fromErrno(errno, target, "write");
    // Takes the error code by value because close and unlink may overwrite errno before the
    // exception is built.
    const auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return platform::FileError::fromErrno(code, target, "write");
    };
    ::fchmod(fd, mode);
    // One write may take only part of the data: after 100 of 300 bytes, the next round starts at
    // byte 100. An interrupted call is simply repeated.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename does, or a power cut could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd) != 0) throw fail(errno);
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        throw platform::FileError::fromErrno(errno, target, "write");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw platform::FileError::fromErrno(code, target, "write");
    }
    // The rename itself lasts through a power cut only once the folder holding the target is
    // flushed.
    platform::syncDirectory(target.parent_path());
}

// Flushes a staged copy (a file, or every file of a folder tree) to disk, so
// that once the journal says the revert may go on, a power cut can't leave
// renamed files whose data never reached the disk. Throws the flush error.
void flushToDisk(const fs::path& item) {
    // lstat doesn't follow links, so a link is never flushed through to a file outside the staged
    // tree; it falls to the regular-file test below and is skipped.
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) throw platform::FileError::fromErrno(errno, item, "write");
    if (S_ISDIR(info.st_mode)) {
        std::error_code error;
        for (fs::directory_iterator it(item, error), end; !error && it != end; it.increment(error))
            flushToDisk(it->path());
        if (error) throw platform::FileError::fromErrno(error.value(), item, "write");
        // The folder is flushed after its children so that their names are on disk as well as
        // their data.
        platform::syncDirectory(item);
        return;
    }
    if (!S_ISREG(info.st_mode)) return;
    const int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::FileError::fromErrno(errno, item, "write");
    const int result = ::fsync(fd);
    // Saved at once, since close may change errno.
    const int code = errno;
    ::close(fd);
    if (result != 0) throw platform::FileError::fromErrno(code, item, "write");
}

std::string journalBytes(const RevertJournal& journal) { return writeJSON(journal.toJSON(), JSONStyle::compact); }

// Takes the mark off the bundle on every way out of a revert.
class RevertMark {
public:
    explicit RevertMark(fs::path bundle) : bundle_(std::move(bundle)) {}
    // Runs on a normal return and while an exception unwinds, so a failed revert doesn't block the
    // next one.
    ~RevertMark() { ServiceSnapshotStore::endRevert(bundle_); }
    // A copy would take the mark off when it is destroyed, while the revert might still be
    // running.
    RevertMark(const RevertMark&) = delete;
    RevertMark& operator=(const RevertMark&) = delete;

private:
    fs::path bundle_;
};

}  // namespace

// The boot disk comes first, then the additional disks in stored order. The names are raw text
// from the snapshot's settings, so planRevert checks them before joining them to any path.
std::vector<std::string> RevertPlan::diskNames() const {
    std::vector<std::string> names{bootName};
    for (auto& name : additionalDiskNames(additionalDisks.get())) names.push_back(std::move(name));
    return names;
}

// ----- Planning ------------------------------------------------------------------

std::optional<DiskLayerStack> ServiceSnapshotStore::decodeBootDiskLayers(const Json& config) {
    // A missing key and an explicit null both mean that there are no layers. A value that is
    // present but can't be decoded throws, so planRevert stops instead of treating the disk as
    // unlayered.
    const Json* layers = member(config, "bootDiskLayers");
    if (layers == nullptr || layers->is_null()) return std::nullopt;
    return fromJSON<DiskLayerStack>(parseJSON(writeJSON(*layers)));
}

RevertPlan ServiceSnapshotStore::planRevert(const ServiceSnapshot& snapshot, const VMItem& item) const {
    return planRevert(snapshot, item, [](Json& document) { (void)sanitizeImportedConfig(document); });
}

// Gathers all that the revert needs and makes every check before a file is staged, so a refusal
// leaves nothing to undo. `sanitize` may be empty and is used only for settings that carry another
// id.
RevertPlan ServiceSnapshotStore::planRevert(const ServiceSnapshot& snapshot, const VMItem& item,
                                            const RevertConfigSanitizer& sanitize) const {
    const std::string& vmName = item.config.name;
    RevertPlan plan;
    plan.snapDir = snapshotFolder(item.bundleURL, snapshot.id);
    if (!platform::itemExists(plan.snapDir))
        throw ServiceError::notFound("Snapshot files are missing: " + plan.snapDir.string());
    const fs::path metaFile = plan.snapDir / "meta.json";
    if (!platform::itemExists(metaFile))
        throw ServiceError::notFound("Snapshot is missing meta.json: " + metaFile.string());

    // The settings come from meta.json itself and not from `snapshot`, so the plan works with the
    // document as it was stored.
    const Json meta = parseJSON(platform::readFile(metaFile));
    std::optional<Json> captured;
    if (const Json* config = member(meta, "capturedConfig"); config && config->is_object()) captured = *config;

    if (captured) {
        const Json* id = member(*captured, "id");
        // An id that is missing or isn't text counts as another identity. Letter case doesn't
        // matter.
        const bool sameIdentity =
            id && id->is_string() && lowercased(id->get<std::string>()) == lowercased(item.config.id.string());
        if (!sameIdentity) {
            // Sanitizing comes after the identity is changed, so it sees the document that will be
            // written. The flag set here later keeps machineId.bin and the memory state out of the
            // revert.
            Json reidentified = reidentifyCapturedConfig(currentDocument(item), *captured);
            if (sanitize) sanitize(reidentified);
            captured = std::move(reidentified);
            plan.foreignIdentity = true;
        }
    }

    // Without captured settings, the name is whatever bootDiskFileName gives for an empty object.
    plan.bootName = bootDiskFileName(captured ? *captured : Json::object());
    // The list is taken whole or not at all: one entry that isn't an object, as in [{...}, 3],
    // leaves the plan without additional disks. An empty array is accepted.
    if (captured)
        if (const Json* disks = member(*captured, "additionalDisks"); disks && disks->is_array() &&
                                                                       std::all_of(disks->begin(), disks->end(),
                                                                                   [](const Json& disk) {
                                                                                       return disk.is_object();
                                                                                   }))
            plan.additionalDisks = std::make_shared<const Json>(*disks);

    // This must come before the names are joined to the snapshot or bundle path, because a name
    // such as ../other.img would lead out of both.
    for (const auto& name : plan.diskNames())
        if (!isPlainFileName(name))
            throw ServiceError::usage(fmt::format(
                "{} can't be restored: its saved settings name a disk file outside the VM ({}). Nothing was changed.",
                quoted(snapshot.name), name));

    // A name of the bundle's own entries would have the swap move them aside
    // and the clean-up delete them (all of the VM's snapshots, say): a
    // snapshot's settings may come from a copied or imported bundle.
    const std::string configName = item.configURL.filename().string();
    for (const auto& name : plan.diskNames())
        if (name == "snapshots" || name == configName || name == kRevertStagingName || name == kRevertAsideName ||
            name == kRevertJournalName)
            throw ServiceError::usage(fmt::format(
                "{} can't be restored: its saved settings name one of the VM's own files as a disk ({}). Nothing "
                "was changed.",
                quoted(snapshot.name), name));

    // Only the boot disk has to be there. The revert skips any other file that the snapshot folder
    // lacks.
    if (!platform::itemExists(plan.snapDir / plan.bootName))
        throw ServiceError::notFound(
            fmt::format("Snapshot is missing {}: {}", plan.bootName, (plan.snapDir / plan.bootName).string()));

    if (captured) plan.capturedStack = decodeBootDiskLayers(*captured);

    const auto& currentStack = item.config.bootDiskLayers;
    const UUID& vmID = item.config.id;
    // A captured layer reads unchanged blocks from its bases. Once a base has been written to,
    // those blocks no longer hold what the snapshot saw, so restoring the upper file wouldn't
    // bring the old disk back.
    const auto missing = DiskLayerStack::findMissingBases(plan.capturedStack, currentStack, vmID);
    if (!missing.empty()) {
        std::vector<std::string> files;
        for (const auto& base : missing) files.push_back(base.fileName);
        throw ServiceError::usage(fmt::format(
            "{} can't be restored: it was taken while {} had a linked clone and reads through {}, which is no "
            "longer read-only (the VM writes to it again since its linked clones were deleted). Nothing was "
            "changed. Delete this snapshot; it can't bring that disk back.",
            quoted(snapshot.name), quoted(vmName), joined(files, ", ")));
    }

    // The files to be restored may include a base of the present stack that this VM owns.
    // Replacing it is refused only if another snapshot reads through it, as that snapshot's disk
    // would change underneath it.
    if (currentStack) {
        const auto diskNames = plan.diskNames();
        std::set<std::string> overlap;
        for (const auto& base : currentStack->bases)
            if (base.isOwnedBy(vmID) &&
                std::find(diskNames.begin(), diskNames.end(), base.fileName) != diskNames.end())
                overlap.insert(base.fileName);
        if (!overlap.empty()) {
            const std::string files = joined(overlap, ", ");
            std::vector<ServiceSnapshot> others;
            try {
                // If the list can't be read, it is unknown whether a reader exists, and the revert
                // is refused.
                others = list(item.bundleURL, false);
            } catch (const std::exception&) {
                throw ServiceError::usage(fmt::format(
                    "{} can't be restored right now: it would overwrite {}, a read-only disk layer of {}, and its "
                    "other snapshots couldn't be read to check that none reads through it. Nothing was changed.",
                    quoted(snapshot.name), files, quoted(vmName)));
            }
            std::vector<std::string> readers;
            const std::string ownID = lowercased(snapshot.id);
            for (const auto& other : others) {
                // The snapshot being restored doesn't count as a reader of its own files, and one
                // without captured settings has no stack to look at.
                if (lowercased(other.id) == ownID || !other.capturedConfig) continue;
                const auto layers = other.capturedConfig->find("bootDiskLayers");
                if (layers == other.capturedConfig->end()) continue;
                std::set<std::string> read;
                try {
                    const auto stack = fromJSON<DiskLayerStack>(parseJSON(writeJSON(layers->second.toJSON())));
                    // Gives the files that this one stack reads; a single file in common with
                    // `overlap` makes the snapshot a reader.
                    read = DiskLayerStack::layerFilesReadBy({stack}, vmID);
                } catch (const std::exception&) {
                    continue;  // a stack this build can't read reads nothing
                }
                if (std::any_of(read.begin(), read.end(), [&](const std::string& f) { return overlap.contains(f); }))
                    readers.push_back(quoted(other.name));
            }
            if (readers.size() == 1)
                throw ServiceError::usage(fmt::format(
                    "{} can't be restored: it would overwrite {}, a read-only disk layer of {} that snapshot {} reads "
                    "through. Nothing was changed. Delete that snapshot first to restore this one.",
                    quoted(snapshot.name), files, quoted(vmName), readers.front()));
            if (readers.size() > 1)
                throw ServiceError::usage(fmt::format(
                    "{} can't be restored: it would overwrite {}, a read-only disk layer of {} that snapshots {} read "
                    "through. Nothing was changed. Delete those snapshots first to restore this one.",
                    quoted(snapshot.name), files, quoted(vmName), joined(readers, ", ")));
        }
    }

    // Moved only now because the steps above still read `captured`. The additional disks are a
    // copy of their own, so the move doesn't affect them.
    if (captured) plan.capturedConfig = std::make_shared<const Json>(std::move(*captured));
    return plan;
}

// ----- The revert ----------------------------------------------------------------

bool ServiceSnapshotStore::revert(const ServiceSnapshot& snapshot, const VMItem& item,
                                  const RevertProgress& progress) const {
    // Planning comes before the mark and the staging folder, so a refused snapshot leaves neither
    // behind.
    const RevertPlan plan =
        planRevert(snapshot, item, [](Json& document) { (void)sanitizeImportedConfig(document); });
    const fs::path& bundle = item.bundleURL;
    const std::string vmName = item.config.name;
    refuseConcurrentRevert(bundle, vmName);
    // Made only after the concurrency check has passed. Were it made first, a refused call would
    // take off the running revert's mark on its way out.
    const RevertMark mark(bundle);

    const fs::path staging = bundle / kRevertStagingName;
    const fs::path aside = bundle / kRevertAsideName;
    const fs::path journalFile = bundle / kRevertJournalName;
    // Staging covers 0 to 0.75, the swap continues from there, the settings start at 0.92 and 1.0
    // comes once the clean-up is done.
    const auto report = [&](double fraction, const std::string& text) {
        if (progress) progress(fraction, text);
    };
    // Hands the hook a label before each step, such as "swap aux.bin" or "commit". An exception
    // thrown by the hook takes the same path as a real failure of that step.
    const auto step = [&](const std::string& label) {
        if (injectFault) injectFault(label);
    };

    // Leftovers of an earlier run must not mix with this run's copies.
    if (platform::itemExists(staging)) fm.remove(staging);
    createFolders(staging);

    // Memory comes back only together with the identity it was captured under, so a snapshot with
    // another id is restored without it even if state.vzsave is there.
    const bool withMemory =
        snapshot.includesMemoryState && !plan.foreignIdentity && platform::itemExists(plan.snapDir / "state.vzsave");

    // ----- Staging: the bundle doesn't change.
    struct Staged {
        fs::path copy;
        // A bare file name, used for the place in the bundle and for the one in the aside folder.
        std::string target;
    };
    std::vector<Staged> staged;
    // Name and full contents of each file to be written. The bytes are prepared during staging, so
    // an encoding error shows up before any original is moved.
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> removes;
    // Names the bundle doesn't have yet. They have no original in the aside folder, so the
    // rollback and the journal must be told of them separately.
    std::vector<std::string> added;
    RevertJournal journal;
    try {
        std::vector<std::string> candidates = plan.diskNames();
        for (const char* file : kMachineFiles)
            if (!(plan.foreignIdentity && std::string_view(file) == "machineId.bin")) candidates.emplace_back(file);
        if (withMemory)
            for (const char* file : kMemoryStateFiles) candidates.emplace_back(file);
        std::size_t total = 0;
        for (const auto& name : candidates)
            if (platform::itemExists(plan.snapDir / name)) ++total;
        if (total == 0) total = 1;

        std::size_t copied = 0;
        for (const auto& name : candidates) {
            const fs::path source = plan.snapDir / name;
            if (!platform::itemExists(source)) continue;
            // Progress goes by number of files, not by size: with four files, the third starts at
            // 2 / 4 * 0.75 = 0.375.
            report(static_cast<double>(copied) / static_cast<double>(total) * 0.75, "Copying " + name);
            fm.copy(source, staging / name);
            staged.push_back({staging / name, name});
            ++copied;
        }

        const std::string configName = item.configURL.filename().string();
        // Without captured settings, the VM's configuration file stays as it is.
        if (plan.capturedConfig) {
            const std::string configBytes = writeConfigDocument(*plan.capturedConfig);
            writes.emplace_back(configName, configBytes);
            // When the snapshot has no state.config.json of its own, the memory state is paired
            // with the same bytes as the restored configuration.
            if (withMemory)
                writes.emplace_back("state.config.json",
                                    platform::tryReadFile(plan.snapDir / "state.config.json").value_or(configBytes));
        }

        removes.emplace_back("state.restore-failed.json");
        const auto writesHold = [&](std::string_view name) {
            return std::any_of(writes.begin(), writes.end(), [&](const auto& w) { return w.first == name; });
        };
        if (withMemory) {
            // A state.config.json already in the bundle belongs to an earlier saved state and must
            // not stay beside the restored one. The same holds for the manifest below.
            if (!writesHold("state.config.json")) removes.emplace_back("state.config.json");
            if (!platform::itemExists(plan.snapDir / "state.manifest.json"))
                removes.emplace_back("state.manifest.json");
        } else {
            // The present saved state belongs to the disks being replaced, so it can't stay once
            // they are gone.
            for (const char* file : kSavedStateFiles) removes.emplace_back(file);
        }

        // Worked out while the bundle still holds its old files; after the swap, every name would
        // exist.
        for (const auto& s : staged)
            if (!platform::itemExists(bundle / s.target)) added.push_back(s.target);
        for (const auto& w : writes)
            if (!platform::itemExists(bundle / w.first)) added.push_back(w.first);

        for (const auto& s : staged) flushToDisk(s.copy);
        // Flushing each copy doesn't cover the top staging folder's own entries, so they are
        // flushed here.
        platform::syncDirectory(staging);

        journal.pid = static_cast<std::int32_t>(::getpid());
        journal.added = added;
        journal.committed = false;
        // The last staging step: once the journal is in place, a stop is settled from it. A first
        // journal gets mode 0644, and the later rewrite keeps the mode it finds.
        writeThroughStaging(staging, journalFile, journalBytes(journal), journalFile);
    } catch (const std::exception&) {
        // None of the VM's own files has been moved yet, so only the staged copies have to go.
        removeQuietly(staging);
        throw;
    }

    // ----- Swap: every replaced or removed file goes aside first.
    report(0.75, "Swapping files into place");
    try {
        createFolders(aside);
        // These originals are copied aside instead of renamed, so the configuration stays under
        // its name until the new version replaces it in one rename. Names without an original are
        // already listed in `added`.
        for (const auto& [name, bytes] : writes) {
            if (!platform::itemExists(bundle / name)) continue;
            step("backup " + name);
            writeThroughStaging(staging, aside / name, platform::readFile(bundle / name), bundle / name);
        }
        // Two renames for each file, whatever its size. Between them the target's name is missing
        // from the bundle, a gap that the journal and the aside folder cover.
        for (const auto& s : staged) {
            step("swap " + s.target);
            const fs::path target = bundle / s.target;
            if (platform::itemExists(target)) renameItem(target, aside / s.target);
            renameItem(s.copy, target);
        }
        // Files to be removed are only moved aside, so a later failure can still bring them back.
        for (const auto& name : removes)
            if (platform::itemExists(bundle / name)) renameItem(bundle / name, aside / name);
        report(0.92, "Restoring configuration");
        for (const auto& [name, bytes] : writes) {
            step("write " + name);
            writeThroughStaging(staging, bundle / name, bytes, bundle / name);
        }
        step("commit");
        // The renames must be on disk before the journal says committed. Otherwise a power cut
        // could leave a journal that reports success over a bundle still partly in its old state.
        platform::syncDirectory(bundle);
        journal.committed = true;
        // The turning point: an exception up to here leads to the rollback below, while later
        // failures leave the revert standing.
        writeThroughStaging(staging, journalFile, journalBytes(journal), journalFile);
    } catch (const std::exception& failure) {
        logService(fmt::format("Revert of {} to snapshot {} failed ({}); putting the original files back.",
                               quoted(vmName), snapshot.id, platform::describeError(failure)));
        if (rollBackRevert(bundle, added)) {
            // The aside folder goes before the journal, so a stop between the two never leaves the
            // folder without the journal that explains it.
            removeQuietly(aside);
            removeQuietly(journalFile);
        } else {
            // The aside folder and the journal both stay here, as they are what a later attempt
            // works from.
            logService(fmt::format(
                "Revert of {}: not every original could be put back; they stay in .restore-aside and the next "
                "library scan tries again.",
                quoted(vmName)));
        }
        removeQuietly(staging);
        // Passes on the error that stopped the revert; the outcome of the rollback goes only to
        // the log.
        throw;
    }

    // ----- Clean-up: the revert has taken effect, and nothing here undoes it.
    try {
        // Without captured settings, there is no list of disks to tell an orphan by, so nothing is
        // swept.
        if (plan.capturedConfig) sweepOrphanedAdditionalDisks(bundle, plan.capturedConfig.get());

        // Collects what the restored VM still needs: its boot disk, its additional disks and the
        // bases it owns in the captured stack.
        std::set<std::string> keep{plan.bootName};
        for (auto& name : additionalDiskNames(plan.additionalDisks.get())) keep.insert(std::move(name));
        if (plan.capturedStack)
            for (const auto& base : plan.capturedStack->bases)
                if (base.isOwnedBy(item.config.id)) keep.insert(base.fileName);
        // `item` still describes the VM before the revert. If it booted from another file than the
        // snapshot does, that file wasn't replaced by the swap and would stay behind unused.
        const std::string oldBoot = bootDiskFileName(item.document ? *item.document : Json::object());
        if (!keep.contains(oldBoot) && isPlainFileName(oldBoot) && platform::itemExists(bundle / oldBoot)) {
            try {
                platform::trashItem(bundle / oldBoot);
            } catch (const std::exception&) {
                // If the trash can't take the file, it is deleted, so that it doesn't go on
                // filling the bundle.
                removeQuietly(bundle / oldBoot);
            }
        }
    } catch (const std::exception&) {
    }

    // The replaced files (a whole disk among them, whose removal costs more
    // than the rest of the swap) leave the bundle by one rename, into a work
    // folder beside it that the next start-up sweeps if this process ends
    // first, and are removed in the background. The rename is on disk before
    // the journal goes (a bundle holding .restore-aside without its journal
    // would be undone), and the journal goes only after the removal was
    // handed on: until then a restart still learns from it that the revert
    // took effect.
    fs::path discarded;
    try {
        step("discard");
        const fs::path outside = discardedFolderBeside(bundle);
        renameItem(aside, outside);
        // Set right after the rename, so that if the flush below fails, the folder is still handed
        // on for removal from its new place.
        discarded = outside;
        platform::syncDirectory(bundle);
    } catch (const std::exception&) {
        // Left in the bundle, where the committed journal has it removed.
    }
    if (!discarded.empty()) {
        // A removeLater that has been set takes the place of the background removal.
        if (removeLater) removeLater(discarded);
        else removeInBackground(discarded);
    }
    try {
        // If the aside folder is still in the bundle and can't be removed, the exception skips the
        // next line. The committed journal then stays for the library scan to finish from.
        if (discarded.empty()) fm.remove(aside);
        removeQuietly(journalFile);
    } catch (const std::exception& failure) {
        logService(fmt::format(
            "Reverted {}, but its pre-revert files couldn't all be removed ({}); the next library scan finishes "
            "that.",
            quoted(vmName), platform::describeError(failure)));
    }
    logService(fmt::format("Restored {} to snapshot {} ({} file(s)).", quoted(vmName), snapshot.id, staged.size()));
    report(1.0, "Restored");
    removeQuietly(staging);
    // Tells the caller whether the snapshot's memory state came back along with its disks.
    return withMemory;
}

// Gives a hidden name in the bundle's parent folder, so moving the aside folder there stays a
// plain rename. A bundle Web.vm could give .Web-replaced-1a2b3c4d.corvane.tmp; the random part
// keeps several discarded folders of one VM apart.
fs::path ServiceSnapshotStore::discardedFolderBeside(const fs::path& bundle) {
    const fs::path standardized = platform::standardizedPath(bundle);
    const std::string id = UUID::random().lowercaseString();
    std::string name = ".";
    name.append(standardized.stem().string()).append("-replaced-");
    name.append(id, 0, 8).append(".corvane.tmp");
    return standardized.parent_path() / name;
}

void ServiceSnapshotStore::removeInBackground(const fs::path& folder) {
    // The path is captured by value because the task may run after the caller has returned and its
    // own path is gone.
    dispatch::Queue::global().post([folder] {
        std::error_code error;
        // The error_code form reports a failed removal without throwing, so it ends in a log line
        // and not in an exception inside the queue.
        fs::remove_all(folder, error);
        if (error)
            logService(fmt::format("Couldn't remove {}, the files a revert replaced ({}); the next start removes it.",
                                   folder.string(), error.message()));
    });
}

}  // namespace corvane::service
