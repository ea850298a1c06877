/*
 * Checks replaceItemKeepingBackup on real files in a temporary home. One test walks through three
 * cases in the same folder, so each builds on the files the last one left: a replacement that
 * works, one whose second rename fails, and one whose first rename fails.
 */
#include "platform/foundation/exclusive_rename.h"

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceKeepingBackup, TheOriginalSurvivesUnderOneOfTheTwoNames) {
    corvane::testing::TempHome home;
    const fs::path folder = home.home();
    writeFileAtomically(folder / "disk.asif", "old");
    writeFileAtomically(folder / ".new", "new");
    replaceItemKeepingBackup(folder / "disk.asif", folder / ".new", ".backup");
    EXPECT_EQ(readFile(folder / "disk.asif"), "new");
    EXPECT_EQ(readFile(folder / ".backup"), "old");
    EXPECT_FALSE(fs::exists(folder / ".new"));

    // A replacement that isn't there: the original is renamed back.
    fs::remove(folder / ".backup");
    // With .backup removed, the first rename succeeds and the second fails on the missing .gone,
    // which is what reaches the rename back.
    EXPECT_THROW(replaceItemKeepingBackup(folder / "disk.asif", folder / ".gone", ".backup"),
                 FileError);
    EXPECT_EQ(readFile(folder / "disk.asif"), "new");
    EXPECT_FALSE(fs::exists(folder / ".backup"));

    // A backup name that is taken: nothing moves.
    writeFileAtomically(folder / ".backup", "other");
    writeFileAtomically(folder / ".new", "newer");
    EXPECT_THROW(replaceItemKeepingBackup(folder / "disk.asif", folder / ".new", ".backup"),
                 FileError);
    EXPECT_EQ(readFile(folder / "disk.asif"), "new");
    EXPECT_EQ(readFile(folder / ".backup"), "other");
}

}  // namespace
}  // namespace corvane::platform
