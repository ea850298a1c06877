#include "service/dispatch/runner_forwarding.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: the updates object is built from the store, so the store is declared
// before it and destroyed after it. The context points into the fixture and its lambdas capture
// this, which is sound because both live exactly as long as the fixture.
class Forwarding : public ::testing::Test {
protected:
    Forwarding() {
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        // The VM is copied at each scan, so a test that alters it affects the calls made
        // afterwards.
        context_.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        context_.updates = &updates_;
        // This is the build that runner versions are compared with; tests pick "2.0 (200)" for a
        // match and "1.9 (190)" for an older runner.
        context_.serviceBuild = "2.0 (200)";
        context_.publish = [this](ServiceEvent event) { events_.push_back(std::move(event)); };
    }

    LifecyclePayload forward(ForwardedCall call) {
        // Drives the coroutine from a plain test body, with 30 seconds as the limit for the whole
        // exchange.
        return dispatch::runUntilReady(forwardToRunner(context_, std::move(call)), 30s);
    }
    // Returns the error text so that a test can compare it in one expression. An exception of
    // another type isn't caught and fails the test, and kind is written only when a ServiceError
    // arrives.
    std::string failure(ForwardedCall call, ServiceErrorCode* kind = nullptr) {
        try {
            (void)forward(std::move(call));
        } catch (const ServiceError& error) {
            if (kind) *kind = error.kind();
            return error.what();
        }
        return "(no error)";
    }
    // The selector is fixed to the fixture's VM name and the arguments are empty; a test that
    // needs arguments builds the ForwardedCall itself.
    ForwardedCall call(std::string command, bool requireRunning, std::optional<UUID> operation = {}) {
        return ForwardedCall{"dev", std::move(command), {}, requireRunning, operation};
    }
    // Rewrites the runner's record on disk, starting from its current one so that the socket path
    // and pid stay valid. forwardToRunner looks the record up anew for each call, so the next call
    // sees the new version.
    void setRunnerVersion(dispatch_testing::StandInRunner& runner, std::optional<std::string> version) {
        RunnerRecord record = runner.record();
        record.version = std::move(version);
        platform::writeFileAtomically(RunnerRegistry::recordPath(record.vmID), encodeJSON(record), 0644);
    }
    // Stores a running operation so that later field updates have a record to change. With the
    // change callback installed, this insertion is expected to count as a change too.
    UUID fileOperation(DurableOperationKind kind) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = kind;
        record.state = DurableOperationState::running;
        record.title = "Send to \"dev\"";
        record.createdAt = record.updatedAt = Date::now();
        updates_.update(record);
        return record.id;
    }
    // Needs at least one collected change, because back() on an empty vector is undefined.
    DurableOperationRecord lastChange() { return changes_.back(); }

    testing::TempHome home_;
    LibraryItem vm_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    RunnerForwardingContext context_;
    std::vector<ServiceEvent> events_;
    std::vector<DurableOperationRecord> changes_;
};

