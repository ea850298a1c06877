/*
 * Tests RunnerEventIntake, recordTransferProgress and UnexpectedStops against a temporary home and
 * a library of one VM. The fixture's callbacks write to plain members, and each change the store
 * announces is appended to changes_, so its size tells whether a call recorded something. State
 * and sender tests go through the intake, while the transfer and expectation tests call the
 * function or object beneath it directly. The scans read vm_ anew each time, so giving it another
 * id changes the library for the calls that follow.
 */
#include "service/dispatch/runner_events.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/unexpected_stops.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

class RunnerEvents : public ::testing::Test {
protected:
    RunnerEvents() {
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        store_.setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
        context_.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        context_.updates = &updates_;
        context_.unexpectedStops = &stops_;
        context_.publish = [this](ServiceEvent event) { published_.push_back(std::move(event)); };
        // Follows the callback's contract: a state is kept and none removes the entry, so
        // states_.contains() tells whether a state is remembered.
        context_.setRunnerState = [this](const std::string& id, std::optional<std::string> state) {
            if (state) states_[id] = *state;
            else states_.erase(id);
        };
        context_.scheduleSSHConfigRefresh = [this] { ++sshRefreshes_; };
        context_.storeProvisioningStatus = [this](const std::string& id, const std::optional<std::string>& detail) {
            // A missing detail is stored as an empty string.
            provisioning_.emplace_back(id, detail.value_or(""));
        };
        // Only the fixture's VM has a live runner. Its pid, 4242, is the one the sender test has
        // to give to be heard.
        context_.liveRunner = [this](const std::string& id) -> std::optional<RunnerRecord> {
            if (id != this->id()) return std::nullopt;
            RunnerRecord record;
            record.vmID = id;
            record.pid = 4242;
            return record;
        };
        // The intake gets a copy of context_, so a callback replaced after this point wouldn't
        // reach it.
        intake_ = std::make_unique<RunnerEventIntake>(context_);
    }

    std::string id() const { return vm_.config.id.string(); }
    ServiceEvent event(std::string_view kind, std::optional<std::string> state = {},
                       std::optional<std::string> detail = {}) {
        ServiceEvent e;
        e.kind = std::string(kind);
        e.vmID = id();
        e.state = std::move(state);
        e.detail = std::move(detail);
        return e;
    }
    // Passes no pid, so the sender check is skipped. The acknowledgement must name the fixture's
    // VM even when the event itself names another.
    void report(const ServiceEvent& e) {
        const AckPayload ack = intake_->handleRunnerEvent(id(), e);
        EXPECT_EQ(ack.state, "accepted");
        EXPECT_EQ(ack.vmID, id());
    }
    // An empty vmID stands for the fixture's VM. The call bypasses the intake, so nothing is
    // published.
    void transfer(const std::string& detail, const std::string& vmID = {}) {
        recordTransferProgress(updates_, context_.scan, vmID.empty() ? id() : vmID, detail);
    }
    // Searches from the back because each write to a record adds an entry; the newest one is its
    // present state. Gives none for an operation that was never written, so the tests dereference
    // the result only after filing it.
    std::optional<DurableOperationRecord> stored(const UUID& operation) {
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
            if (it->id == operation) return *it;
        return std::nullopt;
    }

    testing::TempHome home_;
    LibraryItem vm_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    // stops_ takes this in its initializer below, so it has to be declared first.
    ExpectedRunnerStates expected_;
    RunnerEventContext context_;
    UnexpectedStops stops_{[this] { return std::optional(std::vector<LibraryItem>{vm_}); }, &updates_, expected_};
    std::unique_ptr<RunnerEventIntake> intake_;
    std::vector<DurableOperationRecord> changes_;
    std::vector<ServiceEvent> published_;
    std::map<std::string, std::string> states_;
    int sshRefreshes_ = 0;
    std::vector<std::pair<std::string, std::string>> provisioning_;
};

