// The snapshots of a VM, kept inside its bundle: one folder per snapshot
// under "snapshots/", named by the snapshot's id and described by its
// "meta.json". A folder becomes visible by a single rename, so no listing
// ever sees a half-written or half-deleted snapshot:
//   snapshots/<id>.tmp/      being written (never listed)
//   snapshots/<id>/          a finished snapshot
//   snapshots/<id>.deleting/ being deleted (never listed; the next delete of
//                            any snapshot of the VM removes what is left)
// Folders whose names end in ".restore-tmp" are a revert's staging and are
// never listed either.
//
// Every operation here works on files of one bundle and takes no lock: the
// request handlers hold the VM's lock around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "protocol/records/json_value.h"
#include "service/core/library_item.h"
#include "service/snapshots/snapshot_revert.h"

namespace corvane::service {

struct VMItem;

// One snapshot as read from its meta.json.
struct ServiceSnapshot {
    std::string id;    // the snapshot folder's name (an upper-case UUID when the service wrote it)
    std::string vmID;  // the VM's id as UUID text
    std::string name;
    std::string notes;  // "" when there are none
    Date createdAt;
    bool includesMemoryState = false;
    std::uint64_t sizeBytes = 0;  // bytes allocated to the snapshot's files when written
    // Bytes no other file shares; filled in only by a listing that measures,
    // and never written to meta.json.
    std::optional<std::uint64_t> privateSizeBytes;
    // The VM's config.json as it was when the snapshot was taken, key for key.
    std::optional<JSONValue::Object> capturedConfig;

    // The record as a whole (keys id, vmID, name, notes, createdAt,
    // includesMemoryState, sizeBytes, privateSizeBytes, capturedConfig; the
    // last two left out when absent; createdAt as ISO 8601 with
    // milliseconds). Reading is meta.json's lenient reading: notes,
    // includesMemoryState and sizeBytes default to "", false and 0, null
    // counts as absent, and a createdAt that reads as no date (or is
    // missing) is the time of reading.
    CORVANE_RECORD(ServiceSnapshot)
};

// The file work of the store, as a value so that tests can make a step fail.
struct SnapshotFileManager {
    // Copies a file or folder tree to a path that doesn't exist yet; throws
    // the platform's file error. Null means the platform's copy (a clone
    // where the file system shares extents, else only data extents).
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copyItem;
    // Removes a file or a whole folder tree; throws the platform's file
    // error. Null means a recursive removal.
    std::function<void(const std::filesystem::path& item)> removeItem;

    void copy(const std::filesystem::path& from, const std::filesystem::path& to) const;
    void remove(const std::filesystem::path& item) const;
};

class ServiceSnapshotStore {
public:
    SnapshotFileManager fm;
    // Called with a step's label before each step of a revert; an exception
    // it throws counts as that step failing. Absent on every request path.
    std::function<void(std::string_view step)> injectFault;
    // Removes the folder holding the files a committed revert replaced,
    // without holding up the revert's answer; null means a removal on the
    // global queue (removeInBackground). Tests and benchmarks hold it back.
    std::function<void(const std::filesystem::path& folder)> removeLater;

    // ----- Listing, lookup, deletion -----------------------------------------

    // The bundle's snapshots, newest createdAt first (stable for equal
    // times). No "snapshots" folder: empty. Throws the listing error when the
    // folder exists but can't be listed. An unreadable meta.json is logged
    // and passed over. With `measureSizes`, privateSizeBytes is the folder's
    // private size; without, it is absent.
    std::vector<ServiceSnapshot> list(const std::filesystem::path& bundle, bool measureSizes) const;

    // Whether a listed snapshot's id equals `snapshotID` ignoring case; a
    // listing that fails counts as none. Never throws.
    bool hasSnapshot(const std::string& snapshotID, const std::filesystem::path& bundle) const;

    // Renames snapshots/<id> to snapshots/<id>.deleting (removing an older
    // one of that name first), then removes every ".deleting" folder; a
    // removal that fails is only logged. Nothing to do when the snapshot
    // folder doesn't exist. Throws when the old ".deleting" folder can't be
    // removed or the rename fails; the snapshot then stays listed.
    void deleteSnapshot(const std::string& snapshotID, const std::filesystem::path& bundle) const;

