/*
 * Runs trashItem against real files under a temporary home and checks the results on disk. One
 * test follows two items of the same name into the trash, the other provokes an injected error and
 * a real one.
 */
#include "platform/foundation/trash.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed by the time this returns.
void touch(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

TEST(TrashTest, MovesItemsIntoTheHomeTrashWithTheirOrigin) {
    testing::TempHome home;
    const fs::path item = home.home() / "VMs" / "Old VM.bundle";
    touch(item / "config.json", "{}");

    const fs::path trashed = trashItem(item);
    const fs::path trash = home.home() / ".local/share/Trash";
    EXPECT_EQ(trashed, trash / "files" / "Old VM.bundle");
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(readFile(trashed / "config.json"), "{}");
    const std::string info = readFile(trash / "info" / "Old VM.bundle.trashinfo");
    // rfind with position 0 tests for a prefix. The comparison stops after "DeletionDate=" because
    // the time differs from run to run.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (home.home() / "VMs" / "Old%20VM.bundle").string() + "\nDeletionDate=", 0), 0u)
        << info;

    // A second item of the same name gets a name of its own.
    touch(item, "second");
    EXPECT_EQ(trashItem(item), trash / "files" / "Old VM 2.bundle");
    EXPECT_EQ(readFile(trash / "files" / "Old VM 2.bundle"), "second");
    EXPECT_TRUE(fs::exists(trash / "info" / "Old VM 2.bundle.trashinfo"));
}

TEST(TrashTest, FailuresLeaveTheItemInPlace) {
    testing::TempHome home;
    const fs::path item = home.home() / "disk.img";
    touch(item, "data");

    trash_testing::setTrashFailure(EACCES);
    try {
        trashItem(item);
        ADD_FAILURE() << "trashing succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(std::errc::permission_denied));
        EXPECT_EQ(error.localizedDescription(), "\"disk.img\" couldn't be moved to the Trash.");
    }
    // The injected failure is process-wide and is tested before the item is looked at; left set,
    // it would hide the ENOENT expected for the missing item below.
    trash_testing::setTrashFailure(std::nullopt);
    EXPECT_EQ(readFile(item), "data");

    try {
        trashItem(home.home() / "missing");
        ADD_FAILURE() << "trashing a missing item succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(std::errc::no_such_file_or_directory));
    }
}

}  // namespace
}  // namespace corvane::platform
