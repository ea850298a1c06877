/*
 * Decides whether a user may have a VM bridged to a host interface: null lets it go ahead, a text
 * is the refusal to show. The interface must first be on the administrator's list; then one of the
 * user's own VM configurations must name it. That second search walks the storage folders under
 * the user's file system ids, opens without following links, and looks each path up in a mount
 * table read beforehand. Files that can't be opened or parsed are passed over, so they never count
 * as a match.
 */
#include "platform/tools/vmnetd/bridging_leave.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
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
// This bound counts names that pass the bundle suffix test, the next one all directory entries.
// Going over either ends that folder's scan, and the search moves to the next folder.
constexpr std::size_t kMaxBundlesAFolder = 1024;
constexpr std::size_t kMaxEntriesAFolder = 16384;
constexpr off_t kMaxDocumentBytes = 1 << 20;

// The file system's ids of this (single-threaded) daemon set to the user's
// while it reads the user's files, root's again after.
class AsUser {
public:
    // Moving the file system uid from 0 to another user also takes the override capabilities for
    // files out of effect, so the kernel checks permissions as it would for that user.
    AsUser(uid_t uid, gid_t gid)
    {
        ::setfsgid(gid);
        ::setfsuid(uid);
    }
    // Sets 0 rather than the ids found at construction, so these guards must not be nested: the
    // inner one's end would end the outer one too.
    ~AsUser()
    {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // A copy's destructor would bring root's ids back while the original is still in scope.
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
};

// Opens without following any link on the way (nor /proc's magic ones).
UniqueFd openNoLinks(int at, const std::string& path, std::uint64_t flags)
{
    open_how how{};
    // O_NOFOLLOW covers just the last path component; the resolve flags below refuse links in the
    // folders before it as well.
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how)));
}

// A regular file of the user's, whole, at most kMaxDocumentBytes.
std::optional<Json> documentOf(int at, const std::string& path, uid_t uid)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name. The checks that
    // follow use the open descriptor, so replacing the path meanwhile doesn't change which file
    // they describe.
    UniqueFd fd = openNoLinks(at, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid || info.st_size > kMaxDocumentBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // The size from fstat is the limit: a file that grows is cut there, and one that shrinks or
    // fails midway leaves a shorter text that still has to parse as JSON.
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

// A missing key and a value that isn't a string both give the empty text.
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
    // The boolean counts only when the mode is absent or empty: {"bridgedNetworking": true,
    // "bridgedInterface": "eth0"} matches eth0, but adding "primaryNetworkMode": "nat" makes the
    // primary NIC not match. Modes compare without regard to case, interface names exactly.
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

// A mount point's text in the mount table: "\040" for a blank, and so on.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // Three octal digits make one byte: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. The
            // skip of 3 plus the loop's own step passes all four characters.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether the daemon may read there: not on a file system a user's program
// serves.
class Mounts {
public:
    Mounts() : table_(platform::tryReadFile("/proc/self/mountinfo", 16 << 20).value_or("")) {}
    bool readable(const std::string& path) const
    {
        const std::string type = mountFilesystemType(table_, path);
        // The prefix needs its dot: "fuse.sshfs" is refused, while "fusectl", the kernel's own
        // control file system, is not. Reads from a served file system wait on the user's program
        // and could stall this single-threaded daemon.
        return !(type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0);
    }

private:
    std::string table_;
};

// The user's storage folders: "VMs" in the home folder, then those the
// user's location registry names (absolute paths only).
std::vector<std::string> storageFolders(const std::string& home, uid_t uid, const Mounts& mounts)
{
    std::vector<std::string> folders = {(fs::path(home) / "VMs").string()};
    const std::string registryFile = (fs::path(home) / "Library/Application Support/Corvane/locations.json").string();
    if (!mounts.readable(registryFile)) return folders;
    if (auto registry = documentOf(AT_FDCWD, (fs::path(home) / "Library/Application Support/Corvane/locations.json").string(), uid)) {
        const auto locations = registry->is_object() ? registry->find("locations") : registry->end();
        if (registry->is_object() && locations != registry->end() && locations->is_array()) {
            for (const auto& location : *locations) {
                if (!location.is_object()) continue;
                const std::string path = textAt(location, "path");
                if (path.empty() || path.front() != '/') continue;
                // Compares texts as written, so "/a" and "/a/" are two folders. The limit below
                // includes the home folder's entry, leaving room for 15 others.
                if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
                if (folders.size() >= kMaxFolders) break;
            }
        }
    }
    return folders;
}

}  // namespace

