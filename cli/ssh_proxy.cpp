#include "cli/ssh_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include "base/stream_relay.h"
#include "base/uuid.h"
#include "cli/cli_arguments.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/socket_peer.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::cli {

namespace fs = std::filesystem;

namespace {

// The runner's request line's answer: "OK" or "ERROR <text>", at most this long.
constexpr std::size_t kMostAnswerBytes = 1024;

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// One line, a byte at a time so nothing of the tunnel's stream behind it is
// taken (a server's greeting follows at once). None when the runner closed,
// went quiet past the limit or sent no line end within its bounds.
std::optional<std::string> readAnswerLine(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.size() < kMostAnswerBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c = 0;
        const ssize_t got = ::recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

// How long the connect to the runner's tunnel socket may wait for the
// runner to take it.
constexpr std::chrono::seconds kRunnerConnectLimit{10};

// A send (and, on a Unix socket, a connect) waits at most this long; zero
// is no limit.
void setSendTimeout(int fd, std::chrono::seconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count());
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::string shortID(const UUID& id) { return id.lowercaseString().substr(0, 8); }

// The runner's ERROR text worded for the person at ssh.
std::string refusalSentence(const std::string& answer, const UUID& id, unsigned port) {
    const std::string vm = "the VM " + shortID(id);
    if (answer.find("not connected") != std::string::npos || answer.find("didn't answer") != std::string::npos ||
        answer.find("agent isn't up yet") != std::string::npos)
        return "The guest agent of " + vm + " isn't answering yet; wait for the VM to finish starting, then connect again.";
    if (answer.find("expected CONNECT") != std::string::npos)
        return "The runner of " + vm + " didn't take the tunnel's request; update Corvane so its parts match.";
    const std::string what = port == 22 ? "its SSH server" : "the service on that port";
    return "Nothing in " + vm + " listens on port " + std::to_string(port) + " yet; wait for " + what +
           " to start in the guest, then connect again.";
}

}  // namespace

fs::path tunnelSocketPath(std::string_view vmID) {
    std::string lower(vmID);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return platform::runSocketDirectory() / (lower + ".sock");
}

TunnelStream openTunnel(std::string_view vmID, unsigned port, std::chrono::milliseconds answerLimit) {
    const auto id = UUID::parse(vmID);
    if (!id) {
        std::string shown;
        for (char c : vmID.substr(0, 64)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        return {-1, "\"" + shown + "\" isn't a VM id; ssh's configuration names each VM by its whole id (corvane list shows them)."};
    }
    const std::string notRunning = "The VM " + shortID(*id) + " isn't running; start it with `corvane start " +
                                   shortID(*id) + "`, then connect again.";
    const fs::path path = tunnelSocketPath(id->string());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return {-1, "The VM's tunnel socket path is too long for a socket: " + text + "; move your home folder's data to a shorter path."};
    std::memcpy(address.sun_path, text.data(), text.size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {-1, std::string("Couldn't make a socket: ") + std::strerror(errno) + "."};
    // A Unix connect waits while the runner's queue of connections it has
    // yet to take is full (a runner stopped or stuck): bounded, as every
    // other step is, and unbounded again for the relay.
    setSendTimeout(fd.get(), kRunnerConnectLimit);
    int connected = -1;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return {-1, notRunning};
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {-1, "The runner of the VM " + shortID(*id) + " didn't take the tunnel's connection within " +
                            std::to_string(kRunnerConnectLimit.count()) + " s; restart the VM with `corvane restart " +
                            shortID(*id) + "` if it stays so."};
        return {-1, "Couldn't reach the runner of the VM " + shortID(*id) + ": " + std::strerror(errno) + "."};
    }
    setSendTimeout(fd.get(), std::chrono::seconds(0));
    // Only a runner of this user speaks for the VM.
    if (!platform::socketPeerIsOwnUser(fd.get()))
        return {-1, "The tunnel socket of the VM " + shortID(*id) +
                        " isn't served by your own user's runner; restart the VM with `corvane restart " + shortID(*id) + "`."};
    if (!sendAll(fd.get(), "CONNECT " + std::to_string(port) + "\n")) return {-1, notRunning};
    const auto answer = readAnswerLine(fd.get(), answerLimit);
    if (!answer)
        return {-1, "The runner of the VM " + shortID(*id) + " didn't answer the tunnel's request; wait for the VM to finish starting, then connect again."};
    if (*answer != "OK") return {-1, refusalSentence(*answer, *id, port)};
    return {fd.release(), ""};
}

int runProxy(std::string_view vmID, std::string_view portText, int in, int out, std::ostream& err) {
    const auto port = parseCount(portText, 65535);
    if (!port) {
        err << "The port must be a number from 1 to 65535.\n";
        return 1;
    }
    TunnelStream tunnel = openTunnel(vmID, static_cast<unsigned>(*port));
    if (tunnel.fd < 0) {
        err << tunnel.problem << "\n";
        return 1;
    }
    const int stream = tunnel.fd;
    // Standard input to the guest on a thread of its own: its end becomes the
    // tunnel's half-close, so the guest's reply still arrives. The thread is
    // left blocked on standard input when the guest's side ends first; the
    // process ends with it.
    std::thread([in, stream] {
        (void)relayStream(in, stream);
        ::shutdown(stream, SHUT_WR);
    }).detach();
    (void)relayStream(stream, out);
    return 0;
}

}  // namespace corvane::cli
