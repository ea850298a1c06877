/*
 * Tests the housekeeping on three levels. The name parsing, the idle limits and the command-line
 * check run on plain values. The sweeps of logs and work folders run on real files in the
 * fixture's home and storage root, with times set back by age(), and are judged by which files
 * remain and by the exact log lines. The search for another service runs against real child
 * processes, which ServiceStandIn starts under the executable name the search looks for and ends
 * again in its destructor.
 */
#include "service/library/startup_housekeeping.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/tools.h"
#include "service/library/library_test_fixture.h"
#include "service/snapshots/snapshot_store.h"

// POSIX leaves this declaration to the program; ServiceStandIn copies the variables from it.
extern char** environ;

namespace corvane::service {
namespace {

using namespace library_testing;

constexpr double kDay = 86400;

// Sets the access and modification times back by the given seconds, for files and folders alike.
// Call it last: writing a file, or adding an entry to a folder, sets the modification time to the
// present again.
void age(const fs::path& file, double seconds) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // Whole seconds only, so the result can be up to a second older than asked; the tests keep
    // larger margins than that.
    const time_t then = now.tv_sec - static_cast<time_t>(seconds);
    const struct timeval times[2] = {{then, 0}, {then, 0}};
    ::utimes(file.c_str(), times);
}

TEST(VMLogFileNameTest, OnlyTheThreeVMLogNamesWithAFullIDCount) {
    const UUID id = UUID::random();
    const std::string upper = id.string();
    // The false cases fail at different points: ".x" isn't a rotation number, ".log" alone isn't a
    // VM log suffix, 35 characters miss the length check, and the last name has the right length
    // but doesn't parse.
    const struct {
        std::string name;
        bool hasID;
    } cases[] = {
        {upper + "-runner.log", true},
        {id.lowercaseString() + "-install.log", true},
        {upper + "-start-error.json", true},
        {upper + "-runner.log.1", true},
        {upper + "-runner.log.2.10", true},
        {upper + "-runner.log.x", false},
        {upper + ".log", false},
        {"CorvaneService.log", false},
        {upper.substr(1) + "-runner.log", false},
        {"not-a-uuid-at-all-but-36-characters!-runner.log", false},
    };
    for (const auto& c : cases) {
        const auto found = vmIDOfLogFileName(c.name);
        EXPECT_EQ(found.has_value(), c.hasID) << c.name;
        if (found) {
            // Upper and lower case spellings have to give the same id, or the log of an existing
            // VM could pass for that of a deleted one.
            EXPECT_EQ(*found, id) << c.name;
        }
    }
    EXPECT_FALSE(isAllDigits(""));
    EXPECT_TRUE(isAllDigits("0123"));
    EXPECT_FALSE(isAllDigits("12a"));
}

TEST(StaleVMLogFilesTest, TheIdleLimitIs14DaysOr60WhileSomethingIsUnseen) {
    // One fixed time for the dates and the call, so the entry of exactly 14 days meets the cutoff
    // to the second.
    const Date now = Date::now();
    const UUID gone = UUID::random();
    const UUID known = UUID::random();
    const std::map<std::string, Date> dates{
        {gone.string() + "-runner.log", now.addingSeconds(-15 * kDay)},
        {gone.string() + "-runner.log.1", now.addingSeconds(-61 * kDay)},
        {gone.string() + "-install.log", now.addingSeconds(-14 * kDay)},  // exactly at the cutoff: kept
        {known.string() + "-runner.log", now.addingSeconds(-100 * kDay)},
    };
    // With everything visible the 15-day and 61-day files go. The known VM's log stays at 100
    // days, since age counts only for ids the library doesn't hold.
    EXPECT_EQ(staleVMLogFiles(dates, {known}, true, now),
              (std::vector<std::string>{gone.string() + "-runner.log", gone.string() + "-runner.log.1"}));
    // With the 60-day limit the 15-day file is kept and only the 61-day one goes.
    EXPECT_EQ(staleVMLogFiles(dates, {known}, false, now), (std::vector<std::string>{gone.string() + "-runner.log.1"}));
}

class LogCleanUpTest : public LibraryTest {
protected:
    fs::path logs_ = home_.supportDirectory() / "logs";
    fs::path putLog(const std::string& name, double ageSeconds) {
        fs::create_directories(logs_);
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before age() sets the time.
        std::ofstream(logs_ / name) << "log line\n";
        age(logs_ / name, ageSeconds);
        return logs_ / name;
    }
};

TEST_F(LogCleanUpTest, LogsOfDeletedVMsGoWithOneLineAndTheRestStay) {
    const VMConfig kept = configNamed("Kept");
    putVM(kept);
    // A second bundle with the same id. It must neither cost the VM its log nor raise the limit,
    // which the "14 days" in the expected line confirms.
    const VMConfig duplicate = configNamed("Copy", kept.id);
    putVM(duplicate, {}, root_, "Copy.corvane");
    const UUID gone = UUID::random();
    const auto removed = putLog(gone.string() + "-runner.log", 15 * kDay);
    const auto rotated = putLog(gone.string() + "-runner.log.1", 15 * kDay);
    // An id the library doesn't hold, but one day short of the limit.
    const auto young = putLog(UUID::random().string() + "-install.log", 13 * kDay);
    const auto ownLog = putLog(kept.id.string() + "-runner.log", 100 * kDay);
    const auto serviceLogFile = putLog("CorvaneService.log", 100 * kDay);
    // The id of a deleted VM, but without one of the three suffixes, so age doesn't matter.
    const auto plain = putLog(gone.string() + ".log", 100 * kDay);

    cleanUpLogs(context_, logs_);
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(fs::exists(rotated));
    for (const auto& file : {young, ownLog, serviceLogFile, plain}) EXPECT_TRUE(fs::exists(file)) << file;
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix. The size that follows is left out of the check, as
    // the space a small file takes depends on the file system.
    EXPECT_EQ(lines[0].rfind("Removed 2 runner and install log(s) of deleted VMs (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("), idle 14 days or more, from " + logs_.string() + "."), std::string::npos) << lines[0];

    cleanUpLogs(context_, logs_);
    EXPECT_EQ(logLines().size(), 1u);  // nothing removed, nothing logged
}

TEST_F(LogCleanUpTest, AnUnseenLocationRaisesTheLimitTo60Days) {
    StorageLocation offline;
    offline.id = UUID::random();
    offline.name = "Offline";
    // This folder is never created, so the registry names a location the scan can't see.
    offline.url = home_.home() / "Unmounted";
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(offline); });
    const UUID gone = UUID::random();
    const auto recent = putLog(gone.string() + "-runner.log", 15 * kDay);
    const auto old = putLog(gone.string() + "-install.log", 61 * kDay);
    cleanUpLogs(context_, logs_);
    // Fifteen days would be enough under the 14-day limit, so this file shows that the longer one
    // applied.
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_FALSE(fs::exists(old));
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("idle 60 days or more as some VMs can't be seen right now"), std::string::npos);
}

