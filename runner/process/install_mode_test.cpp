// The install mode with a scripted installer: the installation record, its
// once-a-second refresh, the state events and the ends of an installation.
#include <atomic>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/provisioning/macinstall/installation_progress.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Progress = provisioning::InstallationProgress;

class InstallMode : public ::testing::Test {
protected:
    InstallMode() {
        config_.id = UUID::random();
        config_.name = "Install VM";
        config_.os = OSKind::macOS;
        config_.cpuCount = 2;
        config_.memoryMB = 4096;
        config_.macAddress = "02:00:00:00:00:0B";
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        RunnerOptions options;
        options.mode = RunnerOptions::Mode::install;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        options.ipswPath = "/images/restore.ipsw";
        controller_ = std::make_unique<RunnerController>(options);
        controller_->makeSessionLeader = false;
        controller_->onExit = [this](int status) { exitStatus_ = status; };
    }
    Json record() {
        const auto bytes = platform::tryReadFile(installRecordPath(config_.id));
        return bytes ? parseJSON(*bytes) : Json();
    }
    // Runs the start; the error's text, or none.
    std::optional<std::string> runStart() {
        try {
            dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(30s));
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Install VM.corvane";
    VMConfig config_;
    testing::FakeService service_;
    std::unique_ptr<RunnerController> controller_;
    std::atomic<int> exitStatus_{-1};
};

TEST_F(InstallMode, ASuccessfulInstallationIsRecordedRefreshedAndEnds) {
    // The times the record was written at: once it shows the installer's
    // progress, and at its next refresh, which comes without new progress.
    // Watched rather than read at set times, so a late timer on a busy
    // machine can't make two reads see the same write.
    std::vector<std::string> updates;
    std::function<void()> watch;
    controller_->installer = [&](const VMConfig&, const fs::path& ipsw, const runtime::VMStore&,
                                 std::shared_ptr<Progress> progress, auto done) {
        EXPECT_EQ(ipsw, "/images/restore.ipsw");
        progress->setPhase("Installing macOS");
        progress->setFractionCompleted(0.5);
        watch = [&, progress, done] {
            Json now = record();
            if (now.is_object() && now["phase"] == "Installing macOS" && now["fractionCompleted"] == 0.5 &&
                (updates.empty() || updates.back() != now["updatedAt"]))
                updates.push_back(now["updatedAt"]);
            if (updates.size() < 2) {
                dispatch::asyncAfter(dispatch::Queue::main(), 20ms, watch);
                return;
            }
            progress->markComplete();
            done(std::nullopt);
        };
        watch();
    };
    EXPECT_EQ(runStart(), std::nullopt);
    const Json written = record();
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fractionCompleted", "ipswPath", "isComplete", "phase", "updatedAt",
                                              "vmID", "vmName", "workerPID"}));
    EXPECT_EQ(written["phase"], "Complete");
    EXPECT_EQ(written["isComplete"], true);
    EXPECT_EQ(written["fractionCompleted"], 1.0);
    EXPECT_EQ(written["vmID"], config_.id.string());
    EXPECT_EQ(written["vmName"], "Install VM");
    EXPECT_EQ(written["ipswPath"], "/images/restore.ipsw");
    EXPECT_EQ(written["workerPID"], ::getpid());
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_NE(updates[0], updates[1]);
    // The runner ends about 0.75 s later, with no control socket ever made.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exitStatus_ == 0; }, std::chrono::nanoseconds(30s)));
    EXPECT_EQ(controller_->commandServer(), nullptr);
    dispatch::runMainLoopUntil([&] { return service_.states().size() >= 2; }, std::chrono::nanoseconds(30s));
    EXPECT_EQ(service_.states(), (std::vector<std::string>{"vmStateChanged:installing", "vmStateChanged:stopped"}));
}

TEST_F(InstallMode, AFailedInstallationRecordsItsErrorAndReportsError) {
    controller_->installer = [](const VMConfig&, const fs::path&, const runtime::VMStore&, std::shared_ptr<Progress>,
                                auto done) {
        done(platform::Error("test", 1, "The restore image is damaged. Download it again, then try again."));
    };
    EXPECT_EQ(runStart(), "The restore image is damaged. Download it again, then try again.");
    EXPECT_EQ(record()["errorMessage"], "The restore image is damaged. Download it again, then try again.");
    dispatch::runMainLoopUntil([&] { return service_.states().size() >= 2; }, std::chrono::nanoseconds(5s));
    EXPECT_EQ(service_.states(), (std::vector<std::string>{"vmStateChanged:installing", "vmStateChanged:error"}));
}

