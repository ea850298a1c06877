// The service keeps no list of VMs: every request that needs one scans the
// storage locations afresh, listing every folder and taking the stamps of
// every bundle; only a bundle whose stamps show it unchanged is taken from
// what an earlier scan decoded (library_scan_cache.h). The scan finds each VM bundle ("<name>.corvane")
// directly in a location folder and in its "Templates" subfolder, reads its
// config.json, and answers one item per bundle it could load and one issue
// per bundle or location it could not. On the way it finishes or undoes a
// revert that a crash interrupted, so no bundle is read half-reverted.
//
// Guarantees callers rely on: items are sorted by name; no two items share
// a VM id (the first bundle found keeps it); a location that can't be
// reached gives one issue on its own folder, never on its Templates folder;
// a bad bundle gives exactly one issue and never stops the scan.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "models/config/vm_config.h"
#include "service/core/item_document.h"
#include "service/core/library_item.h"

namespace corvane::platform {
class StorageRootAccess;
}

namespace corvane::service {

using platform::StorageRootAccess;
class LibraryScanCache;
struct LibraryCountRecord;

// One loaded VM or template.
struct VMItem {
    std::filesystem::path bundleURL;  // as the folder listing gave it
    std::filesystem::path configURL;  // bundleURL / "config.json"
    VMConfig config;
    // `config` encoded by the configuration encoder and parsed back: keys
    // the file holds that VMConfig doesn't know are not in it. Shared by
    // copies of the item and never changed; copy it to edit.
    ItemDocument document;
    // The object config.json held when the scan read it, keys this build
    // doesn't know included; absent for items not made by a scan.
    std::shared_ptr<const Json> storedDocument;
    // Whether the bundle held "state.vzsave" when the scan looked (see
    // savedSessionState); absent when the scan didn't look.
    std::optional<bool> holdsSavedState;

    // The item as the handlers of the service core take it.
    LibraryItem libraryItem() const;
};

// One bundle or storage location the scan can't load.
struct VMLibraryLoadIssue {
    std::string bundlePath;                 // the location folder for a whole location
    std::optional<std::string> configPath;  // absent for a whole location
    std::string reason;                     // the message users see

    friend bool operator==(const VMLibraryLoadIssue&, const VMLibraryLoadIssue&) = default;
};

struct LibraryScanResult {
    std::vector<VMItem> items;
    std::vector<VMLibraryLoadIssue> issues;
};

// What a scan found, counted: the items it would make, and its issues.
struct LibraryScanTally {
    std::size_t items = 0;
    std::vector<VMLibraryLoadIssue> issues;
};

// The reasons of the issues the scan makes.
inline constexpr const char* kPermissionPendingReason =
    "macOS is waiting for permission for Corvane's background service (CorvaneService) to read "
    "this folder. Click Allow in the permission dialog, or grant it under System Settings → "
    "Privacy & Security → Files and Folders, and the VMs stored here will appear.";
inline constexpr const char* kLocationUnavailableReason =
    "Storage location isn't available — is its volume mounted? VMs stored there will reappear "
    "when it is.";
inline constexpr const char* kMissingConfigReason = "Missing config.json";
// "This folder couldn't be read (<failure>). If access was denied, ..."
std::string locationUnreadableReason(const std::string& failure);
// "Duplicate VM id <ID> — this looks like a copy of "<name>". Import it ..."
std::string duplicateVMIDReason(const UUID& id, const std::string& name);

// ----- Reverts in progress ----------------------------------------------------

// The standardized bundle paths whose revert this process runs now. The
// snapshot store adds and removes paths while holding the lock; the scan
// reads them under it and never recovers a bundle listed here.
std::mutex& revertsInProgressLock();
std::set<std::string>& revertsInProgress();

// Finishes or undoes the revert a crash interrupted in a bundle holding
// ".restore-aside"; answers whether the bundle is clear for a new revert.
// The scan calls it with revertsInProgressLock() held (so it must not take
// that lock itself) and ignores the answer.
using InterruptedRevertRecovery = std::function<bool(const std::filesystem::path& bundle)>;
// Installs the process's recovery (the snapshot store does at start); until
// then the scan leaves such bundles as they are.
void setInterruptedRevertRecovery(InterruptedRevertRecovery recovery);

// ----- The scan ---------------------------------------------------------------

// What the scan asks of the process; tests give their own.
struct LibraryScanner {
    // Whether each location may be read yet; null means the shared table.
    StorageRootAccess* access = nullptr;
    // Null means the process's recovery (setInterruptedRevertRecovery).
    InterruptedRevertRecovery recoverInterruptedRevert;
    // The decoded bundles kept between scans; null reads every bundle.
    LibraryScanCache* cache = nullptr;

