#include "cli/console.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/socket_peer.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::cli {

namespace fs = std::filesystem;

namespace {

// A socket is written with send, so a peer gone yields an error rather
// than SIGPIPE; anything else (a terminal, a pipe, a file) with write.
bool writeAll(int fd, const char* data, std::size_t size, bool socket) {
    while (size > 0) {
        const ssize_t written = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

fs::path consoleSocketPath(std::string_view vmID) {
    std::string lower(vmID);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return platform::runSocketDirectory() / (lower + ".tty");
}

ConsoleStream openConsole(std::string_view vmID) {
    const fs::path path = consoleSocketPath(vmID);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return {-1, false, "The VM's console socket path is too long for a socket: " + text +
                               "; move your home folder's data to a shorter path."};
    std::memcpy(address.sun_path, text.data(), text.size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {-1, false, std::string("Couldn't make a socket: ") + std::strerror(errno) + "."};
    int connected = -1;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return {-1, true, ""};
        return {-1, false, std::string("Couldn't reach the VM's console: ") + std::strerror(errno) + "."};
    }
    // What is typed here goes into the guest: only the user's own runner
    // (or root, who reaches the guest anyway) may be the other end.
    if (!platform::socketPeerIsOwnUserOrRoot(fd.get()))
        return {-1, false, "The VM's console socket isn't served by your own user's runner; restart the VM, then attach again."};
    return {fd.release(), false, ""};
}

ConsoleEnd relayConsole(int console, int in, int out, std::optional<unsigned char> leaveKey, std::string* firstBytes) {
    char buffer[4096];
    bool inputOpen = true;
    for (;;) {
        pollfd watched[2] = {{console, POLLIN, 0}, {in, POLLIN, 0}};
        const int ready = ::poll(watched, inputOpen ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ConsoleEnd::consoleClosed;
        }
        if (watched[0].revents != 0) {
            const ssize_t n = ::recv(console, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return ConsoleEnd::consoleClosed;
            if (firstBytes && firstBytes->size() < 64)
                firstBytes->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 64 - firstBytes->size()));
            if (!writeAll(out, buffer, static_cast<std::size_t>(n), false)) return ConsoleEnd::consoleClosed;
        }
        if (inputOpen && watched[1].revents != 0) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The guest's console takes no more; its runner then lets
                // the client go.
                ::shutdown(console, SHUT_WR);
                inputOpen = false;
                if (!leaveKey) continue;
                return ConsoleEnd::inputEnded;
            }
            std::size_t size = static_cast<std::size_t>(n);
            bool leaving = false;
            if (leaveKey) {
                if (const void* key = std::memchr(buffer, *leaveKey, size)) {
                    size = static_cast<std::size_t>(static_cast<const char*>(key) - buffer);
                    leaving = true;
                }
            }
            if (size > 0 && !writeAll(console, buffer, size, true)) return ConsoleEnd::consoleClosed;
            if (leaving) return ConsoleEnd::left;
        }
    }
}

}  // namespace corvane::cli
