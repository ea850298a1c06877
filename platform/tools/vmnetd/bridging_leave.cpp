#include "platform/tools/vmnetd/bridging_leave.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/unique_fd.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::vmnetd {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Bounds of what one question reads of a user's files.
constexpr std::size_t kMaxFolders = 16;
constexpr std::size_t kMaxBundlesAFolder = 1024;
constexpr off_t kMaxDocumentBytes = 1 << 20;

// The file system's ids of this (single-threaded) daemon set to the user's
// while it reads the user's files, root's again after.
class AsUser {
public:
    AsUser(uid_t uid, gid_t gid)
    {
        ::setfsgid(gid);
        ::setfsuid(uid);
    }
    ~AsUser()
    {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
};

// Opens without following any link on the way (nor /proc's magic ones).
UniqueFd openNoLinks(int at, const std::string& path, std::uint64_t flags)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how)));
}

// A regular file of the user's, whole, at most kMaxDocumentBytes.
std::optional<Json> documentOf(int at, const std::string& path, uid_t uid)
{
    UniqueFd fd = openNoLinks(at, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid || info.st_size > kMaxDocumentBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    Json document;
    if (readJSON(text, document) != JSONReading::read) return std::nullopt;
    return document;
}

std::string textAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether a VM configuration has a NIC set to be bridged to the interface:
// its primary one (the mode's older spellings read as the configuration's
// own reader reads them) or one of its additional ones.
bool namesBridged(const Json& config, const std::string& interface)
{
    if (!config.is_object()) return false;
    const auto bridged = [](const std::string& mode) { return platform::lowercased(mode) == "bridged"; };
    std::string primary = textAt(config, "primaryNetworkMode");
    if (primary.empty()) {
        const auto flag = config.find("bridgedNetworking");
        if (flag != config.end() && flag->is_boolean() && flag->get<bool>()) primary = "bridged";
    }
    if (bridged(primary) && textAt(config, "bridgedInterface") == interface) return true;
    const auto nics = config.find("additionalNICs");
    if (nics == config.end() || !nics->is_array()) return false;
    return std::any_of(nics->begin(), nics->end(), [&](const Json& nic) {
        return nic.is_object() && bridged(textAt(nic, "mode")) && textAt(nic, "bridgedInterface") == interface;
    });
}

// The user's storage folders: "VMs" in the home folder, then those the
// user's location registry names (absolute paths only).
std::vector<std::string> storageFolders(const std::string& home, uid_t uid)
{
    std::vector<std::string> folders = {(fs::path(home) / "VMs").string()};
    if (auto registry = documentOf(AT_FDCWD, (fs::path(home) / "Library/Application Support/Corvane/locations.json").string(), uid)) {
        const auto locations = registry->is_object() ? registry->find("locations") : registry->end();
        if (registry->is_object() && locations != registry->end() && locations->is_array()) {
            for (const auto& location : *locations) {
                if (!location.is_object()) continue;
                const std::string path = textAt(location, "path");
                if (path.empty() || path.front() != '/') continue;
                if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
                if (folders.size() >= kMaxFolders) break;
            }
        }
    }
    return folders;
}

}  // namespace

bool userHasVMBridgedTo(uid_t uid, const std::string& interface)
{
    const auto account = netconfig::userAccount(uid);
    if (!account || account->home.empty() || account->home.front() != '/') return false;
    AsUser as(uid, account->primaryGroup);
    for (const auto& folder : storageFolders(account->home, uid)) {
        UniqueFd directory = openNoLinks(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
        if (!directory) continue;
        // The listing gets a descriptor of its own; `directory` stays for openat2.
        UniqueFd listed(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
        if (!listed) continue;
        DIR* entries = ::fdopendir(listed.get());
        if (entries == nullptr) continue;
        (void)listed.release();
        std::size_t seen = 0;
        bool found = false;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name.size() <= 8 || !name.ends_with(".corvane")) continue;
            if (++seen > kMaxBundlesAFolder) break;
            if (auto config = documentOf(directory.get(), name + "/config.json", uid); config && namesBridged(*config, interface)) {
                found = true;
                break;
            }
        }
        ::closedir(entries);
        if (found) return true;
    }
    return false;
}

std::optional<std::string> bridgingRefusal(uid_t uid, const std::string& interface)
{
    if (uid == 0) return std::nullopt;
    const auto allowed = netconfig::readBridgedInterfaces();
    if (allowed.distrusted)
        platform::systemLog("com.halvorn.corvane.vmnetd", "fabric", platform::LogLevel::warning,
                            "The bridged interfaces' list isn't taken: " + *allowed.distrusted + ".");
    if (std::find(allowed.names.begin(), allowed.names.end(), interface) == allowed.names.end())
        return "Only an administrator of this machine can allow VMs to be bridged to " + interface +
               ", in Corvane's network settings.";
    if (!userHasVMBridgedTo(uid, interface))
        return "None of this user's VMs is set to be bridged to " + interface +
               ": pick it in the VM's network settings, then start the VM again.";
    return std::nullopt;
}

}  // namespace corvane::vmnetd