    // The file names of the VM's own disk layers that the layer stacks
    // captured in its snapshots still read; none when its snapshots can't
    // be listed (so nobody may collect its layers).
    std::optional<std::set<std::string>> layerFilesReadBySnapshots(const VMItem& item) const;

    // ----- Selection ---------------------------------------------------------

    // The one snapshot of `snapshots` (newest first) that `query` names: a
    // whole id, a name, or at least 4 leading characters of an id, ignoring
    // case and surrounding white space. Throws ServiceError usage or notFound
    // with a sentence naming the VM that says how to name it better.
    static ServiceSnapshot select(const std::string& query, const std::vector<ServiceSnapshot>& snapshots,
                                  const std::string& vmName);

    // ----- Capture -----------------------------------------------------------

    // Writes a snapshot of a VM without a live runner straight from its
    // bundle: disks, machine files, the saved memory state when asked for and
    // present, the preview picture and meta.json, built in
    // "snapshots/<id>.tmp" and published by one rename. Leftover ".tmp"
    // folders of interrupted captures are removed first. Refuses a disk file
    // name that isn't a plain file name. A failure removes the staging folder
    // and throws the failing step's error; the VM's files never change.
    ServiceSnapshot capture(const LibraryItem& item, const std::string& name, const std::string& notes,
                            bool includeMemoryState, const std::string& snapshotID) const;
    ServiceSnapshot capture(const VMItem& item, const std::string& name, const std::string& notes,
                            bool includeMemoryState, const std::string& snapshotID) const;

    // Copies `source` to `destination`, replacing what is there; nothing at
    // all when `source` doesn't exist.
    void copyReplacingIfPresent(const std::filesystem::path& source, const std::filesystem::path& destination) const;

    // ----- Measures ----------------------------------------------------------

    // The private bytes of the regular files below `folder` (hidden entries
    // skipped, links not followed; a file without a private size counts its
    // allocated blocks); none when the folder can't be walked or no file had
    // a private size.
    static std::optional<std::uint64_t> privateSizeOfFolder(const std::filesystem::path& folder);
    static std::optional<std::uint64_t> privateSizeOfFile(const std::filesystem::path& file);
    // Bytes allocated to everything below `folder`, hidden entries included;
    // 0 when it can't be walked.
    static std::uint64_t allocatedSizeOfFolder(const std::filesystem::path& folder);

    // ----- Export and import -------------------------------------------------

    // Copies snapshots/<id> of the bundle to the package folder `package`
    // (built as "<package>.tmp", then moved), without the stored password of
    // the automatic macOS set-up account. Throws ServiceError notFound
    // "Snapshot files are missing: <id>", ServiceError usage "Something
    // already exists at <path>.", or the failing file step's error; the
    // package is never left half-written.
    void exportPackage(const std::string& snapshotID, const std::filesystem::path& bundle,
                       const std::filesystem::path& package) const;

    // Empties a non-empty macOS set-up password in the folder's meta.json
    // (its capturedConfig) and state.config.json, rewriting only a file that
    // changed. A missing file is passed over; one that isn't JSON, or a
    // failed write, throws.
    static void scrubProvisioningPassword(const std::filesystem::path& folder);

    // Gives every snapshot of an imported bundle the bundle's new identity
    // (`newDocument`, its configuration) and drops what only the original VM
    // can use (machine identifier, saved memory state). Answers the names of
    // the snapshots whose memory state went, in folder listing order. Never
    // throws; fits discardSnapshotMemoryOnImport's argument.
    static std::vector<std::string> adoptForImport(const std::filesystem::path& bundle, const Json& newDocument);

    // The captured configuration carrying the identity of the VM whose
    // current configuration is `current`: id, MAC addresses, cloud-init
    // instance id, the owner of the layers that were its own, autoStart.
    // Every other key stays as captured.
    static Json reidentifyCapturedConfig(const Json& current, const Json& captured);

    // ----- Revert (snapshot_revert.h) ------------------------------------------

    // Works out what a revert of the VM to `snapshot` brings back and whether
    // it may: reads only, changes no file, takes no lock. Throws ServiceError
    // notFound for missing snapshot files, ServiceError usage for a refusal
    // (a disk name outside the bundle, a base layer written again, a
    // read-only layer other snapshots read), or the read, parse, decoding or
    // sanitizer error as it came. The first form cleans a foreign
    // configuration with the import sanitizer itself.
    RevertPlan planRevert(const ServiceSnapshot& snapshot, const VMItem& item) const;
    RevertPlan planRevert(const ServiceSnapshot& snapshot, const VMItem& item,
                          const RevertConfigSanitizer& sanitize) const;

