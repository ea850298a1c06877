/*
 * Checks the supervisor in two ways. Most tests run it against a scripted host: the seams read
 * flags such as answering and alive, record each request, launch and kill, and move a manual clock
 * instead of sleeping, so long waits cost no real time. A test sets the flags, calls ensureRunning
 * or checkHealth and compares the records; a scripted launch turns answering back on, so a test
 * that needs another silent host must clear it again. The last test starts the built application
 * and follows a real replacement of its executable.
 */
#include "service/networking/control/network_host_supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path hostExecutableIn(const fs::path& folder) {
    return folder / "CorvaneNetworkHost.app" / "Contents" / "MacOS" / "CorvaneNetworkHost";
}

void installHost(const fs::path& folder) {
    const fs::path executable = hostExecutableIn(folder);
    fs::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\n";
    fs::permissions(executable, fs::perms::owner_all);
}

// Must compute the time just as retireStaleHost does, seconds plus nanoseconds over 1e9, or the
// case that lies exactly on the tolerance would shift by rounding.
double modifiedTime(const fs::path& file) {
    struct stat status{};
    ::stat(file.c_str(), &status);
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::uint64_t inodeOf(const fs::path& file) {
    struct stat status{};
    ::stat(file.c_str(), &status);
    return status.st_ino;
}

// A scripted host: whether it answers, what its ping reports, whether its
// process exists, and what the supervisor did to it.
class SupervisorTest : public ::testing::Test {
protected:
    // The lambdas capture this and read the members at each call, so a test can change the host's
    // behaviour after the supervisor has been built.
    SupervisorTest() {
        folder = home.home() / "Helpers";
        installHost(folder);
        NetworkHostSupervisorSeams seams;
        seams.ping = [this](double timeout) {
            EXPECT_EQ(timeout, 1.0);
            ++pings;
            // Thrown for every ping while the host is silent, and its text later appears inside
            // the error of a launch that times out.
            if (!answering) throw networking::NetworkHostClientError::socket("CorvaneNetworkHost isn't running.");
            return reported;
        };
        seams.request = [this](const std::string& command, double timeout) {
            // Recorded before the possible failure, so a reconcile that throws is listed as well.
            requests.push_back(command);
            timeouts[command] = timeout;
            if (command == "reconcile" && reconcileFails)
                throw networking::NetworkHostClientError::socket("reconcile failed here.");
        };
        seams.runOpen = [this](const std::vector<std::string>& arguments) {
            opens.push_back(arguments);
            // With launchStartsHost off, the launch is recorded but nothing comes up, which leaves
            // the supervisor waiting out its whole window.
            if (launchStartsHost) {
                answering = true;
                alive[reported.pid] = true;
            }
        };
        // The pause moves the clock that the readiness deadline is measured by. Without this the
        // wait loop would never reach its deadline for a silent host.
        seams.sleep = [this](dispatch::Duration delay) { clock->advance(delay); };
        seams.identity = [this](pid_t pid) -> std::optional<ProcessIdentity> {
            if (!alive[pid]) return std::nullopt;
            // The start time is the pid plus its generation, so raising the generation makes the
            // same pid look like another process: 4242 becomes 4341 with generation 99.
            return ProcessIdentity{"/host", static_cast<std::uint64_t>(pid) + generation[pid]};
        };
        seams.killProcess = [this](pid_t pid) {
            killed.push_back(pid);
            alive[pid] = false;
        };
        seams.log = [this](std::string_view line) { logLines.emplace_back(line); };
        seams.applicationSupport = [] { return platform::applicationSupportDirectory(); };
        supervisor = std::make_unique<NetworkHostSupervisor>(seams);
        reported.pid = 4242;
    }

    testing::TempHome home;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Declared after the clock it installs, because members are initialized in the order of their
    // declaration.
    dispatch::ScopedClock scopedClock{clock};
    fs::path folder;
    bool answering = true;
    bool reconcileFails = false;
    bool launchStartsHost = true;
    networking::PingResult reported;
    std::map<pid_t, bool> alive;
    // A pid without an entry reads as generation 0, since operator[] on a map inserts a zero
    // value.
    std::map<pid_t, std::uint64_t> generation;
    int pings = 0;
    std::vector<std::string> requests;
    std::map<std::string, double> timeouts;
    std::vector<std::vector<std::string>> opens;
    std::vector<pid_t> killed;
    std::vector<std::string> logLines;
    std::unique_ptr<NetworkHostSupervisor> supervisor;
};

TEST_F(SupervisorTest, ARunningHostIsReconciledAndNotLaunched) {
    alive[4242] = true;
    supervisor->ensureRunning(folder);
    EXPECT_TRUE(opens.empty());
    EXPECT_EQ(requests, std::vector<std::string>{"reconcile"});
    EXPECT_EQ(timeouts["reconcile"], 20.0);
    EXPECT_EQ(supervisor->lastKnownPID(), 4242);
}

// The ping succeeds, so no launch is tried and the reconcile's own error comes through instead of
// a readiness error.
TEST_F(SupervisorTest, AFailingReconcileOfARunningHostIsTheError) {
    reconcileFails = true;
    EXPECT_THROW(supervisor->ensureRunning(folder), platform::Error);
}

// Covers a whole launch: the failed first ping, the arguments given to open, the log file made
// beforehand and the single ready line.
TEST_F(SupervisorTest, NoHostIsLaunchedWithTheArgumentsAndReportsReady) {
    answering = false;
    supervisor->ensureRunning(folder);
    const fs::path log = platform::applicationSupportDirectory() / "Corvane" / "logs" / "CorvaneNetworkHost-launch.log";
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], (std::vector<std::string>{"-n", "-g", "--stdout", log.string(), "--stderr", log.string(),
                                                  (folder / "CorvaneNetworkHost.app").string()}));
    EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(logLines, std::vector<std::string>{"CorvaneNetworkHost ready. pid=4242"});
    // ensureRunning isn't rate-limited: a second one right away launches again.
    answering = false;
    supervisor->ensureRunning(folder);
    EXPECT_EQ(opens.size(), 2u);
}

