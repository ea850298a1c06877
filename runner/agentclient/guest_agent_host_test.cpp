/*
 * Drives a GuestAgentHost against scripted agents whose sockets sit in a temporary directory, and
 * checks its hook calls, its state and its exact log lines. The fixture builds the host and its
 * socket device; a test then hands it push messages directly, or lets it exchange HTTP with a
 * ScriptedAgent. Calls that change the host go through onMain or run, which work on the main queue
 * and block for the result, while waitFor turns that queue until an asynchronous outcome shows up.
 * Attaching does not connect: tests that need a connected agent call handleConnected themselves,
 * except the one that goes through the real push socket. LogCapture takes over the process-wide
 * log sink for the length of a test.
 */
#include "runner/agentclient/guest_agent_host.h"

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>

#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/auto_forward.h"
#include "runner/agentclient/clipboard_sync.h"
#include "runner/agentclient/loopback_fixture.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/scripted_agent_fixture.h"
#include "runner/agentclient/transfer_manifest.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedAgent;
using testing::TakenPort;
using testing::freePort;

// Sent as x-checksum with the downloads. The queue test pairs it with the five bytes "hello" and
// the download succeeds; the failure test sends it with the shorter "hel".
constexpr const char* kHelloSum = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Builds a whole HTTP response. The headers text goes in unchanged right before content-length, so
// each header in it must end with its own CRLF; an empty string adds none. The length comes from
// the body, so "hel" announces 3 whatever size the queue promised.
std::string reply(const std::string& status, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Cuts the head at the first CRLF. Without one, find gives npos and substr returns the entire
// head.
std::string requestLine(const RecordedRequest& request) { return request.head.substr(0, request.head.find("\r\n")); }

// Turns a plain callable into an awaitable. fn is taken by value so that it lives in the coroutine
// frame; a reference could dangle once the coroutine is suspended. The co_return also works for a
// callable returning void.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call(F fn)
{
    co_return fn();
}

// Runs `fn` as main-queue work, where the host lives.
template <class F>
auto onMain(F fn)
{
    // Blocks the test until fn has run, which is why the tests' lambdas can capture locals by
    // reference. Hook calls the host makes directly inside fn have happened by the time this
    // returns.
    return dispatch::runUntilReady(call(std::move(fn)), 20s);
}

// Same as onMain for a body that is already a coroutine. An exception from the body comes out
// here, which the environment test relies on for its catch.
template <class T>
T run(asio::awaitable<T> body)
{
    return dispatch::runUntilReady(std::move(body), 20s);
}

// Keeps the main queue turning while it polls, so timers and posted hook calls are delivered; a
// plain sleep would hold them back. The result is whether the condition came true within the
// limit, so EXPECT_FALSE with a short limit checks that nothing happens in that time.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    return dispatch::runMainLoopUntil(done, limit);
}

