/*
 * Checks the system routes against a simulated guest whose files, commands and volumes each test
 * writes for itself. Most cases send raw HTTP text to a running server and compare status, body
 * and log; the sorting and ifconfig parsing are called directly, as is the clock route where the
 * user must be switched. The fixture registers the routes before it starts the server, and a test
 * may rewrite guest files between requests because the routes read them afresh.
 */
#include "agents/macos/routes/system_routes.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/common/system.h"
#include "agents/macos/server/test_guest.h"

namespace corvane::macagent {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::MacGuest;
using testing::request;

class SystemRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The entry for alice carries the uid of the test process, so currentUserName finds her in
        // the guest's table whoever runs the tests. The daemon line before it shows that the match
        // goes by uid and not by position.
        guest_.write("/etc/passwd", "daemon:x:1:1::/var/root:/bin/sh\nalice:x:" + std::to_string(::getuid()) +
                                        ":20::/Users/alice:/bin/zsh\n");
        registerSystemRoutes(server_);
        server_.start();
    }

    // Members are destroyed in reverse order, so the server stops and joins its threads before the
    // log capture and the guest they use go away. Keep server_ last.
    MacGuest guest_;
    LogCapture log_;
    AgentHTTPServer server_{1100, 8};
};

TEST_F(SystemRoutesTest, VersionNamesTheAgentAndItsEightCapabilities)
{
    // The route takes no body, yet three bytes are sent: they must be consumed without changing
    // the answer.
    const auto reply = request(guest_.root(), "GET /api/v1/version HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc");
    EXPECT_EQ(reply.status, 200);
    // The test program's bundle has no version keys, so there is no build.
    EXPECT_EQ(reply.body, R"({"agent":"CorvaneAgent","capabilities":["files-v1","push-v1","clipboard-v1","tunnel-v1",)"
                          R"("fs-flush-v1","environment-v1","clock-v1","power-v1"],"protocolVersion":"1.0"})");
    // A request without any body has to work on the same kind of route.
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/health HTTP/1.1\r\n\r\n").body, R"({"ok":true})");
}

// Covers each fact with a value the test machine is unlikely to have, while the interfaces are the
// machine's real ones. Their names and number vary, so the checks hold for any set that includes a
// loopback.
TEST_F(SystemRoutesTest, TheEnvironmentTellsTheGuestsFactsAndInterfaces)
{
    guest_.write("/hostname", "mac-guest\n");
    guest_.write("/proc/sys/kernel/osrelease", "24.1.0\n");
    guest_.write("/System/Library/CoreServices/SystemVersion.plist",
                 R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                 R"(<key>ProductVersion</key><string>15.1</string><key>ProductBuildVersion</key><string>24B83</string>)"
                 R"(</dict></plist>)");
    // Stands in for the real command: names starting with "lo" get no ether line, all others the
    // same address. Its capitals and the words after it check that the reply holds the first word
    // only, in lower case.
    guest_.write("/sbin/ifconfig",
                 "#!/bin/sh\ncase \"$1\" in lo*) echo \"$1: flags=8049<UP,LOOPBACK>\";;\n"
                 "*) printf '%s: flags=8863<UP>\\n\\tether 52:54:00:AB:CD:EF  txqueuelen 1000\\n' \"$1\";; esac\n",
                 0755);
    const auto reply = request(guest_.root(), "GET /api/v1/environment HTTP/1.1\r\n\r\n");
    ASSERT_EQ(reply.status, 200);
    const auto environment = json::parse(reply.body);
    EXPECT_EQ(environment["osName"], "macOS");
    EXPECT_EQ(environment["osVersion"], "Version 15.1 (Build 24B83)");
    EXPECT_EQ(environment["kernelVersion"], "24.1.0");
    EXPECT_EQ(environment["hostname"], "mac-guest");
    EXPECT_EQ(environment["userName"], "alice");
    ASSERT_FALSE(environment["nics"].empty());
    bool sawLoopback = false;
    for (const auto& nic : environment["nics"]) {
        for (const auto* family : {"ipv4", "ipv6"})
            for (const auto& address : nic[family]) {
                EXPECT_FALSE(address.contains("prefixLength"));
                // A zone such as "%lo0" must have been cut from the address.
                EXPECT_EQ(address["address"].get<std::string>().find('%'), std::string::npos);
            }
        EXPECT_TRUE(nic.contains("isUp"));
        if (nic["name"].get<std::string>().starts_with("lo")) {
            sawLoopback = true;
            // Without an ether line the key is left out altogether, not sent as null or as an
            // empty string.
            EXPECT_FALSE(nic.contains("macAddress"));
            EXPECT_EQ(nic["ipv4"], json::parse(R"([{"address":"127.0.0.1"}])"));
        } else {
            EXPECT_EQ(nic["macAddress"], "52:54:00:ab:cd:ef");
        }
    }
    // Guards the loop above: without a loopback interface its checks would be skipped unnoticed.
    EXPECT_TRUE(sawLoopback);

    // An empty hostname file leads to the fallback, and the second request shows that the name is
    // read anew each time.
    guest_.write("/hostname", "");
    EXPECT_EQ(json::parse(request(guest_.root(), "GET /api/v1/environment HTTP/1.1\r\n\r\n").body)["hostname"],
              "localhost");
}

