// What the library scan keeps between requests: the last decoded
// configuration of each bundle, valid only while the bundle folder and its
// config.json keep their identity and change stamps. Every scan still lists
// the location folders and takes the stamps of every bundle, so a bundle
// that another program added, removed or edited shows at the next scan; the
// cache only spares the read and decode of files that did not change.
//
// A stamp alone proves nothing while it is recent: a file system stamps
// changes with a coarse clock, so a second edit within the same tick can
// leave size, inode and times as they were. An entry is trusted on its
// stamps only when they are older than the moment it was verified by more
// than kStampSettleTime; until then each scan reads the file again and
// compares its bytes with the ones the entry was decoded from (a read, no
// decode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/coding_fwd.h"
#include "service/core/item_document.h"

namespace corvane {
struct VMConfig;
}

namespace corvane::service {

// What a scan counted and saw of the location folders (library_scan.cpp).
struct LibraryCountRecord;

// Identity and change stamps of one file or folder.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNS = 0;  // since 1970
    std::int64_t changedNS = 0;   // status change, since 1970

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamps of what a stat call gave.
FileStamp stampOfStat(const struct stat& info);
// The entry itself (a link is not followed); none when it can't be stat'ed.
std::optional<FileStamp> entryStamp(const std::filesystem::path& path);
// What the path names, links followed; none when it can't be stat'ed.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);
// The wall clock file systems stamp changes with, in ns since 1970.
std::int64_t wallClockNS();

// How long a stamp must lie before the moment it was verified to prove
// that nothing changed since: two seconds covers the coarsest clocks of
// common file systems.
inline constexpr std::int64_t kStampSettleNS = 2'000'000'000;
// Whether a stamp lies far enough before `verifiedAtNS` to prove that
// nothing changed since.
bool settledBefore(const FileStamp& stamp, std::int64_t verifiedAtNS);

// A VM name as the key the scan sorts by: the user's locale's order,
// ignoring letter case.
std::string nameSortKey(const std::string& name);

// The check bytes of a config.json, to tell whether a file whose stamps
// changed still holds what an entry was decoded from.
struct ContentCheck {
    std::size_t size = 0;
    std::uint64_t hash = 0;

    static ContentCheck of(std::string_view bytes);
    friend bool operator==(const ContentCheck&, const ContentCheck&) = default;
};

// One bundle as the scan last loaded it. Never changed once made; parts are
// shared with the items of every scan that used it.
struct CachedBundle {
    FileStamp bundleStamp;
    FileStamp configStamp;
    std::int64_t verifiedAtNS = 0;  // both stamps were current at or after this
    ContentCheck content;
    // The bundle held ".restore-aside" when it was verified: its folder is
    // checked again at every scan until it is clear.
    bool heldRevertAside = false;
    // The bundle held "state.vzsave"; absent when that can change without
    // the folder's stamps (a link) or couldn't be told.
    std::optional<bool> holdsSavedState;
    std::shared_ptr<const VMConfig> config;
    ItemDocument document;                       // the item's document
    std::shared_ptr<const Json> storedDocument;  // the file's own object
    std::string sortKey;
    // The bundle's and its config.json's paths as the scan that made the
    // entry joined them, made once so that items copy them instead of
    // parsing them again; empty for an entry the scan didn't make.
    std::filesystem::path bundleURL;
    std::filesystem::path configURL;

    // The bundle folder's entries are as they were when it was verified.
    bool bundleUnchanged(const FileStamp& now) const;
    // config.json holds what the entry was decoded from, by its stamps alone.
    bool configUnchanged(const FileStamp& now) const;
};

// The configuration as the scan keeps it, from config.json's bytes: its
// decoded form, the item's document (the configuration encoded and parsed
// back) and the file's own object. Throws what decoding throws. `decoded`
// is for the caller that must act between decoding and building the
// document (the scan checks the VM id first).
struct DecodedConfig {
    std::shared_ptr<const VMConfig> config;
    std::shared_ptr<const Json> storedDocument;
};
DecodedConfig decodeStoredConfig(std::string_view bytes);
// The document of a decoded configuration, as the encoder's text of it
// reads back; the stored object itself when it holds exactly that. Throws
// when the configuration doesn't encode as an object.
std::shared_ptr<const Json> documentOf(const DecodedConfig& decoded);
// The same, made on the item's first look at it.
ItemDocument lazyDocumentOf(const DecodedConfig& decoded);

class LibraryScanCache {
public:
    // One bundle's place in a folder: scans and the configuration store
    // replace its entry without copying the folder's table.
    struct Slot {
        std::atomic<std::shared_ptr<const CachedBundle>> bundle;
    };
    // A location folder's bundles by folder name. Never changed once
    // published; a scan that finds bundles added or removed publishes a new
    // table that shares the slots of the bundles still there.
    using Folder = std::unordered_map<std::string, std::shared_ptr<Slot>>;

    LibraryScanCache() = default;
    LibraryScanCache(const LibraryScanCache&) = delete;
    LibraryScanCache& operator=(const LibraryScanCache&) = delete;

    // The cache of the process's scans, made on first use.
    static LibraryScanCache& shared();

    // The folder's table as last published; none when it has none.
    std::shared_ptr<const Folder> folder(const std::filesystem::path& folder) const;
    void publish(const std::filesystem::path& folder, std::shared_ptr<const Folder> table);
    // A folder that is gone or can't be listed keeps nothing. Answers
    // whether the folder had a table.
    bool forget(const std::filesystem::path& folder);
    // Forgets everything (the benchmarks' cold start).
    void clear();
    // A slot of one of the tables holds `entry` from now on.
    void store(Slot& slot, std::shared_ptr<const CachedBundle> entry);

    // How many changes the cache has seen: entries stored, tables published
    // or forgotten, everything cleared.
    std::uint64_t changes() const { return changes_.load(); }
    // The counts of the last scan through this cache during which nothing
    // but the scan itself changed the cache; none after a clear.
    std::shared_ptr<const LibraryCountRecord> lastCount() const;
    void recordCount(std::shared_ptr<const LibraryCountRecord> record);

    // After the configuration store replaced `configFile` with `bytes`
    // (the write began at `writeStartedNS`): the bundle's entry becomes the
    // written configuration. A bundle the cache doesn't know, or bytes that
    // don't decode, leave the next scan to read the file.
    void refreshAfterWrite(const std::filesystem::path& configFile, std::string_view bytes,
                           std::int64_t writeStartedNS);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const Folder>> folders_;
    std::shared_ptr<const LibraryCountRecord> lastCount_;
    std::atomic<std::uint64_t> changes_ = 0;
};

}  // namespace corvane::service