    // The configuration's bootDiskLayers decoded; none when absent or null.
    // Throws the decoding error when it is there but doesn't decode.
    static std::optional<DiskLayerStack> decodeBootDiskLayers(const Json& config);

    // Puts the bundle back to `snapshot`: stages copies in .restore-tmp,
    // writes the journal, swaps through .restore-aside, commits, cleans up.
    // Answers whether the snapshot's memory state came back (the VM can be
    // resumed from it). Blocks; the VM's runner must be stopped. Throws the
    // planning refusal, the claim's refusal, or the error of a failing step;
    // a failure before the commit leaves the old files (undone), none after
    // it fails the revert. `injectFault` is called before each
    // "backup <name>", "swap <name>", "write <name>", "commit" and "discard".
    // Once committed, the replaced files move by one rename to a work folder
    // beside the bundle (discardedFolderBeside), whose removal is left to
    // `removeLater`; "discard" is called before that rename, and a failing
    // rename (or hook) leaves them to be removed in the bundle as before.
    bool revert(const ServiceSnapshot& snapshot, const VMItem& item, const RevertProgress& progress = {}) const;

    // A new work folder's path beside the bundle, for the files a revert
    // replaced: ".<name>-replaced-<8 hex>.corvane.tmp", which no scan takes
    // for a bundle and the start-up sweep of unfinished work folders removes.
    static std::filesystem::path discardedFolderBeside(const std::filesystem::path& bundle);
    // Removes the folder on the global queue; a failure is logged.
    static void removeInBackground(const std::filesystem::path& folder);

    // The journal at `file`: its JSON form, or a bare decimal pid (the
    // journal of that pid, nothing added, not committed). None for anything
    // else. Never throws.
    static std::optional<RevertJournal> readRevertJournal(const std::filesystem::path& file);

    // Deletes the bundle files named in `added` (plain file names only; a
    // link is removed as a link), then renames every entry of .restore-aside
    // back over the bundle's top level. True when every step succeeded;
    // each failure is logged. Leaves .restore-aside, .restore-tmp and the
    // journal for the caller.
    static bool rollBackRevert(const std::filesystem::path& bundle, const std::vector<std::string>& added);

    // Finishes (committed journal) or undoes (anything else) the revert a
    // stop left in a bundle holding .restore-aside, and records its outcome;
    // leaves a bundle whose journal names another live service process. True
    // when the bundle is clear for a new revert. The caller holds
    // revertsInProgressLock() and has checked that no revert of this
    // process runs on the bundle.
    static bool recoverInterruptedRevert(const std::filesystem::path& bundle);

    // What became of the revert a restart interrupted in the bundle (takes
    // revertsInProgressLock() itself): the recorded outcome, else what the
    // leftovers tell; none when nothing can be told. A staging folder or
    // journal left without .restore-aside is removed once answered, unless
    // the journal names another live service process.
    static std::optional<InterruptedRevertOutcome> interruptedRevertOutcome(const std::filesystem::path& bundle);

    // Marks the bundle as being reverted by this process, after recovering
    // what an earlier revert left. Throws ServiceError usage "<VM> is already
    // being reverted." or "An earlier revert of <VM> didn't finish ...".
    static void refuseConcurrentRevert(const std::filesystem::path& bundle, const std::string& vmName);
    // Removes the mark (nothing when there is none).
    static void endRevert(const VMItem& item);
    static void endRevert(const std::filesystem::path& bundle);

    // Moves every "disk-*.img" / "disk-*.asif" file at the bundle's top level
    // that the document's additionalDisks don't name to the Trash, else
    // deletes it. Nothing without a document. Never throws.
    static void sweepOrphanedAdditionalDisks(const std::filesystem::path& bundle, const Json* document);
};

// The bundle's config.json exactly as stored, key for key (a snapshot keeps
// keys this build doesn't know). Throws the read or parse error.
Json capturedConfig(const std::filesystem::path& bundle);

// The boot disk's file name in a configuration document: the layer stack's
// overlay when it names one, else "disk.asif" or "disk.img" by diskFormat.
std::string bootDiskFileName(const Json& document);

// Empties a non-empty macProvisioning password in place; whether it did.
bool stripProvisioningPassword(Json& document);

}  // namespace corvane::service
