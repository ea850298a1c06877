/*
 * Checks log sources, tail reading and the viewer's text helpers against fixed examples. The
 * reading tests write real files under HOME and pass them to readLogSnapshot, so the size limit,
 * the splitting and the file's date are exercised together. The other tests work on values in
 * memory. HOME must be set before a test runs, since the paths are built from it.
 */
#include "app/shell/log_viewer.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/folders.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Opened as binary so the bytes reach the disk unchanged. The stream is a temporary that is closed
// at the end of its statement, so the file is complete before the path is returned.
fs::path writeFile(const std::string& name, const std::string& bytes)
{
    const auto file = fs::path(std::getenv("HOME")) / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// Parsed during static initialisation; the text has to be a valid UUID, because the result is
// dereferenced unchecked.
const UUID kVM = *UUID::parse("5A0C1F0E-2B3D-4C5E-8F90-1A2B3C4D5E6F");

TEST(LogSource, TitlesFilesAndJSON)
{
    struct Case {
        LogSource source;
        std::string title, file, json;
    };
    const Case cases[] = {
        {LogSource::gui(), "App Log", "CorvaneGUI.log", R"({"gui":{}})"},
        {LogSource::service(), "Service Log", "CorvaneService.log", R"({"service":{}})"},
        {LogSource::runner(kVM), "Runner Log", "5A0C1F0E-2B3D-4C5E-8F90-1A2B3C4D5E6F-runner.log",
         R"({"runner":{"_0":"5A0C1F0E-2B3D-4C5E-8F90-1A2B3C4D5E6F"}})"},
    };
    // Each row is checked in both directions: the source prints the JSON, and the JSON reads back
    // as an equal source.
    for (const auto& c : cases) {
        EXPECT_EQ(c.source.title(), c.title);
        EXPECT_EQ(c.source.fileName(), c.file);
        EXPECT_EQ(c.source.fileURL(), platform::homeDirectory() / "Library/Application Support/Corvane/logs" / c.file);
        EXPECT_EQ(c.source.json(), c.json);
        EXPECT_EQ(LogSource::fromJSON(c.json), c.source);
    }
    // A UUID in lower case must name the same VM as the upper-case form that json writes.
    EXPECT_EQ(LogSource::fromJSON(R"({"runner":{"_0":"5a0c1f0e-2b3d-4c5e-8f90-1a2b3c4d5e6f"}})"),
              LogSource::runner(kVM));
    EXPECT_NE(LogSource::runner(kVM), LogSource::service());
}

TEST(LogSource, AnObjectNamingNoCaseOrTwoFailsWithTheSentence)
{
    // No known case, an unknown one, and two known ones: the counts are 0, 0 and 2, and just 1 is
    // accepted.
    for (const char* text : {R"({})", R"({"other":{}})", R"({"gui":{},"service":{}})"}) {
        try {
            (void)LogSource::fromJSON(text);
            // Reached only when fromJSON returns. The text is printed because the loop tries
            // several.
            ADD_FAILURE() << text;
        } catch (const LogSourceDecodingError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // These name one case or aren't an object at all, so they end in the other exception type. The
    // two types share no base below std::exception, and neither handler could catch the other's.
    EXPECT_THROW((void)LogSource::fromJSON(R"({"runner":{"_0":"not a uuid"}})"), std::invalid_argument);
    EXPECT_THROW((void)LogSource::fromJSON("[1]"), std::invalid_argument);
}

TEST(LogSnapshot, SplitsAtEveryLineFeed)
{
    // In the last row the space after \xff ends the hex escape; a hex digit there would be read as
    // part of it. The single bad byte becomes the three bytes of U+FFFD.
    const std::pair<std::string, Lines> cases[] = {
        {"", {""}},
        {"a\nb\n", {"a", "b", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"bad \xff byte", {"bad \xEF\xBF\xBD byte"}},
    };
    for (const auto& [bytes, lines] : cases) {
        const auto snapshot = readLogSnapshot(writeFile("split.log", bytes));
        EXPECT_EQ(snapshot.lines, lines);
        EXPECT_FALSE(snapshot.missing);
        EXPECT_TRUE(snapshot.modified);
    }
}

// Tries both sides of the limit, since one byte decides whether the first line counts as cut.
TEST(LogSnapshot, ReadsOnlyTheLast512KiBAndDropsThePartialFirstLine)
{
    // Exactly 524,288 bytes: read whole, first line kept.
    std::string whole = "first\n" + std::string(kLogTailBytes - 6 - 5, 'x') + "\nlast";
    // "first\n" takes 6 bytes and "\nlast" 5, so 524277 x's bring the total to 524288.
    ASSERT_EQ(whole.size(), kLogTailBytes);
    auto snapshot = readLogSnapshot(writeFile("whole.log", whole));
    ASSERT_EQ(snapshot.lines.size(), 3u);
    EXPECT_EQ(snapshot.lines.front(), "first");
    // One byte more: reading starts at the second byte and the first line goes.
    snapshot = readLogSnapshot(writeFile("tail.log", "f" + whole));
    // The added "f" is the byte left out. The read starts at "first", and that line is dropped
    // although it happens to be complete, because the reader knows only that it began past the
    // start.
    ASSERT_EQ(snapshot.lines.size(), 2u);
    EXPECT_EQ(snapshot.lines.back(), "last");
    EXPECT_EQ(snapshot.lines.front().size(), kLogTailBytes - 6 - 5);
    // A tail without any line feed stays whole.
    snapshot = readLogSnapshot(writeFile("long.log", std::string(kLogTailBytes + 10, 'y')));
    // The file has 524298 bytes, so reading starts at 10 and finds no line feed to cut at.
    ASSERT_EQ(snapshot.lines.size(), 1u);
    EXPECT_EQ(snapshot.lines[0].size(), kLogTailBytes);
}

TEST(LogSnapshot, MissingAndUnreadableFiles)
{
    // A missing file returns before any reading, so there isn't even the one empty line that an
    // empty file gives.
    auto snapshot = readLogSnapshot(fs::path(std::getenv("HOME")) / "absent.log");
    EXPECT_TRUE(snapshot.missing);
    EXPECT_TRUE(snapshot.lines.empty());
    EXPECT_FALSE(snapshot.modified);
    // A folder opens but can't be read: no lines, not missing.
    const auto folder = fs::path(std::getenv("HOME")) / "folder.log";
    fs::create_directories(folder);
    snapshot = readLogSnapshot(folder);
    // stat succeeds on a folder, which is why the date is set and the missing flag is not.
    EXPECT_FALSE(snapshot.missing);
    EXPECT_TRUE(snapshot.modified);
}

TEST(LogViewer, FilterTrimsAndIgnoresCase)
{
    const Lines lines{"an error here", "[ERROR] x", "[Error] y", "fine", ""};
    EXPECT_EQ(visibleLogLines(lines, "  Error\t"), (Lines{"an error here", "[ERROR] x", "[Error] y"}));
    // A filter of blanks alone counts as no filter, so the empty line stays in the result as well.
    EXPECT_EQ(visibleLogLines(lines, "   "), lines);
    EXPECT_EQ(visibleLogLines(lines, ""), lines);
}

TEST(LogViewer, LineColours)
{
    using C = ui::NamedColour;
    // "Errors" and "[ERROR] x" show that case and surrounding text don't matter, and "warn and
    // error" that red wins over orange.
    const std::pair<std::string, C> cases[] = {
        {"Errors", C::systemRed},       {"[ERROR] x", C::systemRed}, {"FAILED", C::systemRed},
        {"WARNING", C::systemOrange},   {"warn and error", C::systemRed}, {"all good", C::label},
    };
    for (const auto& [line, colour] : cases) EXPECT_EQ(logLineColour(line), colour) << line;
}

TEST(LogViewer, Texts)
{
    EXPECT_EQ(missingLogPlaceholder(LogSource::service()),
              "CorvaneService.log hasn't been created yet. It appears once the service log writes its first entry.");
    // The title is lower-cased within the sentence, but the file name keeps its capitals.
    EXPECT_EQ(missingLogPlaceholder(LogSource::runner(kVM)),
              "5A0C1F0E-2B3D-4C5E-8F90-1A2B3C4D5E6F-runner.log hasn't been created yet. It appears once the runner "
              "log writes its first entry.");
    EXPECT_EQ(logLineCountText(1), "1 line");
    EXPECT_EQ(logLineCountText(0), "0 lines");
    EXPECT_EQ(logLineCountText(250), "250 lines");
    EXPECT_EQ(joinedLogLines({"a", "b"}), "a\nb");
    EXPECT_EQ(joinedLogLines({}), "");
}

TEST(LogViewer, AnUnchangedReadAssignsNothing)
{
    LogViewerState state;
    EXPECT_FALSE(state.apply({}));  // nothing read yet, nothing missing
    // The braces fill the snapshot in the order lines, missing flag, date; reordering its fields
    // would change these calls.
    EXPECT_TRUE(state.apply({{"a"}, false, Date::fromMillisecondsSince1970(1000)}));
    // Same date and count, other text: not shown again.
    EXPECT_FALSE(state.apply({{"b"}, false, Date::fromMillisecondsSince1970(1000)}));
    EXPECT_EQ(state.lines, Lines{"a"});
    // A file that disappears must be applied: the flag, the date and the count all differ from the
    // state held.
    EXPECT_TRUE(state.apply({{}, true, std::nullopt}));
    EXPECT_TRUE(state.fileMissing);
}

}  // namespace
}  // namespace corvane::app
