/*
 * Exercises agent registration, the login item, the supervisor and launchctl against built
 * programs, inside a temporary home and system root. The fixture points the launchd and launchctl
 * paths at the built tools and lays out an empty bundle; a test then puts a shell script in the
 * service's place, registers it, and starts it through startJob or launchctl. Since jobs run in
 * other processes, results come back through files the scripts write in the home folder, through
 * state.json and by polling pids. Registration must come before a start, and teardown must end the
 * job before its supervisor. The last tests follow the desktop session's variables from the
 * registering process to the job.
 */
#include "platform/launchd/launchd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/session_environment.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::launchd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Agents, the approval hook and login-items.json go by the plist name; the job functions and
// launchctl go by the label, which lacks ".plist".
constexpr const char* kPlistName = "com.halvorn.corvane.service.plist";
constexpr const char* kLabel = "com.halvorn.corvane.service";

// The bundle built next to the test binary, which supplies the tools. It is not `app_`, the mock
// bundle the tests register from.
fs::path platformTools() {
    return testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools";
}

// Uses the built supervisor and launchctl, and ends every job and the
// supervisor a test leaves behind.
class LaunchdTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setToolOverride("/sbin/launchd", platformTools() / "launchd");
        platform::setToolOverride("/bin/launchctl", platformTools() / "launchctl");
        // Only an empty LaunchAgents folder is made, so an agent of this bundle is notFound until
        // shipAgent writes its list.
        app_ = home_.systemRoot() / "Corvane.app";
        fs::create_directories(app_ / "Contents/Library/LaunchAgents");
    }
    void TearDown() override {
        // The pid is taken before the stop, because afterwards the supervisor no longer reports
        // the job and there would be nothing left to wait on.
        if (auto pid = runningJobPid(kLabel)) {
            stopJob(kLabel);
            waitUntil([&] { return !platform::processIsRunning(*pid); });
        }
        // Looked up after the job has been stopped: a supervisor without jobs ends by itself and
        // takes state.json with it, in which case there is nothing to signal.
        if (auto state = platform::tryReadFile(supervisorStateDirectory() / "state.json")) {
            // With exceptions turned off, text that doesn't parse yields a discarded value, which
            // is_object() rejects, so teardown goes on.
            const auto json = nlohmann::json::parse(*state, nullptr, false);
            if (json.is_object() && json.contains("pid")) {
                const pid_t supervisor = json["pid"].get<pid_t>();
                ::kill(supervisor, SIGTERM);
                waitUntil([&] { return !platform::processIsRunning(supervisor); });
            }
        }
        platform::setToolOverride("/sbin/launchd", {});
        platform::setToolOverride("/bin/launchctl", {});
    }

    // Polls every 10 ms until `done` holds or the limit passes. `done` runs many times, so it must
    // bear repetition; some callers also use it to store the pid they found.
    static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One more check after the deadline, so a condition that came true during the last sleep
        // still counts.
        return done();
    }

    // The bundled agent, running `script` (a shell script) in its place.
    void shipAgent(const std::string& script) {
        const fs::path program = app_ / "Contents/Helpers/CorvaneService";
        fs::create_directories(program.parent_path());
        // The temporary stream closes at the end of this statement, so the script is complete, and
        // no longer open for writing, before anything executes it.
        std::ofstream(program) << "#!/bin/sh\n" << script;
        // Owner read, write and execute (0700); without the execute bit the supervisor couldn't
        // run the script.
        fs::permissions(program, fs::perms::owner_all);
        JobDescription job;
        job.label = kLabel;
        // Relative to the bundle, as in a shipped list; programArguments stays empty until
        // registration works out the absolute path.
        job.bundleProgram = "Contents/Helpers/CorvaneService";
        // The Mach service has the same name as the label, so the tests can look the job up by
        // either with kLabel.
        job.machServices = {kLabel};
        // On for every script shipped here, so a job that isn't restarted stays down because of
        // how it ended, not because keep-alive was off.
        job.keepAliveAfterFailure = true;
        job.write(app_ / "Contents/Library/LaunchAgents" / kPlistName);
    }

    // Scripts append one "run" line per start, so "run\nrun\n" means two starts. A missing file
    // reads as "", that is, not started yet.
    std::string runs() const { return platform::tryReadFile(home_.home() / "runs").value_or(""); }

    // Constructed before SetUp and destroyed after TearDown, so the state file is still there when
    // TearDown looks for the supervisor.
    testing::TempHome home_;
    fs::path app_;
};

