#include "agents/linux/agent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include "agents/linux/logger.h"
#include "agents/linux/simulated_guest.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

using testing::runProgram;

const std::string kUsage =
    "corvane-agent — the Corvane guest agent\n"
    "\n"
    "Usage: corvane-agent <command>\n"
    "\n"
    "Commands:\n"
    "  run                  Run the agent (the system service does this)\n"
    "  install [--user U]   Install or upgrade it as a system service (root)\n"
    "  uninstall            Stop it and remove everything it installed (root)\n"
    "  send <file>...       Queue guest files for the Mac to download (also: corvane-send)\n"
    "  version              Print the version\n"
    "\n"
    "Status: systemctl status corvane-agent (OpenRC: rc-service corvane-agent status)\n";

TEST(CommandLine, UsageVersionAndUnknownCommands) {
    SimulatedGuest guest;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--help", "extra"}, 0, kUsage, ""},
        {{"-V"}, 0, "CorvaneAgentLinux 27.0.0-beta2-43 (protocol 1.0)\n", ""},
        {{"version"}, 0, "CorvaneAgentLinux 27.0.0-beta2-43 (protocol 1.0)\n", ""},
        {{"--version"}, 0, "CorvaneAgentLinux 27.0.0-beta2-43 (protocol 1.0)\n", ""},
        {{"Version"}, 2, "", "corvane-agent: unknown command \"Version\"\n\n" + kUsage},
        {{"say \"hi\"\n"}, 2, "", "corvane-agent: unknown command \"say \\\"hi\\\"\\n\"\n\n" + kUsage},
        {{"send"}, 2, "", "usage: corvane-send <file> [<file> ...]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.arguments, " "));
        const auto outcome = runProgram(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(CommandLine, StartedAsCorvaneSendItIsTheSendTool) {
    SimulatedGuest guest;
    const auto link = guest.root() / "corvane-send";
    std::filesystem::create_symlink(CORVANE_AGENT_BINARY, link);
    const auto noArguments = runProgram({}, std::nullopt, std::nullopt, link.string());
    EXPECT_EQ(noArguments.status, 2);
    EXPECT_EQ(noArguments.err, "usage: corvane-send <file> [<file> ...]\n");
    const auto missing = runProgram({"/nothing-here"}, std::nullopt, std::nullopt, link.string());
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "corvane-send: no such file: /nothing-here\n");
}

TEST(CommandLine, RunRefusesAnOrdinaryUserBeforeOpeningAnything) {
    SimulatedGuest guest;
    ::chmod(guest.root().c_str(), 0755);
    const auto outcome = runProgram({"run"}, 65534);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvane-agent run needs root; it normally runs as a system service (systemctl status corvane-agent).\n");
    EXPECT_FALSE(guest.exists("/dev/vsock/1100"));
}

TEST(CommandLine, RunRefusesUnknownOptions) {
    SimulatedGuest guest;
    EXPECT_EQ(runProgram({"run", "-loud"}).status, 2);
    EXPECT_EQ(runProgram({"run", "--verbose=maybe"}).status, 2);
    EXPECT_FALSE(guest.exists("/dev/vsock/1100"));
}

TEST(CommandLine, RunServesUntilSIGTERMThenSaysStoppingAndExitsZero) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
    SimulatedGuest guest;
    guest.write("/run/corvane/secrets/token.txt", "0123456789abcdef0123456789abcdef\n");
    // Without the capabilities that would change the machine, a slip out of
    // the simulated guest fails here instead of touching the build machine.
    const auto outcome = runProgram({"--bounding-set", "-sys_time,-sys_admin,-sys_module,-sys_boot", CORVANE_AGENT_BINARY, "run",
                                     "--verbose=false"},
                                    std::nullopt, std::chrono::milliseconds(700), "/usr/bin/setpriv");
    EXPECT_EQ(outcome.status, 0);
    const auto lines = split(outcome.err, '\n');
    auto has = [&](const std::string& tail) {
        for (const auto& line : lines)
            if (line.size() > 11 && line.substr(11) == tail) return true;
        return false;
    };
    EXPECT_TRUE(has("INFO [Agent] CorvaneAgentLinux 27.0.0-beta2-43 starting")) << outcome.err;
    EXPECT_TRUE(has("INFO [Agent] loaded the session token")) << outcome.err;
    EXPECT_TRUE(has("INFO [Agent] listening on vsock 1100 (http), 1101 (tunnel), 1102 (push)")) << outcome.err;
    EXPECT_TRUE(has("INFO [Agent] stopping")) << outcome.err;
    EXPECT_TRUE(guest.exists("/dev/vsock/1100"));
    EXPECT_TRUE(guest.exists("/run/corvane/agent.sock"));
}

// The virtio socket transport is loaded by the agent only where a virtio
// socket device is there and its module isn't: each other start of the
// module tool is a program's start before the agent listens.
TEST(CommandLine, RunLoadsTheSocketTransportOnlyWhereADeviceWaitsForIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;  // bus name, device id
        bool loaded;
        bool loads;
    } cases[] = {
        {"a socket device without its module", {{"virtio0", "0x0003"}, {"virtio1", "0x0013"}}, false, true},
        {"a socket device whose module is loaded", {{"virtio1", "0x0013"}}, true, false},
        {"no socket device (the agent channel's guest)", {{"virtio0", "0x0003"}, {"virtio2", "0x001a"}}, false, false},
        {"no virtio device at all", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedGuest guest;
        guest.write("/run/corvane/secrets/token.txt", "0123456789abcdef0123456789abcdef\n");
        guest.recordingStub("modprobe");
        for (const auto& [bus, id] : c.devices) guest.write("/sys/bus/virtio/devices/" + bus + "/device", id + "\n");
        if (c.loaded) guest.write("/sys/module/vmw_vsock_virtio_transport/refcnt", "0\n");
        // Stopped once it listens: the transport is loaded before that or not at all.
        const std::string listening = " INFO [Agent] listening on vsock 1100 (http), 1101 (tunnel), 1102 (push)\n";
        const auto outcome = runProgram({"run"}, std::nullopt, std::nullopt, CORVANE_AGENT_BINARY, listening);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find(listening), std::string::npos) << outcome.err;
        EXPECT_EQ(guest.calls("modprobe"), c.loads ? std::vector<std::string>{"vmw_vsock_virtio_transport"} : std::vector<std::string>{});
    }
}

