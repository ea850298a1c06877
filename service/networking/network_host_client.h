// The client of CorvaneNetworkHost's Unix socket: where the socket lies, how
// a connection is opened and its peer verified, and the one-shot requests the
// service sends (a connection per request: one line out, one line back).
// The network host computes its own endpoint with the same functions, and a
// runner's long-lived connection opens and checks its socket the same way.
//
// Nothing here keeps state between calls: any thread may call, and several
// calls may run at once, each on its own connection. Every call blocks for at
// most its time limit per single send or receive.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "platform/foundation/error.h"

namespace corvane::networking {

// The client's errors: a platform error of this domain, whose description is
// the text the user sees.
enum class NetworkHostClientErrorCode : long { socket = 1, rejected = 2, invalidResponse = 3 };
inline constexpr std::string_view kNetworkHostClientErrorDomain = "com.halvorn.corvane.NetworkHostSession";
constexpr std::string_view errorDomain(NetworkHostClientErrorCode) { return kNetworkHostClientErrorDomain; }

inline constexpr std::string_view kNetworkHostInvalidResponseText =
    "CorvaneNetworkHost returned an invalid response.";
inline constexpr std::string_view kNetworkHostRejectedText = "CorvaneNetworkHost rejected the request.";
inline constexpr std::string_view kNetworkHostSocketFileName = "network-host.sock";

struct NetworkHostClientError {
    static platform::Error socket(std::string text);
    static platform::Error rejected(std::string text);
    static platform::Error invalidResponse();
};

// The Unix-domain address of a socket path, with the platform's
// sockaddr_un size (106 bytes with its length byte), which bounds the path at
// 103 bytes plus its terminator.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

struct PingResult {
    std::int32_t pid = 0;
    std::uint64_t executableInode = 0;
    double executableModified = 0;
};

class NetworkHostSession {
public:
    // "<Application Support>/Corvane/run/network-host.sock", or the short
    // folder's socket when that path would be too long.
    static std::filesystem::path socketURL();
    // `Corvane/run` under `applicationSupport`, or
    // "<system root>/private/tmp/corvane-<uid>" when the socket in it would
    // pass 103 bytes.
    static std::filesystem::path resolveSocketURL(const std::filesystem::path& applicationSupport, uid_t uid);

    // One request on a new connection; the reply's `result` object.
    static Json request(const std::string& command, const std::vector<std::string>& arguments,
                        double timeoutSeconds);
    static PingResult ping(double timeoutSeconds);
    // Network id (upper-case text) to CIDR text.
    static std::map<UUID, std::string> subnets(double timeoutSeconds);

    // Building blocks of `request`.
    static int connect(double timeoutSeconds);
    // A connected, peer-checked socket to `path`: the descriptor, or an error
    // naming `path` (a runner's session keeps it open).
    static int connectTo(const std::filesystem::path& path, double timeoutSeconds);
    static void setTimeouts(int fd, double seconds);
    static SocketAddress makeSocketAddress(const std::filesystem::path& path);
    static void writeAll(const Json& object, int fd);
    // The next reply line of `buffer` or the socket, parsed.
    static Json readLine(int fd, std::string& buffer);
    static Json decodeReply(const Json& reply);
};

// The size of the platform's sockaddr_un, which a connect or bind passes.
inline constexpr socklen_t kPlatformSocketAddressLength = 106;

}  // namespace corvane::networking
