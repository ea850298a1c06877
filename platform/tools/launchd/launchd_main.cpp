// The launch-agent supervisor: `launchd --supervise` detaches and then runs
// the user's registered jobs on demand.
//
// Clients (the xpc layer, launchctl) connect to its socket and send one line:
//   ping            -> "ok 0"
//   start <label>   -> "ok <pid>", starting the job unless it runs
//   restart <label> -> "ok <pid>", the running job killed first
//   stop <label>    -> "ok" (SIGTERM sent) or "none"
//   pid <label>     -> "ok <pid>" or "none"
// A job that exits with 75 is started again when its KeepAlive asks for it
// after a failing exit; one that exits with 0, or with another status, or is
// ended by a signal, is not. The supervisor ends once it runs no job and no
// client is waiting. Its pid and its jobs are in
// "$HOME/.corvane/launchd/state.json".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/session_environment.h"


namespace fs = std::filesystem;
namespace launchd = corvane::launchd;
namespace platform = corvane::platform;

namespace {

// Exit status with which a job asks to be started again.
constexpr int kRestartStatus = 75;
// How long a supervisor without jobs waits for another request before it
// ends (its starter's request follows its first "ping").
constexpr auto kIdleGrace = std::chrono::seconds(2);

struct Job {
    pid_t pid = 0;
    bool stopping = false;  // stopped on request: never started again by its exit
    std::chrono::steady_clock::time_point started;
};

std::map<std::string, Job> gJobs;

void writeState() {
    nlohmann::json services = nlohmann::json::object();
    for (const auto& [label, job] : gJobs) services[label] = job.pid;
    const nlohmann::json state = {{"pid", ::getpid()}, {"services", services}};
    try {
        platform::writeFileAtomically(launchd::supervisorStateDirectory() / "state.json", state.dump(2) + "\n", 0600);
    } catch (const std::exception&) {
        // the state file is for people and tests; the jobs run without it
    }
}

int openOutput(const std::optional<std::string>& path) {
    if (!path) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Starts the job's program; answers its pid or an error text.
std::variant<pid_t, std::string> spawnJob(const launchd::JobDescription& description) {
    if (description.programArguments.empty()) return std::string("the job names no program");
    platform::UniqueFd out(openOutput(description.standardOutPath));
    platform::UniqueFd err(openOutput(description.standardErrorPath));
    platform::SpawnOptions options;
    options.descriptors.push_back(platform::ChildDescriptor::nullDevice(STDIN_FILENO));
    if (out) options.descriptors.push_back(platform::ChildDescriptor::handed(STDOUT_FILENO, out.get()));
    if (err) options.descriptors.push_back(platform::ChildDescriptor::handed(STDERR_FILENO, err.get()));
    options.group = platform::SpawnOptions::Group::newProcessGroup;
    // The desktop session kept last, not the one this supervisor was
    // started in (which may be none, or an older one).
    options.environment = launchd::jobEnvironment();
    const auto& argv = description.programArguments;
    const platform::SpawnResult started = platform::spawnChild(argv.front(), argv, options);
    if (!started) return argv.front() + ": " + std::strerror(started.error);
    return started.pid;
}

std::string start(const std::string& label, bool restart) {
    auto found = gJobs.find(label);
    if (found != gJobs.end() && found->second.pid > 0) {
        if (!restart) {
            found->second.stopping = false;
            return "ok " + std::to_string(found->second.pid);
        }
        // Reaped below when it ends; its exit must not start it a second time.
        ::kill(found->second.pid, SIGKILL);
        int status = 0;
        ::waitpid(found->second.pid, &status, 0);
        gJobs.erase(found);
    }
    auto description = launchd::registeredJob(label);
    if (!description) return "error Could not find service \"" + label + "\".";
    auto spawned = spawnJob(*description);
    if (auto* failure = std::get_if<std::string>(&spawned)) return "error " + *failure;
    gJobs[label] = Job{std::get<pid_t>(spawned), false, std::chrono::steady_clock::now()};
    writeState();
    return "ok " + std::to_string(std::get<pid_t>(spawned));
}

std::string answer(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string label = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "ping") return "ok 0";
    if (verb == "start") return start(label, false);
    if (verb == "restart") return start(label, true);
    auto found = gJobs.find(label);
    if (verb == "pid") return found == gJobs.end() ? "none" : "ok " + std::to_string(found->second.pid);
    if (verb == "stop") {
        if (found == gJobs.end()) return "none";
        found->second.stopping = true;
        ::kill(found->second.pid, SIGTERM);
        return "ok";
    }
    return "error unknown request";
}

void serveClient(int listener) {
    platform::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string line;
    char buffer[512];
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
        pollfd wait{client.get(), POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0) return;
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n') == std::string::npos ? line.size() : line.find('\n'));
    const std::string reply = answer(line) + "\n";
    ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

void reapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto it = gJobs.begin(); it != gJobs.end(); ++it) {
            if (it->second.pid != pid) continue;
            const std::string label = it->first;
            const bool stopping = it->second.stopping;
            const auto ranFor = std::chrono::steady_clock::now() - it->second.started;
            gJobs.erase(it);
            auto description = launchd::registeredJob(label);
            const bool restart = !stopping && WIFEXITED(status) && WEXITSTATUS(status) == kRestartStatus &&
                                 description && description->keepAliveAfterFailure;
            if (restart) {
                // A job that fails at once is not started in a tight loop.
                if (ranFor < std::chrono::seconds(1)) ::usleep(1'000'000);
                start(label, false);
            }
            break;
        }
        writeState();
    }
}

int supervise() {
    const fs::path folder = launchd::supervisorStateDirectory();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    auto lock = platform::LockFile::tryLock(folder / "supervisor.lock");
    if (!lock) return 0;  // another supervisor runs

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    platform::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));

    const fs::path socketPath = launchd::supervisorSocketPath();
    fs::create_directories(socketPath.parent_path());
    ::chmod(socketPath.parent_path().c_str(), 0700);
    ::unlink(socketPath.c_str());
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0)
        return 1;
    writeState();

    auto lastActivity = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 200);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            while (::read(signalFd.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    for (auto& [label, job] : gJobs) {
                        job.stopping = true;
                        ::kill(job.pid, SIGTERM);
                    }
                }
                break;
            }
            reapChildren();
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            serveClient(listener.get());
            lastActivity = std::chrono::steady_clock::now();
        }
        if (!gJobs.empty()) lastActivity = std::chrono::steady_clock::now();
        const bool idle = gJobs.empty() && std::chrono::steady_clock::now() - lastActivity > kIdleGrace;
        if (!idle) continue;
        // A client that connected meanwhile is still answered.
        pollfd pending{listener.get(), POLLIN, 0};
        if (::poll(&pending, 1, 0) > 0) continue;
        ::unlink(socketPath.c_str());
        std::error_code error;
        fs::remove(folder / "state.json", error);
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "--supervise") {
        std::fprintf(stderr, "usage: launchd --supervise\n");
        return 64;
    }
    // Detach: the starter reaps this process at once, and the supervisor
    // becomes nobody's child but init's.
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) return 0;
    return supervise();
}
