/*
 * Exercises the process-wide pasteboard first on its in-memory store, then with a recording
 * backend put in and taken out, plus the active-application flag. The tests share one Pasteboard
 * and one flag, so they clear or restore what they touch and measure store counts relative to a
 * starting value.
 */
#include "platform/pasteboard/pasteboard.h"

#include <gtest/gtest.h>

namespace corvane::pasteboard {
namespace {

TEST(Pasteboard, TypesStringClearAndChangeCount)
{
    auto& board = Pasteboard::general();
    board.clearContents();
    // Taken after the clear, as earlier tests in the process may have raised the count already.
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
    // Two setData calls and one setString, each adding one; the clear below makes it four.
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
    // Put back to the default, because the flag outlives this test.
    setApplicationActive(true);
    EXPECT_TRUE(isApplicationActive());
}

// A backend that keeps one string and counts its own changes from 1000.
class RecordingBackend : public PasteboardBackend {
public:
    std::optional<std::string> data(PasteboardType) const override { return std::nullopt; }
    std::optional<std::string> string() const override { return text; }
    void clearContents() override
    {
        text.reset();
        ++changes;
    }
    // Drops the bytes and only counts, so data answers none for every type.
    void setData(PasteboardType, std::string) override { ++changes; }
    void setString(std::string value) override
    {
        text = std::move(value);
        ++changes;
    }
    std::int64_t changeCount() const override { return changes; }

    // Public so that the test can check what reached the backend without going through Pasteboard.
    std::optional<std::string> text;
    std::int64_t changes = 1000;
};

TEST(Pasteboard, InstalledBackendTakesEveryCallAndTheStoreComesBack)
{
    auto& board = Pasteboard::general();
    board.clearContents();
    board.setString("in the store");
    auto backend = std::make_shared<RecordingBackend>();
    setPasteboardBackend(backend);
    // Installing a backend does not carry the store's text over.
    EXPECT_EQ(board.string(), std::nullopt);
    board.setString("on the desktop");
    EXPECT_EQ(backend->text, "on the desktop");
    EXPECT_EQ(board.string(), "on the desktop");
    EXPECT_EQ(board.changeCount(), 1001);
    board.clearContents();
    EXPECT_EQ(backend->text, std::nullopt);
    setPasteboardBackend(nullptr);
    // The store's own contents again, and a count that never falls back.
    EXPECT_EQ(board.string(), "in the store");
    // The backend went from 1000 to 1001 with setString and to 1002 with the clear, so the store
    // has to resume at 1003 or more.
    EXPECT_GT(board.changeCount(), 1002);
    // Leaves no text behind in the shared store.
    board.clearContents();
}

}  // namespace
}  // namespace corvane::pasteboard
