/*
 * Drives a RestartCoordinator whose library scan, runner state, command forwarding, start and exit
 * wait are all lambdas of the fixture. With a live runner, restart() returns once the stop is
 * sent, and the remaining work goes on in a pending task. A test then sets exited_ and waitOver_
 * to decide how the wait for the runner ends, and must await that task before it reads the
 * outcome. The callbacks collect commands, starts, records and events in fixture members, which
 * the tests compare with what a restart should leave behind.
 */
#include "service/dispatch/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running VM whose runner the test lets go (or not) when it likes.
class Restart : public ::testing::Test {
protected:
    Restart() {
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        store_.setOnChange([this](const DurableOperationRecord& record) {
            const std::lock_guard guard(lock_);
            records_.push_back(record);
        });
        RestartContext context;
        context.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        context.updates = &updates_;
        context.vmLocks = &locks_;
        context.publish = [this](ServiceEvent event) {
            const std::lock_guard guard(lock_);
            events_.push_back(std::move(event));
        };
        context.effectiveRunnerState = [this](const RunnerRecord&) { return runnerState_; };
        context.forward = [this](ForwardedCall call) -> asio::awaitable<LifecyclePayload> {
            // Noted before the throw, so sent_ also holds a command that failed.
            sent_.push_back(call.command);
            if (call.command == failingCommand_) throw ServiceError::socket("The runner hung up.");
            LifecyclePayload payload;
            payload.state = call.command == "stop" ? "stopping" : "running";
            co_return payload;
        };
        context.start = [this](const std::string& selector) {
            // Noted before the throw, so a start that fails still counts as one start.
            starts_.push_back(selector);
            if (startError_) throw ServiceError::usage(*startError_);
            LifecyclePayload payload;
            payload.state = "running";
            return payload;
        };
        // The runner ends when the test says so; the answer is `exited_`.
        context.waitForExit = [this](pid_t, double seconds) -> asio::awaitable<bool> {
            // Only kept for checking: the wait ignores the limit and blocks its thread until
            // waitOver_ is set, so no test has to sit out the real time.
            waitSeconds_ = seconds;
            while (!waitOver_) std::this_thread::sleep_for(5ms);
            co_return exited_.load();
        };
        coordinator_ = std::make_shared<RestartCoordinator>(std::move(context));
    }
    // Ends a wait that a test left open and awaits its task, because the callbacks capture this
    // fixture and would otherwise use members already destroyed.
    ~Restart() override {
        waitOver_ = true;
        if (auto task = coordinator_->pendingTask(id())) awaitTask(task);
    }

    std::string id() const { return vm_.config.id.string(); }
    LifecyclePayload restart() { return dispatch::runUntilReady(coordinator_->handleRestart("dev"), 20s); }
    // The ASSERT returns from this helper only; the calling test carries on after a timeout.
    void awaitTask(const dispatch::TaskHandle& task) {
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20s));
    }
    // Lets the runner go (its record with it) and waits for the task.
    void endWait(bool exited) {
        // The handle is fetched while the restart is still pending, before anything lets the wait
        // end.
        const dispatch::TaskHandle task = coordinator_->pendingTask(id());
        ASSERT_TRUE(task);
        // The runner goes and exited_ is set before waitOver_, because the waiting loop reads
        // exited_ as soon as it sees waitOver_.
        if (exited) runner_.reset();
        exited_ = exited;
        waitOver_ = true;
        awaitTask(task);
    }
    std::vector<DurableOperationRecord> records() {
        const std::lock_guard guard(lock_);
        return records_;
    }

    testing::TempHome home_;
    LibraryItem vm_;
    OperationStore store_;
    // Built from store_, so it has to be declared after it.
    OperationUpdates updates_{store_};
    KeyedAsyncLock locks_;
    std::mutex lock_;
    std::vector<DurableOperationRecord> records_;
    std::vector<ServiceEvent> events_;
    std::vector<std::string> sent_, starts_;
    std::string runnerState_ = "running";
    std::string failingCommand_;
    std::optional<std::string> startError_;
    // Atomic because the test sets them while the wait polls them on another thread.
    std::atomic<bool> waitOver_{false}, exited_{false};
    double waitSeconds_ = 0;
    std::unique_ptr<dispatch_testing::StandInRunner> runner_;
    // Declared last so that this reference is released first, while the members its callbacks use
    // still exist.
    std::shared_ptr<RestartCoordinator> coordinator_;
};

