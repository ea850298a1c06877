#include "agents/macos/routes/clipboard_service.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "agents/macos/server/test_guest.h"

namespace corvane::macagent {
namespace {

using testing::MacGuest;
using testing::request;

constexpr std::int64_t kCap = 10485760;

class ClipboardServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_.clearContents();
        push_->start();
        clipboard_ = std::make_shared<AgentClipboardService>(push_, board_);
        clipboard_->registerRoutes(server_);
        server_.start();
        host_ = testing::dialPort(guest_.root(), 1102);
        testing::sendText(host_, agent::syncSentinel(1));
        EXPECT_EQ(nextLine(), R"({"sequence":1,"type":"hello"})");
    }
    void TearDown() override { ::close(host_); }

    // The next push line; a marker push makes "nothing was pushed" visible.
    std::string nextLine()
    {
        return testing::readLine(host_, buffer_).value_or("");
    }
    // Runs a change test and then a marker push behind it on the same queues.
    std::string changeTestResult()
    {
        clipboard_->checkForChange();
        // The change test runs on the clipboard queue: a GET queued behind it waits for it.
        request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
        AgentPushEnvelope marker;
        marker.type = "marker";
        push_->push(marker);
        const auto line = nextLine();
        if (line.find("\"marker\"") != std::string::npos) return "nothing";
        nextLine();
        return line;
    }
    testing::Reply post(const std::string& type, const std::string& body)
    {
        return request(guest_.root(), "POST /api/v1/clipboard HTTP/1.1\r\ncontent-type: " + type +
                                          "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    MacGuest guest_;
    pasteboard::SessionPasteboard board_ = pasteboard::SessionPasteboard::general();
    std::shared_ptr<AgentPushServer> push_ = std::make_shared<AgentPushServer>(1102);
    std::shared_ptr<AgentClipboardService> clipboard_;
    AgentHTTPServer server_{1100, 8};
    int host_ = -1;
    std::string buffer_;
};

TEST_F(ClipboardServiceTest, GetOffersTheFirstMirroredTypeWithinTheCap)
{
    auto empty = request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.reason, "No Content");
    EXPECT_TRUE(empty.headers.empty());
    EXPECT_EQ(empty.body, "");

    board_.clearContents();
    board_.setData("public.utf8-plain-text", "text");
    board_.setData("public.png", std::string("\x89PNG", 4));
    auto png = request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.headers["x-type"], "public.png");
    EXPECT_EQ(png.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(png.headers["content-length"], "4");
    EXPECT_EQ(png.body, std::string("\x89PNG", 4));

    board_.setData("public.png", std::string(kCap + 1, 'p'));
    auto text = request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
    EXPECT_EQ(text.headers["x-type"], "public.utf8-plain-text");
    EXPECT_EQ(text.body, "text");

    board_.setData("public.png", std::string(kCap, 'p'));
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n").body.size(), static_cast<std::size_t>(kCap));

    board_.clearContents();
    board_.setData("public.utf8-plain-text", "");
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n").status, 204);
}

TEST_F(ClipboardServiceTest, PostWritesAnyTypeWithinTheCap)
{
    const auto missing = request(guest_.root(), "POST /api/v1/clipboard HTTP/1.1\r\ncontent-length: 1\r\n\r\nx");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Missing Content-Type");
    const auto large = request(guest_.root(), "POST /api/v1/clipboard HTTP/1.1\r\ncontent-type: public.png\r\n"
                                              "content-length: " + std::to_string(kCap + 1) + "\r\n\r\n");
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body, "Clipboard too large");

    const auto full = post("public.png", std::string(kCap, 'q'));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, R"({"ok":true})");
    EXPECT_EQ(board_.data("public.png")->size(), static_cast<std::size_t>(kCap));

    EXPECT_EQ(post("com.example.custom", "").status, 200);
    EXPECT_EQ(board_.types(), std::vector<std::string>{"com.example.custom"});
    EXPECT_EQ(board_.data("com.example.custom"), "");
}

TEST_F(ClipboardServiceTest, OnlyAnotherApplicationsCopyIsAnnouncedAndOnce)
{
    // The service was made after the pasteboard last changed: what it held at start is never announced.
    EXPECT_EQ(changeTestResult(), "nothing");

    EXPECT_EQ(post("public.utf8-plain-text", "from the host").status, 200);
    EXPECT_EQ(changeTestResult(), "nothing");

    board_.clearContents();
    board_.setData("public.utf8-plain-text", "a copy");
    board_.setData("public.rtf", "{\\rtf1 a copy}");
    const auto pushed = changeTestResult();
    EXPECT_NE(pushed.find(R"("type":"clipboardChanged")"), std::string::npos) << pushed;
    EXPECT_EQ(pushed.find("timestamp"), std::string::npos);
    EXPECT_EQ(changeTestResult(), "nothing");
}

}  // namespace
}  // namespace corvane::macagent
