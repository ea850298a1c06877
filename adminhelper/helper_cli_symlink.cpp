/*
 * Creates and deletes the tool's links in /usr/local/bin, working through an open folder
 * descriptor rather than full paths. Both install and remove work out the tool's path, let
 * checkLinkFolder walk down from /usr, and hand the resulting descriptor to createLink and
 * removeLink. Those two replace or delete a name only when isOwnLink accepts its target. Refusals
 * are thrown as SymlinkError. The only state kept here is the executable override, guarded by its
 * mutex.
 */
#include "adminhelper/helper_cli_symlink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "adminhelper/helper_log.h"
#include "platform/foundation/folders.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::HelperCLISymlink {

namespace fs = std::filesystem;
using adminhelper::helperLog;
using platform::UniqueFd;

SymlinkError::SymlinkError(SymlinkErrorCode code, std::string description)
    : platform::Error(std::string(kSymlinkErrorDomain), static_cast<long>(code), std::move(description)) {}

SymlinkError SymlinkError::cliMissing(const std::string& path) {
    return SymlinkError(SymlinkErrorCode::cliMissing, "The bundled 'corvane' tool isn't at " + path + ".");
}

SymlinkError SymlinkError::failed(std::string message) {
    return SymlinkError(SymlinkErrorCode::failed, std::move(message));
}

