#include "platform/foundation/process_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/foundation/files.h"

namespace corvane::platform {
namespace {

using ErrorOutput = ProcessOptions::ErrorOutput;

ProcessOutcome shell(const std::string& script, const ProcessOptions& options) {
    return runProcess("/bin/sh", {"-c", script}, options);
}

TEST(ProcessRun, InputIsFedAndTheOutputsKeptApartJoinedOrDropped) {
    ProcessOptions options;
    options.input = "line one\n";
    auto outcome = shell("read -r line; echo \"got $line\"; echo oops >&2; exit 3", options);
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.standardOutput, "got line one\n");
    EXPECT_EQ(outcome.standardError, "oops\n");
    EXPECT_FALSE(outcome.timedOut);

    options.errorOutput = ErrorOutput::joined;
    outcome = shell("read -r line; echo \"got $line\"; echo oops >&2", options);
    EXPECT_EQ(outcome.standardOutput, "got line one\noops\n");
    EXPECT_EQ(outcome.exitStatus, 0);

    options.errorOutput = ErrorOutput::discarded;
    options.discardOutput = true;
    outcome = shell("echo out; echo err >&2", options);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "");
}

TEST(ProcessRun, AChildThatReadsNothingEndsTheFeedingNotTheCaller) {
    ProcessOptions options;
    options.input = std::string(4 << 20, 'x');
    const auto outcome = shell("exit 0", options);
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(ProcessRun, TheEnvironmentIsOursWithTheChangesAsked) {
    ::setenv("CORVANE_PROCESS_RUN_KEPT", "kept", 1);
    ::setenv("CORVANE_PROCESS_RUN_GONE", "gone", 1);
    ProcessOptions options;
    options.environment = environmentWith({{"CORVANE_PROCESS_RUN_KEPT", "replaced"}, {"CORVANE_PROCESS_RUN_NEW", ""}},
                                          {"CORVANE_PROCESS_RUN_GONE"});
    const auto outcome =
        shell("echo \"$CORVANE_PROCESS_RUN_KEPT|${CORVANE_PROCESS_RUN_NEW+set}|${CORVANE_PROCESS_RUN_GONE-unset}\"", options);
    EXPECT_EQ(outcome.standardOutput, "replaced|set|unset\n");
    ::unsetenv("CORVANE_PROCESS_RUN_KEPT");
    ::unsetenv("CORVANE_PROCESS_RUN_GONE");
}

TEST(ProcessRun, AChildPastItsTimeIsEnded) {
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(100);
    auto outcome = shell("echo started; exec sleep 30", options);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(outcome.standardOutput, "started\n");
    // One that ignores SIGTERM gets SIGKILL.
    outcome = shell("trap '' TERM; echo started; while :; do sleep 0.05; done", options);
    EXPECT_TRUE(outcome.timedOut);
}

TEST(ProcessRun, AProgramThatCantStartIsAFileError) {
    EXPECT_THROW(runProcess("/nonexistent/tool", {}, {}), FileError);
}

}  // namespace
}  // namespace corvane::platform
