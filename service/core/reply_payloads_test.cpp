/*
 * Checks the three reply helpers against tables of inputs and a small folder tree on disk. The
 * table tests loop over their rows and use SCOPED_TRACE to name the input that failed. The clock
 * is a fixed lambda, so a defaulted creation time can be compared exactly.
 */
#include "service/core/reply_payloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

TEST(ReplyPayloads, SnapshotSummaryFromALooseObject) {
    // Differs from the 2020 date in the first row, which tells a time that was read from one that
    // was defaulted.
    const auto now = [] { return std::string("2025-01-31T08:15:30.123Z"); };
    struct Case {
        const char* object;
        bool present;
        const char* notes;
        const char* createdAt;
        std::uint64_t size;
        std::optional<std::uint64_t> privateSize;
        bool memory;
    };
    // The rows are, in order: every key valid, negative sizes, mistyped optional keys, a missing
    // name, and a vmID that is a number. In rows expected to be absent the remaining columns are
    // fillers that the loop doesn't read.
    const std::vector<Case> cases = {
        {R"({"id":"S","vmID":"V","name":"N","notes":"n","createdAt":"2020-01-01T00:00:00Z","sizeBytes":5,"privateSizeBytes":2,"includesMemoryState":true})",
         true, "n", "2020-01-01T00:00:00Z", 5, 2, true},
        {R"({"id":"S","vmID":"V","name":"N","sizeBytes":-5,"privateSizeBytes":-1})", true, "",
         "2025-01-31T08:15:30.123Z", 0, std::nullopt, false},
        {R"({"id":"S","vmID":"V","name":"N","notes":3,"sizeBytes":"5","includesMemoryState":"yes"})", true, "",
         "2025-01-31T08:15:30.123Z", 0, std::nullopt, false},
        {R"({"id":"S","vmID":"V"})", false, "", "", 0, std::nullopt, false},
        {R"({"id":"S","vmID":7,"name":"N"})", false, "", "", 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        const auto payload = snapshotSummaryPayload(Json::parse(c.object), now);
        // A mismatch leaves the test here, so the next line skips only rows that are rightly
        // absent.
        ASSERT_EQ(payload.has_value(), c.present);
        if (!payload) continue;
        EXPECT_EQ(payload->id, "S");
        EXPECT_EQ(payload->notes, c.notes);
        EXPECT_EQ(payload->createdAt, c.createdAt);
        EXPECT_EQ(payload->sizeBytes, c.size);
        EXPECT_EQ(payload->privateSizeBytes, c.privateSize);
        EXPECT_EQ(payload->includesMemoryState, c.memory);
        // The reader doesn't fill this field, so it must keep its empty default.
        EXPECT_EQ(payload->capturedConfig, std::nullopt);
    }
}

TEST(ReplyPayloads, SanitizedFileNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    // "\\" in the literal is one backslash. Neighbouring separators are replaced one by one, not
    // merged, and the trailing \x01 leaves a "-" that trimming doesn't remove.
    for (const auto& c : std::vector<Case>{{"Before update", "Before update"},
                                           {"a/b:c\\d", "a-b-c-d"},
                                           {"two//slashes", "two--slashes"},
                                           {"line\nbreak\tand\x01", "line-break-and-"},
                                           {"  padded  ", "padded"},
                                           {"   ", "Snapshot"},
                                           {"", "Snapshot"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizedFileName(c.in), c.out);
    }
}

TEST(ReplyPayloads, FolderByteSize) {
    testing::TempHome home;
    const auto folder = home.supportDirectory() / "bundle";
    fs::create_directories(folder / "sub" / "deeper");
    // Each temporary stream closes at the end of its statement, so the bytes are written before
    // the sizes are read. 100 bytes at the top and 23 in a dot file two levels down give 123,
    // which covers both recursion and hidden files.
    std::ofstream(folder / "a") << std::string(100, 'a');
    std::ofstream(folder / "sub" / "deeper" / ".b") << std::string(23, 'b');
    EXPECT_EQ(folderByteSize(folder), 123);
    EXPECT_EQ(folderByteSize(home.supportDirectory() / "missing"), 0);
}

}  // namespace
}  // namespace corvane::service
