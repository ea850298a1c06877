// A test driver of the provisioning parts, kept out of the bundles:
//   provisioning-harness seed <cloud-init JSON file> <dir> [MAC...]
//   provisioning-harness tools-disc <runner bundle>
//   provisioning-harness socket-dir
//   provisioning-harness local-network-probe
//   provisioning-harness agent-setup <vm name> <bundle> <account>
//       --address-file F --running-file R --endpoints D [--tool PATH=PROGRAM]...
// Each prints the resulting path, or the error's description and exits 1.
// agent-setup reads the password on standard input, prints
// "progress <detail>" at each change of the detail and then "done true" or
// "done false"; its log lines go to standard error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/provisioning/agentsetup/mac_agent_setup.h"
#include "runner/provisioning/cloudinit/seed_image.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/provisioning/localnetwork/local_network_access.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace {

using namespace corvane;

// Thrown for a wrong command, argument count or option; main turns it into the usage text and exit
// status 2. It doesn't derive from std::exception, so it needs its own catch clause.
struct UsageError {};
namespace fs = std::filesystem;

// Writes to standard error so that standard output carries only results; the returned 2 tells a
// usage mistake from a failed command, which exits with 1.
int usage() {
    std::fputs("Usage: provisioning-harness seed <cloud-init JSON> <dir> [MAC...]\n"
               "       provisioning-harness tools-disc <runner bundle>\n"
               "       provisioning-harness socket-dir\n"
               "       provisioning-harness local-network-probe\n"
               "       provisioning-harness agent-setup <vm name> <bundle> <account> --address-file F\n"
               "                            --running-file R --endpoints D [--tool PATH=PROGRAM]...\n",
               stderr);
    return 2;
}

// The agent is connected once its push port answers the sentinel with a
// "hello" line.
bool agentGreets(const fs::path& endpoints) {
    const std::string path = (endpoints / "1102").string();
    sockaddr_un address{};
    // One byte of sun_path is kept for the terminating zero: with Linux's 108 bytes, a path of 107
    // is accepted and one of 108 is refused. The zero itself comes from the value-initialized
    // address.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool greeted = false;
    // The limit applies to each recv, so a peer that stays silent ends the read loop after five
    // seconds instead of blocking the caller.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string sentinel = agent::syncSentinel(1);
        // A short send counts as no greeting. MSG_NOSIGNAL turns a closed peer into an error
        // return, where SIGPIPE would end the process.
        if (::send(fd, sentinel.data(), sentinel.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sentinel.size())) {
            // Read byte by byte up to the newline, the end of the stream, a timeout or 65536
            // bytes. Whatever was read is then parsed, and a line that isn't valid JSON leaves
            // greeted false.
            std::string line;
            char c = 0;
            while (line.size() < 65536 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
            try {
                const Json message = parseJSON(line);
                greeted = message.is_object() && message.value("type", "") == "hello";
            } catch (const std::exception&) {
            }
        }
    }
    ::close(fd);
    return greeted;
}

