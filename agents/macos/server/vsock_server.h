// What the agent's three servers share: the failure of a start, worded the
// way this agent words it, the host's connection rule and the connection id
// of the sync sentinel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/conn.h"
#include "platform/foundation/error.h"

namespace corvane::macagent {

inline constexpr std::string_view kVsockServerErrorDomain = "com.halvorn.corvane.agent.VsockServer";
enum class VsockServerErrorCode : long { socketCreateFailed = 1, bindFailed = 2, listenFailed = 3 };
constexpr std::string_view errorDomain(VsockServerErrorCode) { return kVsockServerErrorDomain; }

// A failed start of a server: "AF_VSOCK socket creation failed: errno=<n>",
// "vsock bind on port <port> failed: errno=<n>" or "vsock listen failed: errno=<n>".
class VsockServerError : public platform::Error {
public:
    VsockServerError(VsockServerErrorCode code, int errnoValue, std::uint32_t port);
    int errnoValue() const { return errno_; }

private:
    int errno_;
};
using AgentHTTPServerError = VsockServerError;
using AgentPushServerError = VsockServerError;
using AgentTunnelServerError = VsockServerError;

// Listens on a vsock port with the backlog; throws VsockServerError.
std::unique_ptr<agent::Listener> listenOnVsock(std::uint32_t port, int backlog);

// The accepted connection's descriptor made blocking: the servers read and
// write it with plain calls and no deadlines.
int blockingDescriptor(const agent::Conn& conn);

// Receives exactly `count` bytes into `data`; false when the peer closed or
// a receive failed first.
bool receiveExactly(int fd, unsigned char* data, std::size_t count);

}  // namespace corvane::macagent
