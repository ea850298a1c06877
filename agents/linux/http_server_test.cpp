#include "agents/linux/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "agents/linux/simulated_guest.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::LogLines;
using testing::SimulatedGuest;

class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<HTTPServer>(listenVsock(1100), log_);
        server_->handle("GET", "/api/v1/version", [](const Request&, HTTPConn&) -> std::optional<Response> {
            return textResponse(200, "version");
        });
        server_->handlePrefix("PUT", "/api/v1/files/", [](const Request& r, HTTPConn& c) -> std::optional<Response> {
            c.drain(r.contentLength());
            return textResponse(201, "upload " + r.path);
        });
        server_->handle("GET", "/status299", [](const Request&, HTTPConn&) -> std::optional<Response> {
            Response response;
            response.status = 299;
            return response;
        });
        server_->handle("GET", "/echo", [](const Request& r, HTTPConn& c) -> std::optional<Response> {
            std::string body(static_cast<std::size_t>(r.contentLength()), '\0');
            readFull(c.body, body.data(), body.size());
            return textResponse(200, r.header("x-name") + ":" + body);
        });
        server_->handle("GET", "/panic", [](const Request&, HTTPConn&) -> std::optional<Response> {
            throw std::runtime_error("boom");
        });
        server_->handle("GET", "/none", [](const Request&, HTTPConn&) -> std::optional<Response> { return std::nullopt; });
        thread_ = std::thread([s = server_] { s->serve(); });
    }
    void TearDown() override {
        server_->shutdown();
        thread_.join();
        testing::waitUntilZero([&] { return server_->activeConnections(); });
    }

    SimulatedGuest guest_;
    Logger log_;
    LogLines lines_{log_};
    std::shared_ptr<HTTPServer> server_;
    std::thread thread_;
};

TEST_F(HTTPServerTest, RepliesHaveSortedHeadersAContentLengthAndTheTableReason) {
    const auto reply = testing::request(guest_, "GET", "/api/v1/version");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.headerOrder, (std::vector<std::string>{"content-length", "content-type"}));
    EXPECT_EQ(reply.headers.at("content-length"), "7");
    EXPECT_EQ(reply.body, "version");

    const auto odd = testing::request(guest_, "GET", "/status299");
    EXPECT_EQ(odd.statusLine, "HTTP/1.1 299 OK");
    EXPECT_EQ(odd.headers.at("content-length"), "0");
}

TEST_F(HTTPServerTest, UnknownRoutesGet404NeverA405) {
    struct Case {
        std::string method, path, body;
        int status;
    } cases[] = {
        {"POST", "/api/v1/version", "No handler for POST /api/v1/version", 404},
        {"PUT", "/api/v1/files", "No handler for PUT /api/v1/files", 404},
        {"get", "/api/v1/version", "No handler for get /api/v1/version", 404},
        {"PUT", "/api/v1/files/a%20b.txt", "upload /api/v1/files/a%20b.txt", 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto reply = testing::request(guest_, c.method, c.path, "some body");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (c.status == 404) {
            EXPECT_EQ(reply.headers.at("content-type"), "text/plain");
        }
    }
}

TEST_F(HTTPServerTest, TheBearerTokenIsMatchedExactly) {
    server_->setAuthToken("0123456789abcdef0123456789abcdef");
    struct Case {
        std::optional<std::string> authorization;
        int status;
    } cases[] = {
        {"Bearer 0123456789abcdef0123456789abcdef", 200},
        {"bearer 0123456789abcdef0123456789abcdef", 401},
        {"Bearer 0123456789ABCDEF0123456789ABCDEF", 401},
        {"Bearer  0123456789abcdef0123456789abcdef", 401},
        {"  Bearer 0123456789abcdef0123456789abcdef ", 200},  // header values are trimmed
        {std::nullopt, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("(none)"));
        std::map<std::string, std::string> headers;
        if (c.authorization) headers["Authorization"] = *c.authorization;
        const auto reply = testing::request(guest_, "GET", "/api/v1/version", "", headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "Invalid Bearer Token");
            EXPECT_EQ(reply.headers.at("content-type"), "text/plain");
        }
    }
    EXPECT_TRUE(lines_.has("WARN [HTTP][0a0b0c0d] unauthorized GET /api/v1/version"));
}

TEST_F(HTTPServerTest, WithoutATokenEveryHostRequestIsServed) {
    const auto reply = testing::request(guest_, "GET", "/api/v1/version", "", {{"authorization", "bearer nonsense"}});
    EXPECT_EQ(reply.status, 200);
}

TEST_F(HTTPServerTest, HeaderNamesAreMatchedWithoutCaseAndTheBodyIsBounded) {
    HostSocket socket(guest_.host("/dev/vsock/1100"));
    socket.sendSentinel();
    socket.send("GET /echo HTTP/1.1\r\nX-Name:  Value \r\nContent-Length: 3\r\n\r\nabcGET /echo HTTP/1.1\r\n\r\n");
    const auto reply = testing::parseReply(socket.readAll());
    EXPECT_EQ(reply.body, "Value:abc");  // the second request is never read
}

