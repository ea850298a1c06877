// `corvane _proxy <vm-id> <port>`: ssh's ProxyCommand for the hosts of
// ~/.corvane/ssh/config. Carries standard input to a TCP port of the VM and
// what comes back to standard output, over the runner's tunnel socket
// (`<vm-id>.sock` in the run socket folder: one "CONNECT <port>" line, then
// "OK" or an ERROR line), so no network between the Mac and the guest is
// needed. The end of standard input is passed on as a half-close; the proxy
// ends once the guest's side has ended. Every failure before the relay is one
// sentence on the error stream and status 1, within the runner's own limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli {

// The tunnel socket of a VM by its id (any letter case).
std::filesystem::path tunnelSocketPath(std::string_view vmID);

// How long the runner may take to answer the request line; it gives up on a
// dial after 20 s itself.
inline constexpr std::chrono::seconds kTunnelAnswerLimit{30};

// A stream to `port` of the VM through its tunnel socket, past the runner's
// "OK"; or the sentence telling why there is none.
struct TunnelStream {
    int fd = -1;
    std::string problem;
};
TunnelStream openTunnel(std::string_view vmID, unsigned port,
                        std::chrono::milliseconds answerLimit = kTunnelAnswerLimit);

// The whole command: opens the tunnel, then relays `in` to it and it to
// `out` until the guest's side ends. 0 when relayed, 1 with the sentence on
// `err` otherwise.
int runProxy(std::string_view vmID, std::string_view port, int in, int out, std::ostream& err);

}  // namespace corvane::cli
