/*
 * Runs a real MacOSInstaller against a copied fake runner in a temporary home, so that the worker,
 * its log, the install record and the task are all exercised together. The fixture supplies one
 * VM, its linked clones and the operation store, and collects the store's changes for
 * lastOperation. Tests that start a worker first write its behaviour into the VM's bundle, and
 * then wait for the follow or the exit, which happen on other threads. Tests of status and
 * resumption write the record by hand instead and need no worker.
 */
#include "service/dispatch/macos_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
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
using namespace std::chrono_literals;

// A macOS VM and the fake runner as the install worker.
class MacOSInstall : public ::testing::Test {
protected:
    MacOSInstall() {
        // The path has to match the one handleInstallMacOS builds from the helpers folder, or the
        // worker can't be started.
        const fs::path executable = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(executable.parent_path());
        fs::copy_file(CORVANE_FAKE_RUNNER, executable);
        vm_.config.id = UUID::random();
        vm_.config.name = "mac";
        vm_.config.os = OSKind::macOS;
        vm_.bundle = home_.home() / "VMs/mac.corvanevm";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(ipsw_, "restore image");
        // Changes can arrive from a tick's thread while the test reads them, hence the lock here
        // and in lastOperation.
        store_.setOnChange([this](const DurableOperationRecord& record) {
            const std::lock_guard guard(lock_);
            changes_.push_back(record);
        });
        MacOSInstallContext context;
        // The scan copies `vm_` on each call, so a test can change its config between two requests
        // and the installer sees it.
        context.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        context.updates = &updates_;
        context.helpersFolder = [this] { return helpers_; };
        // The service's own storage check (the linked clones of the library)
        // is the assembly test's; here the clones are the test's.
        context.checkStorage = [this](const LibraryItem&) { return clones_; };
        installer_ = std::make_shared<MacOSInstaller>(std::move(context));
    }
    // Waits until handleInstallerExit has forgotten the worker, not just for the kill. The exit is
    // thus written while the temporary home, the store and the installer still exist.
    ~MacOSInstall() override {
        if (const auto pid = installer_->workerPID(id()); pid && *pid > 0) ::kill(*pid, SIGKILL);
        dispatch::runMainLoopUntil([&] { return !installer_->workerPID(id()); }, 10s);
    }

    std::string id() const { return vm_.config.id.string(); }
    // The fake runner's instructions lie in the bundle, whose path the worker gets as
    // --bundle-path. They have to be written before the install starts.
    void behave(const std::string& json) { std::ofstream(vm_.bundle / "fake-runner.json") << json; }
    // Searches from the newest change back, so it gives the state the task was last stored with,
    // not the one it was filed with.
    std::optional<DurableOperationRecord> lastOperation() {
        const std::lock_guard guard(lock_);
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
            if (it->kind == DurableOperationKind::installMacOS) return *it;
        return std::nullopt;
    }
    // Text of the ServiceError, or a fixed text when the install was accepted, so that a missing
    // refusal shows up as a plain mismatch.
    std::string refusal() {
        try {
            (void)installer_->handleInstallMacOS("mac", ipsw_.string());
        } catch (const ServiceError& error) {
            return error.what();
        }
        return "(no error)";
    }
    bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 15s); }

    // The order of the members matters: the paths are built from `home_`, and `updates_` from
    // `store_`. The installer comes last and is released first, before what its context points to.
    testing::TempHome home_;
    fs::path helpers_ = home_.home() / "Corvane.app/Contents/Helpers";
    fs::path ipsw_ = home_.home() / "restore.ipsw";
    LibraryItem vm_;
    std::vector<std::string> clones_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    std::mutex lock_;
    std::vector<DurableOperationRecord> changes_;
    std::shared_ptr<MacOSInstaller> installer_;
};

TEST_F(MacOSInstall, RefusalsComeBeforeAnythingIsWritten) {
    // Not a record an install would write; it only has to be recognised unchanged at the end.
    writeInstallRecord(installRecordURL(id()), Json{{"phase", "kept"}});
    const auto kept = platform::tryReadFile(installRecordURL(id()));
    fs::remove(ipsw_);
    EXPECT_EQ(refusal(), "IPSW not found: " + ipsw_.string());
    platform::writeFileAtomically(ipsw_, "restore image");
    // One linked clone is enough for the refusal. Further down the list is empty and the VM's own
    // disk layers alone give the same text.
    clones_ = {UUID::random().string()};
    const std::string shared = "\u201Cmac\u201D shares its disk with linked clones, so installing macOS would corrupt "
                               "them. Flatten its disk first (tarn flatten " + id().substr(0, 8) +
                               "), or make a full clone and install onto that.";
    EXPECT_EQ(refusal(), shared);
    clones_.clear();
    vm_.config.bootDiskLayers = DiskLayerStack{};
    EXPECT_EQ(refusal(), shared);
    // Compares the whole file, so even a rewrite with other spacing or a new time would be
    // noticed.
    EXPECT_EQ(platform::tryReadFile(installRecordURL(id())), kept);
}

