/*
 * Runs the pasteboard against real files in temporary folders, checking the count, the order of
 * types and the stored bytes through the public calls. One test follows a whole copy and then a
 * clear made through a second object; the other checks that a type's text can't disturb the
 * folder's layout.
 */
#include "platform/pasteboard/session_pasteboard.h"

#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"

namespace corvane::pasteboard {
namespace {

TEST(SessionPasteboard, ACopyOfSeveralTypesIsOneChangeAndKeepsTheirOrder)
{
    testing::TempHome home;
    auto board = SessionPasteboard::general();
    EXPECT_EQ(board.folder(), home.home() / ".corvane/pasteboard/general");
    // Nothing has been written yet, so this is the answer for a folder that doesn't exist.
    EXPECT_EQ(board.changeCount(), 0);
    EXPECT_TRUE(board.types().empty());

    board.clearContents();
    board.setData("public.utf8-plain-text", "hello");
    // The length is given because the data ends in a NUL byte, which a plain literal conversion
    // would cut off.
    board.setData("public.png", std::string("\x89PNG\0", 5));
    EXPECT_EQ(board.changeCount(), 1);
    EXPECT_EQ(board.types(), (std::vector<std::string>{"public.utf8-plain-text", "public.png"}));
    EXPECT_EQ(board.data("public.png"), std::string("\x89PNG\0", 5));
    EXPECT_EQ(board.data("public.tiff"), std::nullopt);

    // A second process (another object over the same folder) sees the same board.
    SessionPasteboard other(board.folder());
    EXPECT_EQ(other.data("public.utf8-plain-text"), "hello");
    other.clearContents();
    EXPECT_EQ(board.changeCount(), 2);
    EXPECT_EQ(board.data("public.utf8-plain-text"), std::nullopt);
    EXPECT_TRUE(board.types().empty());
}

TEST(SessionPasteboard, AnyTypeTextIsStoredUnderItsPercentEncoding)
{
    testing::TempDir folder;
    SessionPasteboard board(folder.path());
    // The slashes would name other folders and the line feed would split the list entry if they
    // weren't encoded; the "%" must be encoded too for decoding to give the same text back.
    const std::string odd = "../x/y z\n%";
    board.setData(odd, "data");
    EXPECT_EQ(SessionPasteboard::fileNameForType(odd), "..%2Fx%2Fy%20z%0A%25");
    EXPECT_EQ(SessionPasteboard::fileNameForType(".."), "%2E%2E");
    EXPECT_EQ(board.types(), std::vector<std::string>{odd});
    EXPECT_EQ(board.data(odd), "data");
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "data" / "..%2Fx%2Fy%20z%0A%25"));
}

}  // namespace
}  // namespace corvane::pasteboard
