#include "agents/macos/server/request_head.h"

#include <gtest/gtest.h>

namespace corvane::macagent {
namespace {

using Query = std::map<std::string, std::string>;

struct TargetCase {
    const char* target;
    const char* path;
    Query query;
};

TEST(RequestHead, TargetsSplitIntoPathAndQuery)
{
    const TargetCase cases[] = {
        {"/api/v1/files?path=%2FUsers%2Fa%20b.txt", "/api/v1/files", {{"path", "/Users/a b.txt"}}},
        {"/q?a=1&a=2", "/q", {{"a", "2"}}},
        {"/q?a=1&a=%zz", "/q", {}},
        {"/q?flag&b=", "/q", {}},
        {"/q?k=v=w", "/q", {{"k", "v=w"}}},
        {"/q?=x=y", "/q", {{"x", "y"}}},
        {"/q?a=1+2", "/q", {{"a", "1+2"}}},
        {"/x?", "/x", {}},
        {"?a=1", "a=1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto head = HTTPRequestHead::parse(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(head.method, HTTPMethod::get);
        EXPECT_EQ(head.path, c.path);
        EXPECT_EQ(head.query, c.query);
    }
}

TEST(RequestHead, RefusalsNameTheLineOrTheMethod)
{
    const std::pair<const char*, const char*> cases[] = {
        {"get / HTTP/1.1\r\n\r\n", "Unsupported method: get"},
        {"GET /\r\n\r\n", "Invalid request line: GET /"},
        {"\r\n\r\n", "Invalid request line: "},
        {"FETCH / HTTP/1.1\r\n\r\n", "Unsupported method: FETCH"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            HTTPRequestHead::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const HTTPCodecError& error) {
            EXPECT_TRUE(error.is(agent::HTTPCodecErrorCode::invalidFormat));
            EXPECT_EQ(error.localizedDescription(), message);
        }
    }
    EXPECT_THROW(HTTPRequestHead::parse("GET ??? HTTP/1.1\r\n\r\n"), HTTPCodecError);
}

TEST(RequestHead, RunsOfBlanksCountAsOneAndExtraPiecesAreIgnored)
{
    const auto head = HTTPRequestHead::parse("POST   /a   HTTP/1.1 extra\r\n\r\n");
    EXPECT_EQ(head.method, HTTPMethod::post);
    EXPECT_EQ(head.path, "/a");
}

TEST(RequestHead, HeadersAreLowerCaseTrimmedAndTheLastWins)
{
    const auto head = HTTPRequestHead::parse(
        "GET / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:7\r\nX-Empty:\r\nX-Blank: \r\n"
        "Host: localhost:1100\r\n  Authorization :\t Bearer t \r\n\r\n");
    const std::map<std::string, std::string> expected = {
        {"content-length", "7"}, {"x-blank", ""}, {"host", "localhost:1100"}, {"authorization", "Bearer t"}};
    EXPECT_EQ(head.headers, expected);
}

TEST(RequestHead, ContentLengthReadsASignedDecimalOnly)
{
    const std::pair<const char*, std::int64_t> cases[] = {{"+12", 12}, {"12a", 0}, {"", 0}, {"-3", -3},
                                                          {"99999999999999999999", 0}};
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(contentLength({{"content-length", text}}), value);
    }
    EXPECT_EQ(contentLength({}), 0);
}

}  // namespace
}  // namespace corvane::macagent
