/*
 * Finds, downloads, lists and prunes .ipsw files spread over the storage locations' installer
 * folders. Lookup, listing and pruning all walk installerDirectories() and let the first folder
 * that has a name win, so they agree on which copy counts. A fetch tries the lookup first, then
 * takes a lock for the file name, waits at the relocation gate, looks again and only then
 * downloads. The gate is a single counter for the whole process, and it opens when the count is
 * back at zero.
 */
#include "service/images/installer_cache.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_metadata.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/unicode.h"
#include "platform/http/url.h"
#include "service/core/rotating_file_log.h"
#include "service/images/catalogue.h"
#include "service/images/image_import_error.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Only the text after the last dot counts: "B.IPSW" passes, "A.ipsw.part" doesn't, and neither
// does a name without a dot.
bool isIPSWName(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && platform::lowercased(name.substr(dot + 1)) == "ipsw";
}

// The visible names of a folder in listing order; none when it can't be listed.
std::vector<std::string> visibleNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error-code overloads keep a missing folder from throwing. An error partway through ends
    // the loop with the names read so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
    }
    return names;
}

// The name of the entry's file: the last path component of its url.
std::optional<std::string> entryFileName(const CloudImageCatalogEntry& entry) {
    const auto url = platform::URL::parse(entry.url);
    if (!url) return std::nullopt;
    return url->lastPathComponent();
}

// Whether version `a` orders after version `b`, component by component; a
// list that is a prefix of the other is the older.
bool isNewer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    // The arguments are swapped on purpose: "b sorts before a" means a is newer. {15,3,1} is newer
    // than {15,3}, and equal lists give false both ways.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

fs::path defaultInstallerDirectory() { return StorageLocationStore::defaultLocationURL() / "Templates" / "Installers"; }

std::vector<fs::path> installerDirectories() {
    std::vector<fs::path> folders;
    const auto add = [&folders](const fs::path& folder) {
        // Paths are standardized before they are compared, so the default location, added first
        // and met again among the registry's roots, is listed once and keeps its first place.
        fs::path standardized = platform::standardizedPath(folder);
        if (std::find(folders.begin(), folders.end(), standardized) == folders.end())
            folders.push_back(std::move(standardized));
    };
    add(defaultInstallerDirectory());
    for (const fs::path& root : StorageLocationStore::rootURLs()) add(root / "Templates" / "Installers");
    return folders;
}

std::optional<fs::path> cachedInstallerURL(std::string_view fileName) {
    // The name is joined to a folder below, so one holding "/" could lead out of that folder.
    if (fileName.empty() || fileName.front() == '.' || fileName.find('/') != std::string_view::npos ||
        !isIPSWName(fileName))
        return std::nullopt;
    for (const fs::path& folder : installerDirectories()) {
        fs::path candidate = folder / std::string(fileName);
        if (platform::itemExists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> installerLocation(const CloudImageCatalogEntry& entry) {
    const auto name = entryFileName(entry);
    if (!name) return std::nullopt;
    // The cached copy may be in any location's folder, but the fallback path is always in the
    // default one.
    if (auto cached = cachedInstallerURL(*name)) return cached;
    return defaultInstallerDirectory() / *name;
}

fs::path fetchInstaller(const CloudImageCatalogEntry& entry, const FetchProgress& progress) {
    const auto url = platform::URL::parse(entry.url);
    const auto location = installerLocation(entry);
    // The URL as it may be shown: a user-info never reaches the error's text.
    const auto badURL = [&] { return ImageImportError::downloadFailed("bad URL " + (url ? url->displayString() : entry.url)); };
    if (!url || !location) throw badURL();
    // A cached file is answered before any lock is taken, so a hit waits neither for another fetch
    // nor for a relocation.
    if (platform::itemExists(*location)) return *location;

    const fs::path target = *location;
    // The key is the file name, not the entry, so two entries whose urls end in the same name also
    // take turns.
    std::mutex& keyLock = CloudImageImporter::shared().keyLock("installer:" + target.filename().string());
    const std::lock_guard held(keyLock);
    installerRelocationGate().wait();
    // Look again now that both waits are over: the previous holder of the lock may have downloaded
    // this file, or the relocation may have moved it in. Without this check the second of two
    // fetches would download it again.
    if (const auto now = installerLocation(entry); now && platform::itemExists(*now)) return *now;

    const fs::path folder = defaultInstallerDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");

    const FetchedImage fetched = fetchImage(*url, entry.digest, folder, entry.name, progress);
    const fs::path destination = folder / target.filename();
    // The final name appears only through this rename, after fetchImage has returned, so a lookup
    // doesn't find a download in progress under it.
    fs::rename(fetched.file, destination, error);
    if (error) {
        // The clean-up has its own error code so that the rename's error is still there to be
        // thrown.
        std::error_code ignored;
        fs::remove(fetched.file, ignored);
        throw platform::FileError::fromErrno(error.value(), destination, "move the installer into");
    }
    removeDownloadsFolderIfEmpty(folder);
    return destination;
}

std::vector<MacOSInstallerFilePayload> cachedInstallers(const std::vector<CloudImageCatalogEntry>& catalogue) {
    std::vector<fs::path> files;
    std::set<std::string> seen;
    for (const fs::path& folder : installerDirectories())
        for (const std::string& name : visibleNames(folder))
            if (seen.insert(name).second) files.push_back(folder / name);

    std::map<std::string, const CloudImageCatalogEntry*> byFileName;
    for (const CloudImageCatalogEntry& entry : catalogue) {
        if (!entry.isMacOSInstaller()) continue;
        // emplace leaves an existing key alone, so the first catalogue entry with a file name
        // wins. The pointers refer into `catalogue`, which outlives the map.
        if (const auto name = entryFileName(entry)) byFileName.emplace(*name, &entry);
    }

    std::vector<MacOSInstallerFilePayload> records;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        if (!isIPSWName(name)) continue;
        const auto attributes = platform::fileAttributes(file);
        std::error_code error;
        // symlink_status looks at the link itself, so a link to a regular file is skipped, as is a
        // folder named like an installer.
        if (!attributes || !attributes->isRegularFile || fs::is_symlink(fs::symlink_status(file, error))) continue;
        MacOSInstallerFilePayload record;
        record.fileName = name;
        record.path = file.string();
        record.bytes = attributes->size;
        record.downloadedAt = platform::creationDate(file);
        if (const auto found = byFileName.find(name); found != byFileName.end()) {
            record.catalogID = found->second->id;
            record.name = found->second->name;
        } else {
            record.name = file.stem().string();
        }
        records.push_back(std::move(record));
    }
    // Of two dated records the later one goes first, and a dated one goes before an undated one.
    // Two undated records compare equal and keep their listing order.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (!b.downloadedAt) return a.downloadedAt.has_value();
        return a.downloadedAt && *b.downloadedAt < *a.downloadedAt;
    });
    return records;
}

