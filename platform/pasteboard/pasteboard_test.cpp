#include "platform/pasteboard/pasteboard.h"

#include <gtest/gtest.h>

namespace corvane::pasteboard {
namespace {

TEST(Pasteboard, TypesStringClearAndChangeCount)
{
    auto& board = Pasteboard::general();
    board.clearContents();
    const auto start = board.changeCount();
    EXPECT_EQ(board.data(PasteboardType::png), std::nullopt);
    EXPECT_EQ(board.string(), std::nullopt);
    board.setData(PasteboardType::png, std::string("\x89PNG", 4));
    board.setData(PasteboardType::rtf, "{\\rtf1}");
    board.setString("caf\xC3\xA9");
    EXPECT_EQ(board.data(PasteboardType::png), std::string("\x89PNG", 4));
    EXPECT_EQ(board.data(PasteboardType::tiff), std::nullopt);
    EXPECT_EQ(board.data(PasteboardType::rtf), "{\\rtf1}");
    EXPECT_EQ(board.string(), "caf\xC3\xA9");
    EXPECT_EQ(board.changeCount(), start + 3);
    board.clearContents();
    EXPECT_EQ(board.data(PasteboardType::png), std::nullopt);
    EXPECT_EQ(board.string(), std::nullopt);
    EXPECT_EQ(board.changeCount(), start + 4);
}

TEST(Pasteboard, ActiveApplicationFlag)
{
    EXPECT_TRUE(isApplicationActive());
    setApplicationActive(false);
    EXPECT_FALSE(isApplicationActive());
    setApplicationActive(true);
    EXPECT_TRUE(isApplicationActive());
}

}  // namespace
}  // namespace corvane::pasteboard
