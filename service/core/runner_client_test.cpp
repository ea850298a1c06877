/*
 * Exercises the client against real Unix sockets in a temporary folder. A small runner on its own
 * thread accepts one connection, reads the request to its end, then sends fixed bytes or stays
 * silent, while the test thread makes the blocking call. Because the runner waits for end of input
 * before it answers, an answered exchange also proves that the client closes its writing side. The
 * reply readers and the timeout table are checked without a socket.
 */
#include "service/core/runner_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runner's control socket that answers one connection with fixed bytes
// (or never, or by closing), keeping the request it read.
class OneShotRunner {
public:
    // A silent runner reads the request but sends nothing, which leaves the client waiting in
    // read.
    enum class Mode { answer, silent };

    // The path must not exist yet, because bind creates the socket file and fails when one is
    // already there.
    OneShotRunner(const fs::path& path, std::string reply, Mode mode = Mode::answer) : path_(path) {
        listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        // Started only after listen has succeeded, so a client can connect as soon as the
        // constructor returns, even if this thread hasn't reached accept yet.
        thread_ = std::thread([this, reply = std::move(reply), mode] {
            platform::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
            if (connection.get() < 0) return;
            char buffer[4096];
            // Ends when the client shuts down its writing side; a client that left it open would
            // keep this loop waiting and get no reply.
            for (ssize_t n; (n = ::read(connection.get(), buffer, sizeof buffer)) > 0;)
                request_.append(buffer, static_cast<std::size_t>(n));
            if (mode == Mode::silent) {
                // Holds the connection open past the client's time limit.
                std::this_thread::sleep_for(1s);
                return;
            }
            // Large replies don't fit the socket's buffer, so one write may take only a part.
            // Returning closes nothing early: the connection lives until the lambda ends, and its
            // closing marks the end of the reply.
            for (std::size_t done = 0; done < reply.size();) {
                const ssize_t n = ::write(connection.get(), reply.data() + done, reply.size() - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
    }
    ~OneShotRunner() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        // The thread uses this object's members, so it must end before they are destroyed. For a
        // silent runner this waits out the rest of its one-second sleep.
        thread_.join();
    }
    // Complete once the client has its reply, because the thread stops appending before it starts
    // to answer.
    const std::string& request() const { return request_; }

private:
    fs::path path_;
    platform::UniqueFd listener_;
    // Assigned in the constructor's body, when request_ already exists although it is declared
    // later, and joined before either is destroyed.
    std::thread thread_;
    std::string request_;
};

// The fixed text for no exception makes a missing failure show up as an ordinary mismatch in the
// comparison.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST(RunnerClientTest, SendsOneCommandAndReadsTheWholeReply) {
    testing::TempDir folder;
    const fs::path socket = folder.path() / "runner.sock";
    OneShotRunner runner(socket, R"({"ok":true,"result":{"state":"paused"}})");
    // The limits of answered requests are generous: a runner that answers at
    // once may still be slow to be scheduled on a busy machine.
    const Json reply = RunnerClient(socket.string()).send("state", {"--a", "b"}, 30);
    EXPECT_EQ(reply, Json::parse(R"({"ok":true,"result":{"state":"paused"}})"));
    EXPECT_EQ(Json::parse(runner.request()), Json({{"command", "state"}, {"arguments", {"--a", "b"}}}));
    // Neither the command nor the arguments contain a space, so finding one would mean the JSON is
    // no longer written compactly.
    EXPECT_EQ(runner.request().find(' '), std::string::npos);
    // The request ends with the closed writing side, not with a newline.
    EXPECT_NE(runner.request().back(), '\n');
}

TEST(RunnerClientTest, FailuresAreWordedWithTheSystemsText) {
    testing::TempDir folder;
    const fs::path socket = folder.path() / "r.sock";
    {
        SCOPED_TRACE("missing socket");
        // Must come before a runner is made on this path, since bind would create the file and
        // change the error.
        EXPECT_EQ(failureOf([&] { RunnerClient(socket.string()).send("ping", {}, 1); }),
                  "connect() failed: No such file or directory");
    }
    {
        SCOPED_TRACE("silent runner");
        OneShotRunner runner(socket, "", OneShotRunner::Mode::silent);
        // The 0.2-second receive limit runs out well within the runner's one-second silence, and
        // read then fails with EAGAIN, whose text is expected here.
        EXPECT_EQ(failureOf([&] { RunnerClient(socket.string()).send("ping", {}, 0.2); }),
                  "read() failed: Resource temporarily unavailable");
    }
    // Closing a listening socket leaves its file behind, and the next bind to the same path would
    // fail with EADDRINUSE.
    fs::remove(socket);
    {
        SCOPED_TRACE("an array");
        OneShotRunner runner(socket, "[1,2]");
        EXPECT_EQ(failureOf([&] { RunnerClient(socket.string()).send("ping", {}, 30); }),
                  "Invalid control service request.");
    }
    fs::remove(socket);
    {
        SCOPED_TRACE("closed without a reply");
        OneShotRunner runner(socket, "");
        // The order of the handlers matters: ServiceError is also a std::exception, so the
        // narrower one has to come first to tell the two apart.
        try {
            RunnerClient(socket.string()).send("ping", {}, 30);
            FAIL() << "an empty reply was read";
        } catch (const ServiceError&) {
            FAIL() << "the JSON reader's error is passed on, not worded as a socket failure";
        } catch (const std::exception&) {
        }
    }
    // 103 bytes are used (and fail only to connect); 104 are refused before connecting.
    std::string path103 = "/tmp/" + std::string(98, 'r');
    // "/tmp/" is 5 bytes and the 98 letters bring it to 103.
    ASSERT_EQ(path103.size(), 103u);
    // rfind from position 0 tests for a prefix, so the system's reason after it may vary.
    EXPECT_EQ(failureOf([&] { RunnerClient(path103).send("ping", {}, 1); }).rfind("connect() failed: ", 0), 0u);
    const std::string path104 = path103 + "x";
    EXPECT_EQ(failureOf([&] { RunnerClient(path104).send("ping", {}, 1); }), "Socket path is too long: " + path104);
}

TEST(RunnerClientTest, RepliesBeyondSixtyFourMebibytesAreRefused) {
    testing::TempDir folder;
    const fs::path socket = folder.path() / "r.sock";
    // {"a":"xxx..."} one byte longer than the limit.
    const std::string reply = "{\"a\":\"" + std::string(kMaxRunnerReplyBytes - 7, 'x') + "\"}";
    ASSERT_EQ(reply.size(), kMaxRunnerReplyBytes + 1);
    OneShotRunner runner(socket, reply);
    EXPECT_EQ(failureOf([&] { RunnerClient(socket.string()).send("ping", {}, 10); }),
              "Runner reply exceeded 67108864 bytes.");
}

TEST(RunnerClientTest, TheAsynchronousFormAnswersOnTheCallersTask) {
    testing::TempDir folder;
    const fs::path socket = folder.path() / "r.sock";
    OneShotRunner runner(socket, R"({"ok":false,"error":"no"})");
    const Json reply =
        dispatch::runUntilReady(RunnerClient(socket.string()).sendAsync("stop", {}, runnerCommandTimeout("stop")), 10s);
    // A reply with ok false is returned like any other; the client throws only for failures of the
    // exchange itself.
    EXPECT_EQ(reply["error"], "no");
}

TEST(RunnerClientTest, RepliesTimeoutsAndArguments) {
    struct Timeout {
        const char* command;
        double seconds;
    };
    // "Trim" shows that case counts, and "takeSnapshot" that an unlisted name gets the default.
    for (const Timeout& t : {Timeout{"captureFrame", 4}, {"guestInfo", 10}, {"hide", 10}, {"ping", 10},
                             {"restart", 60}, {"suspend", 60}, {"transferFiles", 120}, {"trim", 900},
                             {"Trim", 30}, {"takeSnapshot", 30}})
        EXPECT_EQ(runnerCommandTimeout(t.command), t.seconds) << t.command;

    const RunnerEnvelope yes = decodeRunnerReply(Json::parse(R"({"ok":"yes"})"));
    EXPECT_FALSE(yes.ok);
    EXPECT_EQ(yes.result, std::nullopt);
    EXPECT_EQ(yes.error, std::nullopt);
    const RunnerEnvelope nullResult = decodeRunnerReply(Json::parse(R"({"ok":true,"result":null,"error":"kept"})"));
    EXPECT_TRUE(nullResult.ok);
    // A null result is a value of its own, unlike the missing result above, which gives none.
    EXPECT_EQ(nullResult.result, JSONValue::makeNull());
    EXPECT_EQ(nullResult.error, "kept");

    EXPECT_EQ(runnerReplyState(JSONValue::initFromAny(Json::parse(R"({"state":"running"})"))), "running");
    EXPECT_EQ(runnerReplyState(JSONValue::initFromAny(Json::parse(R"({"state":3})"))), std::nullopt);
    EXPECT_EQ(runnerReplyState(JSONValue::makeString("running")), std::nullopt);
    EXPECT_EQ(runnerReplyState(std::nullopt), std::nullopt);

    EXPECT_TRUE(operationIDArguments(std::string()).empty());
    EXPECT_TRUE(operationIDArguments(std::nullopt).empty());
    EXPECT_EQ(operationIDArguments(std::string("AB")), (std::vector<std::string>{"--operation-id", "AB"}));
}

TEST(RunnerClientTest, TheStateQueryNeverThrows) {
    testing::TempDir folder;
    const fs::path socket = folder.path() / "r.sock";
    struct Case {
        const char* reply;
        const char* state;
    };
    // The first and fifth cases differ only in the empty result: with it the runner counts as
    // running, without it as unresponsive. The fourth shows that ok false outweighs a valid state.
    for (const Case& c : {Case{R"({"ok":true,"result":{}})", "running"},
                          {R"({"ok":true,"result":{"state":"paused"}})", "paused"},
                          {R"({"ok":true,"result":"running"})", "unresponsive"},
                          {R"({"ok":false,"result":{"state":"paused"}})", "unresponsive"},
                          {R"({"ok":true})", "unresponsive"},
                          {"not json", "unresponsive"}}) {
        SCOPED_TRACE(c.reply);
        // Clears the file left by the previous case; on the first pass there is none, and remove
        // just returns false.
        fs::remove(socket);
        OneShotRunner runner(socket, c.reply);
        RunnerRecord record;
        record.socketPath = socket.string();
        EXPECT_EQ(queryRunnerState(record), c.state);
        EXPECT_EQ(Json::parse(runner.request())["command"], "state");
    }
    // With the file gone, the query fails at connect rather than on a bad reply.
    fs::remove(socket);
    RunnerRecord gone;
    gone.socketPath = socket.string();
    EXPECT_EQ(queryRunnerState(gone), "unresponsive");
}

}  // namespace
}  // namespace corvane::service