// Every runtime log line, as "LEVEL message".
class LogCapture {
public:
    // The sink is global and captures this, so two captures can't be active side by side and the
    // object must stay in place until its destructor removes the sink. The mutex covers lines_
    // between the sink and the readers below.
    LogCapture()
    {
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(std::string(runtime::logLevelName(line.level)) + " " + line.text);
        });
    }
    ~LogCapture() { runtime::setRuntimeLogSink(nullptr); }
    // Returns a copy made under the lock. count and has go through it and take no lock themselves;
    // locking again around this call would deadlock, as the mutex is not recursive.
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // Matches by prefix, so "WARN" counts all warnings and a message can be counted without its
    // variable tail. A longer line with the same start is counted too.
    std::size_t count(std::string_view prefix) const
    {
        std::size_t found = 0;
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) ++found;
        return found;
    }
    // Needs the whole line to match, level included, unlike count.
    bool has(std::string_view line) const
    {
        for (const auto& logged : lines())
            if (logged == line) return true;
        return false;
    }
    void clear()
    {
        std::lock_guard guard(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A message with just its type set. The caller fills in the field that belongs to the type, such
// as ports or paths. Handing it to handlePushEvent bypasses the socket and the reader.
AgentPushEnvelope push(std::string type)
{
    AgentPushEnvelope envelope;
    envelope.type = std::move(type);
    return envelope;
}

// The port is 64 bits wide so that the rule table can pass values outside the port range, such as
// -1 and 65536. No transport stands for TCP.
AgentListeningPort listening(std::int64_t port, std::optional<std::string> process,
                             std::optional<std::string> transport = std::nullopt)
{
    AgentListeningPort entry;
    entry.port = port;
    entry.address = "0.0.0.0";
    entry.process = std::move(process);
    entry.transport = std::move(transport);
    return entry;
}

// Each call draws a new random id, and the tests tell forwards apart by it. Leaving proto empty
// means TCP, as the rule table below shows.
PortForwardConfig configured(std::uint16_t hostPort, std::uint16_t guestPort, bool enabled = true,
                             std::optional<PortForwardConfig::PortProtocol> proto = std::nullopt)
{
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = hostPort;
    forward.guestPort = guestPort;
    forward.enabled = enabled;
    forward.proto = proto;
    return forward;
}

// Shared set-up. The order of the members matters: endpoints is derived from folder and device
// from endpoints, so each must be declared after what it uses. A host is a local of the test body
// and is therefore gone before the directory and the log capture are destroyed.
class GuestAgentHostTest : public ::testing::Test {
protected:
    // Returns a host that is not yet connected, even with attach set. Hooks are set by the test
    // afterwards, before it lets the main queue run again.
    std::shared_ptr<GuestAgentHost> makeHost(bool attach, bool autoForward = true,
                                             std::vector<PortForwardConfig> forwards = {})
    {
        GuestAgentHostSettings settings;
        settings.vmID = vmID;
        settings.vmName = "Dev Box";
        settings.autoForwardPorts = autoForward;
        settings.portForwards = std::move(forwards);
        // A fixed value, so that the host doesn't draw a random one.
        settings.sessionID = 0x01020304;
        auto host = GuestAgentHost::make(std::move(settings));
        // The build that agent versions are compared with: an agent reporting 2.4.1-318 counts as
        // outdated, one reporting 2.4.1-320 does not.
        host->setHostBundleVersion("320");
        if (attach) onMain([&] { host->attachGuestAgent(device); });
        return host;
    }

    corvane::testing::TempDir folder;
    std::filesystem::path endpoints = folder.path() / "vsock";
    vz::VirtioSocketDevicePtr device = std::make_shared<vz::VirtioSocketDevice>(endpoints);
    UUID vmID = UUID::random();
    LogCapture log;
};

// ----- Connection and push events -------------------------------------------

TEST_F(GuestAgentHostTest, ConnectionReportsAreGuardedAndDisconnectKeepsOnlyProvisioning)
{
    // Nothing needs a transport here, so the host stays unattached; handleConnected works without
    // one.
    auto host = makeHost(false);
    std::vector<bool> changes;
    std::vector<std::string> provisioningReports;
    host->onConnectionChanged = [&](bool connected) { changes.push_back(connected); };
    host->onProvisioningChanged = [&](const AgentProvisioningStatus& status) {
        provisioningReports.push_back(status.state);
    };
    onMain([&] {
        host->handleDisconnected();  // a loss while disconnected: nothing
        host->handleConnected();
        host->handleConnected();
    });
    // Three calls, one report: the loss came while disconnected and the second connect changed
    // nothing.
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(log.count("INFO [GuestAgent] Guest agent connected (vmID: " + vmID.string() + ")"), 1u);

    auto status = push("provisioningStatus");
    status.provisioning = AgentProvisioningStatus{"running", std::string("cloud-init"), std::nullopt, std::nullopt};
    onMain([&] {
        host->handlePushEvent(status);
        host->handlePushEvent(status);  // identical: only its "push event" line
        host->handleDisconnected();
        host->handleDisconnected();
        host->handleConnected();
        host->handlePushEvent(status);  // still identical after a reconnect
    });
    // Four events were involved but the status never differed from the stored one after the first,
    // and the stored one outlives a disconnect. That is why the reconnect doesn't bring a second
    // report.
    EXPECT_EQ(provisioningReports, std::vector<std::string>{"running"});
    EXPECT_EQ(log.count("INFO [GuestAgent] Provisioning: running"), 1u);
    // The "push event" line is written before the comparison with the stored status matters, so
    // repeats still show in the log.
    EXPECT_EQ(log.count("INFO [GuestAgent] push event: provisioningStatus"), 3u);
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(log.count("INFO [GuestAgent] Guest agent disconnected (vmID: "), 1u);
    onMain([&] { host->handleDisconnected(); });
    // After the last disconnect the provisioning status is still there, while the version and the
    // outdated flag are empty.
    ASSERT_TRUE(host->provisioning());
    EXPECT_EQ(host->provisioning()->state, "running");
    EXPECT_FALSE(host->version());
    EXPECT_FALSE(host->isOutdated());

    // A changed status is reported again.
    status.provisioning->errors = std::vector<std::string>{"disk full"};
    // The host is disconnected at this point, so a changed provisioning status is taken in and
    // reported without a connection.
    onMain([&] { host->handlePushEvent(status); });
    EXPECT_EQ(provisioningReports.size(), 2u);
}

TEST_F(GuestAgentHostTest, GuestLogBudgetAdmits120LinesAMinuteAndSummarisesTheRest)
{
    // The budget's window is measured on this clock, so a minute passes by advance and not by
    // waiting. The scope must exist before the host logs its first guest line.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    auto host = makeHost(false);
    auto line = push("log");
    line.message = "disk almost full";
    onMain([&] {
        // Were the heartbeat charged to the budget, the 120 lines would not split evenly into 60
        // and 60 below.
        host->handlePushEvent(push("heartbeat"));  // no line, no budget
        for (int i = 0; i < 130; ++i) host->handlePushEvent(line);
    });
    // A log message costs two lines, its "push event" line and its text. The 130 messages ask for
    // 260 lines, the first 120 are admitted, which makes 60 of each kind, and 140 are left out.
    EXPECT_EQ(log.count("INFO [GuestAgent] push event: log"), 60u);
    EXPECT_EQ(log.count("INFO [GuestAgent] GUEST LOG: disk almost full"), 60u);
    EXPECT_EQ(log.count("INFO [GuestAgent] push event: heartbeat"), 0u);
    // Still inside the first window, with the budget used up: the hello line is left out as well
    // and becomes number 141. No summary is written yet.
    clock->advance(59s);
    onMain([&] { host->handlePushEvent(push("hello")); });
    EXPECT_EQ(log.count("WARN"), 0u);
    // Exactly 60 seconds after the start, which already counts as a new window.
    clock->advance(1s);
    log.clear();
    auto longLine = push("log");
    // 1,040 characters, to go past the limit on a logged guest message. The expected text below
    // has 1000 + 24 = 1,024 of them.
    longLine.message = std::string(1000, 'a') + std::string(40, 'b');
    onMain([&] {
        host->handlePushEvent(push("hello"));
        host->handlePushEvent(longLine);
    });
    // Comparing the complete list also fixes the order: the summary of the old window is written
    // when the next line arrives, ahead of that line, and it appears once.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN [GuestAgent] Left out 141 guest log line(s) in the last minute.",
                                        "INFO [GuestAgent] push event: hello", "INFO [GuestAgent] push event: log",
                                        "INFO [GuestAgent] GUEST LOG: " + std::string(1000, 'a') +
                                            std::string(24, 'b')}));
}

TEST_F(GuestAgentHostTest, OneHundredThirtyLogMessagesLeaveOut140Lines)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    auto host = makeHost(false);
    // Same load as in the test before, but without a message at 59 seconds, so the summary must
    // say 260 - 120 = 140.
    auto line = push("log");
    line.message = "x";
    onMain([&] {
        for (int i = 0; i < 130; ++i) host->handlePushEvent(line);
    });
    clock->advance(60s);
    log.clear();
    onMain([&] { host->handlePushEvent(push("sessionStatus")); });
    // The message carries no state, so it leaves just its "push event" line and no "Guest session"
    // line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN [GuestAgent] Left out 140 guest log line(s) in the last minute.",
                                                     "INFO [GuestAgent] push event: sessionStatus"}));
}

