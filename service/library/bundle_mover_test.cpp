#include "service/library/bundle_mover.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"
#include "service/dispatch/vm_move.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file below a folder with its bytes, by relative path.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, so comparing with original_ also fails cleanly when the
    // bundle isn't there. Empty folders leave no trace in the map.
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = platform::tryReadFile(entry.path()).value_or("?");
    return files;
}

// Each test gets a fresh home, a cold request from VMs to Fast, and seams whose behaviour it
// steers through the fields below.
class BundleMoverTest : public ::testing::Test {
protected:
    BundleMoverTest() {
        request_.vm.config.id = UUID::random();
        request_.vm.config.name = "Dev";
        request_.vm.config.cpuCount = 2;
        request_.vm.config.memoryMB = 2048;
        request_.vm.config.diskSizeGB = 64;
        request_.vm.config.macAddress = "52:54:00:00:00:07";
        request_.vm.bundle = home_.home() / "VMs/Dev.corvane";
        request_.destination = home_.home() / "Fast";
        fs::create_directories(request_.destination);
        // Comes after the config is filled in, because writeBundle serializes it, and after the
        // bundle path is set.
        writeBundle();
        // Reads runnerAlive_ on each call, so the mover's wait for the release ends at its first
        // check once the fake suspend has cleared the flag.
        seams_.liveRunner = [this](const std::string& vmID) -> std::optional<RunnerRecord> {
            EXPECT_EQ(vmID, request_.vm.config.id.string());
            if (!runnerAlive_) return std::nullopt;
            RunnerRecord record;
            record.vmID = vmID;
            record.pid = 4242;
            // Nothing connects here: sendCommand is replaced too, and the path only has to show up
            // in commands_.
            record.socketPath = "/nowhere/runner.ctl";
            return record;
        };
        seams_.sendCommand = [this](const RunnerRecord& record, const std::string& command,
                                    double timeout) -> asio::awaitable<Json> {
            // Keeps command, socket and timeout as one string; the 120 s suspend timeout gives
            // "suspend /nowhere/runner.ctl 120".
            commands_.push_back(command + " " + record.socketPath + " " + std::to_string(static_cast<int>(timeout)));
            if (command == "suspend") {
                // The saved state lands in the old bundle before the runner counts as gone, as the
                // copy that follows must carry it. It isn't part of original_, so tests of a warm
                // move check this file by itself.
                platform::writeFileAtomically(request_.vm.bundle / "state.vzsave", "saved memory");
                runnerAlive_ = false;
            }
            co_return Json{{"state", "suspended"}};
        };
        seams_.startVM = [this](const std::string& vmID) {
            // The start finds the VM at its new place only.
            starts_.push_back(vmID);
            // Noted at the moment of the call, since looking after the move couldn't tell whether
            // the old bundle was already gone when the VM started.
            startedWithOldBundle_ = fs::exists(request_.vm.bundle);
            if (startError_) throw ServiceError::socket(*startError_);
        };
    }
    // The two switches aren't members of the fixture, so they are cleared here even when a test
    // stops early; otherwise the next test's copies or Trash would fail.
    ~BundleMoverTest() override {
        platform::trash_testing::setTrashFailure(std::nullopt);
        platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    }

    // Can be called again to restore the bundle. It overwrites these files but removes no others,
    // so a caller that needs a clean bundle deletes the folder first.
    void writeBundle() {
        fs::create_directories(request_.vm.bundle / "snapshots/S1");
        platform::writeFileAtomically(request_.vm.bundle / "config.json", writeVMConfigJSON(request_.vm.config));
        platform::writeFileAtomically(request_.vm.bundle / "disk.img", std::string(20000, 'd'));
        platform::writeFileAtomically(request_.vm.bundle / "snapshots/S1/meta.json", "{\"id\": \"S1\"}");
        // Taken from disk after writing, so a stray mark or a lost file shows up as a difference
        // from this map.
        original_ = contentsOf(request_.vm.bundle);
    }

