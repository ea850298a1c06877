#include "service/core/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/concurrent_perform.h"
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
constexpr const char* kSavedStateName = "state.vzsave";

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

// An open folder, listed and stat'ed through its descriptor, so that each
// entry's path is looked up from the folder rather than from the root.
class OpenFolder {
public:
    explicit OpenFolder(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~OpenFolder() {
        if (dir_) ::closedir(dir_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    int descriptor() const { return ::dirfd(dir_); }

    // The names of the bundle candidates, directories or not, in the file
    // system's order: names whose extension is exactly ".corvane", hidden
    // ones included (as a path's extension: the last dot, not a leading
    // one). None when the listing fails.
    std::optional<std::vector<std::string>> candidateNames() {
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) {
                if (errno != 0) return std::nullopt;
                return names;
            }
            const std::string_view name(entry->d_name);
            // What the entry is shows in its stamp; a type the listing
            // already knows spares it for entries that are plainly no
            // folder (a link is no bundle).
            if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR) continue;
            const auto dot = name.rfind('.');
            if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != kBundleExtension) continue;
            names.emplace_back(name);
        }
    }

    // The entry itself, a link not followed; none when it can't be stat'ed.
    std::optional<struct stat> entryAt(const std::string& relative) const {
        return statAt(relative, AT_SYMLINK_NOFOLLOW);
    }
    // What the path names, links followed.
    std::optional<struct stat> fileAt(const std::string& relative) const { return statAt(relative, 0); }

private:
    std::optional<struct stat> statAt(const std::string& relative, int flags) const {
        struct stat info {};
        if (::fstatat(descriptor(), relative.c_str(), &info, flags) != 0) return std::nullopt;
        return info;
    }

    DIR* dir_;
};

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
    std::shared_ptr<const CachedBundle> entry;
    // Its path when the entry keeps no path or another one.
    std::optional<std::string> bundle;
};

// Whether the entry keeps the path `prefix` + `name` (no string is made).
bool keepsPath(const CachedBundle& entry, std::string_view prefix, std::string_view name) {
    const std::string_view kept = entry.bundleURL.native();
    return kept.size() == prefix.size() + name.size() && kept.starts_with(prefix) && kept.ends_with(name);
}

// The item's record of a loaded bundle.
Loaded loadedAt(std::shared_ptr<const CachedBundle> entry, const std::string& prefix, const std::string& name) {
    if (keepsPath(*entry, prefix, name)) return Loaded{std::move(entry), std::nullopt};
    return Loaded{std::move(entry), prefix + name};
}

struct Collected {
    std::vector<Loaded> loaded;  // in the order found
    std::vector<VMLibraryLoadIssue> issues;
};

}  // namespace

// What a scan counted, with the location folders as it found them: each
// folder's stamp before it was listed, none for one that was missing.
struct LibraryCountRecord {
    std::vector<fs::path> roots;
    std::vector<std::optional<FileStamp>> folders;
    std::size_t loaded = 0;
    std::vector<VMLibraryLoadIssue> issues;
    std::int64_t verifiedAtNS = 0;
    std::uint64_t changes = 0;  // the cache's, when it was recorded
};