TEST_F(HTTPServerTest, TheHeadMayHoldExactly16384Bytes) {
    for (const std::size_t size : {std::size_t(16384), std::size_t(16385)}) {
        SCOPED_TRACE(size);
        const std::string start = "GET /api/v1/version HTTP/1.1\r\nx-pad: ";
        const std::string head = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        HostSocket socket(guest_.host("/dev/vsock/1100"));
        socket.sendSentinel();
        socket.send(head);
        const auto reply = testing::parseReply(socket.readAll());
        if (size == 16384) {
            EXPECT_EQ(reply.status, 200);
        } else {
            EXPECT_TRUE(reply.closedWithoutReply);
        }
    }
    EXPECT_TRUE(lines_.waitFor("WARN [HTTP][0a0b0c0d] bad request head: header section too large"));
}

TEST_F(HTTPServerTest, AWrongSentinelOrASilentHostGetsNoReply) {
    {
        HostSocket socket(guest_.host("/dev/vsock/1100"));
        socket.send(std::string("\xFE\0\0\0\1GET /api/v1/version HTTP/1.1\r\n\r\n", 37));
        EXPECT_EQ(socket.readAll(), "");
    }
    EXPECT_TRUE(lines_.waitFor("WARN [HTTP] rejecting connection: missing sync sentinel"));
    EXPECT_EQ(server_->headDeadline, std::chrono::seconds(15));
    server_->headDeadline = std::chrono::milliseconds(200);
    HostSocket silent(guest_.host("/dev/vsock/1100"));
    silent.sendSentinel();
    silent.send("GET /api/v1/version HTTP/1.1\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.readAll(std::chrono::seconds(5)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HTTPServerTest, AFailingHandlerIsLoggedAndGetsNoReplyAndNoResponseIs500) {
    EXPECT_TRUE(testing::request(guest_, "GET", "/panic").closedWithoutReply);
    EXPECT_TRUE(lines_.waitFor("ERROR [HTTP] handler panic: boom"));
    const auto none = testing::request(guest_, "GET", "/none");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, "no response");
}

TEST_F(HTTPServerTest, AtMostEightConnectionsAreServedAtOnce) {
    std::vector<std::unique_ptr<HostSocket>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<HostSocket>(guest_.host("/dev/vsock/1100")));
        held.back()->sendSentinel();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HostSocket ninth(guest_.host("/dev/vsock/1100"));
    ninth.sendSentinel();
    ninth.send("GET /api/v1/version HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ninth.readExactly(1, std::chrono::milliseconds(300)), "");
    held.front()->send("GET /api/v1/version HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::parseReply(held.front()->readAll()).status, 200);
    EXPECT_EQ(testing::parseReply(ninth.readAll()).status, 200);
}

TEST_F(HTTPServerTest, PeersOtherThanTheHostAreClosed) {
    // The other peer is a process of another user, which only root can become.
    if (::geteuid() != 0)
        GTEST_SKIP() << "Connecting as another user needs root; run the agent's tests as root to check "
                        "that peers other than the host are closed.";
    // Only the simulated guest's folders are opened to the other user.
    ::chmod(guest_.root().c_str(), 0711);
    ::chmod(guest_.host("/dev").c_str(), 0711);
    ::chmod(guest_.host("/dev/vsock").c_str(), 0711);
    // The server's thread is running, so the child makes only system calls: a
    // fork taken while another thread holds a lock (the allocator's, the log's)
    // can leave the child waiting on it for ever. Its address and bytes are made here.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", guest_.host("/dev/vsock/1100").c_str());
    const std::string message = std::string("\xFF\x0a\x0b\x0c\x0d", 5) + "GET /api/v1/version HTTP/1.1\r\n\r\n";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        // The server may close the connection before the bytes are all in.
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[256];
        ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(lines_.waitFor("WARN [HTTP] rejected connection from CID 1"));
}

TEST(RequestHead, QueriesAreSplitAndDecodedByPathRules) {
    const auto request = parseRequestHead("GET /api/v1/files?path=/a%20b&x&q=a+b&bad=%zz HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n");
    EXPECT_EQ(request.path, "/api/v1/files");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"path", "/a b"}, {"q", "a+b"}, {"bad", "%zz"}}));
    EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"a", "2"}}));
}

TEST(RequestHead, MalformedHeadsAreRefusedWithTheirTexts) {
    struct Case {
        std::string head, error;
    } cases[] = {{"\r\n", "empty request"}, {"GET /x\r\n\r\n", "invalid request line \"GET /x\""}};
    for (const auto& c : cases) {
        try {
            parseRequestHead(c.head);
            ADD_FAILURE() << c.head;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(RequestHead, ContentLengthIsZeroWhenMissingBadOrNegative) {
    for (const auto& [value, expected] : std::vector<std::pair<std::string, long long>>{
             {"12", 12}, {"-5", 0}, {"x", 0}, {"", 0}}) {
        Request request;
        if (!value.empty()) request.headers["content-length"] = value;
        EXPECT_EQ(request.contentLength(), expected) << value;
    }
}

}  // namespace
}  // namespace corvane::agent
