#include "agents/common/files.h"

#include <cerrno>
#include <fcntl.h>

#include <fmt/format.h>

#include "agents/common/system.h"

namespace corvane::agent {

CreatedFile createNonClobbering(int dirFD, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (int n = 0; n < 9999; ++n) {
        const std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
        const int fd = ::openat(dirFD, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return {fd, candidate};
        if (errno != EEXIST) throw SystemError::fromErrno("open " + candidate);
    }
    throw SystemError("no free file name");
}

}  // namespace corvane::agent