    Json move() { return dispatch::runUntilReady(moveBundleToLocation(seams_, request_), 60s); }
    // Gives the error text a user would see, or "(no error)" when the move went through, so a test
    // can compare one string for both outcomes.
    std::string failure() {
        try {
            (void)move();
        } catch (const std::exception& error) {
            return platform::describeError(error);
        }
        return "(no error)";
    }
    fs::path trashed(const std::string& name) const { return home_.home() / ".local/share/Trash/files" / name; }
    // What lies in the destination folder, by name.
    std::vector<std::string> destinationEntries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; sorting makes the list comparable with a
        // literal.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempHome home_;
    VMMoveRequest request_;
    BundleMoveSeams seams_;
    std::map<std::string, std::string> original_;
    bool runnerAlive_ = false;
    std::vector<std::string> commands_;
    std::vector<std::string> starts_;
    bool startedWithOldBundle_ = false;
    // When set, startVM throws this text after it has recorded the call.
    std::optional<std::string> startError_;
};

TEST_F(BundleMoverTest, AColdMoveTakesTheNextFreeNameReplacesAStaleWorkFolderAndTrashesTheOldBundle) {
    // A bundle of that name is there already, and the work folder of the
    // next free name holds what an interrupted move left.
    fs::create_directories(request_.destination / "Dev.corvane");
    // Dev.corvane is taken, so the target becomes Dev-2.corvane; its stem "Dev-2" plus
    // ".corvane.tmp" gives this work folder. Junk inside it would reach the moved bundle if the
    // mover copied into the folder without clearing it.
    fs::create_directories(request_.destination / "Dev-2.corvane.tmp/leftover");
    platform::writeFileAtomically(request_.destination / "Dev-2.corvane.tmp/leftover/junk", "junk");

    const Json reply = move();
    const fs::path moved = request_.destination / "Dev-2.corvane";
    EXPECT_EQ(reply, (Json{{"state", "migrated"},
                           {"vmID", request_.vm.config.id.string()},
                           {"bundlePath", moved.string()}}));
    EXPECT_EQ(contentsOf(moved), original_) << "the copy is whole, with no mark and nothing merged";
    EXPECT_EQ(destinationEntries(request_.destination), (std::vector<std::string>{"Dev-2.corvane", "Dev.corvane"}));
    EXPECT_FALSE(fs::exists(request_.vm.bundle));
    EXPECT_TRUE(fs::exists(trashed("Dev.corvane") / "config.json"));
    EXPECT_FALSE(fs::exists(trashed("Dev.corvane") / kMoveMarkerName));
    EXPECT_TRUE(commands_.empty());
    EXPECT_TRUE(starts_.empty()) << "a cold move never starts the VM";
}

TEST_F(BundleMoverTest, ATemplateMovesIntoTheDestinationsTemplatesFolder) {
    request_.vm.config.isTemplate = true;
    // The constructor wrote config.json before the flag was set; writing again puts the flag on
    // disk and refreshes original_.
    writeBundle();
    fs::create_directories(request_.destination / "Templates");
    const Json reply = move();
    EXPECT_EQ(reply["bundlePath"], (request_.destination / "Templates/Dev.corvane").string());
    EXPECT_EQ(contentsOf(request_.destination / "Templates/Dev.corvane"), original_);
    EXPECT_FALSE(fs::exists(request_.destination / "Dev.corvane"));
}

