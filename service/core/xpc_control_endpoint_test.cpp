#include "service/core/xpc_control_endpoint.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/rotating_file_log.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

std::string logText() { return platform::tryReadFile(serviceLog().fileURL()).value_or(""); }

// The log from here on: the lines written after it was made.
class LogTail {
public:
    LogTail() : start_(logText().size()) {}
    std::string text() const {
        const std::string all = logText();
        return all.size() >= start_ ? all.substr(start_) : all;
    }

private:
    std::size_t start_;
};

// Answers every request ok, after `delay` on the dispatch clock, noting the origin it saw.
class RecordingHandler final : public ControlRequestHandler {
public:
    asio::awaitable<CorvaneResponse> handleRequest(CorvaneRequest request, std::optional<double> timeout) override {
        if (request.kind() == K::status && blockStatus) {
            // Work that holds its queue's thread, as a long synchronous request does.
            std::unique_lock lock(blockMutex);
            const bool released = blockReleased.wait_for(lock, 20s, [&] { return !*blockStatus; });
            co_return CorvaneResponse::success(Bytes(released ? "{\"released\":true}" : "{}"));
        }
        seenKinds.push_back(std::string(request.caseName()));
        seenTimeout = timeout;
        seenOrigin = currentTaskOrigin.get();
        seenPeerPID = currentTaskPeerPID.get();
        if (delay > dispatch::Duration::zero()) co_await dispatch::sleepFor(delay);
        if (fail) co_return CorvaneResponse{false, std::nullopt, failText};
        co_return CorvaneResponse::success(Bytes("{\"pong\":true}"));
    }
    std::vector<ServiceEvent> currentVMStateEvents() override { return {}; }

    std::vector<std::string> seenKinds;
    std::optional<double> seenTimeout;
    std::optional<TaskOrigin> seenOrigin;
    std::optional<pid_t> seenPeerPID;
    dispatch::Duration delay{};
    // While set and true, a status request blocks its thread until it is false.
    std::optional<bool> blockStatus;
    std::mutex blockMutex;
    std::condition_variable blockReleased;
    bool fail = false;
    std::optional<std::string> failText;
};

security::SigningInformation signedAs(std::string identifier, std::string team) {
    security::SigningInformation information;
    information.executable = "/Applications/Corvane.app/Contents/MacOS/Corvane";
    information.installedTree = "/Applications/Corvane.app";
    information.identifier = std::move(identifier);
    information.teamIdentifier = std::move(team);
    return information;
}

TEST(XPCControlEndpointTest, TheRequirementNamesTheTeamAndTheFiveIdentifiers) {
    EXPECT_EQ(controlClientRequirement(),
              "anchor apple generic and certificate leaf[subject.OU] = \"T7QKDM4RZP\" and (identifier "
              "\"com.halvorn.corvane\" or identifier \"corvane\" or identifier \"com.halvorn.corvane.cli\" or "
              "identifier \"com.halvorn.corvane.runner\" or identifier \"com.halvorn.corvane.service\")");
    EXPECT_NO_THROW(security::Requirement::compile(controlClientRequirement()));
}

