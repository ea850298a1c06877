/*
 * Drives a running AgentHTTPServer on port 1100 of a test guest from the host's side and checks
 * its replies, log lines and connection lifetimes. The fixture registers four routes but leaves
 * the start to each test, because routes and the token must be set first. The simple cases send
 * one request and compare the reply. The later ones park handlers inside the server, counted under
 * a mutex and announced through a condition variable, so that the slot limit and the shutdown are
 * checked at a known moment.
 */
#include "agents/macos/server/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/macos/payloads/agent_log.h"
#include "agents/macos/server/json_reply.h"
#include "agents/macos/server/test_guest.h"

namespace corvane::macagent {
namespace {

using testing::LogCapture;
using testing::MacGuest;
using testing::request;

class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.addRoute(HTTPMethod::get, "/api/v1/files", [](const HTTPRequestHead&, int) {
            return AgentHTTPResponse::text(200, "OK", "list");
        });
        // The prefix ends in a slash, so it doesn't cover "/api/v1/files" itself. The reply
        // repeats the path to show that the handler gets the whole of it, not just what follows
        // the prefix.
        server_.addPrefixRoute(HTTPMethod::put, "/api/v1/files/", [](const HTTPRequestHead& head, int) {
            return AgentHTTPResponse::text(200, "OK", "put " + head.path);
        });
        // The return type has to be spelled out: a lambda that only throws would be deduced to
        // return void, which doesn't convert to a RouteHandler.
        server_.addRoute(HTTPMethod::get, "/fail", [](const HTTPRequestHead&, int) -> AgentHTTPResponse {
            throw std::runtime_error("");
        });
        server_.addRoute(HTTPMethod::get, "/json", [](const HTTPRequestHead&, int) {
            return jsonReply(200, AgentFileQueuePayload{});
        });
    }
    void start() { server_.start(); }

    // Members are destroyed in reverse order, so the server stops and joins its threads while the
    // log capture and the guest they use still exist. Keep server_ last.
    MacGuest guest_;
    LogCapture log_;
    AgentHTTPServer server_{1100, 8};
};

TEST_F(HTTPServerTest, ServesOneRequestAfterTheSentinelAndLogsTheSession)
{
    start();
    EXPECT_TRUE(log_.contains("[AgentHTTPServer] Listening on vsock port 1100"));
    const auto reply = request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "list");
    // Session lines come from the server's own threads, so they are waited for. The listening line
    // above is expected by the time start returns, and is checked at once.
    EXPECT_TRUE(log_.waitFor("[AgentHTTPServer][Session:0000002a] Received Sync Sentinel"));
    EXPECT_TRUE(log_.waitFor("[AgentHTTPServer][Session:0000002a] Handling GET /api/v1/files"));
}

