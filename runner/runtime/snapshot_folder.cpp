/*
 * Completes a staged snapshot and swaps it into place by renaming, so the final name never shows a
 * half-written folder. The order matters: picture, measurement, meta.json, then the renames.
 */
#include "runner/runtime/snapshot_folder.h"

#include <cstdio>
#include <system_error>

#include "platform/foundation/files.h"

namespace corvane::runtime {

namespace fs = std::filesystem;

Snapshot finishSnapshotFolder(const VMStore& store, const VMConfig& config, Snapshot snapshot,
                              const std::optional<std::string>& screenshotPNG) {
    const fs::path staging = store.snapshotStagingDirectory(config, snapshot.id);
    const fs::path final = store.snapshotDirectory(config, snapshot.id);
    const fs::path aside = final.string() + ".old";
    std::error_code ignored;
    try {
        if (screenshotPNG)
            platform::writeFileAtomically(staging / bundle_files::kSnapshotScreenshot, *screenshotPNG);
        // Measured before meta.json exists, because that file has to contain the result.
        snapshot.sizeBytes = VMStore::allocatedSize(staging);
        snapshot.privateSizeBytes.reset();
        platform::writeFileAtomically(staging / bundle_files::kSnapshotMeta,
                                      writeSnapshotMetaJSON(snapshot));
        // A leftover aside folder with content would make the rename onto it fail.
        fs::remove_all(aside, ignored);
        const bool hadOld = fs::exists(final);
        if (hadOld && ::rename(final.c_str(), aside.c_str()) != 0)
            throw platform::FileError::fromErrno(errno, final, "move");
        if (::rename(staging.c_str(), final.c_str()) != 0) {
            // The rename back may overwrite errno, so the first failure's code is kept for the
            // error.
            const int code = errno;
            if (hadOld) ::rename(aside.c_str(), final.c_str());
            throw platform::FileError::fromErrno(code, staging, "move");
        }
        fs::remove_all(aside, ignored);
        platform::syncDirectory(final.parent_path());
    } catch (...) {
        // Cleanup errors are ignored so that the original exception is the one rethrown.
        fs::remove_all(staging, ignored);
        throw;
    }
    return snapshot;
}

}  // namespace corvane::runtime
