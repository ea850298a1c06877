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
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> XServer::start(const std::string& geometry)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    platform::UniqueFd reading(ends[0]), writing(ends[1]);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                           platform::ChildDescriptor::nullDevice(STDERR_FILENO),
                           platform::ChildDescriptor::handed(3, writing.get())};
    options.searchPath = true;
    const auto started =
        platform::spawnChild("Xvfb", {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp"}, options);
    if (!started) return std::nullopt;
    pid_ = started.pid;
    writing.reset();
    // The server writes its display number once it takes connections.
    std::string number;
    char buffer[32];
    pollfd wait{reading.get(), POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&wait, 1, 30000) > 0) {
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = number.find('\n');
    if (end == std::string::npos) return std::nullopt;
    // Built in place: GCC 12 took the joined temporary of ":" + text for a
    // copy of unbounded size and warned in an optimised build.
    std::string display = ":";
    display.append(number, 0, end);
    return display;
}

OutsideTheDesktop::OutsideTheDesktop() : folder_(std::make_unique<corvane::testing::TempDir>())
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        if (std::string_view(name) != "LSAN_OPTIONS") ::unsetenv(name);
    }
    const std::filesystem::path suppressions = folder_->path() / "lsan.supp";
    platform::writeFileAtomically(suppressions, "leak:libdbus-1.so\n");
    const char* options = std::getenv("LSAN_OPTIONS");
    const std::string joined =
        (options && *options ? std::string(options) + ":" : std::string()) + "suppressions=" + suppressions.string();
    ::setenv("LSAN_OPTIONS", joined.c_str(), 1);
}

OutsideTheDesktop::~OutsideTheDesktop()
{
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

}  // namespace corvane::app::end_to_end_testing