TEST_F(LaunchdTest, JobDescriptionsReadBackAsWritten) {
    JobDescription job;
    job.label = "com.example.job";
    job.programArguments = {"/usr/bin/env", "serve"};
    job.machServices = {"com.example.job", "com.example.other"};
    job.keepAliveAfterFailure = true;
    job.runAtLoad = true;
    job.standardErrorPath = "/tmp/job.log";
    job.associatedBundleIdentifiers = {"com.halvorn.corvane"};
    const fs::path file = home_.home() / "job.plist";
    job.write(file);
    const JobDescription read = JobDescription::read(file);
    EXPECT_EQ(read.label, job.label);
    EXPECT_EQ(read.programArguments, job.programArguments);
    EXPECT_EQ(read.machServices, job.machServices);
    EXPECT_TRUE(read.keepAliveAfterFailure);
    EXPECT_TRUE(read.runAtLoad);
    EXPECT_EQ(read.standardErrorPath, job.standardErrorPath);
    EXPECT_EQ(read.associatedBundleIdentifiers, job.associatedBundleIdentifiers);

    // A well-formed list whose dictionary is empty: it parses, so the refusal comes from the
    // missing label.
    std::ofstream(home_.home() / "broken.plist") << "<plist><dict></dict></plist>";
    // ADD_FAILURE runs only when the call returns without throwing. The same pattern below checks
    // that an error is thrown and which one it is.
    try {
        JobDescription::read(home_.home() / "broken.plist");
        ADD_FAILURE() << "a list without a label was read";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::invalidPlist));
    }
}

TEST_F(LaunchdTest, RegistrationWritesTheUsersCopyWithTheProgramsPath) {
    // Created before the bundled list exists. An agent holds just the name and the bundle's path,
    // and status() looks at the disk at each call.
    const AgentService missing(kPlistName, app_);
    EXPECT_EQ(missing.status(), ServiceStatus::notFound);

    shipAgent("exit 0\n");
    const AgentService agent(kPlistName, app_);
    EXPECT_EQ(agent.bundledPlistPath(), app_ / "Contents/Library/LaunchAgents" / kPlistName);
    // The registration is kept in the supervisor's own folder, not in the user's
    // Library/LaunchAgents.
    EXPECT_EQ(agent.userPlistPath(), home_.home() / ".corvane/launchd/agents" / kPlistName);
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);
    // A list in the bundle isn't enough to be found by service name; the user's copy has to exist.
    EXPECT_FALSE(registeredJobForMachService(kLabel));

    agent.registerService();
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
    const JobDescription copy = JobDescription::read(agent.userPlistPath());
    // "Contents/Helpers/CorvaneService" joined to the bundle's path becomes the one program
    // argument, and bundleProgram is dropped, so the copy can be run without knowing the bundle.
    EXPECT_EQ(copy.programArguments, std::vector<std::string>{(app_ / "Contents/Helpers/CorvaneService").string()});
    EXPECT_FALSE(copy.bundleProgram);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(registeredJobForMachService(kLabel));
    EXPECT_EQ(registeredJobForMachService(kLabel)->label, kLabel);

    agent.unregisterService();
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);
    EXPECT_FALSE(fs::exists(agent.userPlistPath()));
    try {
        agent.unregisterService();
        ADD_FAILURE() << "unregistered twice";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }
}