TEST_F(RunnerEvents, StateReportsKeepTheBookkeepingAndArePublishedAsSent) {
    report(event(ServiceEventKind::vmStateChanged, "paused"));
    EXPECT_EQ(states_[id()], "paused");
    // A paused VM is remembered but doesn't refresh the SSH configuration; only "running" does.
    EXPECT_EQ(sshRefreshes_, 0);
    report(event(ServiceEventKind::vmStateChanged, "running"));
    EXPECT_EQ(sshRefreshes_, 1);
    report(event(ServiceEventKind::autoForwardsChanged, std::nullopt,
                 R"([{"guestPort":80,"hostPort":8080,"active":true},{"guestPort":22,"hostPort":2222,"active":false}])"));
    // The inactive forward is kept as well, so both entries count.
    ASSERT_EQ(intake_->autoForwards(id()).size(), 2u);
    EXPECT_EQ(intake_->autoForwards(id())[1].hostPort, 2222);
    report(event(ServiceEventKind::vmStateChanged, "suspended"));
    // "suspended" is terminal: it removes the kept state and the forwards reported just before.
    EXPECT_FALSE(states_.contains(id()));
    EXPECT_TRUE(intake_->autoForwards(id()).empty());
    ASSERT_FALSE(changes_.empty()) << "an unasked-for suspend is recorded";
    EXPECT_EQ(changes_.back().title, "\u201C" "dev\u201D suspended");

    // Bad or empty forward lists clear the VM's forwards; a stateless
    // report and unknown kinds change nothing, and everything is published.
    report(event(ServiceEventKind::autoForwardsChanged, std::nullopt, R"([{"guestPort":80,"hostPort":8080}])"));
    report(event(ServiceEventKind::autoForwardsChanged, std::nullopt, "{not a list"));
    EXPECT_TRUE(intake_->autoForwards(id()).empty());
    report(event(ServiceEventKind::vmStateChanged));
    // The state "odd" must not be kept, because only vmStateChanged events touch the bookkeeping.
    // The foreign vmID shows that the event is passed on as it came.
    ServiceEvent other = event("somethingNew", "odd", "x");
    other.vmID = "ANOTHER-ID";
    report(other);
    EXPECT_FALSE(states_.contains(id()));
    // Eight reports so far: paused, running, three forward lists, suspended, the one without a
    // state and the unknown kind. The provisioning report comes after this count.
    ASSERT_EQ(published_.size(), 8u);
    EXPECT_EQ(published_.back().vmID, "ANOTHER-ID");
    EXPECT_EQ(published_.back().detail, "x");
    report(event(ServiceEventKind::provisioningChanged, std::nullopt, R"({"state":"done"})"));
    EXPECT_EQ(provisioning_, (std::vector<std::pair<std::string, std::string>>{{id(), R"({"state":"done"})"}}));
}

TEST_F(RunnerEvents, OnlyTheVMsOwnRunnerIsHeard) {
    // Pid 999 isn't 4242, so the "stopped" is neither published nor recorded as an unexpected
    // stop, yet the answer is still "accepted".
    EXPECT_EQ(intake_->handleRunnerEvent(id(), event(ServiceEventKind::vmStateChanged, "stopped"), 999).state,
              "accepted");
    EXPECT_TRUE(published_.empty());
    EXPECT_TRUE(changes_.empty());
    EXPECT_NE(platform::tryReadFile(serviceLogURL()).value_or("").find("which isn't that VM's runner"),
              std::string::npos);
    // The same kind of event with the runner's own pid goes through, so it was the pid that made
    // the difference.
    intake_->handleRunnerEvent(id(), event(ServiceEventKind::vmStateChanged, "paused"), 4242);
    EXPECT_EQ(states_[id()], "paused");
    EXPECT_EQ(published_.size(), 1u);
}

