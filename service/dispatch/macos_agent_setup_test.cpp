/*
 * Drives MacAgentSetup without a real runner, queue or waiting: the fixture replaces the four
 * hooks of its context and records what passes through them. Tests script the runner through
 * runnerAlive_, startReply_ and statusReplies_, then either schedule and call runQueued or call
 * runMacAgentSetup directly. Results are read from changes_, which gathers the records the store
 * reports, from sent_ and from the service log. Since sleeping advances a manual clock, even the
 * time limit is reached at once.
 */
#include "service/dispatch/macos_agent_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// A provisioned macOS VM whose runner answers from a script; queued work
// is kept for the test to run, and sleeps move a manual clock.
class AgentSetup : public ::testing::Test {
protected:
    // The VM built here passes the checks of scheduleMacAgentSetup, so a test has to spoil just
    // one property to see it refused. The .secrets folder exists but holds no marker.
    AgentSetup() {
        vm_.config.id = UUID::random();
        vm_.config.name = "mac";
        vm_.config.os = OSKind::macOS;
        vm_.config.macProvisioning = MacProvisioningConfig{"Dev", "dev", "secret", false, true};
        vm_.bundle = home_.home() / "VMs/mac.corvanevm";
        fs::create_directories(vm_.bundle / ".secrets");
        store_.setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
        MacAgentSetupContext context;
        context.updates = &updates_;
        context.post = [this](std::function<void()> work) { queued_.push_back(std::move(work)); };
        // Reads runnerAlive_ at each call, so a test can take the runner away after construction.
        // The record needs no socket path because send is replaced too.
        context.liveRunner = [this](const std::string& id) -> std::optional<RunnerRecord> {
            if (!runnerAlive_) return std::nullopt;
            RunnerRecord record;
            record.vmID = id;
            record.pid = 7;
            return record;
        };
        context.send = [this](const RunnerRecord&, const std::string& command, const std::vector<std::string>& args,
                              double timeout) -> Json {
            EXPECT_EQ(command, "agentSetup");
            sent_.emplace_back(args.at(0), timeout);
            if (args.at(0) == "start") return startReply_;
            // An empty script plays a runner that has quit: the start is still answered, but the
            // first status request fails like a refused connection.
            if (statusReplies_.empty()) throw ServiceError::socket("connect() failed: Connection refused");
            Json reply = statusReplies_.front();
            // The last reply is kept and repeated. A script of "running", "done" answers running,
            // done, done, while a lone "running" lasts until the deadline.
            if (statusReplies_.size() > 1) statusReplies_.erase(statusReplies_.begin());
            return reply;
        };
        // Moves the clock that scopedClock_ installs, so the deadline in runAgentSetupOnRunner
        // comes nearer with each poll and no real time passes.
        context.sleep = [this](dispatch::Duration delay) { clock_->advance(delay); };
        setup_ = std::make_shared<MacAgentSetup>(std::move(context));
    }

    // The queue is taken out before the work runs, so anything scheduled meanwhile waits for the
    // next call instead of changing the vector being walked.
    void runQueued() {
        auto work = std::move(queued_);
        queued_.clear();
        for (auto& item : work) item();
    }
    // A null argument leaves its key out of the result, which lets a test reach the defaults for a
    // missing state or detail.
    static Json status(const char* state, const char* detail) {
        Json result = Json::object();
        if (state) result["state"] = state;
        if (detail) result["detail"] = detail;
        return Json{{"ok", true}, {"result", result}};
    }
    // Searches from the newest change back. The pointer goes into changes_, so it is valid only
    // until the next record is added; null means no change of that kind.
    const DurableOperationRecord* lastOf(DurableOperationKind kind) {
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }

    testing::TempHome home_;
    // Order matters from here: scopedClock_ is built from clock_ and updates_ from store_, and
    // members are initialized in the order they are declared.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    LibraryItem vm_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    std::shared_ptr<MacAgentSetup> setup_;
    std::vector<std::function<void()>> queued_;
    std::vector<DurableOperationRecord> changes_;
    // The first argument and the timeout of each request, in the order sent.
    std::vector<std::pair<std::string, double>> sent_;
    bool runnerAlive_ = true;
    Json startReply_ = Json{{"ok", true}};
    std::vector<Json> statusReplies_;
};

TEST_F(AgentSetup, OnlyAProvisionedMacWithoutTheMarkerIsSetUpAndOnlyOnce) {
    struct Case {
        const char* name;
        std::function<void(LibraryItem&)> change;
    };
    const std::vector<Case> refused{
        {"a Linux VM", [](LibraryItem& vm) { vm.config.os = OSKind::linux; }},
        {"guest tools off", [](LibraryItem& vm) { vm.config.guestTools.enabled = false; }},
        {"no Remote Login", [](LibraryItem& vm) { vm.config.macProvisioning->enablesRemoteLogin = false; }},
        {"an empty password", [](LibraryItem& vm) { vm.config.macProvisioning->password.clear(); }},
        {"no provisioning", [](LibraryItem& vm) { vm.config.macProvisioning.reset(); }},
        {"the marker", [](LibraryItem& vm) {
             platform::writeFileAtomically(vm.bundle / ".secrets/agent-setup.done", "");
         }},
    };
    // Each case changes its own copy of the item, but the copies share one bundle folder on disk.
    // The marker is therefore removed after each round, or it would also refuse the starts below.
    for (const Case& c : refused) {
        LibraryItem vm = vm_;
        c.change(vm);
        setup_->scheduleMacAgentSetup(vm);
        EXPECT_TRUE(queued_.empty()) << c.name;
        fs::remove(vm_.bundle / ".secrets/agent-setup.done");
    }
    setup_->scheduleMacAgentSetup(vm_);
    // The first call has claimed the key and its work hasn't run yet, so this one adds nothing.
    setup_->scheduleMacAgentSetup(vm_);
    EXPECT_EQ(queued_.size(), 1u) << "two starts, one set-up";
    EXPECT_TRUE(setup_->isQueued(vm_.config.id.string()));
    statusReplies_ = {status("running", "Starting"), status("done", "Installed")};
    runQueued();
    EXPECT_FALSE(setup_->isQueued(vm_.config.id.string()));
    // The run released the key and the scripted runner writes no marker, so nothing stands in the
    // way of a new set-up.
    setup_->scheduleMacAgentSetup(vm_);
    EXPECT_EQ(queued_.size(), 1u) << "without the marker the next start tries again";
}

