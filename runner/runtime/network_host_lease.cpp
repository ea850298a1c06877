/*
 * Gets a hosted network's lease by sending one JSON line over a Unix socket and reading one back.
 * acquireHostedNetwork drives the exchange: it connects if needed, sends the request, collects
 * bytes up to a newline and has the line decoded. The session keeps its descriptor and unread
 * bytes between calls, so later acquires reuse the connection until one of them fails. The last
 * function is separate from this and picks the bridged NICs out of a VM configuration.
 */
#include "runner/runtime/network_host_lease.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/json_coding.h"
#include "service/networking/network_host_client.h"

namespace corvane::runtime {

namespace {

platform::Error clientError(NetworkHostClientErrorCode code, std::string text) {
    return platform::Error(std::string(kNetworkHostClientErrorDomain), static_cast<long>(code),
                           std::move(text));
}

platform::Error invalidResponse() {
    return clientError(NetworkHostClientErrorCode::invalidResponse, std::string(kInvalidResponseText));
}

}  // namespace

// The newline ends the request for the host. The tests compare the exact text, with "arguments"
// ahead of "command" although it is set second.
std::string acquireRequestLine(const UUID& networkID) {
    Json request = Json::object();
    request["command"] = "acquire";
    request["arguments"] = Json::array({networkID.string()});
    return writeJSON(request) + "\n";
}

NetworkHostLease decodeLeaseReply(const UUID& networkID, std::string_view line) {
    Json reply;
    try {
        reply = parseJSON(line);
    } catch (const std::exception&) {
        throw invalidResponse();
    }
    if (!reply.is_object()) throw invalidResponse();
    const auto ok = reply.find("ok");
    // Anything but a boolean true counts as a refusal, including a missing "ok" or the number 1.
    // The host's text is passed on if it is a non-empty string; otherwise the reply counts as
    // malformed.
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
            throw clientError(NetworkHostClientErrorCode::hostError, error->get<std::string>());
        throw invalidResponse();
    }
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) throw invalidResponse();
    const auto serialization = result->find("serialization");
    const auto pid = result->find("pid");
    const auto generation = result->find("generation");
    // The type checks must come before the reads below: get_ref on a wrong type throws the JSON
    // library's own exception, not the platform error callers expect. Within the condition, each
    // end() test guards the access after it.
    if (serialization == result->end() || !serialization->is_string() || pid == result->end() ||
        !pid->is_number_integer() || generation == result->end() || !generation->is_string())
        throw invalidResponse();
    // "AAEC" becomes the three bytes 00 01 02, while "AA=C", with padding in the middle, gives no
    // value and is refused further down.
    const auto bytes = base64Decode(serialization->get_ref<const std::string&>());
    const auto generationID = UUID::parse(generation->get_ref<const std::string&>());
    // A pid outside 32 bits is no pid of this host.
    const bool pidFits =
        pid->is_number_unsigned()
            ? pid->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
            : pid->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  pid->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    // Unsigned numbers have their own range test because 18446744073709551615 read as signed would
    // be -1 and seem to fit. A pid of 4294967296 exceeds 2147483647 and is refused too.
    if (!bytes || !generationID || !pidFits) throw invalidResponse();
    // The network id is the caller's, as the reply isn't checked for one. The narrowing cast keeps
    // the value because the range was tested above.
    return {networkID, *bytes, static_cast<std::int32_t>(pid->get<std::int64_t>()), *generationID};
}

NetworkHostSession::NetworkHostSession(std::filesystem::path socketPath) : path_(std::move(socketPath)) {}
NetworkHostSession::~NetworkHostSession() { close(); }

// Can be called repeatedly: the descriptor is reset to -1, so the destructor won't close a number
// the system has since given to something else. Unread bytes go as well, because they belong to
// the old connection.
void NetworkHostSession::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

// An open session returns at once and ignores the timeout, which otherwise goes to connectTo in
// seconds, 2000 ms as 2.0. If connecting throws, fd_ stays -1 and the session still counts as
// closed.
void NetworkHostSession::ensureConnected(std::chrono::milliseconds timeout) {
    if (fd_ >= 0) return;
    buffer_.clear();
    // The host's own client opens the socket: the same address limits, and a
    // socket bound by another user is refused before a request goes out.
    fd_ = networking::NetworkHostSession::connectTo(path_, std::chrono::duration<double>(timeout).count());
}

void NetworkHostSession::writeLine(const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        // A send may take just part of the line, so the loop continues from what was sent.
        // MSG_NOSIGNAL turns a vanished host into an error here instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw platform::Error::posix(errno, "Couldn't send the request to CorvaneNetworkHost.");
        sent += static_cast<std::size_t>(n);
    }
}

std::string NetworkHostSession::readReplyLine() {
    constexpr std::size_t kMaxReplyBytes = 1 << 20;  // a lease is a few kilobytes
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            // Bytes after the newline stay in the buffer for the next call.
            buffer_.erase(0, end + 1);
            return line;
        }
        // Tested only while no newline has been found. A buffer of exactly 1048576 bytes still
        // gets one more read of up to 4096, so it can't grow past 1052672.
        if (buffer_.size() > kMaxReplyBytes) throw invalidResponse();
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw clientError(NetworkHostClientErrorCode::connectionFailed,
                                      "CorvaneNetworkHost closed the connection.");
        if (n < 0) throw platform::Error::posix(errno, "CorvaneNetworkHost didn't answer.");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

NetworkHostLease acquireHostedNetwork(const UUID& networkID, NetworkHostSession& session,
                                      std::chrono::milliseconds timeout) {
    session.ensureConnected(timeout);
    try {
        session.writeLine(acquireRequestLine(networkID));
        return decodeLeaseReply(networkID, session.readReplyLine());
    } catch (...) {
        // Closes on any failure, a plain refusal by the host included. On a connection kept after
        // a failed exchange, a late reply could be taken for the answer to the next request.
        // Closing also ends the host's hold on networks acquired earlier over this connection.
        session.close();
        throw;
    }
}

// Additional NICs that aren't bridged still use up their index: with a bridged primary and
// additional NICs nat, bridged, vmnet, the result has indexes 0 and 2. An unset interface name is
// passed on as an empty optional.
std::vector<std::pair<int, std::optional<std::string>>> bridgedInterfacesByNIC(const VMConfig& config) {
    std::vector<std::pair<int, std::optional<std::string>>> result;
    if (config.primaryNetworkMode == NICConfig::Mode::bridged) result.emplace_back(0, config.bridgedInterface);
    for (std::size_t i = 0; i < config.additionalNICs.size(); ++i)
        if (config.additionalNICs[i].mode == NICConfig::Mode::bridged)
            result.emplace_back(static_cast<int>(i) + 1, config.additionalNICs[i].bridgedInterface);
    return result;
}

}  // namespace corvane::runtime