TEST_F(HTTPServerTest, AnUnparsableHeadGetsTheParseFailureAnd400)
{
    start();
    // Methods are matched by case, so a lower-case "get" is an unsupported method rather than a
    // GET.
    auto reply = request(guest_.root(), "get / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.reason, "Bad Request");
    EXPECT_EQ(reply.body, "Could not parse request: Unsupported method: get");
    EXPECT_EQ(reply.headers["content-type"], "text/plain");
    // The 25 bytes of "Could not parse request: " plus the 23 of "Unsupported method: get" make
    // 48.
    EXPECT_EQ(reply.headers["content-length"], "48");

    // A head whose blank line ends at byte 16,385 is read; a longer one is refused.
    std::string head = "GET /api/v1/files HTTP/1.1\r\nx-pad: ";
    // Pads the head to the exact limit: 35 bytes are there already and 4 are kept for the line end
    // and the blank line, so 16,385 - 35 - 4 = 16,346 bytes of padding.
    head += std::string(16385 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 16385u);
    EXPECT_EQ(request(guest_.root(), head).status, 200);
    // No blank line ever comes here, so the server has to refuse on size alone instead of waiting
    // for the end of the head.
    const auto tooLong = request(guest_.root(), std::string(16390, 'a'));
    EXPECT_EQ(tooLong.body, "Could not parse request: Header section too large");
}

TEST_F(HTTPServerTest, TheBearerCheckComparesTheWholeHeader)
{
    server_.setAuthToken("s3cret");
    start();
    // Only the scheme's case is wrong here. The value is compared byte for byte, so "bearer" fails
    // even with the right token.
    const auto refused = request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\nauthorization: bearer s3cret\r\n\r\n");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.reason, "Unauthorized");
    EXPECT_EQ(refused.body, "Invalid Bearer Token");
    EXPECT_TRUE(log_.waitFor("[AgentHTTPServer][Session:0000002a] Unauthorized request: GET /api/v1/files"));
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").status, 401);
    // The header's name matches in any case, and blanks around its value are trimmed before the
    // comparison.
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\nAuThOrIzAtIoN:   Bearer s3cret  \r\n\r\n").status, 200);
}

TEST_F(HTTPServerTest, AnEmptyTokenRefusesEveryRequest)
{
    server_.setAuthToken("");
    start();
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\nauthorization: Bearer \r\n\r\n").status, 401);
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").status, 401);
}

TEST_F(HTTPServerTest, RoutesMatchExactlyThenByPrefixElse404AfterTheBody)
{
    start();
    // The exact GET route doesn't match this longer path, and the prefix that does match is
    // registered for PUT only, so neither kind of route applies.
    const auto notFound = request(guest_.root(), "GET /api/v1/files/abc HTTP/1.1\r\n\r\n");
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.body, "No handler for GET /api/v1/files/abc");
    EXPECT_EQ(request(guest_.root(), "PUT /api/v1/files/abc HTTP/1.1\r\n\r\n").body, "put /api/v1/files/abc");
    // A path with a route under another method is not found either, once its body is read.
    const auto drained = request(guest_.root(), "POST /api/v1/files HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello");
    EXPECT_EQ(drained.status, 404);
    EXPECT_EQ(drained.body, "No handler for POST /api/v1/files");
    // The query plays no part.
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files?x=1 HTTP/1.1\r\n\r\n").body, "list");
}

TEST_F(HTTPServerTest, AFailingHandlerWithoutADescriptionGets500WithNoLength)
{
    start();
    // The exception must become a reply rather than escape from the connection's thread. With no
    // length in the head, the client learns where the reply ends from the connection's close.
    const auto reply = request(guest_.root(), "GET /fail HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.reason, "Internal Server Error");
    EXPECT_FALSE(reply.headers.contains("content-length"));
    EXPECT_EQ(reply.body, "");
}

TEST_F(HTTPServerTest, JSONRepliesAreSortedCompactAndCounted)
{
    start();
    auto reply = request(guest_.root(), "GET /json HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.reason, "OK");
    EXPECT_EQ(reply.body, R"({"queued":[]})");
    EXPECT_EQ(reply.headers["content-length"], "13");
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    // These last checks call jsonReply directly, with no connection, to see the length, the
    // escaping and the reason that the route above doesn't cover.
    EXPECT_EQ(jsonReply(200, AgentHealthPayload{true}).head.headers.at("content-length"), "11");
    EXPECT_EQ(std::get<std::string>(jsonReply(201, AgentFileEntryPayload{"/a/b", "b", 1}).body),
              R"({"name":"b","path":"\/a\/b","size":1})");
    EXPECT_EQ(jsonReply(201, AgentFileUploadAckPayload{}).head.reason, "Created");
}

TEST_F(HTTPServerTest, ASecondRequestOnTheConnectionIsNeverAnswered)
{
    start();
    const auto bytes = testing::exchange(guest_.root(), 1100,
                                         "GET /api/v1/files HTTP/1.1\r\n\r\nGET /api/v1/files HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bytes.find("HTTP/1.1"), 0u);
    // The search from offset 1 skips the first status line, so a hit would be a second reply.
    EXPECT_EQ(bytes.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(HTTPServerTest, AWrongSentinelIsLoggedAndAShortOneIsNot)
{
    start();
    int fd = testing::dialPort(guest_.root(), 1100);
    // The explicit length keeps the leading zero byte, which a plain C string would end at. The
    // write side stays open, so the read below ends only when the server gives up the connection.
    testing::sendText(fd, std::string("\x00GET", 4));
    EXPECT_EQ(testing::readAll(fd), "");
    ::close(fd);
    EXPECT_TRUE(log_.waitFor("[AgentHTTPServer] Rejecting connection: missing Sync Sentinel"));

    fd = testing::dialPort(guest_.root(), 1100);
    // A first byte that is right, then two of the four ID bytes. Shutting down the write side
    // tells the server that the rest won't come.
    testing::sendText(fd, std::string("\xff\x00\x01", 3));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(testing::readAll(fd), "");
    ::close(fd);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("Session:0001"), std::string::npos) << line;
}

// Each handler that gets in raises the count and then blocks until release, so the count shows how
// many requests are served at the same time.
TEST_F(HTTPServerTest, NineConnectionsAtOnceServeEightAndTheNinthWaits)
{
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
    // The handler captures the test's locals by reference, so every request to it has to be over
    // before the test returns; the joins below see to that.
    server_.addRoute(HTTPMethod::get, "/hold", [&](const HTTPRequestHead&, int) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return AgentHTTPResponse::text(200, "OK", "done");
    });
    start();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 9; ++i) {
        // Each client needs its own thread, because a request blocks until its reply is in.
        clients.emplace_back([&] {
            if (request(guest_.root(), "GET /hold HTTP/1.1\r\n\r\n").body == "done") ++answered;
        });
    }
    {
        std::unique_lock lock(mutex);
        // The wait gives up the mutex while it sleeps, which lets the handlers in to raise the
        // count.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 8; }));
        // The ninth is accepted but waits for a slot.
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return inside > 8; }));
        // Set under the mutex so that no handler can miss it between testing the flag and going to
        // sleep. The block then ends and frees the lock before the joins; held any longer, it
        // would keep the handlers from waking.
        release = true;
        changed.notify_all();
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 9);
    EXPECT_EQ(inside, 9);
}