// Needs no fixture, since the table is a pure mapping from request to call. Each row gives the
// request, the command text, the exact arguments and whether a runner is required.
TEST(ForwardedCalls, RequestsBecomeTheirRunnerCommands) {
    using K = RequestKind;
    const requests::SelectorArguments dev{"dev"};
    struct Case {
        CorvaneRequest request;
        std::string command;
        std::vector<std::string> arguments;
        bool requireRunning;
    };
    const UUID operation = UUID::random();
    const std::vector<Case> cases{
        {CorvaneRequest::make<K::stop>(dev), "stop", {}, false},
        {CorvaneRequest::make<K::suspend>(dev), "suspend", {}, false},
        {CorvaneRequest::make<K::pause>(dev), "pause", {}, true},
        {CorvaneRequest::make<K::resume>(dev), "resume", {}, false},
        {CorvaneRequest::make<K::showWindow>(dev), "show", {}, false},
        {CorvaneRequest::make<K::hideWindow>(dev), "hide", {}, false},
        {CorvaneRequest::make<K::attachAgentImage>(dev), "attachAgentImage", {}, true},
        {CorvaneRequest::make<K::attachUSBMassStorage>({"dev", "/v/stick.img"}), "attachUSBMassStorage",
         {"/v/stick.img"}, true},
        {CorvaneRequest::make<K::listUSB>(dev), "listUSB", {}, true},
        {CorvaneRequest::make<K::detachUSB>({"dev", "U-1"}), "detachUSB", {"U-1"}, true},
        {CorvaneRequest::make<K::setNetworkAttachment>({"dev", 2, "bridged", "en0", std::nullopt}),
         "setNetworkAttachment", {"2", "bridged", "en0", ""}, true},
        {CorvaneRequest::make<K::networkAttachmentStates>(dev), "networkAttachmentStates", {}, true},
        {CorvaneRequest::make<K::memoryBalloonStatus>(dev), "memoryBalloonStatus", {}, true},
        {CorvaneRequest::make<K::setMemoryBalloonTarget>({"dev", 4096}), "setMemoryBalloonTarget", {"4096"}, true},
        {CorvaneRequest::make<K::trimDisk>(dev), "trim", {}, true},
        {CorvaneRequest::make<K::cancelSnapshot>({"dev", operation.string()}), "cancelSnapshot",
         {"--operation-id", operation.string()}, true},
        {CorvaneRequest::make<K::cancelSnapshot>({"dev", std::nullopt}), "cancelSnapshot", {}, true},
    };
    for (const Case& c : cases) {
        const auto forwarded = forwardedCall(c.request);
        // Stops the test on a missing mapping, because the checks below dereference the result.
        ASSERT_TRUE(forwarded) << c.command;
        EXPECT_EQ(forwarded->selector, "dev");
        EXPECT_EQ(forwarded->command, c.command);
        EXPECT_EQ(forwarded->arguments, c.arguments) << c.command;
        EXPECT_EQ(forwarded->requireRunning, c.requireRunning) << c.command;
    }
    // Rows 15 and 16 are the cancelSnapshot requests with and without an ID, counted from zero. A
    // row added above them shifts these indexes.
    EXPECT_EQ(forwardedCall(cases[15].request)->operationID, operation);
    EXPECT_FALSE(forwardedCall(cases[16].request)->operationID);
    // These kinds have no row in the table, so the default case answers none and the dispatcher
    // has to handle them elsewhere.
    EXPECT_FALSE(forwardedCall(CorvaneRequest::make<K::powerOff>(dev)));
    EXPECT_FALSE(forwardedCall(CorvaneRequest::make<K::restart>(dev)));
}

TEST_F(Forwarding, WithoutARunnerTheRestingStateOrNotRunning) {
    EXPECT_EQ(forward(call("stop", false)).state, "stopped");
    // The presence of the saved-state file is what turns the resting state from "stopped" to
    // "suspended"; a single byte of content is enough.
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    const LifecyclePayload resting = forward(call("show", false));
    EXPECT_EQ(resting.state, "suspended");
    EXPECT_FALSE(resting.runner);
    // Starts from a value-initialised code, so the check below depends on failure having written
    // the real one.
    ServiceErrorCode kind{};
    EXPECT_EQ(failure(call("pause", true), &kind), "VM is not running under CorvaneService.");
    EXPECT_EQ(kind, ServiceErrorCode::notFound);
}

