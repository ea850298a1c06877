// The built `corvane-pasteboard`, playing another application of the session,
// against the pasteboard this process sees.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/process_run.h"
#include "platform/pasteboard/session_pasteboard.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::pasteboard {
namespace {

// Runs the built tool to its end with the given arguments, allowing 20 seconds, and hands back its
// exit status and both output streams for the tests to check.
platform::ProcessOutcome tool(const std::vector<std::string>& arguments)
{
    platform::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(20000);
    return platform::runProcess(
        corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/corvane-pasteboard", arguments, options);
}

TEST(PasteboardTool, ACopyIsOneChangeThatThisProcessSeesInTheGivenOrder)
{
    testing::TempHome home;
    const auto text = home.home() / "text.txt";
    const auto image = home.home() / "image.png";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool opens it.
    std::ofstream(text, std::ios::binary) << "hello\n";
    // The length is given because the data holds a zero byte, where a plain literal would be cut
    // to four bytes.
    std::ofstream(image, std::ios::binary) << std::string("\x89PNG\0\r\n", 7);

    const auto copy = tool({"copy", "public.utf8-plain-text=" + text.string(), "public.png=" + image.string()});
    EXPECT_EQ(copy.exitStatus, 0);
    EXPECT_EQ(copy.standardOutput, "");
    auto board = SessionPasteboard::general();
    // Two items in one copy command still make a single change.
    EXPECT_EQ(board.changeCount(), 1);
    EXPECT_EQ(board.types(), (std::vector<std::string>{"public.utf8-plain-text", "public.png"}));
    EXPECT_EQ(board.data("public.png"), std::string("\x89PNG\0\r\n", 7));

    EXPECT_EQ(tool({"types"}).standardOutput, "public.utf8-plain-text\npublic.png\n");
    EXPECT_EQ(tool({"count"}).standardOutput, "1\n");
    // The newline is the file's own; get adds nothing to the stored bytes.
    EXPECT_EQ(tool({"get", "public.utf8-plain-text"}).standardOutput, "hello\n");
}

TEST(PasteboardTool, WhatThisProcessCopiesTheToolReadsAndClears)
{
    testing::TempHome home;
    auto board = SessionPasteboard::general();
    board.clearContents();
    // A name with spaces and a value with a zero byte show that neither is split or cut on the way
    // to the tool.
    board.setData("com.example.type with spaces", std::string("a\0b", 3));
    const auto got = tool({"get", "com.example.type with spaces"});
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.standardOutput, std::string("a\0b", 3));

    // An absent type gives status 1 with both streams empty, so a script can tell it from a
    // malformed command, which writes to standard error.
    const auto missing = tool({"get", "public.tiff"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardOutput, "");
    EXPECT_EQ(missing.standardError, "");

    EXPECT_EQ(tool({"clear"}).exitStatus, 0);
    // Three operations came before this, a clear, a write and the tool's clear, yet the count is
    // 2: unlike Pasteboard's, it does not grow with every call.
    EXPECT_EQ(board.changeCount(), 2);
    EXPECT_TRUE(board.types().empty());
    EXPECT_EQ(tool({"types"}).standardOutput, "");
}

TEST(PasteboardTool, AMalformedItemOrVerbChangesNothingAndSaysSoOnStandardError)
{
    testing::TempHome home;
    const auto bad = tool({"copy", "no-equals-sign"});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_EQ(bad.standardError, "Give each item as <type>=<file>, not \"no-equals-sign\".\n");
    // The path lies in the test's home, where no such file was made.
    const auto unreadable = tool({"copy", "public.png=" + (home.home() / "absent.png").string()});
    EXPECT_EQ(unreadable.exitStatus, 1);
    EXPECT_FALSE(unreadable.standardError.empty());
    // Only the shape is fixed here: a message of exactly one line, whatever its words.
    EXPECT_EQ(std::count(unreadable.standardError.begin(), unreadable.standardError.end(), '\n'), 1);
    // Both failed copies left the count at zero, so an item is refused before anything is cleared
    // or written.
    EXPECT_EQ(SessionPasteboard::general().changeCount(), 0);

    // An unknown verb gets the usage line on standard error and the same status 1.
    const auto usage = tool({"paste"});
    EXPECT_EQ(usage.exitStatus, 1);
    EXPECT_EQ(usage.standardError, "usage: corvane-pasteboard copy <type>=<file>... | get <type> | types | count | clear\n");
}

}  // namespace
}  // namespace corvane::pasteboard
