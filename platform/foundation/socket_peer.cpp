/*
 * Asks the kernel for the peer's credentials with SO_PEERCRED and compares the user id with this
 * process's real one, and for the wider rule with root.
 */
#include "platform/foundation/socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace corvane::platform {

std::optional<uid_t> socketPeerUserID(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

// An empty optional equals no user id, so an unknown peer gives false.
bool socketPeerIsOwnUser(int fd) { return socketPeerUserID(fd) == ::getuid(); }

bool socketPeerIsOwnUserOrRoot(int fd) {
    const auto uid = socketPeerUserID(fd);
    return uid && (*uid == ::getuid() || *uid == 0);
}

}  // namespace corvane::platform
