#include "service/dispatch/power_off.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/testing/runner_process_double.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a one-VM library in a temporary home. The hooks capture the fixture itself, so tests can
// change its members between calls and the next power-off sees the change.
class PowerOff : public ::testing::Test {
protected:
    // installInProgress is left empty here, which the handler reads as no install. The test of the
    // bundle lock sets it when it needs one.
    PowerOff() {
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        // Copies vm_ at each scan, so a later change to the item is seen.
        context_.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        context_.cancelPendingRestart = [this](const std::string& id) { cancelled_.push_back(id); };
        context_.markStopped = [this](const std::string& id) { stopped_.push_back(id); };
        context_.signal = [this](pid_t pid, int number) {
            // Records the number and also sends the signal for real, so that the double's own
            // handling decides whether the escalation goes on.
            signals_.push_back(number);
            ::kill(pid, number);
        };
        // Waits in real time, a little, for the double to end; keeps the
        // time each wait was given.
        context_.waitForExit = [this](pid_t, double seconds) -> asio::awaitable<bool> {
            // Keeps the seconds asked for, which the loop below doesn't use: it polls 50 times
            // with 10 ms between, so about half a second at most.
            waits_.push_back(seconds);
            for (int i = 0; i < 50; ++i) {
                if (process_ && !process_->alive()) co_return true;
                std::this_thread::sleep_for(10ms);
            }
            // One last look after the final sleep. Without a double the answer is false, as if the
            // process had lived on.
            co_return process_ && !process_->alive();
        };
    }

    // Runs the coroutine to its end with a limit of 30 seconds. The selector is the VM's name, not
    // its id.
    LifecyclePayload powerOff() { return dispatch::runUntilReady(handlePowerOff(context_, "dev"), 30s); }

    // Points the VM's registry record at the double.
    void recordDouble(const dispatch_testing::StandInRunner& runner) {
        RunnerRecord record = runner.record();
        record.pid = process_->pid();
        platform::writeFileAtomically(RunnerRegistry::recordPath(record.vmID), encodeJSON(record), 0644);
    }

    std::string serviceLog() { return platform::tryReadFile(serviceLogURL()).value_or(""); }

    testing::TempHome home_;
    LibraryItem vm_;
    PowerOffContext context_;
    std::unique_ptr<dispatch_testing::RunnerProcessDouble> process_;
    std::vector<std::string> cancelled_, stopped_;
    std::vector<int> signals_;
    std::vector<double> waits_;
};

TEST_F(PowerOff, ARunnerThatAnswersIsNotSignalled) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    // The second reply names no state and so shows the fallback to "stopped". The third shows that
    // the runner's own word is kept.
    for (const auto& [reply, state] : std::vector<std::pair<std::string, std::string>>{
             {R"({"ok":true,"result":{"state":"stopped"}})", "stopped"},
             {R"({"ok":true,"result":{}})", "stopped"},
             {R"({"ok":true,"result":{"state":"stopping"}})", "stopping"}}) {
        runner.reply("powerOff", reply);
        const LifecyclePayload payload = powerOff();
        EXPECT_EQ(payload.state, state);
        ASSERT_TRUE(payload.runner);
        EXPECT_EQ(payload.runner->pid, runner.record().pid);
        ASSERT_TRUE(payload.runnerResponse);
        EXPECT_TRUE(payload.runnerResponse->ok);
    }
    EXPECT_TRUE(signals_.empty());
    EXPECT_TRUE(stopped_.empty());
    // Three power-offs, one for each reply, give three cancels with the same id, though no signal
    // was needed.
    EXPECT_EQ(cancelled_, std::vector<std::string>(3, vm_.config.id.string())) << "a pending restart goes first";
    EXPECT_EQ(runner.requests().back()["command"], "powerOff");
}

