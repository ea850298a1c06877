#include "platform/foundation/process_run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/pipe_write.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/unique_fd.h"

extern char** environ;

namespace corvane::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessOutcome runProcess(const fs::path& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options) {
    using ErrorOutput = ProcessOptions::ErrorOutput;
    int fds[2];
    UniqueFd outRead, outWrite, errRead, errWrite, inRead, inWrite;
    if (!options.discardOutput || options.errorOutput == ErrorOutput::joined) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
        outRead.reset(fds[0]);
        outWrite.reset(fds[1]);
    }
    if (options.errorOutput == ErrorOutput::separate) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
        errRead.reset(fds[0]);
        errWrite.reset(fds[1]);
    }
    if (options.input) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
        inRead.reset(fds[0]);
        inWrite.reset(fds[1]);
    }

    SpawnOptions spawn;
    spawn.descriptors.push_back(inRead ? ChildDescriptor::handed(STDIN_FILENO, inRead.get())
                                       : ChildDescriptor::nullDevice(STDIN_FILENO));
    spawn.descriptors.push_back(outWrite ? ChildDescriptor::handed(STDOUT_FILENO, outWrite.get())
                                         : ChildDescriptor::nullDevice(STDOUT_FILENO));
    switch (options.errorOutput) {
    case ErrorOutput::separate: spawn.descriptors.push_back(ChildDescriptor::handed(STDERR_FILENO, errWrite.get())); break;
    case ErrorOutput::joined: spawn.descriptors.push_back(ChildDescriptor::handed(STDERR_FILENO, outWrite.get())); break;
    case ErrorOutput::discarded: spawn.descriptors.push_back(ChildDescriptor::nullDevice(STDERR_FILENO)); break;
    }
    spawn.environment = options.environment;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const SpawnResult started = spawnChild(program, argv, spawn);
    const pid_t pid = started.pid;
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    if (!started) throw FileError::fromErrno(started.error, program, "start");

    ProcessOutcome outcome;
    std::size_t written = 0;
    if (inWrite) {
        setNonBlocking(inWrite.get());
        if (options.input->empty()) inWrite.reset();
    }
    const std::optional<Clock::time_point> deadline =
        options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
    std::optional<Clock::time_point> killAt;
    char buffer[16384];
    auto ended = [&] {
        ::kill(pid, SIGTERM);
        outcome.timedOut = true;
        killAt = Clock::now() + std::chrono::seconds(1);
    };
    while (outRead || errRead || inWrite) {
        pollfd polled[3] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
        int wait = -1;
        const auto limit = killAt ? killAt : (outcome.timedOut ? std::nullopt : deadline);
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now()).count();
            wait = static_cast<int>(std::max<long long>(0, left));
        }
        const int ready = ::poll(polled, 3, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready == 0) {
            if (killAt) {
                ::kill(pid, SIGKILL);
                break;
            }
            ended();
            continue;
        }
        UniqueFd* readers[2] = {&outRead, &errRead};
        std::string* sinks[2] = {&outcome.standardOutput, &outcome.standardError};
        for (int i = 0; i < 2; ++i) {
            if (!*readers[i] || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(readers[i]->get(), buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) readers[i]->reset();
        }
        if (inWrite && polled[2].revents != 0) {
            const ssize_t n = writeWithoutSIGPIPE(inWrite.get(), options.input->data() + written, options.input->size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input->size()) inWrite.reset();
        }
    }
    outRead.reset();
    errRead.reset();
    outcome.exitStatus = waitForExitStatus(pid);
    return outcome;
}

int waitForExitStatus(int pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides,
                                         const std::vector<std::string>& removed) {
    std::vector<std::string> entries;
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto replaced = [&](std::string_view name) {
        for (const auto& [key, value] : overrides)
            if (key == name) return true;
        for (const auto& key : removed)
            if (key == name) return true;
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!replaced(nameOf(*e))) entries.emplace_back(*e);
    for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
    return entries;
}

}  // namespace corvane::platform
