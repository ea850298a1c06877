// Scans of the storage locations: a quick listing published at once with the
// previous scan's sizes carried over, then every entry measured off the main
// queue and published one at a time, then the stamp. Also the reaction to a
// change in a watched location folder.
#include <chrono>
#include <system_error>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/queue.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

// Seconds between two scans started by folder changes. An elapsed time of exactly 30 passes the
// test, 29 doesn't. A direct call to scanStorageLocation isn't held back by it.
constexpr double kAutoScanInterval = 30.0;

using SizesMap = std::map<fs::path, StorageEntry::Sizes>;

// Overwrites the sizes of the entry and of its children at each depth. A path missing from the map
// ends with no sizes, even if the entry held some before.
void carrySizes(StorageEntry& entry, const SizesMap& sizes)
{
    const auto found = sizes.find(entry.url);
    entry.sizes = found == sizes.end() ? std::nullopt : std::optional<StorageEntry::Sizes>(found->second);
    if (entry.children)
        for (auto& child : *entry.children) carrySizes(child, sizes);
}

// One listing of a folder, hidden items included; a folder that can't be
// listed adds nothing.
void addBundleNames(const fs::path& folder, std::set<std::string>& names)
{
    // The error_code forms keep a folder that is missing or vanishes midway from throwing. Names
    // gathered before a failed step stay in the set.
    std::error_code error;
    fs::directory_iterator items(folder, error);
    if (error) return;
    const std::string folderName = folder.filename().string();
    for (auto it = items; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path& item = it->path();
        // The extension with its dot; the dot is dropped, not a dotted copy made.
        const std::string extension = item.extension().string();
        // The length test guards substr(1), which throws on the empty string of a name without an
        // extension. For "lab.corvane" the extension is ".corvane" and "corvane" is compared, case
        // included, so "upper.CORVANE" is left out.
        if (extension.size() > 1 && std::string_view(extension).substr(1) == kBundleExtension)
            names.insert(folderName + "/" + item.filename().string());
    }
}

}  // namespace

// Puts two listings into one set, the folder's own and that of its Templates folder, without going
// deeper. Each name is prefixed with its direct parent, so "VMs/base.corvane" and
// "Templates/base.corvane" stay distinct.
std::set<std::string> VMLibrary::bundleNames(const fs::path& folder)
{
    std::set<std::string> names;
    addBundleNames(folder, names);
    addBundleNames(folder / kTemplatesFolderName, names);
    return names;
}

void VMLibrary::scanStorageLocation(const UUID& id)
{
    const auto location = std::find_if(storageLocations_.begin(), storageLocations_.end(),
                                       [&id](const StorageLocation& candidate) { return candidate.id == id; });
    if (location == storageLocations_.end()) return;
    const fs::path folder = location->url;
    // The replaced scan checks for cancellation before each change to the library,
    // finishStorageScan included, so it can't remove the task or the in-flight mark of its
    // successor.
    if (const auto running = storageScanTasks_.find(folder); running != storageScanTasks_.end())
        running->second.cancel();
    // The insertion tells whether the folder was already in flight. A restarted scan therefore
    // sends no second notification, and observers see one unbroken run.
    if (storageScansInFlight_.insert(folder).second) observers_.notify(Field::storageScansInFlight);
    // The location goes in by value because the coroutine outlives this call, while
    // storageLocations_ may change under it.
    storageScanTasks_[folder] = dispatch::spawn(dispatch::Queue::global(), runStorageScan(storageLifeline_, *location));
}

// Locking the reference keeps the stored pointer alive, not the library it points to. Once the
// library is gone the work is dropped without an error.
asio::awaitable<void> VMLibrary::publishStorage(std::weak_ptr<VMLibrary*> library, std::function<void(VMLibrary&)> work)
{
    // The weak reference is read on the main queue, where the library is
    // destroyed, so it can't go between the test and the call.
    if (const auto alive = library.lock()) work(**alive);
    co_return;
}

