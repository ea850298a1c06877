// The runner's tunnel sockets: a Unix stream socket per VM through which a
// local program reaches a service inside the guest. On the general socket
// (`<vm-id>.sock`) a client names the target in one line ("CONNECT 22",
// "CONNECT-UDP 53", "CONNECT-UNIX /path") and gets "OK" or one ERROR line;
// a socket with a fixed target (`<vm-id>.docker.sock`) connects every
// client at once and writes no line at all. Then the bytes are relayed both
// ways, half-closes included. Only programs of the runner's own user are
// served; any other peer is disconnected before a byte is read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

inline constexpr std::string_view kTunnelSocketErrorDomain = "com.halvorn.corvane.RunnerTunnelSocket";
enum class RunnerTunnelSocketErrorCode : long { pathTooLong = 1 };
constexpr std::string_view errorDomain(RunnerTunnelSocketErrorCode) { return kTunnelSocketErrorDomain; }

class RunnerTunnelSocketError : public platform::Error {
public:
    // "The socket's path is N bytes, more than the 103 macOS allows: <path>"
    static RunnerTunnelSocketError pathTooLong(const std::string& path);

private:
    using platform::Error::Error;
};

// The fixed target of the container socket for each runtime.
CorvaneTunnelTarget dockerSocketTarget();
CorvaneTunnelTarget podmanSocketTarget(unsigned guestUserID);

// How long a client may take over each read of its request line, and how
// long it waits for the dial.
struct TunnelSocketLimits {
    std::chrono::milliseconds requestLine{10'000};
    std::chrono::milliseconds dial{20'000};
};

class RunnerTunnelSocket : public std::enable_shared_from_this<RunnerTunnelSocket> {
public:
    // The current dialer, or null while the guest agent is not connected.
    using DialerProvider = std::function<CorvaneTunnelDialerPtr()>;

    static std::shared_ptr<RunnerTunnelSocket> make(std::filesystem::path socketPath,
                                                    std::optional<CorvaneTunnelTarget> fixedTarget,
                                                    DialerProvider dialer, TunnelSocketLimits limits = {});
    ~RunnerTunnelSocket();
    RunnerTunnelSocket(const RunnerTunnelSocket&) = delete;
    RunnerTunnelSocket& operator=(const RunnerTunnelSocket&) = delete;

    // Makes the socket folder private, binds (mode 0600) and starts the
    // accept thread. Throws the folder check's error, a POSIX error or
    // pathTooLong; a failure leaves nothing listening.
    void start();
    // Stops accepting and removes the socket file; bridged connections go on
    // until both their sides end. A second stop does nothing. Any thread.
    void stop();

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    RunnerTunnelSocket(std::filesystem::path socketPath, std::optional<CorvaneTunnelTarget> fixedTarget,
                       DialerProvider dialer, TunnelSocketLimits limits);
    static void acceptLoop(std::weak_ptr<RunnerTunnelSocket> weak, int listenFD);
    void handleClient(int client);

    std::filesystem::path socketPath_;
    std::optional<CorvaneTunnelTarget> fixedTarget_;
    DialerProvider dialer_;
    TunnelSocketLimits limits_;
    std::mutex lock_;
    int listenFD_ = -1;
    bool stopped_ = false;
};

using RunnerTunnelSocketPtr = std::shared_ptr<RunnerTunnelSocket>;

}  // namespace corvane::agent
