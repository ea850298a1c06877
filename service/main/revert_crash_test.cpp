// The built CorvaneService killed with SIGKILL while it reverts a VM with a
// large disk: once while it copies the snapshot's disk into the staging
// folder, once right after its journal appeared. After each restart the
// bundle holds, byte for byte, either all of its old files or all of the
// snapshot's, none of the revert's own entries is left, and the task says
// what became of the revert.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using namespace main_testing;
using K = RequestKind;
using State = DurableOperationState;

constexpr int kDiskMiB = 768;

// Whether two files hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return false;
    std::vector<char> one(1 << 20), two(1 << 20);
    for (;;) {
        first.read(one.data(), static_cast<std::streamsize>(one.size()));
        second.read(two.data(), static_cast<std::streamsize>(two.size()));
        if (first.gcount() != second.gcount()) return false;
        if (!std::equal(one.begin(), one.begin() + first.gcount(), two.begin())) return false;
        if (first.gcount() == 0 || !first) return !second || second.peek() == EOF;
    }
}

std::uintmax_t sizeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// The bundle's revert task last finished, once the restart settled it.
std::optional<DurableOperationRecord> lastRevertRecord() {
    const auto records = history();
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->kind == DurableOperationKind::snapshotRevert) return *it;
    return std::nullopt;
}

class RevertCrashTest : public ::testing::Test {
protected:
    RevertCrashTest() : vm_(makeVM("big")) {
        // A disk whose blocks all hold data, large enough that its copy
        // takes a while, each block marked with its number.
        std::string block(1 << 20, '\x5a');
        FILE* file = std::fopen(disk().c_str(), "wb");
        EXPECT_NE(file, nullptr);
        for (int i = 0; file && i < kDiskMiB; ++i) {
            block[0] = static_cast<char>(i);
            EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        if (file) std::fclose(file);
        snapshot_ = ServiceSnapshotStore{}.capture(vm_, "before", "", false, UUID::random().string());
        snapshotFolder_ = vm_.bundleURL / "snapshots" / snapshot_.id;
        capturedConfig_ = parseJSON(platform::readFile(snapshotFolder_ / "meta.json")).at("capturedConfig");

        // The VM moves on: a few blocks and its configuration change.
        const int descriptor = ::open(disk().c_str(), O_WRONLY);
        EXPECT_GE(descriptor, 0);
        for (int i = 0; i < kDiskMiB; i += 97) EXPECT_EQ(::pwrite(descriptor, "changed", 7, (off_t{i} << 20) + 1), 7);
        ::close(descriptor);
        Json config = parseJSON(platform::readFile(vm_.configURL));
        config["notes"] = "after the snapshot";
        platform::writeFileAtomically(vm_.configURL, writeJSON(config, JSONStyle::pretty));
        oldConfig_ = platform::readFile(vm_.configURL);
        // The old disk as it stands, kept outside the library to compare.
        fs::copy_file(disk(), oldDisk());
        watcher_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watcher_, 0);
    }
    ~RevertCrashTest() override {
        if (watcher_ >= 0) ::close(watcher_);
    }

    fs::path disk() const { return vm_.bundleURL / "disk.img"; }
    fs::path oldDisk() const { return home_.home() / "old-disk.img"; }

    bool holdsOldFiles() const {
        return sameBytes(disk(), oldDisk()) && platform::tryReadFile(vm_.configURL) == oldConfig_;
    }
    bool holdsSnapshotFiles() const {
        const auto config = platform::tryReadFile(vm_.configURL);
        return sameBytes(disk(), snapshotFolder_ / "disk.img") && config &&
               parseJSON(*config) == capturedConfig_;
    }
    void expectNoLeftovers() const {
        for (const char* entry : {".restore-tmp", ".restore-aside", ".restore-in-progress"})
            EXPECT_FALSE(fs::exists(vm_.bundleURL / entry)) << entry;
    }

    // Starts the service, sends the revert and, once `reached` says the
    // revert got there, stops the service where it is and kills it.
    void killDuringRevert(const std::function<void(const fs::path& bundle)>& reached) {
        ServingProcess service;
        ASSERT_TRUE(waitForControlSocket());
        auto reverting = std::async(std::launch::async, [&] {
            return driver_.send(CorvaneRequest::make<K::revertSnapshot>({"big", "before", false}));
        });
        reached(vm_.bundleURL);
        service.signal(SIGSTOP);
        checkStopped();
        service.kill();
        (void)reverting.get();
    }
    // Starts the service again and waits until it has settled the task.
    void restart(const std::function<void(ServingProcess&)>& then) {
        ServingProcess service;
        ASSERT_TRUE(waitForControlSocket());
        ASSERT_TRUE(waitUntil([] { return lastRevertRecord().has_value(); }));
        then(service);
    }

