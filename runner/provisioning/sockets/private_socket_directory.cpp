#include "runner/provisioning/sockets/private_socket_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::provisioning {

namespace fs = std::filesystem;

fs::path privateSocketDirectoryAt(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) throw platform::FileError::fromErrno(error.value(), folder.parent_path(), "create the folder");
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::FileError::fromErrno(errno, folder, "create the folder");
    // Something other than a folder at the path is a failed creation, as the
    // file manager reports it.
    struct stat atPath {};
    if (::lstat(folder.c_str(), &atPath) == 0 && !S_ISDIR(atPath.st_mode) && !S_ISLNK(atPath.st_mode))
        throw platform::FileError::fromErrno(EEXIST, folder, "create the folder");

    // Every check goes through the one descriptor, so the folder examined is
    // the folder that was opened; a link or a non-folder fails to open.
    bool isPrivate = false;
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
        isPrivate = (info.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
    if (!isPrivate)
        throw platform::Error::posix(EACCES, folder.string() +
                                                 " isn't a private folder owned by you, so Corvane won't put its "
                                                 "sockets there. Remove it and try again.");
    return folder;
}

fs::path privateSocketDirectory() { return privateSocketDirectoryAt(platform::runSocketDirectory()); }

}  // namespace corvane::provisioning
