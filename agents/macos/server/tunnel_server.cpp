#include "agents/macos/server/tunnel_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents/common/relay.h"
#include "agents/macos/payloads/agent_log.h"
#include "base/utf8.h"
#include "protocol/agentwire/http_codec.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::macagent {

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kTunnelThreadStack = 512 * 1024;

// A detached thread with the tunnel's stack size and name.
void startTunnelThread(const char* name, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kTunnelThreadStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* work = new std::function<void()>(std::move(body));
    pthread_t thread;
    const int failed = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
            (*run)();
            return nullptr;
        },
        work);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete work;
        return;
    }
    // Linux thread names hold 15 bytes; the tail tells the tunnel's threads apart.
    std::string shortName(name);
    if (shortName.size() > 15) shortName = shortName.substr(shortName.size() - 15);
    pthread_setname_np(thread, shortName.c_str());
}

std::string_view trimWhitespace(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(kSpace);
    return text.substr(start, end - start + 1);
}

class TunnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

std::optional<int> parseConnectLine(std::string_view line)
{
    const std::string decoded = repairedUTF8(line);
    const auto trimmed = trimWhitespace(decoded);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        auto end = trimmed.find(' ', start);
        if (end == std::string_view::npos) end = trimmed.size();
        if (end > start) pieces.push_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 2 || pieces[0] != "CONNECT") return std::nullopt;
    auto digits = pieces[1];
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

struct AgentTunnelServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::uint32_t p) : port(p) {}
    std::uint32_t port;
    VsockAcceptor acceptor;

    static void handleSession(std::shared_ptr<agent::Conn> conn);
};

void AgentTunnelServer::Impl::handleSession(std::shared_ptr<agent::Conn> conn)
{
    const int fd = blockingDescriptor(*conn);
    try {
        unsigned char marker = 0;
        if (::recv(fd, &marker, 1, 0) <= 0) throw TunnelError("eof");
        if (marker != agent::kSyncSentinelMarker) {
            agentLog("[AgentTunnelServer] Rejecting connection: missing Sync Sentinel");
            return;
        }
        unsigned char idBytes[agent::kSyncSentinelIDBytes];
        if (!receiveExactly(fd, idBytes, sizeof idBytes)) throw TunnelError("eof");
        agentLog(fmt::format("[AgentTunnelServer][Session:{}] Received Sync Sentinel", agent::sentinelSessionID(idBytes)));

        // One byte per receive: the tunnelled bytes behind the line stay on the connection.
        std::string line;
        for (;;) {
            char byte = 0;
            if (::recv(fd, &byte, 1, 0) <= 0) throw TunnelError("eof");
            if (byte == '\n') break;
            line.push_back(byte);
            if (line.size() > kMaxTunnelLineBytes) throw TunnelError("invalidHandshake");
        }
        const auto port = parseConnectLine(line);
        if (!port) {
            agent::sendAll(fd, "ERROR Invalid CONNECT command\r\n");
            return;
        }
        auto target = agent::dialInet(AF_INET, SOCK_STREAM, *port, kConnectTimeout);
        if (!target) {
            agent::sendAll(fd, fmt::format("ERROR Connection to localhost:{} failed\r\n", *port));
            return;
        }
        agent::sendAll(fd, "OK\r\n");
        // The relay waits on the descriptors itself.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        agent::BufferedReader hostReader(*conn, 65536);
        agent::bridgeStreams(hostReader, *conn, *target);
    } catch (const TunnelError& error) {
        agentLog(fmt::format("[AgentTunnelServer] Tunnel error: {}", error.what()));
    } catch (const platform::Error& error) {
        agentLog(fmt::format("[AgentTunnelServer] Tunnel error: {}", error.localizedDescription()));
    } catch (const std::exception&) {
        agentLog("[AgentTunnelServer] Tunnel error: eof");
    }
}

AgentTunnelServer::AgentTunnelServer(std::uint32_t port) : impl_(std::make_shared<Impl>(port)) {}

AgentTunnelServer::~AgentTunnelServer() { impl_->acceptor.stop(); }

void AgentTunnelServer::start()
{
    VsockAcceptor::Handlers handlers;
    handlers.onHost = [](std::shared_ptr<agent::Conn> conn) {
        startTunnelThread("com.halvorn.CorvaneAgent.tunnel",
                          [conn = std::move(conn)]() mutable { Impl::handleSession(std::move(conn)); });
    };
    // Another peer is closed without a word.
    impl_->acceptor.start("AgentTunnelServer", impl_->port, 32, std::move(handlers));
}

std::uint32_t AgentTunnelServer::port() const { return impl_->port; }

}  // namespace corvane::macagent