TEST(XPCControlEndpointTest, OriginsComeFromTheExactNameOfTheResolvedExecutable) {
    testing::TempDir folder;
    struct Case {
        const char* name;
        TaskOrigin origin;
    };
    const Case cases[] = {{"corvane", TaskOrigin::cli},         {"tarn", TaskOrigin::cli},
                          {"CorvaneVMRunner", TaskOrigin::runner}, {"Corvane", TaskOrigin::gui},
                          {"CorvaneService", TaskOrigin::unknown}, {"corvane-x", TaskOrigin::unknown},
                          {"Tarn", TaskOrigin::unknown},          {"CORVANE", TaskOrigin::unknown},
                          {"CorvaneVMRunner2", TaskOrigin::unknown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.path() / c.name;
        std::ofstream(file) << "x";
        EXPECT_EQ(XPCControlEndpoint::originForExecutable(file), c.origin);
    }
    // A link is resolved before its last component is read.
    fs::create_directories(folder.path() / "bin");
    fs::create_symlink(folder.path() / "corvane", folder.path() / "bin/tarn-link");
    EXPECT_EQ(XPCControlEndpoint::originForExecutable(folder.path() / "bin/tarn-link"), TaskOrigin::cli);
    fs::create_symlink(folder.path() / "CorvaneService", folder.path() / "bin/corvane");
    EXPECT_EQ(XPCControlEndpoint::originForExecutable(folder.path() / "bin/corvane"), TaskOrigin::unknown);
    // This test program, and a pid without a process.
    EXPECT_EQ(XPCControlEndpoint::clientOrigin(::getpid()), TaskOrigin::unknown);
    EXPECT_EQ(XPCControlEndpoint::clientOrigin(0), TaskOrigin::unknown);
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override { endpoint_ = XPCControlEndpoint::start(handler_); }
    void TearDown() override {
        endpoint_->stop();
        endpoint_.reset();
        security::security_testing::clearOverrides();
        xpc::xpc_testing::setPeerUidOverride(std::nullopt);
    }

    struct Outcome {
        std::atomic<bool> done{false};
        std::optional<std::string> reply;
        std::optional<platform::Error> error;
    };
    std::shared_ptr<xpc::Connection> connect() {
        auto connection = xpc::Connection::toService(std::string(kControlServiceName));
        connection->setQueue(dispatch::Queue::serial("endpoint-test-client"));
        connection->resume();
        return connection;
    }
    std::shared_ptr<Outcome> call(const std::shared_ptr<xpc::Connection>& connection, const std::string& bytes) {
        auto outcome = std::make_shared<Outcome>();
        connection->call(
            std::string(kSendRequestMethod), xpc::Data(bytes.begin(), bytes.end()),
            [outcome](xpc::Data reply) {
                outcome->reply = std::string(reply.begin(), reply.end());
                outcome->done = true;
            },
            [outcome](const platform::Error& error) {
                outcome->error = error;
                outcome->done = true;
            });
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return outcome->done.load(); }, 10s));
        return outcome;
    }

    testing::TempHome home_;
    RecordingHandler handler_;
    std::shared_ptr<XPCControlEndpoint> endpoint_;
};

TEST_F(EndpointTest, PeersOfAnotherUserTeamOrIdentifierAreRefused) {
    const std::string team(makerTeamIdentifier());
    struct Case {
        const char* what;
        std::optional<security::SigningInformation> signing;
        bool otherUser;
        bool accepted;
    };
    const Case cases[] = {
        {"unsigned, outside any installed tree", std::nullopt, false, false},
        {"another team", signedAs("com.halvorn.corvane", "ZZZZZZZZZZ"), false, false},
        {"an unlisted identifier", signedAs("com.halvorn.corvane.helper", team), false, false},
        {"another user", signedAs("com.halvorn.corvane", team), true, false},
        {"the application", signedAs("com.halvorn.corvane", team), false, true},
        {"the command-line tool", signedAs("corvane", team), false, true},
        {"the command-line tool by its other name", signedAs("tarn", team), false, true},
        {"the other name under another team", signedAs("tarn", "ZZZZZZZZZZ"), false, false},
        {"the other name of another user", signedAs("tarn", team), true, false},
        {"a name near the tool's", signedAs("Tarn", team), false, false},
        {"a longer name", signedAs("tarn2", team), false, false},
        {"a runner", signedAs("com.halvorn.corvane.runner", team), false, true},
    };
    const std::string ping = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        security::security_testing::clearOverrides();
        if (c.signing) security::security_testing::setSigningInformationOverride(::getpid(), c.signing);
        const uid_t uid = c.otherUser ? ::getuid() + 1 : ::getuid();
        xpc::xpc_testing::setPeerUidOverride(c.otherUser ? std::optional<uid_t>(uid) : std::nullopt);
        const LogTail tail;
        const auto outcome = call(connect(), ping);
        EXPECT_EQ(outcome->reply.has_value(), c.accepted)
            << (outcome->error ? outcome->error->logDescription() : std::string());
        const std::string refusal =
            "Rejected XPC client pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(uid) + ".";
        const auto log = tail.text();
        EXPECT_EQ(log.find(refusal) != std::string::npos, !c.accepted) << log;
        if (c.accepted) {
            EXPECT_TRUE(decodeResponse(*outcome->reply).ok);
        }
    }
}

