// A revert ended by SIGKILL at every step of its swap, while it stages and
// while it cleans up: a fresh process's library scan and its question about
// the interrupted operation leave the bundle all old or all new, and the
// operation's record says which.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/foundation/file_copy.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"
#include "service/core/operation_recovery.h"
#include "service/core/operation_store.h"
#include "service/snapshots/revert_test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace revert_test;
using Kind = DurableOperationKind;
using State = DurableOperationState;

// Compared character for character with the settled record's detail, so a change to the recovery's
// wording has to be made here too.
constexpr const char* kRestored = "Restored; CorvaneService restarted before it reported back";
constexpr const char* kUndone =
    "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. Revert again "
    "to restore the snapshot.";

// What the restart's recovery asks, answered by the library scan and the
// snapshot store of this process.
class StoreSeams final : public RecoverySeams {
public:
    explicit StoreSeams(fs::path root) : root_(std::move(root)) {}
    // The scan is handed the revert recovery as a callback. What that recovery finds is kept in a
    // process-wide table until interruptedRevertOutcome takes it, so looking the VM up also
    // prepares the answer to the later question.
    std::optional<fs::path> findVM(const std::string& vmID) override {
        LibraryScanner scanner;
        scanner.recoverInterruptedRevert = [](const fs::path& bundle) {
            return ServiceSnapshotStore::recoverInterruptedRevert(bundle);
        };
        for (const auto& item : scanner.scan({root_}).items)
            if (item.config.id.string() == vmID) return item.bundleURL;
        return std::nullopt;
    }
    // The question uses up its answer: the table entry is erased when it is read. That keeps one
    // kill point's outcome from being reported for the next, since all points recover in this one
    // test process.
    std::optional<RevertOutcome> interruptedRevertOutcome(const fs::path& bundle) override {
        return ServiceSnapshotStore::interruptedRevertOutcome(bundle);
    }
    // From here on the seams report no snapshot, no runner and no download, which leaves the
    // bundle itself as the only evidence of how the revert ended.
    bool hasSnapshot(const std::string&, const fs::path&) override { return false; }
    std::optional<RunnerRecord> liveRunner(const std::string&) override { return std::nullopt; }
    std::optional<std::string> sendToRunner(const RunnerRecord&, const std::string&, const std::vector<std::string>&,
                                            std::chrono::duration<double>) override {
        return std::nullopt;
    }
    std::optional<InterruptedDownload> interruptedDownload(const DurableOperationRecord&) override {
        return std::nullopt;
    }
    void scheduleResumeImagePull(InterruptedDownload, DurableOperationRecord, std::chrono::duration<double>) override {}
    void resumeInstallFollowing(const DurableOperationRecord&, const std::string&) override {}
    void followSnapshotSave(const UUID&, const fs::path&, const RunnerRecord&) override {}
    void logServiceLine(const std::string&) override {}

private:
    fs::path root_;
};

// The digit completes the last group of the id, so it has to be a single hex character. Disk "1"
// gets the same id in the old and the snapshot's document and counts as one disk with different
// contents.
Json disk(const std::string& digit, const std::string& fileName) {
    return {{"id", "D15C0000-0000-0000-0000-00000000000" + digit}, {"fileName", fileName}, {"sizeGB", 1}};
}

// Where the child is ended.
struct KillPoint {
    std::string label;
    // Matched against the whole label. A step the revert never reports lets the child finish
    // normally, which fails the test.
    std::string hookStep;    // the step hook's label; "" : none
    bool whileStaging;       // in the middle of copying the second staged file
    bool whileCleaningUp;    // when the aside folder is removed after the commit
    bool endsNew;            // the bundle ends with the snapshot's files
};