// Only the pauses move the clock here: 60 of 200 ms add up to the 12 s window, after which the
// loop ends. The upper bound leaves room for one pause more.
TEST_F(SupervisorTest, AHostThatNeverBecomesReadyFailsAfterTwelveSeconds) {
    answering = false;
    launchStartsHost = false;
    const auto started = clock->now();
    try {
        supervisor->ensureRunning(folder);
        FAIL() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::socket);
        const fs::path log =
            platform::applicationSupportDirectory() / "Corvane" / "logs" / "CorvaneNetworkHost-launch.log";
        EXPECT_EQ(std::string(error.what()),
                  "CorvaneNetworkHost failed to become ready: CorvaneNetworkHost isn't running.. Log: " + log.string());
    }
    EXPECT_GE(clock->now() - started, 12s);
    EXPECT_LT(clock->now() - started, 12s + 300ms);
}

// Here the launched host answers its pings, yet without a successful reconcile it never counts as
// ready, and the last reconcile error becomes the reason given.
TEST_F(SupervisorTest, AHostThatKeepsFailingReconcileFailsTheLaunchWithThatText) {
    answering = false;
    reconcileFails = true;
    try {
        supervisor->ensureRunning(folder);
        FAIL() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(
            "CorvaneNetworkHost failed to become ready: reconcile failed here.. Log: "))
            << error.what();
    }
}

// The application is looked for before the launch time is noted, so no spacing applies and two
// checks in a row both log the failure.
TEST_F(SupervisorTest, AMissingHostApplicationIsNotBundledAndRecordsNoLaunch) {
    fs::remove_all(folder);
    answering = false;
    try {
        supervisor->ensureRunning(folder);
        FAIL() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_EQ(std::string(error.what()), "CorvaneNetworkHost is not bundled in " + folder.string());
    }
    // Every tick tries again and says why.
    supervisor->checkHealth(folder);
    supervisor->checkHealth(folder);
    EXPECT_EQ(logLines, (std::vector<std::string>(
                            2, "CorvaneNetworkHost recovery failed: CorvaneNetworkHost is not bundled in " +
                                   folder.string())));
    EXPECT_TRUE(opens.empty());
}

// The first check makes the supervisor remember the pid. After that the host is gone, so there is
// no wait for a third failure, only the spacing between launches.
TEST_F(SupervisorTest, ADeadHostIsRelaunchedAtTheFirstFailedCheckAndLaunchesAreFifteenSecondsApart) {
    alive[4242] = true;
    supervisor->checkHealth(folder);
    alive[4242] = false;
    answering = false;
    launchStartsHost = false;
    supervisor->checkHealth(folder);  // launches, never ready (12 s)
    EXPECT_EQ(opens.size(), 1u);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(logLines[0].starts_with("CorvaneNetworkHost recovery failed: CorvaneNetworkHost failed to become "
                                        "ready: "));
    supervisor->checkHealth(folder);  // 12.x s after the launch: too soon
    EXPECT_EQ(opens.size(), 1u);
    // The failed launch took 12 s, and 3 s more make 15, which is no longer below the spacing, so
    // the next check may launch.
    clock->advance(3s);
    supervisor->checkHealth(folder);
    EXPECT_EQ(opens.size(), 2u);
}