    LibraryScanResult scan(const std::vector<std::filesystem::path>& roots) const;
    // The same scan without making the items.
    LibraryScanTally tally(const std::vector<std::filesystem::path>& roots) const;
    // The same scan handing out the configurations of the items it would
    // make, in their order, as the cache keeps them: shared, never copied,
    // and the same object for a bundle found unchanged since.
    std::vector<std::shared_ptr<const VMConfig>> configurations(const std::vector<std::filesystem::path>& roots) const;
};

// Scans the roots in order (StorageLocationStore::rootURLs as a rule), each
// root folder and then its "Templates" subfolder, with the shared access
// table and the process's revert recovery. Never fails. Items are sorted by
// name (localized, case-insensitive, stable); issues are in the order found.
// Writes one line to standard error per bundle whose config.json doesn't
// read. Bundles whose folder and config.json are unchanged since an earlier
// scan of the process come from the process's cache (library_scan_cache.h)
// instead of being read again.
LibraryScanResult scanLibrary(const std::vector<std::filesystem::path>& roots);
// While one lives on a thread, that thread's scanLibrary answers with the
// scope's last scan as long as nothing shows a change a scan would see: the
// same roots, every location folder and its "Templates" with the stamp it
// had, and the process's scan cache unchanged (a configuration this process
// wrote, a bundle found changed). The service's start-up sweeps run under
// one, so that the sweeps that look at every VM share one walk of the
// library; what another program changes inside a bundle meanwhile shows at
// the first scan after them. Scopes don't nest.
class ScanReuseScope {
public:
    struct State;

    ScanReuseScope();
    ~ScanReuseScope();
    ScanReuseScope(const ScanReuseScope&) = delete;
    ScanReuseScope& operator=(const ScanReuseScope&) = delete;

    // `scan` run on any thread, at any time, sharing this scope's last scan
    // by the same rule on its first call (the work the sweeps hand to other
    // queues); later calls scan as any other.
    LibraryScan sharing(LibraryScan scan) const;

    // How many scans of the scope walked the library, and how many were
    // answered without a walk.
    std::size_t walks() const;
    std::size_t reuses() const;

private:
    std::shared_ptr<State> state_;
};

// The same scan, counted.
LibraryScanTally tallyLibrary(const std::vector<std::filesystem::path>& roots);
// The record of the last scan's counts through the process's cache while
// it still holds for `roots` (what tallyLibrary answers from without a
// scan), checked now; none when only a new scan can tell. The library's
// generation: the same record means no change a scan would see since,
// apart from a change another program made inside a bundle in the last two
// seconds.
std::shared_ptr<const LibraryCountRecord> heldLibraryCount(const std::vector<std::filesystem::path>& roots);
// The same scan's configurations (LibraryScanner::configurations).
std::vector<std::shared_ptr<const VMConfig>> scanLibraryConfigurations(const std::vector<std::filesystem::path>& roots);

// The scan as the service core's handlers take it: every VM of the roots
// StorageLocationStore::rootURLs() gives at each call.
LibraryScan libraryScanOfStorageLocations();

// "suspended" when the bundle holds "state.vzsave" (file or folder), else
// "stopped": the state of a VM without a live runner.
std::string savedSessionState(const std::filesystem::path& bundle);

// The item's document's "portForwards" when it is a list of objects; an
// empty list for anything else.
std::vector<Json> portForwardsOfDocument(const VMItem& item);

}  // namespace corvane::service