// No StandInRunner is created, so there is no live runner even though runnerState_ says "running".
// The restart comes down to one start by id, whose payload is the reply, with no command sent and
// no record filed.
TEST_F(Restart, AStoppedVMIsSimplyStarted) {
    const LifecyclePayload payload = restart();
    EXPECT_EQ(payload.state, "running");
    EXPECT_EQ(starts_, std::vector<std::string>{id()});
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(coordinator_->isRestarting(id()));
}

TEST_F(Restart, ARunningVMIsStoppedWaitedForAndStartedAgain) {
    runner_ = std::make_unique<dispatch_testing::StandInRunner>(home_.home(), vm_.config);
    runnerState_ = "paused";
    const LifecyclePayload payload = restart();
    EXPECT_EQ(payload.state, "stopping");
    ASSERT_TRUE(payload.runner);
    EXPECT_EQ(payload.runner->pid, runner_->record().pid);
    EXPECT_EQ(sent_, (std::vector<std::string>{"resume", "stop"})) << "a paused VM is resumed first";
    ASSERT_FALSE(records().empty());
    // The first change holds the record as it was filed, before the wait has ended.
    const DurableOperationRecord filed = records().front();
    EXPECT_EQ(filed.title, "Restart \"dev\"");
    EXPECT_EQ(filed.state, DurableOperationState::running);
    EXPECT_EQ(filed.detail, "Waiting for the guest to shut down");
    EXPECT_EQ(filed.kind, DurableOperationKind::lifecycle);
    EXPECT_EQ(filed.origin, TaskOrigin::gui);
    EXPECT_FALSE(filed.isInstantaneous);

    // A second restart meanwhile is refused and changes nothing.
    try {
        (void)restart();
        ADD_FAILURE() << "a second restart went ahead";
    } catch (const ServiceError& error) {
        EXPECT_EQ(std::string(error.what()), "\"dev\" is already restarting.");
    }
    // Still just "resume" and "stop": the refusal comes before any command is forwarded.
    EXPECT_EQ(sent_.size(), 2u);

    endWait(true);
    // 600 seconds are the 10 minutes named in the error message for a guest that doesn't shut
    // down.
    EXPECT_EQ(waitSeconds_, 600);
    EXPECT_EQ(starts_, std::vector<std::string>{id()});
    const auto all = records();
    // The filed record, "Starting" and "Restarted" make at least three changes. The check also
    // keeps all.size() - 2 below from wrapping around.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2].detail, "Starting");
    EXPECT_EQ(all[all.size() - 2].state, DurableOperationState::running);
    EXPECT_EQ(all.back().state, DurableOperationState::completed);
    EXPECT_EQ(all.back().detail, "Restarted");
    EXPECT_EQ(all.back().fractionCompleted, 1.0);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, "vmStateChanged");
    EXPECT_EQ(events_[0].state, "running");
    EXPECT_FALSE(coordinator_->isRestarting(id()));
    EXPECT_FALSE(locks_.holder(id())) << "the VM's lock is free again";
}