TEST_F(RunnerEvents, TransferReportsFileAndAdvanceTheirRecords) {
    const UUID a = UUID::random();
    // The rest is pasted in behind the operationID, so it has to begin with its own comma.
    const auto json = [](const UUID& id, std::string rest) {
        return "{\"operationID\":\"" + id.string() + "\"" + rest + "}";
    };
    // No record has this identifier yet and the state isn't "started", so the report has nothing
    // to change and files nothing.
    transfer(json(a, R"(,"state":"progress","fraction":0.5)"));
    EXPECT_TRUE(changes_.empty()) << "progress before the start report is dropped";
    transfer(json(a, R"(,"state":"started","name":"photo.png","direction":"guestToHost","fraction":1.7)"));
    auto record = stored(a);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, "Receive from \"dev\"");
    EXPECT_EQ(record->detail, "photo.png");
    EXPECT_EQ(record->origin, TaskOrigin::unknown);
    EXPECT_EQ(record->state, DurableOperationState::running);
    EXPECT_EQ(record->kind, DurableOperationKind::fileTransfer);
    EXPECT_EQ(record->fractionCompleted, 1.7) << "a new record keeps the fraction as sent";

    // These reports carry neither state nor name, so only the fraction changes. Updates are
    // clamped to the range 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    for (const auto& [rest, fraction] :
         std::vector<std::pair<std::string, double>>{{R"(,"fraction":1.7)", 1.0}, {R"(,"fraction":-0.2)", 0.0}}) {
        transfer(json(a, rest));
        EXPECT_EQ(stored(a)->fractionCompleted, fraction);
    }
    // On a failure the name carries the reason and replaces the file name in the detail.
    transfer(json(a, R"(,"state":"failed","name":"The guest's disk is full.")"));
    EXPECT_EQ(stored(a)->state, DurableOperationState::failed);
    EXPECT_EQ(stored(a)->detail, "The guest's disk is full.");
    EXPECT_EQ(stored(a)->errorMessage, "The guest's disk is full.");
    // recordTransferProgress doesn't set this time itself; it is filled in on the way through the
    // update.
    EXPECT_TRUE(stored(a)->completedAt);
    // A failure without a name keeps the detail and sets no error.
    const UUID c = UUID::random();
    transfer(json(c, R"(,"state":"started","name":"notes.txt")"));
    transfer(json(c, R"(,"state":"failed")"));
    EXPECT_EQ(stored(c)->state, DurableOperationState::failed);
    EXPECT_EQ(stored(c)->detail, "notes.txt");
    EXPECT_FALSE(stored(c)->errorMessage);

    // No direction: a send; an unknown VM: "the VM".
    const UUID b = UUID::random();
    // The random id isn't in the library, so the name lookup fails, but the transfer is filed all
    // the same.
    transfer(json(b, R"(,"state":"started")"), UUID::random().string());
    EXPECT_EQ(stored(b)->title, "Send to \"the VM\"");

    const std::size_t before = changes_.size();
    // Each is turned away at a different check: an id that isn't a UUID, JSON that isn't an
    // object, an empty object and bytes that aren't UTF-8. The first says "started", so with a
    // valid id it would have filed a record.
    for (const std::string& bad : {std::string(R"({"operationID":"not-a-uuid","state":"started"})"),
                                  std::string("[1,2]"), std::string("{}"), std::string("\xff\xfe")})
        transfer(bad);
    EXPECT_EQ(changes_.size(), before);
}

TEST_F(RunnerEvents, ATransferReportChangesOnlyThatVMsTransfers) {
    // Files a record straight through updates_, because a transfer report could create neither
    // another kind nor a record of a different VM in this way.
    const auto file = [&](DurableOperationKind kind, std::string vmID) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = kind;
        record.vmID = std::move(vmID);
        record.state = DurableOperationState::running;
        record.title = "Some work";
        record.createdAt = record.updatedAt = Date::now();
        updates_.update(record);
        return record.id;
    };
    // Each of the first two records fails one half of the ownership check: the first has the right
    // kind but another VM, the second the right VM but another kind.
    const UUID otherVM = file(DurableOperationKind::fileTransfer, UUID::random().string());
    const UUID snapshot = file(DurableOperationKind::snapshot, id());
    const UUID own = file(DurableOperationKind::fileTransfer, id());
    // Counted after the three records are filed, so only the reports that follow can move it.
    const std::size_t before = changes_.size();
    for (const UUID& target : {otherVM, snapshot})
        transfer("{\"operationID\":\"" + target.string() + "\",\"state\":\"cancelled\"}");
    EXPECT_EQ(changes_.size(), before);
    EXPECT_EQ(store_.load(otherVM)->state, DurableOperationState::running);
    // The counterpart: the same kind of report does change a transfer that belongs to the VM.
    transfer("{\"operationID\":\"" + own.string() + "\",\"state\":\"completed\"}");
    EXPECT_EQ(stored(own)->state, DurableOperationState::completed);
}