// Covers the three outcomes of an exchange that reaches a runner: a state taken from the result,
// the command's name in its place, and the errors for refusals and failed exchanges.
TEST_F(Forwarding, TheRunnersAnswerBecomesTheReplyOrTheError) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    runner.reply("pause", R"({"ok":true,"result":{"state":"paused"}})");
    runner.reply("attachAgentImage", R"({"ok":true,"result":{"attached":true}})");
    const LifecyclePayload paused = forward(call("pause", true));
    EXPECT_EQ(paused.state, "paused");
    ASSERT_TRUE(paused.runner);
    EXPECT_EQ(paused.runner->pid, runner.record().pid);
    ASSERT_TRUE(paused.runnerResponse);
    EXPECT_TRUE(paused.runnerResponse->ok);
    EXPECT_EQ(forward(call("attachAgentImage", true)).state, "attachAgentImage") << "no state: the command's name";

    ForwardedCall withArguments{"dev", "setNetworkAttachment", {"1", "vmnet", "", "N"}, true, std::nullopt};
    runner.reply("setNetworkAttachment", R"({"ok":true})");
    (void)forward(withArguments);
    // The empty third argument has to arrive as an empty string in its own position, because the
    // runner reads the list by index.
    EXPECT_EQ(runner.requests().back()["arguments"], Json::array({"1", "vmnet", "", "N"}));

    struct Case {
        std::string reply;
        std::optional<std::string> version;
        std::string error;
    };
    const std::string older = "\"dev\" is still running on Corvane ";
    const std::string olderTail =
        ", which can't do this yet. Shut the VM down and start it again to use the updated Corvane.";
    // The rows follow the order of the checks in forwardToRunner: no error text, an unknown
    // command with no version, with another version and with the service's own, then an ordinary
    // refusal. The "disk is busy" row has an old version on purpose, showing that age alone
    // doesn't bring up the restart advice. The last row makes the exchange itself fail.
    for (const Case& c : std::vector<Case>{
             {R"({"ok":false})", std::nullopt, "Runner returned an error."},
             {R"({"ok":false,"error":"Unknown runner command: trim"})", std::nullopt,
              older + "from before the update" + olderTail},
             {R"({"ok":false,"error":"Unknown runner command: trim"})", "1.9 (190)", older + "1.9 (190)" + olderTail},
             {R"({"ok":false,"error":"Unknown runner command: trim"})", "2.0 (200)", "Unknown runner command: trim"},
             {R"({"ok":false,"error":"The disk is busy."})", "1.9 (190)", "The disk is busy."},
             {"", std::nullopt, ""},
         }) {
        // Set before the call, since the version is read from the record while forwarding.
        setRunnerVersion(runner, c.version);
        runner.reply("trim", c.reply);
        // Declared inside the loop so that a code left by one row can't satisfy the check in the
        // next.
        ServiceErrorCode kind{};
        const std::string error = failure(call("trim", true), &kind);
        EXPECT_EQ(kind, ServiceErrorCode::socket) << c.reply;
        // The text of a failed exchange comes from lower layers, so a row without an expected text
        // only requires that some error was reported.
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.reply;
        } else {
            EXPECT_NE(error, "(no error)");
        }
    }
}