TEST_F(LogCleanUpTest, AnUnreadableRegistryRemovesNothing) {
    platform::writeFileAtomically(StorageLocationStore::fileURL(), "{ not json");
    // Older than both limits, so only the check of the registry can have kept it.
    const auto old = putLog(UUID::random().string() + "-runner.log", 365 * kDay);
    cleanUpLogs(context_, logs_);
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(LogCleanUpTest, StaleWorkFoldersOfBundlesAreRemovedOnlyWhenNoOtherServiceRuns) {
    const fs::path stale = root_ / "Half.corvane.tmp";
    const fs::path staleTemplate = root_ / "Templates" / "Base.corvane.tmp";
    for (const auto& folder : {stale, staleTemplate}) {
        fs::create_directories(folder);
        std::ofstream(folder / "disk.asif") << "";
        // Only after disk.asif is written, as creating it changes the folder's modification time.
        age(folder, 60);
    }
    const fs::path fresh = root_ / "Busy.corvane.tmp";
    fs::create_directories(fresh);
    // Old enough to go, but its name ends in ".tmp" without the ".corvane" before it.
    const fs::path unrelated = root_ / "Keep.tmp";
    fs::create_directories(unrelated);
    age(unrelated, 60);
    // Lies between the folders aged by 60 seconds and the one just made, so only the former count
    // as left over.
    const Date startedAt = Date::now().addingSeconds(-5);

    removeStaleWorkFolders(context_, startedAt, [] { return true; });
    EXPECT_TRUE(fs::exists(stale));
    removeStaleWorkFolders(context_, startedAt, [] { return false; });
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleTemplate));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(unrelated));
    // A single line after two calls: the call that was held back logged nothing.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Removed 2 unfinished VM bundle work folder(s) (.corvane.tmp) left by an earlier run."}));
}

