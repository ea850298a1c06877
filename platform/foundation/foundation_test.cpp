/*
 * Tests the foundation helpers against the real system, with actual files, locks, pipes and child
 * processes, mostly inside temporary folders. Several tests change state shared by the whole
 * process, such as the log handler, a tool override, the SIGCHLD action or forced poll failures.
 * They put it back themselves, since later tests may run in the same process. The lock tests
 * depend on scopes and thread order: a lock is released when its owner is destroyed, and the
 * checks after a scope rely on that.
 */
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/shared_file_lock.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(FoldersTest, FollowHomeAndSystemRoot) {
    // Declared first because the folder functions read the environment at each call, so the
    // expected paths hold while this object lives.
    testing::TempHome home;
    EXPECT_EQ(corvaneSupportDirectory(), home.home() / "Library/Application Support/Corvane");
    EXPECT_EQ(systemPath("/Library/Application Support/Corvane"),
              home.systemRoot() / "Library/Application Support/Corvane");
    // The "/private" part is cut off before the path is placed under the system root.
    EXPECT_EQ(systemPath("/private/tmp/corvane-501"), home.systemRoot() / "tmp/corvane-501");
    EXPECT_EQ(systemPath("/etc/resolver"), home.systemRoot() / "etc/resolver");
    EXPECT_EQ(applicationSupportFileURL("x.json"),
              home.home() / "Library/Application Support/Corvane/x.json");
    EXPECT_FALSE(fs::exists(home.home() / "Library")) << "placing a file creates nothing";
}

TEST(FilesTest, AtomicWriteReplacesWholeFileAndKeepsMode) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "networks.json";
    // 0600 has no bits for group or others, so a usual umask takes nothing away from it.
    writeFileAtomically(file, "first", 0600);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(fileAttributes(file)->mode, 0600u);
    // The default mode 0644 is passed here, yet the existing file's 0600 has to win.
    writeFileAtomically(file, "second and longer");
    EXPECT_EQ(readFile(file), "second and longer");
    EXPECT_EQ(fileAttributes(file)->mode, 0600u);
    // No temporary files are left behind.
    std::size_t entries = 0;
    // The iterator lists hidden names too, so a leftover ".networks.json.tmp-..." would be
    // counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(FilesTest, UnflushedReplaceSwapsTheWholeFileAndKeepsMode) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "runner.log";
    writeFileAtomically(file, "the last run's lines", 0600);
    // A writer that still holds the old file writes into the old file only.
    std::ofstream holder(file, std::ios::app);
    replaceFileAtomically(file, "");
    holder << " and one more" << std::flush;
    // The rename gave the path a new inode, while the stream's descriptor still refers to the old
    // one.
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(fileAttributes(file)->mode, 0600u);
    replaceFileAtomically(file, "fresh");
    EXPECT_EQ(readFile(file), "fresh");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // The temporary is opened beside the target, so a missing folder fails at the open; no folder
    // is made on the way.
    EXPECT_THROW(replaceFileAtomically(dir.path() / "no/such/folder/file", "x"), FileError);
}

TEST(FilesTest, ErrorsAreTypedAndSayWhatToDo) {
    testing::TempDir dir;
    // Caught by hand and not with EXPECT_THROW, because the error's own contents are checked.
    try {
        readFile(dir.path() / "missing.json");
        FAIL();
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
    }
    writeFileAtomically(dir.path() / "big", std::string(100, 'x'));
    try {
        // 100 bytes against a cap of 10 is refused from the size alone, before anything is read.
        readFile(dir.path() / "big", 10);
        FAIL();
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::tooLarge);
    }
    EXPECT_THROW(writeFileAtomically(dir.path() / "no/such/folder/file", "x"), FileError);
    // A folder can be opened for reading; the type check afterwards is what throws.
    EXPECT_THROW(readFile(dir.path()), FileError);
}

TEST(FilesTest, TryReadFileAnswersNoneForEveryFailure) {
    testing::TempDir dir;
    writeFileAtomically(dir.path() / "record.json", "{}");
    writeFileAtomically(dir.path() / "big", std::string(100, 'x'));
    EXPECT_EQ(tryReadFile(dir.path() / "record.json"), "{}");
    // The missing file fails at the open, while the folder and the oversized file below fail after
    // it, so both ways to none are covered.
    EXPECT_EQ(tryReadFile(dir.path() / "missing.json"), std::nullopt);
    EXPECT_EQ(tryReadFile(dir.path()), std::nullopt);
    EXPECT_EQ(tryReadFile(dir.path() / "big", 10), std::nullopt);
    // The cap is inclusive: 100 bytes fit a limit of 100.
    EXPECT_EQ(tryReadFile(dir.path() / "big", 100), std::string(100, 'x'));
}