TEST(SystemRoutes, InterfacesSortByTheValueOfTheirDigits)
{
    // Plain text order would put "en10" before "en2" and "bridge100" before "bridge2". The letters
    // still decide first, so the bridges come before en and lo.
    std::vector<std::string> names = {"en10", "en1", "lo0", "en2", "en0", "bridge100", "bridge2"};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names, (std::vector<std::string>{"bridge2", "bridge100", "en0", "en1", "en2", "en10", "lo0"}));
}

TEST(SystemRoutes, TheHardwareAddressIsTheEtherLinesFirstWord)
{
    // The first sample is indented by a tab and ends in a space, the second is indented by spaces
    // and has more words after the address; both must give the bare address. The third has no
    // ether line, so the result is none.
    EXPECT_EQ(etherAddressInOutput("en0: flags=8863<UP>\n\tether AA:BB:CC:DD:EE:FF \n\tinet 10.0.0.2\n"),
              "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(etherAddressInOutput("eth0: flags=4163<UP>\n        ether 52:54:00:12:34:56  txqueuelen 1000  (Ethernet)\n"),
              "52:54:00:12:34:56");
    EXPECT_EQ(etherAddressInOutput("lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1\n"), std::nullopt);
}

TEST_F(SystemRoutesTest, AFlushIgnoresRefusedVolumesAndReportsOthers)
{
    // Each volume after "/" is passed over for its own reason: devfs by its type, Locked because
    // EPERM is tolerated, Disc because it is read-only. The EIO on /dev and Disc would fail the
    // flush if either were synced after all.
    guest_.write("/.simulated/volumes.json",
                 R"([{"mountPoint": "/", "type": "apfs"}, {"mountPoint": "/dev", "type": "devfs", "syncErrno": "EIO"},)"
                 R"( {"mountPoint": "/Volumes/Locked", "type": "apfs", "syncErrno": "EPERM"},)"
                 R"( {"mountPoint": "/Volumes/Disc", "type": "hfs", "readOnly": true, "syncErrno": "EIO"}])");
    EXPECT_EQ(request(guest_.root(), "POST /api/v1/fs/flush HTTP/1.1\r\n\r\n").body, R"({"ok":true})");

    // An ordinary writable volume with EIO does fail it. The reply stays general, and the log
    // names the volume.
    guest_.write("/.simulated/volumes.json",
                 R"([{"mountPoint": "/", "type": "apfs"}, {"mountPoint": "/Volumes/Data", "type": "apfs", "syncErrno": "EIO"}])");
    const auto failed = request(guest_.root(), "POST /api/v1/fs/flush HTTP/1.1\r\n\r\n");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Flush failed");
    EXPECT_TRUE(log_.waitFor("[CorvaneAgent] Filesystem flush failed: /Volumes/Data: Input/output error"));

    // Called directly, since the reply wouldn't show the text. An empty table with no recorded
    // error is reported as EIO.
    guest_.write("/.simulated/volumes.json", "[]");
    EXPECT_EQ(flushFileSystems(), std::vector<std::string>{"getmntinfo: Input/output error"});
}

