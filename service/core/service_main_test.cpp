// The built CorvaneService, run as the user runs it, under a temporary HOME.
#include "service/core/service_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"
#include "platform/testsupport/temp_home.h"
#include "service/networking/testing/network_host_cleanup.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/launch_agent.h"

// Handed to posix_spawn below, so the spawned service inherits this process's environment as it
// stands at the spawn.
extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests also use this path as an expected value: the status reply's executablePath must equal
// it, and the start line in the log must name its parent directory.
fs::path serviceProgram() { return testing::builtAppBundle() / "Contents/Helpers/CorvaneService"; }

// Polls every 10 ms on the steady clock, so a change of the wall clock can't stretch or cut the
// wait. The limit bounds the polling only: a slow condition can run past it.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// For the modes that end by themselves. A serving service runs on until it is signalled, so it is
// started through ServingProcess instead.
platform::ProcessResult runService(const std::vector<std::string>& arguments) {
    return platform::runProcess(serviceProgram(), arguments);
}

// A service started in its serve mode, ended by pid.
class ServingProcess {
public:
    // Returns as soon as the process is spawned, not when it is ready. A test must first wait for
    // the service's socket or a log line before it relies on the service.
    explicit ServingProcess(std::vector<std::string> arguments = {}) {
        // By convention argv[0] is the program itself, so even an empty argument list gives the
        // child one entry.
        std::vector<std::string> argv{serviceProgram().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        // The pointers lead into the strings of argv, so they are taken only once argv is
        // complete; a later insertion could move the strings and leave the pointers dangling.
        for (auto& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        // posix_spawn returns the error number itself instead of setting errno, so 0 is the one
        // good result.
        EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), nullptr, &attributes, pointers.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
    }
    ~ServingProcess() {
        // Skipped once terminate() has reaped the child, because the system may have given its pid
        // to another process by then. Otherwise the kill is followed by a blocking wait, so no
        // zombie stays behind.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Done on both paths: the network host is a process of its own, and a service ended by
        // SIGKILL gets no chance to end it.
        networking::testing::endNetworkHostOfThisHome();
    }
    pid_t pid() const { return pid_; }
    // The exit status after SIGTERM, -1 when it didn't exit within the limit.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
        // one successful call both fills the status and reaps the child, and the polling stops
        // right there.
        const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        // exited_ stays false here, which leaves the killing and reaping to the destructor.
        if (!ended) return -1;
        exited_ = true;
        // A death by signal is told apart from an exit as shells do it: a service that SIGTERM
        // (15) killed outright gives 143, while one that handled the signal and left cleanly gives
        // 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // Stays out of kill() while negative: kill(-1) would signal every process the user may signal.
    pid_t pid_ = -1;
    // Means reaped by terminate(), so the pid must not be signalled or waited for again.
    bool exited_ = false;
};

std::string usage() { return serviceUsageText(); }

// The build the installed application names, which its service reports.
std::string appBuild() {
    // Read from the bundle under test, not from the test program. The fallback text stands for a
    // property list that couldn't be read.
    const auto info = platform::readInfoPropertyList(testing::builtAppBundle() / "Contents/Info.plist");
    return info ? CorvaneProtocolCoder::buildString(*info) : "unknown";
}

// Each row runs the program once and pins both streams and the exit status.
TEST(ServiceMainTest, ModesPrintTheirTextsAndExitStatuses) {
    testing::TempHome home;
    struct Case {
        std::vector<std::string> arguments;
        std::string standardOutput;
        std::string standardError;
        int status;
    };
    // The rows pin that commands are matched with their case, that help and agent-status ignore
    // further arguments, and that an empty argument is an unknown command rather than a missing
    // one. Unknown commands exit with 1, bad nvram-op calls with 2.
    const Case cases[] = {
        {{"help"}, usage(), "", 0},
        {{"--help"}, usage(), "", 0},
        {{"-h", "ignored"}, usage(), "", 0},
        {{"Help"}, "", "CorvaneService: Unknown command: Help\n", 1},
        {{"-help"}, "", "CorvaneService: Unknown command: -help\n", 1},
        {{"--HELP"}, "", "CorvaneService: Unknown command: --HELP\n", 1},
        {{""}, "", "CorvaneService: Unknown command: \n", 1},
        // The NVRAM child: one compact object, no line end, nothing on stderr.
        {{"nvram-op"}, R"({"error":"usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>"})", "", 2},
        {{"nvram-op", "aux.bin"}, R"({"error":"usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>"})", "",
         2},
        {{"nvram-op", "aux.bin", "set", "boot-args"}, R"({"error":"unknown nvram operation"})", "", 2},
        {{"agent-status", "extra"},
         "LaunchAgent installed: false\nPlist path: " +
             (testing::builtAppBundle() / "Contents/Library/LaunchAgents/com.halvorn.corvane.service.plist").string() +
             "\n",
         "", 0},
    };
    for (const Case& c : cases) {
        // Names the failing row by its command, which requires each row to have at least one
        // argument.
        SCOPED_TRACE(c.arguments.front());
        const auto result = runService(c.arguments);
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        EXPECT_EQ(result.standardError, c.standardError);
        EXPECT_EQ(result.exitStatus, c.status);
    }
    // The rows above compare with the same function the program may print from, so a changed text
    // would pass there. This literal is what holds the wording fixed.
    EXPECT_EQ(usage(),
              "CorvaneService - local Corvane control plane\n\nUsage:\n  CorvaneService serve\n  CorvaneService ping\n"
              "  CorvaneService status\n  CorvaneService install-agent\n  CorvaneService uninstall-agent\n"
              "  CorvaneService agent-status\n");
}

TEST(ServiceMainTest, SelfTestPrintsEveryCheckAndPasses) {
    testing::TempHome home;
    const auto result = runService({"self-test"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    const std::string& out = result.standardOutput;
    std::size_t passes = 0;
    // Searching on from one character past each hit finds the next mark, until find gives npos.
    for (std::size_t at = out.find("[PASS] "); at != std::string::npos; at = out.find("[PASS] ", at + 1)) ++passes;
    // An exact count, so a check that is silently dropped fails here. It must be changed together
    // with the list of self-tests.
    EXPECT_EQ(passes, 19u);
    EXPECT_EQ(out.find("[FAIL]"), std::string::npos);
    const std::string ending = "\n\nAll self-tests passed.\n";
    // Must end the test on failure: with a shorter output the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
}

// The bound of 3 s includes launching the program. It shows that ping reports the missing service
// instead of waiting for an answer.
TEST(ServiceMainTest, PingWithoutAServiceFailsAtOnce) {
    testing::TempHome home;
    const auto started = std::chrono::steady_clock::now();
    const auto result = runService({"ping"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "CorvaneService: XPC connection invalidated.\n");
}

TEST(ServiceMainTest, AServingServiceAnswersPingAndStatusAndLogsItsStart) {
    testing::TempHome home;
    // No argument means serve.
    ServingProcess service;
    // The socket file is the sign that requests can be sent. Without it the ping below would fail
    // for the wrong reason, so the test ends here.
    ASSERT_TRUE(waitUntil([]() -> bool { return fs::exists(xpc::serviceSocketPath("com.halvorn.corvane.service")); }));

    const auto ping = runService({"ping", "ignored"});
    ASSERT_EQ(ping.exitStatus, 0) << ping.standardError;
    const nlohmann::json pong = nlohmann::json::parse(ping.standardOutput);
    // Comparing the whole object also rejects extra keys, and the pid shows that the answer came
    // from the process spawned above.
    EXPECT_EQ(pong, nlohmann::json({{"service", "CorvaneService"},
                                    {"pid", service.pid()},
                                    {"protocolVersion", 3},
                                    {"buildVersion", appBuild()}}));
    // Indented, sorted, a newline at the end.
    EXPECT_EQ(ping.standardOutput.rfind("{\n  \"buildVersion\" : ", 0), 0u) << ping.standardOutput;
    EXPECT_EQ(ping.standardOutput.back(), '\n');

    const auto status = runService({"status"});
    ASSERT_EQ(status.exitStatus, 0) << status.standardError;
    const nlohmann::json info = nlohmann::json::parse(status.standardOutput);
    // Together with the size check after the loop this pins the exact set of keys: all 14 are
    // present, so a size of 14 leaves no room for another.
    for (const char* key : {"service", "pid", "executablePath", "logPath", "startedAt", "vmRoot", "vmCount",
                            "invalidVMCount", "runnerCount", "launchAgentInstalled", "launchAgentStatus",
                            "xpcServiceName", "protocolVersion", "buildVersion"})
        EXPECT_TRUE(info.contains(key)) << key;
    EXPECT_EQ(info.size(), 14u);
    EXPECT_EQ(info["executablePath"], serviceProgram().string());
    EXPECT_EQ(info["vmRoot"], (home.home() / "VMs").string());

    // The start-up housekeeping runs beside the requests, so on a loaded
    // machine it may still be running now; the service is ended after it.
    const fs::path logFile = home.supportDirectory() / "logs/CorvaneService.log";
    // The log may not exist yet on the first polls; an unreadable file counts as empty text and
    // the wait goes on.
    EXPECT_TRUE(waitUntil([&] {
        return platform::tryReadFile(logFile).value_or("").find(" [Service] Startup housekeeping finished.\n") !=
               std::string::npos;
    }));
    // An exit status of 0 shows that the service handled SIGTERM itself; a plain death by the
    // signal would give 143.
    EXPECT_EQ(service.terminate(), 0);
    // Read again after the process has ended, because the lines about the signal and the exit are
    // written only during the shutdown.
    const std::string log = platform::tryReadFile(logFile).value_or("");
    EXPECT_NE(log.find(" [Service] Starting CorvaneService control plane. pid=" + std::to_string(service.pid()) +
                       " helpers=" + serviceProgram().parent_path().string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" [Service] XPC listener resumed for com.halvorn.corvane.service.\n"), std::string::npos);
    // Quick quiet requests log nothing.
    for (const char* line : {"→ ping", "← ping", "→ status", "← status"})
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    // The start-up housekeeping ran beside the requests.
    // The network host beside the service was launched and became ready.
    EXPECT_NE(log.find(" [Service] CorvaneNetworkHost ready. pid="), std::string::npos) << log;
    EXPECT_NE(log.find(" [Service] Startup housekeeping finished.\n"), std::string::npos);
    EXPECT_NE(log.find(" [Service] SIGTERM received.\n"), std::string::npos);
    EXPECT_NE(log.find(" [Service] No work in flight; exiting.\n"), std::string::npos);
}

// The serving service's start-up clears the logs of VMs that no longer
// exist, once they have been idle long enough; a fresh log of such a VM stays.
TEST(ServiceMainTest, StartUpRemovesTheOldLogsOfDeletedVMs) {
    testing::TempHome home;
    const fs::path logs = home.supportDirectory() / "logs";
    // The service hasn't run in this home yet, so the test makes the folder itself before it can
    // plant files there.
    fs::create_directories(logs);
    // A random UUID belongs to no VM of the new home, which makes both files logs of deleted VMs.
    // Only their age differs.
    const fs::path old = logs / (UUID::random().string() + "-runner.log");
    const fs::path fresh = logs / (UUID::random().string() + "-runner.log");
    std::ofstream(old) << "an old runner's lines\n";
    std::ofstream(fresh) << "a recent runner's lines\n";
    // Set after the file was written and closed, since writing would bring the time back to now.
    // The age is 61 days, or 1464 hours.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 61));

    // Declared after the home, so it is destroyed first and the service is ended while its home
    // still stands.
    ServingProcess service;
    const fs::path serviceLog = logs / "CorvaneService.log";
    // Waiting for the closing line of the housekeeping means that the removal is over, so the
    // fresh file's survival below is a real result and not just an early look.
    ASSERT_TRUE(waitUntil([&] {
        return platform::tryReadFile(serviceLog).value_or("").find("Startup housekeeping finished.") !=
               std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    // The search text stops at the bracket, so what the service writes inside it isn't pinned.
    EXPECT_NE(platform::tryReadFile(serviceLog).value_or("").find(
                  "Removed 1 runner and install log(s) of deleted VMs ("),
              std::string::npos);
    EXPECT_EQ(service.terminate(), 0);
}

// Ends the job and the supervisor a test leaves behind.
void endSupervisedService() {
    const std::string label(kLaunchAgentLabel);
    // The job is stopped before its supervisor, and each wait lets the process end before the next
    // step.
    if (auto pid = launchd::runningJobPid(label)) {
        launchd::stopJob(label);
        waitUntil([&] { return !platform::processIsRunning(*pid); });
    }
    if (auto state = platform::tryReadFile(launchd::supervisorStateDirectory() / "state.json")) {
        // Parses without exceptions: damaged text gives a discarded value, which is no object.
        // This runs from a destructor, where a parse error thrown out would end the whole test
        // program.
        const auto json = nlohmann::json::parse(*state, nullptr, false);
        if (json.is_object() && json.contains("pid")) {
            const pid_t supervisor = json["pid"].get<pid_t>();
            // A pid of 0 or below would make kill() signal a process group or more.
            if (supervisor > 0) {
                ::kill(supervisor, SIGTERM);
                waitUntil([&] { return !platform::processIsRunning(supervisor); });
            }
        }
    }
    networking::testing::endNetworkHostOfThisHome();
}

// Ends what the launch-agent stand-in started, also when a test fails midway.
struct SupervisedServiceCleanup {
    // A destructor also runs when an ASSERT returns early from the test.
    ~SupervisedServiceCleanup() { endSupervisedService(); }
};

TEST(ServiceMainTest, AfterInstallAgentPingStartsTheService) {
    testing::TempHome home;
    // Declared after the home, so the cleanup looks for the state file and the network host while
    // the temporary home is still in place.
    const SupervisedServiceCleanup cleanup;
    // The starting point: with nothing registered, ping fails, so the later success is due to
    // install-agent.
    EXPECT_EQ(runService({"ping"}).exitStatus, 1);

    const auto install = runService({"install-agent"});
    EXPECT_EQ(install.standardOutput, "LaunchAgent installed. CorvaneService will start at login.\n");
    EXPECT_EQ(install.exitStatus, 0);
    // Already enabled: registers nothing, still says so.
    EXPECT_EQ(runService({"install-agent"}).standardOutput, install.standardOutput);
    // The facility keeps the registration; no plain file is written for it.
    EXPECT_TRUE(fs::exists(launchd::registrationsDirectory() / "com.halvorn.corvane.service.plist"));
    EXPECT_FALSE(fs::exists(home.home() / "Library/LaunchAgents/com.halvorn.corvane.service.plist"));
    // Only the first line is compared; rfind with position 0 matches at the very start or not at
    // all.
    EXPECT_EQ(runService({"agent-status"}).standardOutput.rfind("LaunchAgent installed: true\n", 0), 0u);

    // No test code has started a service here, so an answer means the registration led to one
    // being launched on demand.
    const auto ping = runService({"ping"});
    EXPECT_EQ(ping.exitStatus, 0) << ping.standardError;
    const auto pid = launchd::runningJobPid(std::string(kLaunchAgentLabel));
    ASSERT_TRUE(pid);
    // The process that answered must be the one the launchd layer knows as the job.
    EXPECT_EQ(nlohmann::json::parse(ping.standardOutput)["pid"], *pid);
    const auto status = nlohmann::json::parse(runService({"status"}).standardOutput);
    EXPECT_EQ(status["launchAgentInstalled"], true);
    EXPECT_EQ(status["launchAgentStatus"], "enabled");

    const auto uninstall = runService({"uninstall-agent"});
    EXPECT_EQ(uninstall.standardOutput, "LaunchAgent removed.\n");
    EXPECT_EQ(uninstall.exitStatus, 0);
    // Removing an agent that is already gone reports the same success.
    EXPECT_EQ(runService({"uninstall-agent"}).standardOutput, "LaunchAgent removed.\n");
    EXPECT_FALSE(fs::exists(launchd::registrationsDirectory() / "com.halvorn.corvane.service.plist"));
}

}  // namespace
}  // namespace corvane::service
