// The storage-location registry as the user edits it: set the default,
// remove, rename and add. None of it is a request to the service: the
// application edits locations.json itself, under the same lock file the
// service uses, reads it back and records one entry in the task history.
// Also which location holds a VM, the watchers of the location folders and
// the check of which folders are reachable.
#include <algorithm>
#include <system_error>

#include "app/library/storage_watcher.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string nameOf(const std::vector<StorageLocation>& locations, const UUID& id)
{
    for (const auto& location : locations)
        if (location.id == id) return location.name;
    return "Location";
}

// Whether `folder` is `path` or one of its ancestors, compared by whole
// components: "/Vols/VMs" holds "/Vols/VMs/a.corvane" but not
// "/Vols/VMs2/a.corvane".
bool holds(const fs::path& folder, const fs::path& path)
{
    auto inner = path.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++inner) {
        if (part->empty()) continue;  // a trailing separator
        if (inner == path.end() || *part != *inner) return false;
    }
    return true;
}

// Applies one registry edit under the lock; the store's error text, or none.
std::optional<std::string> editRegistry(const StorageLocationStore::Edit& edit)
{
    try {
        StorageLocationStore::mutate(edit);
        return std::nullopt;
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
}

using Reachability = std::vector<std::pair<UUID, fs::path>>;

}  // namespace

void VMLibrary::recordStorageActivity(std::string title, std::optional<std::string> detail)
{
    // Fire and forget: an unreachable service leaves the edit standing.
    dispatch::spawn(dispatch::Queue::main(),
                    sendStorageActivity(storageLifeline_, std::move(title), std::move(detail)));
}

asio::awaitable<void> VMLibrary::sendStorageActivity(std::weak_ptr<VMLibrary*> library, std::string title,
                                                     std::optional<std::string> detail)
{
    // The task starts later: the library may be gone by then. Once the
    // request is made it holds its own copy of the client.
    auto alive = library.lock();
    if (!alive) co_return;
    auto request = (*alive)->recordActivity(DurableOperationKind::storageChange, std::move(title), std::move(detail),
                                            std::nullopt);
    // Not held while the request waits: the library's lifetime is its own.
    alive.reset();
    co_await std::move(request);
}

void VMLibrary::finishStorageEdit()
{
    if (environment_->loadStorageRegistry) {
        const StorageLocationRegistry registry = environment_->loadStorageRegistry();
        setStorageLocations(registry.locations);
        setDefaultStorageLocationID(registry.defaultLocationID);
    }
    refreshStorageWatchers();
    refreshStorageReachability();
}

void VMLibrary::setDefaultStorageLocation(const UUID& id)
{
    const std::string name = nameOf(storageLocations_, id);
    const auto failure = editRegistry([&id](StorageLocationRegistry& registry) {
        const bool known = std::any_of(registry.locations.begin(), registry.locations.end(),
                                       [&id](const StorageLocation& location) { return location.id == id; });
        if (known) registry.defaultLocationID = id;
    });
    if (failure) {
        presentError("Could not set default storage location: " + *failure);
        return;
    }
    recordStorageActivity("Default storage location set to " + quoted(name), std::nullopt);
    finishStorageEdit();
}

void VMLibrary::removeStorageLocation(const UUID& id)
{
    if (storageLocations_.size() < 2) {
        presentError("At least one storage location is required.");
        return;
    }
    const std::string name = nameOf(storageLocations_, id);
    const auto failure = editRegistry([&id](StorageLocationRegistry& registry) {
        std::erase_if(registry.locations, [&id](const StorageLocation& location) { return location.id == id; });
    });
    if (failure) {
        presentError("Could not remove storage location: " + *failure);
        return;
    }
    if (selectedStorageLocationID_ == id) setSelectedStorageLocationID(std::nullopt);
    recordStorageActivity("Removed storage location " + quoted(name), "The folder and its VMs were left in place");
    finishStorageEdit();
}

void VMLibrary::renameStorageLocation(const UUID& id, const std::string& newName)
{
    const std::string trimmed = platform::trimmedWhitespace(newName);
    if (trimmed.empty()) return;
    const auto failure = editRegistry([&id, &trimmed](StorageLocationRegistry& registry) {
        for (auto& location : registry.locations)
            if (location.id == id) {
                location.name = trimmed;
                break;
            }
    });
    if (failure) {
        presentError("Could not rename storage location: " + *failure);
        return;
    }
    recordStorageActivity("Renamed storage location to " + quoted(trimmed), std::nullopt);
    finishStorageEdit();
}

