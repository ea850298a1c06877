/*
 * Runs the client against a scripted agent that listens on socket endpoints in a temporary folder,
 * records each request and answers with text chosen by the test. The cases check both directions:
 * the exact bytes the client sends, and how it reacts to good, malformed, oversized or absent
 * replies. Calls are driven to their end through run, or through failure when the error message is
 * what matters. The download cases also look at the destination folder afterwards, because a
 * failed or cancelled transfer must leave nothing there.
 */
#include "runner/agentclient/agent_client.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/scripted_agent_fixture.h"
#include "runner/agentclient/text_util.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedAgent;

// The length is computed from the body, so it is right by construction. Tests that need a false
// length write the reply out by hand.
std::string reply(const std::string& status, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

template <class T>
T run(asio::awaitable<T> body)
{
    return dispatch::runUntilReady(std::move(body), 20s);
}

// Gives the message of a platform error, or "no error" when the call succeeds, so that a wrong
// outcome shows up as readable text in the comparison. Other exception types pass through and fail
// the test.
template <class T>
std::string failure(asio::awaitable<T> body)
{
    try {
        run(std::move(body));
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    }
    return "no error";
}

class AgentClientTest : public ::testing::Test {
protected:
    // The order of these members matters: each one's initialiser uses the one before it, and the
    // folder is destroyed last.
    corvane::testing::TempDir folder;
    std::filesystem::path endpoints = folder.path() / "vsock";
    vz::VirtioSocketDevicePtr device = std::make_shared<vz::VirtioSocketDevice>(endpoints);
};

TEST_F(AgentClientTest, EveryConnectionStartsWithTheSentinelAndClosesAfterOneRequest)
{
    ScriptedAgent agent(endpoints, 1100, [](const auto&) {
        return reply("200 OK", "content-type: application/json\r\n",
                     R"({"agent":"CorvaneAgentLinux","protocolVersion":"1.0","build":"1.0-7","capabilities":[]})");
    });
    // Four different bytes in the session ID make a wrong byte order visible.
    CorvaneAgentClient client(device, 0x0A0B0C0D, std::string("secret"));
    EXPECT_EQ(run(client.version()).build, "1.0-7");
    EXPECT_EQ(run(client.version()).agent, "CorvaneAgentLinux");
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        // The sentinel is 0xFF followed by the session ID with its most significant byte first.
        EXPECT_EQ(request.sentinel, std::string("\xFF\x0A\x0B\x0C\x0D", 5));
        EXPECT_NE(request.head.find("GET /api/v1/version HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(request.head.find("connection: close\r\n"), std::string::npos);
        EXPECT_NE(request.head.find("authorization: Bearer secret\r\n"), std::string::npos);
        EXPECT_NE(request.head.find("accept: application/json\r\n"), std::string::npos);
        // A GET without a body must not announce a length, not even zero.
        EXPECT_EQ(request.head.find("content-length"), std::string::npos);
    }
    EXPECT_EQ(agent.connections(), 2u);
}

TEST_F(AgentClientTest, TokenHeaderOnlyWhileATokenIsHeldAndEmptyBodiesSayZero)
{
    ScriptedAgent agent(endpoints, 1100, [](const auto&) { return reply("200 OK", "", "{}"); });
    CorvaneAgentClient none(device, 1, std::nullopt);
    // An empty string is a body and nullopt is none; the two requests in this test cover one each.
    run(none.requestRaw(HTTPMethod::post, "/p", HeaderList(), std::string(), 5, 100));
    // An empty token still counts as held, so its header goes out with nothing after "Bearer ".
    CorvaneAgentClient empty(device, 1, std::string());
    HeaderList replaced{{"connection", "keep"}};
    run(empty.requestRaw(HTTPMethod::get, "/p", replaced, std::nullopt, 5, 100));
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].head.find("authorization"), std::string::npos);
    EXPECT_NE(requests[0].head.find("content-length: 0\r\n"), std::string::npos);
    EXPECT_NE(requests[1].head.find("authorization: Bearer \r\n"), std::string::npos);
    // The caller's "connection" took the place of the default "close".
    EXPECT_NE(requests[1].head.find("connection: keep\r\n"), std::string::npos);
}

TEST_F(AgentClientTest, ReplyCapAndStatusErrors)
{
    ScriptedAgent agent(endpoints, 1100, [](const RecordedRequest& request) -> std::optional<std::string> {
        if (request.head.find("/big") != std::string::npos)
            return "HTTP/1.1 200 OK\r\ncontent-length: 101\r\n\r\n";  // no body follows: it must not be read
        // Exactly the cap of 100 bytes is accepted, while the 101 announced above is one too many.
        if (request.head.find("/exact") != std::string::npos) return reply("200 OK", "", std::string(100, 'x'));
        // The negative length must give an empty body, although four bytes do follow.
        if (request.head.find("/negative") != std::string::npos)
            return "HTTP/1.1 200 OK\r\ncontent-length: -4\r\n\r\nabcd";
        return reply("404 Not Found", "", "No handler for GET /missing");
    });
    CorvaneAgentClient client(device, 1, std::nullopt);
    EXPECT_EQ(failure(client.requestRaw(HTTPMethod::get, "/big", HeaderList(), std::nullopt, 5, 100)),
              "The guest's response is too large (101 bytes).");
    EXPECT_EQ(run(client.requestRaw(HTTPMethod::get, "/exact", HeaderList(), std::nullopt, 5, 100)).body.size(), 100u);
    EXPECT_EQ(run(client.requestRaw(HTTPMethod::get, "/negative", HeaderList(), std::nullopt, 5, 100)).body, "");
    EXPECT_EQ(failure(client.requestJSONBody(HTTPMethod::get, "/missing", std::nullopt, 5)), "HTTP 404 Not Found");
}