namespace {

// How long a scan's counts stand in for a new scan while the location
// folders and the cache stay as they were: a bundle's configuration edited
// by another program changes neither, and shows in the counts after this.
constexpr std::int64_t kCountTrustNS = kStampSettleNS;

// The folders a scan of `roots` lists, in order.
std::vector<fs::path> foldersOf(const std::vector<fs::path>& roots) {
    std::vector<fs::path> folders;
    for (const auto& root : roots) {
        folders.push_back(root);
        folders.push_back(root / kTemplatesFolderName);
    }
    return folders;
}

// The last scan's counts when they still hold: the same roots, every
// location readable, each folder with the stamp it had (or missing again),
// the cache unchanged since and the scan recent.
std::shared_ptr<const LibraryCountRecord> heldCount(const LibraryScanner& scanner, const std::vector<fs::path>& roots) {
    if (!scanner.cache) return nullptr;
    std::shared_ptr<const LibraryCountRecord> record = scanner.cache->lastCount();
    if (!record || record->roots != roots || record->changes != scanner.cache->changes()) return nullptr;
    const std::int64_t age = wallClockNS() - record->verifiedAtNS;
    if (age < 0 || age >= kCountTrustNS) return nullptr;
    StorageRootAccess& rootAccess = scanner.access ? *scanner.access : StorageRootAccess::shared();
    for (const auto& root : roots)
        if (rootAccess.probe(root).kind != StorageRootAccess::State::Kind::cleared) return nullptr;
    const std::vector<fs::path> folders = foldersOf(roots);
    for (std::size_t index = 0; index < folders.size(); ++index)
        if (fileStamp(folders[index]) != record->folders[index]) return nullptr;
    return record;
}

std::optional<LibraryScanTally> recordedTally(const LibraryScanner& scanner, const std::vector<fs::path>& roots) {
    const std::shared_ptr<const LibraryCountRecord> record = heldCount(scanner, roots);
    if (!record) return std::nullopt;
    return LibraryScanTally{record->loaded, record->issues};
}

// One bundle of a folder while the folder is scanned: its stamps, then what
// reading its configuration gave.
struct Candidate {
    std::string name;
    std::shared_ptr<LibraryScanCache::Slot> slot;
    std::shared_ptr<const CachedBundle> cached;
    std::optional<FileStamp> bundleStamp;
    bool heldRevertAside = false;
    std::optional<bool> holdsSavedState;
    bool configMissing = false;
    FileStamp configStamp;
    // The cached entry, kept or restamped; else the configuration decoded
    // now; else why it couldn't be read.
    std::shared_ptr<const CachedBundle> entry;
    std::optional<DecodedConfig> decoded;
    ContentCheck content;
    std::optional<std::string> failure;
};

// Decoding is pure work on bytes already read: a few threads share a large
// library's changed files; a small one is decoded on the scanning thread.
constexpr std::size_t kDecodingThreads = 4;
constexpr std::size_t kDecodesPerThread = 64;

// The entry `cached` with the stamps just taken, verified at `verifiedAtNS`.
std::shared_ptr<const CachedBundle> restamped(const CachedBundle& cached, const FileStamp& bundleStamp,
                                              const FileStamp& configStamp, bool heldRevertAside,
                                              std::optional<bool> holdsSavedState, std::int64_t verifiedAtNS) {
    auto entry = std::make_shared<CachedBundle>(cached);
    entry->bundleStamp = bundleStamp;
    entry->configStamp = configStamp;
    entry->heldRevertAside = heldRevertAside;
    entry->holdsSavedState = holdsSavedState;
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
    std::unordered_set<UUID> takenIDs;
    // The counts are recorded for later tallies when every location could
    // be read, every folder's stamp had settled, and nothing but this scan
    // changed the cache meanwhile.
    const std::uint64_t changesAtStart = cache ? cache->changes() : 0;
    std::uint64_t ownChanges = 0;
    auto counted = std::make_shared<LibraryCountRecord>();
    bool countable = cache != nullptr;

    const std::vector<fs::path> folders = foldersOf(roots);

    for (const auto& folder : folders) {
        const bool isRoot = std::find(roots.begin(), roots.end(), folder) != roots.end();
        const fs::path location = isRoot ? folder : folder.parent_path();
        const auto state = rootAccess.probe(location);
        using Kind = StorageRootAccess::State::Kind;
        const auto unreachable = [&] {
            if (cache && cache->forget(folder)) ++ownChanges;
        };
        if (state.kind != Kind::cleared) countable = false;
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
        // Before the listing, so that a bundle added during it changes it.
        const std::optional<FileStamp> folderStamp = fileStamp(folder);
        counted->folders.push_back(folderStamp);
        if (folderStamp && !settledBefore(*folderStamp, startedNS)) countable = false;
        if (!existsAt(folder)) {
            if (folderStamp) countable = false;
            if (isRoot) result.issues.push_back({folder.string(), std::nullopt, kLocationUnavailableReason});
            unreachable();
            continue;
        }
        OpenFolder listed(folder);
        const auto candidates = listed.isOpen() ? listed.candidateNames() : std::nullopt;
        if (!candidates) {
            countable = false;
            unreachable();
            continue;
        }
        result.loaded.reserve(result.loaded.size() + candidates->size());
        takenIDs.reserve(takenIDs.size() + candidates->size());

        const std::shared_ptr<const LibraryScanCache::Folder> table = cache ? cache->folder(folder) : nullptr;
        std::size_t slotsKept = 0;
        bool slotsAdded = false;
        // As a path joined with an entry name writes it: one separator.
        const std::string folderPrefix = (folder / "").string();

        // First every bundle's stamps, in order, with any interrupted revert
        // settled; then the configurations that changed are read and decoded,
        // several at once; then, in order again, each bundle is taken in (the
        // first of a duplicate id keeps it) and its issue, if any, recorded.
        std::vector<Candidate> found;
        found.reserve(candidates->size());
        std::vector<std::size_t> toRead;
        for (const std::string& name : *candidates) {
            // The folder's stamp before its entries are looked at, so that
            // whatever is added later changes it. The entry itself: a link
            // is no bundle, and one that can't be stat'ed is skipped.
            std::optional<struct stat> bundleInfo = listed.entryAt(name);
            if (!bundleInfo || !S_ISDIR(bundleInfo->st_mode)) continue;
            Candidate& candidate = found.emplace_back();
            candidate.name = name;
            candidate.bundleStamp = stampOfStat(*bundleInfo);
            if (table) {
                const auto kept = table->find(name);
                if (kept != table->end()) {
                    candidate.slot = kept->second;
                    ++slotsKept;
                }
            }
            candidate.cached = candidate.slot ? candidate.slot->bundle.load() : nullptr;
            const std::shared_ptr<const CachedBundle>& cached = candidate.cached;

            // A folder whose entries are as they were verified holds no
            // revert leftovers.
            const bool folderUnchanged = cached && cached->bundleUnchanged(*candidate.bundleStamp);
            if (!folderUnchanged && listed.entryAt(name + "/" + kRevertAsideName)) {
                candidate.heldRevertAside = true;
                {
                    const fs::path bundle(folderPrefix + name);
                    const std::lock_guard guard(revertsInProgressLock());
                    if (!revertsInProgress().contains(platform::standardizedPath(bundle).string()) && recover)
                        (void)recover(bundle);
                }
                const auto after = listed.entryAt(name);
                candidate.bundleStamp = after ? std::optional(stampOfStat(*after)) : std::nullopt;
            }

            // What the summaries ask of every bundle, told by the folder's
            // stamps while they hold.
            if (folderUnchanged) {
                candidate.holdsSavedState = cached->holdsSavedState;
            } else if (const auto saved = listed.entryAt(name + "/" + kSavedStateName)) {
                if (!S_ISLNK(saved->st_mode)) candidate.holdsSavedState = true;
            } else if (errno == ENOENT) {
                candidate.holdsSavedState = false;
            }

            const std::optional<struct stat> configInfo = listed.fileAt(name + "/config.json");
            if (!configInfo) {
                candidate.configMissing = true;
                continue;
            }
            candidate.configStamp = stampOfStat(*configInfo);
            if (cached && cached->configUnchanged(candidate.configStamp)) {
                candidate.entry = folderUnchanged
                                      ? cached
                                      : restamped(*cached, candidate.bundleStamp.value_or(FileStamp{}),
                                                  candidate.configStamp, candidate.heldRevertAside,
                                                  candidate.holdsSavedState, startedNS);
            } else {
                toRead.push_back(found.size() - 1);
            }
        }

        dispatch::concurrentPerform(toRead.size(), kDecodingThreads, kDecodesPerThread, [&](std::size_t job) {
            Candidate& candidate = found[toRead[job]];
            try {
                const std::string bytes = platform::readFile(folderPrefix + candidate.name + "/config.json");
                candidate.content = ContentCheck::of(bytes);
                if (candidate.cached && candidate.cached->content == candidate.content) {
                    // Touched or rewritten with the same bytes: nothing to decode.
                    candidate.entry = restamped(*candidate.cached, candidate.bundleStamp.value_or(FileStamp{}),
                                                candidate.configStamp, candidate.heldRevertAside,
                                                candidate.holdsSavedState, startedNS);
                } else {
                    candidate.decoded = decodeStoredConfig(bytes);
                }
            } catch (const std::exception& error) {
                candidate.failure = describe(error);
            }
        });

        std::vector<std::pair<std::string, std::shared_ptr<LibraryScanCache::Slot>>> slots;
        if (cache) slots.reserve(found.size());
        for (Candidate& candidate : found) {
            const std::string& name = candidate.name;
            // The slots of the bundles listed now; the folder's table is
            // published again only when the set of bundles changed.
            const auto keepSlot = [&] {
                if (candidate.slot) slots.emplace_back(name, std::move(candidate.slot));
            };
            const auto remember = [&](const std::shared_ptr<const CachedBundle>& entry) {
                if (!cache || entry == candidate.cached) return;
                if (!candidate.slot) {
                    candidate.slot = std::make_shared<LibraryScanCache::Slot>();
                    slotsAdded = true;
                }
                cache->store(*candidate.slot, entry);
                ++ownChanges;
            };
            const auto configPath = [&] { return folderPrefix + name + "/config.json"; };
            const auto skip = [&](const std::string& description) {
                keepSlot();
                const std::string line = "Skipping invalid VM config at " + configPath() + ": " + description + "\n";
                std::fputs(line.c_str(), stderr);
                result.issues.push_back({folderPrefix + name, configPath(), description});
            };
            if (candidate.configMissing) {
                result.issues.push_back({folderPrefix + name, configPath(), kMissingConfigReason});
                keepSlot();
                continue;
            }
            if (candidate.failure) {
                skip(*candidate.failure);
                continue;
            }
            try {
                if (candidate.decoded) {
                    const DecodedConfig& decoded = *candidate.decoded;
                    if (takenIDs.contains(decoded.config->id)) {
                        result.issues.push_back({folderPrefix + name, configPath(),
                                                 duplicateVMIDReason(decoded.config->id, decoded.config->name)});
                        keepSlot();
                        continue;
                    }
                    // Taken before the document is built: a bundle that
                    // fails from here on still holds its id.
                    takenIDs.insert(decoded.config->id);
                    auto made = std::make_shared<CachedBundle>();
                    made->document = lazyDocumentOf(decoded);
                    made->config = decoded.config;
                    made->storedDocument = decoded.storedDocument;
                    made->sortKey = nameSortKey(decoded.config->name);
                    made->bundleStamp = candidate.bundleStamp.value_or(FileStamp{});
                    made->configStamp = candidate.configStamp;
                    made->heldRevertAside = candidate.heldRevertAside;
                    made->holdsSavedState = candidate.holdsSavedState;
                    made->verifiedAtNS = startedNS;
                    made->content = candidate.content;
                    made->bundleURL = fs::path(folderPrefix + name);
                    made->configURL = made->bundleURL / "config.json";
                    remember(made);
                    keepSlot();
                    result.loaded.push_back(Loaded{std::move(made), std::nullopt});
                    continue;
                }
                std::shared_ptr<const CachedBundle> entry = std::move(candidate.entry);
                remember(entry);
                keepSlot();
                const VMConfig& config = *entry->config;
                if (takenIDs.contains(config.id)) {
                    result.issues.push_back(
                        {folderPrefix + name, configPath(), duplicateVMIDReason(config.id, config.name)});
                    continue;
                }
                takenIDs.insert(config.id);
                result.loaded.push_back(loadedAt(std::move(entry), folderPrefix, name));
            } catch (const std::exception& error) {
                skip(describe(error));
            }
        }

        if (cache && (slotsAdded || !table || slotsKept != table->size())) {
            auto fresh = std::make_shared<LibraryScanCache::Folder>();
            fresh->reserve(slots.size());
            for (auto& [name, slot] : slots) fresh->emplace(std::move(name), std::move(slot));
            cache->publish(folder, std::move(fresh));
            ++ownChanges;
        }
    }
    if (countable && cache->changes() == changesAtStart + ownChanges) {
        counted->roots = roots;
        counted->loaded = result.loaded.size();
        counted->issues = result.issues;
        counted->verifiedAtNS = startedNS;
        counted->changes = changesAtStart + ownChanges;
        cache->recordCount(std::move(counted));
    }
    return result;
}

}  // namespace

