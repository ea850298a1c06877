/*
 * Checks the codec's reading, parsing and writing over connected local sockets, so that short
 * streams, size limits and leftover bytes behave as on a real descriptor. A test writes through
 * one end of a pair, lets the codec read the other, then looks at the result or at the bytes still
 * queued. Failures are compared by their text through a shared helper, while the parsing rules run
 * on plain strings without a socket. Large transfers need a second thread, because both ends
 * block.
 */
#include "protocol/agentwire/http_codec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace corvane::agent {
namespace {

struct SocketPair {
    int fds[2];
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~SocketPair() { ::close(fds[0]); ::close(fds[1]); }
    // A single send must take the whole string, so a large one can block until the other end is
    // read. A failed assertion leaves only this helper, not the calling test.
    void write(const std::string& bytes) { ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    // Only the sending direction is shut down: the reader still gets the queued bytes and then the
    // end of the stream, and the descriptor stays open for the destructor to close.
    void closeWriter() { ::shutdown(fds[1], SHUT_WR); }
};

// Returning "no error" when nothing is thrown makes a missing failure show up as a text mismatch.
// Exceptions outside platform::Error pass through.
std::string errorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    }
    return "no error";
}

TEST(HTTPCodec, HeadIsReadUpToTheTerminatorAndNotOneByteMore)
{
    SocketPair pair;
    pair.write("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcREST");
    EXPECT_EQ(readResponseHead(pair.fds[0]), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n");
    // These reads succeed only if the head reader left the body and what follows it in the socket.
    EXPECT_EQ(readExactly(pair.fds[0], 3), "abc");
    EXPECT_EQ(readExactly(pair.fds[0], 4), "REST");
}

TEST(HTTPCodec, HeadSizeLimitTestsTheTerminatorFirst)
{
    // A head whose terminator completes at byte 16,385 is still accepted.
    std::string line = "HTTP/1.1 200 OK\r\nx: ";
    // The prefix is 20 bytes and the terminator 4, so 16,361 letters bring the head to 16,385.
    std::string accepted = line + std::string(16385 - line.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(accepted.size(), 16385u);
    std::thread writer;
    {
        SocketPair pair;
        writer = std::thread([&] { pair.write(accepted); });
        EXPECT_EQ(readResponseHead(pair.fds[0]).size(), 16385u);
        // The thread uses the pair by reference, so it has to be joined before the scope closes
        // the descriptors.
        writer.join();
    }
    {
        SocketPair pair;
        std::string tooLong = line + std::string(17000, 'a');
        writer = std::thread([&] { pair.write(tooLong); });
        EXPECT_EQ(errorText([&] { readResponseHead(pair.fds[0]); }), "Header section too large");
        writer.join();
        // Not a byte past 16,385 was taken.
        std::string rest(tooLong.size() - 16385, '\0');
        EXPECT_EQ(::recv(pair.fds[0], rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
    }
}

TEST(HTTPCodec, EndOfStreamIsEOF)
{
    SocketPair pair;
    pair.write("HTTP/1.1 2");
    pair.closeWriter();
    EXPECT_EQ(errorText([&] { readResponseHead(pair.fds[0]); }), "eof");
    SocketPair short_;
    short_.write("abcd");
    short_.closeWriter();
    EXPECT_EQ(errorText([&] { readExactly(short_.fds[0], 5); }), "eof");
    // The failed read above consumed the four bytes, yet a count of 0 still succeeds at the end of
    // the stream.
    EXPECT_EQ(readExactly(short_.fds[0], 0), "");
}

TEST(HTTPCodec, StatusLineRules)
{
    struct Case {
        std::string head;
        std::string error;  // empty: parses
        std::int64_t status;
        std::string reason;
    };
    // Extra spaces before the status are skipped, but just one is removed after it, so further
    // spaces stay in the reason. A status with nothing after it is refused.
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", "", 204, "No Content"},
        {"HTTP/1.1  200 OK\r\n\r\n", "", 200, "OK"},
        {"HTTP/1.1 200  Very  OK\r\n\r\n", "", 200, " Very  OK"},
        {"HTTP/1.1 +201 Created\r\n\r\n", "", 201, "Created"},
        {"HTTP/1.1 200\r\n\r\n", "Invalid response line: HTTP/1.1 200", 0, ""},
        {"HTTP/1.1 OK fine\r\n\r\n", "Invalid response line: HTTP/1.1 OK fine", 0, ""},
        {"\r\n\r\n", "Invalid response line: ", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        if (c.error.empty()) {
            auto head = parseResponseHead(c.head);
            EXPECT_EQ(head.status, c.status);
            EXPECT_EQ(head.reason, c.reason);
        } else {
            EXPECT_EQ(errorText([&] { parseResponseHead(c.head); }), c.error);
        }
    }
}

TEST(HTTPCodec, HeaderRules)
{
    // Names are lower-cased before storing, so the later content-type replaces the earlier one.
    // The time keeps its own colons, an empty value or a line without a colon is dropped, and a
    // leading colon is ignored.
    auto head = parseResponseHead("HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\ncontent-type: application/json\r\n"
                                  "X-Time: 12:30:45\r\nx-empty:\r\nno colon here\r\n:x-lead: kept\r\n\r\n");
    std::map<std::string, std::string> expected{
        {"content-type", "application/json"}, {"x-time", "12:30:45"}, {"x-lead", "kept"}};
    EXPECT_EQ(head.headers, expected);
}

TEST(HTTPCodec, ContentLengthIsStrictAndNeverChunked)
{
    struct Case {
        std::string value;
        std::int64_t expected;
    };
    // The value is set directly, without the parser's trimming, so " 3" keeps its space and counts
    // as 0. The last case does not fit in 64 bits.
    const Case cases[] = {{"42", 42}, {"+7", 7}, {"-5", -5}, {"12abc", 0}, {" 3", 0}, {"", 0},
                          {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HTTPResponseHead head;
        head.headers["content-length"] = c.value;
        EXPECT_EQ(head.contentLength(), c.expected);
    }
    HTTPResponseHead chunked = parseResponseHead("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    EXPECT_EQ(chunked.contentLength(), 0);
}

TEST(HTTPCodec, RequestHeadAndSendAll)
{
    EXPECT_EQ(writeRequestHead(HTTPMethod::del, "/api/v1/files", {}), "DELETE /api/v1/files HTTP/1.1\r\n\r\n");
    EXPECT_EQ(writeRequestHead(HTTPMethod::get, "/x?a=1", {{"host", "h"}, {"connection", "close"}}),
              "GET /x?a=1 HTTP/1.1\r\nhost: h\r\nconnection: close\r\n\r\n");
    SocketPair pair;
    std::string big(1 << 20, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating, which
    // exposes lost or shifted bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    std::thread writer([&] { sendAll(pair.fds[1], big); });
    EXPECT_EQ(readExactly(pair.fds[0], big.size()), big);
    writer.join();
}

}  // namespace
}  // namespace corvane::agent
