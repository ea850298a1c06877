/*
 * Exercises copies, moves and size queries on real files in a temporary folder, comparing content,
 * modes, times, links and allocated blocks. Small helpers build sparse files and fixed timestamps
 * and turn a thrown FileError into its code, so that a failure can be compared like a value. Full
 * volumes and moves across file systems are simulated through process-wide hooks, which the
 * fixture resets after each test. What a copy wrote is measured as the difference of a running
 * counter, because that counter is never set back.
 */
#include "platform/foundation/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

void writeText(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// Writes `length` bytes of a pattern at `offset`, without touching the rest.
void writeAt(const fs::path& path, std::uint64_t offset, std::uint64_t length, char seed) {
    fs::create_directories(path.parent_path());
    // Without O_TRUNC a second call adds a region to the same file, and the gap between the
    // regions stays a hole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(length, '\0');
    // The period of 251 doesn't divide a block size: byte 4096 gets seed + 80, not seed, so data
    // copied to the wrong block shows up in a comparison.
    for (std::uint64_t i = 0; i < length; ++i) block[i] = static_cast<char>(seed + i % 251);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    ::close(fd);
}

// Sets access and modification time alike. A link gets the time itself, not its target, so this
// works on dangling links too.
void setModificationTime(const fs::path& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat lstatOf(const fs::path& path) {
    struct stat info {};
    // EXPECT rather than ASSERT, because a fatal assertion can't return from a function with a
    // result; on failure the caller gets a zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Gives the code of the FileError that `call` throws, or 0 when it returns normally. Other
// exceptions pass through and fail the test.
int errorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileError& error) {
        return error.code();
    }
    return 0;
}

// Resets the failure hook whatever a test does.
class FileCopyTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well. The hooks are process-wide, so a budget left set would
    // make copies in later tests fail with ENOSPC.
    void TearDown() override {
        file_copy_testing::failCopiesAfterBytes(std::nullopt);
        file_copy_testing::setMovesCrossVolume(false);
    }
    testing::TempDir dir;
};

TEST_F(FileCopyTest, SparseFileKeepsItsHolesAndItsData) {
    // 64 MiB long, 2 MiB of it written: one region inside, one at the very end.
    const fs::path disk = dir.path() / "disk.img";
    writeAt(disk, 10 * kMiB, kMiB, 'a');
    // The region ends at 63 + 1 = 64 MiB, which gives the file its length without a call to set
    // the size.
    writeAt(disk, 63 * kMiB, kMiB, 'q');
    ASSERT_EQ(fs::file_size(disk), 64 * kMiB);

    const std::uint64_t before = file_copy_testing::bytesWritten();
    copyItem(disk, dir.path() / "copy.img");
    const std::uint64_t written = file_copy_testing::bytesWritten() - before;

    const fs::path copy = dir.path() / "copy.img";
    EXPECT_EQ(fs::file_size(copy), 64 * kMiB);
    EXPECT_EQ(readFile(copy), readFile(disk));
    // A clone writes nothing; a copy writes only the two data regions.
    EXPECT_LE(written, 2 * kMiB);
    // The slack of 64 KiB allows for a somewhat different block layout; a copy that filled the
    // holes would exceed it by about 62 MiB.
    EXPECT_LE(allocatedSize(copy), allocatedSize(disk) + 64 * 1024);
    EXPECT_GE(allocatedSize(copy), written);
}

TEST_F(FileCopyTest, FileWithoutHolesAndEmptyFileCopyWhole) {
    // The 17 extra bytes make the file end inside a block, so the tail is covered too.
    writeAt(dir.path() / "full", 0, 3 * kMiB + 17, 'x');
    writeText(dir.path() / "empty", "");
    copyItem(dir.path() / "full", dir.path() / "full copy");
    copyFile(dir.path() / "empty", dir.path() / "empty copy");
    EXPECT_EQ(readFile(dir.path() / "full copy"), readFile(dir.path() / "full"));
    EXPECT_EQ(fs::file_size(dir.path() / "empty copy"), 0u);
}

