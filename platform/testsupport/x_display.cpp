/*
 * Tries numbers in ascending order and takes our own lock before looking for an X server's files,
 * so two tests can't both settle on a number whose server hasn't started yet.
 */
#include "platform/testsupport/x_display.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace corvane::testing {

std::optional<ReservedDisplay> reserveDisplay()
{
    for (int number = 20; number < 1020; ++number) {
        const std::string ours = "/tmp/.corvane-test-display-" + std::to_string(number) + ".lock";
        platform::UniqueFd lock(::open(ours.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // The lock, not the file's existence, marks a number as taken, so a leftover file does no
        // harm.
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // A server that isn't ours may hold the number too.
        const std::string x = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (::access(x.c_str(), F_OK) == 0 || ::access(socket.c_str(), F_OK) == 0) continue;
        return ReservedDisplay{number, std::move(lock)};
    }
    return std::nullopt;
}

}  // namespace corvane::testing