TEST(FilesTest, ItemExistsSeesFilesFoldersAndDanglingLinks) {
    testing::TempDir dir;
    writeFileAtomically(dir.path() / "file", "x");
    fs::create_directory(dir.path() / "folder");
    // The target comes first and the link second; "gone" is never created, which leaves the link
    // dangling.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    EXPECT_TRUE(itemExists(dir.path() / "file"));
    EXPECT_TRUE(itemExists(dir.path() / "folder"));
    EXPECT_TRUE(itemExists(dir.path() / "dangling"));
    EXPECT_FALSE(itemExists(dir.path() / "gone"));
    // A path that leads through a plain file counts as absent, not as an error.
    EXPECT_FALSE(itemExists(dir.path() / "file" / "below"));
}

TEST(FilesTest, StandardizedPathResolvesDotsAndTrailingSlash) {
    // "/a/b/.." shrinks to "/a", "." vanishes and the last slash is cut, leaving "/a/c/d". None of
    // these folders has to exist.
    EXPECT_EQ(standardizedPath("/a/b/../c/./d/"), fs::path("/a/c/d"));
    EXPECT_EQ(standardizedPath("/"), fs::path("/"));
    // Checks just that it is absolute, since the rest depends on the folder the tests run in.
    EXPECT_TRUE(standardizedPath("relative").is_absolute());
}

TEST(LockFileTest, ExcludesOtherOpenFilesAndProcesses) {
    testing::TempDir dir;
    const fs::path lockPath = lockFilePath(dir.path() / "locations.json");
    // The suffix follows the whole name, extension included, so files that differ in extension get
    // different locks.
    EXPECT_EQ(lockPath.filename(), "locations.json.lock");
    {
        LockFile held(lockPath);
        EXPECT_EQ(fileAttributes(lockPath)->mode, 0600u);
        // A refusal by tryLock is a null pointer, not an exception.
        EXPECT_EQ(LockFile::tryLock(lockPath), nullptr);

        const pid_t child = fork();
        // The child answers through its exit status, because a failure recorded in its copy of the
        // test state would never reach the parent. _exit leaves at once, without exit handlers or
        // flushing buffers copied from the parent.
        if (child == 0) _exit(LockFile::tryLock(lockPath) == nullptr ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another process got the lock while it was held";
    }
    // The scope above has ended and released the lock. The one granted here is a temporary and is
    // gone when the statement ends.
    EXPECT_NE(LockFile::tryLock(lockPath), nullptr);
    EXPECT_TRUE(fs::exists(lockPath)) << "lock files are never removed";
}

TEST(LockFileTest, SecondLockOnTheSameThreadIsRefusedNotAHang) {
    testing::TempDir dir;
    const fs::path lockPath = dir.path() / "networks.json.lock";
    {
        LockFile held(lockPath);
        try {
            LockFile again(lockPath);
            FAIL() << "a nested lock was granted";
        } catch (const LockFileError& error) {
            EXPECT_EQ(error.stage(), LockFileError::Stage::lock);
            // Waiting could never end here, as the thread would wait for itself; EDEADLK is the
            // code for that.
            EXPECT_EQ(error.code(), EDEADLK);
        }
    }
    EXPECT_NO_THROW(LockFile{lockPath}) << "the refusal must not leave the lock marked as held";
    // A folder standing at the lock's path can't be opened as a lock file, so the failure belongs
    // to the open stage and not to locking.
    fs::create_directories(dir.path() / "folder.lock");
    try {
        LockFile unusable(dir.path() / "folder.lock");
        FAIL();
    } catch (const LockFileError& error) {
        EXPECT_EQ(error.stage(), LockFileError::Stage::open);
    }
}

// The lock counts as its taker's wherever it is moved, and its release on
// another thread must end that: the taker may lock the path again.
TEST(LockFileTest, ALockReleasedOnAnotherThreadIsNoLongerTheTakersOwn) {
    testing::TempDir dir;
    const fs::path lockPath = dir.path() / "networks.json.lock";
    {
        LockFile taken(lockPath);
        // The lock moves into the closure, and `mutable` lets the thread move it out again into
        // `released`, whose end releases it. The join makes sure this has happened before the path
        // is locked again.
        std::thread([lock = std::move(taken)]() mutable { LockFile released(std::move(lock)); }).join();
    }
    EXPECT_NO_THROW(LockFile{lockPath}) << "the release elsewhere left the lock marked as held";

    // Taken on a worker (by the constructor and by tryLock), released on this
    // thread, taken by the same worker again.
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "constructor" : "tryLock");
        // Carries the lock from the worker to this thread; the second promise tells the worker
        // when it has been released.
        std::promise<std::unique_ptr<LockFile>> handOver;
        std::promise<void> released;
        std::future<void> releasedOnMain = released.get_future();
        std::thread worker([&] {
            handOver.set_value(waiting ? std::make_unique<LockFile>(lockPath) : LockFile::tryLock(lockPath));
            // Keeps the worker alive until then, so that the second attempt comes from the very
            // thread that took the lock first.
            releasedOnMain.wait();
            try {
                LockFile again(lockPath);
            } catch (const LockFileError& error) {
                // Recorded here because an exception that left the thread's function would end the
                // whole test program.
                ADD_FAILURE() << error.what();
            }
        });
        std::unique_ptr<LockFile> lock = handOver.get_future().get();
        ASSERT_NE(lock, nullptr);
        // Has to precede the signal; otherwise the worker could try again while its first lock is
        // still held.
        lock.reset();
        released.set_value();
        worker.join();
    }
}