TEST_F(AgentClientTest, ClipboardRulesAndFlushNeverFails)
{
    ScriptedAgent agent(endpoints, 1100, [](const RecordedRequest& request) -> std::optional<std::string> {
        if (request.head.find("POST /api/v1/fs/flush") != std::string::npos) return reply("500 Internal Server Error", "", "");
        // Counts only clipboard requests, since the flush has returned above. The calls below must
        // keep the order of these cases.
        static int calls = 0;
        switch (calls++) {
        case 0: return reply("204 No Content", "", "");
        case 1: return reply("200 OK", "x-type: public.png\r\n", "PNG");
        default: return reply("200 OK", "", "text");
        }
    });
    CorvaneAgentClient client(device, 1, std::nullopt);
    EXPECT_FALSE(run(client.getClipboard(kMaxClipboardBytes)).has_value());
    auto content = run(client.getClipboard(kMaxClipboardBytes));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->type, "public.png");
    EXPECT_EQ(content->data, "PNG");
    // A 200 without "x-type" is an error that carries the ordinary status text.
    EXPECT_EQ(failure(client.getClipboard(kMaxClipboardBytes)), "HTTP 200 OK");
    EXPECT_FALSE(run(client.flushFilesystems()));
}

TEST_F(AgentClientTest, FlushWithoutAgentIsFalseAndConnectErrorsPassThrough)
{
    // No agent is started here, so the connect itself fails: the flush turns that into false,
    // while version lets the message through.
    CorvaneAgentClient client(device, 1, std::nullopt);
    EXPECT_FALSE(run(client.flushFilesystems()));
    EXPECT_EQ(failure(client.version()), "The guest isn't listening on port 1100.");
}