TEST_F(PowerOff, ARunnerThatDoesntAnswerIsEndedBySignals) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    struct Case {
        const char* name;
        std::string reply;  // empty: the runner closes without answering
        bool holdsOffSIGUSR1;
        std::vector<int> signals;
        std::vector<double> waits;
    };
    // The expected waits are the header's 5 and 3 seconds. The second wait is there only when
    // SIGUSR1 didn't end the process.
    const std::vector<Case> cases{
        {"no answer, SIGUSR1 ends it", "", false, {SIGUSR1}, {5}},
        {"ok false is no answer", R"({"ok":false,"error":"busy"})", false, {SIGUSR1}, {5}},
        {"SIGUSR1 ignored, SIGKILL ends it", "", true, {SIGUSR1, SIGKILL}, {5, 3}},
    };
    for (const Case& c : cases) {
        // Each case needs a new process, since the one before has been ended, and a new record,
        // since power-off prunes it.
        process_ = std::make_unique<dispatch_testing::RunnerProcessDouble>(home_.home() / "double", c.holdsOffSIGUSR1);
        recordDouble(runner);
        runner.reply("powerOff", c.reply);
        signals_.clear();
        waits_.clear();
        const LifecyclePayload payload = powerOff();
        EXPECT_EQ(payload.state, "stopped") << c.name;
        ASSERT_TRUE(payload.runner) << c.name;
        EXPECT_EQ(payload.runner->pid, process_->pid()) << c.name;
        // Even the reply with ok false is not handed back: the payload carries a runner response
        // only when the command succeeded.
        EXPECT_FALSE(payload.runnerResponse) << c.name;
        EXPECT_EQ(signals_, c.signals) << c.name;
        EXPECT_EQ(waits_, c.waits) << c.name;
        EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath(vm_.config.id.string()))) << c.name;
        // One mark however many signals were sent, as it is made once before the first.
        EXPECT_EQ(stopped_.size(), 1u) << c.name;
        stopped_.clear();
    }
    // The pid in the second message is that of the last case's double, which is the one that
    // ignored SIGUSR1. A case added after it would break this check.
    const std::string log = serviceLog();
    const std::string id = vm_.config.id.string();
    EXPECT_NE(log.find("powerOff: runner did not respond gracefully for vmID=" + id + "; escalating to SIGUSR1."),
              std::string::npos);
    EXPECT_NE(log.find("powerOff: runner pid " + std::to_string(process_->pid()) +
                       " ignored SIGUSR1; sending SIGKILL."),
              std::string::npos);
}

TEST_F(PowerOff, ARunnerThatOutlivesSIGKILLIsNotReportedStopped) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    process_ = std::make_unique<dispatch_testing::RunnerProcessDouble>(home_.home() / "double", true);
    recordDouble(runner);
    runner.reply("powerOff", "");
    // Only records the number, so the double stays alive through both waits and the handler has to
    // throw.
    context_.signal = [this](pid_t, int number) { signals_.push_back(number); };  // nothing ends it
    try {
        (void)powerOff();
        ADD_FAILURE() << "a live runner was reported stopped";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::socket);
        EXPECT_EQ(std::string(error.what()), "\"dev\" couldn't be powered off: its runner (pid " +
                                                 std::to_string(process_->pid()) +
                                                 ") is still running after SIGKILL. Try again in a moment, or "
                                                 "restart the Mac if it stays.");
    }
    // Both signals were tried before the error was raised.
    EXPECT_EQ(signals_, (std::vector<int>{SIGUSR1, SIGKILL}));
}

TEST_F(PowerOff, ARecordlessRunnerHoldingTheBundleIsEnded) {
    process_ = std::make_unique<dispatch_testing::RunnerProcessDouble>(home_.home() / "double", false);
    // The test holds the lock for the double and writes its pid into it.
    const fs::path lockFile = vm_.bundle / ".runner.lock";
    // Written before the file is opened and locked: flock belongs to the opened file, so a write
    // that put a new file in its place would leave the lock on the old one.
    platform::writeFileAtomically(lockFile, std::to_string(process_->pid()));
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // A live install worker keeps it from being touched.
    context_.installInProgress = [](const std::string&) { return true; };
    EXPECT_EQ(powerOff().state, "stopped");
    EXPECT_TRUE(signals_.empty());
    // A saved session in the bundle changes the resting state from "stopped" to "suspended", which
    // shows that the answer comes from the bundle while the install keeps the signals away.
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    EXPECT_EQ(powerOff().state, "suspended");
    EXPECT_TRUE(signals_.empty());

    // With no install the lock's holder is ended. The answer is "stopped" although the saved
    // session is still there, because this path doesn't read the resting state.
    context_.installInProgress = {};
    const LifecyclePayload payload = powerOff();
    EXPECT_EQ(payload.state, "stopped");
    EXPECT_FALSE(payload.runner);
    EXPECT_EQ(signals_, std::vector<int>{SIGUSR1});
    EXPECT_NE(serviceLog().find("powerOff: runner pid " + std::to_string(process_->pid()) + " has " +
                                vm_.config.id.string() + "'s bundle open without a record; sending SIGUSR1."),
              std::string::npos);
    ::close(lock);

    // Nothing running at all: the resting state, no signal.
    signals_.clear();
    EXPECT_EQ(powerOff().state, "suspended");
    fs::remove(vm_.bundle / "state.vzsave");
    EXPECT_EQ(powerOff().state, "stopped");
    EXPECT_TRUE(signals_.empty());
}

}  // namespace
}  // namespace corvane::service