// The first check is the good one that stores pid and identity; the three after it fail. The first
// two of those must neither kill nor launch.
TEST_F(SupervisorTest, ALiveSilentHostIsKilledAtTheThirdFailedCheck) {
    alive[4242] = true;
    supervisor->checkHealth(folder);
    answering = false;
    supervisor->checkHealth(folder);
    supervisor->checkHealth(folder);
    EXPECT_TRUE(killed.empty());
    EXPECT_TRUE(opens.empty());
    // Set before the third failed check, so that the launch inside it brings up a host with a new
    // pid, distinct from the killed one.
    reported.pid = 4343;
    supervisor->checkHealth(folder);
    EXPECT_EQ(killed, std::vector<pid_t>{4242});
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "CorvaneNetworkHost pid=4242 unresponsive for 3 checks; terminating and respawning.",
                            "CorvaneNetworkHost ready. pid=4343"}));
    // The launch's own ping remembers the new host, which sets the count back from 3 to 0.
    EXPECT_EQ(supervisor->consecutivePingFailures(), 0);
}

// Two failures are the most a live host survives, so a count left standing after a good check
// would let the next single failure kill it.
TEST_F(SupervisorTest, TwoFailedChecksAndAGoodOneResetTheCount) {
    alive[4242] = true;
    supervisor->checkHealth(folder);
    answering = false;
    supervisor->checkHealth(folder);
    supervisor->checkHealth(folder);
    EXPECT_EQ(supervisor->consecutivePingFailures(), 2);
    answering = true;
    supervisor->checkHealth(folder);
    EXPECT_EQ(supervisor->consecutivePingFailures(), 0);
}

// The remembered start time no longer matches, so the host counts as gone: it is relaunched at the
// first failed check, and the process now using its pid is left alone.
TEST_F(SupervisorTest, APidTakenOverByAnotherProcessIsNeitherKilledNorCountedAlive) {
    alive[4242] = true;
    supervisor->checkHealth(folder);
    // The host ended and its pid now belongs to a process started later.
    generation[4242] = 99;
    answering = false;
    supervisor->checkHealth(folder);
    EXPECT_TRUE(killed.empty());
    EXPECT_EQ(opens.size(), 1u);
}

TEST_F(SupervisorTest, AnOutdatedHostIsAskedToRetireOncePerPid) {
    alive[4242] = true;
    const fs::path executable = hostExecutableIn(folder);
    struct Case {
        const char* what;
        std::uint64_t inode;
        double offset;
        bool retires;
    };
    // The inode column is a code: 0 reports none, 1 reports the installed file's inode and 2 that
    // inode plus one. An offset of -1e9 stands for a report without a modification time; other
    // offsets are seconds added to the real one.
    const Case cases[] = {
        {"no identity", 0, -1e9, false},
        {"inode 0, exactly 1.0 s apart", 0, 1.0, false},
        {"same inode, same time", 1, 0, false},
        {"other inode", 2, 0, true},
        {"inode 0, 1.5 s apart", 0, 1.5, true},
    };
    pid_t pid = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logLines.clear();
        requests.clear();
        // Each case takes a new pid, 5001 to 5005, because the supervisor remembers whom it has
        // asked and would skip a pid seen before.
        reported.pid = ++pid;
        alive[pid] = true;
        reported.executableInode = c.inode == 0 ? 0 : c.inode == 1 ? inodeOf(executable) : inodeOf(executable) + 1;
        reported.executableModified = c.offset == -1e9 ? 0 : modifiedTime(executable) + c.offset;
        // Two calls per case, one through each entry point, show that the second doesn't ask
        // again: a stale host gets one retire but two reconciles.
        supervisor->ensureRunning(folder);
        supervisor->checkHealth(folder);
        const std::string line = "CorvaneNetworkHost pid=" + std::to_string(pid) +
                                 " is from an earlier install; asking it to retire (now if idle, else once its VMs "
                                 "leave).";
        if (c.retires) {
            EXPECT_EQ(logLines, std::vector<std::string>{line});
            EXPECT_EQ(requests, (std::vector<std::string>{"retire", "reconcile", "reconcile"}));
            EXPECT_EQ(timeouts["retire"], 5.0);
        } else {
            EXPECT_TRUE(logLines.empty());
            EXPECT_EQ(requests, (std::vector<std::string>{"reconcile", "reconcile"}));
        }
    }
}