TEST_F(EndpointTest, RequestsCarryTheOriginAndPidOfThePeerAsItWasWhenItConnected) {
    const std::string team(makerTeamIdentifier());
    const auto signedTool = [&](std::string identifier, std::string name) {
        auto information = signedAs(std::move(identifier), team);
        information.executable = "/Applications/Corvane.app/Contents/Helpers/" + name;
        return information;
    };
    security::security_testing::setSigningInformationOverride(
        ::getpid(), signedTool("com.halvorn.corvane.runner", "CorvaneVMRunner"));
    const std::string ping = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}));
    auto connection = connect();
    EXPECT_TRUE(call(connection, ping)->reply);
    EXPECT_EQ(handler_.seenOrigin, TaskOrigin::runner);
    EXPECT_EQ(handler_.seenPeerPID, ::getpid());
    // The identity was read once for the connection: its later requests
    // keep the origin; a new connection reads the peer anew.
    security::security_testing::setSigningInformationOverride(::getpid(), signedTool("corvane", "corvane"));
    EXPECT_TRUE(call(connection, ping)->reply);
    EXPECT_EQ(handler_.seenOrigin, TaskOrigin::runner);
    EXPECT_TRUE(call(connect(), ping)->reply);
    EXPECT_EQ(handler_.seenOrigin, TaskOrigin::cli);
    EXPECT_EQ(handler_.seenPeerPID, ::getpid());
}

// The endpoint's connections share one calm thread: a request that blocks it
// holds up no other client's ping for long, since the thread's pool adds
// another while work waits.
TEST_F(EndpointTest, ARequestThatBlocksItsThreadHoldsUpNoOtherClientsPing) {
    security::security_testing::setSigningInformationOverride(
        ::getpid(), signedAs("com.halvorn.corvane", std::string(makerTeamIdentifier())));
    {
        std::lock_guard lock(handler_.blockMutex);
        handler_.blockStatus = true;
    }
    auto blocked = std::make_shared<Outcome>();
    const std::string status = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::status>({}));
    auto slowConnection = connect();
    slowConnection->call(
        std::string(kSendRequestMethod), xpc::Data(status.begin(), status.end()),
        [blocked](xpc::Data reply) {
            blocked->reply = std::string(reply.begin(), reply.end());
            blocked->done = true;
        },
        [blocked](const platform::Error& error) {
            blocked->error = error;
            blocked->done = true;
        });
    // Answered while the status request still holds its thread.
    const std::string ping = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}));
    for (int i = 0; i < 3; ++i) {
        const auto answer = call(connect(), ping);
        ASSERT_TRUE(answer->reply);
        EXPECT_EQ(decodeResponse(*answer->reply).resultData, Bytes("{\"pong\":true}"));
    }
    EXPECT_FALSE(blocked->done.load());
    {
        std::lock_guard lock(handler_.blockMutex);
        handler_.blockStatus = false;
    }
    handler_.blockReleased.notify_all();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return blocked->done.load(); }, 20s));
    ASSERT_TRUE(blocked->reply);
    EXPECT_EQ(decodeResponse(*blocked->reply).resultData, Bytes("{\"released\":true}"));
    slowConnection->invalidate();
}

TEST_F(EndpointTest, ATeamSignedServicePinsTheRequirementOnEveryMessage) {
    security::security_testing::setSigningInformationOverride(
        ::getpid(), signedAs("com.halvorn.corvane", std::string(makerTeamIdentifier())));
    const std::string ping = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}));
    auto connection = connect();
    EXPECT_TRUE(call(connection, ping)->reply);
    // The same peer now carries an identifier outside the list: refused at its next message.
    security::security_testing::setSigningInformationOverride(
        ::getpid(), signedAs("com.halvorn.corvane.helper", std::string(makerTeamIdentifier())));
    const auto second = call(connection, ping);
    EXPECT_FALSE(second->reply);
    EXPECT_TRUE(second->error);
}