TEST_F(FileCopyTest, TreeKeepsTimesModesAndLinks) {
    const fs::path from = dir.path() / "VM.bundle";
    writeText(from / "config.json", "{\"name\":\"VM\"}");
    writeText(from / "snapshots" / "one" / "meta.json", "{}");
    ::chmod((from / "config.json").c_str(), 0640);
    ::chmod((from / "snapshots" / "one").c_str(), 0750);
    fs::create_symlink("config.json", from / "relative link");
    // The target doesn't exist, so the copy can succeed only by reading the link's text, not by
    // following it.
    fs::create_symlink(dir.path() / "nowhere", from / "dangling link");
    setModificationTime(from / "config.json", 1'700'000'000, 123'456'789);
    setModificationTime(from / "relative link", 1'600'000'000, 0);
    setModificationTime(from / "snapshots" / "one", 1'500'000'000, 5);
    // The top folder's time is set after its entries exist, since creating an entry changes the
    // folder's modification time.
    setModificationTime(from, 1'400'000'000, 0);

    const fs::path to = dir.path() / "Copy.bundle";
    copyItem(from, to);

    EXPECT_EQ(readFile(to / "config.json"), "{\"name\":\"VM\"}");
    EXPECT_EQ(readFile(to / "snapshots" / "one" / "meta.json"), "{}");
    const struct stat config = lstatOf(to / "config.json");
    EXPECT_EQ(config.st_mode & 07777, 0640u);
    EXPECT_EQ(config.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(config.st_mtim.tv_nsec, 123'456'789);
    const struct stat folder = lstatOf(to / "snapshots" / "one");
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(folder.st_mtim.tv_sec, 1'500'000'000);
    // Holds only because copyTree sets a folder's times after filling it.
    EXPECT_EQ(lstatOf(to).st_mtim.tv_sec, 1'400'000'000);

    ASSERT_TRUE(fs::is_symlink(to / "relative link"));
    EXPECT_EQ(fs::read_symlink(to / "relative link"), "config.json");
    EXPECT_EQ(lstatOf(to / "relative link").st_mtim.tv_sec, 1'600'000'000);
    ASSERT_TRUE(fs::is_symlink(to / "dangling link"));
    EXPECT_EQ(fs::read_symlink(to / "dangling link"), dir.path() / "nowhere");
}

TEST_F(FileCopyTest, LinkAtTheTopIsCopiedAsLinkByCopyItemAndFollowedByCopyFile) {
    writeText(dir.path() / "target", "data");
    fs::create_symlink("target", dir.path() / "link");
    // copyItem looks at the path with lstat and recreates the link; copyFile opens it, which
    // follows the link to the regular file.
    copyItem(dir.path() / "link", dir.path() / "item copy");
    copyFile(dir.path() / "link", dir.path() / "file copy");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "item copy"));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "file copy"));
    EXPECT_EQ(readFile(dir.path() / "file copy"), "data");
}

TEST_F(FileCopyTest, NeverCopiesOntoAnExistingPath) {
    writeText(dir.path() / "source", "new");
    writeText(dir.path() / "folder" / "inside", "new inside");
    struct Case {
        std::string name;
        std::function<void()> existing;
    };
    // The dangling link matters because a check that follows links would call the path free;
    // pathTaken uses lstat and finds the link itself.
    const Case cases[] = {
        {"file", [&] { writeText(dir.path() / "file", "old"); }},
        {"empty folder", [&] { fs::create_directory(dir.path() / "empty folder"); }},
        {"dangling link", [&] { fs::create_symlink("missing", dir.path() / "dangling link"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.existing();
        const fs::path target = dir.path() / c.name;
        const auto before = fs::symlink_status(target).type();
        EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "source", target); }), EEXIST);
        EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "folder", target); }), EEXIST);
        EXPECT_EQ(errorCode([&] { copyFile(dir.path() / "source", target); }), EEXIST);
        // The source must survive this refused move, as the next case uses it again.
        EXPECT_EQ(errorCode([&] { moveItem(dir.path() / "source", target); }), EEXIST);
        EXPECT_EQ(fs::symlink_status(target).type(), before);
    }
    EXPECT_EQ(readFile(dir.path() / "file"), "old");
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty folder"));
    EXPECT_EQ(readFile(dir.path() / "source"), "new");
}

