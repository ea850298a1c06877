/*
 * Sends a JSON command over a Unix-domain socket and hands back the `result` object of the answer.
 * `request` drives the sequence: `connect` opens the socket and checks its peer, `writeAll` sends,
 * `readLine` collects the answer and `decodeReply` separates success from refusal. `ping` and
 * `subnets` build on it and turn the JSON into typed values. Failures leave as exceptions with one
 * of three codes, except parse errors, which pass through unchanged.
 */
#include "service/networking/network_host_client.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json_coding.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/socket_peer.h"

namespace corvane::networking {
namespace {

std::string errnoText(int code) { return std::strerror(code); }

platform::Error clientError(NetworkHostClientErrorCode code, std::string text) {
    return platform::Error(std::string(kNetworkHostClientErrorDomain), static_cast<long>(code), std::move(text));
}

// Closes the descriptor on every way out unless released.
class ClosingFd {
public:
    explicit ClosingFd(int fd) : fd_(fd) {}
    ~ClosingFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice, and by then another thread may have
    // been given that number.
    ClosingFd(const ClosingFd&) = delete;
    ClosingFd& operator=(const ClosingFd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips, so the caller must close the descriptor from
    // here on.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

platform::Error NetworkHostClientError::socket(std::string text) {
    return clientError(NetworkHostClientErrorCode::socket, std::move(text));
}

platform::Error NetworkHostClientError::rejected(std::string text) {
    return clientError(NetworkHostClientErrorCode::rejected, std::move(text));
}

platform::Error NetworkHostClientError::invalidResponse() {
    return clientError(NetworkHostClientErrorCode::invalidResponse, std::string(kNetworkHostInvalidResponseText));
}

std::filesystem::path NetworkHostSession::resolveSocketURL(const std::filesystem::path& applicationSupport,
                                                           uid_t uid) {
    const auto folder = applicationSupport / "Corvane" / "run";
    const auto candidate = folder / kNetworkHostSocketFileName;
    // The file name counts towards the limit although only the folder is returned. It and the two
    // folders take 30 bytes, which leaves 73 for `applicationSupport`; at 74 the total is 104 and
    // the short folder is used.
    if (candidate.native().size() > platform::kMaxUnixSocketPathBytes)
        return platform::systemPath("/private/tmp/corvane-" + std::to_string(uid));
    return folder;
}

std::filesystem::path NetworkHostSession::socketURL() {
    return resolveSocketURL(platform::applicationSupportDirectory(), ::getuid()) / kNetworkHostSocketFileName;
}

SocketAddress NetworkHostSession::makeSocketAddress(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // `connectTo` accepts paths that `resolveSocketURL` never shortened, so the length is checked
    // here too, ahead of a copy that has no bound of its own.
    if (text.size() > platform::kMaxUnixSocketPathBytes)
        throw NetworkHostClientError::socket(
            "Custom networks are unavailable: the path of Corvane's network socket is " +
            std::to_string(text.size()) + " bytes, more than the 103 macOS allows (" + text + ").");
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    // No terminator is copied: the address starts zeroed, so the byte after the path is already 0.
    std::memcpy(result.address.sun_path, text.data(), text.size());
    result.length = kPlatformSocketAddressLength;
    return result;
}

void NetworkHostSession::setTimeouts(int fd, double seconds) {
    timeval value{};
    // 1.25 becomes 1 second and 250000 microseconds. Zero in both fields makes the kernel wait
    // without limit, so only a positive time bounds the calls.
    value.tv_sec = static_cast<time_t>(std::trunc(seconds));
    value.tv_usec = static_cast<suseconds_t>(static_cast<std::int32_t>((seconds - std::trunc(seconds)) * 1'000'000));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        throw NetworkHostClientError::socket("Network host socket timeout setup failed: " + errnoText(errno));
}

int NetworkHostSession::connectTo(const std::filesystem::path& path, double timeoutSeconds) {
    // The guard owns the socket until the last line, so each throw below closes it.
    ClosingFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw NetworkHostClientError::socket("Network host socket() failed: " + errnoText(errno));
    // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead, so a
    // closed peer answers EPIPE rather than ending the caller.
    setTimeouts(fd.get(), timeoutSeconds);
    const SocketAddress address = makeSocketAddress(path);
    // The send limit is already set and also bounds a connect that waits for room in the host's
    // queue.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
        throw NetworkHostClientError::socket("Could not connect to CorvaneNetworkHost: " + errnoText(errno));
    // The peer can be checked only once connected. Doing it before the descriptor is handed out
    // means no request is written to a socket that fails.
    if (!platform::socketPeerIsOwnUser(fd.get()))
        throw NetworkHostClientError::socket("The socket at " + path.native() +
                                             " doesn't belong to your CorvaneNetworkHost; Corvane won't use it.");
    return fd.release();
}

int NetworkHostSession::connect(double timeoutSeconds) { return connectTo(socketURL(), timeoutSeconds); }

void NetworkHostSession::writeAll(const Json& object, int fd) {
    std::string bytes = writeJSON(object);
    // The line feed ends the request, so `writeJSON` must put none of its own in the text.
    bytes += '\n';
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // `send` may take only part: after 100 of 250 bytes, the next round offers the remaining
        // 150. An expired time limit fails with EAGAIN and is thrown, not retried.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        throw NetworkHostClientError::socket("Network host write failed: " + errnoText(errno));
    }
}

// Searches `buffer` before the socket, so a line that arrived with an earlier read returns without
// waiting. Bytes after the line feed stay in `buffer`; a caller expecting more lines must pass the
// same one again.
Json NetworkHostSession::readLine(int fd, std::string& buffer) {
    std::string line;
    for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            break;
        }
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // Bytes without a closing line feed are not a reply, even if they would parse.
        if (n == 0) throw NetworkHostClientError::socket("CorvaneNetworkHost closed the connection.");
        if (errno == EINTR) continue;
        throw NetworkHostClientError::socket("Network host read failed: " + errnoText(errno));
    }
    Json reply = parseJSON(line);
    if (!reply.is_object()) throw NetworkHostClientError::invalidResponse();
    return reply;
}

Json NetworkHostSession::decodeReply(const Json& reply) {
    const auto ok = reply.find("ok");
    // Only a JSON `true` is success: `{"ok":1,"result":{}}` falls through to the refusal below.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto result = reply.find("result");
        if (result != reply.end() && result->is_object()) return *result;
        throw NetworkHostClientError::invalidResponse();
    }
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) throw NetworkHostClientError::rejected(error->get<std::string>());
    throw NetworkHostClientError::rejected(std::string(kNetworkHostRejectedText));
}

