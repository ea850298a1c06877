// The disk usage of one storage entry, from file metadata only: the only
// contents read are a bundle's config.json and its snapshots' meta.json.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/library/storage_scan.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/directory_reader.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

// Binary gigabytes: 64 GB becomes 68,719,476,736 bytes, not 64,000,000,000.
constexpr std::int64_t kBytesPerGB = 1ll << 30;
// Bounds a size read from a config file. At this limit the product is 2^44 bytes, far inside a
// signed 64-bit value, while an unbounded size could overflow the multiplication.
constexpr std::uint64_t kLargestCountedDiskGB = 16384;

// The limit is applied before the cast, so a huge unsigned size can't turn negative: 20,000 GB
// counts as 16,384 GB.
std::int64_t capacityBytes(std::uint64_t sizeGB)
{
    return static_cast<std::int64_t>(std::min(sizeGB, kLargestCountedDiskGB)) * kBytesPerGB;
}

// A missing file and one that doesn't parse give the same empty result; the bundle then counts at
// its plain file lengths.
std::optional<VMConfig> readConfig(const fs::path& file)
{
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return std::nullopt;
    try {
        return readVMConfigJSON(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A VM or template bundle: its own files without "snapshots", each ASIF disk
// at its capacity, and the snapshot folders apart.
StorageEntry::Sizes measureBundleFolder(const fs::path& bundle)
{
    StorageEntry::Sizes sizes;
    // The name is left out only directly under the bundle, because measureTree doesn't pass it on
    // to subfolders.
    StorageScan::Usage main = StorageScan::measureTree(bundle, std::string("snapshots"));
    // Only the apparent size is corrected. Allocated and private bytes stay what the files hold on
    // disk.
    if (const auto config = readConfig(bundle / "config.json"))
        main.apparent += StorageScan::asifCapacityAdjustment(*config, bundle);
    sizes.apparentBytes = main.apparent;
    sizes.allocatedBytes = main.allocated;
    sizes.privateBytes = main.privateBytes;

    std::error_code error;
    // A bundle without a readable snapshots folder keeps its main sizes, and its snapshot values
    // stay zero.
    fs::directory_iterator items(bundle / "snapshots", error);
    if (error) return sizes;
    for (auto it = items; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        // Cancelling keeps what was added so far, so a cancelled measurement is a partial sum.
        if (dispatch::isCancelled()) break;
        const fs::path& item = it->path();
        const std::string name = item.filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code typeError;
        // The link itself is examined, so a symbolic link to a folder isn't measured as a
        // snapshot.
        if (!fs::is_directory(it->symlink_status(typeError)) || typeError) continue;
        if (item.extension() == ".tmp") continue;
        const StorageScan::Usage snapshot = StorageScan::measureTree(item, std::nullopt);
        // The capacity comes from the snapshot's own record, not from the bundle's present config,
        // so a disk resized since then still counts at its captured size.
        sizes.snapshotApparentBytes += snapshot.apparent + StorageScan::snapshotCapacityAdjustment(item);
        sizes.snapshotAllocatedBytes += snapshot.allocated;
        sizes.snapshotPrivateBytes += snapshot.privateBytes;
    }
    return sizes;
}

}  // namespace

StorageEntry::Sizes StorageScan::measureBundle(const StorageEntry& entry)
{
    StorageEntry::Sizes sizes;
    const auto mainOnly = [&sizes](const Usage& usage) {
        sizes.apparentBytes = usage.apparent;
        sizes.allocatedBytes = usage.allocated;
        sizes.privateBytes = usage.privateBytes;
    };
    switch (entry.kind) {
    case StorageEntry::Kind::vm:
    case StorageEntry::Kind::templateBundle: return measureBundleFolder(entry.url);
    // No config is read here, so disks count at their file length, and snapshots fall into the
    // main values.
    case StorageEntry::Kind::damaged: mainOnly(measureTree(entry.url, std::nullopt)); break;
    case StorageEntry::Kind::other:
        mainOnly(entry.isDirectory ? measureTree(entry.url, std::nullopt) : measureFile(entry.url));
        break;
    case StorageEntry::Kind::templatesFolder:
        // Nothing is read from disk: the sums come from sizes already stored in the children,
        // which must therefore be measured first. Children without sizes are skipped.
        if (entry.children)
            for (const auto& child : *entry.children) {
                if (!child.sizes) continue;
                sizes.apparentBytes += child.sizes->apparentBytes;
                sizes.allocatedBytes += child.sizes->allocatedBytes;
                sizes.privateBytes += child.sizes->privateBytes;
                sizes.snapshotApparentBytes += child.sizes->snapshotApparentBytes;
                sizes.snapshotAllocatedBytes += child.sizes->snapshotAllocatedBytes;
                sizes.snapshotPrivateBytes += child.sizes->snapshotPrivateBytes;
            }
        break;
    }
    return sizes;
}

// Reads the folder in batches and recurses into subfolders afterwards. A folder that can't be
// opened counts as zero.
StorageScan::Usage StorageScan::measureTree(const fs::path& folder, const std::optional<std::string>& leaveOut)
{
    // The folder stays open, with its buffer, while its subfolders are
    // measured: one descriptor and one buffer per level of depth.
    auto reader = platform::DirectoryReader::open(folder);
    if (!reader) return {};
    if (dispatch::isCancelled()) return {};
    Usage totals;
    std::vector<fs::path> subfolders;
    for (;;) {
        auto batch = reader->nextBatch();
        // Drops the totals gathered so far and counts the whole folder again the slower way, so
        // items of earlier batches aren't counted twice.
        if (!batch) return measureTreeByEnumeration(folder, leaveOut);
        if (batch->empty()) break;
        for (const auto& item : *batch) {
            switch (item.type) {
            case platform::DirectoryItem::Type::regularFile:
                totals.apparent += item.apparentBytes;
                totals.allocated += item.allocatedBytes;
                // Without a known private size, all allocated bytes count as private.
                totals.privateBytes += item.privateBytes.value_or(item.allocatedBytes);
                break;
            case platform::DirectoryItem::Type::directory:
                // An empty leaveOut equals no name, so nothing is skipped then. Only folders are
                // compared; a regular file of that name was already counted above.
                if (item.name != leaveOut) subfolders.push_back(folder / item.name);
                break;
            case platform::DirectoryItem::Type::other: break;
            }
        }
        if (dispatch::isCancelled()) return totals;
    }
    for (const auto& subfolder : subfolders) {
        if (dispatch::isCancelled()) break;
        totals += measureTree(subfolder, std::nullopt);
    }
    return totals;
}

// Gives measureTree's totals through the standard iterator, with one stat call per item instead of
// batches.
StorageScan::Usage StorageScan::measureTreeByEnumeration(const fs::path& folder,
                                                         const std::optional<std::string>& leaveOut)
{
    std::error_code error;
    // An unreadable subfolder is passed over instead of ending the walk. Links to folders aren't
    // followed by default.
    fs::recursive_directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return {};
    const std::optional<fs::path> leftOut = leaveOut ? std::optional<fs::path>(folder / *leaveOut) : std::nullopt;
    Usage totals;
    for (auto it = items; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (dispatch::isCancelled()) return totals;
        // Compares the path whatever the item's type, so a file of that name is left out too,
        // unlike in the bulk read. Recursion must be turned off before the iterator advances.
        if (leftOut && it->path() == *leftOut) {
            it.disable_recursion_pending();
            continue;
        }
        // Folders and links come through here as well and add zero.
        totals += measureFile(it->path());
    }
    return totals;
}

StorageScan::Usage StorageScan::measureFile(const fs::path& file)
{
    struct stat info {};
    // lstat doesn't follow links, so a symbolic link counts as zero, not as its target.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    Usage usage;
    usage.apparent = static_cast<std::int64_t>(info.st_size);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    usage.allocated = static_cast<std::int64_t>(info.st_blocks) * 512;
    usage.privateBytes = privateSize(file).value_or(usage.allocated);
    return usage;
}

std::optional<std::int64_t> StorageScan::privateSize(const fs::path& file)
{
    const auto size = platform::privateFileSize(file);
    if (!size) return std::nullopt;
    return static_cast<std::int64_t>(*size);
}

// Returns what to add to a total that already contains the disk files' lengths: capacity minus
// length for each ASIF disk. A 64 GB disk in a 3,000,000,000 byte file gives 65,719,476,736.
std::int64_t StorageScan::asifCapacityAdjustment(const VMConfig& config, const fs::path& folder)
{
    std::string bootDisk;
    // With layers, the overlay stands for the boot disk and takes the capacity; its base files
    // keep their lengths.
    if (config.bootDiskLayers && !config.bootDiskLayers->overlayFileName.empty())
        bootDisk = config.bootDiskLayers->overlayFileName;
    else
        bootDisk = config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img";
    std::int64_t adjustment = 0;
    std::error_code error;
    // A missing file adds nothing, since the total holds no length to replace. The format comes
    // from the config, not from the file's extension.
    if (config.diskFormat == DiskFormat::asif && fs::exists(folder / bootDisk, error))
        adjustment = capacityBytes(config.diskSizeGB) - measureFile(folder / bootDisk).apparent;
    for (const auto& disk : config.additionalDisks) {
        if (disk.format != DiskFormat::asif || !fs::exists(folder / disk.fileName, error)) continue;
        adjustment += capacityBytes(disk.sizeGB) - measureFile(folder / disk.fileName).apparent;
    }
    return adjustment;
}

std::int64_t StorageScan::snapshotCapacityAdjustment(const fs::path& snapshotFolder)
{
    const auto bytes = platform::tryReadFile(snapshotFolder / "meta.json");
    if (!bytes) return 0;
    // With exceptions off, broken JSON comes back as a discarded value. Each unusable record gives
    // 0, which leaves the snapshot at its file lengths.
    const Json meta = Json::parse(*bytes, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) return 0;
    const auto captured = meta.find("capturedConfig");
    if (captured == meta.end() || !captured->is_object()) return 0;
    try {
        // The config reader takes text, so the nested object is written out again. Disks are
        // looked up in the snapshot's folder, not in the bundle.
        return asifCapacityAdjustment(readVMConfigJSON(captured->dump()), snapshotFolder);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace corvane::app