TEST_F(AgentClientTest, SilentAgentFailsAfterTheReceiveTimeout)
{
    // Returning nullopt makes the agent take the request and send no reply.
    ScriptedAgent agent(endpoints, 1100, [](const auto&) { return std::nullopt; });
    CorvaneAgentClient client(device, 1, std::nullopt);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(client.requestRaw(HTTPMethod::get, "/slow", HeaderList(), std::nullopt, 1, 100)), "eof");
    // The call's own limit is 1 second; the wider bound leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AgentClientTest, UploadCarriesTheChecksumAndSucceedsOnlyOn201)
{
    // Captured by reference, so the same agent can answer 201 to the first upload and 200 to the
    // second.
    int status = 201;
    ScriptedAgent agent(endpoints, 1100, [&](const auto&) {
        return status == 201 ? reply("201 Created", "", "{}") : reply("200 OK", "", "{}");
    });
    auto file = folder.path() / "hello.txt";
    std::ofstream(file) << "hello";
    CorvaneAgentClient client(device, 1, std::nullopt);
    std::vector<std::int64_t> progress;
    run(client.upload(file, "dir/a b.txt", [&](std::int64_t sent) { progress.push_back(sent); }));
    auto request = agent.requests().at(0);
    EXPECT_NE(request.head.find("PUT /api/v1/files/dir/a%20b.txt HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(request.head.find("x-checksum: sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\r\n"),
              std::string::npos);
    EXPECT_NE(request.head.find("content-type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_EQ(request.body, "hello");
    // Five bytes fit in one piece, so progress is reported exactly once.
    EXPECT_EQ(progress, std::vector<std::int64_t>{5});
    status = 200;
    // Even another success status is refused. The null callback also shows that progress is
    // optional.
    EXPECT_EQ(failure(client.upload(file, "x", nullptr)), "HTTP 200 OK");
}

class DownloadTest : public AgentClientTest {
protected:
    // The SHA-256 of "hello", the body that the download cases send.
    static constexpr const char* kHelloSum = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    std::filesystem::path into = folder.path() / "Downloads";
    // Sorted, because a directory is listed in no particular order. A folder that was never
    // created counts as empty, which suits downloads refused before they create it.
    std::vector<std::string> entries()
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(into))
            for (auto& entry : std::filesystem::directory_iterator(into)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DownloadTest, StoresUnderFreeNamesAndKeepsGuestPathsIntact)
{
    ScriptedAgent agent(endpoints, 1100, [](const auto&) {
        return reply("200 OK", std::string("x-checksum: ") + kHelloSum + "\r\n", "hello");
    });
    CorvaneAgentClient client(device, 1, std::nullopt);
    // The guest's path and the offered name are separate: the first is full of characters that
    // mean something in a query, and the second has a folder that must be dropped.
    EXPECT_EQ(run(client.download("/home/u/r&p=1+2;#.pdf", 5, into, "a/report.pdf", "Corvane \u2014 VM", nullptr)),
              into / "report.pdf");
    EXPECT_EQ(run(client.download("/p", 5, into, "report.pdf", "a", nullptr)), into / "report 1.pdf");
    EXPECT_EQ(run(client.download("/p", 5, into, "..", "a", nullptr)), into / "Untitled");
    EXPECT_EQ(run(client.download("/p", 5, into, "archive.tar.gz", "a", nullptr)), into / "archive.tar.gz");
    // The number goes before the last extension only, hence "archive.tar 1.gz".
    EXPECT_EQ(run(client.download("/p", 5, into, "archive.tar.gz", "a", nullptr)), into / "archive.tar 1.gz");
    EXPECT_NE(agent.requests().at(0).head.find("GET /api/v1/files?path=/home/u/r%26p%3D1%2B2%3B%23.pdf HTTP/1.1"),
              std::string::npos);
    // A space sorts before a dot, which puts the numbered names ahead of the plain ones.
    EXPECT_EQ(entries(), (std::vector<std::string>{"Untitled", "archive.tar 1.gz", "archive.tar.gz", "report 1.pdf",
                                                   "report.pdf"}));
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind)
{
    struct Case {
        std::string headers;
        std::string body;
        std::int64_t expectedSize;
        std::string error;
    };
    const std::string sum = std::string("x-checksum: ") + kHelloSum + "\r\n";
    // All but the last case are refused from the reply's head, before the folder exists. The last
    // fails only after the body has been written, so it is the one that tests the removal of the
    // temporary file.
    const Case cases[] = {
        {sum, "hello", 4, "The guest offered 4 bytes but sent 5; the file may have changed. Send it again."},
        {sum, "hello", -5, "The guest offered -5 bytes but sent 5; the file may have changed. Send it again."},
        {"", "hello", 5, "The guest didn't send a checksum for the file."},
        {"x-checksum: md5:abc\r\n", "hello", 5, "The guest didn't send a checksum for the file."},
        {"x-checksum: SHA256:2CF2\r\n", "hello", 5, "The guest didn't send a checksum for the file."},
        {std::string("x-checksum: sha256:") + std::string(64, '0') + "\r\n", "hello", 5,
         "Checksum mismatch! Expected sha256:" + std::string(64, '0') + ", got " + kHelloSum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each round has an agent of its own, gone at the end of the round, so the port is free
        // for the next.
        ScriptedAgent agent(endpoints, 1100, [&](const auto&) { return reply("200 OK", c.headers, c.body); });
        CorvaneAgentClient client(device, 1, std::nullopt);
        EXPECT_EQ(failure(client.download("/p", c.expectedSize, into, "f.txt", "a", nullptr)), c.error);
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, KeepsTheFreeSpaceReserve)
{
    ScriptedAgent agent(endpoints, 1100, [](const auto&) {
        return reply("200 OK", std::string("x-checksum: ") + kHelloSum + "\r\n", "hello");
    });
    CorvaneAgentClient client(device, 1, std::nullopt);
    // Four bytes above the reserve are one too few for a file of five.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(536870912 + 4));
    EXPECT_EQ(failure(client.download("/p", 5, into, "f", "a", nullptr)),
              "Not enough space: the file needs 5 bytes and 537 MB is free.");
    // Exactly enough is accepted: the reserve may be reached but not cut into.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(536870912 + 5));
    EXPECT_EQ(run(client.download("/p", 5, into, "f", "a", nullptr)), into / "f");
    // The override isn't tied to this fixture, so it is taken back for the tests that follow.
    platform::volume_testing::setCapacityOverride(std::nullopt);
}

TEST_F(DownloadTest, CancelEndsAtOnceAndLeavesNoFile)
{
    // The agent announces the file, sends part of it and then stalls.
    ScriptedAgent agent(endpoints, 1100, [](const auto&) -> std::optional<std::string> {
        return std::nullopt;
    });
    CorvaneAgentClient client(device, 1, std::nullopt);
    auto task = dispatch::spawn(dispatch::Queue::main(), client.download("/p", 5, into, "f", "a", nullptr));
    // Waits until the agent has the request, so that the cancellation hits a transfer under way
    // and not one still connecting.
    dispatch::runMainLoopUntil([&] { return agent.requests().size() == 1; }, 5s);
    task.cancel();
    auto start = std::chrono::steady_clock::now();
    dispatch::runMainLoopUntil([&] { return task.isDone(); }, 5s);
    // Transfers wait up to 30 seconds for a receive, so ending within 2 shows that the
    // cancellation stopped it and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    try {
        task.takeValue();
        ADD_FAILURE() << "a cancelled download succeeded";
    } catch (const std::system_error& error) {
        // The caller must see the cancellation itself, not the socket error that the shutdown
        // causes in the blocking half.
        EXPECT_TRUE(dispatch::isCancellation(error));
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::agent
