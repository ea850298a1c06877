// The macOS agent's tunnel request line, as read from the host up to its
// line feed: "CONNECT" and a port. Any bytes give a port or none, never a
// crash; a port is 1 to 65535, and the line the runner writes for a port
// always gives that port back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/macos/server/tunnel_server.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using corvane::fuzzing::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::macagent::parseConnectLine;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // The server hands over what came before the first line feed, at most its limit.
    line = line.substr(0, line.find('\n'));
    if (line.size() > corvane::macagent::kMaxTunnelLineBytes) return 0;
    const auto port = parseConnectLine(line);
    if (!port) return 0;
    if (*port < 1 || *port > 65535) fail("A tunnel port outside 1 to 65535 was accepted.");
    const auto again = parseConnectLine("CONNECT " + std::to_string(*port) + "\r");
    if (again != port) fail("The runner's line for an accepted port gives another port.");
    return 0;
}
