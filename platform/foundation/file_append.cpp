/*
 * Appends bytes to a file with one open and one write, turning each failure into a FileError.
 */
#include "platform/foundation/file_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

void appendToFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
    if (!file) throw FileError::fromErrno(errno, path, "write");
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) throw FileError::fromErrno(errno, path, "write");
    // A short write sets no errno, so ENOSPC stands in for it; the bytes already written stay in
    // the file.
    if (static_cast<std::size_t>(n) != bytes.size()) throw FileError::fromErrno(ENOSPC, path, "write");
}

}  // namespace corvane::platform