TEST(SharedFileLockTest, CreatesItsFolderAndHandsFailuresToTheComponent) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "deep" / "folder" / "locations.json";
    struct Refused {
        SharedFileLock::Stage stage;
        int code;
    };
    // Throws a type known only to this test, which proves that the failure went through the given
    // function with its stage and code.
    const auto refuse = [](SharedFileLock::Stage stage, int code) { throw Refused{stage, code}; };
    {
        const SharedFileLock held(file, refuse);
        EXPECT_EQ(fileAttributes(dir.path() / "deep/folder/locations.json.lock")->mode, 0600u);
        EXPECT_FALSE(fs::exists(file)) << "only the lock file is made";
        try {
            const SharedFileLock again(file, refuse);
            FAIL() << "a nested lock was granted";
        } catch (const Refused& refused) {
            EXPECT_EQ(refused.stage, SharedFileLock::Stage::acquire);
            EXPECT_EQ(refused.code, EDEADLK);
        }
    }
    // A folder in the lock file's place makes the open fail with EISDIR.
    fs::create_directories(dir.path() / "taken.json.lock");
    try {
        const SharedFileLock unusable(dir.path() / "taken.json", refuse);
        FAIL() << "a folder was locked";
    } catch (const Refused& refused) {
        EXPECT_EQ(refused.stage, SharedFileLock::Stage::open);
        EXPECT_EQ(refused.code, EISDIR);
    }
    // "plain" is a file, so no folder can be made at that path. This fails before there is a lock
    // file to open, hence FileError and not Refused.
    writeFileAtomically(dir.path() / "plain", "");
    EXPECT_THROW(SharedFileLock(dir.path() / "plain" / "locations.json", refuse), FileError)
        << "a folder that can't be made is the platform's error";
}

// F_GETFD changes nothing and fails on a closed descriptor. Numbers are reused, so the answer
// means something only while no other descriptor has been opened since.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        UniqueFd read(fds[0]);
        UniqueFd write(fds[1]);
        // Moving leaves the source empty, so the number has one owner and is closed once.
        UniqueFd moved(std::move(read));
        EXPECT_FALSE(read.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        write = std::move(moved);  // closes the write end it held
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
        EXPECT_EQ(write.close(), 0);
        EXPECT_FALSE(write.valid());
        EXPECT_FALSE(isOpen(fds[0]));
        EXPECT_EQ(write.close(), 0) << "closing nothing succeeds";
    }
    // The new pipe may get the same numbers as the first, which is fine since both of those are
    // closed by now.
    ASSERT_EQ(::pipe(fds), 0);
    int kept = -1;
    {
        UniqueFd owner(fds[0]);
        // The owner gives up the descriptor without closing it, so the test has to close it at the
        // end.
        kept = owner.release();
        UniqueFd other(fds[1]);
        other.reset();
        EXPECT_FALSE(isOpen(fds[1]));
    }
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor stays open";
    ::close(kept);
}

