/*
 * Starts helper programs as child processes for tests and learns from a line on the child's
 * descriptor 3 that it is usable. The X server and the bus daemon share one spawn helper and get
 * their display number or address back through it, while SessionProgram spawns its own child with
 * extra pipes for input and output and a merged environment. A constructor that finds its program
 * missing or not starting records a reason instead of throwing, so a test looks at that first. A
 * pid above zero in an object stands for a child still to be reaped, which endChild does at the
 * latest from the destructor.
 */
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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane::testing {

// Walks PATH folder by folder, with /usr/bin and /bin standing in when PATH is unset. Empty
// entries are skipped, so the current folder isn't searched on their account.
bool hasProgram(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + program;
        struct stat info {};
        // A folder can pass the X_OK check too, hence the test for a regular file.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The pipe serves as both the report and the sign of failure: once the parent has closed its write
// end, a child that dies without reporting makes the read return end of file.
std::optional<std::string> spawnReportingOnDescriptor3(const std::vector<std::string>& arguments, pid_t& pid)
{
    pid = -1;
    int report[2];
    // Close-on-exec keeps both original ends out of the started program, which would otherwise
    // hold extra copies of the pipe.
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
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // actions. Otherwise it could inherit a state in which SIGTERM from endChild does nothing.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp returns the error number itself, so the result is compared with zero and errno
    // isn't consulted.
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
        // The child may still be running here, for it can close the descriptor without ending.
        // `pid` therefore stays set, and the caller has to pass it to endChild.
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

// The child stays a zombie until waitpid below, so its pid can't pass to another process between
// the two signals. If no pid descriptor can be opened, `ended` stays false and SIGKILL follows
// SIGTERM at once.
void endChild(pid_t pid, int graceSeconds)
{
    // kill with 0 would signal the test's own process group, and with -1 every process it may
    // signal.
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
    // A signal may interrupt the wait, and giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

VirtualDisplay::VirtualDisplay(int width, int height)
{
    if (!hasProgram("Xvfb")) {
        reason_ = "Xvfb is not installed (package xvfb)";
        return;
    }
    // On a number reserved for it (x_display.h); Xvfb names it once it
    // accepts clients.
    display_ = reserveDisplay();
    if (!display_) {
        reason_ = "no free X display number";
        return;
    }
    // Xvfb writes the number it serves to descriptor 3. With the default size the screen argument
    // is "1024x768x24", the last part being the colour depth.
    auto number = spawnReportingOnDescriptor3(
        {"Xvfb", ":" + std::to_string(display_->number), "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen",
         "0", std::to_string(width) + "x" + std::to_string(height) + "x24"},
        pid_);
    if (!number || number->empty()) {
        // Covers both failures: if nothing was spawned pid_ is -1 and this does nothing, otherwise
        // it ends a child that never reported. Resetting pid_ keeps the destructor from signalling
        // a number that may have been reused.
        endChild(pid_);
        pid_ = -1;
        reason_ = "Xvfb did not start";
        return;
    }
    name_ = ":" + *number;
}

// Members are destroyed after this body, so the display reservation is held until Xvfb has been
// reaped.
VirtualDisplay::~VirtualDisplay() { endChild(pid_); }

PrivateSessionBus::PrivateSessionBus()
{
    if (!hasProgram("dbus-daemon")) {
        reason_ = "dbus-daemon is not installed (package dbus)";
        return;
    }
    // A bus of the session type that starts no service on demand, so only
    // what the test itself starts answers on it.
    // Its socket and configuration are in a temporary folder of its own.
    std::string folder = (std::filesystem::temp_directory_path() / "corvane-bus-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `folder` holds the real name afterwards. folder_ is
    // set only on success, so the destructor removes nothing but a folder made here.
    if (::mkdtemp(folder.data()) == nullptr) {
        reason_ = "no temporary folder for the session bus";
        return;
    }
    folder_ = folder;
    config_ = folder_ + "/session.conf";
    {
        // The inner block closes the file, which flushes it, before the daemon is started to read
        // it.
        std::ofstream file(config_);
        file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=" << folder_ << "</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // With --nofork the daemon remains the direct child, so pid_ is the process that can be
    // signalled and waited for.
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

// The daemon is ended before its folder goes, as its socket lives there. The error_code overload
// keeps a failed removal from throwing out of the destructor.
PrivateSessionBus::~PrivateSessionBus()
{
    endChild(pid_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

SessionProgram::SessionProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               const std::string& busAddress, const std::vector<std::string>& environment)
{
    if (busAddress.empty()) {
        reason_ = "no session bus for " + program.filename().string();
        return;
    }
    int input[2], output[2], report[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        for (const int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only these copies, as the original ends close on exec. Had it kept the write
    // end of its own input, closeInput would never show it an end of file.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Its own environment: the given variables and this one's others, on
    // the test's bus.
    std::vector<std::string> variables = environment;
    variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    // Compares names up to and including the equals sign: for "HOME=/root" the length is 5, so a
    // variable starting "HOME=" matches and "HOMEPAGE=x" doesn't.
    auto given = [&variables](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const std::size_t length = equals ? static_cast<std::size_t>(equals - entry) + 1 : std::strlen(entry);
        for (const auto& variable : variables)
            if (variable.compare(0, length, entry, length) == 0) return true;
        return false;
    };
    for (char** entry = environ; *entry; ++entry)
        if (!given(*entry)) variables.emplace_back(*entry);
    // Pointers are taken only once `variables` has stopped growing, since a reallocation would
    // move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Unlike the helper above, this doesn't search PATH: `program` is used as the path it is.
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    ::close(report[1]);
    // Stored before the failure check, so the destructor closes both ends even when the program
    // didn't start.
    input_ = input[1];
    output_ = output[0];
    if (failed != 0) {
        pid_ = -1;
        ::close(report[0]);
        reason_ = program.string() + " did not start";
        return;
    }
    std::string word;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(report[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == '\n') break;
        word.push_back(byte);
    }
    ::close(report[0]);
    // A program that closed descriptor 3 early leaves a shorter word and lands here too. pid_
    // stays set, so the destructor still reaps it.
    if (word != "ready") reason_ = program.filename().string() + " ended before it was ready";
}

// Input closes first, so a program reading it can begin to end by itself. Output closes last, so
// one still writing on its way out isn't hit by a broken pipe.
SessionProgram::~SessionProgram()
{
    if (input_ >= 0) ::close(input_);
    endChild(pid_);
    if (output_ >= 0) ::close(output_);
}

void SessionProgram::closeInput()
{
    if (input_ >= 0) ::close(input_);
    // Makes send refuse from now on, and keeps the destructor from closing a descriptor number
    // that may have been reused.
    input_ = -1;
}

std::optional<int> SessionProgram::finish(int timeoutSeconds)
{
    closeInput();
    if (pid_ <= 0) return std::nullopt;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    bool ended = false;
    if (handle >= 0) {
        pollfd entry{handle, POLLIN, 0};
        int ready = -1;
        do ready = ::poll(&entry, 1, timeoutSeconds * 1000);
        while (ready < 0 && errno == EINTR);
        ended = ready > 0;
        ::close(handle);
    }
    if (!ended) {
        // With no grace the poll in endChild merely looks once, so SIGKILL follows SIGTERM almost
        // immediately.
        endChild(pid_, 0);
        pid_ = -1;
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // An end by signal gives no status, just like a timeout.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Serves from buffered_ first and reads more only when it holds no whole line. From
// "noise\n{\"a\":1}\n{\"b" it drops the first line, returns {"a":1} and keeps the unfinished rest
// for a later call.
std::optional<std::string> SessionProgram::takeLine()
{
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (line.empty() || line[0] != '{') continue;
            return line;
        }
        pollfd entry{output_, POLLIN, 0};
        if (output_ < 0 || ::poll(&entry, 1, 0) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> SessionProgram::nextLine(int timeoutMs)
{
    // One deadline covers the whole call, so partial lines and skipped ones don't prolong the
    // wait. A timeout of 0 still returns a line that is already there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (auto line = takeLine()) return line;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output_ < 0) return std::nullopt;
        pollfd entry{output_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready > 0 && (entry.revents & POLLIN) == 0) return std::nullopt;  // it ended
    }
}

bool SessionProgram::send(const std::string& command)
{
    if (input_ < 0) return false;
    const std::string line = command + "\n";
    return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::optional<std::string> SessionProgram::ask(const std::string& command, int timeoutMs)
{
    if (!send(command)) return std::nullopt;
    for (;;) {
        auto line = nextLine(timeoutMs);
        // Only lines beginning with this key count as announcements; anything else is taken as the
        // answer. Each line gets the full timeout anew.
        if (!line || line->rfind("{\"registered\"", 0) != 0) return line;
        announcements_.push_back(*line);
    }
}

std::optional<std::string> SessionProgram::nextAnnouncement(int timeoutMs)
{
    // Kept announcements come out in order of arrival before anything new is read.
    if (!announcements_.empty()) {
        std::string first = announcements_.front();
        announcements_.erase(announcements_.begin());
        return first;
    }
    return nextLine(timeoutMs);
}

}  // namespace corvane::testing