TEST_F(LogCleanUpTest, TheFilesARevertReplacedAreSweptAtTheNextStartWhenTheirRemovalNeverRan) {
    VMConfig config = configNamed("Dev");
    const fs::path bundle = putVM(config);
    std::ofstream(bundle / "disk.img") << "replaced";
    const std::string snapshotID = UUID::random().string();
    const fs::path snapshotFolder = bundle / "snapshots" / snapshotID;
    fs::create_directories(snapshotFolder);
    std::ofstream(snapshotFolder / "disk.img") << "reverted";
    const Json captured = parseJSON(writeVMConfigJSON(config));
    const Json meta = {{"id", snapshotID},         {"vmID", config.id.string()},
                       {"name", "Before"},         {"createdAt", "2026-01-01T00:00:00.000Z"},
                       {"includesMemoryState", false}, {"capturedConfig", captured}};
    platform::writeFileAtomically(snapshotFolder / "meta.json", writeJSON(meta));
    // Read from the same JSON that was written to meta.json, so the snapshot in memory and the one
    // on disk agree.
    const auto snapshot = fromJSON<ServiceSnapshot>(meta);

    // The revert answers, and its process ends before the replaced files go.
    ServiceSnapshotStore store;
    std::optional<fs::path> left;
    // Takes the place of the delayed removal and only notes the folder, which leaves the disk as a
    // process that ended too early would.
    store.removeLater = [&left](const fs::path& folder) { left = folder; };
    const auto items = context_.scanLibrary().items;
    ASSERT_EQ(items.size(), 1u);
    store.revert(snapshot, items[0]);
    ASSERT_TRUE(left);
    ASSERT_TRUE(fs::exists(*left / "disk.img"));
    // Set back because the revert has only just made the folder, and the sweep takes only what is
    // older than the time it is given.
    age(*left, 60);

    removeStaleWorkFolders(context_, Date::now(), [] { return false; });
    EXPECT_FALSE(fs::exists(*left));
    // The sweep took the replaced disk, not the one the snapshot put in place.
    EXPECT_EQ(platform::tryReadFile(bundle / "disk.img"), "reverted");
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(root_)) leftovers.push_back(entry.path().filename().string());
    // The bundle is the only entry left in the root, so the revert's folder lay beside it and
    // nothing else was left behind.
    EXPECT_EQ(leftovers, std::vector<std::string>{"Dev.corvane"});
    EXPECT_EQ(context_.scanLibrary().items.size(), 1u);
}

// ----- Which other service keeps the work-folder sweep away -----

