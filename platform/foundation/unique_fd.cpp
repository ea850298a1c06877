#include "platform/foundation/unique_fd.h"

#include <unistd.h>

namespace corvane::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // The descriptor is gone after close even when it reports an error, so
    // it is never closed twice.
    return ::close(release());
}

}  // namespace corvane::platform
