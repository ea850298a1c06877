/*
 * Checks RunnerOptions::parse through its results and the exact texts of its refusals, which a
 * helper turns into strings so that one table can hold them. The later tests cover the text an
 * error carries and two helpers that search an argument list. They work on lists in memory,
 * without starting a runner.
 */
#include <gtest/gtest.h>

#include "runner/process/runner_error.h"
#include "runner/process/runner_options.h"

namespace corvane::runner {
namespace {

// Upper case, because UUID::string() gives its digits that way and the tests compare with it.
const std::string kID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Returns the error's text, or "(parsed)" when nothing was thrown, which matches no expected text
// and so fails the comparison. Another exception type isn't caught here and fails the test.
std::string failure(const std::vector<std::string>& arguments) {
    try {
        RunnerOptions::parse(arguments);
    } catch (const RunnerError& error) {
        EXPECT_EQ(error.kind(), RunnerError::Kind::usage);
        return error.localizedDescription();
    }
    return "(parsed)";
}

TEST(RunnerOptionsParse, ModeWordIsOptionalAndDefaultsHold) {
    const RunnerOptions withWord = RunnerOptions::parse({"run", "--vm-id", kID});
    const RunnerOptions without = RunnerOptions::parse({"--vm-id", kID});
    EXPECT_EQ(withWord, without);
    EXPECT_EQ(without.mode, RunnerOptions::Mode::run);
    EXPECT_EQ(without.vmID.string(), kID);
    EXPECT_TRUE(without.showWindow);
    EXPECT_FALSE(without.recovery);
    EXPECT_FALSE(without.bundlePath);
    EXPECT_FALSE(without.ipswPath);
    // Either case of hexadecimal digits.
    EXPECT_EQ(RunnerOptions::parse({"--vm-id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}).vmID.string(), kID);
}

TEST(RunnerOptionsParse, ShowWindowIsHiddenOnlyByZero) {
    // Only the exact text "0" hides; the empty string still counts as a value, so it isn't
    // reported as missing.
    const std::pair<const char*, bool> cases[] = {{"0", false}, {"1", true}, {"false", true}, {"no", true}, {"", true}};
    for (const auto& [value, shown] : cases)
        EXPECT_EQ(RunnerOptions::parse({"--vm-id", kID, "--show-window", value}).showWindow, shown) << value;
}

TEST(RunnerOptionsParse, OptionsValuesAndStrayWords) {
    // The walk passes "stray" and "--unattended" one at a time, then takes "--recovery" as the
    // path and moves on by two, so that word is never read as an option.
    const RunnerOptions options = RunnerOptions::parse(
        {"install", "stray", "--unattended", "--vm-id", kID, "--bundle-path", "--recovery", "--ipsw", "/a.ipsw",
         "--ipsw", "/b.ipsw"});
    EXPECT_EQ(options.mode, RunnerOptions::Mode::install);
    EXPECT_EQ(options.bundlePath, "--recovery");  // a value is taken unchanged
    EXPECT_FALSE(options.recovery);
    EXPECT_EQ(options.ipswPath, "/b.ipsw");  // the last one wins
    EXPECT_TRUE(RunnerOptions::parse({"--recovery", "--vm-id", kID}).recovery);
    // Only the first word names the mode, case-sensitively.
    EXPECT_EQ(RunnerOptions::parse({"Install", "--vm-id", kID}).mode, RunnerOptions::Mode::run);
}

TEST(RunnerOptionsParse, UsageErrors) {
    // The install case without "--vm-id" expects the run usage, since that check comes first. In
    // the last case "x" is refused before the walk reaches the bare "--ipsw".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--vm-id"}, "Missing or invalid --vm-id."},
        {{"--vm-id", "not-a-uuid"}, "Missing or invalid --vm-id."},
        {{"--vm-id", kID, "--bundle-path"}, "Missing --bundle-path value."},
        {{"--vm-id", kID, "--show-window"}, "Missing --show-window value."},
        {{"--vm-id", kID, "--ipsw"}, "Missing --ipsw value."},
        {{}, "Usage: CorvaneVMRunner run --vm-id <uuid> [--show-window 0|1] [--recovery]"},
        {{"install", "--ipsw", "/a.ipsw"}, "Usage: CorvaneVMRunner run --vm-id <uuid> [--show-window 0|1] [--recovery]"},
        {{"install", "--vm-id", kID}, "Usage: CorvaneVMRunner install --vm-id <uuid> --ipsw <path>"},
        // The first problem ends the walk.
        {{"--vm-id", "x", "--ipsw"}, "Missing or invalid --vm-id."},
    };
    for (const auto& [arguments, text] : cases) EXPECT_EQ(failure(arguments), text);
}

TEST(RunnerErrorText, DescriptionIsTheMessageAlone) {
    const RunnerError error = RunnerError::usage("Missing --ipsw value.");
    EXPECT_STREQ(error.what(), "Missing --ipsw value.");
    EXPECT_EQ(RunnerError::missingVM("no configuration loaded").localizedDescription(), "no configuration loaded");
}

}  // namespace
}  // namespace corvane::runner

#include "runner/process/runner_controller.h"

namespace corvane::runner {
namespace {

TEST(DispatcherArguments, FlagValuesAndTransferPaths) {
    using V = std::vector<std::string>;
    // The first of two "--mode" flags wins here, unlike in parse, where the last value stays.
    EXPECT_EQ(argumentValue("--mode", V{"a", "--mode", "disk", "--mode", "memory"}), "disk");
    EXPECT_EQ(argumentValue("--mode", V{"a", "--mode"}), std::nullopt);
    EXPECT_EQ(argumentValue("--mode", V{"a"}), std::nullopt);
    // "X" belongs to the flag before it and isn't a path; the flag at the end, with no value, is
    // left out too.
    EXPECT_EQ(transferPathArguments(V{"/a", "--operation-id", "X", "/b", "--operation-id"}), (V{"/a", "/b"}));
}

}  // namespace
}  // namespace corvane::runner
