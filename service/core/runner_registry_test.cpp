/*
 * Checks which runner files the registry accepts, keeps or removes, with real files, locks and
 * processes in a temporary home. The fixture writes the three files a runner leaves, and the pid
 * in the record decides what the registry makes of them: 0 plays a dead runner, a copy of sleep
 * under the runner's name a live one. Where a lock matters, a forked child or the test's own
 * thread holds it while the registry is called from elsewhere, and a pipe or a future keeps the
 * two in step.
 */
#include "service/core/runner_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

class RunnerRegistryTest : public ::testing::Test {
protected:
    // The helpers write through plain streams, which create no folders, so both must exist before
    // a test begins.
    void SetUp() override {
        fs::create_directories(RunnerRegistry::runnersFolder());
        fs::create_directories(platform::runSocketDirectory());
    }

    // Writes the registry files a runner leaves: record, socket, control socket.
    void writeRunnerFiles(const UUID& id, const std::string& recordJSON) {
        std::ofstream(RunnerRegistry::recordPath(id.string())) << recordJSON;
        std::ofstream(RunnerRegistry::runnersFolder() / (id.string() + ".sock")) << "";
        std::ofstream(controlSocket(id)) << "";
    }
    // Has to spell the name as removeRunnerFiles does, in lower case and in another folder than
    // the record; otherwise filesGone would look at the wrong path.
    static fs::path controlSocket(const UUID& id) {
        return platform::runSocketDirectory() / (id.lowercaseString() + ".ctl");
    }
    // `extra` lands just before the closing brace, so it has to begin with a comma.
    static std::string recordJSON(const UUID& id, long pid, const std::string& extra = "") {
        return R"({"vmID":")" + id.string() + R"(","pid":)" + std::to_string(pid) +
               R"(,"socketPath":"/tmp/x.ctl","startedAt":"2026-01-02T03:04:05.678Z")" + extra +
               "}";
    }
    // True only with all three gone, so a removal that misses one is noticed.
    bool filesGone(const UUID& id) const {
        return !fs::exists(RunnerRegistry::recordPath(id.string())) &&
               !fs::exists(RunnerRegistry::runnersFolder() / (id.string() + ".sock")) &&
               !fs::exists(controlSocket(id));
    }

    testing::TempHome home_;
    RunnerRegistry registry_;
};

