/*
 * Exercises the command server over a real Unix socket, and request decoding directly at the end.
 * The fixture starts a server whose handler echoes the decoded command and counts its calls in a
 * shared counter. A client thread sends the request while the test thread runs the main loop until
 * the reply is in. Where a request must not get as far as the handler, several tests also check
 * that the counter is still zero.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/command_server.h"
#include "runner/process/runner_error.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connects, writes the bytes, shuts down writing unless `keepOpen`, and reads
// the reply to the end.
std::string exchange(const fs::path& path, const std::string& request, bool keepOpen = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed, so copying at most one byte less than the array holds leaves the
    // path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // Starts with "(", not "{", so ask() hands it on as plain text instead of parsing it.
        return "(refused)";
    }
    std::size_t written = 0;
    while (written < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. SIGPIPE would end the
        // whole test process before the reply could be read.
        const ssize_t n = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server stopped reading
        written += static_cast<std::size_t>(n);
    }
    // A half close: the server sees the end of the request, while this side can still read the
    // reply.
    if (!keepOpen) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// The parameters are taken by value so that the coroutine frame owns them for as long as it runs.
asio::awaitable<Json> echo(std::shared_ptr<std::atomic<int>> calls, RunnerCommand command) {
    ++*calls;
    Json result = Json::object();
    result["name"] = command.name;
    result["arguments"] = command.arguments;
    Json reply = Json::object();
    reply["ok"] = true;
    reply["result"] = result;
    co_return reply;
}

class CommandServer : public ::testing::Test {
protected:
    void startServer(RunnerCommandServer::Options options = {}) {
        // The handler captures this copy of the pointer, not the fixture, so the counter lives as
        // long as the handler does.
        auto calls = calls_;
        server_ = std::make_unique<RunnerCommandServer>(
            id_, [calls](RunnerCommand command) { return echo(calls, std::move(command)); }, options);
        server_->start();
    }
    // The exchange on a client thread while the main queue runs.
    Json ask(const std::string& request, bool keepOpen = false) {
        std::string reply;
        std::atomic<bool> done{false};
        std::thread client([&] {
            reply = exchange(server_->socketPath(), request, keepOpen);
            done = true;
        });
        dispatch::runMainLoopUntil([&] { return done.load(); }, std::chrono::nanoseconds(20s));
        // Even when the 20 s run out first, the join waits for the client, which writes to locals
        // of this function by reference.
        client.join();
        return reply.empty() || reply[0] != '{' ? Json(reply) : parseJSON(reply);
    }

    corvane::testing::TempHome home_;
    UUID id_ = UUID::random();
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    // Declared last, so it is destroyed first, while home_ still exists.
    std::unique_ptr<RunnerCommandServer> server_;
};

TEST_F(CommandServer, SocketIsPrivateAndStaleOnesAreReplaced) {
    // Never started; it only tells the path, which the server started below shares because it has
    // the same id.
    RunnerCommandServer probe(id_, {});
    const fs::path path = probe.socketPath();
    EXPECT_EQ(path.filename(), id_.lowercaseString() + ".ctl");
    // A plain file in the way: bind() fails on a path that exists, so start() has to remove it
    // first.
    std::ofstream(path) << "stale";
    startServer();
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(kConnectionTimeout, 30s);

    server_->stop();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(exchange(path, "{}"), "(refused)");
}

TEST_F(CommandServer, RequestsReachTheHandler) {
    startServer();
    // Unknown keys are ignored and a missing or non-string command becomes an empty name.
    // Arguments count only when each one is a string: ["a",1] gives [], not ["a"].
    const std::pair<std::string, Json> cases[] = {
        {R"({"command":"ping","arguments":["a","--mode","disk"],"other":1})",
         Json{{"name", "ping"}, {"arguments", {"a", "--mode", "disk"}}}},
        {R"({"arguments":["x"]})", Json{{"name", ""}, {"arguments", {"x"}}}},
        {R"({"command":"state","arguments":"text"})", Json{{"name", "state"}, {"arguments", Json::array()}}},
        {R"({"command":7,"arguments":["a",1]})", Json{{"name", ""}, {"arguments", Json::array()}}},
    };
    for (const auto& [request, result] : cases) {
        const Json reply = ask(request);
        EXPECT_EQ(reply["ok"], true) << request;
        EXPECT_EQ(reply["result"], result) << request;
    }
}

TEST_F(CommandServer, MalformedRequestsAreAnsweredWithTheirError) {
    startServer();
    EXPECT_EQ(ask("[1,2]")["error"], "Invalid JSON request.");
    // These fail as JSON, unlike "[1,2]", which parses but is no object; hence a different
    // message, whose wording is left open.
    for (const std::string request : {"not json", ""}) {
        const Json reply = ask(request);
        EXPECT_EQ(reply["ok"], false);
        ASSERT_TRUE(reply["error"].is_string()) << request;
        EXPECT_FALSE(reply["error"].get<std::string>().empty());
        EXPECT_NE(reply["error"], "Invalid JSON request.");
    }
    EXPECT_EQ(*calls_, 0);
}

TEST_F(CommandServer, RequestSizeLimitIsExactlyOneMebibyte) {
    startServer();
    const std::string head = R"({"command":"big","pad":")";
    // The 2 stands for the closing quote and brace, which brings the total to exactly
    // kMaxRequestBytes.
    std::string request = head + std::string(kMaxRequestBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(request.size(), 1048576u);
    EXPECT_EQ(ask(request)["result"]["name"], "big");
    // A trailing space keeps the JSON valid, so only the size, now 1048577 bytes, can cause the
    // refusal.
    request += ' ';
    const Json reply = ask(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "Request exceeded 1048576 bytes.");
}

TEST_F(CommandServer, ARequestWithoutEndOfFileTimesOut) {
    RunnerCommandServer::Options options;
    // Far below the 20 s that ask() runs the main loop, so the timeout's reply arrives in time.
    options.connectionTimeout = 300ms;
    startServer(options);
    const Json reply = ask(R"({"command":"ping"})", /*keepOpen=*/true);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], std::string("read() failed: ") + std::strerror(EAGAIN));
    // The JSON was complete, yet the handler never ran: end of file ends a request, not a closing
    // brace.
    EXPECT_EQ(*calls_, 0);
}

TEST_F(CommandServer, APeerOfAnotherUserIsRefusedUnread) {
    RunnerCommandServer::Options options;
    // Any uid but our own makes this process's connection count as another user's, without a
    // second account.
    options.allowedUID = ::getuid() + 1;
    startServer(options);
    // Its request is never read: even one that never ends is answered.
    const Json reply = ask(R"({"command":"ping"})", /*keepOpen=*/true);
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", "Unauthorized runner client."}}));
    EXPECT_EQ(*calls_, 0);
}

TEST(RunnerRequest, DecodesCommandsAndRefusesWhatIsNoObject) {
    EXPECT_EQ(decodeRunnerRequest(R"({"command":"ping"})").name, "ping");
    EXPECT_TRUE(decodeRunnerRequest(R"({"command":"ping"})").arguments.empty());
    try {
        decodeRunnerRequest("\"text\"");
        ADD_FAILURE();
    } catch (const RunnerError& error) {
        EXPECT_EQ(error.message(), "Invalid JSON request.");
        EXPECT_EQ(error.kind(), RunnerError::Kind::socket);
    }
    RequestBuffer buffer;
    // Exactly the limit is accepted; the single byte after it throws.
    buffer.append(std::string(kMaxRequestBytes, ' '));
    EXPECT_THROW(buffer.append("x"), RunnerError);
}

}  // namespace
}  // namespace corvane::runner
