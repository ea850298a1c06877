// The runner's view of VM bundles: where each file of a bundle lies, and the
// file work the runtime hands over (listing VMs, saved state and its
// companions, the saved-state manifest, snapshot staging).
//
// The path operations only compute paths and may be called anywhere. The
// others touch files and block; callers run them one at a time on the
// store's serial queue, never on the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "models/config/vm_config.h"

namespace corvane::runtime {

namespace bundle_files {
inline constexpr const char* kConfig = "config.json";
inline constexpr const char* kRawDisk = "disk.img";
inline constexpr const char* kASIFDisk = "disk.asif";
inline constexpr const char* kAuxiliaryStorage = "aux.bin";
inline constexpr const char* kHardwareModel = "hardwareModel.bin";
inline constexpr const char* kEFIVariables = "efi-vars.bin";
inline constexpr const char* kMachineIdentifier = "machineId.bin";
inline constexpr const char* kConsoleLog = "console.log";
inline constexpr const char* kConsoleLogPrevious = "console.log.1";
inline constexpr const char* kSavedState = "state.vzsave";
inline constexpr const char* kSavedStatePartial = "state.vzsave.partial";
// A restored state moved aside while its guest starts running again.
inline constexpr const char* kRestoredState = "state.vzsave.restored";
inline constexpr const char* kSavedConfig = "state.config.json";
inline constexpr const char* kSavedManifest = "state.manifest.json";
inline constexpr const char* kSavedScreenshot = "state.screenshot.png";
inline constexpr const char* kRestoreFailure = "state.restore-failed.json";
inline constexpr const char* kSnapshots = "snapshots";
inline constexpr const char* kSnapshotMeta = "meta.json";
inline constexpr const char* kSnapshotScreenshot = "screenshot.png";
inline constexpr const char* kSecrets = ".secrets";
}  // namespace bundle_files

// The store's JSON form of a record: pretty-printed, keys sorted, dates
// ISO 8601 with milliseconds and Z.
std::string writeStoreJSON(const Json& json);

class VMStore {
public:
    struct Pinned {
        UUID id;
        std::filesystem::path directory;
    };

    // The root is `root`, else the pinned folder's parent, else the default
    // storage location. Creates the root; throws the file system's error.
    explicit VMStore(std::optional<std::filesystem::path> root,
                     std::optional<Pinned> pinned = std::nullopt);

    const std::filesystem::path& rootURL() const { return root_; }

    std::filesystem::path bundleDirectory(const VMConfig& config) const;
    std::filesystem::path fileURL(const VMConfig& config, const char* name) const;
    std::filesystem::path diskURL(const VMConfig& config) const;
    std::filesystem::path auxiliaryStorageURL(const VMConfig& config) const;
    std::filesystem::path hardwareModelURL(const VMConfig& config) const;
    std::filesystem::path savedStateURL(const VMConfig& config) const;
    std::filesystem::path savedScreenshotURL(const VMConfig& config) const;
    std::filesystem::path savedConfigURL(const VMConfig& config) const;
    std::filesystem::path savedManifestURL(const VMConfig& config) const;
    std::filesystem::path restoreFailureURL(const VMConfig& config) const;
    std::filesystem::path snapshotDirectory(const VMConfig& config, const UUID& snapshotID) const;
    std::filesystem::path snapshotStagingDirectory(const VMConfig& config,
                                                   const UUID& snapshotID) const;
    // The boot disk's file name as manifests and snapshots name it: the
    // overlay of a layered boot disk, else disk.img or disk.asif.
    static std::string bootDiskFileName(const VMConfig& config);

    // The ".corvane" folders under the root whose config.json reads, oldest
    // first. A config.json that does not decode is logged and skipped; one
    // that exists and cannot be read fails the whole listing.
    std::vector<VMConfig> listVMs() const;

    // Whether state.vzsave exists; deletes a leftover state.vzsave.partial.
    bool hasSavedState(const VMConfig& config) const;
    // Deletes the saved state and its companions; the state file, picture
    // and configuration must go (a failure throws), the rest is best effort.
    void removeSavedState(const VMConfig& config) const;
    // Writes state.manifest.json into `directory`, from the sizes of the
    // files in the VM's bundle. `hostBuild` and `corvaneBuild` are the
    // texts of the running host and product.
    void writeSavedStateManifest(const VMConfig& config, const std::filesystem::path& directory,
                                 const std::string& hostBuild,
                                 const std::string& corvaneBuild) const;
    void clearRestoreFailure(const VMConfig& config) const;

    void prepareSnapshotStaging(const VMConfig& config, const UUID& snapshotID) const;
    // Fills the staging folder with copies of the VM's files. `cancelled` is
    // asked at each cancellation point; when it answers true, or a copy
    // fails, the staging folder is deleted and the operation throws
    // (a cancellation throws SnapshotCancelled).
    void captureSnapshotFiles(const VMConfig& config, bool includesMemoryState,
                              const UUID& snapshotID,
                              const std::optional<std::filesystem::path>& savedStateURL,
                              const std::function<bool()>& cancelled, const std::string& hostBuild,
                              const std::string& corvaneBuild) const;

    // A copy to a path that must not exist yet, keeping holes of sparse disks.
    static void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);
    // The allocated bytes of everything below `folder`; 0 when it can't be read.
    static std::uint64_t allocatedSize(const std::filesystem::path& folder);

private:
    std::filesystem::path root_;
    std::optional<Pinned> pinned_;
};

// The error a cancelled snapshot copy ends with.
class SnapshotCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The snapshot was cancelled."; }
};

}  // namespace corvane::runtime
