// The runner's side of the network host: acquiring a hosted custom network
// over the host's Unix socket. The host keeps a network acquired for as long
// as the connection it was acquired on stays open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "platform/foundation/error.h"

namespace corvane::runtime {

struct NetworkHostLease {
    UUID networkID;
    std::string serialization;  // bytes, decoded from base64
    std::int32_t hostPID = 0;
    UUID generation;
};

enum class NetworkHostClientErrorCode : long { invalidResponse = 1, connectionFailed, hostError };
inline constexpr std::string_view kNetworkHostClientErrorDomain =
    "com.halvorn.corvane.NetworkHostClient";
constexpr std::string_view errorDomain(NetworkHostClientErrorCode) {
    return kNetworkHostClientErrorDomain;
}
inline constexpr std::string_view kInvalidResponseText =
    "CorvaneNetworkHost returned an invalid response.";

// The request line, newline included.
std::string acquireRequestLine(const UUID& networkID);

// The lease from one reply line (without its newline). Throws a platform
// error: the host's own text when it refused, else invalidResponse for
// anything that is not a reply with a base64 serialization, a 32-bit pid and
// a UUID generation. Never crashes, for any bytes.
NetworkHostLease decodeLeaseReply(const UUID& networkID, std::string_view line);

// One connection to the network host, shared by the runner process. Main
// queue only; its calls block for at most the timeout.
class NetworkHostSession {
public:
    explicit NetworkHostSession(std::filesystem::path socketPath);
    ~NetworkHostSession();
    NetworkHostSession(const NetworkHostSession&) = delete;
    NetworkHostSession& operator=(const NetworkHostSession&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void ensureConnected(std::chrono::milliseconds timeout);
    void writeLine(const std::string& line);
    std::string readReplyLine();
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
};

// Acquires the network; on any failure after connecting the session is
// closed, so the next acquire connects anew.
NetworkHostLease acquireHostedNetwork(const UUID& networkID, NetworkHostSession& session,
                                      std::chrono::milliseconds timeout);

// (NIC index, bridged interface) for every bridged NIC: 0 is the primary
// NIC, i + 1 the additional NIC i.
std::vector<std::pair<int, std::optional<std::string>>> bridgedInterfacesByNIC(const VMConfig& config);

}  // namespace corvane::runtime