void VMLibrary::addStorageLocation(const fs::path& folder, std::optional<std::string> name)
{
    const fs::path standardized = platform::standardizedPath(folder);
    if (StorageLocationRegistry::overlappingLocation(standardized, storageLocations_)) {
        presentError("That folder overlaps an existing storage location.");
        return;
    }
    const std::string locationName = name && !name->empty() ? *name : standardized.filename().string();
    const auto failure = editRegistry([&](StorageLocationRegistry& registry) {
        StorageLocation location;
        location.id = UUID::random();
        location.name = locationName;
        location.url = standardized;
        registry.locations.push_back(std::move(location));
    });
    if (failure) {
        presentError("Could not add storage location: " + *failure);
        return;
    }
    finishStorageEdit();
    recordStorageActivity("Added storage location " + quoted(locationName), standardized.string());
    for (const auto& location : storageLocations_)
        if (platform::standardizedPath(location.url) == standardized) {
            scanStorageLocation(location.id);
            break;
        }
}

UUID VMLibrary::storageLocationOf(const LibraryRecord& record) const
{
    if (!record.bundlePath) return defaultStorageLocationID_;
    const fs::path bundle = platform::standardizedPath(fs::path(*record.bundlePath));
    const StorageLocation* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& location : storageLocations_) {
        const fs::path folder = platform::standardizedPath(location.url);
        if (!holds(folder, bundle)) continue;
        const std::size_t length = folder.string().size();
        if (!best || length > bestLength) {
            best = &location;
            bestLength = length;
        }
    }
    return best ? best->id : defaultStorageLocationID_;
}

void VMLibrary::refreshStorageWatchers()
{
    for (const auto& location : storageLocations_) {
        const fs::path& folder = location.url;
        if (storageWatchers_.count(folder) || !storageWatchersStarting_.insert(folder).second) continue;
        dispatch::spawn(dispatch::Queue::main(), startStorageWatcher(storageLifeline_, folder));
    }
}

asio::awaitable<void> VMLibrary::startStorageWatcher(std::weak_ptr<VMLibrary*> library, fs::path folder)
{
    // Watching a folder means a walk of its whole tree, a watch on every
    // bundle: with thousands of them that is off the main queue, and the
    // window answers meanwhile. The names are read after the watch is
    // taken, so a bundle that comes in between is among them or an event.
    struct Started {
        std::unique_ptr<StorageWatcher> watcher;
        std::set<std::string> names;
    };
    auto start = [library, folder] {
        Started started;
        started.watcher = StorageWatcher::make(folder, [library, folder] {
            if (const auto alive = library.lock()) (*alive)->storageFolderDidChange(folder);
        });
        started.names = bundleNames(folder);
        return started;
    };
    Started started = co_await dispatch::runBlocking(std::move(start));
    // Back on the main queue, where a watcher may go.
    const auto alive = library.lock();
    if (!alive) co_return;
    VMLibrary& self = **alive;
    self.storageWatchersStarting_.erase(folder);
    self.knownBundleNames_[folder] = std::move(started.names);
    if (started.watcher) self.storageWatchers_[folder] = std::move(started.watcher);
}

bool VMLibrary::isWatchingStorageFolder(const fs::path& folder) const { return storageWatchers_.count(folder) > 0; }

void VMLibrary::refreshStorageReachability()
{
    if (storageReachabilityRunning_) {
        storageReachabilityStale_ = true;
        return;
    }
    storageReachabilityStale_ = false;
    Reachability folders;
    for (const auto& location : storageLocations_) folders.emplace_back(location.id, location.url);
    storageReachabilityRunning_ = true;
    dispatch::spawn(dispatch::Queue::main(), checkStorageReachability(storageLifeline_, std::move(folders)));
}

asio::awaitable<void> VMLibrary::checkStorageReachability(std::weak_ptr<VMLibrary*> library, Reachability folders)
{
    // A folder on an unmounted volume may take long to answer: the test
    // runs on the pool, never on the main queue.
    auto test = [folders = std::move(folders)] {
        std::set<UUID> offline;
        for (const auto& [id, folder] : folders) {
            std::error_code error;
            if (!fs::exists(folder, error)) offline.insert(id);
        }
        return offline;
    };
    std::set<UUID> offline = co_await dispatch::runBlocking(std::move(test));
    const auto alive = library.lock();
    if (!alive) co_return;
    VMLibrary& self = **alive;
    self.storageReachabilityRunning_ = false;
    if (offline != self.offlineStorageLocationIDs_) {
        self.offlineStorageLocationIDs_ = std::move(offline);
        self.observers_.notify(Field::offlineStorageLocationIDs);
    }
    if (self.storageReachabilityStale_) self.refreshStorageReachability();
}

void VMLibrary::startStorageMonitoring()
{
    refreshStorageWatchers();
    refreshStorageReachability();
    if (storageCategoryObserver_) return;
    // The category notifies only when it changes, so this is an entry into
    // the storage section, never a second assignment of it.
    storageCategoryObserver_ = observers_.add([this](Field field) {
        if (field != Field::sidebarCategory || sidebarCategory_ != SidebarCategory::storage) return;
        std::vector<UUID> ids;
        for (const auto& location : storageLocations_) ids.push_back(location.id);
        for (const auto& id : ids) scanStorageLocation(id);
    });
}

}  // namespace corvane::app
