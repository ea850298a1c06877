/*
 * Runs the whole self-test twice, once undisturbed and once with the first merge made to fail, and
 * compares the report lines by text and position. Adding, renaming or reordering a check therefore
 * means changing the expected lines here too.
 */
#include "service/library/self_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Lists the entries of the temporary folder whose names start with the self-test's prefix; rfind
// with position 0 matches at the beginning only.
std::vector<std::string> selfTestFolders() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("corvane-selftest-", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

TEST(SelfTestTest, EveryCheckPassesInOrderAndNoWorkFolderIsLeft) {
    testing::TempHome home;
    // Taken before the run, so folders left there by something else don't fail the comparison at
    // the end.
    const auto before = selfTestFolders();
    const auto result = runSelfTest();
    const std::vector<std::string> expected{
        "[PASS] merge applies the user's changed field",
        "[PASS] merge preserves the concurrent USB write",
        "[PASS] returned merged matches on-disk",
        "[PASS] untouched field keeps the concurrent value",
        "[PASS] touched field takes the edited value",
        "[PASS] overlap: identical path",
        "[PASS] overlap: nested child",
        "[PASS] overlap: parent of existing",
        "[PASS] overlap: sibling is allowed",
        "[PASS] overlap: unrelated is allowed",
        "[PASS] bundleName is the sanitized name",
        "[PASS] bundleName ends in .corvane",
        "[PASS] bundleName carries no id fragment",
        "[PASS] jsonEqual: equal dicts",
        "[PASS] jsonEqual: differing dicts",
        "[PASS] jsonEqual: nil vs value",
        "[PASS] config round-trips audioOutputDevice",
        "[PASS] config round-trips secureBoot",
        "[PASS] legacy audioDevice key maps to audioOutputDevice",
        "",
        "All self-tests passed.",
    };
    EXPECT_EQ(result.lines, expected);
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(selfTestFolders(), before);
}

TEST(SelfTestTest, AFailingMergeIsOneFailedCheckAndTheLaterGroupsStillRun) {
    testing::TempHome home;
    // An empty array is valid JSON but no configuration object, so the merge throws.
    const auto result = runSelfTest([](const fs::path& file) { platform::writeFileAtomically(file, "[]"); });
    EXPECT_FALSE(result.passed);
    // The first group gives one line in place of its three, and the others give 2, 5, 3, 3 and 3:
    // 17 checks, then the empty line and the verdict.
    ASSERT_EQ(result.lines.size(), 19u);
    EXPECT_EQ(result.lines[0], "[FAIL] merge round-trip threw: Invalid control service request.");
    EXPECT_EQ(result.lines[1], "[PASS] untouched field keeps the concurrent value");
    EXPECT_EQ(result.lines[17], "");
    EXPECT_EQ(result.lines[18], "1 failure(s).");
}

}  // namespace
}  // namespace corvane::service