TEST_F(GuestAgentHostTest, PushMessagesOnThePushChannelReachTheHost)
{
    // The agent's push port: the sentinel, then lines the test writes.
    int listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind does not create missing directories, and makeHost has not run yet, so the directory is
    // made here.
    std::filesystem::create_directories(endpoints);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (endpoints / "1102").string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listenFD, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listenFD, 4);
    // Created after listen, so that the reader finds the port open on its first attempt.
    auto host = makeHost(true);
    std::vector<bool> changes;
    host->onConnectionChanged = [&](bool connected) { changes.push_back(connected); };
    // accept blocks, so it waits on another thread while this one turns the main queue.
    auto accepted = std::async(std::launch::async, [&] { return ::accept(listenFD, nullptr, nullptr); });
    ASSERT_TRUE(waitFor([&] { return accepted.wait_for(0s) == std::future_status::ready; }));
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);
    // Two newline-terminated messages with the same sequence number, sent in one go. The first is
    // handled and the second, a repeat of sequence 1, is dropped.
    const std::string lines =
        "{\"type\":\"sessionStatus\",\"sequence\":1,\"state\":\"active\"}\n"
        "{\"type\":\"sessionStatus\",\"sequence\":1,\"state\":\"repeated\"}\n";
    ::send(peer, lines.data(), lines.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(waitFor([&] { return log.count("INFO [GuestAgent] Guest session: active") == 1; }));
    // handleConnected was never called by the test: the reader reported the connection itself.
    EXPECT_EQ(changes, std::vector<bool>{true});
    ::close(peer);
    // Closing the agent's end is what makes the reader report the loss.
    EXPECT_TRUE(waitFor([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    // Checked after the disconnect has arrived, because the second line was sent ahead of the
    // close. An earlier check could pass just because the line had not been read yet.
    EXPECT_EQ(log.count("INFO [GuestAgent] Guest session: repeated"), 0u);
    // The host goes first, so its reader has ended before the listening socket is closed.
    host.reset();
    ::close(listenFD);
}

TEST_F(GuestAgentHostTest, TheHostsDestructionReturnsWithItsPushReaderThreadGone)
{
    // No agent listens yet: the reader's thread waits to try again, and the
    // host goes while nothing runs the main queue (as at a runner's exit).
    auto readers = [] { return testing::threadsNamed("com.halvorn.corvane.push-reader"); };
    // A baseline instead of an assumed zero, so that the comparisons hold whatever reader threads
    // the process already has.
    const std::size_t before = readers();
    auto host = makeHost(true);
    // The thread is found by its name, which it carries only some time after it starts, so the
    // count has to be awaited.
    ASSERT_TRUE(waitFor([&] { return readers() == before + 1; }));
    host.reset();
    // No waitFor here on purpose: the thread must be gone as soon as the destructor returns, with
    // the main queue standing still. A destructor that left the ending to the main queue would
    // fail this.
    EXPECT_EQ(readers(), before);
    // Attached again, the old reader's thread ends before the new one starts.
    host = makeHost(true);
    ASSERT_TRUE(waitFor([&] { return readers() == before + 1; }));
    onMain([&] { host->attachGuestAgent(device); });
    // The new one may not carry its name yet.
    EXPECT_LE(readers(), before + 1);
    ASSERT_TRUE(waitFor([&] { return readers() == before + 1; }));
    host.reset();
    EXPECT_EQ(readers(), before);
}

TEST_F(GuestAgentHostTest, WithoutASocketDeviceTheHostStaysUnattached)
{
    auto host = makeHost(false);
    // A null device is an accepted input: it produces the ERROR line and leaves both the client
    // and the tunnel dialer null.
    onMain([&] { host->attachGuestAgent(nullptr); });
    EXPECT_TRUE(log.has("ERROR [GuestAgent] ERROR: No vsock device found on VM! Check Settings -> Hardware."));
    EXPECT_FALSE(host->agentClient());
    EXPECT_FALSE(host->tunnelDialer());
    auto attached = makeHost(true);
    EXPECT_TRUE(log.has("INFO [GuestAgent] Multi-transport client attached for vmID: " + vmID.string()));
    EXPECT_TRUE(attached->agentClient());
}

TEST_F(GuestAgentHostTest, ClipboardPollRunsOnlyWhileConnectedAndAllowed)
{
    auto host = makeHost(true);
    VMTrustPolicy both;
    both.clipboardSharing = ClipboardSharing::both;
    VMTrustPolicy fromGuest;
    fromGuest.clipboardSharing = ClipboardSharing::fromGuest;
    // The policy allows sharing in both directions, but no agent is connected, so no poll starts.
    onMain([&] { host->setTrustPolicy(both); });
    EXPECT_FALSE(host->clipboard().isPolling());
    onMain([&] { host->handleConnected(); });
    EXPECT_TRUE(host->clipboard().isPolling());
    onMain([&] { host->setTrustPolicy(fromGuest); });  // the poll follows the new policy at once
    EXPECT_FALSE(host->clipboard().isPolling());
    // The policy is put back to one that allows the poll, so that the disconnect alone accounts
    // for the poll being off afterwards.
    onMain([&] {
        host->setTrustPolicy(both);
        host->handleDisconnected();
    });
    EXPECT_FALSE(host->clipboard().isPolling());
}

// ----- Clock, version, environment ---------------------------------------------

TEST_F(GuestAgentHostTest, ClockIsSyncedOnConnectOnlyWhenPendingAndVersionOnEveryConnect)
{
    std::atomic<int> clockCalls{0};
    // Tells the clock request from the rest by the start of its request line; whatever else
    // arrives gets the version reply.
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest& request) -> std::optional<std::string> {
        const std::string line = requestLine(request);
        if (line.rfind("POST /api/v1/clock", 0) == 0) {
            ++clockCalls;
            // 3.5 seconds off and not adjusted: at least a second off and not settable, so
            // syncClock yields true and onClockSyncFailed fires.
            return reply("200 OK", "", R"({"skewSeconds":-3.5,"adjusted":false})");
        }
        // The build to compare is the number after the dash: 318 is below the host's 320, so the
        // agent is outdated.
        return reply("200 OK", "",
                     R"({"agent":"CorvaneAgentLinux","protocolVersion":"1.0","build":"2.4.1-318","capabilities":[]})");
    });
    auto host = makeHost(true);
    int clockFailed = 0, versionChanged = 0;
    host->onClockSyncFailed = [&] { ++clockFailed; };
    host->onVersionChanged = [&] { ++versionChanged; };

    // Without a connection the call returns none, opens no connection and leaves a sync pending
    // for the next connect.
    EXPECT_EQ(run(host->syncClock()), std::nullopt);
    EXPECT_TRUE(host->clockSyncPending());
    EXPECT_EQ(agent.connections(), 0u);

    onMain([&] { host->handleConnected(); });
    // The pending mark is gone as soon as the connect has been handled; the test doesn't wait for
    // the clock reply first. The next reconnect therefore has nothing to repeat.
    EXPECT_FALSE(host->clockSyncPending());
    ASSERT_TRUE(waitFor([&] { return clockFailed == 1 && versionChanged == 1; }));
    EXPECT_EQ(clockCalls.load(), 1);
    EXPECT_TRUE(log.has("INFO [GuestAgent] Guest clock is -3.5 s off and the agent can't set it (unknown)."));
    EXPECT_TRUE(host->isOutdated());
    EXPECT_TRUE(log.has("INFO [GuestAgent] CorvaneAgentLinux 2.4.1-318, older than this Corvane (build 320)"));

    // A second connect with no sync pending: the version is asked for again and the clock is not.
    onMain([&] {
        host->handleDisconnected();
        host->handleConnected();
    });
    ASSERT_TRUE(waitFor([&] { return versionChanged == 2; }));
    EXPECT_EQ(clockCalls.load(), 1);  // nothing pending: no clock call
    // A direct call is made whether or not one was pending.
    EXPECT_EQ(run(host->syncClock()), std::optional<bool>(true));
    EXPECT_EQ(clockCalls.load(), 2);
}

TEST_F(GuestAgentHostTest, VersionOutcomesAndALateReplyAfterDisconnect)
{
    // Holds the key and the trailing comma as well, so the whole field is swapped between
    // requests. It is changed only while no request is under way.
    std::string build = "\"build\":\"2.4.1-320\",";
    std::atomic<int> delayMs{0};
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest&) -> std::optional<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        return reply("200 OK", "", "{\"agent\":\"CorvaneAgent\",\"protocolVersion\":\"1.0\"," + build +
                                       "\"capabilities\":[]}");
    });
    auto host = makeHost(true);
    int versionChanged = 0;
    host->onVersionChanged = [&] { ++versionChanged; };
    onMain([&] { host->handleConnected(); });
    ASSERT_TRUE(waitFor([&] { return versionChanged == 1; }));
    // Equal builds, 320 and 320, are not outdated.
    EXPECT_FALSE(host->isOutdated());
    EXPECT_TRUE(log.has("INFO [GuestAgent] CorvaneAgent 2.4.1-320"));

    build = "\"build\":\"318\",";  // unreadable build of the macOS agent: outdated
    run(host->refreshVersion());
    EXPECT_TRUE(host->isOutdated());
    host->setHostBundleVersion("3.2");  // an unreadable host build disables the check
    run(host->refreshVersion());
    // The agent still reports "318", but "3.2" can't be read as a host build, so there is nothing
    // to compare and the flag goes back to false.
    EXPECT_FALSE(host->isOutdated());
    EXPECT_TRUE(log.has("INFO [GuestAgent] CorvaneAgent 318"));

    // Holds each reply back for 300 ms, long enough for the disconnect in the next block to come
    // first.
    delayMs = 300;
    // The first disconnect clears the stored version, the connect starts a version request and the
    // second disconnect overtakes its reply.
    onMain([&] {
        host->handleDisconnected();
        host->handleConnected();
        host->handleDisconnected();
    });
    // Taken after the block, so a report made during the disconnects doesn't count as a late one.
    const int before = versionChanged;
    // 800 ms leaves room for the delayed reply to arrive. It must be thrown away, leaving the
    // version empty.
    EXPECT_FALSE(waitFor([&] { return versionChanged > before; }, 800ms));
    EXPECT_FALSE(host->version());
}

