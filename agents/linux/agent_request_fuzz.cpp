// Whole requests to the Linux agent's API, bodies included, as the host sends
// them: the agent serves its own routes (version, health, environment, flush,
// trim, clock), the file routes (upload into the user's folder, the queue)
// and the clipboard routes in a simulated guest of the fuzzer's own (a folder
// standing in for the guest's file system, its clock and its programs), and
// the fuzzer plays the host on the API's socket.
//
// Input: what the host sends after its sync sentinel (the head, then the
// body). The agent answers every request with one well-formed response or
// closes the connection, never crashes; what an upload stores stays inside
// the user's folder.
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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agents/common/conn.h"
#include "agents/common/guest_ops.h"
#include "agents/common/system.h"
#include "agents/linux/agent.h"
#include "agents/linux/agent_routes.h"
#include "agents/linux/clipboard.h"
#include "agents/linux/files_service.h"
#include "agents/linux/http_server.h"
#include "agents/linux/logger.h"
#include "agents/linux/push_server.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::agent;
namespace fs = std::filesystem;

using corvane::fuzzing::fail;

void writeGuestFile(const fs::path& root, const std::string& guestPath, const std::string& text) {
    const fs::path path = root / guestPath.substr(1);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void makeFolder(const fs::path& root, const std::string& guestPath, uid_t owner, mode_t mode) {
    const fs::path path = root / guestPath.substr(1);
    fs::create_directories(path);
    (void)::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), mode);
}

// The simulated guest and the agent's servers in it, made once.
struct Agent {
    fs::path root;
    Logger log;
    std::shared_ptr<HTTPServer> http;
    std::shared_ptr<PushServer> push;

    Agent() {
        ignoreBrokenPipes();
        root = corvane::fuzzing::scratchFolder("agent-request-fuzz");
        ::chmod(root.c_str(), 0755);
        ::setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
        setGuestSystem(GuestSystem(root));
        fs::create_directories(root / "dev/vsock");
        fs::create_directories(root / "usr/bin");
        writeGuestFile(root, "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
        writeGuestFile(root, "/etc/group", "root:x:0:\nalice:x:1000:\n");
        makeFolder(root, "/home", 0, 0755);
        makeFolder(root, "/home/alice", 1000, 0750);
        makeFolder(root, "/tmp", 0, 01777);
        markAgentStart();
        push = std::make_shared<PushServer>(listenVsock(1102), log, 256);
        http = std::make_shared<HTTPServer>(listenVsock(1100), log);
        registerAgentRoutes(*http, log);
        auto* files = new FilesService([] { return std::optional<GuestUser>(GuestUser{"alice", 1000, 1000, "/home/alice"}); });
        files->registerRoutes(*http);
        auto* clipboard = new ClipboardService(*push, log);
        clipboard->registerRoutes(*http);
        std::thread([server = http] { server->serve(); }).detach();
    }
};

Agent& agent() {
    static Agent* instance = new Agent();
    return *instance;
}

// The guest's paths outside the user's folder, less the agent's own state
// (the simulated clock, its run folder).
std::set<std::string> pathsOutsideHome(const fs::path& root) {
    return corvane::fuzzing::pathsBelow(root, {"home/alice", ".simulated", "run"});
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    Agent& running = agent();
    static const std::set<std::string> before = pathsOutsideHome(running.root);
    corvane::fuzzing::agentExchange(running.root / "dev/vsock/1100",
                                    std::string_view(reinterpret_cast<const char*>(data), size));

    // Whatever an upload stored is inside the user's folder; nothing else in
    // the guest changed. The folder is emptied for the next input.
    if (pathsOutsideHome(running.root) != before) fail("A request wrote outside the user's folder.");
    std::error_code error;
    fs::remove_all(running.root / "home/alice/Desktop", error);
    fs::remove_all(running.root / "home/alice/Downloads", error);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
