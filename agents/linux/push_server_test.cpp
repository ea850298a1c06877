/*
 * Exercises the push channel from the host's end, and the port and provisioning watchers that
 * report through it, against a simulated guest whose files and commands the tests supply. The
 * fixture runs serve() on its own thread, and its tests connect as a host, send the sentinel and
 * read numbered lines back. Many checks rest on exact sequence numbers, because each push and each
 * "hello" uses one up, so an extra or dropped message shows as a shifted number. The later tests
 * feed /proc tables, cloud-init output and log files straight to the parsers and compare the
 * resulting JSON.
 */
#include "agents/linux/push_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/linux/simulated_guest.h"
#include "agents/linux/watchers.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

class PushServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        push_ = std::make_shared<PushServer>(listenVsock(1102), log_);
        thread_ = std::thread([p = push_] { p->serve(); });
    }
    // close() has to come first: serve() returns only once the listener is closed, and the join
    // waits for that.
    void TearDown() override {
        push_->close();
        thread_.join();
    }
    std::unique_ptr<HostSocket> connect() {
        auto socket = std::make_unique<HostSocket>(guest_.host("/dev/vsock/1102"));
        socket->sendSentinel();
        return socket;
    }
    static nlohmann::json next(const HostSocket& socket) {
        const std::string line = socket.readLine(std::chrono::seconds(5));
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        return line.empty() ? nlohmann::json() : parseJSON(line);
    }
    // A generous guard only: the count changes as soon as the server's
    // threads run, which a busy machine may delay by seconds.
    void waitForConnections(std::size_t count) {
        // Polls every 10 ms for up to 60 s. The ASSERT after the loop returns from this helper
        // only, so the calling test goes on after a failure.
        for (int i = 0; i < 6000 && push_->connectionCount() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(push_->connectionCount(), count);
    }

    // Declaration order matters: lines_ is built from log_, so log_ must be constructed before it
    // and destroyed after it.
    SimulatedGuest guest_;
    Logger log_;
    testing::LogLines lines_{log_};
    std::shared_ptr<PushServer> push_;
    std::thread thread_;
};

// Numbers are traced through the whole test: the heartbeat takes 1, the first host's "hello" 2,
// the status pushed by onConnected 3 and the second host's "hello" 4. The callback pushes from
// inside the server's registration, which works only because it is called with the server's lock
// released.
TEST_F(PushServerTest, HelloGoesToEveryConnectionAndTheGreetingToTheFirstOnly) {
    std::atomic<int> connected{0}, disconnected{0};
    push_->onConnected = [&] {
        ++connected;
        push_->push({{"type", "sessionStatus"}, {"state", "active"}});
    };
    push_->onDisconnected = [&] { ++disconnected; };
    push_->push({{"type", "heartbeat"}, {"timestamp", 1}});  // nobody listens: number 1 is lost
    // The server takes a line off the queue and chooses its recipients under one lock, so an empty
    // queue means the heartbeat's fate was settled while nobody was connected.
    testing::waitUntilZero([&] { return push_->queuedCount(); });
    auto first = connect();
    EXPECT_EQ(next(*first), parseJSON(R"({"type":"hello","sequence":2})"));
    EXPECT_EQ(next(*first), parseJSON(R"({"type":"sessionStatus","state":"active","sequence":3})"));
    waitForConnections(1);
    auto second = connect();
    // A "hello" is broadcast like any other message, so the first host also hears the one queued
    // for the second. The connected count of 1 below shows that the callback didn't run again.
    EXPECT_EQ(next(*first), parseJSON(R"({"type":"hello","sequence":4})"));
    EXPECT_EQ(next(*second), parseJSON(R"({"type":"hello","sequence":4})"));
    EXPECT_EQ(connected.load(), 1);
    first.reset();
    // The count falls from 2 to 1 here. A host remains, so onDisconnected must not have run yet.
    waitForConnections(1);
    EXPECT_EQ(disconnected.load(), 0);
    second.reset();
    waitForConnections(0);
    // The last connection leaves the count before the server says so.
    testing::waitUntilZero([&] { return 1 - disconnected.load(); });
    EXPECT_TRUE(lines_.has("INFO [Push][0a0b0c0d] host connected"));
}