TEST_F(SystemRoutesTest, AClockWithinASecondIsInSyncAndBadBodiesAreRefused)
{
    const double now = agent::guestSystem().now();
    // Half a second behind the guest lies inside the one second limit and leaves room for the time
    // the request takes. The doubled braces are fmt's escape for single ones.
    const auto body = fmt::format(R"({{"unixTime": {}}})", now - 0.5);
    const auto reply = request(guest_.root(), fmt::format("POST /api/v1/clock HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}",
                                                          body.size(), body));
    ASSERT_EQ(reply.status, 200);
    const auto answer = json::parse(reply.body);
    EXPECT_EQ(answer["adjusted"], false);
    EXPECT_EQ(answer["reason"], "in sync");
    // The skew is 0.5 plus the time that passed before the route read the clock, so anything from
    // 0.1 to 0.9 is accepted.
    EXPECT_NEAR(answer["skewSeconds"].get<double>(), 0.5, 0.4);

    // A number given as a string and a missing body both end in the decoder's 400, with the same
    // text.
    for (const std::string& bad : {std::string(R"({"unixTime": "12"})"), std::string()}) {
        SCOPED_TRACE(bad);
        const auto refused = request(
            guest_.root(), fmt::format("POST /api/v1/clock HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}", bad.size(), bad));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, R"(Expected {"unixTime": seconds})");
    }
}

// The route runs with the effective user switched in this process, not in a
// forked child: a child of a process with threads may find a lock (the
// allocator's, say) that another thread held at the fork, and wait for ever.
TEST_F(SystemRoutesTest, AUserCannotSetTheClockAndIsToldWhy)
{
    // Only root can switch to another effective user and back again.
    if (::geteuid() != 0) GTEST_SKIP() << "this test needs to run as root";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string body = R"({"unixTime": 1000.25})";
    // The whole body is put in the socket before the route runs; both ends belong to this thread,
    // so a read that came first would wait for ever.
    testing::sendText(pair[1], body);
    HTTPRequestHead head;
    head.method = HTTPMethod::post;
    head.path = "/api/v1/clock";
    // readBody takes the length from this header; without it the route would see no body and
    // answer 400.
    head.headers["content-length"] = std::to_string(body.size());
    const auto reply = [&] {
        // Back to root however the route ends, for the tests after this one.
        struct AsNobody {
            AsNobody() { EXPECT_EQ(::seteuid(65534), 0); }
            ~AsNobody() { EXPECT_EQ(::seteuid(0), 0); }
        } asNobody;
        // The reply is built before asNobody is destroyed, so the whole route runs as the other
        // user and the checks below run as root.
        return clockRoute(head, pair[0]);
    }();
    ::close(pair[0]);
    ::close(pair[1]);
    const auto answer = json::parse(std::get<std::string>(reply.body));
    EXPECT_EQ(reply.head.status, 200);
    EXPECT_EQ(answer["adjusted"], false);
    EXPECT_EQ(answer["reason"], "Operation not permitted");
    // The time asked for lies about 17 minutes after the start of 1970, so against a present-day
    // clock the skew is far above a thousand million seconds. It is reported although the change
    // was refused.
    EXPECT_GT(answer["skewSeconds"].get<double>(), 1e9);
}

TEST_F(SystemRoutesTest, AShutdownIsAnsweredFirstAndAskedOfSystemEventsAfter)
{
    const auto marker = guest_.root() / "osascript-ran";
    guest_.write("/usr/bin/osascript", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() + "'\n", 0755);
    // Only the capital letter is wrong, which shows that the action is matched by case.
    const std::string wrong = R"({"action": "Shutdown"})";
    const auto refused = request(
        guest_.root(), fmt::format("POST /api/v1/power HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}", wrong.size(), wrong));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"(Expected {"action": "shutdown"})");

    const std::string right = R"({"action": "shutdown"})";
    const auto reply = request(
        guest_.root(), fmt::format("POST /api/v1/power HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}", right.size(), right));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // This line is logged before the reply is made, so it needs no waiting. The next one comes
    // half a second later from another thread and does.
    EXPECT_TRUE(log_.contains("[CorvaneAgent] Host asked for a shutdown; asking System Events."));
    EXPECT_TRUE(log_.waitFor("[CorvaneAgent] System Events shut down returned 0."));
    // Read only after the log told of the command's end, so the file is complete by now.
    EXPECT_EQ(guest_.read("/osascript-ran"), "-e|tell application \"System Events\" to shut down|");
}

}  // namespace
}  // namespace corvane::macagent