TEST_F(RunnerRegistryTest, RecordsOfProcessesThatAreNoRunnerAreRemoved) {
    // This test program is alive but not a runner; pid 0 and negative pids never are.
    struct Case {
        const char* name;
        long pid;
    };
    // The first two fail the test for pid < 1. The third runs, but its executable's path doesn't
    // name a runner.
    const Case cases[] = {{"zero", 0}, {"negative", -5}, {"a live non-runner", getpid()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = UUID::random();
        writeRunnerFiles(id, recordJSON(id, c.pid));
        EXPECT_FALSE(registry_.record(id.string()));
        EXPECT_TRUE(filesGone(id));
    }
}

TEST_F(RunnerRegistryTest, UnreadableRecordIsLeftByRecordButRemovedByPrune) {
    const auto id = UUID::random();
    // Well-formed JSON, but without the socketPath that the records decoded in RecordCoding have,
    // so it doesn't decode.
    writeRunnerFiles(id, R"({"vmID":")" + id.string() + R"(","pid":1,"startedAt":0})");
    EXPECT_FALSE(registry_.record(id.string()));
    EXPECT_TRUE(fs::exists(RunnerRegistry::recordPath(id.string())));
    // Here the removal is asked for without a readable record, so the file that record() spared
    // goes too.
    registry_.pruneIfStale(id.string());
    EXPECT_TRUE(filesGone(id));
}

TEST_F(RunnerRegistryTest, RecordCoding) {
    const auto id = UUID::random();
    auto record = decodeJSON<RunnerRecord>(R"({"vmID":"A","pid":7,"socketPath":"/s","startedAt":0,"other":1})");
    // A number counts seconds from the start of 2001 in UTC, so 0 is 978307200000 ms after 1970.
    // The unknown key "other" is passed over.
    EXPECT_EQ(record.startedAt, Date::fromMillisecondsSince1970(978307200000));
    EXPECT_FALSE(record.version);
    // 4294967296 is 2 to the 32nd: cut to 32 bits it would become pid 0, so it has to be an error.
    EXPECT_THROW(decodeJSON<RunnerRecord>(R"({"vmID":"A","pid":4294967296,"socketPath":"/s","startedAt":0})"),
                 DecodingError);
    EXPECT_THROW(decodeJSON<RunnerRecord>(R"({"vmID":"A","pid":1,"socketPath":"/s","startedAt":"yesterday"})"),
                 DecodingError);
    (void)id;
}

TEST_F(RunnerRegistryTest, LiveRecordsOfAMissingFolderIsEmpty) {
    // SetUp made the folder. Without it the listing reports an error, which gives an empty result
    // instead of a throw.
    fs::remove_all(RunnerRegistry::runnersFolder());
    EXPECT_TRUE(registry_.liveRecords().empty());
}

// A record file's content never chooses which files are removed: a record
// that claims another VM's id, or names a path, is skipped.
TEST_F(RunnerRegistryTest, RecordVMIDIsCheckedBeforeItNamesAFile) {
    const auto victim = UUID::random();
    writeRunnerFiles(victim, recordJSON(victim, 1'000'000'000));  // stays for now
    // An empty record doesn't decode, so the victim's own file can't cause a removal. Should its
    // sockets vanish, another record's content did it.
    std::ofstream(RunnerRegistry::recordPath(victim.string())) << "";  // but unreadable
    const auto liar = UUID::random();
    // The file is named after one ID and claims another, with a dead pid. Were the content
    // believed, the victim's sockets would go.
    writeRunnerFiles(liar, recordJSON(victim, 0));
    // This vmID doesn't parse as a UUID, so the record is skipped before any path is built from
    // it.
    std::ofstream(RunnerRegistry::runnersFolder() / "escape.json")
        << R"({"vmID":"../../../precious","pid":0,"socketPath":"/s","startedAt":0})";
    std::ofstream(home_.supportDirectory() / "precious.json") << "keep";
    EXPECT_TRUE(registry_.liveRecords().empty());
    EXPECT_TRUE(fs::exists(home_.supportDirectory() / "precious.json"));
    EXPECT_TRUE(fs::exists(RunnerRegistry::runnersFolder() / (victim.string() + ".sock")));
    EXPECT_TRUE(fs::exists(controlSocket(victim)));

    // A well-formed dead record is still cleaned up.
    const auto dead = UUID::random();
    writeRunnerFiles(dead, recordJSON(dead, 0));
    EXPECT_TRUE(registry_.liveRecords().empty());
    EXPECT_TRUE(filesGone(dead));
}

TEST_F(RunnerRegistryTest, RemovalForAnIdThatIsNoUUIDSparesControlSockets) {
    std::ofstream(RunnerRegistry::recordPath("not-a-uuid")) << "{}";
    std::ofstream(RunnerRegistry::runnersFolder() / "not-a-uuid.sock") << "";
    // "{}" doesn't decode as a record, yet pruning still removes the record and the .sock file by
    // name. The control socket step is passed over, as it needs a UUID.
    registry_.pruneIfStale("not-a-uuid");
    EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath("not-a-uuid")));
    EXPECT_FALSE(fs::exists(RunnerRegistry::runnersFolder() / "not-a-uuid.sock"));
}

TEST_F(RunnerRegistryTest, BundleLockHolderParsesOneDecimalNumber) {
    struct Case {
        const char* content;
        std::optional<std::int32_t> expected;
    };
    // Blanks around the number and a single sign are accepted. "12 34" fails because text follows
    // the first number, "--1" because of its second sign.
    const Case cases[] = {
        {"12345\n", 12345}, {"  42  ", 42}, {"+7", 7}, {"-3", -3}, {"", std::nullopt},
        {"abc", std::nullopt}, {"4294967296", std::nullopt}, {"12 34", std::nullopt},
        {"--1", std::nullopt},
    };
    testing::TempDir bundle;
    // No lock file has been written yet, which also means no holder.
    EXPECT_FALSE(RunnerRegistry::bundleLockHolder(bundle.path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(bundle.path() / ".runner.lock") << c.content;
        EXPECT_EQ(RunnerRegistry::bundleLockHolder(bundle.path()), c.expected);
    }
}

TEST_F(RunnerRegistryTest, BundleLockProbeSeesAnotherProcessesLockAndLeavesNone) {
    testing::TempDir bundle;
    EXPECT_FALSE(RunnerRegistry::isBundleLocked(bundle.path()));
    EXPECT_FALSE(fs::exists(bundle.path() / ".runner.lock"));  // never created
    std::ofstream(bundle.path() / ".runner.lock") << "1\n";
    // The file alone is no lock, even with a pid in it; someone has to hold it through flock.
    EXPECT_FALSE(RunnerRegistry::isBundleLocked(bundle.path()));

    // The child sends a byte once it has the lock, and the parent's read waits for it. Without the
    // pipe the probe could run before the lock is taken.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open((bundle.path() / ".runner.lock").c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // Keeps the descriptor open, and the lock with it, until the parent kills the child.
        pause();
        // _exit runs none of the destructors copied from the parent, which still needs its
        // temporary folder.
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(RunnerRegistry::isBundleLocked(bundle.path()));
    kill(child, SIGKILL);
    // Once the child is reaped its descriptors are closed and the lock is gone, so the next probe
    // has no race with its end.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(RunnerRegistry::isBundleLocked(bundle.path()));
    close(ready[0]);
    close(ready[1]);
}

// A process whose executable is named like a runner's: a copy of sleep.
class StandInRunner {
public:
    explicit StandInRunner(const fs::path& folder) {
        // The file name is what counts: isRunnerProcess looks for it in the executable's path,
        // where plain /bin/sleep would fail.
        const fs::path executable = folder / "CorvaneVMRunner";
        fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            execl(executable.c_str(), "CorvaneVMRunner", "60", static_cast<char*>(nullptr));
            // Reached only if execl fails; the child must not run on as a second copy of the
            // tests.
            _exit(127);
        }
    }
    // Reaps the child as well as killing it, so that no zombie is left behind.
    ~StandInRunner() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(RunnerRegistryTest, ADeadRunnersFilesRemovedWhileTheNextOneRegistersLeaveTheNextOnesAlone) {
    // The VM's next runner has bound its control socket and holds the
    // registration lock until its record is written; the dead runner before
    // it left a record, or none. Whatever asks for the VM meanwhile must not
    // take the new socket for the dead runner's.
    struct Case {
        const char* name;
        bool deadRecord;
        std::function<void(const RunnerRegistry&, const std::string&)> ask;
    };
    const Case cases[] = {
        {"pruneIfStale, no record", false, [](const RunnerRegistry& r, const std::string& id) { r.pruneIfStale(id); }},
        {"pruneIfStale, a dead one's record", true,
         [](const RunnerRegistry& r, const std::string& id) { r.pruneIfStale(id); }},
        {"record", true, [](const RunnerRegistry& r, const std::string& id) { (void)r.record(id); }},
        {"liveRecords", true, [](const RunnerRegistry& r, const std::string&) { (void)r.liveRecords(); }},
    };
    testing::TempDir programs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = UUID::random();
        // Plays the next runner, which holds the lock from before its socket appears until its
        // record is written.
        std::optional<platform::LockFile> registration(std::in_place, RunnerRegistry::registrationLockPath());
        if (c.deadRecord) std::ofstream(RunnerRegistry::recordPath(id.string())) << recordJSON(id, 0);
        std::ofstream(controlSocket(id)) << "";

        // Needs a thread of its own, because the call blocks on the lock held by this one.
        auto asked = std::async(std::launch::async, [&] { c.ask(registry_, id.string()); });
        // It waits for the registration, however long that takes.
        EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        StandInRunner runner(programs.path());
        ASSERT_GT(runner.pid(), 0);
        // Written before the lock is released, so the waiting call's second read meets a live pid
        // and removes nothing.
        std::ofstream(RunnerRegistry::recordPath(id.string())) << recordJSON(id, runner.pid());
        registration.reset();
        // Waits until the call has returned, so the checks below see its final effect.
        asked.get();

        EXPECT_TRUE(fs::exists(controlSocket(id)));
        const auto record = registry_.record(id.string());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->pid, runner.pid());
    }
}

