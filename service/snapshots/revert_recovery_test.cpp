/*
 * Checks how a revert of a VM bundle is claimed, rolled back and recovered after it stopped
 * midway. The tests build the state on disk by hand: a journal, an aside folder with the original
 * files and a staging folder, all inside one temporary bundle. They then call the store and
 * compare the bundle's files, the log lines and the reported outcome. The set of reverts in
 * progress, the installed recovery and the forced Trash failure are shared by the whole process,
 * so tests put them back when they finish. A claim has to come before hand-made leftovers, because
 * claiming recovers whatever it finds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"
#include "platform/testsupport/child_process.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using Outcome = InterruptedRevertOutcome;

// Replaces an existing file's content, and the temporary stream closes at the end of the
// statement, so the next line of a test already sees the full text on disk.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A missing file and an empty one both read as "", so tests that care about absence ask present()
// instead.
std::string readText(const fs::path& file) { return platform::tryReadFile(file).value_or(""); }

// Looks at the entry itself and doesn't follow links, so a dangling link still counts as present.
// An entry that can't be examined also counts, because only a definite "not found" answers false.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Both pid and added are pasted in as raw JSON, so a caller can pass "null" or "-1" as the pid,
// and must pass a whole array such as ["disk-1.img"] as the added names.
std::string journalText(const std::string& pid, const std::string& added, bool committed) {
    return R"({"pid":)" + pid + R"(,"added":)" + added + R"(,"committed":)" + (committed ? "true" : "false") + "}";
}

// Sets or clears the file's immutable flag; whether that worked.
bool setImmutable(const fs::path& file, bool on) {
    // Reading rights are enough here, since the flags are changed through ioctl and not by writing
    // to the file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit of the flags just read, so the file's other attributes survive the write
        // below.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // False covers a file system without such flags as well as a process that lacks the privilege
    // to set them; callers then skip their test.
    return done;
}

// A child that only waits until it is ended, started from `program`.
class Sleeper {
public:
    // Returns once the child shows the wanted executable, or after 2000 waits of one millisecond,
    // about two seconds. The program gets "600" as its argument, which for sleep is ten minutes,
    // so a child that outlives a crashed test ends by itself.
    explicit Sleeper(const fs::path& program) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::corvane::testing::resetSignalsForExec();
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the child runs the program, not the test's own image.
        for (int i = 0; i < 2000; ++i) {
            // Between fork and exec this link still names the test binary, and an owner check made
            // then would judge the wrong program.
            const auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe");
            // The kernel reports the resolved path, so a program reached through a link, as
            // /bin/sleep is where /bin links to /usr/bin, matches only in its canonical form.
            if (exe == fs::canonical(program)) break;
            ::usleep(1000);
        }
    }
    // Killing alone would leave a zombie that keeps the pid taken; waiting for the child
    // afterwards frees it.
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Gives each test its own bundle and home folder, and names the revert's working entries the way
// the store expects them on disk.
class RevertRecoveryTest : public ::testing::Test {
protected:
    RevertRecoveryTest() { fs::create_directories(bundle()); }
    ~RevertRecoveryTest() override {
        // A test that fails between a claim and endRevert leaves its entry behind in the
        // process-wide set. Clearing the set keeps that entry out of the following tests.
        const std::lock_guard guard(revertsInProgressLock());
        revertsInProgress().clear();
    }

    // The folder's name is part of the log lines the tests search for, so renaming it here means
    // changing those texts too.
    fs::path bundle() const { return folder_.path() / "Dev.corvane"; }
    // Holds who runs the revert, which files it added and whether it took effect. An older,
    // bare-pid form is read as well.
    fs::path journal() const { return bundle() / ".restore-in-progress"; }
    // Original files wait here during the swap. Its presence is what makes recovery act at all.
    fs::path aside() const { return bundle() / ".restore-aside"; }
    // Holds the new files before they are swapped in, so anything here is still without effect on
    // the VM.
    fs::path staging() const { return bundle() / ".restore-tmp"; }
    std::string logText() const { return readText(serviceLog().fileURL()); }
    bool recover() {
        // Held for the whole call, so code that takes the same lock can't enter or end a claim
        // while recovery moves files.
        const std::lock_guard guard(revertsInProgressLock());
        return ServiceSnapshotStore::recoverInterruptedRevert(bundle());
    }
    // Every top-level entry of the bundle with its content ("<folder>" for folders).
    std::map<std::string, std::string> files() const {
        // The map sorts by name, so a comparison doesn't depend on directory order. Comparing the
        // whole map also proves that journal, aside and staging are gone, without naming them.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(bundle()))
            found[entry.path().filename().string()] =
                entry.is_directory() && !entry.is_symlink() ? "<folder>" : readText(entry.path());
        return found;
    }

    // Declared before the bundle's folder, so it is in place first and torn down last. The sweep
    // test finds the Trash under it.
    testing::TempHome home_;
    testing::TempDir folder_;
};

// ----- The journal ------------------------------------------------------------------

TEST_F(RevertRecoveryTest, JournalReadsItsFormsAndNothingElse) {
    // A journal can read well and still have no pid, so an empty pid means "none given" where
    // reads is true.
    struct Case {
        const char* text;
        std::optional<std::int32_t> pid;  // of a journal that reads
        std::vector<std::string> added;
        bool committed;
        bool reads;
    };
    // The object form needs both "added" and "committed", while the pid may be absent or null but
    // not a string, and unknown keys are ignored. The bare form is a 32-bit number with optional
    // sign and surrounding blanks: 2147483647 reads and 2147483648, one more, doesn't. It counts
    // as uncommitted with nothing added.
    const Case cases[] = {
        {R"({"pid":77,"added":["disk-2.img"],"committed":true})", 77, {"disk-2.img"}, true, true},
        {R"({"added":[],"committed":false})", std::nullopt, {}, false, true},
        {R"({"pid":null,"added":["a"],"committed":false})", std::nullopt, {"a"}, false, true},
        {R"({"pid":5,"added":[],"committed":true,"extra":{"x":1}})", 5, {}, true, true},
        {R"({"pid":5,"added":[]})", std::nullopt, {}, false, false},
        {R"({"pid":5,"committed":true})", std::nullopt, {}, false, false},
        {R"({"pid":"5","added":[],"committed":true})", std::nullopt, {}, false, false},
        {"1234\n", 1234, {}, false, true},
        {"+1234\n", 1234, {}, false, true},
        {"  -7 \r\n", -7, {}, false, true},
        {"2147483647", 2147483647, {}, false, true},
        {"2147483648", std::nullopt, {}, false, false},
        {"12ab", std::nullopt, {}, false, false},
        {"abc", std::nullopt, {}, false, false},
        {"+", std::nullopt, {}, false, false},
        {"", std::nullopt, {}, false, false},
        {"\n\n", std::nullopt, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(journal(), c.text);
        const auto read = ServiceSnapshotStore::readRevertJournal(journal());
        ASSERT_EQ(read.has_value(), c.reads);
        // For text that doesn't read, the expected values in the table are fillers and are never
        // compared.
        if (!read) continue;
        EXPECT_EQ(read->pid, c.pid);
        EXPECT_EQ(read->added, c.added);
        EXPECT_EQ(read->committed, c.committed);
    }
    EXPECT_FALSE(ServiceSnapshotStore::readRevertJournal(bundle() / "no-such-journal"));
}

// The keys come out in alphabetical order, and a missing pid is left out instead of written as
// null, so the exact text can be compared.
TEST_F(RevertRecoveryTest, JournalIsWrittenCompactWithoutAnAbsentPid) {
    RevertJournal journal;
    journal.added = {"disk-1.img", "config.json"};
    EXPECT_EQ(writeJSON(journal.toJSON(), JSONStyle::compact),
              R"({"added":["disk-1.img","config.json"],"committed":false})");
    journal.pid = 42;
    journal.committed = true;
    EXPECT_EQ(writeJSON(journal.toJSON(), JSONStyle::compact),
              R"({"added":["disk-1.img","config.json"],"committed":true,"pid":42})");
}

// ----- Rollback ---------------------------------------------------------------------

TEST_F(RevertRecoveryTest, RollbackRemovesWhatWasAddedAndPutsTheOriginalsBack) {
    writeText(bundle() / "disk.img", "new disk");
    writeText(bundle() / "disk-1.img", "added disk");
    writeText(aside() / "disk.img", "old disk");
    writeText(aside() / ".hidden", "old hidden");
    // The name gone.img has no file. Something already removed is no failure, which lets a
    // rollback that was cut short run again.
    EXPECT_TRUE(ServiceSnapshotStore::rollBackRevert(bundle(), {"disk-1.img", "gone.img"}));
    EXPECT_EQ(readText(bundle() / "disk.img"), "old disk");
    EXPECT_EQ(readText(bundle() / ".hidden"), "old hidden");
    EXPECT_FALSE(present(bundle() / "disk-1.img"));
    EXPECT_TRUE(present(aside())) << "the caller removes the aside folder";
    // Empty because the originals are moved back and not copied, the hidden one included.
    EXPECT_TRUE(fs::is_empty(aside()));
}

// With no aside folder there is nothing to put back, so removing the added file is all that
// success requires.
TEST_F(RevertRecoveryTest, RollbackWithoutAsideFolderSucceedsOnceTheAddedFilesAreGone) {
    writeText(bundle() / "disk-1.img", "added");
    EXPECT_TRUE(ServiceSnapshotStore::rollBackRevert(bundle(), {"disk-1.img"}));
    EXPECT_FALSE(present(bundle() / "disk-1.img"));
}

TEST_F(RevertRecoveryTest, RollbackPassesOverAddedNamesThatLeaveTheBundle) {
    // A copied or imported bundle can carry any journal: its names never
    // reach files outside it, nor the revert's own entries.
    writeText(folder_.path() / "outside.txt", "keep me");
    writeText(folder_.path() / "Other.corvane" / "config.json", "other VM");
    writeText(aside() / "config.json", "old config");
    writeText(bundle() / "config.json", "new config");
    // Covers a parent path, a sibling bundle, the dot names, the empty name, a nested path that
    // climbs out and the folder with the originals. The last name has a NUL inside; the explicit
    // length of 3 keeps it from ending after "x".
    const std::vector<std::string> crafted{"../outside.txt", "../Other.corvane", "..", ".", "", "a/../../outside.txt",
                                           ".restore-aside", std::string("x\0y", 3)};
    // Names that are passed over don't count as failures, so the result stays true and the
    // original config.json still comes back.
    EXPECT_TRUE(ServiceSnapshotStore::rollBackRevert(bundle(), crafted));
    EXPECT_EQ(readText(folder_.path() / "outside.txt"), "keep me");
    EXPECT_EQ(readText(folder_.path() / "Other.corvane" / "config.json"), "other VM");
    // This could not hold if the listed ".restore-aside" had been removed before the originals
    // were moved out of it.
    EXPECT_EQ(readText(bundle() / "config.json"), "old config");
}

TEST_F(RevertRecoveryTest, RollbackRemovesALinkAsALink) {
    writeText(folder_.path() / "target" / "precious.txt", "precious");
    // A link to a folder is the risky case: a recursive removal that followed it would delete
    // precious.txt outside the bundle.
    fs::create_directory_symlink(folder_.path() / "target", bundle() / "disk-1.img");
    fs::create_symlink(folder_.path() / "target" / "precious.txt", bundle() / "disk-2.img");
    EXPECT_TRUE(ServiceSnapshotStore::rollBackRevert(bundle(), {"disk-1.img", "disk-2.img"}));
    EXPECT_FALSE(present(bundle() / "disk-1.img"));
    EXPECT_FALSE(present(bundle() / "disk-2.img"));
    EXPECT_EQ(readText(folder_.path() / "target" / "precious.txt"), "precious");
}

TEST_F(RevertRecoveryTest, RollbackLogsWhatItCouldNotPutBack) {
    // A folder can't be renamed over a non-empty folder.
    writeText(aside() / "nvram" / "a", "old");
    // Different file names on both sides keep both folders non-empty, so the rename fails with the
    // error text expected in the log.
    writeText(bundle() / "nvram" / "b", "new");
    EXPECT_FALSE(ServiceSnapshotStore::rollBackRevert(bundle(), {}));
    EXPECT_NE(logText().find("[Service] Revert rollback in Dev.corvane: couldn't put nvram back: Directory not empty"),
              std::string::npos)
        << logText();
    // What can't be moved stays in the aside folder, so a later attempt still has the original to
    // work with.
    EXPECT_EQ(readText(aside() / "nvram" / "a"), "old");
}

TEST_F(RevertRecoveryTest, RollbackLogsAnAsideFolderThatCannotBeListed) {
    // The entry exists but can't be listed as a folder. That has to count as a failure, unlike a
    // missing aside folder, which passes.
    writeText(aside(), "a file where the folder should be");
    EXPECT_FALSE(ServiceSnapshotStore::rollBackRevert(bundle(), {}));
    EXPECT_NE(logText().find("[Service] Revert rollback in Dev.corvane: couldn't list .restore-aside: "),
              std::string::npos)
        << logText();
}

TEST_F(RevertRecoveryTest, RollbackLogsAnAddedFileThatCannotBeRemoved) {
    writeText(bundle() / "disk-1.img", "added");
    writeText(aside() / "disk.img", "old");
    // An immutable file can't be removed, not even by root.
    if (!setImmutable(bundle() / "disk-1.img", true)) GTEST_SKIP() << "this file system has no immutable files";
    const bool result = ServiceSnapshotStore::rollBackRevert(bundle(), {"disk-1.img"});
    // Cleared before the expectations, so the temporary folder can be deleted whatever they find.
    // The result was stored first for that reason.
    setImmutable(bundle() / "disk-1.img", false);
    EXPECT_FALSE(result);
    EXPECT_NE(logText().find("[Service] Revert rollback in Dev.corvane: couldn't remove disk-1.img: "),
              std::string::npos)
        << logText();
    EXPECT_EQ(readText(bundle() / "disk.img"), "old") << "the rollback goes on after a failure";
}

// ----- Recovery ---------------------------------------------------------------------

TEST_F(RevertRecoveryTest, WithoutAsideFolderRecoveryLeavesEverything) {
    // Without an aside folder no original is waiting to be put back, so recovery reports success
    // and touches nothing. The journal and the staging folder are left to
    // interruptedRevertOutcome, which reads them for its answer and then clears them.
    writeText(journal(), journalText("1", "[]", false));
    writeText(staging() / "disk.img", "staged");
    EXPECT_TRUE(recover());
    EXPECT_TRUE(present(journal()));
    EXPECT_TRUE(present(staging() / "disk.img"));
}

TEST_F(RevertRecoveryTest, UncommittedRevertIsUndoneAndCounted) {
    writeText(bundle() / "disk.img", "new disk");
    writeText(bundle() / "disk-1.img", "added disk");
    writeText(aside() / "disk.img", "old disk");
    writeText(aside() / "efi-vars.bin", "old efi");
    writeText(aside() / "config.json", "old config");
    writeText(staging() / "aux.bin", "staged");
    // Pid 0 stands for no live owner, so recovery goes ahead instead of leaving the bundle alone.
    writeText(journal(), journalText("0", R"(["disk-1.img"])", false));
    EXPECT_TRUE(recover());
    // The added disk-1.img is removed and the staged aux.bin is dropped. The three files moved out
    // of the aside folder are the 3 that the log line counts; the removals aren't part of it.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{
                           {"config.json", "old config"}, {"disk.img", "old disk"}, {"efi-vars.bin", "old efi"}}));
    EXPECT_NE(logText().find("[Service] Recovered an interrupted revert in Dev.corvane: put back 3 original file(s)."),
              std::string::npos)
        << logText();
    // The files no longer show that a revert was interrupted, so this answer comes from what
    // recovery recorded.
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), Outcome::undone);
}

TEST_F(RevertRecoveryTest, CommittedRevertIsFinished) {
    writeText(bundle() / "disk.img", "new disk");
    writeText(aside() / "disk.img", "old disk");
    writeText(staging() / "x", "staged");
    // Committed turns the roles around: the new disk.img is the one to keep, and the aside folder
    // is only waste to remove. The listed disk-1.img doesn't exist, which doesn't matter here.
    writeText(journal(), journalText("0", R"(["disk-1.img"])", true));
    EXPECT_TRUE(recover());
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"disk.img", "new disk"}}));
    EXPECT_NE(logText().find("[Service] Finished an interrupted revert in Dev.corvane: it had taken effect; removed "
                             "the pre-revert files."),
              std::string::npos);
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), Outcome::completed);
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), std::nullopt)
        << "the recorded outcome is taken once; then the files tell nothing";
}

TEST_F(RevertRecoveryTest, ACommittedRevertWhoseAsideFolderStaysIsCompletedButNotClean) {
    writeText(bundle() / "disk.img", "new disk");
    writeText(aside() / "disk.img", "old disk");
    writeText(journal(), journalText("0", "[]", true));
    // An immutable file inside the aside folder makes its removal fail, which is the leftover this
    // test needs.
    if (!setImmutable(aside() / "disk.img", true)) GTEST_SKIP() << "this file system has no immutable files";
    const bool clean = recover();
    // Asked while the file is still immutable, so no cleanup can succeed between recovery and this
    // answer.
    const auto outcome = ServiceSnapshotStore::interruptedRevertOutcome(bundle());
    setImmutable(aside() / "disk.img", false);
    EXPECT_FALSE(clean);
    EXPECT_EQ(outcome, Outcome::completed);
    EXPECT_NE(logText().find("[Service] Couldn't finish an interrupted revert in Dev.corvane: "), std::string::npos)
        << logText();
    // The journal has to outlive the aside folder. An aside folder without a journal is treated as
    // an undo, which would put "old disk" back over a revert that had already taken effect.
    EXPECT_TRUE(present(journal()));
    EXPECT_EQ(readText(bundle() / "disk.img"), "new disk");
}

// With the journal missing, the aside folder alone decides: the originals go back, and no added
// file is known to remove.
TEST_F(RevertRecoveryTest, NoJournalIsAnUndoWithNothingAdded) {
    writeText(bundle() / "disk.img", "new disk");
    writeText(aside() / "disk.img", "old disk");
    EXPECT_TRUE(recover());
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"disk.img", "old disk"}}));
}

TEST_F(RevertRecoveryTest, AnUndoThatCannotPutEverythingBackIsIncomplete) {
    writeText(aside() / "nvram" / "a", "old");
    writeText(bundle() / "nvram" / "b", "new");
    writeText(journal(), journalText("0", "[]", false));
    EXPECT_FALSE(recover());
    EXPECT_NE(logText().find("[Service] Couldn't fully undo an interrupted revert in Dev.corvane; what's left in "
                             ".restore-aside is tried again later."),
              std::string::npos);
    EXPECT_TRUE(present(aside() / "nvram" / "a"));
    EXPECT_TRUE(present(journal()));
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), Outcome::incomplete);
    // An incomplete undo blocks new reverts, because another swap would work on a bundle whose
    // originals are still partly aside.
    EXPECT_THROW(ServiceSnapshotStore::refuseConcurrentRevert(bundle(), "Dev"), ServiceError);
    try {
        // The second attempt gives the same message and not "already being reverted", so the
        // refused claim above left no entry in the set.
        ServiceSnapshotStore::refuseConcurrentRevert(bundle(), "Dev");
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
        EXPECT_EQ(std::string(error.localizedDescription()),
                  "An earlier revert of \"Dev\" didn't finish and its original files aren't all back yet (see the "
                  "service log). Nothing was changed.");
    }
}

// The rollback can't list a plain file, so the undo fails and the entry stays as it was for
// someone to look at.
TEST_F(RevertRecoveryTest, AnAsideEntryThatIsNoFolderIsIncomplete) {
    writeText(aside(), "not a folder");
    writeText(journal(), journalText("0", "[]", false));
    EXPECT_FALSE(recover());
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), Outcome::incomplete);
    EXPECT_EQ(readText(aside()), "not a folder");
}

TEST_F(RevertRecoveryTest, OwnerTestTellsALiveServiceFromAnAbandonedRevert) {
    // A copy of a plain program named like the service stands for another
    // live service process; the same program under its own name is a reused pid.
    const fs::path service = folder_.path() / "bin" / "CorvaneService";
    fs::create_directories(service.parent_path());
    // The owner check goes by the program's file name, so a copy of sleep under this name passes
    // for the service.
    fs::copy_file("/bin/sleep", service);
    const Sleeper otherService(service);
    // Runs the same program under its own name, so the two children differ only in what the check
    // looks at.
    const Sleeper reused("/bin/sleep");

    // A zombie: alive for kill(), but its executable can't be read any more.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    for (int i = 0; i < 2000; ++i) {
        // Both conditions are needed. The executable link disappears when the child has exited,
        // while the process entry remains until it is reaped.
        if (!fs::exists("/proc/" + std::to_string(zombie) + "/exe") &&
            fs::exists("/proc/" + std::to_string(zombie)))
            break;
        ::usleep(1000);
    }

    struct Case {
        const char* label;
        std::string pid;
        bool leftAlone;
    };
    // A process whose program can't be read counts as a live owner, so doubt leaves the files
    // alone. This process's own pid doesn't hold recovery back, since no claim is registered here,
    // and null, 0 and -1 name no owner at all.
    const Case cases[] = {
        {"another live service", std::to_string(otherService.pid()), true},
        {"a process whose program can't be read", std::to_string(zombie), true},
        {"a reused pid", std::to_string(reused.pid()), false},
        {"this process", std::to_string(::getpid()), false},
        {"no pid", "null", false},
        {"pid zero", "0", false},
        {"a negative pid", "-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cases that are left alone keep their aside folder and journal, which would spill into
        // the next case.
        fs::remove_all(bundle());
        writeText(bundle() / "disk.img", "new");
        writeText(aside() / "disk.img", "old");
        writeText(journal(), journalText(c.pid, "[]", false));
        // False here means "not recovered", so a live owner gives the same result as a failed
        // undo, but with every file left in place.
        EXPECT_EQ(recover(), !c.leftAlone);
        EXPECT_EQ(readText(bundle() / "disk.img"), c.leftAlone ? "new" : "old");
        EXPECT_EQ(present(aside()), c.leftAlone);
        EXPECT_EQ(present(journal()), c.leftAlone);
    }
    // A journal of the bare-pid form is judged the same way.
    fs::remove_all(bundle());
    writeText(aside() / "disk.img", "old");
    // The plus sign and the line break belong to the older form, so the owner is found there too
    // and the aside folder stays.
    writeText(journal(), "+" + std::to_string(otherService.pid()) + "\n");
    EXPECT_FALSE(recover());
    EXPECT_TRUE(present(aside() / "disk.img"));
    // The zombie is reaped only now; doing it earlier would have freed its pid and changed what
    // its case tests.
    int status = 0;
    ::waitpid(zombie, &status, 0);
}

// ----- The outcome after a restart --------------------------------------------------

TEST_F(RevertRecoveryTest, OutcomeQueryAnswersFromTheLeftovers) {
    struct Case {
        const char* label;
        bool stagedEntry;
        const char* journalText;  // null: none
        std::optional<Outcome> expected;
    };
    // No case has an aside folder, so these are reverts with no originals waiting. Staged files
    // mean undone, even beside a committed journal as in the last case. Without them the journal
    // decides, and an empty staging folder or an unreadable journal tells nothing.
    const Case cases[] = {
        {"nothing", false, nullptr, std::nullopt},
        {"a non-empty staging folder", true, nullptr, Outcome::undone},
        {"an empty staging folder", false, nullptr, std::nullopt},
        {"a committed journal", false, R"({"pid":0,"added":[],"committed":true})", Outcome::completed},
        {"an uncommitted journal", false, R"({"pid":0,"added":[],"committed":false})", Outcome::undone},
        {"a bare pid", false, "0\n", Outcome::undone},
        {"an unreadable journal", false, "garbage", std::nullopt},
        {"staging beside a committed journal", true, R"({"added":[],"committed":true})", Outcome::undone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(bundle());
        fs::create_directories(bundle());
        writeText(bundle() / "config.json", "config");
        // The empty staging folder is recognised by its label, so changing that text would turn
        // its case into a repeat of "nothing".
        if (c.stagedEntry) writeText(staging() / "disk.img", "staged");
        else if (std::string_view(c.label) == "an empty staging folder") fs::create_directories(staging());
        if (c.journalText) writeText(journal(), c.journalText);
        EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), c.expected);
        // Once answered, what a revert stopped before its swap left is gone.
        EXPECT_FALSE(present(staging()));
        // Holds for the unreadable journal as well: it gives no answer but is still cleared away.
        EXPECT_FALSE(present(journal()));
        EXPECT_EQ(readText(bundle() / "config.json"), "config");
    }
}

TEST_F(RevertRecoveryTest, OutcomeQueryLeavesWhatAnotherLiveServiceIsStaging) {
    const fs::path service = folder_.path() / "bin" / "CorvaneService";
    fs::create_directories(service.parent_path());
    fs::copy_file("/bin/sleep", service);
    const Sleeper otherService(service);
    writeText(staging() / "disk.img", "staged");
    writeText(journal(), journalText(std::to_string(otherService.pid()), "[]", false));
    // The answer is the same as for an abandoned revert, but with a live owner the query only
    // reads. Removing the staging folder would take files away from a revert that is still
    // running.
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), Outcome::undone);
    EXPECT_TRUE(present(staging() / "disk.img"));
    EXPECT_TRUE(present(journal()));
}

TEST_F(RevertRecoveryTest, OutcomeQueryLeavesABundleThisProcessReverts) {
    // Claimed before the files below are written, because a claim recovers first and would undo
    // them. The trailing slash also shows that the claim is found again under the plain path.
    ServiceSnapshotStore::refuseConcurrentRevert(bundle() / "", "Dev");
    // What this process's own revert has in the bundle mid-swap.
    writeText(bundle() / "disk.img", "new");
    writeText(aside() / "disk.img", "old");
    writeText(staging() / "aux.bin", "staged");
    writeText(journal(), journalText(std::to_string(::getpid()), "[]", false));
    // A revert this process has claimed is running and not interrupted, so there is no outcome yet
    // and nothing is moved.
    EXPECT_EQ(ServiceSnapshotStore::interruptedRevertOutcome(bundle()), std::nullopt);
    EXPECT_EQ(readText(bundle() / "disk.img"), "new");
    EXPECT_TRUE(present(staging() / "aux.bin"));
    ServiceSnapshotStore::endRevert(bundle());
}

// ----- The claim ----------------------------------------------------------------------

TEST_F(RevertRecoveryTest, ClaimMeetsTheSameEntryWhateverTheWrittenPath) {
    ServiceSnapshotStore::refuseConcurrentRevert(bundle(), "Dev");
    // Leftovers that would need recovery show that a refused claim never runs it.
    writeText(aside() / "disk.img", "old");
    // Three spellings of one folder: a trailing slash, a dot and a detour through "x". No folder
    // "x" is created, so the last one must match without that folder existing.
    for (const fs::path& other : {bundle() / "", bundle() / "." , folder_.path() / "x" / ".." / "Dev.corvane"}) {
        SCOPED_TRACE(other.string());
        try {
            ServiceSnapshotStore::refuseConcurrentRevert(other, "Dev");
            ADD_FAILURE() << "a second claim passed";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
            EXPECT_EQ(std::string(error.localizedDescription()), "\"Dev\" is already being reverted.");
        }
    }
    EXPECT_TRUE(present(aside() / "disk.img"));
    // Released under another spelling than it was claimed with; the empty set below shows that
    // both lead to the same entry.
    ServiceSnapshotStore::endRevert(bundle() / "");
    {
        const std::lock_guard guard(revertsInProgressLock());
        EXPECT_TRUE(revertsInProgress().empty());
    }
    ServiceSnapshotStore::refuseConcurrentRevert(bundle(), "Dev");
    EXPECT_FALSE(present(aside())) << "a claim first recovers what an earlier revert left";
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
    ServiceSnapshotStore::endRevert(bundle());
}

TEST_F(RevertRecoveryTest, TheLibraryScanRecoversWithTheInstalledRecovery) {
    // The scan gets its recovery through an installed function, and this call puts the snapshot
    // store's own in place.
    installInterruptedRevertRecovery();
    writeText(bundle() / "config.json", "{}");
    writeText(bundle() / "disk.img", "new");
    writeText(aside() / "disk.img", "old");
    writeText(journal(), journalText("0", "[]", false));
    (void)scanLibrary({folder_.path()});
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
    EXPECT_FALSE(present(aside()));
    // The installed function is shared by the process, so scans in later tests would otherwise run
    // it too.
    setInterruptedRevertRecovery(nullptr);
}

// ----- The sweep ------------------------------------------------------------------------

TEST_F(RevertRecoveryTest, SweepTrashesOnlyUnlistedAdditionalDisks) {
    // Each file holds its own name as content, so a file found in the Trash can be told by its
    // text.
    for (const char* name : {"disk.img", "disk.asif", "disk-1.img", "disk-2.asif", "disk-3.img", "disk-4.qcow2",
                             "disk-5.img.bak", "data.img", "overlay-1.asif"})
        writeText(bundle() / name, name);
    // Only disk-1.img is both listed and there. The entry with the number 7 and the plain string
    // are passed over without an error, and disk-9.img has no file.
    const Json document = parseJSON(
        R"({"additionalDisks":[{"fileName":"disk-1.img"},{"fileName":7},"junk",{"fileName":"disk-9.img"}]})");
    ServiceSnapshotStore::sweepOrphanedAdditionalDisks(bundle(), &document);
    std::vector<std::string> left;
    for (const auto& [name, text] : files()) left.push_back(name);
    // Only disk-2.asif and disk-3.img went. The others are listed, have no "disk-" prefix or don't
    // end in .img or .asif, such as disk-4.qcow2 and disk-5.img.bak.
    EXPECT_EQ(left, (std::vector<std::string>{"data.img", "disk-1.img", "disk-4.qcow2", "disk-5.img.bak", "disk.asif",
                                              "disk.img", "overlay-1.asif"}));
    const fs::path trash = home_.home() / ".local" / "share" / "Trash" / "files";
    EXPECT_EQ(readText(trash / "disk-2.asif"), "disk-2.asif");
    EXPECT_EQ(readText(trash / "disk-3.img"), "disk-3.img");

    // Without a document nothing is swept; without a Trash the files are deleted.
    ServiceSnapshotStore::sweepOrphanedAdditionalDisks(bundle(), nullptr);
    EXPECT_TRUE(present(bundle() / "disk-1.img"));
    platform::trash_testing::setTrashFailure(EACCES);
    // An empty document isn't the same as none: it lists no disks, so disk-1.img is now an orphan,
    // whereas the null pointer above swept nothing.
    const Json none = Json::object();
    ServiceSnapshotStore::sweepOrphanedAdditionalDisks(bundle(), &none);
    platform::trash_testing::setTrashFailure(std::nullopt);
    EXPECT_FALSE(present(bundle() / "disk-1.img"));
    // Absent from the Trash as well as from the bundle, so the file was deleted and not moved.
    EXPECT_FALSE(present(trash / "disk-1.img"));
}

}  // namespace
}  // namespace corvane::service