namespace {

// Sorted by the names' keys: the same order as comparing the names, for a
// key made once per configuration rather than per comparison.
void sortByName(std::vector<Loaded>& loaded) {
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Loaded& a, const Loaded& b) { return a.entry->sortKey < b.entry->sortKey; });
}

}  // namespace

LibraryScanResult LibraryScanner::scan(const std::vector<fs::path>& roots) const {
    Collected collected = collect(*this, roots);
    sortByName(collected.loaded);
    LibraryScanResult result;
    result.items.reserve(collected.loaded.size());
    for (auto& loaded : collected.loaded) {
        const CachedBundle& entry = *loaded.entry;
        fs::path bundle = loaded.bundle ? fs::path(std::move(*loaded.bundle)) : entry.bundleURL;
        fs::path configFile = loaded.bundle ? bundle / "config.json" : entry.configURL;
        result.items.push_back(VMItem{std::move(bundle), std::move(configFile), *entry.config, entry.document,
                                      entry.storedDocument, entry.holdsSavedState});
    }
    result.issues = std::move(collected.issues);
    return result;
}

LibraryScanTally LibraryScanner::tally(const std::vector<fs::path>& roots) const {
    if (auto recorded = recordedTally(*this, roots)) return std::move(*recorded);
    Collected collected = collect(*this, roots);
    return LibraryScanTally{collected.loaded.size(), std::move(collected.issues)};
}

