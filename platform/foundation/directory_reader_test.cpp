/*
 * Reads real temporary folders and compares the reader's items with what was written there or with
 * a separate lstat. It also covers a folder that can't be opened, a forced read failure, and the
 * case-insensitive comparison from unicode.h.
 */
#include "platform/foundation/directory_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/foundation/unicode.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Gathers batches until an empty one marks the end. Keying by name frees the tests from the order
// in which the file system lists entries.
std::map<std::string, DirectoryItem> readAll(const fs::path& folder)
{
    auto reader = DirectoryReader::open(folder);
    EXPECT_TRUE(reader.has_value());
    std::map<std::string, DirectoryItem> items;
    // EXPECT_TRUE records a failure but goes on, so the reader still has to be checked before it
    // is used.
    if (!reader) return items;
    for (;;) {
        auto batch = reader->nextBatch();
        EXPECT_TRUE(batch.has_value());
        if (!batch || batch->empty()) break;
        for (auto& item : *batch) items[item.name] = item;
    }
    return items;
}

// How many blocks a file takes depends on the file system, so the expected figure is measured
// rather than written down.
std::int64_t blocksOf(const fs::path& file)
{
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

TEST(DirectoryReader, GivesEachItemsTypeAndSizesWithoutFollowingLinks)
{
    corvane::testing::TempDir dir;
    { std::ofstream(dir.path() / "data") << std::string(10000, 'x'); }
    fs::create_directory(dir.path() / "inner");
    fs::create_symlink(dir.path() / "data", dir.path() / "link");
    { std::ofstream(dir.path() / ".hidden") << "abc"; }

    const auto items = readAll(dir.path());
    ASSERT_EQ(items.size(), 4u);
    const DirectoryItem& data = items.at("data");
    EXPECT_EQ(data.type, DirectoryItem::Type::regularFile);
    EXPECT_EQ(data.apparentBytes, 10000);
    EXPECT_EQ(data.allocatedBytes, blocksOf(dir.path() / "data"));
    // Private bytes are absent where the file system can't report extents, so they are checked
    // only when given.
    if (data.privateBytes) {
        EXPECT_LE(*data.privateBytes, data.allocatedBytes + 4096);
    }
    EXPECT_EQ(items.at("inner").type, DirectoryItem::Type::directory);
    EXPECT_EQ(items.at("link").type, DirectoryItem::Type::other);
    // lstat gives a link the length of its target path as size; the reader must leave it at 0.
    EXPECT_EQ(items.at("link").apparentBytes, 0);
    EXPECT_EQ(items.at(".hidden").apparentBytes, 3);
}

TEST(DirectoryReader, ASparseFileCountsItsLengthAndOnlyTheBlocksItHolds)
{
    corvane::testing::TempDir dir;
    const fs::path disk = dir.path() / "disk.img";
    {
        const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Growing the file this way sets its length to 1 GiB without writing data, and the 64 KiB
        // written at 1 MiB are then its only content.
        ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
        const std::string block(65536, 'd');
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), static_cast<ssize_t>(block.size()));
        ::fsync(fd);
        ::close(fd);
    }
    const auto items = readAll(dir.path());
    const DirectoryItem& item = items.at("disk.img");
    EXPECT_EQ(item.apparentBytes, 1ll << 30);
    EXPECT_EQ(item.allocatedBytes, blocksOf(disk));
    // 16 MiB is far below the 1 GiB length yet leaves the file system room to allocate more than
    // the 64 KiB written.
    EXPECT_LT(item.allocatedBytes, 1ll << 24);
    EXPECT_GE(item.allocatedBytes, 65536);
}

TEST(DirectoryReader, AFolderThatCantBeOpenedOrAFailingReadIsTold)
{
    corvane::testing::TempDir dir;
    EXPECT_FALSE(DirectoryReader::open(dir.path() / "missing").has_value());
    { std::ofstream(dir.path() / "file") << "x"; }
    EXPECT_FALSE(DirectoryReader::open(dir.path() / "file").has_value());

    auto reader = DirectoryReader::open(dir.path());
    ASSERT_TRUE(reader.has_value());
    directory_reader_testing::setBulkReadsFail(true);
    EXPECT_FALSE(reader->nextBatch().has_value());
    // The switch is process-wide, so leaving it on would fail later reads in other tests too.
    directory_reader_testing::setBulkReadsFail(false);
    // The forced failure returns before getdents64 runs, so the read position hasn't moved and the
    // same reader still finds the one file.
    const auto batch = reader->nextBatch();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->size(), 1u);
}

// Only the sign of the result is compared. "alpha" before "Zeta" shows that an upper-case letter
// doesn't sort ahead of lower case, as it would by byte value.
TEST(LocalizedCaseInsensitiveCompare, IgnoresCaseButNotLetters)
{
    EXPECT_EQ(localizedCaseInsensitiveCompare("alpha", "ALPHA"), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("alpha", "Zeta"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("zeta", "Alpha"), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("bad", "notes"), 0);
}

}  // namespace
}  // namespace corvane::platform
