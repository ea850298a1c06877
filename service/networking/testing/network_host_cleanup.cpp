/*
 * Ends the network host that a test's service launched, if its launch log shows there was one. It
 * polls the host's socket with pings until a reply carries a pid, then sends SIGTERM to that pid
 * and watches /proc for its exit.
 */
#include "service/networking/testing/network_host_cleanup.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/folders.h"
#include "service/networking/network_host_client.h"

namespace corvane::networking::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pid the host of that socket reports to a ping; none when none answers.
pid_t hostPid(const fs::path& socket) {
    try {
        const int fd = NetworkHostSession::connectTo(socket, 1.0);
        Json request = Json::object();
        request["command"] = "ping";
        request["arguments"] = Json::array();
        std::string buffer;
        pid_t pid = 0;
        // Errors of the exchange are caught here, so the descriptor is closed on this path too;
        // the outer catch covers a failed connect, which leaves nothing to close.
        try {
            NetworkHostSession::writeAll(request, fd);
            ::shutdown(fd, SHUT_WR);
            const Json result = NetworkHostSession::decodeReply(NetworkHostSession::readLine(fd, buffer));
            if (result.contains("pid") && result["pid"].is_number_integer()) pid = result["pid"].get<pid_t>();
        } catch (const std::exception&) {
        }
        ::close(fd);
        return pid;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

void endNetworkHostOf(const fs::path& home) {
    const fs::path support = home / "Library" / "Application Support";
    const fs::path launchLog = support / "Corvane" / "logs" / "CorvaneNetworkHost-launch.log";
    if (!fs::exists(launchLog)) return;
    std::error_code ignored;
    // Removed before the wait, so a host that never answers costs the 15 s once and not again at
    // the next call.
    fs::remove(launchLog, ignored);
    const fs::path socket = NetworkHostSession::resolveSocketURL(support, ::getuid()) / kNetworkHostSocketFileName;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t pid = hostPid(socket); pid > 0) {
            ::kill(pid, SIGTERM);
            // Up to 500 checks 10 ms apart, about 5 s. The exe link stops resolving once the
            // process has exited, even if nobody has reaped it yet.
            for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid) + "/exe"); ++i)
                std::this_thread::sleep_for(10ms);
            return;
        }
        // The host may still be starting and not listening yet, so an unanswered ping is tried
        // again.
        std::this_thread::sleep_for(50ms);
    }
}

void endNetworkHostOfThisHome() { endNetworkHostOf(platform::homeDirectory()); }

}  // namespace corvane::networking::testing
