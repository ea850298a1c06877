// CorvaneAgent: the macOS guest agent, run as the guest's user inside a
// simulated macOS guest (CORVANE_SYSTEM_ROOT) or on a real one.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "agents/macos/app/agent_app.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/uisession/ui_session.h"

namespace {

// In a simulated guest every per-user file belongs to the guest: HOME must
// lie inside the root.
bool homeInsideRoot()
{
    const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
    if (root == nullptr || *root == '\0' || std::string_view(root) == "/") return true;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return false;
    std::error_code ec;
    const auto canonicalRoot = std::filesystem::weakly_canonical(root, ec).lexically_normal();
    const auto canonicalHome = std::filesystem::weakly_canonical(home, ec).lexically_normal();
    const auto relative = canonicalHome.lexically_relative(canonicalRoot);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

int main()
{
    using namespace corvane;
    if (!homeInsideRoot()) {
        std::fprintf(stderr, "CorvaneAgent runs as a user of the simulated guest: set HOME to a folder inside "
                             "CORVANE_SYSTEM_ROOT, then start it again.\n");
        return 1;
    }
    try {
        const auto identifier = platform::Bundle::main().identifier();
        uisession::Session::shared().registerProgram(identifier.value_or(macagent::kAgentBundleIdentifier));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    macagent::AgentApp app;
    app.viewModel()->terminate = [] { dispatch::stopMainLoop(0); };
    dispatch::Queue::main().post([&app] { app.applicationDidFinishLaunching(); });
    return dispatch::runMainLoop();
}
