/*
 * Tests how a runner process is launched, how the tail of its log is read and how a saved session
 * moves to the Trash, all on real files in temporary folders. The tests that start a process write
 * a small shell script as an application's program, override /usr/bin/open with the built bundle's
 * own tool, and poll an atomic that the termination handler sets. The override belongs to no test
 * object, so a test that sets it also clears it. The saved-session tests share a fixture with one
 * VM bundle and look at what is left there after the move.
 */
#include "service/core/runner_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/trash.h"
#include "platform/launchd/session_environment.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/rotating_file_log.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes the parent folders first, as a stream creates none. The stream is a temporary, so the text
// is written out and the file closed when the statement ends; older content is replaced.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The process is only prepared and inspected, so the application's path need not exist.
TEST(RunnerLaunchTest, TheLaunchEmptiesTheLogAndWaitsForTheRunnerThroughOpen) {
    testing::TempHome home;
    const fs::path log = home.home() / "logs/ID-runner.log";
    // Without old text here the check for an empty log would prove nothing.
    writeFile(log, "the previous start's words");
    const auto process = launchRunnerProcess("/A/CorvaneVMRunner.app", {"run", "--vm-id", "ID"}, log);
    EXPECT_EQ(platform::tryReadFile(log), "");
    EXPECT_EQ(process->program(), "/usr/bin/open");
    // -W makes open wait for the application's end, and both streams go to one log. What follows
    // --args is the runner's own argument list, in its order.
    EXPECT_EQ(process->arguments(),
              (std::vector<std::string>{"-W", "-n", "-g", "--stdout", log.string(), "--stderr", log.string(),
                                        "/A/CorvaneVMRunner.app", "--args", "run", "--vm-id", "ID"}));
    EXPECT_EQ(process->pid(), -1);  // prepared, not started
    // The log's folder doesn't exist, and the launch throws instead of going on without a log.
    EXPECT_THROW(launchRunnerProcess("/A/CorvaneVMRunner.app", {}, home.home() / "missing/dir/x.log"),
                 std::exception);
}

TEST(RunnerLaunchTest, OpenRunsTheBundlesProgramWithItsStreamsInTheLogAndLivesAsLongAsIt) {
    testing::TempHome home;
    // An application whose program prints to both streams and ends with 3.
    const fs::path app = home.home() / "Apps/Echo.app";
    // Prints its arguments to one stream and a word to the other, so the log can show that both
    // arrived. The sleep gives the lifetime check below something to measure.
    writeFile(app / "Contents/MacOS/Echo", "#!/bin/sh\necho \"out $*\"\necho err >&2\nsleep 0.3\nexit 3\n");
    ::chmod((app / "Contents/MacOS/Echo").c_str(), 0755);
    platform::setToolOverride("/usr/bin/open",
                              testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
    const fs::path log = home.home() / "echo.log";
    const auto process = launchRunnerProcess(app, {"run", "--vm-id", "X"}, log);
    // -1 means not ended yet; an exit status lies between 0 and 255. Atomic, so the handler may
    // set it from another thread while the loop reads it.
    std::atomic<int> status{-1};
    const auto started = std::chrono::steady_clock::now();
    // Set before start(), so even a program that ends at once is noticed.
    process->setTerminationHandler([&](int code) { status = code; });
    process->start();
    EXPECT_GT(process->pid(), 0);
    // Bounds the wait: if the handler never runs, status stays -1 and the check fails after 10 s
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status, 3);
    // An end reported before the script's 0.3 s sleep is over would mean that the process waited
    // for had only started the program and left.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    const std::string text = platform::tryReadFile(log).value_or("");
    EXPECT_NE(text.find("out run --vm-id X\n"), std::string::npos) << text;
    EXPECT_NE(text.find("err\n"), std::string::npos) << text;
    platform::setToolOverride("/usr/bin/open", {});
}

