// The tunnel's two readers in the runner: the line a local client types on a
// tunnel socket, and the agent's answer to the handshake. Input: the typed
// line up to its first line feed, then what the agent sends back.
//
// A typed line names a target or none; a target's own handshake line names
// it again. The handshake takes the agent's line and not a byte more (what
// follows belongs to the tunnel), and fails with the tunnel's or the codec's
// error unless the line is "OK".
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/agentwire/http_codec.h"
#include "runner/agentclient/tunnel.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::agent;

using corvane::fuzzing::fail;

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view typed = input.substr(0, end);
    const std::string_view answer = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    const auto target = CorvaneTunnelTarget::parse(typed);
    if (target) {
        const std::string line = target->handshakeLine();
        const auto again = CorvaneTunnelTarget::parse(line);
        if (!again || !(*again == *target)) fail("A target's handshake line names another target.");
        if (target->kind != CorvaneTunnelTarget::Kind::unixSocket && target->port == 0) fail("A target names port 0.");
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("No socket pair.");
    if (!answer.empty() && ::send(ends[1], answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
        fail("The agent's answer didn't fit the socket.");
    ::shutdown(ends[1], SHUT_WR);
    bool accepted = false;
    try {
        CorvaneTunnelDialer::handshake(ends[0], 3, target.value_or(CorvaneTunnelTarget::tcp(22)));
        accepted = true;
    } catch (const CorvaneTunnelError&) {
    } catch (const HTTPCodecError&) {
    }
    // What the handshake left is the rest of the stream after the agent's line.
    std::string rest;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t lineEnd = answer.find('\n');
    if (accepted) {
        if (lineEnd == std::string_view::npos) fail("A handshake was accepted without a line end.");
        if (rest != answer.substr(lineEnd + 1)) fail("The handshake consumed bytes past the agent's line.");
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