// arguments[0] is the command itself, 1 to 3 are the positional values, and name and value pairs
// follow from index 4. Everything is checked before the password is read, so a usage mistake never
// waits for input. The setup then polls the outside world through the three callbacks filled in
// here.
bool agentSetup(const std::vector<std::string>& arguments) {
    if (arguments.size() < 4) throw UsageError{};
    runner::MacAgentSetupRequest request;
    request.vmName = arguments[1];
    request.bundle = arguments[2];
    request.username = arguments[3];
    std::optional<fs::path> addressFile, runningFile, endpoints;
    for (std::size_t i = 4; i < arguments.size(); i += 2) {
        // An option without its value is a usage error. With the three required options the list
        // has at least 10 entries, and i takes 4, 6 and 8.
        if (i + 1 >= arguments.size()) throw UsageError{};
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        // A repeated option replaces the earlier value. --tool splits at the first '=', so
        // "/usr/bin/a=/tmp/b=c" maps /usr/bin/a to "/tmp/b=c"; without a '=' it ends in the usage
        // error.
        if (option == "--address-file") addressFile = value;
        else if (option == "--running-file") runningFile = value;
        else if (option == "--endpoints") endpoints = value;
        else if (option == "--tool" && value.find('=') != std::string::npos)
            platform::setToolOverride(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        else throw UsageError{};
    }
    if (!addressFile || !runningFile || !endpoints) throw UsageError{};
    // Takes one line without its newline; at end of input the password is empty.
    std::getline(std::cin, request.password);
    // The file is read anew at each call, so the address may appear or change while the setup
    // runs. A missing file or an empty first line means there is no address yet.
    request.guestAddress = [file = *addressFile]() -> std::optional<std::string> {
        const auto text = platform::tryReadFile(file);
        if (!text) return std::nullopt;
        const std::string line = text->substr(0, text->find('\n'));
        if (line.empty()) return std::nullopt;
        return line;
    };
    request.isRunning = [file = *runningFile] {
        std::error_code error;
        // The error_code overload doesn't throw on a file system error, which counts as not
        // running. Deleting the file is how a caller reports that the machine has stopped.
        return fs::exists(file, error);
    };
    request.isAgentConnected = [folder = *endpoints] { return agentGreets(folder); };

    std::mutex printing;
    runner::AgentSetupProgress progress;
    std::string shown;
    progress.observe([&](const runner::AgentSetupProgress::Snapshot& now) {
        // Guards both the output and shown, so lines from concurrent notifications can't mix.
        std::lock_guard guard(printing);
        // A snapshot whose detail is unchanged prints nothing: "a", "a", "b" gives two lines. As
        // shown starts empty, an initial empty detail is skipped too.
        if (now.detail == shown) return;
        shown = now.detail;
        std::printf("progress %s\n", now.detail.c_str());
        // Standard output is fully buffered when it is a pipe; without the flush a reader would
        // see the progress only at the end.
        std::fflush(stdout);
    });
    const auto context = runner::mac_agent_setup::defaultContext([](const std::string& line) {
        std::fprintf(stderr, "[AgentSetup] %s\n", line.c_str());
    });
    return runner::mac_agent_setup::run(request, progress, context);
}

// Needs at least one argument, which main has checked. A known command with the wrong number of
// arguments falls through to the usage error.
fs::path run(const std::vector<std::string>& arguments) {
    const std::string& command = arguments[0];
    if (command == "seed" && arguments.size() >= 3) {
        const auto config = decodeJSON<CloudInitConfig>(platform::readFile(arguments[1]));
        // The size check above makes begin() + 3 valid; with exactly three arguments the list is
        // empty.
        const std::vector<std::string> macs(arguments.begin() + 3, arguments.end());
        return provisioning::seed_image::build(config, macs, arguments[2]);
    }
    if (command == "tools-disc" && arguments.size() == 2)
        return provisioning::GuestToolsImageManager(arguments[1]).prepareImageIfNeeded();
    if (command == "socket-dir" && arguments.size() == 1) return provisioning::privateSocketDirectory();
    if (command == "local-network-probe" && arguments.size() == 1) {
        // May take about two minutes, as it keeps probing until access is allowed. The path
        // returned next repeats the file name used by writeRunnerResult, so the two must change
        // together.
        provisioning::local_network_access::runProbeMode();
        return platform::corvaneSupportDirectory() / "local-network-runner.json";
    }
    throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usage();
    // Set before any command is dispatched, so that each of them runs with the replacement in
    // place.
    corvane::platform::setToolOverride("/usr/bin/hdiutil", CORVANE_HDIUTIL);
    try {
        if (arguments[0] == "agent-setup") {
            // Exits with 0 for "done false" as well; a caller must read the line to learn the
            // outcome.
            std::printf("done %s\n", agentSetup(arguments) ? "true" : "false");
            return 0;
        }
        std::printf("%s\n", run(arguments).c_str());
        return 0;
    } catch (const UsageError&) {
        // The handlers go from specific to general, so a platform error is shown by its localized
        // description. Both error texts go to standard output, where the result would have been.
        return usage();
    } catch (const platform::Error& error) {
        std::printf("%s\n", error.localizedDescription().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
}
