#include "service/networking/testing/network_host_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/foundation/folders.h"
#include "service/networking/network_host_client.h"

namespace corvane::networking::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void endNetworkHostOfThisHome() {
    const fs::path launchLog =
        platform::applicationSupportDirectory() / "Corvane" / "logs" / "CorvaneNetworkHost-launch.log";
    if (!fs::exists(launchLog)) return;
    // The next call waits only for a host that a later launch starts.
    std::error_code ignored;
    fs::remove(launchLog, ignored);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            const pid_t pid = NetworkHostSession::ping(1.0).pid;
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid) + "/exe"); ++i)
                std::this_thread::sleep_for(10ms);
            return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace corvane::networking::testing