TEST(RunnerLaunchTest, TheLauncherIsTheProgramItselfAndASignalThatEndsItGivesItsStatus) {
    testing::TempHome home;
    // A program that notes its pid, then ends by SIGTERM.
    const fs::path app = home.home() / "Apps/Noter.app";
    const fs::path notes = home.home() / "notes.txt";
    // $$ is the shell's own pid, noted before the signal ends it. The sleep is reached only if
    // SIGTERM didn't end the shell; the script would then end with 0 and fail the status check.
    writeFile(app / "Contents/MacOS/Noter",
              "#!/bin/sh\necho \"pid $$\" > '" + notes.string() + "'\nkill -TERM $$\nsleep 5\n");
    ::chmod((app / "Contents/MacOS/Noter").c_str(), 0755);
    platform::setToolOverride("/usr/bin/open",
                              testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
    const auto process = launchRunnerProcess(app, {"run"}, home.home() / "noter.log");
    std::atomic<int> status{-1};
    process->setTerminationHandler([&](int code) { status = code; });
    process->start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    platform::setToolOverride("/usr/bin/open", {});
    // An end by signal is reported as 128 plus the signal's number: SIGTERM is 15, so 143.
    EXPECT_EQ(status, 128 + SIGTERM);
    std::istringstream lines(platform::tryReadFile(notes).value_or(""));
    std::string word;
    // If the notes are missing, the reads below fail and this stays -1, which is no started
    // process's pid.
    pid_t pid = -1;
    lines >> word >> pid;
    // The process the service waits for is the program, not a go-between.
    EXPECT_EQ(pid, process->pid());
}

// A runner gets the desktop session the launch agents were given last, read
// at its start, not the one the service itself was started in (none here,
// or an older one): a VM started after the application opened on the
// desktop shows its window there.
TEST(RunnerLaunchTest, TheRunnerGetsTheDesktopSessionKeptLastNotTheServicesOwn) {
    testing::TempHome home;
    const fs::path app = home.home() / "Apps/Env.app";
    // The escaped dollar outlives the first expansion, so for DISPLAY the eval runs echo
    // DISPLAY=${DISPLAY-absent}. Without a colon before the dash, a variable set to an empty text
    // prints as empty, not as absent.
    writeFile(app / "Contents/MacOS/Env",
              "#!/bin/sh\nfor v in DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR; do eval \"echo $v=\\${$v-absent}\"; done\n");
    ::chmod((app / "Contents/MacOS/Env").c_str(), 0755);
    platform::setToolOverride("/usr/bin/open",
                              testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // The test changes its own process's environment, so the values are copied first. nullopt
    // marks a name that was unset, which differs from one set to an empty text.
    for (const auto name : launchd::kSessionVariableNames) {
        const char* value = std::getenv(std::string(name).c_str());
        saved.emplace_back(std::string(name), value ? std::optional<std::string>(value) : std::nullopt);
    }
    // The service's own: an older session's display and runtime folder.
    ::setenv("DISPLAY", ":1", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/old", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XAUTHORITY");
    // The launch empties the log, so each call returns the output of its own run only, though both
    // use the same file.
    auto run = [&] {
        const fs::path log = home.home() / "env.log";
        const auto process = launchRunnerProcess(app, {"run"}, log);
        std::atomic<int> status{-1};
        process->setTerminationHandler([&](int code) { status = code; });
        process->start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status == -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return platform::tryReadFile(log).value_or("");
    };
    EXPECT_EQ(run(), "DISPLAY=absent\nWAYLAND_DISPLAY=absent\nXAUTHORITY=absent\nXDG_RUNTIME_DIR=absent\n")
        << "no session kept: none given";
    // Only two fields are filled. XDG_RUNTIME_DIR is still set in this process and must come out
    // absent all the same: the kept session isn't topped up from the service's environment.
    launchd::SessionEnvironment session;
    session.display = ":5";
    session.xauthority = "/home/u/.Xauthority";
    EXPECT_TRUE(launchd::recordSessionEnvironment(session));
    EXPECT_EQ(run(), "DISPLAY=:5\nWAYLAND_DISPLAY=absent\nXAUTHORITY=/home/u/.Xauthority\nXDG_RUNTIME_DIR=absent\n");
    platform::setToolOverride("/usr/bin/open", {});
    // Later tests in this process see the environment as it was, with unset names unset again.
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

TEST(RunnerLaunchTest, TheLogTailIsTheTrimmedEndOfTheLog) {
    testing::TempDir folder;
    const fs::path log = folder.path() / "r.log";
    struct Case {
        const char* what;
        std::string content;
        std::string tail;
    };
    // 20,000 bytes: the window is the last 16,384; its trimmed text keeps the last 1200 characters.
    std::string big = std::string(20000 - 1300, 'a') + std::string(1300, 'b');
    // In "big" the last 1300 characters are b, so a tail of 1200 holds no a. In "characters" the é
    // counts once though it takes two bytes: 1189 + 1 + 10 = 1200.
    const Case cases[] = {
        {"small", "  hello\nworld \n\n", "hello\nworld"},
        {"blank", " \n\t\n ", ""},
        {"big", big, std::string(1200, 'b')},
        // An é cut by the window's start becomes U+FFFD and is trimmed away by the 1200 limit.
        {"characters", std::string(16384 - 1, 'x') + "\xC3\xA9" + std::string(10, 'y'),
         std::string(1189, 'x') + "\xC3\xA9" + std::string(10, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(log, c.content);
        EXPECT_EQ(readLogTail(log), c.tail);
    }
    // Neither a missing file nor a folder in its place throws; both read as an empty tail.
    EXPECT_EQ(readLogTail(folder.path() / "missing.log"), "");
    EXPECT_EQ(readLogTail(folder.path()), "");
}

class SavedSessionTest : public ::testing::Test {
protected:
    SavedSessionTest() {
        vm_.config.id = UUID::random();
        // The slash and the colon become dashes in the name of the Trash item, while the service
        // log keeps the name as it is.
        vm_.config.name = "Dev/Box:1";
        vm_.bundle = home_.home() / "VMs/Dev.corvanevm";
        fs::create_directories(vm_.bundle);
    }
    // Runs even when an ASSERT ends a test early, so a Trash failure set in one test can't reach
    // the next.
    ~SavedSessionTest() override { platform::trash_testing::setTrashFailure(std::nullopt); }

    // The tests that call this put only files in the bundle, so a folder found is one the move
    // left behind.
    std::vector<fs::path> sessionFolders() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(vm_.bundle))
            if (entry.is_directory()) folders.push_back(entry.path());
        return folders;
    }

    testing::TempHome home_;
    LibraryItem vm_;
};

TEST_F(SavedSessionTest, OnlyTheSavedStateFilesPresentMoveToTheTrash) {
    writeFile(vm_.bundle / "state.vzsave", "memory");
    writeFile(vm_.bundle / "state.config.json", "{}");
    writeFile(vm_.bundle / "config.json", "{}");
    const auto name = moveSavedSessionToTrash(vm_);
    ASSERT_TRUE(name);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(name->rfind("Dev-Box-1 saved session ", 0), 0u) << *name;
    // The digits depend on the clock, so the stamp is checked by its length alone.
    EXPECT_EQ(name->size(), std::string("Dev-Box-1 saved session yyyy-MM-dd HHmm").size());
    EXPECT_FALSE(fs::exists(vm_.bundle / "state.vzsave"));
    EXPECT_FALSE(fs::exists(vm_.bundle / "state.config.json"));
    EXPECT_TRUE(fs::exists(vm_.bundle / "config.json"));
    EXPECT_TRUE(sessionFolders().empty());
}

TEST_F(SavedSessionTest, AFailedTrashMovePutsTheFilesBack) {
    writeFile(vm_.bundle / "state.vzsave", "memory");
    writeFile(vm_.bundle / "state.manifest.json", "{}");
    platform::trash_testing::setTrashFailure(EACCES);
    // The log may already hold text; only what is added after this size is searched.
    const std::size_t logBefore = platform::tryReadFile(serviceLog().fileURL()).value_or("").size();
    EXPECT_EQ(moveSavedSessionToTrash(vm_), std::nullopt);
    EXPECT_EQ(platform::tryReadFile(vm_.bundle / "state.vzsave"), "memory");
    EXPECT_TRUE(fs::exists(vm_.bundle / "state.manifest.json"));
    EXPECT_TRUE(sessionFolders().empty());
    const std::string log = platform::tryReadFile(serviceLog().fileURL()).value_or("").substr(logBefore);
    EXPECT_NE(log.find("Couldn't move the saved session of Dev/Box:1 (" + vm_.config.id.string() + ") to the Trash: "),
              std::string::npos)
        << log;
}

TEST_F(SavedSessionTest, AFolderLeftByAnEarlierAttemptIsNotEmptiedOverTheCurrentState) {
    // An earlier attempt in this minute left its folder, with older files, in the bundle.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // The same minute stamp the move puts in its folder's name, in local time, such as "2026-01-02
    // 0304", so the two names clash.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
    const fs::path leftover = vm_.bundle / ("Dev-Box-1 saved session " + std::string(stamp));
    writeFile(leftover / "state.vzsave", "older");
    writeFile(vm_.bundle / "state.vzsave", "current");
    const auto moved = moveSavedSessionToTrash(vm_);
    // A name returned means the move found its folder name free, so the clash never came about and
    // there is nothing to check.
    if (moved) GTEST_SKIP() << "the minute changed during the test";
    EXPECT_EQ(platform::tryReadFile(vm_.bundle / "state.vzsave"), "current");
    EXPECT_EQ(platform::tryReadFile(leftover / "state.vzsave"), "older");
}

}  // namespace
}  // namespace corvane::service
