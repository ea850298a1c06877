#include "platform/testsupport/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane::testing {

bool hasProgram(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

std::optional<std::string> spawnReportingOnDescriptor3(const std::vector<std::string>& arguments, pid_t& pid)
{
    pid = -1;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // dup2 clears close-on-exec on the copy only.
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(report[1]);
    if (failed != 0) {
        pid = -1;
        ::close(report[0]);
        return std::nullopt;
    }
    std::string line;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(report[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(report[0]);
            return std::nullopt;
        }
        if (byte == '\n') break;
        line.push_back(byte);
    }
    ::close(report[0]);
    return line;
}

void endChild(pid_t pid, int graceSeconds)
{
    if (pid <= 0) return;
    // Waits on the child's pid descriptor, which turns readable when it ends.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    bool ended = false;
    if (handle >= 0) {
        pollfd entry{handle, POLLIN, 0};
        int ready = -1;
        do ready = ::poll(&entry, 1, graceSeconds * 1000);
        while (ready < 0 && errno == EINTR);
        ended = ready > 0;
        ::close(handle);
    }
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

VirtualDisplay::VirtualDisplay()
{
    if (!hasProgram("Xvfb")) {
        reason_ = "Xvfb is not installed (package xvfb)";
        return;
    }
    // Xvfb picks a free display itself and names it once it accepts clients.
    auto number = spawnReportingOnDescriptor3(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, pid_);
    if (!number || number->empty()) {
        endChild(pid_);
        pid_ = -1;
        reason_ = "Xvfb did not start";
        return;
    }
    name_ = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() { endChild(pid_); }

PrivateSessionBus::PrivateSessionBus()
{
    if (!hasProgram("dbus-daemon")) {
        reason_ = "dbus-daemon is not installed (package dbus)";
        return;
    }
    // A bus of the session type that starts no service on demand, so only
    // what the test itself starts answers on it.
    const char* home = std::getenv("HOME");
    config_ = std::string(home ? home : "/tmp") + "/private-session-bus-" + std::to_string(::getpid()) + ".conf";
    {
        std::ofstream file(config_);
        file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto address = spawnReportingOnDescriptor3(
        {"dbus-daemon", "--config-file=" + config_, "--nofork", "--print-address=3"}, pid_);
    if (!address || address->empty()) {
        endChild(pid_);
        pid_ = -1;
        reason_ = "dbus-daemon did not start a session bus";
        return;
    }
    address_ = *address;
}

PrivateSessionBus::~PrivateSessionBus()
{
    endChild(pid_);
    if (!config_.empty()) ::unlink(config_.c_str());
}

}  // namespace corvane::testing
