/*
 * Runs a private Xvfb as a child process and adjusts the environment that a test's programs
 * inherit. start() reserves a display number, spawns the server and waits on a pipe until it
 * writes its number, so a returned name means it takes connections. The pid and log path stay in
 * the object: report() uses them for a failure message, the destructor to end the server and
 * remove the log. OutsideTheDesktop works separately, saving, changing and finally restoring
 * variables of the whole process.
 */
#include "app/testsupport/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app::end_to_end_testing {

bool programInstalled(const char* program)
{
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"})
        if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
    return false;
}

XServer::~XServer()
{
    if (!log_.empty()) ::unlink(log_.c_str());
    // kill() with 0 or -1 would signal a whole group or every process it may reach, so a server
    // that never started ends here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Reaps the child so that no zombie stays; a signal may interrupt the wait, which is then
    // repeated.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> XServer::start(const std::string& geometry)
{
    // On a number reserved for it (platform/testsupport/x_display.h).
    display_ = corvane::testing::reserveDisplay();
    if (!display_) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    platform::UniqueFd reading(ends[0]), writing(ends[1]);
    char logName[] = "/tmp/corvane-xvfb-XXXXXX";
    const int logFD = ::mkstemp(logName);
    // The log is optional: without it the server's standard error goes to the null device and
    // report() leaves that part out.
    if (logFD >= 0) {
        ::close(logFD);
        log_ = logName;
    }
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                           log_.empty() ? platform::ChildDescriptor::nullDevice(STDERR_FILENO)
                                        : platform::ChildDescriptor::opened(STDERR_FILENO, log_, O_WRONLY | O_APPEND),
                           platform::ChildDescriptor::handed(3, writing.get())};
    options.searchPath = true;
    const auto started =
        platform::spawnChild("Xvfb",
                             {"Xvfb", ":" + std::to_string(display_->number), "-displayfd", "3", "-screen", "0", geometry,
                              "-nolisten", "tcp", "-noreset"},
                             options);
    if (!started) return std::nullopt;
    pid_ = started.pid;
    // With the parent's write end closed, a server that dies early gives end of file at once
    // instead of a full poll time-out.
    writing.reset();
    // The server writes its display number once it takes connections.
    std::string number;
    char buffer[32];
    pollfd wait{reading.get(), POLLIN, 0};
    // The number may come in pieces, so reading goes on to the newline; the 30 seconds apply to
    // each wait, not to the sum.
    while (number.find('\n') == std::string::npos && ::poll(&wait, 1, 30000) > 0) {
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = number.find('\n');
    // Digits without a newline may be incomplete and count as failure; pid_ is already set, so the
    // destructor still ends the child.
    if (end == std::string::npos) return std::nullopt;
    // Built in place: GCC 12 took the joined temporary of ":" + text for a
    // copy of unbounded size and warned in an optimised build.
    number_.assign(number, 0, end);
    std::string display = ":";
    display.append(number_);
    return display;
}

std::string XServer::report()
{
    std::string text = "Xvfb (pid " + std::to_string(pid_) + ", display :" + number_ + ") ";
    int status = 0;
    const pid_t ended = pid_ > 0 ? ::waitpid(pid_, &status, WNOHANG) : -1;
    if (ended == pid_) {
        text += "has ended with status " + std::to_string(status) + "; ";
        // The child is reaped now and its pid may be reused, so the destructor must not signal it.
        pid_ = -1;
    } else {
        text += "still runs; ";
    }
    const std::string socket = "/tmp/.X11-unix/X" + number_;
    text += socket + (::access(socket.c_str(), F_OK) == 0 ? " is there" : " is gone");
    if (!log_.empty()) text += "; its standard error: " + platform::tryReadFile(log_, 16384).value_or("");
    return text;
}

OutsideTheDesktop::OutsideTheDesktop() : folder_(std::make_unique<corvane::testing::TempDir>())
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        // LSAN_OPTIONS stays set because its present value is extended below.
        if (std::string_view(name) != "LSAN_OPTIONS") ::unsetenv(name);
    }
    const std::filesystem::path suppressions = folder_->path() / "lsan.supp";
    platform::writeFileAtomically(suppressions, "leak:libdbus-1.so\n");
    const char* options = std::getenv("LSAN_OPTIONS");
    // Options are joined by colons: "a=1" becomes "a=1:suppressions=<folder>/lsan.supp".
    const std::string joined =
        (options && *options ? std::string(options) + ":" : std::string()) + "suppressions=" + suppressions.string();
    ::setenv("LSAN_OPTIONS", joined.c_str(), 1);
}

OutsideTheDesktop::~OutsideTheDesktop()
{
    // Runs before folder_ is destroyed; a variable that was unset at the start is unset again, not
    // left empty.
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

}  // namespace corvane::app::end_to_end_testing
