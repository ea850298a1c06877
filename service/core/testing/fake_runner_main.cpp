// A stand-in for CorvaneVMRunner in tests of the service (never installed).
// Tests put it into a copy of the installed tree as
// Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner, so the
// service launches it, finds it and checks it as it does the real runner. It
// takes the real runner's arguments:
//   run --vm-id <ID> --bundle-path <bundle> --show-window 0|1 [--recovery]
//   install --vm-id <ID> --bundle-path <bundle> ...
// and learns what to do from "<bundle>/fake-runner.json" (every key optional):
//   "state"          the state it reports and announces ("running")
//   "control"        "answer" (default), "hang" (accept, never answer),
//                    "refuse" (ok false with "refusal")
//   "refusal"        the refusal's text
//   "after"          "serve" (default), "crash" (abort after "delayMs"),
//                    "exit" (exit with "exitStatus" after "delayMs")
//   "ignoreSIGUSR1"  keep running when powered off hard
//   "startError"     write this start-error record and exit 1 at once
//   "restoreFailure" while the bundle holds state.vzsave: write
//                    state.restore-failed.json with this reason and exit 1
//                    (a start without a saved state goes on as usual)
//   "restoreSessionLocked" mark that record sessionLocked true
//   "announce"       send the runnerEvent to the service (true)
//   "commandLog"     append every command received as one JSON line here
//   "snapshot"       how takeSnapshot goes: {"delayMs": before it is written
//                    (cancellable), "refusal": fail with this text,
//                    "dropReply": close the connection unanswered and write
//                    the snapshot later}
//   "suspend"        {"refusal": fail with this text, "linger": answer and
//                    keep running instead of exiting}
//   "powerOff"       {"linger": answer and keep running instead of exiting}
//   "transferEvents" report an accepted transfer as started and a
//                    cancelled one as cancelled, with transferProgress
//                    events of the operation id (true)
// It holds the bundle lock, writes its registry record and serves its
// control socket: ping, state, stop and powerOff (which end it, unless a
// powerOff lingers),
// takeSnapshot, cancelSnapshot, operationStatus, suspend, transferFiles and
// cancelTransfer with the real runner's reply shapes (a transfer never
// copies anything), anything else answered with an error.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date.h"
#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/runner_registry.h"
#include "service/core/service_command.h"
#include "service/core/testing/fake_runner.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvane;

namespace {

using corvane::fakerunner::Arguments;

json behaviour;

std::string text(const char* key, const std::string& fallback) {
    const auto it = behaviour.find(key);
    return it != behaviour.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool flag(const char* key, bool fallback) {
    const auto it = behaviour.find(key);
    return it != behaviour.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
long number(const char* key, long fallback) {
    const auto it = behaviour.find(key);
    return it != behaviour.end() && it->is_number_integer() ? it->get<long>() : fallback;
}

void logCommand(const json& command) {
    const std::string path = text("commandLog", "");
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << command.dump() << '\n';
}

std::string recordPath;

void removeRecord() {
    if (!recordPath.empty()) ::unlink(recordPath.c_str());
}

void announce(const Arguments& arguments, const std::string& state) {
    if (!flag("announce", true)) return;
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = arguments.vmID;
    event.state = state;
    try {
        service::sendServiceCommandRequest(CorvaneRequest(requests::RunnerEvent{arguments.vmID, event}),
                                           std::chrono::seconds(10));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake runner: couldn't announce %s: %s\n", state.c_str(), error.what());
    }
}

// A transferProgress event of the transfer with that operation id.
void announceTransfer(const Arguments& arguments, json detail) {
    if (!flag("transferEvents", true)) return;
    detail["direction"] = "hostToGuest";
    ServiceEvent event;
    event.kind = "transferProgress";
    event.vmID = arguments.vmID;
    event.detail = detail.dump();
    try {
        service::sendServiceCommandRequest(CorvaneRequest(requests::RunnerEvent{arguments.vmID, event}),
                                           std::chrono::seconds(10));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake runner: couldn't report the transfer: %s\n", error.what());
    }
}

// The value after "--operation-id", or "".
std::string operationArgument(const std::vector<std::string>& arguments) {
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index)
        if (arguments[index] == "--operation-id") return arguments[index + 1];
    return "";
}

void writeJSONFile(const fs::path& path, const json& value) {
    fs::create_directories(path.parent_path());
    platform::writeFileAtomically(path, value.dump(2));
}

int lockFD = -1;

}  // namespace

namespace corvane::fakerunner {

json object(const char* key) {
    const auto it = behaviour.find(key);
    return it != behaviour.end() && it->is_object() ? *it : json::object();
}

void reply(int connection, const json& answer) {
    const std::string bytes = answer.dump();
    (void)!::write(connection, bytes.data(), bytes.size());
    ::close(connection);
}

// The value after the first element equal to the flag.
std::optional<std::string> argumentValue(const std::vector<std::string>& arguments, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) return arguments[i + 1];
    return std::nullopt;
}

std::optional<UUID> parsedID(const std::optional<std::string>& text) {
    return text ? UUID::parse(*text) : std::nullopt;
}

}  // namespace corvane::fakerunner