TEST(CommandLine, WithoutATokenTheAgentWarnsServesAndGreetsTheFirstHost) {
    SimulatedGuest guest;
    testing::HTTPReply version;
    std::vector<std::string> greeting;
    std::thread host([&] {
        version = testing::request(guest, "GET", "/api/v1/version", "", {{"authorization", "Bearer wrong"}});
        HostSocket push(guest.host("/dev/vsock/1102"));
        push.sendSentinel();
        // The greeting's four, and at most one more: the provisioning
        // watcher's first reading is a change of its own, which it may push
        // while the greeting is being sent.
        while (greeting.size() < 5) {
            const std::string line = push.readLine(std::chrono::seconds(5));
            if (line.empty()) break;
            const std::string type = parseJSON(line)["type"];
            if (type == "heartbeat" || type == "log") continue;
            greeting.push_back(type);
            if (greeting.size() >= 4 && type == "provisioningStatus" &&
                std::count(greeting.begin(), greeting.end(), "portsListening") == 1)
                break;
        }
    });
    const auto outcome = runProgram({"run"}, std::nullopt, std::chrono::milliseconds(7500));
    host.join();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find(" WARN [Agent] no session token found; accepting any connection from the host\n"),
              std::string::npos) << outcome.err;
    EXPECT_EQ(version.status, 200);
    // Hello first, then the greeting in its order; a change pushed by the
    // provisioning watcher meanwhile may stand anywhere after the hello.
    std::vector<std::string> withoutEarlyChange = greeting;
    if (withoutEarlyChange.size() == 5) {
        const auto early = std::find(withoutEarlyChange.begin() + 1, withoutEarlyChange.end(), "provisioningStatus");
        if (early != withoutEarlyChange.end() && early != withoutEarlyChange.end() - 1) withoutEarlyChange.erase(early);
    }
    EXPECT_EQ(withoutEarlyChange,
              (std::vector<std::string>{"hello", "sessionStatus", "portsListening", "provisioningStatus"}))
        << "as received: " << ::testing::PrintToString(greeting);
    EXPECT_NE(outcome.err.find(" INFO [Agent] host connected\n"), std::string::npos);
}

TEST(BuildNumbers, OnlyPlainVersionsHaveOne) {
    struct Case {
        std::string version;
        std::optional<long long> number;
    } cases[] = {{"27.0.0-43", 43}, {"27.0.0-beta2-43", std::nullopt}, {"28.0-50", 50},
                 {"27.0.0", std::nullopt}, {"-43", std::nullopt}, {"27.0-x", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(buildNumber(c.version), c.number) << c.version;
    EXPECT_TRUE(isNewerBuild("28.0-50", "27.0.0-43"));
    EXPECT_FALSE(isNewerBuild("27.0.0-43", "27.0.0-43"));
    EXPECT_FALSE(isNewerBuild("28.0-50", "27.0.0-beta2-43"));
    EXPECT_FALSE(isNewerBuild("27.0.0-beta2-99", "27.0.0-43"));
}

TEST(LoggerTest, WarningsAndErrorsReachTheHookWithoutTimeOrLevel) {
    Logger log(false);
    testing::LogLines lines(log);
    std::vector<std::string> hooked;
    log.setHook([&](const std::string& level, const std::string& message) { hooked.push_back(level + "|" + message); });
    log.debug("[Agent] hidden");
    log.info("[Agent] info");
    log.warn("[Agent] careful {}", 1);
    log.error("[Agent] broken");
    EXPECT_EQ(hooked, (std::vector<std::string>{"warn|[Agent] careful 1", "error|[Agent] broken"}));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"INFO [Agent] info", "WARN [Agent] careful 1", "ERROR [Agent] broken"}));
}

TEST(Every, RunsAtOnceAndHoldsAtMostOneTick) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    StopSignal stop;
    std::vector<Clock::time_point> starts;
    Clock::time_point firstEnd;
    // Ticks every 100 ms from the loop's start, which is no earlier than
    // this; the first run takes 330 ms, so the ticks at 100, 200 and 300 ms
    // fall while it runs, and the next is at 400 ms. The margins are whole
    // tens of milliseconds, so that a busy machine's late wake-up can't make
    // a right loop look wrong.
    const Clock::time_point before = Clock::now();
    std::thread worker([&] {
        every(milliseconds(100), stop, [&] {
            starts.push_back(Clock::now());
            if (starts.size() == 1) {
                std::this_thread::sleep_for(milliseconds(330));
                firstEnd = Clock::now();
            }
            if (starts.size() == 3) stop.fire();
        });
    });
    worker.join();
    ASSERT_EQ(starts.size(), 3u);
    // Three ticks fell during the slow first run: one was held and runs at
    // once, well before the next tick would have come ...
    EXPECT_LT(starts[1] - firstEnd, milliseconds(50));
    // ... and the others were dropped: the third run waits for a tick of
    // its own, which none of them can be.
    EXPECT_GE(starts[2] - before, milliseconds(400));
    EXPECT_GT(starts[2], firstEnd);
}

}  // namespace
}  // namespace corvane::agent