// The tool under its other name is served by a team-signed service too, and
// its connection stays pinned: the same peer as another program is refused.
TEST_F(EndpointTest, ATeamSignedServiceServesTheToolUnderItsOtherNameAndPinsIt) {
    const std::string team(makerTeamIdentifier());
    auto tool = signedAs("tarn", team);
    tool.executable = "/Applications/Corvane.app/Contents/Helpers/tarn";
    security::security_testing::setSigningInformationOverride(::getpid(), tool);
    const std::string ping = CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}));
    auto connection = connect();
    EXPECT_TRUE(call(connection, ping)->reply);
    EXPECT_TRUE(call(connection, ping)->reply) << "the pinned requirement holds for the tool on its next message";
    EXPECT_EQ(handler_.seenOrigin, TaskOrigin::cli);
    security::security_testing::setSigningInformationOverride(::getpid(), signedAs("com.halvorn.corvane.helper", team));
    const auto refused = call(connection, ping);
    EXPECT_FALSE(refused->reply);
    EXPECT_TRUE(refused->error);
}

TEST_F(EndpointTest, ARequestRunsWithTheOriginBoundAndItsTimeoutPassedOn) {
    const auto reply = dispatch::runUntilReady(
        endpoint_->handleRequestData(
            CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<K::ping>({}), 12.5), TaskOrigin::cli),
        10s);
    EXPECT_EQ(decodeResponse(reply).resultData, Bytes("{\"pong\":true}"));
    EXPECT_EQ(handler_.seenOrigin, TaskOrigin::cli);
    EXPECT_EQ(handler_.seenTimeout, 12.5);
    // Bound only while the request runs.
    EXPECT_EQ(currentTaskOrigin.get(), std::nullopt);
}

TEST_F(EndpointTest, UndecodableEnvelopesAreAnsweredWithTheCodersWording) {
    const std::string junk = "this is not JSON";
    const auto reply = decodeResponse(dispatch::runUntilReady(endpoint_->handleRequestData(junk, TaskOrigin::gui), 10s));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.resultData, std::nullopt);
    ASSERT_TRUE(reply.error);
    // The coder's wording for the bytes, whatever the decoder's own words.
    try {
        CorvaneProtocolCoder::decodeRequest(junk);
        FAIL() << "decoded";
    } catch (const std::exception& error) {
        EXPECT_EQ(reply.error, CorvaneProtocolCoder::describeUndecodableRequest(junk, error));
    }
    EXPECT_NE(logText().find("Rejected undecodable XPC request (16 bytes): " + *reply.error), std::string::npos);
    EXPECT_TRUE(handler_.seenKinds.empty());
}

TEST_F(EndpointTest, QuietKindsLogOnlyFailuresAndSlowSuccesses) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed(clock);
    struct Case {
        CorvaneRequest request;
        dispatch::Duration delay;
        bool fail;
        std::optional<std::string> error;
        std::vector<std::string> lines;
    };
    requests::Start start;
    start.selector = "dev";
    const Case cases[] = {
        {CorvaneRequest::make<K::ping>({}), 3ms, false, std::nullopt, {}},
        {CorvaneRequest::make<K::ping>({}), 1999ms, false, std::nullopt, {}},
        {CorvaneRequest::make<K::ping>({}), 2000ms, false, std::nullopt, {"← ping ok in 2000ms"}},
        {CorvaneRequest::make<K::ping>({}), 5ms, true, std::string("nope"), {"← ping FAILED after 5ms: nope"}},
        {CorvaneRequest(start), 7ms, false, std::nullopt, {"→ start", "← start ok in 7ms"}},
        {CorvaneRequest(start), 1ms, true, std::nullopt, {"→ start", "← start FAILED after 1ms: no message"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request.caseName()) + " " + std::to_string(c.delay.count()));
        const LogTail tail;
        handler_.delay = c.delay;
        handler_.fail = c.fail;
        handler_.failText = c.error;
        auto task = dispatch::spawn(dispatch::Queue::main(),
                                    endpoint_->handleRequestData(CorvaneProtocolCoder::encodeRequest(c.request),
                                                                 TaskOrigin::gui));
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, 10s));
        clock->advance(c.delay);
        dispatch::runUntilReady(task, 10s);
        std::vector<std::string> lines;
        std::istringstream log(tail.text());
        for (std::string line; std::getline(log, line);) {
            const auto tag = line.find(" [Service] ");
            if (tag != std::string::npos) lines.push_back(line.substr(tag + 11));
        }
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace corvane::service