std::vector<std::string> pruneInstallerCache(const std::set<std::string>& inUse) {
    std::vector<std::pair<std::string, fs::path>> table;
    std::set<std::string> named;
    for (const fs::path& folder : installerDirectories())
        for (const std::string& name : visibleNames(folder))
            if (named.insert(name).second) table.emplace_back(name, folder / name);

    std::set<std::string> keep;
    // Paths are cut down to file names, so an installer in use from one folder protects whichever
    // copy of that name is in the table.
    for (const std::string& path : inUse) keep.insert(fs::path(path).filename().string());
    for (const auto& [name, file] : table)
        if (isInstallerPinned(file)) keep.insert(name);

    // The best build so far for each major version, the first component. With 15.1, 15.3.2 and
    // 14.6 present, key 15 ends at 15.3.2 and key 14 at 14.6.
    std::map<std::int64_t, std::pair<std::string, std::vector<std::int64_t>>> newest;
    std::map<std::string, std::vector<std::int64_t>> versions;
    for (const auto& [name, file] : table) {
        auto version = installerVersion(name);
        if (!version) continue;
        auto& recorded = newest[version->front()];
        // An empty name marks a slot that operator[] has just made. On equal versions the one
        // listed first stays.
        if (recorded.first.empty() || isNewer(*version, recorded.second)) recorded = {name, *version};
        // The version is moved out only here, after the line above has copied it.
        versions.emplace(name, std::move(*version));
    }

    std::vector<std::string> moved;
    for (const auto& [name, file] : table) {
        const auto version = versions.find(name);
        // A name that yields no version is never moved to the Trash.
        if (version == versions.end()) continue;
        // Pins and use don't affect which build is newest: a pinned 15.1 stays beside 15.3.2, and
        // pinning 15.3.2 doesn't save 15.1.
        if (newest[version->second.front()].first == name || keep.contains(name)) continue;
        try {
            platform::trashItem(file);
        } catch (const std::exception& failure) {
            // A failure costs only this one file: it stays out of the answer and the loop goes on.
            logService("Installer cache: kept " + name +
                       ", superseded by a newer build, because it couldn't be moved to the Trash: " +
                       platform::describeError(failure));
            continue;
        }
        moved.push_back(name);
        logService("Installer cache: moved " + name +
                   " to the Trash; a newer build of that macOS version is here.");
    }
    return moved;
}

int setInstallerPinned(const fs::path& file) {
    if (file.empty()) return -1;
    return platform::setExtendedAttribute(file, kInstallerPinAttribute, std::string_view("\x01", 1));
}

bool isInstallerPinned(const fs::path& file) {
    // Only the attribute's presence is tested, not its value.
    return !file.empty() && platform::extendedAttributeSize(file, kInstallerPinAttribute).has_value();
}

void InstallerRelocationGate::enter() {
    const std::lock_guard guard(lock_);
    ++holders_;
}

void InstallerRelocationGate::leave() {
    {
        const std::lock_guard guard(lock_);
        // A leave without an enter is ignored. A negative count would keep wait() blocked, since
        // it opens only at exactly zero.
        if (holders_ > 0) --holders_;
    }
    // Fetches of different file names can wait at the same time, so all are woken, after the lock
    // is released.
    opened_.notify_all();
}

void InstallerRelocationGate::wait() {
    std::unique_lock guard(lock_);
    // The predicate is tested before sleeping and after every wake, so an open gate returns at
    // once and a spurious wake changes nothing.
    opened_.wait(guard, [this] { return holders_ == 0; });
}

InstallerRelocationGate& installerRelocationGate() {
    static InstallerRelocationGate gate;
    return gate;
}

}  // namespace corvane::service
