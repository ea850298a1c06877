#include "app/foundation/local_network_access.h"

#include <fcntl.h>
#include <signal.h>
#include "platform/foundation/spawn.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/foundation/app_bundle.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane::app::LocalNetworkAccess {

namespace {

std::mutex probeLock;
// The probe's pid while it runs; its reaper sets it back to 0.
pid_t probePid = 0;

// Waits for the probe to end and reaps it at once, so that it doesn't stay
// behind as a defunct child for the rest of the application's life. The
// thread sleeps in waitpid until then.
void reapWhenEnded(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(probeLock);
        if (probePid == pid) probePid = 0;
    }).detach();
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
    if (probePid > 0) return;
    const auto bundle = mainBundlePath();
    if (!bundle) return;
    const auto program = *bundle / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    platform::SpawnOptions options;
    options.group = platform::SpawnOptions::Group::newSession;
    for (int number : {0, 1, 2}) options.descriptors.push_back(platform::ChildDescriptor::nullDevice(number));
    if (const auto started = platform::spawnChild(program, {program.string(), "local-network-probe"}, options)) {
        probePid = started.pid;
        reapWhenEnded(started.pid);
    }
}

std::optional<pid_t> runningRunnerProbe() {
    std::lock_guard guard(probeLock);
    if (probePid <= 0) return std::nullopt;
    return probePid;
}

}  // namespace corvane::app::LocalNetworkAccess