Json NetworkHostSession::request(const std::string& command, const std::vector<std::string>& arguments,
                                 double timeoutSeconds) {
    ClosingFd fd(connect(timeoutSeconds));
    Json object = Json::object();
    object["command"] = command;
    object["arguments"] = arguments;
    writeAll(object, fd.get());
    ::shutdown(fd.get(), SHUT_WR);
    // Lives for this call only, so anything after the first reply line is dropped.
    std::string buffer;
    const Json reply = readLine(fd.get(), buffer);
    return decodeReply(reply);
}

PingResult NetworkHostSession::ping(double timeoutSeconds) {
    const Json result = request("ping", {}, timeoutSeconds);
    PingResult ping;
    const auto pid = result.find("pid");
    if (pid == result.end() || !pid->is_number_integer()) throw NetworkHostClientError::invalidResponse();
    // Large unsigned values are compared before any signed read, which could wrap:
    // 18446744073709551615 would become -1 and pass. 2147483648, one above the limit, is refused.
    if (pid->is_number_unsigned()) {
        if (pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw NetworkHostClientError::invalidResponse();
    } else {
        const auto value = pid->get<std::int64_t>();
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
            throw NetworkHostClientError::invalidResponse();
    }
    ping.pid = static_cast<std::int32_t>(pid->get<std::int64_t>());
    // Optional, like the inode below: if absent or not a number, the field stays 0.
    if (const auto modified = result.find("executableModified");
        modified != result.end() && modified->is_number())
        ping.executableModified = modified->get<double>();
    if (const auto inode = result.find("executableInode"); inode != result.end() && inode->is_number()) {
        if (inode->is_number_unsigned()) ping.executableInode = inode->get<std::uint64_t>();
        else if (inode->is_number_integer()) ping.executableInode = static_cast<std::uint64_t>(inode->get<std::int64_t>());
        else ping.executableInode = static_cast<std::uint64_t>(inode->get<double>());
    }
    return ping;
}

std::map<UUID, std::string> NetworkHostSession::subnets(double timeoutSeconds) {
    const Json result = request("subnets", {}, timeoutSeconds);
    std::map<UUID, std::string> subnets;
    const auto map = result.find("subnets");
    // A missing map gives an empty result, not an error, so callers can't tell it from a host
    // without subnets.
    if (map == result.end() || !map->is_object()) return subnets;
    // One value that isn't text empties the whole answer, even under a key the next loop would
    // skip.
    for (const auto& [key, value] : map->items())
        if (!value.is_string()) return {};
    // Keys that aren't UUIDs are skipped, and `emplace` keeps the first of two keys that spell the
    // same id.
    for (const auto& [key, value] : map->items())
        if (const auto id = UUID::parse(key)) subnets.emplace(*id, value.get<std::string>());
    return subnets;
}

}  // namespace corvane::networking