class RevertCrashTest : public RevertFixture {
protected:
    RevertCrashTest() {
        Json current = baseDocument();
        current["notes"] = "now";
        current["additionalDisks"] = Json::array({disk("1", "disk-1.img")});
        vm_ = item(current);
        // The two sets of files differ in both directions. The state files exist only in the old
        // bundle, while disk-2.img and machineId.bin exist only in the snapshot, so an undo must
        // both put files back and remove added ones.
        putOldFiles({{"disk.img", std::string(300000, 'n')}, {"disk-1.img", "new data"}, {"aux.bin", "new aux"},
                     {"efi-vars.bin", "new efi"}, {"state.vzsave", "new memory"},
                     {"state.restore-failed.json", "{}"}});
        captured_ = baseDocument();
        captured_["notes"] = "then";
        captured_["additionalDisks"] =
            Json::array({disk("1", "disk-1.img"), disk("2", "disk-2.img")});
        snapshot_ = writeSnapshot(kSnapshotID, "Before", captured_, false,
                                  {{"disk.img", std::string(300000, 'o')}, {"disk-1.img", "old data"},
                                   {"disk-2.img", "old second"}, {"aux.bin", "old aux"},
                                   {"efi-vars.bin", "old efi"}, {"machineId.bin", "old id"}});
        // Read after the snapshot is written, so the snapshots entry is part of both expected
        // states.
        oldFiles_ = topLevel();
        newFiles_ = oldFiles_;
        newFiles_["disk.img"] = std::string(300000, 'o');
        newFiles_["disk-1.img"] = "old data";
        newFiles_["disk-2.img"] = "old second";
        newFiles_["aux.bin"] = "old aux";
        newFiles_["efi-vars.bin"] = "old efi";
        newFiles_["machineId.bin"] = "old id";
        // File contents are compared as text, so the revert has to write the snapshot's document
        // in this same pretty style.
        newFiles_["config.json"] = writeJSON(captured_, JSONStyle::pretty);
        newFiles_.erase("state.vzsave");
        newFiles_.erase("state.restore-failed.json");
    }

    // Runs the revert in a child that SIGKILLs itself at the point; answers
    // whether it died of that signal.
    bool revertInChildKilledAt(const KillPoint& point, const UUID& operationID) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The record is stored as running before the revert starts. This is the interrupted
            // operation that the parent's recovery later finds and settles.
            DurableOperationRecord record;
            record.id = operationID;
            record.vmID = kVMID;
            record.kind = Kind::snapshotRevert;
            record.state = State::running;
            record.title = "Restore snapshot";
            OperationStore().update(record);

