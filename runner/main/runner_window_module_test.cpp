// The built CorvaneVMRunner and its window module: a runner started without
// a window maps no Qt library, no module and no libcrypto; the first `show`
// loads the module (with Qt), the window's picture comes from its codec, and every
// descriptor the runner opened, before and after, is closed on exec, so
// none reaches the programs it starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/view.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_files.h"

extern char** environ;

namespace corvane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The runner's mapped files, one path per mapping that has one.
std::vector<std::string> mappedFiles(pid_t pid) {
    std::vector<std::string> files;
    std::istringstream maps(platform::tryReadFile("/proc/" + std::to_string(pid) + "/maps").value_or(""));
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos) files.push_back(line.substr(slash));
    }
    return files;
}

bool mapsFileNamed(pid_t pid, const std::string& part) {
    for (const auto& file : mappedFiles(pid))
        if (fs::path(file).filename().string().find(part) != std::string::npos) return true;
    return false;
}

// The descriptors of `pid` (beyond standard input, output and error) whose
// flags lack O_CLOEXEC, each with what it refers to, in the order of their
// numbers.
std::vector<std::string> descriptorsKeptOnExec(pid_t pid) {
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::vector<int> descriptors;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    std::sort(descriptors.begin(), descriptors.end());
    std::vector<std::string> kept;
    for (const int fd : descriptors) {
        const fs::path entry = folder / std::to_string(fd);
        if (fd <= 2) continue;
        std::istringstream info(platform::tryReadFile(entry).value_or(""));
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) != 0) continue;
            const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
            if (!(flags & O_CLOEXEC)) {
                std::error_code unreadable;
                const auto target =
                    fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), unreadable);
                kept.push_back(std::to_string(fd) + " -> " + target.string());
            }
        }
    }
    return kept;
}

class RunnerWindowModule : public ::testing::Test {
protected:
    RunnerWindowModule() {
        config_.id = UUID::random();
        config_.name = "Module VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:4B";
        config_.guestTools.enabled = false;
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
    }
    ~RunnerWindowModule() override {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The runner as the service starts it, headless, where a display (Qt's
    // offscreen platform) is at hand.
    void start() {
        std::vector<std::string> arguments{CORVANE_VM_RUNNER, "run",          "--vm-id",       config_.id.string(),
                                           "--bundle-path",   bundle_.string(), "--show-window", "0"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables{"QT_QPA_PLATFORM=offscreen"};
        for (char** variable = environ; *variable; ++variable)
            if (std::string_view(*variable).rfind("QT_QPA_PLATFORM=", 0) != 0) variables.emplace_back(*variable);
        std::vector<char*> environment;
        for (auto& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    bool waitForState(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json reply = ask("state");
            if (reply.is_object() && reply.value("ok", false) && reply["result"].value("state", "") == state) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The exit status, or -1 when the runner did not end in 20 s.
    int waitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    Json ask(const std::string& command) {
        return testing::controlCommand(RunnerRegistry::controlSocketPath(config_.id.string()), command);
    }
    std::string log() const { return platform::tryReadFile(log_).value_or(""); }

    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Module VM.corvane";
    fs::path log_ = home_.home() / "runner.log";
    VMConfig config_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

TEST_F(RunnerWindowModule, AHeadlessRunnerMapsNoQtUntilItsWindowIsShown) {
    testing::FakeService service;
    // What the runner inherits from this program (from whatever started it)
    // it keeps; it adds nothing of its own.
    const auto inherited = descriptorsKeptOnExec(::getpid());
    start();
    ASSERT_TRUE(waitForState("running")) << log();

    EXPECT_FALSE(mapsFileNamed(pid_, "libQt6")) << log();
    EXPECT_FALSE(mapsFileNamed(pid_, "CorvaneVMRunnerWindow")) << log();
    // Nor libcrypto, which only a digest opens, and this start made none.
    EXPECT_FALSE(mapsFileNamed(pid_, "libcrypto")) << log();
    EXPECT_EQ(descriptorsKeptOnExec(pid_), inherited);
    // No window yet, so no picture: nothing is loaded for the asking.
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "noView"}}));
    EXPECT_FALSE(mapsFileNamed(pid_, "libQt6"));

    EXPECT_EQ(ask("show")["result"]["state"], "shown") << log();
    EXPECT_TRUE(mapsFileNamed(pid_, "CorvaneVMRunnerWindow.so")) << log();
    EXPECT_TRUE(mapsFileNamed(pid_, "libQt6Widgets")) << log();
    // The module lies in the runner bundle's PlugIns, beside its executable.
    const fs::path module = fs::path(CORVANE_VM_RUNNER).parent_path().parent_path() / "PlugIns" / "CorvaneVMRunnerWindow.so";
    const auto files = mappedFiles(pid_);
    EXPECT_NE(std::find(files.begin(), files.end(), fs::weakly_canonical(module).string()), files.end());

    // The window's picture, 640 pixels wide, through the module's codec.
    const Json frame = ask("captureFrame");
    ASSERT_EQ(frame["result"]["state"], "captured") << frame.dump() << log();
    const auto jpeg = base64Decode(frame["result"]["frameData"].get<std::string>());
    ASSERT_TRUE(jpeg);
    const auto picture = vz::decodeImage(*jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 400);

    EXPECT_EQ(descriptorsKeptOnExec(pid_), inherited);

    EXPECT_EQ(ask("powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(waitForExit(), 0) << log();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

}  // namespace
}  // namespace corvane::runner
