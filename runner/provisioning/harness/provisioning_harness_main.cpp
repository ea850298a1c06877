// A test driver of the provisioning parts, kept out of the bundles:
//   provisioning-harness seed <cloud-init JSON file> <dir> [MAC...]
//   provisioning-harness tools-disc <runner bundle>
//   provisioning-harness socket-dir
//   provisioning-harness local-network-probe
// Each prints the resulting path, or the error's description and exits 1.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "runner/provisioning/cloudinit/seed_image.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/provisioning/localnetwork/local_network_access.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace {

using namespace corvane;

struct UsageError {};
namespace fs = std::filesystem;

int usage() {
    std::fputs("Usage: provisioning-harness seed <cloud-init JSON> <dir> [MAC...]\n"
               "       provisioning-harness tools-disc <runner bundle>\n"
               "       provisioning-harness socket-dir\n"
               "       provisioning-harness local-network-probe\n",
               stderr);
    return 2;
}

fs::path run(const std::vector<std::string>& arguments) {
    const std::string& command = arguments[0];
    if (command == "seed" && arguments.size() >= 3) {
        const auto config = decodeJSON<CloudInitConfig>(platform::readFile(arguments[1]));
        const std::vector<std::string> macs(arguments.begin() + 3, arguments.end());
        return provisioning::seed_image::build(config, macs, arguments[2]);
    }
    if (command == "tools-disc" && arguments.size() == 2)
        return provisioning::GuestToolsImageManager(arguments[1]).prepareImageIfNeeded();
    if (command == "socket-dir" && arguments.size() == 1) return provisioning::privateSocketDirectory();
    if (command == "local-network-probe" && arguments.size() == 1) {
        provisioning::local_network_access::runProbeMode();
        return platform::corvaneSupportDirectory() / "local-network-runner.json";
    }
    throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usage();
    corvane::platform::setToolOverride("/usr/bin/hdiutil", CORVANE_HDIUTIL);
    try {
        std::printf("%s\n", run(arguments).c_str());
        return 0;
    } catch (const UsageError&) {
        return usage();
    } catch (const platform::Error& error) {
        std::printf("%s\n", error.localizedDescription().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
}