TEST_F(RunnerEvents, UnexpectedEndsAreRecordedOnce) {
    // One report and whether it should add a record.
    struct Step {
        std::string state;
        std::optional<std::string> reason;
        bool recorded;
    };
    // Feeds one sequence to a single VM id and counts again before every step, so each report is
    // judged on its own.
    const auto run = [&](const char* name, const std::vector<Step>& steps) {
        const UUID vm = vm_.config.id;
        for (const Step& step : steps) {
            const std::size_t before = changes_.size();
            stops_.recordUnexpectedStop(vm.string(), step.state, step.reason, std::nullopt);
            EXPECT_EQ(changes_.size(), before + (step.recorded ? 1 : 0)) << name << ": " << step.state;
        }
        vm_.config.id = UUID::random();  // the next sequence starts afresh
    };
    // Only the first end counts; the second "stopped" repeats a state already known.
    run("twice stopped", {{"running", {}, false}, {"stopped", {}, true}, {"stopped", {}, false}});
    // An error straight after "starting" or "restoring" isn't recorded here, with or without a
    // reason.
    run("an error while starting", {{"starting", {}, false}, {"error", "boom", false}});
    run("an error while restoring", {{"restoring", {}, false}, {"error", {}, false}});
    // Nothing has been reported for this id before, yet an end as the first report is still
    // recorded.
    run("the first end after a restart", {{"suspended", {}, true}});

    // Makes the error that follows the end of a running VM, which is recorded, unlike an error
    // while starting.
    stops_.recordUnexpectedStop(id(), "running", std::nullopt, std::nullopt);
    stops_.recordUnexpectedStop(id(), "error", std::string("The disk went away."), std::nullopt);
    EXPECT_EQ(changes_.back().title, "\u201C" "dev\u201D stopped with an error");
    EXPECT_EQ(changes_.back().state, DurableOperationState::failed);
    EXPECT_EQ(changes_.back().errorMessage, "The disk went away.");
    EXPECT_EQ(changes_.back().detail, "Reported by the VM");
    EXPECT_EQ(changes_.back().origin, TaskOrigin::automatic);
    EXPECT_TRUE(changes_.back().isInstantaneous);
    EXPECT_NE(platform::tryReadFile(serviceLogURL())
                  .value_or("")
                  .find("dev (" + id() + ") stopped with an error: The disk went away."),
              std::string::npos);
    // Back to running, so the next error is a new end and not a repeat. It has no reason, so the
    // record gets the stock message.
    stops_.recordUnexpectedStop(id(), "running", std::nullopt, std::nullopt);
    stops_.recordUnexpectedStop(id(), "error", std::nullopt, std::nullopt);
    EXPECT_EQ(changes_.back().errorMessage, "The VM stopped unexpectedly.");

    // A VM that isn't in the library: only an error that names it.
    const std::string unknown = UUID::random().string();
    const std::size_t before = changes_.size();
    // Neither is enough for a VM outside the library: "stopped" has a name but is no error, and
    // the error has no name.
    stops_.recordUnexpectedStop(unknown, "stopped", std::nullopt, std::string("old"));
    stops_.recordUnexpectedStop(unknown, "error", std::nullopt, std::nullopt);
    EXPECT_EQ(changes_.size(), before);
    // A fresh id, because the two reports above have already told of an end for the other one.
    const std::string another = UUID::random().string();
    stops_.recordUnexpectedStop(another, "error", std::nullopt, std::string("gone"));
    EXPECT_EQ(changes_.back().vmID, another);
    EXPECT_EQ(changes_.back().vmName, "gone");
    EXPECT_EQ(changes_.back().title, "\u201C" "gone\u201D stopped with an error");
}

TEST_F(RunnerEvents, AskedForEndsAreNotRecordedWhileTheExpectationIsFresh) {
    // Time moves only through advance(), so minutes pass without waiting.
    auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock scoped(clock);
    const std::size_t start = changes_.size();
    stops_.recordUnexpectedStop(id(), "running", std::nullopt, std::nullopt);
    expected_.expect(id(), "stopped");
    // 30 seconds is well within the 600 an expectation lasts, so the stop counts as asked for and
    // adds no record.
    clock->advance(std::chrono::seconds(30));
    stops_.recordUnexpectedStop(id(), "stopped", std::nullopt, std::nullopt);
    EXPECT_EQ(changes_.size(), start);
    EXPECT_FALSE(expected_.expected(id())) << "the expectation is used up";

    stops_.recordUnexpectedStop(id(), "running", std::nullopt, std::nullopt);
    expected_.expect(id(), "stopped");
    // 11 minutes are 660 seconds, past the limit of 600. The stop is recorded, and the stale
    // expectation is removed as well.
    clock->advance(std::chrono::minutes(11));
    stops_.recordUnexpectedStop(id(), "stopped", std::nullopt, std::nullopt);
    EXPECT_EQ(changes_.size(), start + 1) << "an expectation older than 600 s hides nothing";
    EXPECT_FALSE(expected_.expected(id()));

    stops_.recordUnexpectedStop(id(), "running", std::nullopt, std::nullopt);
    expected_.expect(id(), "stopped");
    // The expectation is fresh but names "stopped", so it doesn't cover an error: the record count
    // rises to start + 2.
    stops_.recordUnexpectedStop(id(), "error", std::nullopt, std::nullopt);
    EXPECT_EQ(changes_.size(), start + 2);
    EXPECT_TRUE(expected_.expected(id())) << "an expectation of another state stays";
}

}  // namespace
}  // namespace corvane::service
