/*
 * Writes and removes one small resolver file per zone, using a marker phrase in the text to tell
 * its own files from others. Both operations walk the same zone list and stop at the first file
 * error, so zones handled before it keep their change.
 */
#include "adminhelper/resolver_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "adminhelper/helper_log.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::adminhelper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZones[] = {"tarn", "corvane"};
// resolverFileText must keep this phrase in its text, or later installs and removals would take
// the helper's own files for foreign ones.
constexpr std::string_view kMarker = "Installed by Corvane";

// Messages show this plain path, while file operations use filePath, which goes through
// platform::systemPath.
std::string shownPath(std::string_view zone) { return "/etc/resolver/" + std::string(zone); }
fs::path filePath(std::string_view zone) { return platform::systemPath(shownPath(zone)); }

}  // namespace

std::string resolverFileText(std::string_view zone) {
    return "# Installed by Corvane: <vm>." + std::string(zone) +
           " names resolve to its VMs.\nnameserver 127.0.0.1\nport 5380\ntimeout 2\n";
}

void installResolverFiles() {
    const fs::path folder = platform::systemPath("/etc/resolver");
    // Only a folder made here gets its mode set, since the umask can narrow what
    // create_directories gives; an existing folder keeps its own.
    if (!fs::exists(folder)) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw platform::FileError::fromErrno(error.value(), folder, "create");
        ::chmod(folder.c_str(), 0755);
    }
    for (std::string_view zone : kZones) {
        const std::string text = resolverFileText(zone);
        const auto existing = platform::tryReadFile(filePath(zone));
        if (existing && *existing == text) continue;
        // A marked file with different text passes this test and is rewritten, which is how older
        // content gets updated.
        if (existing && repairedUTF8(*existing).find(kMarker) == std::string::npos) {
            helperLog("Left " + shownPath(zone) + " alone: it wasn't installed by Corvane.");
            continue;
        }
        platform::writeFileAtomically(filePath(zone), text, 0644);
        if (::chmod(filePath(zone).c_str(), 0644) != 0)
            throw platform::FileError::fromErrno(errno, filePath(zone), "set the permissions of");
        helperLog("Installed " + shownPath(zone) + ".");
    }
}

void removeResolverFiles() {
    for (std::string_view zone : kZones) {
        const auto existing = platform::tryReadFile(filePath(zone));
        if (!existing || repairedUTF8(*existing).find(kMarker) == std::string::npos) continue;
        std::error_code error;
        // remove answers false without an error when the file has vanished since it was read, and
        // that counts as done.
        if (!fs::remove(filePath(zone), error) && error)
            throw platform::FileError::fromErrno(error.value(), filePath(zone), "remove");
        helperLog("Removed " + shownPath(zone) + ".");
    }
}

}  // namespace corvane::adminhelper