    testing::TempHome home_;
    DriverTree driver_;
    VMItem vm_;
    ServiceSnapshot snapshot_;
    fs::path snapshotFolder_;
    Json capturedConfig_;
    std::string oldConfig_;
    int watcher_ = -1;
    std::function<void()> checkStopped = [] {};
};

TEST_F(RevertCrashTest, AServiceKilledWhileItStagesTheDiskLeavesTheOldFilesAndAnUndoneTask) {
    const fs::path staging = vm_.bundleURL / ".restore-tmp";
    checkStopped = [&] {
        EXPECT_LT(sizeOf(staging / "disk.img"), sizeOf(disk())) << "caught while it copies";
        EXPECT_FALSE(fs::exists(vm_.bundleURL / ".restore-in-progress")) << "no journal yet";
    };
    killDuringRevert([&](const fs::path& bundle) {
        ASSERT_TRUE(awaitCreated(watcher_, bundle, ".restore-tmp"));
        ASSERT_TRUE(awaitCreated(watcher_, staging, "disk.img"));
    });
    EXPECT_TRUE(holdsOldFiles()) << "nothing of the bundle changed while it staged";
    EXPECT_TRUE(fs::exists(staging)) << "the killed revert's leftover";

    restart([&](ServingProcess&) {
        const auto record = lastRevertRecord();
        EXPECT_EQ(record->state, State::failed);
        EXPECT_EQ(record->detail, "Interrupted");
        EXPECT_EQ(record->errorMessage,
                  "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. "
                  "Revert again to restore the snapshot.");
        EXPECT_TRUE(holdsOldFiles());
        expectNoLeftovers();

        // The VM can be reverted again, and this time it is.
        const platform::ProcessResult again =
            driver_.send(CorvaneRequest::make<K::revertSnapshot>({"big", "before", false}));
        ASSERT_EQ(again.exitStatus, 0) << again.standardOutput << again.standardError;
        EXPECT_TRUE(holdsSnapshotFiles());
        expectNoLeftovers();
    });
}

TEST_F(RevertCrashTest, AServiceKilledOnceItsJournalExistsLeavesTheBundleAllOldOrAllNew) {
    killDuringRevert(
        [&](const fs::path& bundle) { ASSERT_TRUE(awaitCreated(watcher_, bundle, ".restore-in-progress")); });
    restart([&](ServingProcess&) {
        const auto record = lastRevertRecord();
        if (record->state == State::completed) {
            // Committed before the kill (or finished, had the stop come late).
            EXPECT_TRUE(record->detail == "Restored; CorvaneService restarted before it reported back" ||
                        record->detail == "To snapshot \"before\"")
                << record->detail.value_or("");
            EXPECT_TRUE(holdsSnapshotFiles());
        } else if (record->errorMessage == "CorvaneService restarted during the restore. It may have completed; "
                                            "check the VM before using it.") {
            // Only when the stop came after the clean-up had removed the
            // journal: the revert had taken effect.
            EXPECT_TRUE(holdsSnapshotFiles());
        } else {
            EXPECT_EQ(record->state, State::failed);
            EXPECT_EQ(record->detail, "Interrupted");
            EXPECT_EQ(record->errorMessage,
                      "CorvaneService restarted during the restore, so it was undone and the VM is as it was "
                      "before. Revert again to restore the snapshot.");
            EXPECT_TRUE(holdsOldFiles());
        }
        expectNoLeftovers();
    });
}

// Stopped once the journal was written the second time (committed): the
// restart finishes the revert, or finds it finished.
TEST_F(RevertCrashTest, AServiceKilledOnceItsJournalIsCommittedLeavesTheSnapshotsFiles) {
    killDuringRevert([&](const fs::path& bundle) {
        ASSERT_TRUE(awaitCreated(watcher_, bundle, ".restore-tmp"));
        ASSERT_TRUE(awaitCreated(watcher_, bundle / ".restore-tmp", "disk.img"));
        // The disk is still being copied: the journal's first write and its
        // committed rewrite are both yet to come.
        ASSERT_FALSE(fs::exists(bundle / ".restore-in-progress"));
        ASSERT_TRUE(awaitArrivals(watcher_, bundle, ".restore-in-progress", 2));
    });
    restart([&](ServingProcess&) {
        const auto record = lastRevertRecord();
        const std::string detail = record->detail.value_or("");
        if (record->state == State::completed) {
            EXPECT_TRUE(detail == "Restored; CorvaneService restarted before it reported back" ||
                        detail == "To snapshot \"before\"")
                << detail;
        } else {
            // Killed after its clean-up removed the journal, before it
            // reported: nothing in the bundle tells any more.
            EXPECT_EQ(record->errorMessage,
                      "CorvaneService restarted during the restore. It may have completed; check the VM before "
                      "using it.");
        }
        EXPECT_TRUE(holdsSnapshotFiles());
        expectNoLeftovers();
    });
}

}  // namespace
}  // namespace corvane::service
