#include "agents/macos/server/vsock_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "agents/macos/payloads/agent_log.h"

namespace corvane::macagent {

namespace {

std::string describe(VsockServerErrorCode code, int errnoValue, std::uint32_t port)
{
    switch (code) {
    case VsockServerErrorCode::socketCreateFailed: return fmt::format("AF_VSOCK socket creation failed: errno={}", errnoValue);
    case VsockServerErrorCode::bindFailed: return fmt::format("vsock bind on port {} failed: errno={}", port, errnoValue);
    case VsockServerErrorCode::listenFailed: return fmt::format("vsock listen failed: errno={}", errnoValue);
    }
    return {};
}

}  // namespace

VsockServerError::VsockServerError(VsockServerErrorCode code, int errnoValue, std::uint32_t port)
    : platform::Error(std::string(kVsockServerErrorDomain), static_cast<long>(code), describe(code, errnoValue, port)),
      errno_(errnoValue)
{
}

std::unique_ptr<agent::Listener> listenOnVsock(std::uint32_t port, int backlog)
{
    try {
        return agent::listenVsock(port, backlog);
    } catch (const agent::VsockListenError& error) {
        switch (error.step()) {
        case agent::VsockListenError::Step::socket: throw VsockServerError(VsockServerErrorCode::socketCreateFailed, error.code(), port);
        case agent::VsockListenError::Step::bind: throw VsockServerError(VsockServerErrorCode::bindFailed, error.code(), port);
        case agent::VsockListenError::Step::listen: throw VsockServerError(VsockServerErrorCode::listenFailed, error.code(), port);
        }
        throw;
    }
}

VsockAcceptor::~VsockAcceptor() { stop(); }

void VsockAcceptor::start(std::string_view name, std::uint32_t port, int backlog, Handlers handlers)
{
    std::shared_ptr<agent::Listener> listener = listenOnVsock(port, backlog);
    std::lock_guard guard(mutex_);
    listener_ = listener;
    running_.store(true);
    agentLog(fmt::format("[{}] Listening on vsock port {}", name, port));
    thread_ = std::thread([this, listener, handlers = std::move(handlers)] { acceptLoop(listener, handlers); });
}

void VsockAcceptor::stop()
{
    running_.store(false);
    std::shared_ptr<agent::Listener> listener;
    std::thread thread;
    {
        std::lock_guard guard(mutex_);
        listener = std::move(listener_);
        thread = std::move(thread_);
    }
    if (listener) listener->close();
    if (thread.joinable()) thread.join();
}

void VsockAcceptor::acceptLoop(std::shared_ptr<agent::Listener> listener, Handlers handlers)
{
    while (running_.load()) {
        agent::Accepted accepted;
        try {
            accepted = listener->accept();
        } catch (const std::exception& error) {
            if (running_.load() && !agent::isClosedError(error) && handlers.onAcceptFailed)
                handlers.onAcceptFailed(error);
            return;
        }
        if (accepted.peerCID != agent::kHostCID) {
            accepted.conn.reset();
            if (handlers.onOtherPeer) handlers.onOtherPeer(accepted.peerCID);
            continue;
        }
        handlers.onHost(std::move(accepted.conn));
    }
}

int blockingDescriptor(const agent::Conn& conn)
{
    const int fd = conn.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool receiveExactly(int fd, unsigned char* data, std::size_t count)
{
    std::size_t have = 0;
    while (have < count) {
        const auto n = ::recv(fd, data + have, count - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace corvane::macagent
