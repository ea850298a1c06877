/*
 * Empties the legacy installer folder into the default one, item by item, while the relocation
 * gate holds fetches back. relocateInstallerCache picks the thread: the caller's when both folders
 * are known to share a volume, else the global queue. moveInstallers walks the folder and sums up,
 * and moveInstallerItem settles each item by dropping, renaming or copying it. A failed item is
 * counted and stays where it was, so a later run can try it again.
 */
#include "service/images/installer_relocation.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/file_metadata.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "service/core/rotating_file_log.h"
#include "service/images/image_fetch.h"
#include "service/images/installer_cache.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Every name in the folder, hidden ones too; none when it can't be listed.
std::vector<std::string> allNames(const fs::path& folder) {
    // The names are collected in full before the caller moves anything, so the folder doesn't
    // change while it is being read.
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

// Removes the folder when it can be listed and holds nothing but ".DS_Store".
void removeFolderIfEmpty(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (const auto& entry : it)
        if (entry.path().filename() != ".DS_Store") return;
    // remove_all rather than remove, because a ".DS_Store" may still be inside.
    fs::remove_all(folder, error);
}

std::optional<std::uint64_t> sizeOf(const fs::path& item) {
    std::error_code error;
    const auto status = fs::symlink_status(item, error);
    if (error) return std::nullopt;
    // file_size is of no use for a folder, so a folder is measured by its allocated size. Links
    // are not followed when deciding which case applies.
    if (fs::is_directory(status)) return platform::allocatedSize(item);
    const auto size = fs::file_size(item, error);
    if (error) return std::nullopt;
    return size;
}

// Moves across volumes without ever leaving a part under the final name:
// the copy lands under a hidden name beside the destination and is renamed
// once whole.
void copyThenRename(const fs::path& source, const fs::path& destination) {
    // "A.ipsw" is copied as ".A.ipsw.moving-" plus eight random characters. The leading dot keeps
    // it out of lookups and listings, and the shared parent folder lets the final step be a plain
    // rename.
    std::string hiddenName = ".";
    hiddenName += destination.filename().string();
    hiddenName += ".moving-";
    hiddenName += UUID::random().string().substr(0, 8);
    const fs::path hidden = destination.parent_path() / hiddenName;
    platform::copyItem(source, hidden);
    std::error_code error;
    fs::rename(hidden, destination, error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(hidden, ignored);
        throw platform::FileError::fromErrno(error.value(), destination, "move the installer to");
    }
    // The source goes last, once the copy has its final name. A failure here is ignored: the next
    // run finds a copy of the same size at the destination and tries again to drop the source.
    fs::remove_all(source, error);
}

}  // namespace

fs::path legacyInstallerDirectory() { return platform::corvaneSupportDirectory() / "Installers"; }

void relocateInstallerCache() {
    const fs::path legacy = legacyInstallerDirectory();
    std::error_code error;
    if (!fs::exists(legacy, error)) return;
    const fs::path destination = defaultInstallerDirectory();
    const auto legacyVolume = platform::volumeIdentifier(legacy);
    const auto destinationVolume = platform::volumeIdentifier(destination);
    // An unknown volume counts as a different one, so the work goes to the background.
    // moveInstallerItem compares the volumes again for each item and may still rename.
    if (legacyVolume && destinationVolume && *legacyVolume == *destinationVolume) {
        installerRelocationGate().enter();
        moveInstallers(legacy, destination);
        installerRelocationGate().leave();
        return;
    }
    logService("Installer cache: " + destination.string() + " is on another volume; copying installers from " +
               legacy.string() + " in the background.");
    // The gate is closed before the job is posted. Closed inside the job, it would let through a
    // fetch that starts before the job does.
    installerRelocationGate().enter();
    // The paths are captured by value because this function returns before the job ends. The gate
    // is a counter, not a held mutex, so another thread may open it.
    dispatch::Queue::global().post([legacy, destination] {
        moveInstallers(legacy, destination);
        installerRelocationGate().leave();
    });
}

void moveInstallers(const fs::path& legacy, const fs::path& destination) {
    InstallerMoveCounts counts;
    for (const std::string& name : allNames(legacy)) {
        if (name == ".DS_Store") continue;
        // The downloads folder is merged item by item. Moved as one item, it would be weighed
        // against a folder of that name at the destination and could replace it whole.
        if (name == kDownloadsFolderName) {
            for (const std::string& inner : allNames(legacy / name))
                if (inner != ".DS_Store")
                    moveInstallerItem(legacy / name / inner, destination / name / inner, counts);
            // This must come before the legacy folder's own check, which an empty subfolder would
            // fail.
            removeDownloadsFolderIfEmpty(legacy);
            continue;
        }
        moveInstallerItem(legacy / name, destination / name, counts);
    }
    removeFolderIfEmpty(legacy);
    // Items dropped as duplicates are in neither count, so a run that only drops duplicates logs
    // nothing.
    if (counts.moved + counts.stayed >= 1) {
        std::string line = "Installer cache: moved " + std::to_string(counts.moved) + " item(s) from " +
                           legacy.string() + " to " + destination.string();
        if (counts.stayed >= 1) line += "; " + std::to_string(counts.stayed) + " stayed behind";
        logService(line + ".");
    }
}

void moveInstallerItem(const fs::path& source, const fs::path& destination, InstallerMoveCounts& counts) {
    std::error_code error;
    if (platform::itemExists(destination)) {
        // The copy already there wins only when it is whole: at the source's
        // size. Anything else (a copy cut short by an older build) is replaced.
        const auto there = sizeOf(destination);
        // The first test matters: two sizes that can't be read would compare equal and cost the
        // source.
        if (there && there == sizeOf(source)) {
            fs::remove_all(source, error);
            return;
        }
        fs::remove_all(destination, error);
    }
    try {
        // The parent must exist before its volume is asked for below; the destination itself isn't
        // there yet.
        fs::create_directories(destination.parent_path(), error);
        if (error)
            throw platform::FileError::fromErrno(error.value(), destination.parent_path(), "create the folder");
        const auto from = platform::volumeIdentifier(source);
        const auto to = platform::volumeIdentifier(destination.parent_path());
        if (from && to && *from == *to) {
            fs::rename(source, destination, error);
            // EXDEV can come back even when the volume ids match, for instance between two mounts
            // of one file system. It leads to a copy, while any other error leaves the item where
            // it is.
            if (error && error.value() != EXDEV)
                throw platform::FileError::fromErrno(error.value(), destination, "move the installer to");
            if (error) copyThenRename(source, destination);
        } else {
            copyThenRename(source, destination);
        }
        ++counts.moved;
    } catch (const std::exception& failure) {
        ++counts.stayed;
        logService("Installer cache: couldn't move " + source.filename().string() + " to " +
                   destination.parent_path().string() + ": " + platform::describeError(failure));
    }
}

}  // namespace corvane::service