TEST_F(LaunchdTest, AnAgentAwaitingApprovalIsRegisteredButHeldUntilAllowed) {
    shipAgent("exit 0\n");
    const AgentService agent(kPlistName, app_);
    // The hook is set before registering to show the order of the checks in status(): a missing
    // copy wins over a wanted approval.
    launchd_testing::setRequiresApproval(kPlistName, true);
    // Approval is asked for a registration: before one there is nothing to approve.
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);
    agent.registerService();
    EXPECT_TRUE(fs::exists(agent.userPlistPath()));
    EXPECT_EQ(agent.status(), ServiceStatus::requiresApproval);
    // Held: launchd doesn't know the job until it is allowed.
    EXPECT_FALSE(registeredJobForMachService(kLabel));
    // Clearing the hook is enough to enable the agent. The copy was written while approval was
    // awaited, so no second registration is needed.
    launchd_testing::setRequiresApproval(kPlistName, false);
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
    EXPECT_TRUE(registeredJobForMachService(kLabel));
    // A held registration can be removed too: the second unregistering runs with approval wanted
    // again.
    launchd_testing::setRequiresApproval(kPlistName, true);
    agent.unregisterService();
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);
    // The hook is process-wide, so it is cleared here; otherwise it would mask the file-based
    // choice tested next and carry over into later tests.
    launchd_testing::setRequiresApproval(kPlistName, false);

    // Other processes of a test read the user's choices from a file.
    fs::create_directories(home_.systemRoot() / "var/db/corvane-launchd");
    // Writes {"com.halvorn.corvane.service.plist": "approval"}, the file's counterpart of
    // setRequiresApproval(kPlistName, true).
    std::ofstream(home_.systemRoot() / "var/db/corvane-launchd/login-items.json")
        << R"({")" << kPlistName << R"(": "approval"})";
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);
    agent.registerService();
    EXPECT_EQ(agent.status(), ServiceStatus::requiresApproval);
}

TEST_F(LaunchdTest, TheUsersLoginItemChoicesDecideRegistration) {
    shipAgent("exit 0\n");
    const AgentService agent(kPlistName, app_);
    fs::create_directories(home_.systemRoot() / "var/db/corvane-launchd");
    const auto choices = home_.systemRoot() / "var/db/corvane-launchd/login-items.json";
    const std::string name(kPlistName);

    // Opening the stream truncates the file, so each write below replaces the previous choice
    // instead of adding to it.
    std::ofstream(choices) << R"({")" << name << R"(": "off"})";
    try {
        agent.registerService();
        ADD_FAILURE() << "registered while switched off";
    } catch (const platform::Error& error) {
        // "off" gives the POSIX error EPERM, not launchDeniedByUser, which is what the login item
        // throws further down.
        EXPECT_TRUE(error.is(std::errc::operation_not_permitted));
        EXPECT_EQ(error.localizedDescription(), "Operation not permitted");
    }
    // The refusal came before anything was written: there is no user's copy.
    EXPECT_EQ(agent.status(), ServiceStatus::notRegistered);

    // An object with "error" refuses with that text, which reaches the caller unchanged as the
    // error's description.
    std::ofstream(choices) << R"({")" << name << R"(": {"error": "The facility is busy."}})";
    try {
        agent.registerService();
        ADD_FAILURE() << "registered against a refusal";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "The facility is busy.");
    }

    // Two keys, so the two operations can be answered separately: the plist name decides
    // registering, the same name with ".unregister" added decides unregistering.
    std::ofstream(choices) << R"({")" << name << R"(": "allow", ")" << name
                           << R"(.unregister": {"error": "Can't unregister now."}})";
    agent.registerService();
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
    try {
        agent.unregisterService();
        ADD_FAILURE() << "unregistered against a refusal";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Can't unregister now.");
    }
    // A refused unregistering leaves the copy in place, so the agent stays enabled.
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);

    // A plain file of the same name in the user's LaunchAgents folder is not
    // the registration: removing it leaves the registration.
    fs::create_directories(home_.home() / "Library/LaunchAgents");
    std::ofstream(home_.home() / "Library/LaunchAgents" / name) << "plain";
    fs::remove(home_.home() / "Library/LaunchAgents" / name);
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
}