std::vector<std::shared_ptr<const VMConfig>> LibraryScanner::configurations(const std::vector<fs::path>& roots) const {
    Collected collected = collect(*this, roots);
    sortByName(collected.loaded);
    std::vector<std::shared_ptr<const VMConfig>> configs;
    configs.reserve(collected.loaded.size());
    for (const auto& loaded : collected.loaded) configs.push_back(loaded.entry->config);
    return configs;
}

// The scan a ScanReuseScope shares, and what it was made under.
struct ScanReuseScope::State {
    std::mutex lock;
    std::vector<fs::path> roots;
    std::vector<std::optional<FileStamp>> folders;
    std::uint64_t changes = 0;
    std::optional<LibraryScanResult> result;
    std::size_t walks = 0;
    std::size_t reuses = 0;
};

namespace {

thread_local std::shared_ptr<ScanReuseScope::State> tReusedScan;

std::vector<std::optional<FileStamp>> folderStampsOf(const std::vector<fs::path>& roots) {
    std::vector<std::optional<FileStamp>> stamps;
    for (const auto& folder : foldersOf(roots)) stamps.push_back(fileStamp(folder));
    return stamps;
}

// The calling thread shares `state`'s scans while it lives.
class AdoptedState {
public:
    explicit AdoptedState(std::shared_ptr<ScanReuseScope::State> state)
        : previous_(std::exchange(tReusedScan, std::move(state))) {}
    ~AdoptedState() { tReusedScan = std::move(previous_); }
    AdoptedState(const AdoptedState&) = delete;
    AdoptedState& operator=(const AdoptedState&) = delete;

private:
    std::shared_ptr<ScanReuseScope::State> previous_;
};

}  // namespace

