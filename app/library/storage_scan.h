// What one storage location folder holds, and how much disk each item takes.
//
// StorageScan::scan lists and classifies the folder's top level (VM and
// template bundles, bundles whose configuration can't be read, the
// "Templates" folder with what it holds, other files and folders) and
// measures nothing; StorageScan::measureBundle then works out one entry's
// sizes from file metadata. Both are synchronous, raise nothing, keep no
// state, may run on any thread and stop early when the task they run in is
// cancelled (the library model discards what a cancelled task made).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"

namespace corvane {
struct VMConfig;
}

namespace corvane::app {

struct StorageEntry {
    // What the item is. `other` is any other file or folder (`isDirectory`
    // tells which).
    enum class Kind { other, vm, templateBundle, damaged, templatesFolder };

    // Disk usage in bytes. For a VM or template bundle the first three leave
    // out its "snapshots" folder, which the last three measure.
    struct Sizes {
        std::int64_t apparentBytes = 0;
        std::int64_t allocatedBytes = 0;
        std::int64_t privateBytes = 0;
        std::int64_t snapshotApparentBytes = 0;
        std::int64_t snapshotAllocatedBytes = 0;
        std::int64_t snapshotPrivateBytes = 0;
        friend bool operator==(const Sizes&, const Sizes&) = default;
    };

    std::filesystem::path url;  // identifies the entry
    // A bundle's configured name; the last path component for every other kind.
    std::string displayName;
    std::string fileName;
    Kind kind = Kind::other;
    bool isDirectory = false;  // of an `other` entry
    // VM and template bundles only (possibly 0).
    std::optional<std::int64_t> snapshotCount;
    // Absent until measured.
    std::optional<Sizes> sizes;
    // Only the Templates folder, and only when it holds something.
    std::optional<std::vector<StorageEntry>> children;

    friend bool operator==(const StorageEntry&, const StorageEntry&) = default;

    // The entry followed by all its descendants, depth first.
    std::vector<StorageEntry> allEntries() const;
    // "VM", "Template", "Damaged", "Templates", "Folder" or "File".
    std::string kindLabel() const;
    // The browser's sort values: the smallest 64-bit value when absent.
    std::int64_t apparentSortValue() const;
    std::int64_t allocatedSortValue() const;
    std::int64_t privateSortValue() const;
    std::int64_t snapshotCountSortValue() const;

    // Whether `a` comes before `b`: bundles lying in the location first, then
    // the Templates folder, then damaged bundles and other items; by display
    // name (localized, case-insensitive) within each group.
    static bool scanOrder(const StorageEntry& a, const StorageEntry& b);
};

struct StorageScan {
    std::filesystem::path locationURL;
    std::vector<StorageEntry> entries;  // in scan order
    Date scannedAt;
    // The folder is missing, is no folder or can't be listed: then no
    // entries and no volume values.
    bool unreadable = false;
    std::optional<std::int64_t> volumeTotalBytes;
    std::optional<std::int64_t> volumeFreeBytes;

    friend bool operator==(const StorageScan&, const StorageScan&) = default;

    // Apparent, allocated and private bytes of a folder tree or a file.
    struct Usage {
        std::int64_t apparent = 0;
        std::int64_t allocated = 0;
        std::int64_t privateBytes = 0;
        Usage& operator+=(const Usage& other);
        friend bool operator==(const Usage&, const Usage&) = default;
    };

    static StorageScan scan(const std::filesystem::path& locationURL);
    // A folder with the bundle extension: a VM, a template, or damaged.
    static StorageEntry bundleEntry(const std::filesystem::path& bundle);
    static StorageEntry templatesFolderEntry(const std::filesystem::path& folder);

    static StorageEntry::Sizes measureBundle(const StorageEntry& entry);
    // The regular files below `folder`, read in bulk; `leaveOut` names a
    // direct subfolder that isn't counted. Falls back to the per-file
    // enumeration when a bulk read fails.
    static Usage measureTree(const std::filesystem::path& folder, const std::optional<std::string>& leaveOut);
    static Usage measureTreeByEnumeration(const std::filesystem::path& folder,
                                          const std::optional<std::string>& leaveOut);
    static Usage measureFile(const std::filesystem::path& file);
    static std::optional<std::int64_t> privateSize(const std::filesystem::path& file);
    // What counts each ASIF disk of the configuration at its capacity
    // instead of its length (negative for an image longer than that).
    static std::int64_t asifCapacityAdjustment(const VMConfig& config, const std::filesystem::path& folder);
    static std::int64_t snapshotCapacityAdjustment(const std::filesystem::path& snapshotFolder);
};

// The names the scan recognises, compared exactly.
inline constexpr std::string_view kBundleExtension = "corvane";
inline constexpr std::string_view kTemplatesFolderName = "Templates";

}  // namespace corvane::app