TEST_F(GuestAgentHostTest, EnvironmentNeedsAConnectedAgent)
{
    // Gives the same environment reply to all requests, including the version request that a
    // connect sends.
    ScriptedAgent agent(endpoints, 1100, [](const RecordedRequest&) {
        return reply("200 OK", "",
                     R"({"osName":"Linux","osVersion":"6","kernelVersion":"6.1","hostname":"dev","nics":[],"userName":"u"})");
    });
    auto host = makeHost(true);
    std::string failure;
    // Catches the base class and checks the text, which is what a caller would show.
    try {
        run(host->fetchEnvironment());
    } catch (const platform::Error& error) {
        failure = error.localizedDescription();
    }
    EXPECT_EQ(failure, "Guest agent is not running.");
    // The refusal is decided before any connection is opened.
    EXPECT_EQ(agent.connections(), 0u);
    onMain([&] { host->handleConnected(); });
    // Lets the request sent by the connect reach the agent first; the result isn't checked because
    // the next line is the real test.
    waitFor([&] { return agent.connections() >= 1; });
    EXPECT_EQ(run(host->fetchEnvironment()).hostname, "dev");
}

// ----- Port forwards --------------------------------------------------------------

TEST(AutoForwardRules, CandidatesFollowTheRulesInOrder)
{
    // One forward for each way a configured one can matter: enabled TCP on guest port 3000,
    // disabled on 4000, and enabled UDP on 5353.
    const std::vector<PortForwardConfig> configuredForwards = {
        configured(9000, 3000, true), configured(9001, 4000, false),
        configured(9002, 5353, true, PortForwardConfig::PortProtocol::udp)};
    struct Case {
        AgentListeningPort port;
        bool candidate;
    };
    // Rows with the same port and a different process or transport show which part of the entry
    // decides: port 22 is refused for TCP but allowed for UDP, and k3s-server may have 6443 but
    // not 10250.
    const std::vector<Case> cases = {
        {listening(22, "sshd"), false},
        {listening(22, "sshd", "tcp"), false},
        {listening(22, "dnsmasq", "udp"), true},
        {listening(6443, "k3s-server"), true},
        {listening(10250, "k3s-server"), false},
        {listening(3000, "node"), false},          // an enabled configured forward covers it
        {listening(3000, "node", "udp"), true},    // ... for TCP only
        {listening(4000, "node"), true},           // a disabled one does not block
        {listening(5353, "mdns", "udp"), false},
        {listening(8080, "systemd-resolve"), false},
        {listening(8080, "systemd-resolved"), false},
        {listening(8080, "NetworkManager"), false},
        {listening(8080, "networkmanager"), true}, // names compare exactly
        {listening(8080, std::nullopt), true},
        {listening(-1, "x"), false},
        {listening(65536, "x"), false},
        {listening(65535, "x", "UDP"), true},      // only "udp" is UDP; TCP otherwise
    };
    // Each entry is passed alone, so rows that share a port can't affect each other.
    for (const auto& test : cases) {
        auto found = autoForwardCandidates({test.port}, configuredForwards);
        EXPECT_EQ(found.size(), test.candidate ? 1u : 0u)
            << test.port.port << " " << test.port.process.value_or("-") << " " << test.port.transport.value_or("-");
    }
    // The key joins transport and port and leaves out the process, so two processes on the same
    // TCP port share one forward.
    EXPECT_EQ(forwardKey(listening(8080, "x")), "tcp/8080");
    EXPECT_EQ(forwardKey(listening(53, "x", "udp")), "udp/53");

    // Two entries on port 80 that differ in transport, and one on 22. Sorting goes by guest port
    // first, and the entry without a transport comes before the UDP one.
    std::vector<AutoPortForward> list(3);
    list[0].guestPort = 80;
    list[0].transport = "udp";
    list[1].guestPort = 80;
    list[2].guestPort = 22;
    sortAutoForwards(list);
    EXPECT_EQ(list[0].guestPort, 22);
    EXPECT_EQ(list[1].transport, std::nullopt);
    EXPECT_EQ(list[2].transport, std::optional<std::string>("udp"));

    // The host port equals the guest port and the host address is loopback. The name is the
    // process plus " (automatic)", or just "Automatic" when the process is unknown; proto stays
    // empty for TCP.
    auto config = automaticForwardConfig(listening(8080, "web"));
    EXPECT_EQ(config.name, std::optional<std::string>("web (automatic)"));
    EXPECT_EQ(config.hostAddress, "127.0.0.1");
    EXPECT_EQ(config.hostPort, 8080);
    EXPECT_EQ(config.source, PortForwardConfig::Source::automatic);
    EXPECT_EQ(config.proto, std::nullopt);
    EXPECT_EQ(automaticForwardConfig(listening(53, std::nullopt, "udp")).name, std::optional<std::string>("Automatic"));
}