            ServiceSnapshotStore store;
            if (!point.hookStep.empty())
                store.injectFault = [step = point.hookStep](std::string_view label) {
                    // SIGKILL can't be caught, so no destructor, catch block or rollback runs in
                    // the child and the disk stays exactly as this step found it.
                    if (label == step) ::raise(SIGKILL);
                };
            // Declared outside the branch because the copy hook refers to it while the revert
            // runs.
            int copies = 0;
            if (point.whileStaging) {
                store.fm.copyItem = [&copies](const fs::path& from, const fs::path& to) {
                    // The first copy goes through; at the second the count is 2 and the copy is
                    // cut short.
                    if (++copies < 2) return platform::copyItem(from, to);
                    // Half of the file is written when the process ends.
                    const std::string bytes = readText(from);
                    // An 8-byte file such as "old data" would be left as the 4 bytes "old ".
                    writeText(to, bytes.substr(0, bytes.size() / 2));
                    ::raise(SIGKILL);
                };
            }
            if (point.whileCleaningUp) {
                // Other removals are really carried out, so the child gets as far as the aside
                // folder. Whichever comes first, this hook or removeLater, ends it.
                store.fm.removeItem = [](const fs::path& item) {
                    if (item.filename() == ".restore-aside") ::raise(SIGKILL);
                    fs::remove_all(item);
                };
                // The replaced files are removed after the revert returns.
                store.removeLater = [](const fs::path&) { ::raise(SIGKILL); };
            }
            // Both exits count as failure, because the caller accepts only death by SIGKILL. _exit
            // also keeps the forked copy from returning into the test body or running the parent's
            // exit handlers.
            try {
                store.revert(snapshot_, vm_);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        // Waiting also reaps the child. Recovery probes the journal's pid with kill(pid, 0), and
        // an unreaped process would still answer and could pass for a live owner. If the wait
        // fails, status stays 0 and the result is false.
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    VMItem vm_;
    Json captured_;
    ServiceSnapshot snapshot_;
    std::map<std::string, std::string> oldFiles_;
    std::map<std::string, std::string> newFiles_;
};

TEST_F(RevertCrashTest, EveryKillLeavesTheBundleAllOldOrAllNew) {
    // With no aside folder yet, the scan's recovery has nothing to undo; the outcome "undone"
    // comes from the staging folder not being empty.
    std::vector<KillPoint> points{{"while staging", "", true, false, false},
                                  {"backup config.json", "backup config.json", false, false, false}};
    for (const char* file :
         {"disk.img", "disk-1.img", "disk-2.img", "efi-vars.bin", "aux.bin", "machineId.bin"})
        points.push_back({std::string("swap ") + file, std::string("swap ") + file, false, false, false});
    points.push_back({"write config.json", "write config.json", false, false, false});
    // Still expected to end old: recovery goes forward only once the journal says committed, and
    // this step comes before that.
    points.push_back({"commit", "commit", false, false, false});
    // From here the journal is committed, so recovery deletes the replaced files instead of
    // putting them back.
    points.push_back({"moving the aside folder out of the bundle", "discard", false, false, true});
    points.push_back({"removing the aside folder", "", false, true, true});

    const auto snapshotFolder = topLevel().at("snapshots");
    for (const auto& point : points) {
        SCOPED_TRACE(point.label);
        // Every kill point starts from the same old bundle.
        for (const auto& [name, text] : oldFiles_)
            if (name != "snapshots") writeText(bundle() / name, text);
        // After a point that ended new, this removes disk-2.img and machineId.bin, which the old
        // bundle doesn't have.
        for (const auto& entry : topLevel())
            if (!oldFiles_.contains(entry.first)) fs::remove_all(bundle() / entry.first);
        ASSERT_EQ(topLevel(), oldFiles_);

        const UUID operationID = UUID::random();
        ASSERT_TRUE(revertInChildKilledAt(point, operationID));
        // Without this check, a child killed before it touched anything would pass as "all old"
        // with nothing recovered.
        ASSERT_NE(topLevel(), oldFiles_) << "the child left traces of its revert";

        // The restart: a store of this start, the recovery of durable
        // operations (which scans the library) and its outcome question.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        OperationStore store;
        std::vector<DurableOperationRecord> changes;
        // Set before recovery runs, so the change that settles the operation is caught.
        store.setOnChange([&](const DurableOperationRecord& r) { changes.push_back(r); });
        StoreSeams seams(folder_.path());
        recoverDurableOperations(store, store.lastSequence(), seams);

        // The whole top level is compared, names and contents, so any mix of old and new files
        // fails.
        const auto& expected = point.endsNew ? newFiles_ : oldFiles_;
        EXPECT_EQ(topLevel(), expected);
        for (const char* entry : {".restore-tmp", ".restore-aside", ".restore-in-progress"})
            EXPECT_FALSE(present(bundle() / entry)) << entry;
        // Stops the test here, as back() on an empty vector is undefined.
        ASSERT_FALSE(changes.empty());
        const auto& settled = changes.back();
        EXPECT_EQ(settled.id, operationID);
        if (point.endsNew) {
            EXPECT_EQ(settled.state, State::completed);
            EXPECT_EQ(settled.detail, kRestored);
        } else {
            EXPECT_EQ(settled.state, State::failed);
            EXPECT_EQ(settled.errorMessage, kUndone);
        }
    }
}

}  // namespace
}  // namespace corvane::service
