/*
 * Checks the wait for a launched runner without a process, a socket or real time passing. runWait
 * plays a Script against waitForRunnerStart through the seams and returns an Outcome, which the
 * case tables compare with the expected state, time and number of power-offs. Time is a manual
 * clock that only the sleep seam moves, so a 64 s wait costs nothing. The other tests work on real
 * files in temporary folders: the log tail in the error, the restore-failure record and the lookup
 * of the runner app.
 */
#include "service/dispatch/runner_launch.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the runner answers at a moment of the wait (seconds since it began):
// whether it has registered, and the state it reports (none: no answer).
struct Script {
    std::function<bool(double)> registered = [](double) { return true; };
    // Has no default, so each case sets it: calling an empty std::function throws
    // std::bad_function_call, and runWait catches only ServiceError.
    std::function<std::optional<std::string>(double)> state;
    std::function<bool(double)> processAlive = [](double) { return true; };
};

// What one wait came to. The error stays empty on success, and elapsed counts seconds of the
// manual clock.
struct Outcome {
    bool succeeded = false;
    std::string error;
    double elapsed = 0;
    int polls = 0;
    int powerOffs = 0;
};

// Runs the wait on a manual clock that each poll interval moves forward.
Outcome runWait(const Script& script, double timeout, const fs::path& log) {
    // The wait measures its deadline on the dispatch clock, so the manual one has to be in place
    // before the wait begins.
    auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock scoped(clock);
    const auto start = clock->now();
    const auto elapsed = [&] { return std::chrono::duration<double>(clock->now() - start).count(); };
    Outcome outcome;
    RunnerStartWaitSeams seams;
    // Asks the script again at each call, so a runner can register in the middle of a wait. The
    // pid is a marker checked on the returned record; the socket path is never used, as polling
    // and powering off are replaced too.
    seams.record = [&](const std::string& id) -> std::optional<RunnerRecord> {
        if (!script.registered(elapsed())) return std::nullopt;
        RunnerRecord record;
        record.vmID = id;
        record.pid = 4242;
        record.socketPath = "/nowhere.ctl";
        return record;
    };
    seams.pollState = [&](const RunnerRecord&) {
        // Counted before the script answers, so that unanswered polls count as well.
        ++outcome.polls;
        return script.state(elapsed());
    };
    seams.powerOff = [&](const RunnerRecord&) { ++outcome.powerOffs; };
    // Moves the clock instead of blocking. Without this the time would stand still and a case that
    // runs to its deadline would never end.
    seams.sleep = [&](dispatch::Duration delay) { clock->advance(delay); };
    try {
        const RunnerRecord record = waitForRunnerStart(
            "VM-1", [&] { return script.processAlive(elapsed()); }, log, timeout, seams);
        outcome.succeeded = record.pid == 4242;
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::socket);
        outcome.error = error.what();
    }
    // Read after success and failure alike, since the tables check when a wait failed as well as
    // when it succeeded.
    outcome.elapsed = elapsed();
    return outcome;
}

class StartWait : public ::testing::Test {
protected:
    testing::TempDir folder_;
    fs::path log_ = folder_.path() / "runner.log";
};

TEST_F(StartWait, SucceedsOnceTheRunnerReportsRunning) {
    struct Case {
        const char* name;
        Script script;
        double runningAt;
    };
    const std::vector<Case> cases{
        {"starting then running after 3 s",
         {.state = [](double t) { return std::optional<std::string>(t >= 3 ? "running" : "starting"); }}, 3},
        {"registered only after 2 s",
         {.registered = [](double t) { return t >= 2; },
          .state = [](double) { return std::optional<std::string>("running"); }},
         2},
        {"unanswered polls cost one interval each",
         {.state = [](double t) { return t >= 1 ? std::optional<std::string>("running") : std::nullopt; }}, 1},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runWait(c.script, 20, log_);
        EXPECT_TRUE(outcome.succeeded) << c.name << ": " << outcome.error;
        // A change of state is noticed at the next poll, up to 0.1 s late; the remaining 0.01 s
        // leaves room for rounding.
        EXPECT_NEAR(outcome.elapsed, c.runningAt, 0.11) << c.name;
        EXPECT_EQ(outcome.powerOffs, 0) << c.name;
    }
}