namespace {

using namespace corvane::fakerunner;

// suspend: the saved state beside the configuration it resumes with, the
// answer, then (unless it lingers) the lock released and the runner gone.
bool suspend(int connection, const Arguments& runner) {
    const json how = object("suspend");
    if (how.contains("refusal")) {
        reply(connection, {{"ok", false}, {"error", how.value("refusal", "")}});
        return false;
    }
    const std::string config = platform::tryReadFile(runner.bundle / "config.json").value_or("{}");
    platform::writeFileAtomically(runner.bundle / "state.vzsave", "fake saved state");
    platform::writeFileAtomically(runner.bundle / "state.config.json", config);
    platform::writeFileAtomically(runner.bundle / "state.manifest.json",
                                  json({{"savedAt", formatISO8601Fractional(Date::now())},
                                        {"hostBuild", "fake"},
                                        {"files", json::array()}})
                                      .dump(2));
    reply(connection, {{"ok", true}, {"result", {{"state", "suspended"}}}});
    return !how.value("linger", false);
}

void serve(int listener, const Arguments& runner) {
    const std::string control = text("control", "answer");
    const std::string state = text("state", "running");
    std::vector<int> held;  // hung connections stay open, unanswered
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string request;
        char buffer[4096];
        for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) request.append(buffer, n);
        const json command = json::parse(request, nullptr, false);
        logCommand(command);
        if (control == "hang") {
            held.push_back(connection);
            continue;
        }
        const std::string name = command.is_object() ? command.value("command", "") : "";
        std::vector<std::string> arguments;
        if (command.is_object() && command.contains("arguments") && command["arguments"].is_array())
            for (const auto& argument : command["arguments"])
                if (argument.is_string()) arguments.push_back(argument.get<std::string>());
        if (control != "refuse" && name == "takeSnapshot") {
            takeSnapshot(connection, runner, arguments);
            continue;
        }
        if (control != "refuse" && name == "suspend") {
            if (suspend(connection, runner)) {
                removeRecord();
                announce(runner, "suspended");
                ::close(lockFD);
                std::exit(0);
            }
            continue;
        }
        json reply;
        bool end = false;
        // What a transfer reports once it has been answered.
        std::optional<json> transferEvent;
        if (control == "refuse") {
            reply = {{"ok", false}, {"error", text("refusal", "The runner refused the command.")}};
        } else if (name == "ping") {
            reply = {{"ok", true}};
        } else if (name == "state") {
            reply = {{"ok", true}, {"result", {{"state", state}}}};
        } else if (name == "cancelSnapshot") {
            reply = cancelSnapshot(arguments);
        } else if (name == "operationStatus") {
            reply = operationStatus(runner, arguments);
        } else if (name == "transferFiles") {
            reply = {{"ok", true}, {"result", {{"state", "transferring"}}}};
            const std::string file = arguments.empty() ? "" : fs::path(arguments.front()).filename().string();
            transferEvent = json{{"state", "started"}, {"name", file}, {"operationID", operationArgument(arguments)}};
        } else if (name == "cancelTransfer") {
            reply = {{"ok", true}, {"result", {{"state", "cancelled"}}}};
            transferEvent = json{{"state", "cancelled"}, {"operationID", operationArgument(arguments)}};
        } else if (name == "stop" || name == "powerOff") {
            reply = {{"ok", true}, {"result", {{"state", "stopped"}}}};
            end = name == "stop" || !object("powerOff").value("linger", false);
        } else {
            reply = {{"ok", false}, {"error", "The fake runner doesn't know \"" + name + "\"."}};
        }
        const std::string bytes = reply.dump();
        (void)!::write(connection, bytes.data(), bytes.size());
        ::close(connection);
        if (transferEvent) announceTransfer(runner, *transferEvent);
        if (end) {
            removeRecord();
            std::exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Arguments arguments;
    if (argc > 1) arguments.mode = argv[1];
    for (int i = 2; i + 1 < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--vm-id") arguments.vmID = argv[++i];
        else if (key == "--bundle-path") arguments.bundle = argv[++i];
    }
    if (arguments.vmID.empty() || arguments.bundle.empty()) {
        std::fprintf(stderr, "Usage: CorvaneVMRunner run|install --vm-id <ID> --bundle-path <bundle>\n");
        return 64;
    }
    if (auto bytes = platform::tryReadFile(arguments.bundle / "fake-runner.json"))
        behaviour = json::parse(*bytes, nullptr, false);
    if (!behaviour.is_object()) behaviour = json::object();
    std::printf("fake runner %s for %s\n", arguments.mode.c_str(), arguments.vmID.c_str());
    std::fflush(stdout);

    const std::string now = formatISO8601Fractional(Date::now());
    if (const std::string message = text("startError", ""); !message.empty()) {
        writeJSONFile(platform::corvaneSupportDirectory() / "logs" / (arguments.vmID + "-start-error.json"),
                      {{"at", now}, {"message", message}});
        return 1;
    }
    // Only a saved memory state can fail to restore; once it is gone the
    // runner boots from the disk like any other.
    if (const std::string reason = text("restoreFailure", "");
        !reason.empty() && fs::exists(arguments.bundle / "state.vzsave")) {
        json failure = {{"at", now}, {"reason", reason}, {"attempts", 1}};
        if (flag("restoreSessionLocked", false)) failure["sessionLocked"] = true;
        writeJSONFile(arguments.bundle / "state.restore-failed.json", failure);
        return 1;
    }
    if (flag("ignoreSIGUSR1", false)) ::signal(SIGUSR1, SIG_IGN);

    // The bundle lock, held for the process's life, with our pid in it.
    const int lock = lockFD =
        ::open((arguments.bundle / ".runner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "fake runner: the bundle is locked by another runner\n");
        return 1;
    }
    const std::string pid = std::to_string(::getpid());
    (void)!::ftruncate(lock, 0);
    (void)!::write(lock, pid.data(), pid.size());

    const fs::path socketFolder = platform::runSocketDirectory();
    fs::create_directories(socketFolder);
    const fs::path socketPath = socketFolder / (arguments.vmID + ".ctl");
    ::unlink(socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
        std::perror("fake runner: control socket");
        return 1;
    }

    if (arguments.mode == "run") {
        service::RunnerRecord record;
        record.vmID = arguments.vmID;
        record.pid = ::getpid();
        record.socketPath = socketPath.string();
        record.startedAt = Date::now();
        record.version = "fake";
        recordPath = service::RunnerRegistry::recordPath(arguments.vmID).string();
        fs::create_directories(fs::path(recordPath).parent_path());
        platform::writeFileAtomically(recordPath, encodeJSON(record, JSONStyle::pretty));
        announce(arguments, text("state", "running"));
    }

    const std::string after = text("after", "serve");
    if (after == "crash" || after == "exit") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number("delayMs", 0)));
        if (after == "crash") std::abort();
        return static_cast<int>(number("exitStatus", 0));
    }
    serve(listener, arguments);
}