TEST_F(GuestAgentHostTest, AutomaticForwardsAreReconciledAndReportedOncePerChange)
{
    auto host = makeHost(true);
    std::vector<std::vector<AutoPortForward>> reports;
    host->onAutoForwardsChanged = [&](const std::vector<AutoPortForward>& list) { reports.push_back(list); };
    const std::uint16_t a = freePort();
    // freePort may return the same number twice, and the test needs two distinct keys.
    std::uint16_t b = freePort();
    while (b == a) b = freePort();
    const std::uint16_t low = std::min(a, b), high = std::max(a, b);
    // Keeps a port occupied, so that the forward for it must fail.
    TakenPort taken;
    auto ports = push("portsListening");
    // The high port is listed twice. Both entries have the same key and the later one wins, so
    // four entries make three forwards and the process is "web6". The high port also comes before
    // the low one, to give the sorting something to do.
    ports.ports = std::vector<AgentListeningPort>{listening(high, "web"), listening(high, "web6"),
                                                  listening(low, "api"), listening(taken.port, "busy")};
    onMain([&] {
        host->handlePushEvent(ports);  // not connected yet: nothing
    });
    EXPECT_TRUE(reports.empty());
    onMain([&] {
        host->handleConnected();
        host->handlePushEvent(ports);
    });
    // One report for the new list, then one per listener report.
    ASSERT_TRUE(waitFor([&] { return reports.size() == 4; }));
    const auto& list = host->autoForwards();
    ASSERT_EQ(list.size(), 3u);
    // The taken port can lie anywhere relative to the other two, so the order is checked as sorted
    // and not against fixed positions.
    std::vector<std::uint16_t> order{list[0].guestPort, list[1].guestPort, list[2].guestPort};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const auto& entry : list) {
        if (entry.guestPort == high) {
            EXPECT_EQ(entry.process, std::optional<std::string>("web6"));
            EXPECT_TRUE(entry.active);
        } else if (entry.guestPort == taken.port) {
            EXPECT_FALSE(entry.active);
            EXPECT_EQ(entry.error, std::optional<std::string>("the port is already in use on this Mac"));
        }
        EXPECT_EQ(entry.hostPort, entry.guestPort);
    }
    EXPECT_TRUE(log.has("INFO [GuestAgent] Can't forward port tcp/" + std::to_string(taken.port) +
                        " automatically: the port is already in use on this Mac"));

    // The same message again: no report.
    const auto before = reports.size();
    onMain([&] { host->handlePushEvent(ports); });
    EXPECT_FALSE(waitFor([&] { return reports.size() > before; }, 300ms));

    // A port no longer listed loses its forward; the shorter list is reported.
    ports.ports = std::vector<AgentListeningPort>{listening(low, "api")};
    onMain([&] { host->handlePushEvent(ports); });
    // No wait is needed: dropping forwards is reported inside handlePushEvent. Two of the three
    // go, yet there is one report.
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back().size(), 1u);

    onMain([&] { host->handleDisconnected(); });
    // The disconnect removes what is left and reports the empty list once.
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_TRUE(reports.back().empty());
    EXPECT_TRUE(host->autoForwards().empty());
}

TEST_F(GuestAgentHostTest, AutomaticForwardingOffCreatesNothing)
{
    auto host = makeHost(true, false);
    int reports = 0;
    host->onAutoForwardsChanged = [&](const auto&) { ++reports; };
    auto ports = push("portsListening");
    ports.ports = std::vector<AgentListeningPort>{listening(freePort(), "web")};
    onMain([&] {
        // With automatic forwarding off the message is ignored, and the disconnect has no forwards
        // to drop, so it doesn't report either.
        host->handleConnected();
        host->handlePushEvent(ports);
        host->handleDisconnected();
    });
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(host->autoForwards().empty());
}

TEST_F(GuestAgentHostTest, ConfiguredForwardsFollowTheConnection)
{
    TakenPort taken;
    // One forward that can listen, one whose port is occupied, and one that is disabled.
    auto good = configured(freePort(), 80), busy = configured(taken.port, 81), off = configured(0, 82, false);
    // The disabled forward needs a port different from the good one; sharing it would blur which
    // of the two is active.
    do off.hostPort = freePort();
    while (off.hostPort == good.hostPort);
    auto host = makeHost(true, false, {good, busy, off});
    std::vector<std::string> failures;
    int stateChanges = 0;
    host->onPortForwardFailed = [&](const PortForwardConfig& forward, const std::string& reason) {
        failures.push_back(std::to_string(forward.hostPort) + " " + reason);
    };
    host->onPortForwardStateChanged = [&] { ++stateChanges; };
    onMain([&] { host->handleConnected(); });
    // The listeners report asynchronously and in no fixed order, so both outcomes are awaited
    // together.
    ASSERT_TRUE(waitFor([&] { return host->activePortForwardIDs().count(good.id) && failures.size() == 1; }));
    EXPECT_EQ(failures, std::vector<std::string>{std::to_string(taken.port) + " the port is already in use on this Mac"});
    ASSERT_EQ(host->portForwardFailures().size(), 1u);
    EXPECT_EQ(host->portForwardFailures()[0].first.id, busy.id);
    // The disabled forward shows up neither as active nor as failed.
    EXPECT_EQ(host->activePortForwardIDs().size(), 1u);

    // A new list while connected restarts the forwards.
    onMain([&] { host->updatePortForwards({good}); });
    ASSERT_TRUE(waitFor([&] { return host->activePortForwardIDs().count(good.id) == 1; }));
    // The busy forward is not in the new list, and its old failure is gone with it.
    EXPECT_TRUE(host->portForwardFailures().empty());

    const int before = stateChanges;
    onMain([&] { host->handleDisconnected(); });
    // Active forwards are cleared with a single state change on disconnect, not one per forward.
    EXPECT_EQ(stateChanges, before + 1);
    EXPECT_TRUE(host->activePortForwardIDs().empty());
    EXPECT_TRUE(host->portForwardFailures().empty());
}

