#include "runner/provisioning/guesttools/fixed_size_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/foundation/files.h"
#include "runner/provisioning/guesttools/provisioning_log.h"

namespace corvane::provisioning {

void padImageToFixedSize(const std::filesystem::path& file, std::uint64_t fixedSize) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) throw platform::FileError::fromErrno(errno, file, "read the size of");
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t target = fixedSize;
    if (size > fixedSize) {
        target = (size + fixedSize - 1) / fixedSize * fixedSize;
        controlPlaneLog(file.filename().string() + " is " + std::to_string(size) + " bytes, more than its fixed " +
                        std::to_string(fixedSize) + "; padded to " + std::to_string(target) +
                        ". Saved sessions made with the smaller size won't restore.");
    }
    if (size >= target) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw platform::FileError::fromErrno(errno, file, "open for padding");
    if (::ftruncate(fd, static_cast<off_t>(target)) != 0) {
        const int code = errno;
        ::close(fd);
        throw platform::FileError::fromErrno(code, file, "pad");
    }
    ::close(fd);  // a failed close changes nothing that was written
}

}  // namespace corvane::provisioning
