/*
 * Reads the init system's hand-over from the environment, walks the descriptors it announces and
 * keeps the first one that is a listening Unix stream socket at the wanted path. The variables are
 * parsed first and then removed, before any decision is made. Only when they name this process are
 * descriptors touched, and from then on each one visited is either kept or closed.
 */
#include "platform/foundation/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The whole text must be a number: "1x" parses as 1 but stops before the end, so it counts as
// absent, just like an unset variable.
std::optional<long> numberVariable(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size() || view.empty()) return std::nullopt;
    return value;
}

// A failed query gives -1, which equals none of the values that listensAt compares with.
int socketOption(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
    return value;
}

// The name the socket is bound at; empty for none (or an abstract one).
std::string boundPath(int fd) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    // A size that ends right after the family means the socket has no name.
    if (address.sun_family != AF_UNIX || size <= offsetof(sockaddr_un, sun_path)) return {};
    const std::size_t length = size - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0') return {};
    return std::string(address.sun_path, ::strnlen(address.sun_path, length));
}

bool sameFile(const std::string& bound, const fs::path& path) {
    if (bound.empty()) return false;
    if (bound == path.native()) return true;
    struct stat a {}, b {};
    // An inode number is unique only within its device, so both must match. stat follows links,
    // which is what makes two names of one file equal.
    return ::stat(bound.c_str(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISSOCK(a.st_mode) &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool listensAt(int fd, const fs::path& path) {
    return socketOption(fd, SO_DOMAIN) == AF_UNIX && socketOption(fd, SO_TYPE) == SOCK_STREAM &&
           socketOption(fd, SO_ACCEPTCONN) == 1 && sameFile(boundPath(fd), path);
}

}  // namespace

std::optional<UniqueFd> takeActivatedListeningSocket(const fs::path& path) {
    const auto pid = numberVariable("LISTEN_PID");
    const auto count = numberVariable("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Leaves before any descriptor is touched, as they may belong to something else in this
    // process.
    if (!pid || !count || *pid != ::getpid() || *count <= 0) return std::nullopt;
    // Far more than any unit passes; a larger count is not believed.
    constexpr long kMost = 64;
    const long passed = std::min(*count, kMost);

    std::optional<UniqueFd> taken;
    // With a count of 2 this visits 3 and 4. It doesn't stop at a match, so that the remaining
    // descriptors are closed too.
    for (int fd = kFirstActivatedDescriptor; fd < kFirstActivatedDescriptor + passed; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) continue;  // not open after all
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The first match wins; a second socket at the same path is closed like any other.
        if (!taken && listensAt(fd, path)) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            taken.emplace(fd);
        } else {
            ::close(fd);
        }
    }
    // By now each descriptor visited has been closed, so the error leaves none of them behind.
    if (!taken)
        throw Error::posix(EBADF,
                           "The init system passed no listening Unix stream socket at \"" + path.string() + "\".",
                           "Make the unit's socket listen on that path (ListenStream=), then start it again.");
    return taken;
}

}  // namespace corvane::platform