// ----- Transfers ---------------------------------------------------------------------

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    // Makes the missing parents, so a test can name a deep path directly.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // can be read right away.
    std::ofstream(path, std::ios::binary) << content;
}

TEST(TransferManifest, FoldersComeBeforeTheirContentsAndShallowBeforeDeep)
{
    corvane::testing::TempDir folder;
    const auto root = folder.path() / "drop";
    writeFile(root / "b.txt", "bb");
    writeFile(root / "a.txt", "a");
    writeFile(root / "sub/deep/z.txt", "zzz");
    writeFile(root / "sub/c.txt", "c");
    writeFile(folder.path() / "single.bin", "12345");
    // Takes a folder and a single file together; the folder is walked recursively and its own name
    // starts the relative names.
    auto entries = TransferManifestEntry::collect({root, folder.path() / "single.bin"});
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.relativeName + (entry.isDirectory ? "/" : ""));
    // The order is by depth, then folders before files, then name. At depth one that gives
    // drop/sub/, drop/a.txt, drop/b.txt; at depth two drop/sub/deep/ precedes drop/sub/c.txt. A
    // folder is thus listed before anything inside it.
    EXPECT_EQ(names, (std::vector<std::string>{"drop/", "single.bin", "drop/sub/", "drop/a.txt", "drop/b.txt",
                                               "drop/sub/deep/", "drop/sub/c.txt", "drop/sub/deep/z.txt"}));
    EXPECT_EQ(entries[1].size, 5);
    EXPECT_EQ(entries[0].size, 0);
    // A missing path makes the whole collection throw instead of being skipped, which is what ends
    // the upload of gone.txt in a later test.
    EXPECT_THROW(TransferManifestEntry::collect({folder.path() / "missing"}), std::filesystem::filesystem_error);

    // One item gives its own name, several give their count.
    EXPECT_EQ(transferTitle({root}), "drop");
    EXPECT_EQ(transferTitle({root, folder.path() / "single.bin"}), "2 items");
}

// Adds recorders for the transfer hooks, so a test can compare what was started, how far it got
// and how it ended.
class TransferTest : public GuestAgentHostTest {
protected:
    struct Finished {
        UUID id;
        bool success;
        std::optional<std::filesystem::path> file;
    };
    // The hooks capture this. The host must not outlive the fixture, which holds as long as it is
    // a local of the test body.
    void hook(GuestAgentHost& host)
    {
        host.onTransferStarted = [this](const UUID& id, const std::string& name, std::string_view direction) {
            started.push_back(name + " " + std::string(direction));
            startedIDs.push_back(id);
        };
        host.onTransferProgress = [this](const UUID&, std::int64_t completed, std::int64_t total, double fraction) {
            progress.push_back({completed, total, fraction});
        };
        host.onTransferFinished = [this](const UUID& id, bool success, const std::optional<std::filesystem::path>& file) {
            finished.push_back({id, success, file});
        };
    }
    struct Progress {
        std::int64_t completed, total;
        double fraction;
    };
    std::vector<std::string> started;
    std::vector<UUID> startedIDs;
    std::vector<Progress> progress;
    std::vector<Finished> finished;
};

TEST_F(TransferTest, UploadSendsFilesInManifestOrderAndSucceedsOn201)
{
    // Switched to 500 halfway, so the same agent first accepts and then refuses.
    std::atomic<int> status{201};
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest&) {
        return reply(std::to_string(status.load()) + (status == 201 ? " Created" : " Internal Server Error"), "", "");
    });
    const auto root = folder.path() / "drop";
    // Written in a different order from the one expected on the wire, so the order must come from
    // the manifest.
    writeFile(root / "sub/c.txt", "ccc");
    writeFile(root / "b.txt", "bb");
    writeFile(root / "a.txt", "a");
    auto host = makeHost(true);
    hook(*host);
    std::optional<UUID> id;
    onMain([&] { id = host->startUpload({root}); });
    ASSERT_TRUE(id);
    // Waits for the finish report and for the task to be cleared, so that the second upload below
    // doesn't replace one still winding down.
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1 && !host->hasUploadTask(); }));
    EXPECT_TRUE(finished[0].success);
    EXPECT_EQ(finished[0].id, *id);
    EXPECT_EQ(started, std::vector<std::string>{"drop hostToGuest"});
    std::vector<std::string> lines;
    for (const auto& request : agent.requests()) lines.push_back(requestLine(request));
    // Three requests for three files: the folders drop and drop/sub get no request of their own.
    EXPECT_EQ(lines, (std::vector<std::string>{"PUT /api/v1/files/drop/a.txt HTTP/1.1",
                                               "PUT /api/v1/files/drop/b.txt HTTP/1.1",
                                               "PUT /api/v1/files/drop/sub/c.txt HTTP/1.1"}));
    // Progress is awaited on its own, since its reports may come after the finish. There is one
    // per file, and the last stands at 1 + 2 + 3 = 6 of 6 bytes.
    ASSERT_TRUE(waitFor([&] { return progress.size() == 3; }));
    EXPECT_EQ(progress.back().completed, 6);
    EXPECT_EQ(progress.back().total, 6);
    EXPECT_DOUBLE_EQ(progress.back().fraction, 1.0);

    // A refused file ends the transfer; later files are not sent.
    status = 500;
    finished.clear();
    const auto sentBefore = agent.requests().size();
    onMain([&] { host->startUpload({root}); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }));
    EXPECT_FALSE(finished[0].success);
    // Just a.txt was sent; the refusal kept b.txt and sub/c.txt from following.
    EXPECT_EQ(agent.requests().size(), sentBefore + 1);
    EXPECT_TRUE(log.has("ERROR [GuestAgent] Upload failed: HTTP 500 Internal Server Error"));
}

