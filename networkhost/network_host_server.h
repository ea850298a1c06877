// The network host's socket: the single-instance lock, the listening socket
// and its accept loop, and one thread per connection that reads request
// lines, has each answered on the main queue and writes the reply line.
// Requests are one JSON object per line; so are replies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "base/uuid.h"
#include "service/networking/network_host_client.h"

namespace corvane::networkhost {

class NetworkLender;
class NetworkHostLifecycle;

// A request line longer than this is no request of any client: it is
// answered "Invalid JSON request." and its connection closed, so a client
// can't make the host buffer without end.
inline constexpr std::size_t kMaxRequestLineBytes = 1u << 20;

inline constexpr std::string_view kUnauthorizedClientText = "Unauthorized client.";
inline constexpr std::string_view kInvalidJSONRequestText = "Invalid JSON request.";
inline constexpr std::string_view kUnknownCommandText = "Unknown network host command.";
inline constexpr std::string_view kAcquireNeedsUUIDText = "acquire requires a network UUID.";

// "<Application Support>/Corvane/run/network-host.lock"; it stays there when
// the socket moves to the short folder.
std::filesystem::path networkHostLockPath();

// Whether the folder is a folder (not a link) owned by the host's user, after
// taking group and other access away from it.
bool isPrivateSocketFolder(const std::filesystem::path& folder);

class NetworkHostServer : public std::enable_shared_from_this<NetworkHostServer> {
public:
    // Prepares the socket folder, takes the lock and removes a stale socket.
    // Throws HostServerError or the client's socket error.
    static std::shared_ptr<NetworkHostServer> create(std::shared_ptr<NetworkLender> manager,
                                                     std::shared_ptr<NetworkHostLifecycle> lifecycle);
    ~NetworkHostServer();

    // Listens and accepts on a thread of its own.
    void start();
    // Main queue: closes the socket, removes its file and gives up the lock.
    void stop();

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    NetworkHostServer(std::shared_ptr<NetworkLender> manager, std::shared_ptr<NetworkHostLifecycle> lifecycle);
    void prepareSocketFolder();
    void listen();

    std::shared_ptr<NetworkLender> manager_;
    std::shared_ptr<NetworkHostLifecycle> lifecycle_;
    std::atomic<int> serverFD_{-1};
    int lockFD_ = -1;
    std::filesystem::path socketPath_;
    networking::SocketAddress address_;
};

// One accepted client; owned by its thread. Its state beyond the socket is
// touched only on the main queue, while the thread waits.
class NetworkHostConnection {
public:
    NetworkHostConnection(int fd, std::shared_ptr<NetworkLender> manager,
                          std::shared_ptr<NetworkHostLifecycle> lifecycle);
    ~NetworkHostConnection();
    NetworkHostConnection(const NetworkHostConnection&) = delete;
    NetworkHostConnection& operator=(const NetworkHostConnection&) = delete;

    // The thread's body: the peer check, the request loop, the release.
    void serve();

    // Main queue: one request line to one reply object.
    asio::awaitable<Json> handleRequest(std::string line);
    // Main queue: gives back the connection's networks.
    void releaseAcquired();

    // The next line of `buffer` (removed with its line feed), or none.
    static std::optional<std::string> takeLine(std::string& buffer);

    const std::set<UUID>& acquired() const { return acquired_; }
    bool attached() const { return attached_; }

private:
    enum class Read { line, ended, tooLong };
    Read readLine(std::string& line);
    bool writeReply(const Json& reply);

    int fd_;
    std::shared_ptr<NetworkLender> manager_;
    std::shared_ptr<NetworkHostLifecycle> lifecycle_;
    std::string buffer_;
    std::set<UUID> acquired_;
    bool attached_ = false;
};

// The reply objects of the protocol.
Json successReply(Json result);
Json failureReply(std::string_view error);

}  // namespace corvane::networkhost