// "hello" takes number 1, the 100 log messages 2 to 101, the late host's "hello" 102 and the final
// status 103. The late host joined at 102, so it must skip whatever logs are still queued although
// they are delivered after it registered.
TEST_F(PushServerTest, ANewConnectionHearsHelloFirstAndNothingQueuedBeforeIt) {
    // A host that doesn't read holds delivery up, so messages wait queued.
    auto slow = connect();
    EXPECT_EQ(next(*slow)["type"], "hello");
    // 100 messages of 64 KiB are over 6 MB, meant to be more than the socket takes in while the
    // host isn't reading, so the delivery thread blocks in a write. The count stays below the
    // default capacity of 256, so none is dropped and the numbers stay predictable.
    const std::string text(64 * 1024, 'x');
    constexpr int kQueued = 100;
    for (int i = 0; i < kQueued; ++i) push_->push({{"type", "log"}, {"text", text}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(push_->queuedCount(), 0u);

    // Registration needs only the server's lock, which isn't held during a write, so the late host
    // is counted while delivery is still stuck on the slow one.
    auto late = connect();
    waitForConnections(2);
    push_->push({{"type", "sessionStatus"}, {"state", "active"}});
    // Reading has to go on beside the checks below: the single delivery thread reaches the late
    // host's lines only after the slow host has taken the earlier ones.
    std::thread drain([&] {
        // In bulk: a byte at a time would outlast the late host's wait.
        char buffer[65536];
        // The slow host still has 100 logs, the late host's "hello" and the status to read: 102
        // lines. The 102 expected below as the sequence of "hello" is the same figure for another
        // reason, as it also counts the slow host's own "hello".
        for (int lines = 0; lines < kQueued + 2;) {
            const ssize_t got = ::recv(slow->fd(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            lines += static_cast<int>(std::count(buffer, buffer + got, '\n'));
        }
    });
    const auto hello = next(*late);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["sequence"], kQueued + 2);
    EXPECT_EQ(next(*late)["type"], "sessionStatus");
    drain.join();
}

// Eight threads push 25 messages each, 200 in all, which fits in the default capacity of 256 even
// if delivery lags behind. They take the numbers 2 to 201 in whatever order the threads get the
// lock.
TEST_F(PushServerTest, NumbersLeaveInOrderWhenManyTasksPushAtOnce) {
    auto host = connect();
    EXPECT_EQ(next(*host)["type"], "hello");
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([this] {
            for (int i = 0; i < 25; ++i) push_->push({{"type", "clipboardChanged"}});
        });
    for (auto& p : producers) p.join();
    // The "hello" already read was number 1. With 200 strictly rising numbers after it, ending at
    // exactly 201 proves that none was skipped or repeated.
    long long last = 1;
    for (int i = 0; i < 200; ++i) {
        const auto message = next(*host);
        ASSERT_GT(message["sequence"].get<long long>(), last);
        last = message["sequence"].get<long long>();
    }
    EXPECT_EQ(last, 201);
}

// The hook turns a log call into a push, as a service would. The info line in between must not use
// up a number: the warning gets 2 and the error 3, right after the "hello" at 1. The level arrives
// in lower case, as Logger::write passes it to the hook.
TEST_F(PushServerTest, WarningsReachTheHostAsLogMessages) {
    log_.setHook([this](const std::string& level, const std::string& message) {
        push_->push({{"type", "log"}, {"level", level}, {"message", message}});
    });
    auto host = connect();
    EXPECT_EQ(next(*host)["type"], "hello");
    log_.info("[Agent] quiet");
    log_.warn("[Agent] careful");
    log_.error("[Agent] broken");
    EXPECT_EQ(next(*host), parseJSON(R"({"type":"log","level":"warn","message":"[Agent] careful","sequence":2})"));
    EXPECT_EQ(next(*host), parseJSON(R"({"type":"log","level":"error","message":"[Agent] broken","sequence":3})"));
}

TEST_F(PushServerTest, AWrongSentinelIsRejected) {
    HostSocket socket(guest_.host("/dev/vsock/1102"));
    socket.send("hello");
    // An empty read means the server closed the connection without sending "hello", so the host
    // was never registered.
    EXPECT_EQ(socket.readAll(std::chrono::seconds(5)), "");
    EXPECT_TRUE(lines_.waitFor("WARN [Push] rejecting connection: missing sync sentinel"));
}

// With a capacity of 2, a and b fill the outbox as 1 and 2. Number 3 is assigned to c before the
// capacity check, so it stays used although c is discarded, and the next line to be queued is 4.
TEST(PushQueue, AFullOutboxDropsTheMessageButKeepsItsNumber) {
    SimulatedGuest guest;
    Logger log;
    auto push = std::make_shared<PushServer>(listenVsock(1102), log, 2);
    // No delivery task runs yet, so the queue fills.
    push->push({{"type", "a"}});
    push->push({{"type", "b"}});
    push->push({{"type", "c"}});
    std::thread serving([push] { push->serve(); });
    // a and b are delivered to no connection before the host comes.
    testing::waitUntilZero([&] { return push->queuedCount(); });
    HostSocket host(guest.host("/dev/vsock/1102"));
    host.sendSentinel();
    std::vector<std::string> seen;
    auto next = [&] {
        const auto line = host.readLine(std::chrono::seconds(5));
        // A timed-out read adds nothing, so a missing message shows up as a shorter list in the
        // final comparison.
        if (!line.empty()) seen.push_back(parseJSON(line)["type"].get<std::string>() + std::to_string(parseJSON(line)["sequence"].get<int>()));
    };
    next();
    push->push({{"type", "d"}});
    next();
    // a and b went to nobody; c was dropped; hello is 4, d is 5.
    EXPECT_EQ(seen, (std::vector<std::string>{"hello4", "d5"}));
    push->close();
    serving.join();
}

TEST(PortTables, WildcardAndLoopbackListenersAreMergedAndSorted) {
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Fills in only the columns that vary between rows: both addresses, the state and the inode.
    // The rest is filler that keeps the columns in the kernel's positions.
    auto row = [](const std::string& local, const std::string& remote, const std::string& state, const std::string& inode) {
        return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
               inode + " 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string tcp = header + row("00000000:0016", "00000000:0000", "0A", "101") +
                            row("0100007F:0016", "00000000:0000", "0A", "102") +
                            row("0F02000A:1F90", "00000000:0000", "0A", "103") +   // 10.0.2.15 only
                            row("0100007F:0035", "0100007F:9C40", "01", "104") +   // established
                            row("0100007F:0BB8", "00000000:0000", "0A", "105");
    const std::string tcp6 = header + row("00000000000000000000000000000000:1F90", "00000000000000000000000000000000:0000", "0A", "201") +
                             row("0000000000000000FFFF00000100007F:0BB8", "00000000000000000000000000000000:0000", "0A", "202") +
                             row("00000000000000000000000001000000:1F91", "00000000000000000000000000000000:0000", "0A", "203");
    const std::string udp = header + row("00000000:14E9", "00000000:0000", "07", "301") +   // 5353
                            row("00000000:9C40", "00000000:0000", "07", "302") +             // 40000
                            row("0100007F:0035", "00000000:0000", "07", "303") +             // 53
                            row("00000000:1F90", "00000000:0000", "07", "304") +             // 8080
                            row("00000000:0045", "0100007F:0035", "07", "305");              // connected
    const auto merged = mergePorts({parseProcNetTCP(tcp, false), parseProcNetTCP(tcp6, true), parseProcNetUDP(udp, false),
                                    parseProcNetUDP("", true)});
    EXPECT_EQ(writeJSON(toJSON(merged)),
              R"([{"address":"0.0.0.0","port":22},{"address":"127.0.0.1","port":53,"protocol":"udp"},)"
              R"({"address":"127.0.0.1","port":3000},{"address":"::","port":8080},)"
              R"({"address":"0.0.0.0","port":8080,"protocol":"udp"},{"address":"::1","port":8081}])");
    EXPECT_EQ(portKey(merged), "22//0.0.0.0,53/udp/127.0.0.1,3000//127.0.0.1,8080//::,8080/udp/0.0.0.0,8081//::1,");
}

TEST(PortWatcherTest, ProcessNamesComeFromProcAndAnEmptyListIsAnnounced) {
    SimulatedGuest guest;
    Logger log;
    auto push = std::make_shared<PushServer>(listenVsock(1102), log);
    std::thread serving([push] { push->serve(); });
    HostSocket host(guest.host("/dev/vsock/1102"));
    host.sendSentinel();
    EXPECT_EQ(parseJSON(host.readLine())["type"], "hello");
    PortWatcher watcher(*push, log);
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Inode 4242 is what ties the socket to its process: the table row names it, and the link
    // under /proc/77/fd points to "socket:[4242]", so the name is found in /proc/77/comm.
    guest.write("/proc/net/tcp", header + "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 4242 1 0 100 0 0 10 0\n");
    std::filesystem::create_directories(guest.host("/proc/77/fd"));
    // The link's target doesn't exist and needn't, since creating a symlink doesn't check it.
    std::filesystem::create_symlink("socket:[4242]", guest.host("/proc/77/fd/3"));
    guest.write("/proc/77/comm", "sshd\n");
    EXPECT_TRUE(watcher.check());
    EXPECT_EQ(parseJSON(host.readLine()), parseJSON(R"({"type":"portsListening","sequence":2,
        "ports":[{"port":22,"address":"0.0.0.0","process":"sshd"}]})"));
    guest.write("/proc/77/comm", "dropbear\n");
    EXPECT_FALSE(watcher.check());  // a new process name alone is no change
    // Without the table there are no ports, and going from one port to none is a change to
    // announce. Its number is 3, right after the first report's 2, so the check in between pushed
    // nothing. The raw line is compared to pin the explicit empty array and the trailing newline.
    std::filesystem::remove(guest.host("/proc/net/tcp"));
    EXPECT_TRUE(watcher.check());
    EXPECT_EQ(host.readLine(), "{\"ports\":[],\"sequence\":3,\"type\":\"portsListening\"}\n");
    push->close();
    serving.join();
}

TEST(Provisioning, CloudInitStatusDecidesTheState) {
    SimulatedGuest guest;
    // No cloud-init command has been stubbed yet, so this covers a guest without it.
    EXPECT_EQ(writeJSON(toJSON(readProvisioning())), R"({"state":"absent"})");
    struct Case {
        std::string json, text, expected;
    } cases[] = {
        {R"({"status":"done","extended_status":"degraded done","detail":"DataSourceNoCloud","errors":[]})", "",
         R"({"detail":"DataSourceNoCloud","state":"done"})"},
        {R"({"status":"done","errors":["failed module x"]})", "", R"({"errors":["failed module x"],"logTail":"l0\nl1\nl2\nl3","state":"error"})"},
        {R"({"status":"running"})", "", R"({"state":"running"})"},
        {R"({"status":"disabled"})", "", R"({"state":"disabled"})"},
        {"garbage", "  status: error\n", R"({"logTail":"l0\nl1\nl2\nl3","state":"error"})"},
        {"{}", "detail: x\nstatus: done\n", R"({"state":"done"})"},
        {"", "nothing here\n", R"({"state":"running"})"},
    };
    // The JSON form is asked first and the text form serves when it is unparsable or has no
    // status, as with "garbage" and "{}". When neither gives a state, the result is "running". A
    // "done" with a non-empty error list counts as an error, while "degraded done" without errors
    // stays done.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        guest.write("/json", c.json);
        guest.write("/text", c.text);
        // Answers with JSON when the second argument is --format and with text otherwise. The JSON
        // branch exits with 1, so the cases also show that the output is used despite a failing
        // exit code.
        guest.stub("cloud-init", "if [ \"$2\" = --format ]; then cat \"$CORVANE_SYSTEM_ROOT/json\"; exit 1; fi\ncat \"$CORVANE_SYSTEM_ROOT/text\"");
        // The blank lines at the end must not show in logTail, which is expected only for the
        // error states.
        guest.write("/var/log/cloud-init-output.log", "l0\nl1\nl2\nl3\n\n\n");
        EXPECT_EQ(writeJSON(toJSON(readProvisioning())), c.expected);
    }
    std::string log, last40;
    for (int i = 0; i < 45; ++i) log += "line " + std::to_string(i) + "\n";
    // Of 45 lines numbered from 0, the last 40 are 5 to 44, joined without a newline at the end.
    for (int i = 5; i < 45; ++i) last40 += (i > 5 ? "\n" : "") + std::string("line ") + std::to_string(i);
    guest.write("/var/log/cloud-init-output.log", log);
    EXPECT_EQ(tailFile("/var/log/cloud-init-output.log", 40), last40);
}

// An agent started early in the boot: while cloud-init runs, its status (a
// Python program, seconds of an emulated guest's CPU) is read once; the
// result cloud-init writes at its end is reported from the result itself,
// without a second run of the status, and ends the watch.
TEST_F(PushServerTest, TheProvisioningWatcherReadsCloudInitsStatusOnceAndReportsItsResultAsWritten) {
    guest_.write("/json", R"({"status":"running"})");
    // Each run appends a line to /reads, so counting newlines there counts how often the status
    // command ran.
    guest_.stub("cloud-init", "echo read >> \"$CORVANE_SYSTEM_ROOT/reads\"\ncat \"$CORVANE_SYSTEM_ROOT/json\"");
    std::filesystem::create_directories(guest_.host("/run/cloud-init"));
    ProvisioningWatcher watcher(*push_);
    StopSignal stop;
    std::thread watching([&] { watcher.run(stop, std::chrono::seconds(1)); });
    const auto reads = [&] {
        const std::string text = guest_.exists("/reads") ? guest_.read("/reads") : std::string();
        return std::count(text.begin(), text.end(), '\n');
    };
    // Waits up to 30 s for the first run, so the pause that follows starts after it and covers
    // further intervals of the watcher.
    for (int i = 0; i < 3000 && reads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Two and a half intervals: read once, not every interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(watcher.current().state, "running");

    // The command would now answer "done" as well, so the state alone doesn't show where it came
    // from. The read count, still 1 at the end, shows that it came from the result file.
    guest_.write("/json", R"({"status":"done"})");
    guest_.write("/run/cloud-init/result.json", R"({"v1":{"errors":[]}})");
    for (int i = 0; i < 3000 && watcher.current().state != "done"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(watcher.current().state, "done");
    // Joined before stop fires, so the thread can finish only through the watcher's own decision
    // to end.
    watching.join();  // "done" ends the watch by itself
    EXPECT_EQ(reads(), 1);
    stop.fire();
}

// Once cloud-init's result is written it decides the state, and the status
// command isn't run; a result that isn't cloud-init's document leaves the
// decision to the status command.
TEST(Provisioning, CloudInitsResultDecidesTheStateWithoutTheStatusCommand) {
    SimulatedGuest guest;
    guest.stub("cloud-init", "echo read >> \"$CORVANE_SYSTEM_ROOT/reads\"\necho '{\"status\":\"running\"}'");
    guest.write("/var/log/cloud-init-output.log", "l0\nl1\n");
    // The stub always answers "running", so an expected "running" marks the cases that fall back
    // to the command: no error list, a document that isn't an object, and cut-off JSON. A null
    // datasource yields no detail. The j delimiter is needed where the text itself holds a
    // parenthesis followed by a quote, which would end a plain raw string. Slashes are expected
    // escaped, as writeJSON emits them.
    struct Case {
        std::string result, expected;
        bool statusRun;
    } cases[] = {
        {R"({"v1":{"datasource":"DataSourceNoCloud [seed=/dev/vdc][dsmode=net]","errors":[]}})",
         R"({"detail":"DataSourceNoCloud [seed=\/dev\/vdc][dsmode=net]","state":"done"})", false},
        {R"j({"v1":{"datasource":null,"errors":["('scripts_user', RuntimeError('x'))"]}})j",
         R"j({"errors":["('scripts_user', RuntimeError('x'))"],"logTail":"l0\nl1","state":"error"})j", false},
        {R"({"v1":{"errors":[]}})", R"({"state":"done"})", false},
        {R"({"v1":{}})", R"({"state":"running"})", true},
        {"[]", R"({"state":"running"})", true},
        {"{\"v1\":", R"({"state":"running"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Clears the previous case's trace, so the file's existence afterwards tells whether this
        // case ran the command. Removing a file that isn't there is no error.
        std::filesystem::remove(guest.host("/reads"));
        guest.write("/run/cloud-init/result.json", c.result);
        EXPECT_EQ(writeJSON(toJSON(readProvisioning())), c.expected);
        EXPECT_EQ(guest.exists("/reads"), c.statusRun);
    }
}

// cloud-init 22.4 (Debian 12) drops a user-data part that isn't YAML with a
// warning in its log and still says "done": the state is "error", with the
// warnings as the errors, and only this boot's count.
TEST(Provisioning, UserDataCloudInitDroppedIsAnErrorThoughItSaysDone) {
    SimulatedGuest guest;
    guest.write("/json", R"({"status":"done","detail":"DataSourceNoCloud","errors":[]})");
    guest.stub("cloud-init", "cat \"$CORVANE_SYSTEM_ROOT/json\"");
    guest.write("/var/log/cloud-init-output.log", "final line\n");
    // The log spans two boots, each opening with an 'init-local' line. The earlier one holds a
    // dropped-data warning that must not count against the current boot.
    const std::string earlierBoot =
        "2026-12-29 02:40:01,000 - util.py[DEBUG]: Cloud-init v. 22.4.2 running 'init-local' at Tue. Up 38.0 seconds.\n"
        "2026-12-29 02:40:15,000 - util.py[WARNING]: Failed loading yaml blob. Invalid format at line 1 column 1\n";
    const std::string thisBoot =
        "2026-12-29 02:51:45,000 - util.py[DEBUG]: Cloud-init v. 22.4.2 running 'init-local' at Tue. Up 38.0 seconds.\n"
        "2026-12-29 02:52:00,807 - util.py[DEBUG]: Reading from /dev/vdb\n";
    const std::string warnings =
        "2026-12-29 02:52:00,807 - util.py[WARNING]: Failed loading yaml blob. Invalid format at line 2 column 9: "
        "\"while parsing a flow sequence\"\n"
        "2026-12-29 02:52:01,044 - cloud_config.py[WARNING]: Failed at merging in cloud config part from user-data: "
        "empty cloud config\n";

    // A fixed user data at the next boot: done again.
    guest.write("/var/log/cloud-init.log", earlierBoot + thisBoot);
    EXPECT_EQ(writeJSON(toJSON(readProvisioning())), R"({"detail":"DataSourceNoCloud","state":"done"})");

    // The earlier boot's warning is still in the log, so three lines match in all, but only the
    // two of this boot are expected as errors.
    guest.write("/var/log/cloud-init.log", earlierBoot + thisBoot + warnings);
    const AgentProvisioningStatus status = readProvisioning();
    EXPECT_EQ(status.state, "error");
    // value_or turns a missing list into size 0, so the ASSERT stops the test before errors is
    // dereferenced below.
    ASSERT_EQ(status.errors.value_or(std::vector<std::string>{}).size(), 2u);
    EXPECT_EQ(status.errors->front(),
              "2026-12-29 02:52:00,807 - util.py[WARNING]: Failed loading yaml blob. Invalid format at line 2 column 9: "
              "\"while parsing a flow sequence\"");
    // The tail comes from cloud-init-output.log, not from the log that holds the warnings.
    EXPECT_EQ(status.logTail.value_or(""), "final line");

    // What a guest's log holds counts for at most 5 lines of 300 bytes.
    std::string many = thisBoot;
    // 50 matching lines of over 1000 bytes each exceed both limits, so the result shows that the
    // count and the length are cut independently.
    for (int i = 0; i < 50; ++i) many += "x[WARNING]: Failed loading yaml blob. " + std::string(1000, 'y') + "\n";
    const auto lines = droppedUserDataLines(many);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front().size(), 300u);
}

}  // namespace
}  // namespace corvane::agent
