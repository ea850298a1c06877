/*
 * Checks a list of interface names and stores it as a file only root can change, throwing a
 * platform::Error with a sentence for the caller when it can't. The names are turned into the
 * file's text first, then the folder is made or checked, and last the file is written, so a
 * refused list or folder leaves the stored list as it was.
 */
#include "adminhelper/helper_bridged_interfaces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "adminhelper/helper_log.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/netconfig/bridged_interfaces.h"

namespace corvane::HelperBridgedInterfaces {

namespace fs = std::filesystem;

namespace {

platform::Error refusal(std::string description)
{
    return platform::Error("com.halvorn.corvane.adminhelper.HelperBridgedInterfaces", 1, std::move(description));
}

// The list's folder, made root's and 0755 when missing; an existing one that
// is a link or isn't root's is refused rather than written through.
void prepareFolder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw refusal("The folder " + folder.string() + " can't be made: " + error.message() + ".");
    // lstat doesn't follow a link, so a link to a folder fails S_ISDIR. The mask 022 is write
    // access for group and others: 0755 passes, while 0775 leaves 020 and is refused.
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0)
        throw refusal("The folder " + folder.string() + " isn't root's alone, so the bridged interfaces can't be kept in it: "
                      "make it a folder only root may change, then try again.");
}

}  // namespace

void set(const std::vector<std::string>& names)
{
    const auto text = netconfig::bridgedInterfacesText(names);
    if (!text)
        throw refusal("The bridged interfaces must be at most " + std::to_string(netconfig::kMaxBridgedInterfaces) +
                      " interface names of this machine: pick them again in the network settings.");
    const fs::path file = netconfig::bridgedInterfacesFile();
    if (names.empty()) {
        std::error_code error;
        fs::remove(file, error);
        adminhelper::helperLog("Bridged interfaces: none allowed.");
        return;
    }
    prepareFolder(file.parent_path());
    // Replaced in one step, so a reader finds the old list or the new one, not a part.
    platform::writeFileAtomically(file, *text, 0644);
    std::string listed;
    for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
    adminhelper::helperLog("Bridged interfaces allowed: " + listed + ".");
}

}  // namespace corvane::HelperBridgedInterfaces
