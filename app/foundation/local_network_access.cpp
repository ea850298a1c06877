#include "app/foundation/local_network_access.h"

#include <fcntl.h>
#include <signal.h>
#include "platform/foundation/spawn.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/app_bundle.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane::app::LocalNetworkAccess {

namespace {

std::mutex probeLock;
pid_t probePid = 0;

// Whether the child we started still runs; reaps it once it ended.
bool stillRunning(pid_t pid) {
    if (pid <= 0) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return false;
    if (reaped < 0 && errno == ECHILD) return ::kill(pid, 0) == 0;
    return ::kill(pid, 0) == 0;
}

}  // namespace

std::string_view stateName(State state) {
    switch (state) {
    case State::allowed: return "allowed";
    case State::denied: return "denied";
    case State::unknown: return "unknown";
    }
    return "unknown";
}

State probeMulticast() { return provisioning::local_network_access::sendProbePacket(); }

std::optional<RunnerResult> readRunnerResult() {
    const auto text = platform::tryReadFile(platform::corvaneSupportDirectory() / "local-network-runner.json");
    if (!text) return std::nullopt;
    try {
        return decodeJSON<RunnerResult>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void launchRunnerProbe() {
    std::lock_guard guard(probeLock);
    if (stillRunning(probePid)) return;
    probePid = 0;
    const auto bundle = mainBundlePath();
    if (!bundle) return;
    const auto program = *bundle / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    platform::SpawnOptions options;
    options.group = platform::SpawnOptions::Group::newSession;
    for (int number : {0, 1, 2}) options.descriptors.push_back(platform::ChildDescriptor::nullDevice(number));
    if (const auto started = platform::spawnChild(program, {program.string(), "local-network-probe"}, options))
        probePid = started.pid;
}

std::optional<pid_t> runningRunnerProbe() {
    std::lock_guard guard(probeLock);
    if (!stillRunning(probePid)) return std::nullopt;
    return probePid;
}

}  // namespace corvane::app::LocalNetworkAccess