TEST_F(RunnerRegistryTest, ADeadRunnersFilesAreStillRemovedUnderTheRegistrationLock) {
    const auto id = UUID::random();
    writeRunnerFiles(id, recordJSON(id, 0));
    {
        std::optional<platform::LockFile> registration(std::in_place, RunnerRegistry::registrationLockPath());
        auto pruned = std::async(std::launch::async, [&] { registry_.pruneIfStale(id.string()); });
        // Whether the other thread is already waiting or hasn't begun yet, it gets the lock from
        // here on. No new record has come, so it finds the dead one again and removes the files.
        registration.reset();
        pruned.get();
    }
    EXPECT_TRUE(filesGone(id));
}

TEST_F(RunnerRegistryTest, ClearStartFailureUsesTheUpperCaseName) {
    testing::TempDir logs;
    const auto id = UUID::random();
    std::ofstream(logs.path() / (id.string() + "-start-error.json")) << "{}";
    // The lower-case spelling is passed while the file bears the upper-case one, so only the
    // conversion inside finds it.
    RunnerRegistry::clearStartFailure(id.lowercaseString(), logs.path());
    EXPECT_FALSE(fs::exists(logs.path() / (id.string() + "-start-error.json")));
}

TEST_F(RunnerRegistryTest, StartFailureMessage) {
    // The failure's date doesn't show in the text; only its message does.
    RunnerStartFailure failure{Date(), "The disk is missing."};
    EXPECT_EQ(runnerStartFailureMessage("Dev", false, "/l/x-runner.log", failure),
              "Couldn't start \u201CDev\u201D: The disk is missing.\nRunner log: /l/x-runner.log");
    EXPECT_EQ(runnerStartFailureMessage("Dev", true, "/l", failure),
              "Couldn't resume \u201CDev\u201D: The disk is missing.\nRunner log: /l");
}

}  // namespace
}  // namespace corvane::service