// Tests both sides of the limit: one byte past it the log is emptied, and exactly at it the log is
// kept, since the comparison is strict. The scripted launch writes nothing, so the sizes are the
// supervisor's doing alone.
TEST_F(SupervisorTest, ALaunchLogPastEightMegabytesIsEmptiedAtTheNextLaunch) {
    const fs::path log = supervisor->launchLogURL();
    fs::resize_file(log, kLaunchLogLimitBytes + 1);
    answering = false;
    supervisor->ensureRunning(folder);
    EXPECT_EQ(fs::file_size(log), 0u);
    fs::resize_file(log, kLaunchLogLimitBytes);
    // The launch before this one switched answering on, and without clearing it the next call
    // would find a running host and never look at the log.
    answering = false;
    supervisor->ensureRunning(folder);
    EXPECT_EQ(fs::file_size(log), kLaunchLogLimitBytes);
}

// ----- The real host -----

class RealHostTest : public ::testing::Test {
protected:
    // Only a host that still runs is ended: the pid of one that has gone
    // (the retired first host) may belong to another process by now.
    ~RealHostTest() override {
        // Runs before the members are destroyed, so the hosts get their signal while the temporary
        // home still exists.
        for (const auto& [pid, identity] : started)
            if (processIdentity(pid) == identity) ::kill(pid, SIGTERM);
    }
    // Stores the identity along with the pid, so the destructor can tell the same process from a
    // later one. A process that is already gone isn't noted.
    void noteStarted(pid_t pid) {
        if (auto identity = processIdentity(pid)) started.emplace_back(pid, *identity);
    }
    testing::TempHome home;
    std::vector<std::pair<pid_t, ProcessIdentity>> started;
};

TEST_F(RealHostTest, TheInstalledHostIsLaunchedReadyAndReplacedWhenItsExecutableChanges) {
    // The standard runOpen resolves its tool through toolPath, so this override makes the real
    // seam run the bundled open instead.
    platform::setToolOverride("/usr/bin/open",
                              testing::builtAppBundle() / "Contents" / "Resources" / "platform-tools" / "open");
    // A copy of the helpers folder's host, so the test may replace it.
    const fs::path folder = home.home() / "Helpers";
    fs::create_directories(folder);
    fs::copy(testing::builtAppBundle() / "Contents" / "Helpers" / "CorvaneNetworkHost.app",
             folder / "CorvaneNetworkHost.app", fs::copy_options::recursive);

    std::vector<std::string> lines;
    std::mutex linesLock;
    NetworkHostSupervisorSeams seams = NetworkHostSupervisorSeams::standard();
    // Replaces only the log seam; ping, requests, launch and process identity stay real.
    seams.log = [&](std::string_view line) {
        std::lock_guard guard(linesLock);
        lines.emplace_back(line);
    };
    NetworkHostSupervisor supervisor(seams);
    supervisor.ensureRunning(folder);
    const auto first = supervisor.lastKnownPID();
    ASSERT_TRUE(first);
    noteStarted(*first);
    EXPECT_EQ(lines, std::vector<std::string>{"CorvaneNetworkHost ready. pid=" + std::to_string(*first)});
    EXPECT_EQ(networking::NetworkHostSession::ping(1.0).pid, *first);

    // An installation replaces the executable: the running host is asked to
    // retire once, exits (no VM uses it), and a new ready host follows.
    const fs::path executable = hostExecutableIn(folder);
    // Copying first and then renaming puts a new file, with another inode, at the executable's
    // path, while the running host keeps the old one. That difference is what the supervisor
    // compares.
    const fs::path replacement = executable.string() + ".new";
    fs::copy_file(executable, replacement);
    fs::rename(replacement, executable);
    // The old host still answers, so this call asks it to retire and reconciles it but launches
    // nothing.
    supervisor.ensureRunning(folder);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "CorvaneNetworkHost pid=" + std::to_string(*first) +
                                " is from an earlier install; asking it to retire (now if idle, else once its VMs "
                                "leave).");
    // Waits at most 200 times 50 ms, about 10 s. The identity is tested too because a process that
    // has exited but hasn't been reaped still accepts signal 0, though its executable can't be
    // read any more.
    for (int i = 0; i < 200 && ::kill(*first, 0) == 0 && processIdentity(*first); ++i)
        std::this_thread::sleep_for(50ms);
    // With the first host gone the ping fails, so this call launches the replaced executable.
    supervisor.ensureRunning(folder);
    const auto second = supervisor.lastKnownPID();
    ASSERT_TRUE(second);
    noteStarted(*second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(lines.back(), "CorvaneNetworkHost ready. pid=" + std::to_string(*second));
    platform::setToolOverride("/usr/bin/open", {});
}

}  // namespace
}  // namespace corvane::service