TEST_F(FileCopyTest, FullVolumeHookFailsTheCopyAndLeavesNothing) {
    const fs::path from = dir.path() / "bundle";
    writeAt(from / "a.img", 0, 100 * 1024, 'a');
    writeAt(from / "b.img", 0, 100 * 1024, 'b');
    ::chmod(from.c_str(), 0755);
    // Once copied, this folder has mode 0555, which forbids an ordinary user to remove its
    // entries. If it is copied before the failure, the cleanup has to restore write access first.
    fs::create_directory(from / "read-only");
    writeText(from / "read-only" / "inside", "x");
    ::chmod((from / "read-only").c_str(), 0555);

    // The files need 100 + 100 KiB and one byte, so 150 KiB run out whatever order the folder is
    // listed in. The last grant is cut to what remains, which makes the count below exact.
    file_copy_testing::failCopiesAfterBytes(150 * 1024);
    const std::uint64_t before = file_copy_testing::bytesWritten();
    EXPECT_EQ(errorCode([&] { copyItem(from, dir.path() / "copy"); }), ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "copy"));
    // It stopped at the hook's limit, in the middle of the second file.
    EXPECT_EQ(file_copy_testing::bytesWritten() - before, 150 * 1024u);

    // A single file stops as well, and is removed.
    file_copy_testing::failCopiesAfterBytes(4096);
    EXPECT_EQ(errorCode([&] { copyFile(from / "a.img", dir.path() / "single"); }), ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "single"));

    // The source is untouched and copies work again without the hook.
    file_copy_testing::failCopiesAfterBytes(std::nullopt);
    // Reuses the name of the failed copy, so a leftover there would give EEXIST.
    copyItem(from, dir.path() / "copy");
    EXPECT_EQ(readFile(dir.path() / "copy" / "b.img"), readFile(from / "b.img"));
    EXPECT_EQ(readFile(dir.path() / "copy" / "read-only" / "inside"), "x");
    ::chmod((from / "read-only").c_str(), 0755);
    ::chmod((dir.path() / "copy" / "read-only").c_str(), 0755);
}

TEST_F(FileCopyTest, HookWithRoomEnoughChangesNothing) {
    writeAt(dir.path() / "a", 0, 8192, 'a');
    // Exactly the file's size: the budget falls to 0 with the last byte, but a copy fails only
    // when it asks for more, and by then this one has finished.
    file_copy_testing::failCopiesAfterBytes(8192);
    copyItem(dir.path() / "a", dir.path() / "b");
    EXPECT_EQ(readFile(dir.path() / "b"), readFile(dir.path() / "a"));
    // The budget is spent now: the next byte fails.
    EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "a", dir.path() / "c"); }), ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "c"));
}

TEST_F(FileCopyTest, MissingSourceAndSpecialFilesFailWithoutLeftovers) {
    EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "missing", dir.path() / "copy"); }), ENOENT);
    EXPECT_EQ(errorCode([&] { copyFile(dir.path() / "missing", dir.path() / "copy"); }), ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "copy"));

    writeText(dir.path() / "tree" / "file", "x");
    // copyTree checks the type with lstat before opening anything, so the pipe is refused instead
    // of blocking in open. A sibling copied earlier is removed with the partial tree.
    ASSERT_EQ(::mkfifo((dir.path() / "tree" / "pipe").c_str(), 0600), 0);
    EXPECT_NE(errorCode([&] { copyItem(dir.path() / "tree", dir.path() / "copy"); }), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "copy"));
}

TEST_F(FileCopyTest, AFolderIsNeverCopiedIntoItself) {
    writeText(dir.path() / "VM.bundle" / "disk.img", "data");
    EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "VM.bundle", dir.path() / "VM.bundle" / "copy"); }), EINVAL);
    // The snapshots folder doesn't exist; isWithin resolves the part of the path that does and
    // keeps the rest as written.
    EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "VM.bundle", dir.path() / "VM.bundle/snapshots/x"); }), EINVAL);
    fs::create_symlink(dir.path() / "VM.bundle", dir.path() / "alias");
    // Seen as text this target lies outside the bundle; only resolving the alias shows that it is
    // inside.
    EXPECT_EQ(errorCode([&] { copyItem(dir.path() / "VM.bundle", dir.path() / "alias" / "copy"); }), EINVAL);
    EXPECT_FALSE(fs::exists(dir.path() / "VM.bundle" / "copy"));
    // A sibling whose name starts the same is elsewhere.
    copyItem(dir.path() / "VM.bundle", dir.path() / "VM.bundle copy");
    // Paths are compared component by component, so "VM.bundle copy" doesn't match "VM.bundle" as
    // a string prefix would.
    EXPECT_EQ(readFile(dir.path() / "VM.bundle copy" / "disk.img"), "data");
}

TEST_F(FileCopyTest, MoveRenamesOnOneVolume) {
    writeText(dir.path() / "from" / "file", "content");
    moveItem(dir.path() / "from", dir.path() / "to");
    EXPECT_FALSE(fs::exists(dir.path() / "from"));
    EXPECT_EQ(readFile(dir.path() / "to" / "file"), "content");
    // ENOENT is reported directly: only EXDEV makes moveItem fall back to a copy.
    EXPECT_EQ(errorCode([&] { moveItem(dir.path() / "from", dir.path() / "again"); }), ENOENT);
}