asio::awaitable<void> VMLibrary::runStorageScan(std::weak_ptr<VMLibrary*> library, StorageLocation location)
{
    const fs::path folder = location.url;
    // Each step is named before it is awaited: GCC 12 destroys a lambda
    // temporary of a co_await expression twice.
    using Step = std::function<void(VMLibrary&)>;
    // Awaiting the result makes the scan wait until the main queue has applied a step, so steps
    // arrive in the order they were measured.
    const auto publish = [&library](Step work) {
        return dispatch::runOn(dispatch::Queue::main(), publishStorage(library, std::move(work)));
    };
    try {
        StorageScan scan = StorageScan::scan(folder);
        if (dispatch::isCancelled()) co_return;
        // The step takes a copy of the scan, as the loops below still read the entries after the
        // listing has been handed over.
        Step listing = [scan](VMLibrary& self) { self.applyStorageListing(scan); };
        co_await publish(std::move(listing));

        // An unreadable or empty folder skips the measuring but still gets its listing and its
        // stamp, and so leaves the in-flight set.
        if (!scan.unreadable && !scan.entries.empty()) {
            // Children first, so the Templates folder adds up fresh sizes.
            SizesMap measured;
            // The indexes i and j later serve as a path into the published listing. They fit
            // because both come from this same scan.
            for (std::size_t i = 0; i < scan.entries.size(); ++i) {
                const auto& children = scan.entries[i].children;
                if (!children) continue;
                for (std::size_t j = 0; j < children->size(); ++j) {
                    if (dispatch::isCancelled()) co_return;
                    const StorageEntry& child = (*children)[j];
                    const StorageEntry::Sizes sizes = StorageScan::measureBundle(child);
                    // Cancellation may arrive during the measurement, which can be long. The
                    // second test discards the result before it is recorded.
                    if (dispatch::isCancelled()) co_return;
                    measured[child.url] = sizes;
                    Step measuredChild = [folder, i, j, url = child.url, sizes](VMLibrary& self) {
                        self.applyStorageSizes(folder, {i, j}, url, sizes);
                    };
                    co_await publish(std::move(measuredChild));
                }
            }
            for (std::size_t k = 0; k < scan.entries.size(); ++k) {
                if (dispatch::isCancelled()) co_return;
                // The fresh child sizes were sent to the library and kept in the map, not written
                // to this scan, so they are put into a copy before the parent is measured.
                StorageEntry entry = scan.entries[k];
                if (entry.children)
                    for (auto& child : *entry.children) {
                        const auto found = measured.find(child.url);
                        child.sizes = found == measured.end() ? std::nullopt
                                                              : std::optional<StorageEntry::Sizes>(found->second);
                    }
                const StorageEntry::Sizes sizes = StorageScan::measureBundle(entry);
                if (dispatch::isCancelled()) co_return;
                Step measuredEntry = [folder, k, url = entry.url, sizes](VMLibrary& self) {
                    self.applyStorageSizes(folder, {k}, url, sizes);
                };
                co_await publish(std::move(measuredEntry));
            }
        }
        Step finish = [folder](VMLibrary& self) { self.finishStorageScan(folder); };
        co_await publish(std::move(finish));
    } catch (const std::system_error& error) {
        // A cancelled scan ends at its next hop; nothing else comes out.
        if (!dispatch::isCancellation(error)) throw;
    }
}

void VMLibrary::applyStorageListing(StorageScan scan)
{
    if (dispatch::isCancelled()) return;
    const auto previous = storageScans_.find(scan.locationURL);
    if (previous != storageScans_.end()) {
        // Old sizes are matched by path rather than by position, since a new bundle can shift each
        // entry after it.
        SizesMap sizes;
        for (const auto& top : previous->second.entries)
            for (const auto& entry : top.allEntries())
                if (entry.sizes) sizes.emplace(entry.url, *entry.sizes);  // the first value stays
        for (auto& entry : scan.entries) carrySizes(entry, sizes);
    }
    const fs::path folder = scan.locationURL;
    storageScans_[folder] = std::move(scan);
    observers_.notify(Field::storageScans);
}