TEST_F(BundleMoverTest, AFailedStepLeavesTheOldBundleWholeAndNothingAtTheDestination) {
    struct Case {
        std::string label;
        std::function<void()> arrange;
        std::string failingStep;  // the step hook throws here ("": none)
    };
    // The first case needs no hook: disk.img alone has 20000 bytes, so a limit of 5000 stops the
    // copy partway and leaves a partial work folder to clean up. The others fail before their step
    // runs, "rename" with both the finished copy and the mark in place.
    const Case cases[] = {
        {"the volume fills up during the copy", [] { platform::file_copy_testing::failCopiesAfterBytes(5000); }, ""},
        {"the copy fails", [] {}, "copy"},
        {"the mark can't be written", [] {}, "mark"},
        {"the rename fails", [] {}, "rename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        // An empty failingStep matches no label, so the hook stays silent for the full volume.
        seams_.injectFault = [&c](std::string_view label) {
            if (label == c.failingStep) throw std::runtime_error("The step failed.");
        };
        EXPECT_NE(failure(), "(no error)");
        // Lifted before the next case, which would otherwise fail in its copy and never reach its
        // own step.
        platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
        EXPECT_EQ(contentsOf(request_.vm.bundle), original_) << "no mark is left in the old bundle";
        EXPECT_TRUE(destinationEntries(request_.destination).empty());
        EXPECT_FALSE(fs::exists(trashed("Dev.corvane")));
    }
}

// The old bundle that can't go to the Trash: the move is undone and fails
// with the Trash's error rather than leaving two bundles of one VM.
TEST_F(BundleMoverTest, ATrashThatRefusesUndoesTheMoveAndAWarmMoveStaysSuspendedWhereItWas) {
    // By the time the Trash refuses, the copy has its final name and the old bundle is marked, so
    // both have to be taken back.
    platform::trash_testing::setTrashFailure(EACCES);
    EXPECT_EQ(failure(), "\"Dev.corvane\" couldn't be moved to the Trash.");
    EXPECT_EQ(contentsOf(request_.vm.bundle), original_);
    EXPECT_TRUE(destinationEntries(request_.destination).empty());

    // The same bundle again, unharmed by the undone cold move. The suspend now adds state.vzsave,
    // which is why the checks below name single files instead of comparing with original_.
    request_.warm = true;
    runnerAlive_ = true;
    EXPECT_EQ(failure(), "\"Dev.corvane\" couldn't be moved to the Trash.");
    EXPECT_EQ(commands_, (std::vector<std::string>{"suspend /nowhere/runner.ctl 120"}));
    EXPECT_TRUE(starts_.empty()) << "the VM stays suspended in its old bundle";
    EXPECT_EQ(platform::tryReadFile(request_.vm.bundle / "state.vzsave"), "saved memory");
    EXPECT_FALSE(fs::exists(request_.vm.bundle / kMoveMarkerName));
    EXPECT_TRUE(destinationEntries(request_.destination).empty());
}

TEST_F(BundleMoverTest, AWarmMoveSuspendsCopiesAndStartsTheVMAtTheNewPlace) {
    request_.warm = true;
    runnerAlive_ = true;
    const Json reply = move();
    const fs::path moved = request_.destination / "Dev.corvane";
    EXPECT_EQ(reply["bundlePath"], moved.string());
    EXPECT_EQ(commands_, (std::vector<std::string>{"suspend /nowhere/runner.ctl 120"}));
    EXPECT_EQ(platform::tryReadFile(moved / "state.vzsave"), "saved memory") << "the saved state travelled";
    EXPECT_EQ(starts_, (std::vector<std::string>{request_.vm.config.id.string()}));
    EXPECT_FALSE(startedWithOldBundle_);

    // A warm move of a VM without a runner skips the suspend and still
    // starts it at the new place.
    commands_.clear();
    starts_.clear();
    // The second move starts from where the first one ended. runnerAlive_ is still false from the
    // fake suspend, so no runner is found.
    request_.vm.bundle = moved;
    request_.destination = home_.home() / "Slow";
    fs::create_directories(request_.destination);
    EXPECT_EQ(move()["bundlePath"], (request_.destination / "Dev.corvane").string());
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(BundleMoverTest, AWarmMoveWhoseRestartFailsSaysWhereTheVMIsNow) {
    request_.warm = true;
    runnerAlive_ = true;
    startError_ = "The runner didn't start.";
    EXPECT_EQ(failure(), "\"Dev\" was moved to " + request_.destination.string() +
                             ", but couldn't be resumed there: The runner didn't start. Its saved state is intact — "
                             "start it from the library.");
    // A failed start doesn't undo the move: the old bundle is in the Trash by then, and the saved
    // state is at the new place.
    EXPECT_EQ(platform::tryReadFile(request_.destination / "Dev.corvane/state.vzsave"), "saved memory");
    EXPECT_FALSE(fs::exists(request_.vm.bundle));
}

TEST_F(BundleMoverTest, AFailingSuspendTouchesNothing) {
    request_.warm = true;
    runnerAlive_ = true;
    // The co_return is never reached, but it makes the lambda a coroutine, so the error surfaces
    // when the mover awaits the reply.
    seams_.sendCommand = [](const RunnerRecord&, const std::string&, double) -> asio::awaitable<Json> {
        throw ServiceError::socket("The runner didn't answer.");
        co_return Json();
    };
    EXPECT_EQ(failure(), "The runner didn't answer.");
    EXPECT_EQ(contentsOf(request_.vm.bundle), original_);
    EXPECT_TRUE(destinationEntries(request_.destination).empty());
    EXPECT_TRUE(starts_.empty());
}

// A process ended at each step of the move, then the next start's
// settling: exactly one bundle holds the VM, whole.
TEST_F(BundleMoverTest, AKillAtAnyStepLeavesExactlyOneBundleOfTheVMAfterTheNextStart) {
    // Each name is the step about to run when the process dies: at "rename" the mark exists but
    // the new bundle doesn't, at "trash" both bundles exist, and at "finish" the old one is
    // already in the Trash.
    for (const std::string killedAt : {"copy", "mark", "rename", "trash", "finish"}) {
        SCOPED_TRACE(killedAt);
        fs::remove_all(home_.home() / ".local/share/Trash");
        fs::remove_all(request_.destination);
        fs::create_directories(request_.destination);
        // Removed whole before rewriting, so that neither a mark nor other leftovers of the
        // previous round survive into this one.
        fs::remove_all(request_.vm.bundle);
        writeBundle();
        const pid_t child = ::fork();
        if (child == 0) {
            // SIGKILL can't be caught, so the cleanup in moveBundleFiles doesn't run and the disk
            // stays as a crash would leave it. The hook is set in the child's copy of the fixture;
            // the parent's seams_ is untouched.
            seams_.injectFault = [killedAt](std::string_view label) {
                if (label == killedAt) ::raise(SIGKILL);
            };
            try {
                (void)moveBundleFiles(request_.vm.bundle, request_.destination / "Dev.corvane.tmp",
                                      request_.destination / "Dev.corvane", seams_.injectFault);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit code of 0 or 2 would mean the move finished or threw before the kill, and the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The next start: the work folder an earlier run left goes, then the marks.
        fs::remove_all(request_.destination / "Dev.corvane.tmp");
        (void)settleInterruptedMoves({home_.home() / "VMs", request_.destination});

        // Counts whatever has a config.json, whatever its name, so a surviving work folder would
        // count as a second holder.
        std::vector<fs::path> holders;
        for (const fs::path& folder : {home_.home() / "VMs", request_.destination})
            for (const auto& entry : fs::directory_iterator(folder))
                if (fs::exists(entry.path() / "config.json")) holders.push_back(entry.path());
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(contentsOf(holders[0]), original_) << holders[0];
        // Once the rename is done the new bundle wins. Before it, a mark names a bundle that
        // doesn't exist, so settling drops the mark and keeps the old one.
        const bool movedOn = killedAt == "trash" || killedAt == "finish";
        EXPECT_EQ(holders[0], movedOn ? request_.destination / "Dev.corvane" : request_.vm.bundle);
    }
}

TEST_F(BundleMoverTest, AMarkOnlyTrashesABundleWhoseSuccessorHoldsTheSameVM) {
    const fs::path successor = request_.destination / "Dev.corvane";
    platform::writeFileAtomically(request_.vm.bundle / kMoveMarkerName, successor.string());
    EXPECT_EQ(moveMarkOf(request_.vm.bundle), successor);

    // No successor: the mark goes, the bundle stays.
    EXPECT_EQ(settleInterruptedMoves({home_.home() / "VMs", request_.destination}), 0);
    // Equality with the snapshot also proves that the mark is gone, since the mark would be an
    // extra file.
    EXPECT_EQ(contentsOf(request_.vm.bundle), original_);

    // A successor that holds another VM: the same.
    VMConfig other = request_.vm.config;
    // Same bundle name, different id: settling compares the ids in the two configs, so a bundle
    // that merely sits at the marked path doesn't cost the old one.
    other.id = UUID::random();
    fs::create_directories(successor);
    platform::writeFileAtomically(successor / "config.json", writeVMConfigJSON(other));
    platform::writeFileAtomically(request_.vm.bundle / kMoveMarkerName, successor.string());
    EXPECT_EQ(settleInterruptedMoves({home_.home() / "VMs", request_.destination}), 0);
    EXPECT_EQ(contentsOf(request_.vm.bundle), original_);

    // The same VM at the successor: the marked bundle goes to the Trash.
    platform::writeFileAtomically(successor / "config.json", writeVMConfigJSON(request_.vm.config));
    // The settling above removed the mark, so it has to be written anew for this case.
    platform::writeFileAtomically(request_.vm.bundle / kMoveMarkerName, successor.string());
    EXPECT_EQ(settleInterruptedMoves({home_.home() / "VMs", request_.destination}), 1);
    EXPECT_FALSE(fs::exists(request_.vm.bundle));
    EXPECT_TRUE(fs::exists(trashed("Dev.corvane") / "config.json"));
    EXPECT_FALSE(fs::exists(trashed("Dev.corvane") / kMoveMarkerName)) << "put back by hand, it stays";
    EXPECT_TRUE(fs::exists(successor / "config.json"));
}

}  // namespace
}  // namespace corvane::service
