/*
 * Creates files without replacing existing ones, and reads or writes whole files through raw
 * descriptors. Creation reports failure by throwing, while the whole-file calls return an empty
 * optional or false.
 */
#include "agents/common/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agents/common/system.h"

namespace corvane::agent {

// Numbers go before the last dot: "archive.tar.gz" splits into "archive.tar" and ".gz", giving
// "archive.tar (1).gz". The caller owns the returned descriptor.
CreatedFile createNonClobbering(int dirFD, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (int n = 0; n < 9999; ++n) {
        const std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
        // O_EXCL makes check and creation one step, so two callers can't get the same name; an
        // existing link also counts as taken.
        const int fd = ::openat(dirFD, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return {fd, candidate};
        if (errno != EEXIST) throw SystemError::fromErrno("open " + candidate);
    }
    throw SystemError("no free file name");
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The old content is truncated first, so a failed write can leave a partial file. The mode applies
// only to a newly created one.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace corvane::agent
