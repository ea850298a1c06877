/*
 * Checks how the runner's result file is read and how its probe process is started, kept single
 * and reaped. Each test works in a temporary home; the probe tests also build a small bundle there
 * whose runner is a shell script, and point the main bundle path at it. That path outlives the
 * test, so they reset it at the end. The probe is ended with SIGKILL, and its reaping is observed
 * by polling up to a deadline, since it happens on another thread.
 */
#include "app/foundation/local_network_access.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using LocalNetworkAccess::State;

fs::path resultFile() { return platform::corvaneSupportDirectory() / "local-network-runner.json"; }

TEST(LocalNetworkAccessResult, TheRunnersFileReadsWithItsDateAndAnythingElseIsNoResult) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(LocalNetworkAccess::readRunnerResult());
    fs::create_directories(resultFile().parent_path());
    std::ofstream(resultFile()) << R"({"state":"denied","checkedAt":818000000.5})";
    const auto result = LocalNetworkAccess::readRunnerResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, State::denied);
    EXPECT_EQ(result->checkedAt, Date::fromSecondsSinceReferenceDate(818000000.5));
    // In turn an empty file, cut-off JSON, a state that has no name in the enumeration, and a
    // missing state. Opening the stream truncates the file, so no case sees the text of the one
    // before.
    for (const char* broken : {"", "{", R"({"state":"maybe","checkedAt":1})", R"({"checkedAt":1})"}) {
        SCOPED_TRACE(broken);
        std::ofstream(resultFile()) << broken;
        EXPECT_FALSE(LocalNetworkAccess::readRunnerResult());
    }
    EXPECT_EQ(LocalNetworkAccess::stateName(State::allowed), "allowed");
    EXPECT_EQ(LocalNetworkAccess::stateName(State::denied), "denied");
    EXPECT_EQ(LocalNetworkAccess::stateName(State::unknown), "unknown");
}

TEST(LocalNetworkAccessProbe, TheRunnersProbeModeIsStartedOnceWhileItRuns) {
    corvane::testing::TempHome home;
    const fs::path bundle = home.systemRoot() / "Corvane.app";
    const fs::path runner = bundle / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    fs::create_directories(runner.parent_path());
    // Records its arguments, then waits until it is ended.
    std::ofstream(runner) << "#!/bin/sh\necho \"$@\" >> \"$HOME/probes\"\nexec sleep 600\n";
    // A file written through a stream has no execute permission, and the launch would fail without
    // it.
    fs::permissions(runner, fs::perms::owner_all);
    app_bundle_testing::setMainBundlePath(bundle);

    LocalNetworkAccess::launchRunnerProbe();
    const auto pid = LocalNetworkAccess::runningRunnerProbe();
    ASSERT_TRUE(pid);
    // While the first probe runs, this call must start nothing; the unchanged pid shows it, and so
    // does the single line in "probes" below.
    LocalNetworkAccess::launchRunnerProbe();
    EXPECT_EQ(LocalNetworkAccess::runningRunnerProbe(), pid);
    // One deadline for both waits: 10 s for the script to write its line and for the killed probe
    // to be reaped.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (platform::tryReadFile(home.home() / "probes").value_or("").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(platform::tryReadFile(home.home() / "probes"), "local-network-probe\n");

    ::kill(*pid, SIGKILL);
    // The pid is cleared by the reaper thread once waitpid returns, some time after the kill,
    // hence the polling.
    while (LocalNetworkAccess::runningRunnerProbe() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(LocalNetworkAccess::runningRunnerProbe());
    app_bundle_testing::setMainBundlePath(std::nullopt);
}

// Whether /proc still has the process, as a zombie or alive.
bool processEntryExists(pid_t pid) {
    // With an error code, exists() reports a failed lookup as false instead of throwing, which
    // suits a process that vanishes meanwhile.
    std::error_code error;
    return fs::exists("/proc/" + std::to_string(pid) + "/stat", error);
}

TEST(LocalNetworkAccessProbe, AProbeThatEndedIsReapedWithoutBeingAskedAbout) {
    corvane::testing::TempHome home;
    const fs::path bundle = home.systemRoot() / "Corvane.app";
    const fs::path runner = bundle / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    fs::create_directories(runner.parent_path());
    // Because of exec the sleep takes over the shell's pid, so killing that pid ends the sleep
    // itself and leaves no child of the script behind.
    std::ofstream(runner) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(runner, fs::perms::owner_all);
    app_bundle_testing::setMainBundlePath(bundle);

    LocalNetworkAccess::launchRunnerProbe();
    const auto pid = LocalNetworkAccess::runningRunnerProbe();
    ASSERT_TRUE(pid);
    // Makes sure the entry is there to begin with; otherwise its absence later would prove
    // nothing.
    ASSERT_TRUE(processEntryExists(*pid));
    ::kill(*pid, SIGKILL);
    // Nothing asks about the probe again: the application has no reason to
    // until the next Local Network check, which may never come.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A killed child keeps its /proc entry as a zombie until its parent waits for it, so the entry
    // disappears only through the reaping. The loop looks at /proc alone and never calls into
    // LocalNetworkAccess.
    while (processEntryExists(*pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processEntryExists(*pid)) << "the ended probe stays behind as a defunct child";
    EXPECT_FALSE(LocalNetworkAccess::runningRunnerProbe());
    app_bundle_testing::setMainBundlePath(std::nullopt);
}

}  // namespace
}  // namespace corvane::app