TEST_F(AgentSetup, ASuccessfulSetUpIsFollowedAndRecorded) {
    statusReplies_ = std::vector<Json>(10, status("running", "Starting"));
    // Has no state, so it must be taken as still running; its new detail causes the second
    // progress report.
    statusReplies_.push_back(status(nullptr, "Copying"));
    statusReplies_.push_back(status("done", "Copying"));
    const auto start = clock_->now();
    // Called directly, with a key that was never claimed; erasing a missing key from the set does
    // nothing.
    setup_->runMacAgentSetup("agent-setup:" + vm_.config.id.string(), vm_);
    EXPECT_EQ(sent_.front(), (std::pair<std::string, double>{"start", 15}));
    EXPECT_EQ(sent_[1], (std::pair<std::string, double>{"status", 10}));
    // One start and 10 + 1 + 1 = 12 status requests. A 5 s sleep comes before each status request,
    // which gives the 60 s checked next.
    EXPECT_EQ(sent_.size(), 13u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start).count(), 60);

    ASSERT_GE(changes_.size(), 4u);
    const DurableOperationRecord& filed = changes_.front();
    EXPECT_EQ(filed.kind, DurableOperationKind::guestToolsBuild);
    EXPECT_EQ(filed.title, "Set up Corvane Agent in \"mac\"");
    EXPECT_EQ(filed.detail, "Over SSH, with the account automatic setup made");
    EXPECT_EQ(filed.fractionCompleted, 0.0);
    // One progress report per new detail: "Starting", then "Copying".
    int progressReports = 0;
    for (const auto& change : changes_)
        if (change.id == filed.id && change.state == DurableOperationState::running &&
            (change.detail == "Starting" || change.detail == "Copying"))
            ++progressReports;
    EXPECT_EQ(progressReports, 2);
    // The loop keeps overwriting the pointer, so it ends on the task's last change, the final
    // state.
    const DurableOperationRecord* finished = nullptr;
    for (const auto& change : changes_)
        if (change.id == filed.id) finished = &change;
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state, DurableOperationState::completed);
    EXPECT_EQ(finished->detail, "Over SSH, with the account automatic setup made");
    EXPECT_EQ(finished->fractionCompleted, 1.0);
    const DurableOperationRecord* entry = lastOf(DurableOperationKind::lifecycle);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title, "Corvane Agent set up in \"mac\"");
    EXPECT_EQ(entry->detail, "Installed from the attached volume; `tarn shell` works without a password");
    EXPECT_TRUE(entry->isInstantaneous);
    EXPECT_NE(platform::tryReadFile(serviceLogURL()).value_or("").find("Corvane Agent set up in \"mac\"."),
              std::string::npos);
}

TEST_F(AgentSetup, FailuresEndTheTaskWithTheirText) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string gone = "mac stopped before the agent was set up; it's tried again on the next start.";
    // The first three cases end before any polling; the other four need an accepted start and fail
    // on what the status requests bring.
    const std::vector<Case> cases{
        {"no runner", [&] { runnerAlive_ = false; }, "mac isn't running."},
        {"a refused start", [&] { startReply_ = Json{{"ok", false}}; }, "The runner couldn't start the agent setup."},
        {"a refusal with a reason", [&] { startReply_ = Json{{"ok", false}, {"error", "No SSH."}}; }, "No SSH."},
        {"the runner reports failed", [&] { statusReplies_ = {status("failed", "The password was refused.")}; },
         "The password was refused."},
        {"the runner quits", [&] { statusReplies_.clear(); }, gone},
        {"a status without a result", [&] { statusReplies_ = {Json{{"ok", true}}}; }, gone},
        {"25 minutes pass", [&] { statusReplies_ = {status("running", "Waiting")}; },
         "The agent setup didn't finish within 25 minutes."},
    };
    for (const Case& c : cases) {
        // Restores a willing runner, so that no case inherits the arrangement of the one before
        // it.
        runnerAlive_ = true;
        startReply_ = Json{{"ok", true}};
        statusReplies_.clear();
        c.arrange();
        // Each run files a task with a new id, so the newest guestToolsBuild change belongs to
        // this case.
        setup_->runMacAgentSetup("agent-setup:" + vm_.config.id.string(), vm_);
        const DurableOperationRecord* last = lastOf(DurableOperationKind::guestToolsBuild);
        ASSERT_TRUE(last) << c.name;
        EXPECT_EQ(last->state, DurableOperationState::failed) << c.name;
        EXPECT_EQ(last->detail, "Failed") << c.name;
        EXPECT_EQ(last->errorMessage, c.error) << c.name;
        EXPECT_NE(platform::tryReadFile(serviceLogURL())
                      .value_or("")
                      .find("Corvane Agent setup in \"mac\" didn't finish: " + c.error),
                  std::string::npos)
            << c.name;
    }
}

}  // namespace
}  // namespace corvane::service