ScanReuseScope::ScanReuseScope() : state_(std::make_shared<State>()) { tReusedScan = state_; }
ScanReuseScope::~ScanReuseScope() { tReusedScan.reset(); }

LibraryScan ScanReuseScope::sharing(LibraryScan scan) const {
    if (!scan) return scan;
    // Only the first call shares: the scan kept for it goes with it.
    struct Held {
        std::mutex lock;
        std::shared_ptr<State> state;
    };
    auto held = std::make_shared<Held>();
    held->state = state_;
    return [held, scan = std::move(scan)]() {
        std::shared_ptr<State> state;
        {
            const std::lock_guard guard(held->lock);
            state = std::move(held->state);
        }
        const AdoptedState adopted(std::move(state));
        return scan();
    };
}

std::size_t ScanReuseScope::walks() const {
    const std::lock_guard guard(state_->lock);
    return state_->walks;
}
std::size_t ScanReuseScope::reuses() const {
    const std::lock_guard guard(state_->lock);
    return state_->reuses;
}

LibraryScanResult scanLibrary(const std::vector<fs::path>& roots) {
    LibraryScanCache& cache = LibraryScanCache::shared();
    const LibraryScanner scanner{nullptr, {}, &cache};
    const std::shared_ptr<ScanReuseScope::State> state = tReusedScan;
    if (!state) return scanner.scan(roots);
    // The stamps before the walk, so that whatever changes during it shows
    // next time.
    std::vector<std::optional<FileStamp>> folders = folderStampsOf(roots);
    {
        const std::lock_guard guard(state->lock);
        if (state->result && state->roots == roots && state->changes == cache.changes() && state->folders == folders) {
            ++state->reuses;
            return *state->result;
        }
    }
    LibraryScanResult result = scanner.scan(roots);
    const std::lock_guard guard(state->lock);
    ++state->walks;
    state->roots = roots;
    state->folders = std::move(folders);
    // After the walk: the bundles it read for the first time changed the
    // cache as the result shows.
    state->changes = cache.changes();
    state->result = result;
    return result;
}

LibraryScanTally tallyLibrary(const std::vector<fs::path>& roots) {
    return LibraryScanner{nullptr, {}, &LibraryScanCache::shared()}.tally(roots);
}

std::shared_ptr<const LibraryCountRecord> heldLibraryCount(const std::vector<fs::path>& roots) {
    return heldCount(LibraryScanner{nullptr, {}, &LibraryScanCache::shared()}, roots);
}

std::vector<std::shared_ptr<const VMConfig>> scanLibraryConfigurations(const std::vector<fs::path>& roots) {
    return LibraryScanner{nullptr, {}, &LibraryScanCache::shared()}.configurations(roots);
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
    return existsAt(bundle / kSavedStateName) ? "suspended" : "stopped";
}

std::vector<Json> portForwardsOfDocument(const VMItem& item) {
    if (!item.document.isMade()) {
        // The document is the configuration encoded: its forwards are the
        // configuration's, each encoded, without encoding all the rest.
        std::vector<Json> forwards;
        forwards.reserve(item.config.portForwards.size());
        for (const PortForwardConfig& forward : item.config.portForwards) forwards.push_back(forward.toJSON());
        return forwards;
    }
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
