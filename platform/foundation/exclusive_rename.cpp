#include "platform/foundation/exclusive_rename.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/foundation/files.h"

namespace corvane::platform {

int renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails with EEXIST in the
    // same cases, then the source name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

void replaceItemKeepingBackup(const std::filesystem::path& original, const std::filesystem::path& replacement,
                              const std::string& backupName) {
    const std::filesystem::path backup = original.parent_path() / backupName;
    if (const int code = renameExclusive(original, backup); code != 0)
        throw FileError::fromErrno(code, original, "set aside");
    if (const int code = renameExclusive(replacement, original); code != 0) {
        // The original goes back under its own name; should that fail too it
        // stays whole under the backup name.
        (void)renameExclusive(backup, original);
        throw FileError::fromErrno(code, original, "replace");
    }
}

}  // namespace corvane::platform