TEST(ServingCommandLineTest, OnlyNoModeOrServeServes) {
    // The program's own path is never looked at, only the argument after it; the case with a full
    // path and "serve" covers that.
    const struct {
        std::vector<std::string> arguments;
        bool serves;
    } cases[] = {
        {{"CorvaneService"}, true},
        {{"/Applications/Corvane.app/Contents/Helpers/CorvaneService", "serve"}, true},
        {{"CorvaneService", "ping"}, false},
        {{"CorvaneService", "status"}, false},
        {{"CorvaneService", "nvram-op", "read"}, false},
        {{"CorvaneService", "self-test"}, false},
        {{"CorvaneService", "install-agent"}, false},
        {{"CorvaneService", "help"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(isServingCommandLine(c.arguments), c.serves);
    }
}

// A process whose executable is named CorvaneService, with the mode as its
// only argument (none for no mode) and HOME as given: a copy of the shell
// that runs a script named after the mode and then waits on its input until
// it is ended by pid.
class ServiceStandIn {
public:
    // Returns once the child has reported "ready", so a test can search /proc straight away.
    ServiceStandIn(const fs::path& folder, const std::string& mode, const fs::path& home) {
        fs::create_directories(folder);
        const fs::path program = folder / "CorvaneService";
        if (!fs::exists(program)) fs::copy_file("/bin/sh", program);
        const std::string script = "echo ready\nread line\n";
        // The shell takes its first argument as the name of a script, so a file named "ping" makes
        // the command line read "CorvaneService ping" while the shell just waits.
        if (!mode.empty()) std::ofstream(folder / mode) << script;
        int input[2], output[2];
        // Close-on-exec keeps the pipe ends out of this child and later ones. The copies dup2
        // makes on 0 and 1 don't carry the flag, so those two stay open in the child.
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        input_ = input[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // The script is given by its bare name, so the child has to start in the folder that holds
        // it.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        std::vector<std::string> environment;
        // The inherited HOME is dropped first: homeOf takes the first entry it finds, which would
        // otherwise be the test's own.
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view(*entry).rfind("HOME=", 0) != 0) environment.emplace_back(*entry);
        environment.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        // The pointers lead into the strings of `environment`, so nothing may be added to it from
        // here until the spawn.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        std::string argument = mode;
        std::vector<char*> argv{path.data()};
        if (!mode.empty()) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        // With no mode the shell reads its commands from the input.
        if (mode.empty()) {
            EXPECT_EQ(::write(input_, script.data(), script.size()), ssize_t(script.size()));
        }
        // "ready" comes once the copy runs, so /proc names it.
        std::string said;
        // Reads the six characters of "ready\n" one at a time. The parent has closed its own write
        // end by now, so a child that dies early ends the loop instead of blocking it.
        char c = 0;
        while (said.size() < 6 && ::read(output[0], &c, 1) == 1) said += c;
        EXPECT_EQ(said, "ready\n");
        ::close(output[0]);
    }
    // waitpid also clears the zombie, so no trace of this process is left in /proc for the next
    // search.
    ~ServiceStandIn() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(input_);
    }
    // A copy would kill the same pid and close the same descriptor a second time.
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class WorkFolderSweepTest : public LibraryTest {
protected:
    // A work folder an earlier run left, changed a minute before the start.
    fs::path staleWorkFolder() {
        const fs::path folder = root_ / "Half.corvane.tmp";
        fs::create_directories(folder);
        age(folder, 60);
        return folder;
    }
    // Leaves out the last argument, so the real search of /proc decides, unlike in the tests that
    // pass a lambda.
    void sweep() { removeStaleWorkFolders(context_, Date::now().addingSeconds(-5)); }
    fs::path otherHome_ = home_.home() / "other-user";
};

TEST_F(WorkFolderSweepTest, APingOrStatusOfTheSameUserDoesNotKeepTheSweepAway) {
    const ServiceStandIn ping(home_.home() / "ping-tool", "ping", home_.home());
    const ServiceStandIn status(home_.home() / "status-tool", "status", home_.home());
    // Name, user and HOME all match here; only the mode in the command line rules the two out.
    EXPECT_FALSE(anotherServiceProcessRuns());
    const fs::path stale = staleWorkFolder();
    sweep();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Removed 1 unfinished VM bundle work folder(s) (.corvane.tmp) left by an earlier run."}));
}

TEST_F(WorkFolderSweepTest, AServingServiceOfTheSameUserKeepsTheSweepAway) {
    const struct {
        const char* what;
        std::string mode;
    } cases[] = {{"serve", "serve"}, {"no mode", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round of the loop, so the second case is tested without the first process
        // still running.
        const ServiceStandIn serving(home_.home() / ("service-" + c.mode), c.mode, home_.home());
        EXPECT_TRUE(anotherServiceProcessRuns());
        // The second round finds the folder still there from the first and just sets its time back
        // again.
        const fs::path stale = staleWorkFolder();
        sweep();
        EXPECT_TRUE(fs::exists(stale));
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(WorkFolderSweepTest, AServingServiceUnderAnotherHomeDoesNotKeepTheSweepAway) {
    fs::create_directories(otherHome_);
    // Both command lines count as serving, so HOME is the only thing that tells these processes
    // from a rival.
    const ServiceStandIn serving(home_.home() / "other-service", "serve", otherHome_);
    const ServiceStandIn plain(home_.home() / "other-plain", "", otherHome_);
    EXPECT_FALSE(anotherServiceProcessRuns());
    const fs::path stale = staleWorkFolder();
    sweep();
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace corvane::service
