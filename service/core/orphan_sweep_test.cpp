#include "service/core/orphan_sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"

extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process started from a copy of /bin/sleep at `program`, ended by pid.
class SleepingProcess {
public:
    explicit SleepingProcess(const fs::path& program) {
        fs::create_directories(program.parent_path());
        if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
        // Wait until the exec is done, so /proc names the copy (on a busy
        // machine that can take long; 30 s only when something is wrong).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == program) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    ~SleepingProcess() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it, or 0 when it is still running after the wait.
    int endingSignal(std::chrono::milliseconds wait = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class OrphanSweepTest : public ::testing::Test {
protected:
    // Points /usr/bin/pgrep at a script printing `output`.
    void fakePgrep(const std::string& output) {
        const auto script = folder_.path() / "pgrep";
        std::ofstream(script) << "#!/bin/sh\ncat <<'END'\n" << output << "END\n";
        fs::permissions(script, fs::perms::owner_all);
        platform::setToolOverride("/usr/bin/pgrep", script);
    }
    void TearDown() override { platform::setToolOverride("/usr/bin/pgrep", {}); }
    std::string logText() const {
        return platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }

    testing::TempHome home_;
    testing::TempDir folder_;
    const std::chrono::system_clock::time_point later_ =
        std::chrono::system_clock::now() + 61s;
};

TEST_F(OrphanSweepTest, OnlyOldRunnersWithoutRecordAreSignalled) {
    const auto runnerPath =
        folder_.path() / "Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    SleepingProcess orphan(runnerPath), known(runnerPath), young(runnerPath), noID(runnerPath);
    const std::string command = runnerPath.string() + " run --vm-id ";
    fakePgrep(std::to_string(orphan.pid()) + " " + command + "AAAA-ORPHAN --bundle-path /b\n" +
              std::to_string(known.pid()) + " " + command + "BbBb-Known --bundle-path /b\n" +
              std::to_string(noID.pid()) + " " + runnerPath.string() + " run --vm-id\n" +
              "garbage line\n\n");
    powerOffOrphanRunners({"bbbb-known"}, later_);
    EXPECT_EQ(orphan.endingSignal(), SIGUSR1);
    EXPECT_EQ(known.endingSignal(100ms), 0);
    EXPECT_EQ(noID.endingSignal(100ms), 0);
    EXPECT_NE(logText().find("Runner pid " + std::to_string(orphan.pid()) +
                             " for VM aaaa-orphan has no registry record; powering it off.\n"),
              std::string::npos);

    // Measured now, the same processes are too young to be touched.
    fakePgrep(std::to_string(young.pid()) + " " + command + "CCCC --bundle-path /b\n");
    powerOffOrphanRunners({});
    EXPECT_EQ(young.endingSignal(100ms), 0);
}

// pgrep's answer may name a pid that another program of the user's now has:
// only a process whose executable is a runner is signalled.
TEST_F(OrphanSweepTest, APidWhoseExecutableIsNoRunnerIsNeverSignalled) {
    SleepingProcess other(folder_.path() / "bin/sleep");
    fakePgrep(std::to_string(other.pid()) + " /x/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner run --vm-id DDDD\n");
    powerOffOrphanRunners({}, later_);
    EXPECT_EQ(other.endingSignal(200ms), 0);
    EXPECT_EQ(logText().find("DDDD"), std::string::npos);
    EXPECT_EQ(logText().find("dddd"), std::string::npos);
}

TEST_F(OrphanSweepTest, MissingPgrepDoesNothing) {
    platform::setToolOverride("/usr/bin/pgrep", folder_.path() / "absent");
    powerOffOrphanRunners({}, later_);
    EXPECT_EQ(logText(), "");
}

int listenOn(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

TEST_F(OrphanSweepTest, StaleSocketsAreRemovedAndServedOnesKept) {
    // The home folder of a test is short, so the run folder is "$HOME/.corvane/run".
    const auto run = platform::runSocketDirectory();
    fs::create_directories(run);
    const int served = listenOn(run / "a.ctl");
    const int dead1 = listenOn(run / "b.ctl");
    const int dead2 = listenOn(run / "c.sock");
    const int host = listenOn(run / "network-host.sock");
    const int upper = listenOn(run / "d.SOCK");
    for (int fd : {dead1, dead2, host, upper}) close(fd);  // nobody listens any more
    std::ofstream(run / "e.txt") << "";
    removeStaleRunnerSockets(run / "network-host.sock");
    EXPECT_TRUE(fs::exists(run / "a.ctl"));
    EXPECT_FALSE(fs::exists(run / "b.ctl"));
    EXPECT_FALSE(fs::exists(run / "c.sock"));
    EXPECT_TRUE(fs::exists(run / "network-host.sock"));
    EXPECT_TRUE(fs::exists(run / "d.SOCK"));
    EXPECT_TRUE(fs::exists(run / "e.txt"));
    EXPECT_TRUE(logText().ends_with(" [Service] Removed 2 stale runner socket(s) from " +
                                    run.string() + ".\n"))
        << logText();
    close(served);
}

TEST_F(OrphanSweepTest, WaitForProcessExit) {
    EXPECT_TRUE(dispatch::runUntilReady(waitForProcessExit(999'999'999, 5), 2s));  // no such pid
    SleepingProcess stays(folder_.path() / "sleep");
    // On the test's own clock, so that a busy machine can't stretch the
    // wait: it checks every 200 ms and gives up at the first check past its
    // half second, not before.
    const auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock installed(clock);
    const auto waiting = dispatch::spawn(dispatch::Queue::main(), waitForProcessExit(stays.pid(), 0.5));
    for (int pause = 1; pause <= 3; ++pause) {
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, 30s)) << pause;
        EXPECT_FALSE(waiting.isDone()) << pause;
        clock->advance(200ms);
    }
    EXPECT_FALSE(dispatch::runUntilReady(waiting, 30s));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

// A runner that has exited but that nobody has reaped yet is gone: the wait
// that gates Trash, power-off, restart and snapshots must not run out on it.
TEST_F(OrphanSweepTest, WaitForProcessExitTakesAnUnreapedChildAsGone) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Until it is a zombie (it is not reaped before the end of the test).
    const auto stat = "/proc/" + std::to_string(child) + "/stat";
    bool zombie = false;
    for (int i = 0; i < 2000 && !zombie; ++i) {
        std::string text;
        std::getline(std::ifstream(stat), text);
        const auto close = text.rfind(')');
        zombie = close != std::string::npos && text.compare(close, 4, ") Z ") == 0;
        if (!zombie) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(dispatch::runUntilReady(waitForProcessExit(child, 30), 5s));
    EXPECT_FALSE(RunnerRegistry::isRunnerProcess(child));
    EXPECT_FALSE(RunnerRegistry::isVerifiedRunnerProcess(child));
    EXPECT_EQ(waitpid(child, nullptr, 0), child);  // still ours to reap
}

}  // namespace
}  // namespace corvane::service