namespace {

// O_NOFOLLOW and O_DIRECTORY make an open fail on a link or a plain file. Since the walk opens one
// name at a time, a link in place of "local" or "bin" is refused rather than followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kLinkFolder = "/usr/local/bin";
constexpr std::string_view kLinks[] = {"corvane", "tarn"};
constexpr std::string_view kLegacyLinks[] = {netconfig::kLegacyToolLongName, netconfig::kLegacyToolShortName};

std::mutex gExecutableLock;
fs::path gExecutableOverride;

std::string shown(std::string_view name) { return std::string(kLinkFolder) + "/" + std::string(name); }

std::string systemText(int error) { return std::strerror(error); }

// The target of a link in the folder; none when nothing is there or it is
// no link.
std::optional<std::string> linkTarget(int folder, std::string_view name) {
    char buffer[1024];
    // readlinkat writes no terminating zero, so the length has to come from n.
    const ssize_t n = ::readlinkat(folder, std::string(name).c_str(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return repairedUTF8(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool isOwnLink(const std::string& target, const fs::path& tool) {
    // The exact comparison also covers a tool whose path isAppToolLink doesn't recognise. It
    // compares text, so a differently spelled path to the same file doesn't match it.
    return netconfig::isAppToolLink(target) || target == tool.string();
}

// True when the owner is neither root nor an administrator, when everyone may write, or when a
// group other than root's or the administrators' may write. For a folder owned by root, mode 0755
// passes with any group, 0775 passes with group 0, and 0777 never passes.
bool unsafeFolder(const struct stat& status) {
    if (status.st_uid != 0 && !netconfig::userIsAdministrator(status.st_uid)) return true;
    if ((status.st_mode & S_IWOTH) != 0) return true;
    return (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && netconfig::administratorGroupID() != status.st_gid;
}

void createLink(std::string_view name, int folder, const fs::path& tool) {
    const std::string link = shown(name);
    struct stat status {};
    // Without AT_SYMLINK_NOFOLLOW a link whose target is gone would look absent, and symlinkat
    // below would then fail on the existing name.
    if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto target = S_ISLNK(status.st_mode) ? linkTarget(folder, name) : std::nullopt;
        // A plain file or folder has no target and is refused just like a foreign link.
        if (!target || !isOwnLink(*target, tool))
            throw SymlinkError::failed(link + " already exists and isn't a Corvane link. Move it aside, then try again.");
        ::unlinkat(folder, std::string(name).c_str(), 0);
    }
    // symlinkat never replaces an existing name, which is why the old link is deleted first. If
    // something else takes the name in between, this fails instead of overwriting it.
    if (::symlinkat(tool.c_str(), folder, std::string(name).c_str()) != 0)
        throw SymlinkError::failed("Could not link " + link + ": " + systemText(errno) + ".");
    helperLog("Linked " + link + " -> " + tool.string() + ".");
}

// A missing name or a plain file returns silently, and a foreign link is logged and kept. A failed
// unlink isn't reported to the caller either; remove looks at the names again afterwards.
void removeLink(std::string_view name, int folder, const fs::path& tool) {
    const auto target = linkTarget(folder, name);
    if (!target) return;
    const std::string link = shown(name);
    if (!isOwnLink(*target, tool)) {
        helperLog("Left " + link + " alone: it points at " + *target + ", not a Corvane bundle.");
        return;
    }
    if (::unlinkat(folder, std::string(name).c_str(), 0) == 0) helperLog("Removed " + link + ".");
}

}  // namespace

// Swaps the executable's file name for "corvane": /opt/app/helper gives /opt/app/corvane. An
// override, when set, takes the place of the running program.
fs::path toolPath() {
    fs::path executable;
    {
        std::lock_guard guard(gExecutableLock);
        executable = gExecutableOverride;
    }
    std::error_code error;
    if (executable.empty()) executable = fs::read_symlink("/proc/self/exe", error);
    if (executable.empty()) executable = "/proc/self/exe";
    // canonical sets the error afresh, so a failure left by read_symlink doesn't affect the choice
    // below. If resolving fails, the unresolved path is used.
    const fs::path resolved = fs::canonical(executable, error);
    return (error ? executable : resolved).parent_path() / "corvane";
}

// Each name is opened relative to the descriptor of the folder before it, so renaming a path
// during the walk can't swap a folder that was already opened.
std::optional<UniqueFd> checkLinkFolder(bool createMissing) {
    UniqueFd previous(::open(platform::systemPath("/usr").c_str(), kFolderFlags));
    if (previous.get() < 0) throw SymlinkError::failed("Could not open /usr.");
    std::string path = "/usr";
    for (const char* name : {"local", "bin"}) {
        path += "/";
        path += name;
        UniqueFd folder(::openat(previous.get(), name, kFolderFlags));
        // errno is saved at once because later calls may overwrite it.
        int failure = folder.get() < 0 ? errno : 0;
        bool created = false;
        if (folder.get() < 0 && failure == ENOENT) {
            if (!createMissing) return std::nullopt;
            // EEXIST means the folder appeared after the failed open; it is then opened and
            // checked like any other.
            if (::mkdirat(previous.get(), name, 0755) == 0 || errno == EEXIST) {
                created = true;
                folder.reset(::openat(previous.get(), name, kFolderFlags));
                failure = folder.get() < 0 ? errno : 0;
            } else {
                failure = errno;
            }
        }
        previous.reset();
        if (folder.get() < 0) {
            // A link gives ELOOP or ENOTDIR under these flags and a plain file gives ENOTDIR,
            // hence one message for both codes.
            if (failure == ELOOP || failure == ENOTDIR)
                throw SymlinkError::failed(path +
                                           " isn't a real folder (it's a link or a file), so Corvane won't link into it.");
            throw SymlinkError::failed("Could not open " + path + ": " + systemText(failure) + ".");
        }
        // mkdirat's mode is reduced by the umask: 077 would leave 0700, and other users couldn't
        // reach the links.
        if (created) ::fchmod(folder.get(), 0755);
        struct stat status {};
        // The status comes from the open descriptor, not the path, so it describes the very folder
        // the links go into.
        if (::fstat(folder.get(), &status) != 0 || unsafeFolder(status))
            throw SymlinkError::failed(path +
                                       " can be changed by someone who isn't an administrator, so Corvane won't link "
                                       "into it.");
        previous = std::move(folder);
    }
    return previous;
}

void install() {
    const fs::path tool = toolPath();
    if (::access(tool.c_str(), X_OK) != 0 || !fs::is_regular_file(tool)) throw SymlinkError::cliMissing(tool.string());
    if (const auto unsafe = netconfig::firstUnsafePathComponent(tool)) {
        std::optional<UniqueFd> folder;
        // A folder that fails its checks must not hide the reason thrown below; the clean-up is
        // then skipped.
        try {
            folder = checkLinkFolder(false);
        } catch (const SymlinkError&) {
        }
        if (folder) {
            // Only links to exactly this copy are withdrawn; those to another copy stay.
            for (std::string_view name : kLinks)
                if (linkTarget(folder->get(), name) == tool.string()) removeLink(name, folder->get(), tool);
        }
        throw SymlinkError::failed("Corvane can't link its command-line tool from this copy: " + *unsafe +
                                   " can be changed by someone who isn't an administrator. Ask an administrator to "
                                   "install Corvane in /Applications.");
    }
    auto folder = checkLinkFolder(true);
    if (!folder) throw SymlinkError::failed("Could not create /usr/local/bin.");
    for (std::string_view name : kLinks) createLink(name, folder->get(), tool);
    // The legacy names go last, so a throw from createLink leaves them in place.
    for (std::string_view name : kLegacyLinks) removeLink(name, folder->get(), tool);
}

void remove() {
    const fs::path tool = toolPath();
    auto folder = checkLinkFolder(false);
    if (!folder) return;
    for (std::string_view name : kLinks) removeLink(name, folder->get(), tool);
    for (std::string_view name : kLegacyLinks) removeLink(name, folder->get(), tool);
    // Looks again because removeLink keeps quiet about a failed unlink. A name still linked to an
    // application tool is an error; a plain file or a foreign link is passed over.
    for (std::string_view name : kLinks) {
        struct stat status {};
        if (::fstatat(folder->get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(status.st_mode))
            continue;
        if (const auto target = linkTarget(folder->get(), name); target && netconfig::isAppToolLink(*target))
            throw SymlinkError::failed("Could not remove " + shown(name) + ".");
    }
}

namespace helper_cli_symlink_testing {
void setExecutablePath(fs::path path) {
    std::lock_guard guard(gExecutableLock);
    gExecutableOverride = std::move(path);
}
}  // namespace helper_cli_symlink_testing

}  // namespace corvane::HelperCLISymlink
