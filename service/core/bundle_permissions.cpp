#include "service/core/bundle_permissions.h"

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::service {

void restrictBundlePermissions(const std::filesystem::path& bundle) {
    struct stat info {};
    if (::lstat(bundle.c_str(), &info) != 0) return;
    // A link, or a folder of someone else's, is left as it is.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return;
    // A folder nobody else can reach keeps its mode as the user set it
    // (0500 stays read-only, a sticky bit stays).
    if ((info.st_mode & 077) == 0) return;
    (void)::chmod(bundle.c_str(), 0700);
}

}  // namespace corvane::service