// The longest mount point holding the path wins. With "/" as ext4 and "/home/a/VMs" as fuse.sshfs,
// "/home/a/VMs/x.corvane" matches both, with lengths 1 and 11, and gives "fuse.sshfs". The result
// is empty when no line matches.
std::string mountFilesystemType(const std::string& mountTable, const std::string& path)
{
    // Normalizing is purely textual, so the file system being asked about isn't touched.
    const std::string wanted = fs::path(path).lexically_normal().string();
    std::size_t best = 0;
    std::string type;
    std::size_t start = 0;
    while (start < mountTable.size()) {
        std::size_t end = mountTable.find('\n', start);
        if (end == std::string::npos) end = mountTable.size();
        const std::string line = mountTable.substr(start, end - start);
        start = end + 1;
        // "<id> <parent> <major:minor> <root> <mount point> <options> [<tags>...] - <type> <source> <options>"
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t next = line.find(' ', at);
            fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
            if (next == std::string::npos) break;
            at = next + 1;
        }
        // The number of tags varies, so the type is found from the "-" separator and not by a
        // fixed index.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string point = unescaped(fields[4]);
        // The character after the prefix must be a slash, or "/home/ab" would count as lying under
        // "/home/a". The root needs its own case because its slash is already part of the prefix.
        const bool holds = point == "/" || wanted == point || (wanted.rfind(point, 0) == 0 && wanted.size() > point.size() && wanted[point.size()] == '/');
        // Of equal mount points the later one (mounted over) counts.
        if (holds && point.size() >= best) {
            best = point.size();
            type = *(dash + 1);
        }
    }
    return type;
}

bool userHasVMBridgedTo(uid_t uid, const std::string& interface)
{
    const auto account = netconfig::userAccount(uid);
    if (!account || account->home.empty() || account->home.front() != '/') return false;
    const Mounts mounts;
    // Lasts until the function returns, so the folder and configuration opens below all run with
    // the user's ids.
    AsUser as(uid, account->primaryGroup);
    for (const auto& folder : storageFolders(account->home, uid, mounts)) {
        // Must come before the open, which would itself already call on the program serving the
        // file system.
        if (!mounts.readable(folder)) continue;
        UniqueFd directory = openNoLinks(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
        if (!directory) continue;
        // The listing gets a descriptor of its own; `directory` stays for openat2.
        UniqueFd listed(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
        if (!listed) continue;
        // On success the stream owns the descriptor and closedir closes it, hence the release
        // below; on failure `listed` still closes it.
        DIR* entries = ::fdopendir(listed.get());
        if (entries == nullptr) continue;
        (void)listed.release();
        std::size_t seen = 0, read = 0;
        bool found = false;
        while (const dirent* entry = ::readdir(entries)) {
            if (++read > kMaxEntriesAFolder) break;
            const std::string name = entry->d_name;
            // The suffix has 8 characters, so a name that is nothing but ".corvane" is skipped.
            if (name.size() <= 8 || !name.ends_with(".corvane")) continue;
            if (++seen > kMaxBundlesAFolder) break;
            // A bundle may be a mount point of its own.
            if (!mounts.readable((fs::path(folder) / name).string())) continue;
            // Opened relative to the folder's descriptor, so renaming the folder during the scan
            // can't lead elsewhere. A match leaves the loop by a flag instead of returning, so
            // that closedir still runs.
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
    // Root passes without either check.
    if (uid == 0) return std::nullopt;
    const auto allowed = netconfig::readBridgedInterfaces();
    if (allowed.distrusted)
        platform::systemLog("com.halvorn.corvane.vmnetd", "fabric", platform::LogLevel::warning,
                            "The bridged interfaces' list isn't taken: " + *allowed.distrusted + ".");
    // Asked before the user's files, so an interface that isn't listed costs no folder scan.
    if (std::find(allowed.names.begin(), allowed.names.end(), interface) == allowed.names.end())
        return "Only an administrator of this machine can allow VMs to be bridged to " + interface +
               ", in Corvane's network settings.";
    if (!userHasVMBridgedTo(uid, interface))
        return "None of this user's VMs is set to be bridged to " + interface +
               ": pick it in the VM's network settings, then start the VM again.";
    return std::nullopt;
}

}  // namespace corvane::vmnetd