TEST_F(FileCopyTest, MoveAcrossVolumesCopiesThenRemoves) {
    // Makes moveItem skip the rename, so the copy and removal run on a single file system.
    file_copy_testing::setMovesCrossVolume(true);
    const fs::path from = dir.path() / "Export.tmp";
    writeAt(from / "disk.img", 8 * kMiB, kMiB, 'd');
    fs::create_symlink("disk.img", from / "link");
    setModificationTime(from / "disk.img", 1'650'000'000, 0);

    moveItem(from, dir.path() / "Export");
    EXPECT_FALSE(fs::exists(from));
    const fs::path to = dir.path() / "Export";
    EXPECT_EQ(fs::file_size(to / "disk.img"), 9 * kMiB);
    // The file is 8 MiB of hole and 1 MiB of data; less than 2 MiB allocated shows that the hole
    // survived the move.
    EXPECT_LT(allocatedSize(to / "disk.img"), 2 * kMiB);
    EXPECT_EQ(lstatOf(to / "disk.img").st_mtim.tv_sec, 1'650'000'000);
    EXPECT_TRUE(fs::is_symlink(to / "link"));

    // A copy that fails on the way leaves the original whole and nothing at the target.
    writeAt(dir.path() / "again" / "data", 0, 64 * 1024, 'a');
    // 1000 of 65536 bytes fit. The original is removed only after copyItem returns, so the
    // exception leaves it in place.
    file_copy_testing::failCopiesAfterBytes(1000);
    EXPECT_EQ(errorCode([&] { moveItem(dir.path() / "again", dir.path() / "moved"); }), ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "moved"));
    EXPECT_EQ(fs::file_size(dir.path() / "again" / "data"), 64 * 1024u);
    // The small budget is still set, so EEXIST rather than ENOSPC shows that the target is checked
    // before any copying.
    EXPECT_EQ(errorCode([&] { moveItem(dir.path() / "again", to); }), EEXIST);
    EXPECT_TRUE(fs::exists(dir.path() / "again" / "data"));
}

TEST_F(FileCopyTest, AllocatedSizeCountsBlocksOfFilesAndLinks) {
    EXPECT_EQ(allocatedSize(dir.path() / "missing"), 0u);
    writeAt(dir.path() / "tree" / "sparse", 32 * kMiB, kMiB, 's');
    writeAt(dir.path() / "tree" / "sub" / "dense", 0, kMiB, 'd');
    const std::uint64_t sparse = allocatedSize(dir.path() / "tree" / "sparse");
    EXPECT_GE(sparse, kMiB);
    EXPECT_LT(sparse, 2 * kMiB);  // the 32 MiB hole costs nothing
    const std::uint64_t tree = allocatedSize(dir.path() / "tree");
    // Exact equality holds because the folders' own blocks aren't counted.
    EXPECT_EQ(tree, sparse + allocatedSize(dir.path() / "tree" / "sub" / "dense"));
}

TEST_F(FileCopyTest, PrivateSizeCountsUnsharedExtents) {
    writeAt(dir.path() / "tree" / "sparse", 32 * kMiB, kMiB, 's');
    writeAt(dir.path() / "tree" / "dense", 0, 2 * kMiB, 'd');
    const std::optional<std::uint64_t> sparse = privateFileSize(dir.path() / "tree" / "sparse");
    if (!sparse) GTEST_SKIP() << "this file system has no extent map";
    EXPECT_EQ(*sparse, kMiB);
    EXPECT_EQ(privateFileSize(dir.path() / "tree" / "dense"), 2 * kMiB);
    EXPECT_EQ(privateSize(dir.path() / "tree"), 3 * kMiB);
    writeText(dir.path() / "tree" / "empty", "");
    // An empty file has no extents, which counts as a known size of 0, not as an unknown one.
    EXPECT_EQ(privateFileSize(dir.path() / "tree" / "empty"), 0u);
    EXPECT_EQ(privateSize(dir.path() / "tree"), 3 * kMiB);

}

TEST_F(FileCopyTest, NoPrivateSizeWithoutARegularFile) {
    EXPECT_EQ(privateFileSize(dir.path() / "missing"), std::nullopt);
    fs::create_directory(dir.path() / "folder");
    // A folder can be opened for reading, so it is the regular-file check on the descriptor that
    // yields none.
    EXPECT_EQ(privateFileSize(dir.path() / "folder"), std::nullopt);
    EXPECT_EQ(privateSize(dir.path() / "missing"), std::nullopt);
    // An empty folder has no regular file that could fail, so the sum is 0, unlike the missing
    // path above.
    EXPECT_EQ(privateSize(dir.path() / "folder"), 0u);
}

}  // namespace
}  // namespace corvane::platform
