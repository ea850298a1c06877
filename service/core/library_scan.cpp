#include "service/core/library_scan.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/storage_root_access.h"
#include "service/core/library_scan_cache.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTemplatesFolderName = "Templates";
constexpr const char* kBundleExtension = ".corvane";
constexpr const char* kRevertAsideName = ".restore-aside";

std::mutex& recoveryLock() {
    static std::mutex lock;
    return lock;
}

InterruptedRevertRecovery& installedRecovery() {
    static InterruptedRevertRecovery recovery;
    return recovery;
}

InterruptedRevertRecovery currentRecovery() {
    const std::lock_guard guard(recoveryLock());
    return installedRecovery();
}

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The description users read for whatever a bundle's read or decode threw.
std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// One folder's bundle candidates: directories whose name ends in exactly
// ".corvane", hidden ones included, in the file system's order. A listing
// that fails gives none.
std::optional<std::vector<fs::path>> bundleCandidates(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
        if (error) return std::nullopt;
        std::error_code statusError;
        // The entry itself, not what a link points to: a link is no bundle.
        const auto status = it->symlink_status(statusError);
        if (statusError || !fs::is_directory(status)) continue;
        if (it->path().extension() != kBundleExtension) continue;
        found.push_back(it->path());
    }
    if (error) return std::nullopt;
    return found;
}

}  // namespace

LibraryItem VMItem::libraryItem() const { return LibraryItem{config, bundleURL}; }

std::string locationUnreadableReason(const std::string& failure) {
    return "This folder couldn't be read (" + failure +
           "). If access was denied, allow CorvaneService under System Settings → Privacy & "
           "Security → Files and Folders.";
}

std::string duplicateVMIDReason(const UUID& id, const std::string& name) {
    return "Duplicate VM id " + id.string() + " — this looks like a copy of \"" + name +
           "\". Import it to make an independent VM.";
}

std::mutex& revertsInProgressLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& revertsInProgress() {
    static std::set<std::string> paths;
    return paths;
}

void setInterruptedRevertRecovery(InterruptedRevertRecovery recovery) {
    const std::lock_guard guard(recoveryLock());
    installedRecovery() = std::move(recovery);
}

