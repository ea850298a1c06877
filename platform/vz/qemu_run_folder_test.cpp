// The run folders of qemu runs: what a start writes into its own, and which
// folders of others its sweep removes (only those of an owner that is
// provably gone) and which it keeps.
#include "platform/vz/qemu_run_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/foundation/process_info.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/qemu_test_support.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using qemu_testing::bootID;
using qemu_testing::goneProcess;
using qemu_testing::ownerRecord;

class RunFolderTest : public ::testing::Test {
protected:
    // A folder as a run left it: private, with an export's socket file and,
    // when given, the record of its owner.
    fs::path plant(const std::string& name, const std::optional<std::string>& record)
    {
        const fs::path folder = parent() / name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "disk0.sock") << "";
        if (record) std::ofstream(folder / "owner") << *record;
        return folder;
    }
    fs::path parent() const { return folder_.path(); }
    long long ownStart() const { return platform::processStartTicks(::getpid()).value(); }

    corvane::testing::TempDir folder_;
};

TEST_F(RunFolderTest, TheSweepRemovesOnlyFoldersWhoseOwnerIsProvablyGone)
{
    const auto [gone, goneStart] = goneProcess();
    const std::string boot = bootID();
    ASSERT_FALSE(boot.empty());
    const std::string dead = ownerRecord(boot, gone, goneStart);
    struct Case {
        const char* why;
        std::string name;
        std::optional<std::string> record;
        bool swept;
    };
    const std::vector<Case> cases = {
        {"its owner exited", "corvane-qemu-Gone01", dead, true},
        {"its owner's pid runs another process", "corvane-qemu-Reused", ownerRecord(boot, ::getpid(), ownStart() + 1), true},
        {"its owner ran in another boot", "corvane-qemu-Boot02", ownerRecord("00000000-0000-4000-8000-000000000000", ::getpid(), ownStart()), true},
        {"its owner runs (this process)", "corvane-qemu-Live01", ownerRecord(boot, ::getpid(), ownStart()), false},
        {"no record (its owner may be writing it)", "corvane-qemu-NoRec1", std::nullopt, false},
        {"a record cut short", "corvane-qemu-Short1", dead.substr(0, dead.size() - 1), false},
        {"a record without its start", "corvane-qemu-NoStrt", "boot " + boot + "\npid " + std::to_string(gone) + "\n", false},
        {"a record of a pid that isn't one", "corvane-qemu-BadPid", ownerRecord(boot, 0, goneStart), false},
        {"a name one letter short", "corvane-qemu-Gone2", dead, false},
        {"a name one letter long", "corvane-qemu-Gone003", dead, false},
        {"a name of another kind", "corvane-qemx-Gone04", dead, false},
        {"a name with a dot", "corvane-qemu-Go.e05", dead, false},
    };
    for (const auto& c : cases) plant(c.name, c.record);
    // A link of the naming to a dead owner's folder elsewhere, and a file.
    const fs::path elsewhere = plant("elsewhere", dead);
    fs::create_directory_symlink(elsewhere, parent() / "corvane-qemu-Link01");
    std::ofstream(parent() / "corvane-qemu-File01") << dead;

    std::size_t expected = 0;
    for (const auto& c : cases) expected += c.swept ? 1 : 0;
    EXPECT_EQ(sweepAbandonedQEMURunFolders(parent()), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(parent() / c.name), !c.swept) << c.why;
    EXPECT_TRUE(fs::is_symlink(parent() / "corvane-qemu-Link01"));
    EXPECT_TRUE(fs::exists(elsewhere / "disk0.sock")) << "a link was followed";
    EXPECT_TRUE(fs::is_regular_file(parent() / "corvane-qemu-File01"));
    // Nothing more goes the second time.
    EXPECT_EQ(sweepAbandonedQEMURunFolders(parent()), 0u);
}

TEST_F(RunFolderTest, AnotherUsersFolderIsKept)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
    const auto [gone, start] = goneProcess();
    const fs::path folder = plant("corvane-qemu-Other1", ownerRecord(bootID(), gone, start));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(sweepAbandonedQEMURunFolders(parent()), 0u);
    EXPECT_TRUE(fs::exists(folder / "disk0.sock"));
}

// A new run folder is private, names this process as its owner, and is
// kept by the sweep of the next start; the sweep ran before it was made.
TEST_F(RunFolderTest, ANewFolderRecordsItsOwnerAfterTheSweep)
{
    const auto [gone, start] = goneProcess();
    const fs::path abandoned = plant("corvane-qemu-Gone01", ownerRecord(bootID(), gone, start));
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", parent().c_str(), 1);
    const fs::path made = makeQEMURunFolder();
    if (kept) ::setenv("TMPDIR", kept->c_str(), 1); else ::unsetenv("TMPDIR");

    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(made.parent_path(), parent());
    EXPECT_EQ(made.filename().string().rfind("corvane-qemu-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(qemu_testing::readText(made / "owner") + "\n", ownerRecord(bootID(), ::getpid(), ownStart()));
    EXPECT_EQ(sweepAbandonedQEMURunFolders(parent()), 0u);
    EXPECT_TRUE(fs::exists(made));
}

}  // namespace
}  // namespace corvane::vz