TEST_F(Restart, TheRecordEndsWithWhatBecameOfTheRestart) {
    // The inputs are exited (the answer of the wait), cancel and startError; the remaining fields
    // are expectations. An empty eventState means that no event may be published at all.
    struct Case {
        const char* name;
        bool exited;
        bool cancel;
        std::optional<std::string> startError;
        DurableOperationState state;
        std::string detail;
        std::optional<std::string> errorMessage;
        std::size_t starts;
        std::optional<std::string> eventState;
    };
    const std::vector<Case> cases{
        {"the guest doesn't shut down", false, false, std::nullopt, DurableOperationState::failed,
         "The guest didn't shut down",
         "\"dev\" didn't shut down within 10 minutes, so it wasn't restarted. Shut it down or power it off, then "
         "start it again.",
         0, std::nullopt},
        {"a power off meanwhile", true, true, std::nullopt, DurableOperationState::cancelled,
         "Cancelled \u2014 the VM was stopped instead", std::nullopt, 0, std::nullopt},
        {"the start fails", true, false, "\"dev\" can't start yet.\nThe disk is gone.", DurableOperationState::failed,
         "Start failed", "\"dev\" can't start yet.\nThe disk is gone.", 1, "stopped"},
    };
    int round = 0;
    // The rounds share one VM and one coordinator, so each also shows that the restart before it
    // left nothing that blocks a new one.
    for (const Case& c : cases) {
        // The counter is raised first, giving the folders runner1, runner2 and runner3.
        const fs::path folder = home_.home() / ("runner" + std::to_string(++round));
        fs::create_directories(folder);
        runner_ = std::make_unique<dispatch_testing::StandInRunner>(folder, vm_.config);
        starts_.clear();
        events_.clear();
        // Must be reset before restart(), or the new wait would end at once with the answer of the
        // round before.
        waitOver_ = false;
        startError_ = c.startError;
        ASSERT_EQ(restart().state, "stopping") << c.name;
        // Fetched before the cancel, which forgets the restart at once although its task still has
        // to be awaited.
        const dispatch::TaskHandle task = coordinator_->pendingTask(id());
        ASSERT_TRUE(task) << c.name;
        if (c.cancel) {
            coordinator_->cancelPendingRestart(id());
            EXPECT_FALSE(coordinator_->isRestarting(id())) << c.name << ": forgotten at once";
            EXPECT_NE(platform::tryReadFile(serviceLogURL())
                          .value_or("")
                          .find("Pending restart of " + id() + " cancelled by an explicit stop/power-off."),
                      std::string::npos);
        }
        // In the case without an exit the runner stays until the end of the round.
        if (c.exited) runner_.reset();
        exited_ = c.exited;
        waitOver_ = true;
        awaitTask(task);
        // records_ isn't cleared between rounds; only its newest entry is compared, so older ones
        // don't matter.
        const DurableOperationRecord last = records().back();
        EXPECT_EQ(last.state, c.state) << c.name;
        EXPECT_EQ(last.detail, c.detail) << c.name;
        EXPECT_EQ(last.errorMessage, c.errorMessage) << c.name;
        EXPECT_EQ(starts_.size(), c.starts) << c.name;
        if (c.eventState) {
            ASSERT_EQ(events_.size(), 1u) << c.name;
            EXPECT_EQ(events_[0].state, c.eventState) << c.name;
        } else {
            EXPECT_TRUE(events_.empty()) << c.name;
        }
        EXPECT_FALSE(coordinator_->isRestarting(id())) << c.name << ": a new restart may follow";
        EXPECT_FALSE(locks_.holder(id())) << c.name;
        runner_.reset();
    }
}

// The error of the failed stop reaches the caller, and no record is filed. Had the restart stayed
// pending, the second attempt would be refused as already restarting instead of answering
// "stopping".
TEST_F(Restart, AFailedStopLeavesNoRestartBehind) {
    runner_ = std::make_unique<dispatch_testing::StandInRunner>(home_.home(), vm_.config);
    failingCommand_ = "stop";
    EXPECT_THROW((void)restart(), ServiceError);
    EXPECT_FALSE(coordinator_->isRestarting(id()));
    EXPECT_TRUE(records().empty());
    // An empty name matches neither command, so the next stop goes through.
    failingCommand_.clear();
    EXPECT_EQ(restart().state, "stopping") << "asked again at once";
    const dispatch::TaskHandle task = coordinator_->pendingTask(id());
    ASSERT_TRUE(task);
    coordinator_->cancelPendingRestart(id());
    // Cancelling when nothing waits logs nothing.
    const std::size_t lines = platform::tryReadFile(serviceLogURL()).value_or("").size();
    coordinator_->cancelPendingRestart(id());
    EXPECT_EQ(platform::tryReadFile(serviceLogURL()).value_or("").size(), lines);
    // The cancelled task is still inside its wait and has to be let go before it can finish.
    waitOver_ = true;
    awaitTask(task);
}

}  // namespace
}  // namespace corvane::service