TEST_F(TransferTest, EmptyDropsAndEmptyFoldersSendNothing)
{
    ScriptedAgent agent(endpoints, 1100, [](const RecordedRequest&) { return reply("201 Created", "", ""); });
    const auto root = folder.path() / "empty";
    std::filesystem::create_directories(root / "a/b");
    writeFile(folder.path() / "zero.txt", "");
    auto unattached = makeHost(false);
    // Without an agent client no transfer starts and no id is returned.
    EXPECT_EQ(onMain([&] { return unattached->startUpload({root}); }), std::nullopt);

    auto host = makeHost(true);
    hook(*host);
    // An empty list does create a task, but it ends without a started or finished report.
    onMain([&] { host->startUpload({}); });
    ASSERT_TRUE(waitFor([&] { return !host->hasUploadTask(); }));
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(finished.empty());

    // A tree of folders without files is different from an empty list: it is reported as started
    // and as a success, although no connection is made.
    onMain([&] { host->startUpload({root}); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }));
    EXPECT_TRUE(finished[0].success);
    EXPECT_EQ(started, std::vector<std::string>{"empty hostToGuest"});
    EXPECT_EQ(agent.connections(), 0u);

    onMain([&] { host->startUpload({folder.path() / "zero.txt"}); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
    EXPECT_TRUE(finished[1].success);

    // The path doesn't exist, so collecting the manifest fails. The transfer still gets its
    // finished report, with success false, and one ERROR line.
    onMain([&] { host->startUpload({folder.path() / "gone.txt"}); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 3; }));
    EXPECT_FALSE(finished[2].success);
    EXPECT_EQ(log.count("ERROR [GuestAgent] Upload failed: "), 1u);
}

TEST_F(TransferTest, ANewUploadReplacesTheRunningOne)
{
    ScriptedAgent agent(endpoints, 1100, [](const RecordedRequest& request) {
        // Keeps the slow upload unanswered for half a second, so it is still running when it is
        // replaced.
        if (request.head.find("slow") != std::string::npos) std::this_thread::sleep_for(500ms);
        return reply("201 Created", "", "");
    });
    writeFile(folder.path() / "slow.txt", "1");
    writeFile(folder.path() / "fast.txt", "2");
    auto host = makeHost(true);
    hook(*host);
    std::optional<UUID> first, second;
    onMain([&] { first = host->startUpload({folder.path() / "slow.txt"}); });
    // Makes sure the first upload has reached the agent; otherwise the second could replace one
    // that had not begun.
    ASSERT_TRUE(waitFor([&] { return agent.connections() == 1; }));
    onMain([&] { second = host->startUpload({folder.path() / "fast.txt"}); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
    EXPECT_NE(*first, *second);
    // The replaced upload is reported as finished too, unsuccessfully and ahead of the new one, so
    // each id given out gets its ending.
    EXPECT_EQ(finished[0].id, *first);
    EXPECT_FALSE(finished[0].success);
    EXPECT_EQ(finished[1].id, *second);
    EXPECT_TRUE(finished[1].success);
    // Being replaced is not logged as a failure.
    EXPECT_EQ(log.count("ERROR [GuestAgent] Upload failed"), 0u);
    EXPECT_TRUE(waitFor([&] { return !host->hasUploadTask(); }));

    // Cancelling: finished false, and transfers count as under way for 2 s.
    onMain([&] { host->startUpload({folder.path() / "slow.txt"}); });
    // The third connection is this upload, after slow and fast before it; it must be under way
    // before it is cancelled.
    ASSERT_TRUE(waitFor([&] { return agent.connections() == 3; }));
    onMain([&] { host->cancelActiveTransfer(); });
    ASSERT_TRUE(waitFor([&] { return finished.size() == 3; }));
    EXPECT_FALSE(finished[2].success);
    EXPECT_TRUE(onMain([&] { return host->hasActiveTransfer(); }));
}

TEST_F(TransferTest, TheGuestsQueueIsFetchedClearedAndOfferedFileByFile)
{
    std::atomic<bool> holdDownloads{false};
    // Plays the three steps of a fetch: the queue listing, the clearing of the queue, and the file
    // itself for all other requests. The listed entries include a path with & and =, and an empty
    // name.
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest& request) -> std::optional<std::string> {
        const std::string line = requestLine(request);
        if (line == "GET /api/v1/files HTTP/1.1")
            return reply("200 OK", "",
                         R"({"queued":[{"path":"/home/u/a&b=1.txt","name":"report 1.pdf","size":5},)"
                         R"({"path":"/p2","name":"","size":5},{"path":"/p3","name":"c.txt","size":5}]})");
        // Clearing the queue fails here on purpose: the files must be offered all the same.
        if (line == "DELETE /api/v1/files HTTP/1.1") return reply("500 Internal Server Error", "", "");
        if (holdDownloads) std::this_thread::sleep_for(400ms);
        return reply("200 OK", std::string("x-checksum: ") + kHelloSum + "\r\n", "hello");
    });
    auto host = makeHost(true);
    hook(*host);
    struct Offer {
        UUID id;
        std::string name;
        std::int64_t size;
        GuestAgentHost::IncomingFileReply reply;
    };
    // Keeps the reply callbacks, as the host accepts an answer at a later time than the offer.
    std::vector<Offer> offers;
    host->onIncomingFileRequest = [&](const UUID& id, const std::string& name, std::int64_t size, bool isFolder,
                                      GuestAgentHost::IncomingFileReply reply) {
        EXPECT_FALSE(isFolder);
        offers.push_back({id, name, size, std::move(reply)});
    };
    // Names two paths while the queue holds three, to show which of them is followed.
    auto queued = push("filesQueued");
    queued.paths = std::vector<std::string>{"/home/u/a&b=1.txt", "/p2"};
    onMain([&] { host->handlePushEvent(queued); });
    ASSERT_TRUE(waitFor([&] { return log.has("INFO [GuestAgent] filesQueued handling complete"); }));
    ASSERT_EQ(offers.size(), 3u);  // the queue, not the message, decides
    EXPECT_TRUE(log.has("INFO [GuestAgent] filesQueued: 2 path(s); fetching queue\u2026"));
    EXPECT_TRUE(log.has("INFO [GuestAgent] queue fetched: 3 entrie(s); clearing queue on guest"));
    EXPECT_TRUE(log.has("INFO [GuestAgent] queue cleared; prompting user"));
    EXPECT_EQ(offers[0].name, "report 1.pdf");
    EXPECT_EQ(offers[0].size, 5);

    const auto into = folder.path() / "Downloads";
    // Makes the download replies wait 400 ms, so both downloads are still running when the count
    // is checked.
    holdDownloads = true;
    onMain([&] {
        offers[0].reply(into);
        offers[1].reply(into);
        offers[2].reply(std::nullopt);  // declined: nothing recorded
        offers[0].reply(into);          // a second answer is ignored
    });
    // Two, not four: the declined offer and the second answer to the first one don't count.
    EXPECT_EQ(host->activeInboundCount(), 2);
    // The empty name is reported as it came, hence the leading space. The replacement name
    // "Untitled" appears only on the stored file below.
    EXPECT_EQ(started, (std::vector<std::string>{"report 1.pdf guestToHost", " guestToHost"}));
    ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
    EXPECT_EQ(host->activeInboundCount(), 0);
    EXPECT_TRUE(onMain([&] { return host->hasActiveTransfer(); }));  // the 2 s drain
    std::set<std::filesystem::path> stored;
    for (const auto& done : finished) {
        EXPECT_TRUE(done.success);
        ASSERT_TRUE(done.file);
        stored.insert(*done.file);
    }
    // A set, because the two downloads run at the same time and may finish in either order.
    EXPECT_EQ(stored, (std::set<std::filesystem::path>{into / "report 1.pdf", into / "Untitled"}));
    // In the query the & and = of the path must be encoded as %26 and %3D, or they would split the
    // parameter; the slashes stay as they are.
    bool sawEncodedPath = false;
    for (const auto& request : agent.requests())
        if (requestLine(request) == "GET /api/v1/files?path=/home/u/a%26b%3D1.txt HTTP/1.1") sawEncodedPath = true;
    EXPECT_TRUE(sawEncodedPath);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().total, 5);
}