TEST_F(StartWait, FailuresNameTheLastStateAndPowerTheRunnerOff) {
    struct Case {
        const char* name;
        Script script;
        double timeout;
        double failsAt;
        const char* lastState;
        int powerOffs;
    };
    // Keeps only the pointer, which is enough because the states passed in are string literals.
    const auto always = [](const char* state) {
        return [state](double) { return std::optional<std::string>(state); };
    };
    // The first "restoring" allows 45 s from that moment: seen at 19 s it gives 64, past the
    // original 20, while seen at 5 s it gives 50, which doesn't replace 60. A "stopped" is waited
    // out unless a "restoring" came before it. The last two cases expect "starting" because no
    // answer was ever taken, and no power-off because no record was seen.
    const std::vector<Case> cases{
        {"restoring at 19 s moves the deadline once, to 64 s",
         {.state = [](double t) { return std::optional<std::string>(t >= 19 ? "restoring" : "starting"); }}, 20,
         64, "restoring", 1},
        {"a later deadline is not shortened by restoring",
         {.state = [](double t) { return std::optional<std::string>(t >= 5 ? "restoring" : "starting"); }}, 60, 60,
         "restoring", 1},
        {"stopped without restoring waits to the deadline", {.state = always("stopped")}, 20, 20, "stopped", 1},
        {"stopped after restoring fails at once",
         {.state = [](double t) { return std::optional<std::string>(t >= 4 ? "stopped" : "restoring"); }}, 20, 4,
         "stopped", 1},
        {"error fails at once", {.state = always("error")}, 20, 0, "error", 1},
        {"a runner gone before registering",
         {.registered = [](double) { return false; }, .state = always("running"),
          .processAlive = [](double t) { return t < 1; }},
         20, 1, "starting", 0},
        {"a timeout of 0 s polls nothing", {.state = always("running")}, 0, 0, "starting", 0},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runWait(c.script, c.timeout, log_);
        EXPECT_FALSE(outcome.succeeded) << c.name;
        EXPECT_NEAR(outcome.elapsed, c.failsAt, 0.11) << c.name;
        // Compares the whole message. Nothing has written the log file in this test, so no "Runner
        // log" part may follow.
        EXPECT_EQ(outcome.error, std::string("CorvaneVMRunner failed to start VM VM-1 (last state: ") + c.lastState +
                                     ").")
            << c.name;
        EXPECT_EQ(outcome.powerOffs, c.powerOffs) << c.name;
    }
    // The table doesn't look at polls. This shows that with a timeout of 0 the deadline is checked
    // before the first poll, so even a runner that would say "running" isn't asked.
    EXPECT_EQ(runWait({.state = always("running")}, 0, log_).polls, 0);
}

TEST_F(StartWait, TheFailureEndsWithTheTailOfTheRunnerLog) {
    // Blank lines and indentation surround the text to show that both ends are trimmed while the
    // line break inside is kept.
    platform::writeFileAtomically(log_, "\n  booting\nVZErrorDomain 2: the disk is missing\n\n");
    const Outcome outcome = runWait({.state = [](double) { return std::optional<std::string>("error"); }}, 20, log_);
    EXPECT_EQ(outcome.error, "CorvaneVMRunner failed to start VM VM-1 (last state: error). Runner log: booting\n"
                             "VZErrorDomain 2: the disk is missing");
}

TEST(RestoreFailure, OnlyAFreshRecordBesideTheSavedStateCounts) {
    testing::TempDir bundle;
    const Date since = Date::now();
    // Writes a record dated the given number of seconds before `since`, replacing the previous
    // one.
    const auto write = [&](double secondsBefore) {
        RestoreFailurePayload failure;
        failure.at = since.addingSeconds(-secondsBefore);
        failure.reason = "The saved state doesn't match this Mac.";
        failure.attempts = 1;
        platform::writeFileAtomically(bundle.path() / "state.restore-failed.json", encodeJSON(failure));
    };
    // Half a second early is within the one second allowed, so only the absent saved state can be
    // why nothing is returned.
    write(0.5);
    EXPECT_FALSE(readRestoreFailure(bundle.path(), since)) << "no saved state, nothing to report";
    // One byte will do: the file's presence counts, not its content.
    platform::writeFileAtomically(bundle.path() / "state.vzsave", "x");
    const auto fresh = readRestoreFailure(bundle.path(), since);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->reason, "The saved state doesn't match this Mac.");
    // The saved state is still there, so it is the age alone, 1.5 s against the 1 s allowed, that
    // rules this record out.
    write(1.5);
    EXPECT_FALSE(readRestoreFailure(bundle.path(), since)) << "an earlier attempt's record";
    // A record that can't be parsed gives none instead of throwing.
    platform::writeFileAtomically(bundle.path() / "state.restore-failed.json", "{not json");
    EXPECT_FALSE(readRestoreFailure(bundle.path(), since));
}

TEST(RunnerApp, FoundBesideTheServiceOnlyWhenItsExecutableRuns) {
    testing::TempDir helpers;
    const fs::path executable = helpers.path() / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    try {
        (void)runnerAppURL(helpers.path());
        // Reached only if the call returns. Without it, a lookup that wrongly succeeds would pass
        // unnoticed.
        ADD_FAILURE() << "a missing runner was found";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_EQ(std::string(error.what()),
                  "CorvaneVMRunner is not bundled in " + helpers.path().string() +
                      ". Corvane's background service is running from a copy of the app that no longer exists there "
                      "\u2014 open Corvane from its current location (ideally /Applications) so it re-registers the "
                      "service.");
    }
    fs::create_directories(executable.parent_path());
    // Mode 0644 has no execute bit, so the file exists at the right path and is still refused.
    platform::writeFileAtomically(executable, "#!/bin/sh\n", 0644);
    EXPECT_THROW((void)runnerAppURL(helpers.path()), ServiceError) << "not executable";
    fs::permissions(executable, fs::perms::owner_all);
    // The same folder failed twice before, so this also shows that a failure isn't remembered. The
    // result is the app folder, not the executable inside it.
    EXPECT_EQ(runnerAppURL(helpers.path()), helpers.path() / "CorvaneVMRunner.app");
}

}  // namespace
}  // namespace corvane::service