TEST_F(InstallMode, TheRefreshKeepsAnErrorTheServiceWroteAndSIGTERMRecordsTheStop) {
    std::shared_ptr<Progress> running;
    std::function<void(std::optional<platform::Error>)> finish;
    controller_->installRefreshInterval = 100ms;
    controller_->installer = [&](const VMConfig&, const fs::path&, const runtime::VMStore&,
                                 std::shared_ptr<Progress> progress, auto done) {
        running = progress;
        finish = done;
    };
    auto start = dispatch::spawn(dispatch::Queue::main(), controller_->start());
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return running != nullptr; }, std::chrono::nanoseconds(10s)));
    // The service marks the installation failed; the worker's refresh keeps that.
    Json marked = record();
    marked["errorMessage"] = "The installer stopped responding.";
    platform::writeFileAtomically(installRecordPath(config_.id), marked.dump());
    // Until the refresh rewrote the record.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return record()["updatedAt"] != marked["updatedAt"]; },
                                           std::chrono::nanoseconds(30s)));
    EXPECT_EQ(record()["errorMessage"], "The installer stopped responding.");

    // SIGTERM with an installation neither finished nor failed.
    fs::remove(installRecordPath(config_.id));
    controller_->handleInstallTermination();
    EXPECT_EQ(exitStatus_, 0);
    EXPECT_EQ(record()["errorMessage"],
              "The macOS install was stopped before it finished, and the VM's previous identity files were put back. "
              "If it had already started writing the disk, use Erase and Install macOS to try again.");
    // The installer's own end, which the runner no longer waits for, lets
    // the start finish.
    finish(platform::Error("test", 1, "The installer was stopped."));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return start.isDone(); }, std::chrono::nanoseconds(30s)));
}

// The Mac logs out while macOS is being installed: the installation is
// recorded as interrupted, the identity files set aside go back, the staging
// folder goes, nothing is published, and the runner may then terminate.
TEST_F(InstallMode, ASessionEndDuringTheInstallPutsThePreviousFilesBackAndRecordsWhy) {
    std::shared_ptr<Progress> running;
    std::function<void(std::optional<platform::Error>)> finish;
    controller_->installer = [&](const VMConfig&, const fs::path&, const runtime::VMStore&,
                                 std::shared_ptr<Progress> progress, auto done) {
        finish = done;
        // Midway: the new files are in place, the previous ones set aside.
        fs::create_directories(bundle_ / ".install-backup");
        fs::create_directories(bundle_ / ".install-new");
        for (const char* name : {"hardwareModel.bin", "machineId.bin", "aux.bin"}) {
            std::ofstream(bundle_ / ".install-backup" / name) << "old " << name;
            std::ofstream(bundle_ / name) << "new " << name;
        }
        std::ofstream(bundle_ / ".install-backup" / ".set-aside");
        running = progress;
    };
    auto start = dispatch::spawn(dispatch::Queue::main(), controller_->start());
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return running != nullptr; }, std::chrono::nanoseconds(10s)));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service_.states().size() >= 1; }, std::chrono::nanoseconds(5s)));

    dispatch::runUntilReady(controller_->runSessionTermination(), std::chrono::nanoseconds(10s));
    EXPECT_EQ(record()["errorMessage"],
              "The macOS install was interrupted because the Mac logged out, restarted or shut down. Use Erase and "
              "Install macOS to try again.");
    for (const char* name : {"hardwareModel.bin", "machineId.bin", "aux.bin"})
        EXPECT_EQ(platform::readFile(bundle_ / name), std::string("old ") + name) << name;
    EXPECT_FALSE(fs::exists(bundle_ / ".install-backup"));
    EXPECT_FALSE(fs::exists(bundle_ / ".install-new"));
    EXPECT_TRUE(controller_->allowsApplicationTermination);
    EXPECT_EQ(controller_->shouldTerminate(), ui::TerminateReply::now);
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(200ms));
    EXPECT_EQ(service_.states(), std::vector<std::string>{"vmStateChanged:installing"});
    // The installer's own end, which the runner no longer waits for, lets
    // the start finish.
    finish(platform::Error("test", 1, "The installer was stopped."));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return start.isDone(); }, std::chrono::nanoseconds(30s)));
}

}  // namespace
}  // namespace corvane::runner