// Takes one index for a top entry or two for a child: {2, 1} is the second child of the third
// entry. The index must be in range and the URL must match, because a newer listing may have
// replaced the measured one. A mismatch changes nothing and notifies nobody.
void VMLibrary::applyStorageSizes(const fs::path& folder, const std::vector<std::size_t>& entryPath,
                                  const fs::path& entryURL, const StorageEntry::Sizes& sizes)
{
    if (dispatch::isCancelled()) return;
    const auto found = storageScans_.find(folder);
    if (found == storageScans_.end()) return;
    auto& entries = found->second.entries;
    StorageEntry* target = nullptr;
    if (entryPath.size() == 1) {
        if (entryPath[0] < entries.size() && entries[entryPath[0]].url == entryURL) target = &entries[entryPath[0]];
    } else if (entryPath.size() == 2) {
        if (entryPath[0] < entries.size()) {
            auto& children = entries[entryPath[0]].children;
            if (children && entryPath[1] < children->size() && (*children)[entryPath[1]].url == entryURL)
                target = &(*children)[entryPath[1]];
        }
    }
    if (!target) return;
    target->sizes = sizes;
    observers_.notify(Field::storageScans);
}

// The stamp is set before the folder leaves the in-flight set, so whoever waits for that set to
// empty finds the scan stamped.
void VMLibrary::finishStorageScan(const fs::path& folder)
{
    if (dispatch::isCancelled()) return;
    if (const auto found = storageScans_.find(folder); found != storageScans_.end()) {
        found->second.scannedAt = environment_->now ? environment_->now() : Date::now();
        observers_.notify(Field::storageScans);
    }
    if (storageScansInFlight_.erase(folder) > 0) observers_.notify(Field::storageScansInFlight);
    storageScanTasks_.erase(folder);
}

void VMLibrary::storageFolderDidChange(const fs::path& folder)
{
    std::set<std::string> names = bundleNames(folder);
    const auto known = knownBundleNames_.find(folder);
    // A folder without a recorded set counts as changed. Writes inside a bundle leave the names
    // equal and cause no reload.
    if (known == knownBundleNames_.end() || known->second != names) {
        knownBundleNames_[folder] = std::move(names);
        dispatch::spawn(dispatch::Queue::main(), reloadAfterFolderChange(storageLifeline_));
    }
    if (sidebarCategory_ != SidebarCategory::storage) return;
    if (storageScansInFlight_.count(folder)) return;
    const Date now = environment_->now ? environment_->now() : Date::now();
    if (const auto last = lastAutoStorageScan_.find(folder); last != lastAutoStorageScan_.end()) {
        // With the last automatic scan at 1000, a change at 1029 gives 29 and is skipped, and one
        // at 1030 gives 30 and goes on. A skipped change leaves the stored time alone, so steady
        // changes can't postpone the next scan.
        const double elapsed = now.secondsSince1970() - last->second.secondsSince1970();
        if (elapsed < kAutoScanInterval) return;
    }
    for (const auto& location : storageLocations_)
        if (location.url == folder) {
            lastAutoStorageScan_[folder] = now;
            scanStorageLocation(location.id);
            return;
        }
}

asio::awaitable<void> VMLibrary::retryLibraryLoad() { return reloadAfterFolderChange(storageLifeline_); }

asio::awaitable<void> VMLibrary::reloadAfterFolderChange(std::weak_ptr<VMLibrary*> library)
{
    auto alive = library.lock();
    if (!alive) co_return;
    VMLibrary* self = *alive;
    // Holding this pointer across the awaits below would keep the reference from expiring, and
    // both later tests would miss the library's destruction.
    alive.reset();
    if (self->environment_->refreshServiceStatus) {
        try {
            co_await self->environment_->refreshServiceStatus(30);
        } catch (const std::system_error& error) {
            // A control plane that went away ends the refresh so.
            if (dispatch::isCancellation(error)) co_return;
        } catch (const std::exception&) {
        }
    }
    // The library may have been destroyed during the await, so self may be used again only after
    // this test. A status refresh that failed for reasons other than cancellation doesn't stop the
    // reload.
    if (library.expired()) co_return;
    std::optional<std::string> failure;
    try {
        co_await self->reloadLibrary(true);
    } catch (const std::exception& error) {
        // The text is copied out because the exception ends with its handler, while the message is
        // needed after the next test.
        failure = error.what();
    }
    if (!failure || library.expired()) co_return;
    self->presentError(*failure);
    if (self->environment_->noteLibraryLoadFailure) self->environment_->noteLibraryLoadFailure(*failure);
}

}  // namespace corvane::app