TEST_F(LaunchdTest, TheLoginItemIsAnAutostartEntryThatStartsThisBundleWithTheLoginFlag) {
    // No agent is shipped and the bundle has no executable; the item's status rests on the
    // autostart entry and the path it names.
    const MainAppService item(app_);
    const fs::path entry = home_.home() / ".config/autostart/com.halvorn.corvane.desktop";
    EXPECT_EQ(item.autostartEntryPath(), entry);
    EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
    try {
        item.unregisterService();
        ADD_FAILURE() << "removed a login item that wasn't there";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }

    item.registerService();
    EXPECT_EQ(item.status(), ServiceStatus::enabled);
    const std::string text = platform::tryReadFile(entry).value_or("");
    // The path is quoted, so a bundle path with spaces remains one argument. The newline in the
    // search text shows that nothing follows the flag.
    EXPECT_NE(text.find("Exec=\"" + (app_ / "Contents/MacOS/Corvane").string() + "\" --login-item\n"),
              std::string::npos)
        << text;

    // An entry of another copy doesn't count as this copy's item.
    const MainAppService other(home_.home() / "Other/Corvane.app");
    // The entry names the executable under `app_`, while this item's would be under
    // "Other/Corvane.app", so the entry isn't taken for its own.
    EXPECT_EQ(other.status(), ServiceStatus::notRegistered);

    item.unregisterService();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(item.status(), ServiceStatus::notRegistered);

    // Unlike an agent, the login item reports requiresApproval with no entry present, and
    // registering then throws and writes nothing instead of leaving a held registration.
    launchd_testing::setRequiresApproval(std::string(MainAppService::kApprovalName), true);
    EXPECT_EQ(item.status(), ServiceStatus::requiresApproval);
    try {
        item.registerService();
        ADD_FAILURE() << "turned on without approval";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::launchDeniedByUser));
    }
    launchd_testing::setRequiresApproval(std::string(MainAppService::kApprovalName), false);
    EXPECT_FALSE(fs::exists(entry));
}

// The script counts its own starts. Run 1 sees 1 line and run 2 sees 2, both below 3, so they exit
// with 75; run 3 sees 3, skips the exit and becomes `sleep`. Because of `exec` the sleep keeps the
// job's pid, so SIGTERM reaches it directly and no child is left behind.
TEST_F(LaunchdTest, ExitSeventyFiveRestartsTheJobAndExitZeroEndsIt) {
    // Two failing runs asking for a restart, then one that lives until
    // it is stopped.
    shipAgent("echo run >> \"$HOME/runs\"\n"
              "[ $(wc -l < \"$HOME/runs\") -lt 3 ] && exit 75\n"
              "exec sleep 30\n");
    AgentService(kPlistName, app_).registerService();

    const pid_t first = startJob(kLabel);
    EXPECT_GT(first, 0);
    // Longer than the default limit, because two restarts, each held back by the restart throttle,
    // come before the third line.
    ASSERT_TRUE(waitUntil([&] { return runs() == "run\nrun\nrun\n"; }, 15s)) << runs();
    std::optional<pid_t> running;
    // The third line is written before the shell turns into `sleep`, and a pid seen between runs
    // may already be gone, so the pid is taken and checked in one step. ASSERT guards the
    // dereferences below.
    ASSERT_TRUE(waitUntil([&] { return (running = runningJobPid(kLabel)) && platform::processIsRunning(*running); }));
    EXPECT_NE(*running, first);
    EXPECT_EQ(startJob(kLabel), *running);  // a running job is not started twice

    // Read while the job runs: the file goes away with the supervisor, whose pid is needed for the
    // check after the stop.
    const auto state = nlohmann::json::parse(platform::readFile(supervisorStateDirectory() / "state.json"));
    EXPECT_EQ(state["services"][kLabel], *running);
    const pid_t supervisor = state["pid"];

    // Stopped by SIGTERM: not restarted, and the supervisor, now without
    // jobs, ends.
    EXPECT_TRUE(stopJob(kLabel));
    EXPECT_TRUE(waitUntil([&] { return !platform::processIsRunning(*running); }));
    EXPECT_TRUE(waitUntil([&] { return !platform::processIsRunning(supervisor); }));
    // Still three lines once both processes are gone, so the stop led to no fourth run.
    EXPECT_EQ(runs(), "run\nrun\nrun\n");
    EXPECT_FALSE(fs::exists(supervisorStateDirectory() / "state.json"));
}