TEST(UnicodeTest, CountsGraphemeClustersNotBytes) {
    struct Case {
        std::string text;
        std::size_t graphemes;
    };
    // Byte, code point and cluster counts differ in most rows: "e" with its accent is 3 bytes and
    // 2 code points but 1 cluster.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xcc\x81", 1},                                            // e + combining acute
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                     // thumbs up + skin tone
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // family ZWJ
        {"\xf0\x9f\x87\xb3\xf0\x9f\x87\xb4", 1},                     // flag
        {"\r\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.text;
    // Two clusters are "a" and the accented "e", 4 bytes in all; a cut by bytes or code points
    // would lose the accent.
    EXPECT_EQ(prefixGraphemes("ae\xcc\x81z", 2), "ae\xcc\x81");
    // Asking for more than there is gives the whole text.
    EXPECT_EQ(prefixGraphemes("abc", 5), "abc");
    // The flag is two code points that must stay together, so the text splits into 2 parts, not 3.
    EXPECT_EQ(graphemeClusters("a\xf0\x9f\x87\xb3\xf0\x9f\x87\xb4").size(), 2u);
}

TEST(UnicodeTest, CategoriesCaseAndTrimming) {
    EXPECT_TRUE(isLetter(U'é'));
    EXPECT_TRUE(isLetter(U'ж'));
    EXPECT_TRUE(isMark(U'\u0301'));
    EXPECT_TRUE(isNumber(U'٣'));
    EXPECT_FALSE(isLetter(U'-'));
    EXPECT_FALSE(isNumber(U' '));
    // The dotted capital becomes "i" plus a combining dot, so lowercasing can lengthen a text.
    EXPECT_EQ(lowercased("ÄBC İ"), "äbc i̇");
    // Folding is for comparison and goes further than lowercasing, which would keep the "ß".
    EXPECT_EQ(caseFolded("Straße"), "strasse");
    // The no-break space at the end has to go too, although it is not ASCII.
    EXPECT_EQ(trimmedWhitespace(" \t\n name \u00a0"), "name");
    // A byte that is not valid UTF-8 turns into the replacement character and is not dropped.
    EXPECT_EQ(codePoints("a\xff").back(), U'\uFFFD');
}

TEST(SystemLogTest, HandlerReceivesEntries) {
    std::vector<SystemLogEntry> entries;
    setSystemLogHandler([&](const SystemLogEntry& e) { entries.push_back(e); });
    systemLog("com.halvorn.Corvane", "Store", LogLevel::warning, "unreadable");
    // The handler refers to the local vector, so it must be removed before the test ends.
    setSystemLogHandler(nullptr);
    // ASSERT and not EXPECT, because the lines below index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "Store");
    EXPECT_EQ(entries[0].message, "unreadable");
}

TEST(ToolsTest, OverridesAndRunsWithoutAShell) {
    // echo prints its arguments, which shows exactly what the started program received.
    setToolOverride("/usr/sbin/diskutil", "/bin/echo");
    EXPECT_EQ(toolPath("/usr/sbin/diskutil"), fs::path("/bin/echo"));
    const ProcessResult echoed = runProcess(toolPath("/usr/sbin/diskutil"), {"a b", "$HOME;", "-n"});
    EXPECT_EQ(echoed.exitStatus, 0);
    // "$HOME;" comes back unexpanded and "a b" stays one argument, as no shell touched them. "-n"
    // is printed because it follows ordinary arguments.
    EXPECT_EQ(echoed.standardOutput, "a b $HOME; -n\n");
    // An empty path ends the override.
    setToolOverride("/usr/sbin/diskutil", {});
    EXPECT_NE(toolPath("/usr/sbin/diskutil"), fs::path("/bin/echo"));
    EXPECT_EQ(toolPath("/usr/bin/ssh"), fs::path("/usr/bin/ssh"));

    const ProcessResult failed = runProcess("/bin/sh", {"-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_EQ(failed.standardError, "oops\n");
    // A program that can't be started is an exception, unlike one that runs and fails, which
    // reports its exit status.
    EXPECT_THROW(runProcess("/no/such/program", {}), FileError);
}

// A child fills a pipe and then waits for it to be read. When poll fails,
// both pipes must still be read to the end, or the child would be left
// waiting (or be killed by closing its pipes) with its output lost.
TEST(ToolsTest, AFailingPollStillReadsBothPipesToTheEnd) {
    for (const int failure : {ENOMEM, EINVAL}) {
        SCOPED_TRACE(failure);
        // Makes one poll fail with this error, so each round tests a single failure.
        tools_testing::failNextProcessPolls(1, failure);
        // Both amounts exceed a Linux pipe's usual 65,536 bytes, so the child can reach "exit 7"
        // only if each pipe is drained.
        const ProcessResult result =
            runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 7"});
        // Clears the forced failure before the checks, so that none can spill over into a later
        // run.
        tools_testing::failNextProcessPolls(0, 0);
        EXPECT_EQ(result.exitStatus, 7);
        EXPECT_EQ(result.standardOutput, std::string(300000, '\0'));
        EXPECT_EQ(result.standardError, std::string(200000, '\0'));
    }
}

// With SIGCHLD ignored the kernel reaps the child itself and its status is
// lost: that must not read as a clean exit.
TEST(ToolsTest, LostExitStatusIsNotSuccess) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const ProcessResult result = runProcess("/bin/sh", {"-c", "echo oops >&2; exit 3"});
    ::sigaction(SIGCHLD, &previous, nullptr);
    // The real status 3 can't be recovered, so the test asks only that the result is not 0.
    EXPECT_NE(result.exitStatus, 0);
    // Losing the status must not cost the output, which is still read in full.
    EXPECT_EQ(result.standardError, "oops\n");
}

}  // namespace
}  // namespace corvane::platform
