#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(FoldersTest, FollowHomeAndSystemRoot) {
    testing::TempHome home;
    EXPECT_EQ(corvaneSupportDirectory(), home.home() / "Library/Application Support/Corvane");
    EXPECT_EQ(systemPath("/Library/Application Support/Corvane"),
              home.systemRoot() / "Library/Application Support/Corvane");
    EXPECT_EQ(systemPath("/private/tmp/corvane-501"), home.systemRoot() / "tmp/corvane-501");
    EXPECT_EQ(systemPath("/etc/resolver"), home.systemRoot() / "etc/resolver");
}

TEST(FilesTest, AtomicWriteReplacesWholeFileAndKeepsMode) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "networks.json";
    writeFileAtomically(file, "first", 0600);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(fileAttributes(file)->mode, 0600u);
    writeFileAtomically(file, "second and longer");
    EXPECT_EQ(readFile(file), "second and longer");
    EXPECT_EQ(fileAttributes(file)->mode, 0600u);
    // No temporary files are left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(FilesTest, ErrorsAreTypedAndSayWhatToDo) {
    testing::TempDir dir;
    try {
        readFile(dir.path() / "missing.json");
        FAIL();
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
    }
    writeFileAtomically(dir.path() / "big", std::string(100, 'x'));
    try {
        readFile(dir.path() / "big", 10);
        FAIL();
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::tooLarge);
    }
    EXPECT_THROW(writeFileAtomically(dir.path() / "no/such/folder/file", "x"), FileError);
    EXPECT_THROW(readFile(dir.path()), FileError);
}

TEST(FilesTest, StandardizedPathResolvesDotsAndTrailingSlash) {
    EXPECT_EQ(standardizedPath("/a/b/../c/./d/"), fs::path("/a/c/d"));
    EXPECT_EQ(standardizedPath("/"), fs::path("/"));
    EXPECT_TRUE(standardizedPath("relative").is_absolute());
}

TEST(LockFileTest, ExcludesOtherOpenFilesAndProcesses) {
    testing::TempDir dir;
    const fs::path lockPath = lockFilePath(dir.path() / "locations.json");
    EXPECT_EQ(lockPath.filename(), "locations.json.lock");
    {
        LockFile held(lockPath);
        EXPECT_EQ(fileAttributes(lockPath)->mode, 0600u);
        EXPECT_EQ(LockFile::tryLock(lockPath), nullptr);

        const pid_t child = fork();
        if (child == 0) _exit(LockFile::tryLock(lockPath) == nullptr ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another process got the lock while it was held";
    }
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
            EXPECT_EQ(error.code(), EDEADLK);
        }
    }
    EXPECT_NO_THROW(LockFile{lockPath}) << "the refusal must not leave the lock marked as held";
    fs::create_directories(dir.path() / "folder.lock");
    try {
        LockFile unusable(dir.path() / "folder.lock");
        FAIL();
    } catch (const LockFileError& error) {
        EXPECT_EQ(error.stage(), LockFileError::Stage::open);
    }
}

TEST(UnicodeTest, CountsGraphemeClustersNotBytes) {
    struct Case {
        std::string text;
        std::size_t graphemes;
    };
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
    EXPECT_EQ(prefixGraphemes("ae\xcc\x81z", 2), "ae\xcc\x81");
    EXPECT_EQ(prefixGraphemes("abc", 5), "abc");
    EXPECT_EQ(graphemeClusters("a\xf0\x9f\x87\xb3\xf0\x9f\x87\xb4").size(), 2u);
}

TEST(UnicodeTest, CategoriesCaseAndTrimming) {
    EXPECT_TRUE(isLetter(U'é'));
    EXPECT_TRUE(isLetter(U'ж'));
    EXPECT_TRUE(isMark(U'\u0301'));
    EXPECT_TRUE(isNumber(U'٣'));
    EXPECT_FALSE(isLetter(U'-'));
    EXPECT_FALSE(isNumber(U' '));
    EXPECT_EQ(lowercased("ÄBC İ"), "äbc i̇");
    EXPECT_EQ(caseFolded("Straße"), "strasse");
    EXPECT_EQ(trimmedWhitespace(" \t\n name \u00a0"), "name");
    EXPECT_EQ(codePoints("a\xff").back(), U'\uFFFD');
}

TEST(SystemLogTest, HandlerReceivesEntries) {
    std::vector<SystemLogEntry> entries;
    setSystemLogHandler([&](const SystemLogEntry& e) { entries.push_back(e); });
    systemLog("com.halvorn.Corvane", "Store", LogLevel::warning, "unreadable");
    setSystemLogHandler(nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "Store");
    EXPECT_EQ(entries[0].message, "unreadable");
}

TEST(ToolsTest, OverridesAndRunsWithoutAShell) {
    setToolOverride("/usr/sbin/diskutil", "/bin/echo");
    EXPECT_EQ(toolPath("/usr/sbin/diskutil"), fs::path("/bin/echo"));
    const ProcessResult echoed = runProcess(toolPath("/usr/sbin/diskutil"), {"a b", "$HOME;", "-n"});
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.standardOutput, "a b $HOME; -n\n");
    setToolOverride("/usr/sbin/diskutil", {});
    EXPECT_NE(toolPath("/usr/sbin/diskutil"), fs::path("/bin/echo"));
    EXPECT_EQ(toolPath("/usr/bin/ssh"), fs::path("/usr/bin/ssh"));

    const ProcessResult failed = runProcess("/bin/sh", {"-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_EQ(failed.standardError, "oops\n");
    EXPECT_THROW(runProcess("/no/such/program", {}), FileError);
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
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "oops\n");
}

}  // namespace
}  // namespace corvane::platform