TEST_F(Forwarding, TransferAndCancellationRecordsFollowTheRunner) {
    // Installed before any operation is stored, so the collected changes include the initial
    // running records.
    store_.setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);

    // A cancel of a transfer whose record is gone is still sent.
    runner.reply("cancelTransfer", R"({"ok":true})");
    (void)forward(call("cancelTransfer", true, UUID::random()));
    // Shows that the failed record update was swallowed and didn't keep the command from reaching
    // the runner.
    EXPECT_EQ(runner.requests().back()["command"], "cancelTransfer");

    const UUID transfer = fileOperation(DurableOperationKind::fileTransfer);
    (void)forward(call("cancelTransfer", true, transfer));
    // The three are the stored running record, "cancelling" before the send and "cancelled" after
    // the runner's answer. The checks below count from the end, so earlier changes don't disturb
    // them.
    ASSERT_GE(changes_.size(), 3u);
    EXPECT_EQ(changes_[changes_.size() - 2].state, DurableOperationState::cancelling);
    EXPECT_EQ(changes_[changes_.size() - 2].detail, "Cancellation requested");
    EXPECT_EQ(lastChange().state, DurableOperationState::cancelled);
    EXPECT_EQ(lastChange().detail, "Cancelled");
    // forwardToRunner sets only the state and the detail, so the completion time has to come from
    // the update layer when the state becomes final.
    EXPECT_TRUE(lastChange().completedAt);

    const UUID snapshot = fileOperation(DurableOperationKind::snapshot);
    runner.reply("cancelSnapshot", R"({"ok":true})");
    (void)forward(call("cancelSnapshot", true, snapshot));
    EXPECT_EQ(lastChange().id, snapshot);
    EXPECT_EQ(lastChange().state, DurableOperationState::cancelled);

    // A transfer the runner refuses, and one whose exchange fails.
    const UUID refused = fileOperation(DurableOperationKind::fileTransfer);
    // Here the runner answers and refuses, which gives "Transfer failed to start"; the broken
    // exchange further down gives "Transfer command failed".
    runner.reply("transferFiles", R"({"ok":false,"error":"No guest agent."})");
    EXPECT_EQ(failure(call("transferFiles", true, refused)), "No guest agent.");
    EXPECT_EQ(lastChange().state, DurableOperationState::failed);
    EXPECT_EQ(lastChange().detail, "Transfer failed to start");
    EXPECT_EQ(lastChange().errorMessage, "No guest agent.");
    const UUID broken = fileOperation(DurableOperationKind::fileTransfer);
    runner.reply("transferFiles", "");
    const std::string error = failure(call("transferFiles", true, broken));
    EXPECT_EQ(lastChange().id, broken);
    EXPECT_EQ(lastChange().state, DurableOperationState::failed);
    EXPECT_EQ(lastChange().detail, "Transfer command failed");
    // The record and the thrown error have to carry the same text, whatever the lower layers made
    // of it.
    EXPECT_EQ(lastChange().errorMessage, error);
}

TEST_F(Forwarding, LifecycleRecordsExpectationsAndBroadcasts) {
    store_.setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
    recordLifecycleOperation(updates_, context_.scan, "dev", "Stopped", "stopped");
    // Guards the indexing below, and shows that a lifecycle record is stored in a single change.
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].title, "Stopped \"dev\"");
    EXPECT_EQ(changes_[0].detail, "stopped");
    EXPECT_EQ(changes_[0].kind, DurableOperationKind::lifecycle);
    EXPECT_EQ(changes_[0].state, DurableOperationState::completed);
    EXPECT_TRUE(changes_[0].isInstantaneous);
    // No request is running in the test, so no task origin is set and the fallback applies.
    EXPECT_EQ(changes_[0].origin, TaskOrigin::gui);
    EXPECT_EQ(changes_[0].vmID, vm_.config.id.string());
    recordLifecycleOperation(updates_, context_.scan, "nothing-like-it", "Stopped", "stopped");
    EXPECT_EQ(changes_.size(), 1u) << "nothing recorded for a VM that doesn't resolve";

    broadcastStateAfterRunnerCommand(context_.publish, context_.scan, "dev", "stopped");
    // Unlike the lifecycle record, the broadcast isn't dropped for an unknown VM: the event goes
    // out with the selector as its id.
    broadcastStateAfterRunnerCommand(context_.publish, context_.scan, "gone-vm", "stopped");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].kind, "vmStateChanged");
    EXPECT_EQ(events_[0].vmID, vm_.config.id.string());
    EXPECT_EQ(events_[1].vmID, "gone-vm");

    ExpectedRunnerStates expected;
    expectRunnerState(expected, context_.scan, "dev", "stopped");
    // Resolving fails and the error is swallowed, so reaching the next line is the check.
    expectRunnerState(expected, context_.scan, "gone-vm", "stopped");
    ASSERT_TRUE(expected.expected(vm_.config.id.string()));
    EXPECT_EQ(expected.expected(vm_.config.id.string())->first, "stopped");
    // Looking with expected leaves the entry in place, as the line above shows, while take removes
    // it, so the last check finds nothing.
    EXPECT_EQ(expected.take(vm_.config.id.string())->first, "stopped");
    EXPECT_FALSE(expected.expected(vm_.config.id.string()));
}

}  // namespace
}  // namespace corvane::service