namespace {

// One bundle the scan loaded, before the items are made and sorted.
struct Loaded {
    fs::path bundle;
    fs::path configFile;
    std::shared_ptr<const CachedBundle> entry;
};

struct Collected {
    std::vector<Loaded> loaded;  // in the order found
    std::vector<VMLibraryLoadIssue> issues;
};

// The entry `cached` with the stamps just taken, verified at `verifiedAtNS`.
std::shared_ptr<const CachedBundle> restamped(const CachedBundle& cached, const FileStamp& bundleStamp,
                                              const FileStamp& configStamp, bool heldRevertAside,
                                              std::int64_t verifiedAtNS) {
    auto entry = std::make_shared<CachedBundle>(cached);
    entry->bundleStamp = bundleStamp;
    entry->configStamp = configStamp;
    entry->heldRevertAside = heldRevertAside;
    entry->verifiedAtNS = verifiedAtNS;
    return entry;
}

Collected collect(const LibraryScanner& scanner, const std::vector<fs::path>& roots) {
    StorageRootAccess& rootAccess = scanner.access ? *scanner.access : StorageRootAccess::shared();
    const InterruptedRevertRecovery recover =
        scanner.recoverInterruptedRevert ? scanner.recoverInterruptedRevert : currentRecovery();
    LibraryScanCache* const cache = scanner.cache;
    // Every stamp below is taken after this moment.
    const std::int64_t startedNS = wallClockNS();

    Collected result;
    std::set<UUID> takenIDs;

    std::vector<fs::path> folders;
    for (const auto& root : roots) {
        folders.push_back(root);
        folders.push_back(root / kTemplatesFolderName);
    }

    for (const auto& folder : folders) {
        const bool isRoot = std::find(roots.begin(), roots.end(), folder) != roots.end();
        const fs::path location = isRoot ? folder : folder.parent_path();
        const auto state = rootAccess.probe(location);
        using Kind = StorageRootAccess::State::Kind;
        const auto unreachable = [&] {
            if (cache) cache->forget(folder);
        };
        if (state.kind == Kind::pending) {
            if (isRoot) result.issues.push_back({folder.string(), std::nullopt, kPermissionPendingReason});
            unreachable();
            continue;
        }
        if (state.kind == Kind::failed) {
            if (isRoot)
                result.issues.push_back({folder.string(), std::nullopt,
                                         existsAt(folder) ? locationUnreadableReason(state.failure)
                                                          : std::string(kLocationUnavailableReason)});
            unreachable();
            continue;
        }
        if (!existsAt(folder)) {
            if (isRoot) result.issues.push_back({folder.string(), std::nullopt, kLocationUnavailableReason});
            unreachable();
            continue;
        }
        const auto candidates = bundleCandidates(folder);
        if (!candidates) {
            unreachable();
            continue;
        }

        const std::shared_ptr<const LibraryScanCache::Folder> table = cache ? cache->folder(folder) : nullptr;
        // The slots of the bundles listed now; the folder's table is
        // published again only when the set of bundles changed.
        std::vector<std::pair<std::string, std::shared_ptr<LibraryScanCache::Slot>>> slots;
        std::size_t slotsKept = 0;
        bool slotsAdded = false;

        for (const auto& bundle : *candidates) {
            std::string name = bundle.filename().string();
            std::shared_ptr<LibraryScanCache::Slot> slot;
            if (table) {
                const auto found = table->find(name);
                if (found != table->end()) {
                    slot = found->second;
                    ++slotsKept;
                }
            }
            const std::shared_ptr<const CachedBundle> cached = slot ? slot->bundle.load() : nullptr;
            const auto remember = [&](std::shared_ptr<const CachedBundle> entry) {
                if (!cache || entry == cached) return;
                if (!slot) {
                    slot = std::make_shared<LibraryScanCache::Slot>();
                    slotsAdded = true;
                }
                slot->bundle.store(std::move(entry));
            };

            // The folder's stamp before its entries are looked at, so that
            // whatever is added later changes it. A folder whose entries are
            // as they were verified holds no revert leftovers.
            std::optional<FileStamp> bundleStamp = entryStamp(bundle);
            const bool folderUnchanged = cached && bundleStamp && cached->bundleUnchanged(*bundleStamp);
            bool heldRevertAside = false;
            if (!folderUnchanged) {
                std::error_code asideError;
                if (fs::symlink_status(bundle / kRevertAsideName, asideError).type() != fs::file_type::not_found &&
                    !asideError) {
                    heldRevertAside = true;
                    {
                        const std::lock_guard guard(revertsInProgressLock());
                        if (!revertsInProgress().contains(platform::standardizedPath(bundle).string()) && recover)
                            (void)recover(bundle);
                    }
                    bundleStamp = entryStamp(bundle);
                }
            }

            const fs::path configFile = bundle / "config.json";
            const std::optional<FileStamp> configStamp = fileStamp(configFile);
            if (!configStamp) {
                result.issues.push_back({bundle.string(), configFile.string(), kMissingConfigReason});
                if (slot) slots.emplace_back(std::move(name), std::move(slot));
                continue;
            }
            try {
                std::shared_ptr<const CachedBundle> entry;
                if (cached && cached->configUnchanged(*configStamp)) {
                    entry = folderUnchanged ? cached
                                            : restamped(*cached, bundleStamp.value_or(FileStamp{}), *configStamp,
                                                        heldRevertAside, startedNS);
                } else {
                    const std::string bytes = platform::readFile(configFile);
                    const ContentCheck content = ContentCheck::of(bytes);
                    if (cached && cached->content == content) {
                        // Touched or rewritten with the same bytes: nothing to decode.
                        entry = restamped(*cached, bundleStamp.value_or(FileStamp{}), *configStamp, heldRevertAside,
                                          startedNS);
                    } else {
                        const DecodedConfig decoded = decodeStoredConfig(bytes);
                        if (takenIDs.contains(decoded.config->id)) {
                            result.issues.push_back({bundle.string(), configFile.string(),
                                                     duplicateVMIDReason(decoded.config->id, decoded.config->name)});
                            if (slot) slots.emplace_back(std::move(name), std::move(slot));
                            continue;
                        }
                        // Taken before the document is built: a bundle that
                        // fails from here on still holds its id.
                        takenIDs.insert(decoded.config->id);
                        auto made = std::make_shared<CachedBundle>();
                        made->document = documentOf(decoded, bytes);
                        made->config = decoded.config;
                        made->storedDocument = decoded.storedDocument;
                        made->sortKey = nameSortKey(decoded.config->name);
                        made->bundleStamp = bundleStamp.value_or(FileStamp{});
                        made->configStamp = *configStamp;
                        made->heldRevertAside = heldRevertAside;
                        made->verifiedAtNS = startedNS;
                        made->content = content;
                        remember(made);
                        if (slot) slots.emplace_back(std::move(name), std::move(slot));
                        result.loaded.push_back(Loaded{bundle, configFile, std::move(made)});
                        continue;
                    }
                }
                remember(entry);
                if (slot) slots.emplace_back(std::move(name), std::move(slot));
                const VMConfig& config = *entry->config;
                if (takenIDs.contains(config.id)) {
                    result.issues.push_back(
                        {bundle.string(), configFile.string(), duplicateVMIDReason(config.id, config.name)});
                    continue;
                }
                takenIDs.insert(config.id);
                result.loaded.push_back(Loaded{bundle, configFile, std::move(entry)});
            } catch (const std::exception& error) {
                if (slot) slots.emplace_back(std::move(name), std::move(slot));
                const std::string description = describe(error);
                const std::string line =
                    "Skipping invalid VM config at " + configFile.string() + ": " + description + "\n";
                std::fputs(line.c_str(), stderr);
                result.issues.push_back({bundle.string(), configFile.string(), description});
            }
        }

        if (cache && (slotsAdded || !table || slotsKept != table->size())) {
            auto fresh = std::make_shared<LibraryScanCache::Folder>();
            fresh->reserve(slots.size());
            for (auto& [name, slot] : slots) fresh->emplace(std::move(name), std::move(slot));
            cache->publish(folder, std::move(fresh));
        }
    }
    return result;
}

}  // namespace

