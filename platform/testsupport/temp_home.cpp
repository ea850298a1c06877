#include "platform/testsupport/temp_home.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {
std::optional<std::string> current(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// The pids of the processes (other than this one) started with HOME set to
// `home`: whatever a test started under this fixture and left running.
std::vector<pid_t> processesOfHome(const fs::path& home) {
    const std::string wanted = "HOME=" + home.string();
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable != wanted) continue;
            pids.push_back(pid);
            break;
        }
    }
    return pids;
}

// Whether `pid` is gone or has exited (a zombie waits only for its reaper).
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// Ends, by pid, what a test left running under its HOME, so that nothing
// writes into the folder after it is removed, nor lives on past the test.
void endProcessesOfHome(const fs::path& home) {
    const std::vector<pid_t> pids = processesOfHome(home);
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t pid : pids)
        while (!hasEnded(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace

TempHome::TempHome()
    : savedHome_(current("HOME")), savedRoot_(current("CORVANE_SYSTEM_ROOT")), savedData_(current("XDG_DATA_HOME")) {
    ::setenv("HOME", home_.path().c_str(), 1);
    // The user's data folder (the menu entry's) follows HOME, not the
    // session the tests were started from.
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("CORVANE_SYSTEM_ROOT", root_.path().c_str(), 1);
    // A Linux machine with no guest profile really runs in qemu: a test's
    // machines keep the simulated guest unless the test chooses otherwise
    // (its own default.json or a profile of the VM's id).
    const fs::path guests = root_.path() / "var/db/corvane-vz/guests";
    fs::create_directories(guests);
    std::ofstream(guests / "default.json") << "{\"engine\": \"simulated\"}\n";
}

TempHome::~TempHome() {
    endProcessesOfHome(home_.path());
    restore("HOME", savedHome_);
    restore("CORVANE_SYSTEM_ROOT", savedRoot_);
    restore("XDG_DATA_HOME", savedData_);
}

fs::path TempHome::supportDirectory() const {
    fs::path dir = home() / "Library" / "Application Support" / "Corvane";
    fs::create_directories(dir);
    return dir;
}

fs::path testBinaryDirectory() {
    if (const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return fs::path(dir);
    // Run by hand from the build folder's subfolder.
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (fs::exists(p / "CMakeCache.txt")) return p;
    return fs::current_path();
}

fs::path builtAppBundle() { return testBinaryDirectory() / "Corvane.app"; }

}  // namespace corvane::testing