TEST_F(MacOSInstall, AWorkerThatExitsEarlyFailsTheTaskWithItsStatus) {
    // The delay keeps the worker alive long enough for the checks of the queued record and the
    // image in use below.
    behave(R"({"after": "exit", "exitStatus": 3, "delayMs": 200})");
    // Old content in the log, to show that a new install starts with an empty one.
    platform::writeFileAtomically(vmLogURL(id(), "-install.log"), "an earlier install\n");
    const InstallStartedPayload started = installer_->handleInstallMacOS("mac", ipsw_.string());
    EXPECT_EQ(started.state, "installing");
    EXPECT_GT(started.pid, 0);
    EXPECT_EQ(started.progressPath, installRecordURL(id()).string());
    EXPECT_EQ(installer_->installerInUse(id()), ipsw_.string());
    const auto queued = readInstallRecord(installRecordURL(id()));
    ASSERT_TRUE(queued);
    EXPECT_EQ((*queued)["phase"], "Queued");
    ASSERT_TRUE(lastOperation());
    EXPECT_EQ(lastOperation()->title, "Install macOS on \"mac\"");
    // Still the detail from the filing, since the first tick comes only after a second.
    EXPECT_EQ(lastOperation()->detail, "Preparing\u2026");

    // Two steps have to happen first: the waiting thread writes exit status 3 into the record,
    // then a tick carries it into the task.
    ASSERT_TRUE(until([&] {
        const auto op = lastOperation();
        return op && op->state == DurableOperationState::failed;
    }));
    EXPECT_EQ(lastOperation()->detail, "Failed");
    EXPECT_EQ(lastOperation()->errorMessage, "The installer stopped before macOS finished installing (exit status 3). "
                                             "Use Erase and Install macOS to try again.");
    // Needs no wait of its own: followMacOSInstall stops following before it changes the task, so
    // whoever sees the failure finds the follow and the image released.
    EXPECT_FALSE(installer_->isFollowing(id()));
    EXPECT_FALSE(installer_->installerInUse(id()));
    const std::string log = platform::tryReadFile(started.logPath).value_or("");
    EXPECT_EQ(log.find("an earlier install"), std::string::npos);
    EXPECT_NE(log.find("fake runner install for " + id()), std::string::npos);
}

TEST_F(MacOSInstall, CancellingEndsTheWorkerAndTheTask) {
    behave(R"({"announce": false})");
    installer_->handleInstallMacOS("mac", ipsw_.string());
    // Taken from the filed task, because the payload of the start carries no operation id.
    const UUID operation = lastOperation()->id;
    installer_->cancelMacOSInstall(id(), operation);
    EXPECT_FALSE(installer_->isFollowing(id()));
    // Checked right after the cancel, and again once the worker is forgotten, as the exit could
    // otherwise still replace the text.
    EXPECT_EQ((*readInstallRecord(installRecordURL(id())))["errorMessage"], std::string(kInstallCancelledText));
    EXPECT_EQ(lastOperation()->state, DurableOperationState::cancelled);
    EXPECT_EQ(lastOperation()->detail, "Cancelled");
    ASSERT_TRUE(until([&] { return !installer_->workerPID(id()); })) << "SIGTERM ended the worker";
    EXPECT_EQ((*readInstallRecord(installRecordURL(id())))["errorMessage"], std::string(kInstallCancelledText))
        << "its exit doesn't overwrite the cancel text";
    EXPECT_NE(platform::tryReadFile(serviceLogURL()).value_or("").find("Cancelled the macOS install on VM " + id() + "."),
              std::string::npos);
}