LibraryScanResult LibraryScanner::scan(const std::vector<fs::path>& roots) const {
    Collected collected = collect(*this, roots);
    // Sorted by the names' keys: the same order as comparing the names, for
    // a key made once per configuration rather than per comparison.
    std::stable_sort(collected.loaded.begin(), collected.loaded.end(),
                     [](const Loaded& a, const Loaded& b) { return a.entry->sortKey < b.entry->sortKey; });
    LibraryScanResult result;
    result.items.reserve(collected.loaded.size());
    for (auto& loaded : collected.loaded)
        result.items.push_back(VMItem{std::move(loaded.bundle), std::move(loaded.configFile), *loaded.entry->config,
                                      loaded.entry->document, loaded.entry->storedDocument});
    result.issues = std::move(collected.issues);
    return result;
}

LibraryScanTally LibraryScanner::tally(const std::vector<fs::path>& roots) const {
    Collected collected = collect(*this, roots);
    return LibraryScanTally{collected.loaded.size(), std::move(collected.issues)};
}

LibraryScanResult scanLibrary(const std::vector<fs::path>& roots) {
    return LibraryScanner{nullptr, {}, &LibraryScanCache::shared()}.scan(roots);
}

LibraryScanTally tallyLibrary(const std::vector<fs::path>& roots) {
    return LibraryScanner{nullptr, {}, &LibraryScanCache::shared()}.tally(roots);
}


LibraryScan libraryScanOfStorageLocations() {
    return []() -> std::optional<std::vector<LibraryItem>> {
        const auto scanned = scanLibrary(StorageLocationStore::rootURLs());
        std::vector<LibraryItem> items;
        items.reserve(scanned.items.size());
        for (const auto& item : scanned.items) items.push_back(item.libraryItem());
        return items;
    };
}

std::string savedSessionState(const fs::path& bundle) {
    return existsAt(bundle / "state.vzsave") ? "suspended" : "stopped";
}

std::vector<Json> portForwardsOfDocument(const VMItem& item) {
    if (!item.document) return {};
    const auto found = item.document->find("portForwards");
    if (found == item.document->end() || !found->is_array()) return {};
    std::vector<Json> forwards;
    for (const auto& entry : *found) {
        if (!entry.is_object()) return {};
        forwards.push_back(entry);
    }
    return forwards;
}

}  // namespace corvane::service
