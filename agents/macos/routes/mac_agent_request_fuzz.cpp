// Whole requests to the macOS agent's API, bodies included, as the host sends
// them: the agent's HTTP server with the clock route and the file routes
// (upload to the Desktop, the queue) in a simulated guest of the fuzzer's own,
// the fuzzer playing the host on the API's socket. The power route is left
// out: a fuzzer must not ask anything to shut down.
//
// Input: what the host sends after its sync sentinel (the head, then the
// body). Every request gets one well-formed response or a closed
// connection, never a crash; nothing is written outside the user's folder.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agents/common/system.h"
#include "agents/macos/routes/files_service.h"
#include "agents/macos/routes/system_routes.h"
#include "agents/macos/server/http_server.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::macagent;
namespace fs = std::filesystem;

using corvane::fuzzing::fail;

// The simulated guest and the agent's server in it, made once.
struct Agent {
    fs::path root;
    AgentHTTPServer server{1100, 8};
    AgentFilesService files;

    Agent() {
        root = corvane::fuzzing::scratchFolder("mac-agent-request-fuzz");
        agent::setGuestSystem(agent::GuestSystem(root));
        fs::create_directories(root / "dev/vsock");
        fs::create_directories(root / "Users/alice");
        ::setenv("HOME", (root / "Users/alice").c_str(), 1);
        std::ofstream(root / "etc/passwd") << "alice:x:" << ::getuid() << ":20::/Users/alice:/bin/zsh\n";
        server.addRoute(HTTPMethod::post, "/api/v1/clock", clockRoute);
        files.registerRoutes(server);
        server.start();
    }
};

Agent& agentInstance() {
    static Agent* instance = [] {
        auto* made = new Agent();
        // Before the leak check at exit: no connection's thread is left running.
        std::atexit([] { agentInstance().server.stop(); });
        return made;
    }();
    return *instance;
}

// The guest's paths outside the user's folder, less the simulated clock.
std::set<std::string> pathsOutsideHome(const fs::path& root) {
    return corvane::fuzzing::pathsBelow(root, {"Users/alice", ".simulated"});
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    Agent& running = agentInstance();
    static const std::set<std::string> before = pathsOutsideHome(running.root);
    corvane::fuzzing::agentExchange(running.root / "dev/vsock/1100",
                                    std::string_view(reinterpret_cast<const char*>(data), size));
    // The host saw the connection close; its thread ends next. It is waited
    // for, so that what one input made is gone before the next begins.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.server.connectionCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) fail("A connection's thread outlived its connection.");
        std::this_thread::yield();
    }
    if (pathsOutsideHome(running.root) != before) fail("A request wrote outside the user's folder.");
    std::error_code error;
    fs::remove_all(running.root / "Users/alice/Desktop", error);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