// A route that reads a body its host never sends, counting whoever is inside.
struct BlockedBody {
    // Guards both counters, which the server's threads change and the test's thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, ended = 0;

    RouteHandler handler()
    {
        // The handler keeps a pointer to this object, so the object must outlive every request
        // that runs it.
        return [this](const HTTPRequestHead&, int fd) {
            {
                std::lock_guard lock(mutex);
                ++inside;
                changed.notify_all();
            }
            // Counts the exit in a destructor, so a read that throws is counted just like one that
            // returns. It runs before the serving thread can finish, which lets a test take the
            // count as proof that the threads were waited for.
            struct Leave {
                BlockedBody& body;
                ~Leave()
                {
                    std::lock_guard lock(body.mutex);
                    ++body.ended;
                }
            } leave{*this};
            (void)readExactly(fd, 10);
            return AgentHTTPResponse::text(200, "OK", "read");
        };
    }
    bool waitInside(int count)
    {
        // Compares for equality, so the count asked for must be the highest that can be reached;
        // if the number went past it, the wait would run out and return false.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == count; });
    }
};

// Sends the sentinel and a head announcing a body that never comes.
int sendHeadOnly(const std::filesystem::path& root)
{
    // The caller owns the returned descriptor and closes it. The head announces 10 bytes, the same
    // number the blocked handler tries to read.
    const int fd = testing::dialPort(root, 1100);
    // Only a guard: a server that never ends the connection fails the test, not hangs it.
    const timeval guard{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    testing::sendText(fd, agent::syncSentinel(7));
    testing::sendText(fd, "POST /blocked HTTP/1.1\r\ncontent-length: 10\r\n\r\n");
    return fd;
}

TEST_F(HTTPServerTest, TheServersEndEndsItsConnectionsAndWaitsForTheirThreads)
{
    // Declared before the server, so that it is destroyed after it even if an assertion leaves the
    // test early. The fixture's own server is never started here, which leaves port 1100 free.
    BlockedBody blocked;
    auto server = std::make_unique<AgentHTTPServer>(1100, 8);
    server->addRoute(HTTPMethod::post, "/blocked", blocked.handler());
    server->start();
    const int first = sendHeadOnly(guest_.root());
    const int second = sendHeadOnly(guest_.root());
    ASSERT_TRUE(blocked.waitInside(2));
    // The hosts still hold their ends open: only the server can end the reads.
    server.reset();
    {
        std::lock_guard lock(blocked.mutex);
        // Checked straight after the destructor with no wait: both handlers must already have
        // left.
        EXPECT_EQ(blocked.ended, 2);
    }
    // Each host sees its connection end, with at most the failed read's reply.
    for (const int fd : {first, second}) {
        const auto rest = testing::readAll(fd);
        EXPECT_TRUE(rest.empty() || rest.starts_with("HTTP/1.1 500")) << rest;
        ::close(fd);
    }
}

TEST_F(HTTPServerTest, StopLeavesNoConnectionBehindAndTheServerStartsAgain)
{
    BlockedBody blocked;
    server_.addRoute(HTTPMethod::post, "/blocked", blocked.handler());
    start();
    EXPECT_EQ(server_.connectionCount(), 0u);
    // Nine: eight in their slots, one waiting for a slot.
    std::vector<int> hosts;
    for (int i = 0; i < 9; ++i) hosts.push_back(sendHeadOnly(guest_.root()));
    ASSERT_TRUE(blocked.waitInside(8));
    // The ninth is accepted on the server's own time, after the eight got in.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         server_.connectionCount() < 9u && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The count takes in the connection waiting for a slot, so it is 9 although only 8 handlers
    // are inside.
    EXPECT_EQ(server_.connectionCount(), 9u);
    server_.stop();
    EXPECT_FALSE(server_.isRunning());
    EXPECT_EQ(server_.connectionCount(), 0u);
    {
        std::lock_guard lock(blocked.mutex);
        // Compared with the number that got in, not with 8, so the check holds whether or not the
        // ninth took a slot while the others were being ended.
        EXPECT_EQ(blocked.ended, blocked.inside);
    }
    for (const int fd : hosts) {
        (void)testing::readAll(fd);
        ::close(fd);
    }
    // The same object starts again on the same port and still has the routes added before its
    // first start.
    start();
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").body, "list");
}

TEST_F(HTTPServerTest, APeerThatIsNotTheHostIsRefusedWithALogLine)
{
    // The child gives up root before it dials, so the guest's directory must let other users
    // through.
    std::filesystem::permissions(guest_.root(), std::filesystem::perms(0755));
    // The child is forked before the server's threads exist: a fork taken while
    // another thread holds a lock (the allocator's, the log's) can leave the child
    // waiting on it for ever. Everything the child sends is made here, before it.
    const std::string message = agent::syncSentinel(7) + "GET /api/v1/files HTTP/1.1\r\n\r\n";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // The child reports by exit code: 0 refused, 1 got bytes back, 2 couldn't change user, 3
    // couldn't dial, 4 never got the go-ahead. It leaves with _exit so that it doesn't run the
    // parent's test teardown.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // Blocks until the parent has started the server. The child's copy of the write end is
        // closed first, so if the parent ends without writing, this read returns 0 instead of
        // waiting for ever.
        if (::read(go[0], &byte, 1) != 1) ::_exit(4);
        // Another user of the guest: context id 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int fd = testing::dialPort(guest_.root(), 1100);
        if (fd < 0) ::_exit(3);
        testing::sendText(fd, message);
        char reply[256];
        ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1);
    }
    ::close(go[0]);
    start();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without root the change of user fails and the peer would still look like the host, so the
    // test is skipped before the exit code is judged.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "this test needs to run as root";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(log_.waitFor("[AgentHTTPServer] Rejected connection from unauthorized CID 1"));
}

TEST_F(HTTPServerTest, AStartOnATakenPortNamesTheBindAndItsErrno)
{
    start();
    AgentHTTPServer second(1100, 8);
    try {
        second.start();
        ADD_FAILURE() << "a second server got the port";
    } catch (const AgentHTTPServerError& error) {
        // 98 is EADDRINUSE on Linux: the fixture's server still holds the port.
        EXPECT_EQ(error.localizedDescription(), "vsock bind on port 1100 failed: errno=98");
    }
}

}  // namespace
}  // namespace corvane::macagent