TEST_F(MacOSInstall, StatusReadsTheRecordAndFindsDeadWorkers) {
    const InstallStatusPayload none = installer_->handleInstallStatus("mac");
    // No record exists yet; the status answers with fixed values instead of failing.
    EXPECT_EQ(none.phase, "Not installing");
    EXPECT_EQ(none.state, "notInstalling");
    EXPECT_FALSE(installer_->reconcileInstallRecord(id()));

    const std::string fresh = formatISO8601Fractional(Date::now());
    // Fields that are missing or of the wrong type: the text "half" reads as 0 and the missing
    // phase as "Unknown", while the unknown state is passed on as it stands.
    writeInstallRecord(installRecordURL(id()), Json{{"fractionCompleted", "half"}, {"isComplete", false},
                                                    {"updatedAt", fresh}, {"state", "odd"}});
    EXPECT_TRUE(installer_->reconcileInstallRecord(id())) << "a record written just now counts as live";
    InstallStatusPayload status = installer_->handleInstallStatus("mac");
    EXPECT_EQ(status.phase, "Unknown");
    EXPECT_EQ(status.fractionCompleted, 0);
    EXPECT_EQ(status.state, "odd");
    EXPECT_EQ(status.vmName, "mac");
    EXPECT_EQ(status.logPath, vmLogURL(id(), "-install.log").string());
    EXPECT_FALSE(status.errorMessage);

    // A worker pid that is no runner: the record is marked failed first.
    writeInstallRecord(installRecordURL(id()), Json{{"phase", "Installing"}, {"fractionCompleted", 0.4},
                                                    {"isComplete", false}, {"updatedAt", fresh},
                                                    {"workerPID", static_cast<int>(::getpid())}});
    // The pid is that of this test: alive, but not a runner. It makes the record fail although its
    // time is fresh, so a named pid weighs more than the time.
    status = installer_->handleInstallStatus("mac");
    EXPECT_EQ(status.errorMessage, std::string(kDeadInstallWorkerText));
    // Marking the record failed keeps the progress it had.
    EXPECT_EQ(status.fractionCompleted, 0.4);
    EXPECT_NE(platform::tryReadFile(serviceLogURL())
                  .value_or("")
                  .find("macOS install on VM " + id() + " has no live worker; recorded it as failed."),
              std::string::npos);
    // A record that already has an error is finished, so nothing is being installed.
    EXPECT_FALSE(installer_->reconcileInstallRecord(id()));
}

}  // namespace
}  // namespace corvane::service

namespace corvane::service {
namespace {

TEST_F(MacOSInstall, AfterARestartTheTaskIsFollowedAgainOrFinishedFromTheRecord) {
    // Files a running task, as one left from before the restart, through the same updates the
    // installer uses.
    const auto fileTask = [&] {
        DurableOperationRecord operation;
        operation.id = UUID::random();
        operation.vmID = id();
        operation.vmName = "mac";
        operation.kind = DurableOperationKind::installMacOS;
        operation.state = DurableOperationState::running;
        operation.title = "Install macOS on \"mac\"";
        operation.createdAt = operation.updatedAt = Date::now();
        return updates_.update(operation);
    };
    struct Case {
        const char* name;
        std::optional<Json> record;
        DurableOperationState state;
        std::string detail;
        std::optional<std::string> errorMessage;
    };
    // Two minutes old, so that the time alone doesn't make the record count as live, as it does in
    // the last part of this test.
    const std::string old = formatISO8601Fractional(Date::now().addingSeconds(-120));
    const std::vector<Case> cases{
        {"completed meanwhile", Json{{"isComplete", true}, {"updatedAt", old}}, DurableOperationState::completed,
         "Installed", std::nullopt},
        {"the worker died meanwhile",
         Json{{"isComplete", false}, {"updatedAt", old}, {"workerPID", static_cast<int>(::getpid())}},
         DurableOperationState::failed, "Failed", std::string(kDeadInstallWorkerText)},
        {"no record", std::nullopt, DurableOperationState::failed, "Failed", std::string(kInstallRestartedText)},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Each case starts without a record; otherwise the "no record" case would read the one of
        // the case before.
        fs::remove(installRecordURL(id()), ignored);
        if (c.record) writeInstallRecord(installRecordURL(id()), *c.record);
        const DurableOperationRecord operation = fileTask();
        // No wait is needed after this call: a task that can't be followed again is finished
        // before it returns.
        installer_->resumeInstallFollowing(id(), operation);
        const auto last = lastOperation();
        ASSERT_TRUE(last) << c.name;
        // The same id shows that the stored task was finished and no second one filed.
        EXPECT_EQ(last->id, operation.id) << c.name;
        EXPECT_EQ(last->state, c.state) << c.name;
        EXPECT_EQ(last->detail, c.detail) << c.name;
        EXPECT_EQ(last->errorMessage, c.errorMessage) << c.name;
        EXPECT_FALSE(installer_->isFollowing(id())) << c.name;
    }
    // A record written moments ago counts as a live worker: followed again.
    writeInstallRecord(installRecordURL(id()), Json{{"isComplete", false}, {"ipswPath", ipsw_.string()},
                                                    {"updatedAt", formatISO8601Fractional(Date::now())}});
    installer_->resumeInstallFollowing(id(), fileTask());
    EXPECT_TRUE(installer_->isFollowing(id()));
    // The new follow knows the image only from the record's ipswPath, since no install was started
    // by this installer.
    EXPECT_EQ(installer_->installerInUse(id()), ipsw_.string());
}

}  // namespace
}  // namespace corvane::service