// The trap is set before "run" is written, so seeing that line means SIGTERM will be handled. The
// loop waits on a background sleep because a shell puts off a trap until a foreground command
// ends, while `wait` is interrupted at once. Shutdown then takes about a second before "last"
// appears.
TEST_F(LaunchdTest, UnregisteringReturnsOnceTheStoppedJobHasEnded) {
    // A job that takes its time to shut down and writes a last file then, as
    // the service writes its state: the caller (an uninstall) removes the
    // job's folders right after the return.
    shipAgent("trap 'sleep 1; echo last > \"$HOME/last\"; exit 0' TERM\n"
              "echo run >> \"$HOME/runs\"\n"
              "while :; do sleep 1 & wait $!; done\n");
    AgentService agent(kPlistName, app_);
    agent.registerService();
    startJob(kLabel);
    std::optional<pid_t> running;
    ASSERT_TRUE(waitUntil([&] { return runs() == "run\n" && (running = runningJobPid(kLabel)); }));
    agent.unregisterService();
    // Checked once, without waitUntil: the process must already be gone when unregisterService
    // returns, and a poll would hide an early return.
    EXPECT_FALSE(platform::processIsRunning(*running));
    EXPECT_EQ(platform::tryReadFile(home_.home() / "last").value_or(""), "last\n");
}

TEST_F(LaunchdTest, AJobThatExitsCleanlyOrIsKilledIsNotRestarted) {
    struct Case {
        const char* name;
        const char* script;
    };
    // The three endings that bring no restart. "exit 1" is a failure too, yet of the failing exits
    // only 75 asks for another run.
    const Case cases[] = {
        {"exit 0", "echo run >> \"$HOME/runs\"\nexit 0\n"},
        {"a signal", "echo run >> \"$HOME/runs\"\nkill -KILL $$\n"},
        {"exit 1", "echo run >> \"$HOME/runs\"\nexit 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so the earlier count has to go, or the second case would start
        // at "run\n" and end at two lines.
        fs::remove(home_.home() / "runs");
        shipAgent(c.script);
        AgentService(kPlistName, app_).registerService();
        startJob(kLabel);
        // Both halves are needed: the line shows that the script ran, the missing pid that the
        // supervisor has noticed its end.
        EXPECT_TRUE(waitUntil([&] { return runs() == "run\n" && !runningJobPid(kLabel); }));
        std::this_thread::sleep_for(1500ms);  // longer than the restart throttle
        EXPECT_EQ(runs(), "run\n");
        EXPECT_FALSE(runningJobPid(kLabel));
    }
}

TEST_F(LaunchdTest, StartingAnUnregisteredJobFails) {
    try {
        startJob(kLabel);
        ADD_FAILURE() << "started";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }
    // The failed start left no job behind, and this query starts no supervisor.
    EXPECT_FALSE(runningJobPid(kLabel));
}

TEST_F(LaunchdTest, LaunchctlPrintsKickstartsAndBootsOut) {
    // A target is domain, user id and label, for example "gui/501/com.halvorn.corvane.service" for
    // user 501.
    const std::string target = "gui/" + std::to_string(::getuid()) + "/" + kLabel;
    const fs::path launchctl = platform::toolPath("/bin/launchctl");
    auto print = platform::runProcess(launchctl, {"print", target});
    // The same number as ServiceManagementErrorCode::jobNotFound.
    EXPECT_EQ(print.exitStatus, 113);
    EXPECT_EQ(print.standardError, "Could not find service \"" + std::string(kLabel) +
                                       "\" in domain for user gui: " + std::to_string(::getuid()) + "\n");

    shipAgent("exec sleep 30\n");
    AgentService(kPlistName, app_).registerService();
    // A registered job is found although it has not been started; nothing has asked for it so far.
    EXPECT_EQ(platform::runProcess(launchctl, {"print", target}).exitStatus, 0);

    auto kick = platform::runProcess(launchctl, {"kickstart", "-p", target});
    EXPECT_EQ(kick.exitStatus, 0) << kick.standardError;
    // With -p the pid is printed; stoi stops at the first character that isn't a digit, so a
    // trailing newline does no harm.
    const pid_t pid = std::stoi(kick.standardOutput);
    EXPECT_EQ(runningJobPid(kLabel), pid);
    EXPECT_EQ(platform::runProcess(launchctl, {"print", target}).standardOutput,
              target + " = {\n\tstate = running\n\tpid = " + std::to_string(pid) + "\n}\n");

    EXPECT_EQ(platform::runProcess(launchctl, {"bootout", target}).exitStatus, 0);
    // The process may outlive the bootout command for a moment, hence the poll.
    EXPECT_TRUE(waitUntil([&] { return !platform::processIsRunning(pid); }));
    EXPECT_EQ(platform::runProcess(launchctl, {"print", "gui/0/x"}).exitStatus == 0, false);
}


// This process's environment with the desktop session's variables set as
// given ("" for none): what a program of that session runs with.
std::vector<std::string> sessionEnvironment(const std::vector<std::pair<std::string, std::string>>& session) {
    // Every session name is removed, so the test runner's own DISPLAY can't slip in. A name that
    // is also given with a value ends up set: the expectations below depend on that.
    std::vector<std::string> removed(kSessionVariableNames.begin(), kSessionVariableNames.end());
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& [name, value] : session)
        if (!value.empty()) set.emplace_back(name, value);
    return platform::environmentWith(set, removed);
}