TEST_F(TransferTest, AFailedDownloadLeavesNothingBehind)
{
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest& request) -> std::optional<std::string> {
        const std::string line = requestLine(request);
        if (line == "GET /api/v1/files HTTP/1.1")
            return reply("200 OK", "", R"({"queued":[{"path":"/hold","name":"big.iso","size":5}]})");
        if (line == "DELETE /api/v1/files HTTP/1.1") return reply("200 OK", "", "{}");
        // Three bytes where the queue announced five.
        return reply("200 OK", std::string("x-checksum: ") + kHelloSum + "\r\ncontent-type: x\r\n", "hel");
    });
    auto host = makeHost(true);
    hook(*host);
    std::vector<std::pair<UUID, GuestAgentHost::IncomingFileReply>> offers;
    host->onIncomingFileRequest = [&](const UUID& id, const std::string&, std::int64_t, bool,
                                      GuestAgentHost::IncomingFileReply reply) { offers.emplace_back(id, reply); };
    auto queued = push("filesQueued");
    queued.paths = std::vector<std::string>{"/hold"};
    onMain([&] { host->handlePushEvent(queued); });
    ASSERT_TRUE(waitFor([&] { return offers.size() == 1; }));
    const auto into = folder.path() / "Downloads";
    onMain([&] { offers[0].second(into); });
    // The reply's length is not the offered size: the download fails.
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }));
    EXPECT_FALSE(finished[0].success);
    EXPECT_EQ(log.count("ERROR [GuestAgent] Failed to download guest file /hold: "), 1u);
    EXPECT_EQ(host->activeInboundCount(), 0);
    // Whether the target folder has been created by then is left open; what matters is that no
    // partial file stays in it.
    EXPECT_TRUE(!std::filesystem::exists(into) || std::filesystem::is_empty(into));
}

TEST_F(TransferTest, CancelInboundDownloadEndsItAtOnce)
{
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest& request) -> std::optional<std::string> {
        const std::string line = requestLine(request);
        if (line == "GET /api/v1/files HTTP/1.1")
            return reply("200 OK", "", R"({"queued":[{"path":"/hold","name":"big.iso","size":5}]})");
        if (line == "DELETE /api/v1/files HTTP/1.1") return reply("200 OK", "", "{}");
        // With no answer coming, the cancel is what ends this transfer.
        return std::nullopt;  // the download never answers
    });
    auto host = makeHost(true);
    hook(*host);
    std::vector<std::pair<UUID, GuestAgentHost::IncomingFileReply>> offers;
    host->onIncomingFileRequest = [&](const UUID& id, const std::string&, std::int64_t, bool,
                                      GuestAgentHost::IncomingFileReply reply) { offers.emplace_back(id, reply); };
    auto queued = push("filesQueued");
    queued.paths = std::vector<std::string>{"/hold"};
    onMain([&] { host->handlePushEvent(queued); });
    ASSERT_TRUE(waitFor([&] { return offers.size() == 1; }));
    const auto into = folder.path() / "Downloads";
    onMain([&] { offers[0].second(into); });
    // Queue listing, clearing and download each use a connection, so the third one means the
    // download has begun.
    ASSERT_TRUE(waitFor([&] { return agent.connections() == 3; }));
    EXPECT_TRUE(onMain([&] { return host->hasActiveTransfer(); }));
    onMain([&] { host->cancelInboundDownload(offers[0].first); });
    // The shorter limit is part of the check: the cancel must take effect without waiting for the
    // agent.
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }, 5s));
    EXPECT_FALSE(finished[0].success);
    EXPECT_TRUE(log.has("INFO [GuestAgent] Inbound transfer cancelled: big.iso"));
    EXPECT_EQ(host->activeInboundCount(), 0);
    EXPECT_TRUE(!std::filesystem::exists(into) || std::filesystem::is_empty(into));
}

// ----- Flush ----------------------------------------------------------------------------

TEST_F(GuestAgentHostTest, FlushIsBoundedAndNeverFails)
{
    // Chooses the reply: 200 confirms the flush, 0 never answers, and other values give a 503.
    std::atomic<int> mode{200};
    ScriptedAgent agent(endpoints, 1100, [&](const RecordedRequest&) -> std::optional<std::string> {
        if (mode == 0) return std::nullopt;
        return reply(mode == 200 ? "200 OK" : "503 Busy", "", "{}");
    });
    auto unattached = makeHost(false);
    // Connected but without a client, the opposite of the next case, which has a client but no
    // connection. Both yield false and neither throws.
    onMain([&] { unattached->handleConnected(); });
    EXPECT_FALSE(run(unattached->flushGuestFilesystems(3.0)));
    auto host = makeHost(true);
    EXPECT_FALSE(run(host->flushGuestFilesystems(3.0)));  // not connected
    EXPECT_EQ(agent.connections(), 0u);
    onMain([&] { host->handleConnected(); });
    EXPECT_TRUE(run(host->flushGuestFilesystems(3.0)));
    // Counts the flush requests alone, since the connect sends its version request to the same
    // agent.
    std::size_t flushes = 0;
    for (const auto& request : agent.requests())
        if (requestLine(request) == "POST /api/v1/fs/flush HTTP/1.1") ++flushes;
    EXPECT_EQ(flushes, 1u);
    mode = 503;
    // A refusal from the agent becomes false, not an exception.
    EXPECT_FALSE(run(host->flushGuestFilesystems(3.0)));
    mode = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(host->flushGuestFilesystems(0.2)));
    // The call returns once the request has hit its own 3 s bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace corvane::agent
