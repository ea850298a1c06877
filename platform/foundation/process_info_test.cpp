#include "platform/foundation/process_info.h"

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/tools.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessInfoTest, DescribesTheRunningProcess) {
    const pid_t self = ::getpid();
    EXPECT_EQ(processExecutablePath(self), fs::read_symlink("/proc/self/exe"));
    auto arguments = processArguments(self);
    ASSERT_TRUE(arguments);
    ASSERT_FALSE(arguments->empty());
    EXPECT_EQ(fs::path((*arguments)[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
    EXPECT_EQ(processSessionID(self), ::getsid(0));
    EXPECT_EQ(processParentID(self), ::getppid());

    auto started = processStartTime(self);
    ASSERT_TRUE(started);
    EXPECT_GE(*started + 1s, bootTime());
    EXPECT_LE(*started, std::chrono::system_clock::now() + 1s);
    EXPECT_TRUE(processIsRunning(self));
}

TEST(ProcessInfoTest, AGoneOrReapedProcessHasNoInformation) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processExecutablePath(child));
    EXPECT_FALSE(processArguments(child));
    EXPECT_FALSE(processStartTime(child));
    EXPECT_FALSE(processSessionID(child));
    EXPECT_FALSE(processIsRunning(child));
}

TEST(ProcessInfoTest, OperatingSystemVersionIsLinuxAndTheKernelRelease) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(operatingSystemVersionText(), std::string("Linux ") + names.release);
    process_info_testing::setOperatingSystemVersionOverride("Linux 9.9-test");
    EXPECT_EQ(operatingSystemVersionText(), "Linux 9.9-test");
    process_info_testing::setOperatingSystemVersionOverride(std::nullopt);
    EXPECT_EQ(operatingSystemVersionText(), std::string("Linux ") + names.release);
}

// A child inherits the signal mask of the thread that starts it; the
// queues' threads block SIGTERM, so without a reset the child below would
// survive its own SIGTERM, sleep and exit 3.
TEST(RunProcessTest, AChildStartedWhileSigtermIsBlockedCanBeEndedBySigterm) {
    ProcessResult result;
    std::thread starter([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        result = runProcess("/bin/sh", {"-c", "kill -TERM $$; sleep 5; exit 3"});
    });
    starter.join();
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
}

TEST(RunProcessTest, AChildOfAProcessIgnoringSigtermGetsTheDefaultAction) {
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved);
    const ProcessResult result = runProcess("/bin/sh", {"-c", "kill -TERM $$; sleep 5; exit 3"});
    ::sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
}

}  // namespace
}  // namespace corvane::platform