// Sets or (for "") unsets the session's variables of this process, and puts
// back what was there at the end.
class SessionVariables {
public:
    // Copies the values, since later setenv calls may invalidate what getenv returned. nullopt
    // marks an unset variable, so the destructor can tell it from one set to "" and unset it
    // again.
    SessionVariables() {
        for (const auto name : kSessionVariableNames) {
            const char* value = std::getenv(std::string(name).c_str());
            saved_.emplace_back(std::string(name), value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SessionVariables() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // Clears all the session's names first, so a call describes a whole session: giving DISPLAY
    // alone leaves no WAYLAND_DISPLAY from before.
    void set(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto name : kSessionVariableNames) ::unsetenv(std::string(name).c_str());
        for (const auto& [name, value] : values)
            if (!value.empty()) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The desktop session of the program that registers the service is what its
// jobs get, not the supervisor's own environment: a variable that session
// lacks stays absent though the supervisor has it; a kickstart from a newer
// session replaces them all, and one from outside any session changes
// nothing. The values are data: one that reads as shell reaches the job as
// it was written.
TEST_F(LaunchdTest, JobsGetTheDesktopSessionThatRegisteredOrLastKickstartedThem) {
    // For DISPLAY, eval sees `echo DISPLAY=${DISPLAY-absent}`; without a colon before the dash,
    // "absent" stands for unset and not for empty. The value is expanded after parsing, so it
    // isn't run as code here. Writing to env.tmp and renaming means the test can't read a
    // half-written file.
    shipAgent("{ for v in DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS; do\n"
              "    eval \"echo $v=\\${$v-absent}\"; done; } > \"$HOME/env.tmp\"\n"
              "mv \"$HOME/env.tmp\" \"$HOME/env\"\n"
              "exec sleep 30\n");
    const std::string target = "gui/" + std::to_string(::getuid()) + "/" + kLabel;
    const fs::path launchctl = platform::toolPath("/bin/launchctl");
    const fs::path env = home_.home() / "env";
    // Removes the file after reading it, so the next call waits for the restarted job's output and
    // can't take the previous run's.
    auto started = [&] {
        const bool written = waitUntil([&] { return fs::exists(env); });
        const std::string text = platform::tryReadFile(env).value_or("");
        fs::remove(env);
        return written ? text : "nothing written";
    };
    SessionVariables variables;
    // If a shell evaluated this value on its way to the job, the part after the semicolon would
    // create "planted", which is checked for below.
    const std::string authority = "/tmp/x auth; touch \"$HOME/planted\"";
    // Set before registering, because registerService records the session of the calling process.
    variables.set({{"DISPLAY", ":7"}, {"XAUTHORITY", authority}});
    AgentService(kPlistName, app_).registerService();
    struct stat file {};
    ASSERT_EQ(::stat(sessionEnvironmentFile().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // Kickstarted from a terminal outside the session, whose own runtime
    // folder the supervisor it starts inherits.
    platform::ProcessOptions outside;
    // A runtime folder but no display: that doesn't count as a desktop session, so the kickstart
    // records nothing and the job's XDG_RUNTIME_DIR stays absent.
    outside.environment = sessionEnvironment({{"XDG_RUNTIME_DIR", "/run/user/elsewhere"}});
    auto kick = platform::runProcess(launchctl, {"kickstart", target}, outside);
    ASSERT_EQ(kick.exitStatus, 0) << kick.standardError;
    EXPECT_EQ(started(), "DISPLAY=:7\nWAYLAND_DISPLAY=absent\nXAUTHORITY=" + authority +
                             "\nXDG_RUNTIME_DIR=absent\nDBUS_SESSION_BUS_ADDRESS=absent\n");
    EXPECT_FALSE(fs::exists(home_.home() / "planted"));

    // A newer session, on Wayland, restarts it.
    platform::ProcessOptions newer;
    newer.environment = sessionEnvironment({{"WAYLAND_DISPLAY", "wayland-1"},
                                            {"XDG_RUNTIME_DIR", "/run/user/new"},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/new/bus"}});
    kick = platform::runProcess(launchctl, {"kickstart", "-k", target}, newer);
    ASSERT_EQ(kick.exitStatus, 0) << kick.standardError;
    // DISPLAY and XAUTHORITY are gone although the new session never mentions them: the record is
    // replaced whole, not merged.
    EXPECT_EQ(started(), "DISPLAY=absent\nWAYLAND_DISPLAY=wayland-1\nXAUTHORITY=absent\nXDG_RUNTIME_DIR=/run/user/new\n"
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/new/bus\n");

    // A kickstart from outside again leaves that session.
    kick = platform::runProcess(launchctl, {"kickstart", "-k", target}, outside);
    ASSERT_EQ(kick.exitStatus, 0) << kick.standardError;
    // Same text as after the Wayland kickstart; "/run/user/elsewhere" doesn't show up though the
    // job was restarted from there.
    EXPECT_EQ(started(), "DISPLAY=absent\nWAYLAND_DISPLAY=wayland-1\nXAUTHORITY=absent\nXDG_RUNTIME_DIR=/run/user/new\n"
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/new/bus\n");
}

// What a program a job starts is given: its own environment without any of
// the session's variables, then the session kept; none kept, none given. A
// kept value that could break a line is dropped as it is read.
TEST_F(LaunchdTest, ProgramsStartedForAJobGetOnlyTheKeptSessionsVariables) {
    // "DISPLAYS" begins with a session name and must survive: names are compared up to the "=",
    // not by prefix.
    const std::vector<std::string> base = {"PATH=/usr/bin", "DISPLAY=:0", "XAUTHORITY=/old", "HOME=/home/u",
                                           "XDG_RUNTIME_DIR=/run/user/0", "DISPLAYS=kept"};
    EXPECT_EQ(environmentWithSession(base, std::nullopt),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "DISPLAYS=kept"}));
    SessionEnvironment session;
    session.display = ":3";
    session.xdgRuntimeDir = "/run/user/1000";
    // The remaining base entries keep their order and the session's set variables follow. The old
    // ":0" is replaced by ":3", and XAUTHORITY, not set in the session, is not passed on.
    EXPECT_EQ(environmentWithSession(base, session),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "DISPLAYS=kept", "DISPLAY=:3",
                                        "XDG_RUNTIME_DIR=/run/user/1000"}));

    EXPECT_FALSE(recordedSessionEnvironment());
    SessionEnvironment headless;
    headless.xdgRuntimeDir = "/run/user/1000";
    EXPECT_FALSE(recordSessionEnvironment(headless)) << "a program without a display is no desktop session";
    EXPECT_FALSE(recordedSessionEnvironment());
    // A display is what makes the difference from the headless case: this one is kept and reads
    // back equal.
    EXPECT_TRUE(recordSessionEnvironment(session));
    EXPECT_EQ(recordedSessionEnvironment(), session);

    // JSON turns the \n into a real line break, so written out as lines the value would add a
    // second variable, LD_PRELOAD. XAUTHORITY alone is dropped; DISPLAY from the same file is
    // kept.
    platform::writeFileAtomically(sessionEnvironmentFile(),
                                  R"({"DISPLAY": ":4", "XAUTHORITY": "/a\nLD_PRELOAD=/evil.so"})");
    SessionEnvironment read;
    read.display = ":4";
    EXPECT_EQ(recordedSessionEnvironment(), read);
    // Contents that don't parse count as no session recorded, and reading them doesn't throw.
    platform::writeFileAtomically(sessionEnvironmentFile(), "not json");
    EXPECT_FALSE(recordedSessionEnvironment());
}

}  // namespace
}  // namespace corvane::launchd
