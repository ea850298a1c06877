/*
 * Wraps a single write(2) between two signal mask changes and hands back its result and errno,
 * short counts included.
 */
#include "base/pipe_write.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace corvane {

ssize_t writeWithoutSIGPIPE(int fd, const void* data, std::size_t size) {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Pending SIGPIPEs don't queue, so the write's own would merge with an earlier one and
    // couldn't be taken back separately.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    const ssize_t n = ::write(fd, data, size);
    // Saved because the signal calls below may overwrite errno.
    const int error = errno;
    if (n < 0 && error == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        // The zero timeout keeps this from blocking when nothing is pending; only EINTR retries.
        while (::sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

}  // namespace corvane
