// Definitions of test_support.h (compiled into the test program only).
#include "service/main/test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/xpc/xpc.h"
#include "service/core/operation_store.h"
#include "service/core/rotating_file_log.h"
#include "service/core/xpc_control_endpoint.h"
#include "service/main/service_assembly.h"
#include "service/networking/testing/network_host_cleanup.h"

// Runs the service for tests in two ways and waits for what it does. ServingProcess spawns the
// built executable, with DriverTree sending it requests from a separate driver process, while
// AssembledSnapshotTest builds a ControlServer inside the test program and runs requests on its
// main loop. Progress is read from the control socket's path, the service log, operation records
// and inotify events. A test with a spawned service waits for the socket or awaitServing before it
// sends; one with the fixture calls serve before run.
extern char** environ;

namespace corvane::service::main_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition met during the final sleep still counts and
    // a limit of 0 asks exactly once.
    return done();
}

bool waitForControlSocket(std::chrono::milliseconds limit) {
    return waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, limit);
}

ServingProcess::ServingProcess() : ServingProcess(testing::builtAppBundle() / "Contents/Helpers/CorvaneService") {}

ServingProcess::ServingProcess(const fs::path& executable) {
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    posix_spawnattr_t attributes;
    platform::initChildSpawnAttributes(&attributes);
    // The child gets this process's environment as it stands now, so variables it should see must
    // be set before the constructor runs.
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
}

// Does nothing more when kill or awaitExit has already reaped the process, since both leave pid_
// at -1.
ServingProcess::~ServingProcess() { kill(); }

void ServingProcess::signal(int number) const {
    // The guard matters because ::kill with pid -1 would signal every process this user may
    // signal.
    if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> ServingProcess::awaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // WNOHANG makes waitpid answer 0 while the child runs, so waitUntil asks again. On a timeout
    // pid_ stays set, and the destructor still kills and reaps the child.
    if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    networking::testing::endNetworkHostOfThisHome();
    return status;
}

// SIGKILL also ends a process held by SIGSTOP, so a test may stop the service, look at its files
// and then kill it. The blocking waitpid means that the service is gone when this returns.
void ServingProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
    // The network host it launched outlives it.
    networking::testing::endNetworkHostOfThisHome();
}

// `folder` must not already hold these files: copy_file and create_symlink throw when the target
// exists.
fs::path copyServiceTree(const fs::path& folder, bool tools) {
    const fs::path contents = folder / "Corvane.app/Contents";
    const fs::path built = testing::builtAppBundle() / "Contents";
    fs::create_directories(contents / "Helpers");
    fs::copy_file(built / "Info.plist", contents / "Info.plist");
    fs::copy_file(built / "Helpers/CorvaneService-Info.plist", contents / "Helpers/CorvaneService-Info.plist");
    std::error_code error;
    // A hard link can't cross file systems; the error code keeps that from throwing and leads to
    // the plain copy below.
    fs::create_hard_link(built / "Helpers/CorvaneService", contents / "Helpers/CorvaneService", error);
    if (error) fs::copy_file(built / "Helpers/CorvaneService", contents / "Helpers/CorvaneService");
    if (tools) {
        fs::create_directories(contents / "Resources/platform-tools");
        for (const auto& tool : fs::directory_iterator(built / "Resources/platform-tools"))
            fs::create_symlink(tool.path(), contents / "Resources/platform-tools" / tool.path().filename());
    }
    return contents;
}

std::vector<DurableOperationRecord> allOperationRecords() {
    std::map<UUID, DurableOperationRecord> byID;
    for (const auto& record : OperationStore().loadAll()) byID[record.id] = record;
    // Runs second so that a record found in both places appears once, in the history's version.
    for (const auto& record : snapshot_testing::history()) byID[record.id] = record;
    std::vector<DurableOperationRecord> all;
    for (auto& [id, record] : byID) all.push_back(record);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    return all;
}

void setCrashPoint(const fs::path& systemRoot, const std::optional<std::string>& point) {
    const fs::path file = systemRoot / "var/db/corvane-crash-point.json";
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing; a missing file is no error at
    // all.
    if (!point) return (void)fs::remove(file, ignored);
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, writeJSON(Json{{"point", *point}}));
}

void writeLargeFile(const fs::path& file, int mebibytes) {
    std::string block(1 << 20, '\x5a');
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < mebibytes; ++i) {
        // Only the first byte differs between blocks, and it holds the low eight bits of the
        // number: block 256 begins like block 0.
        block[0] = static_cast<char>(i);
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), out), block.size());
    }
    std::fclose(out);
}

bool startupHousekeepingFinished() {
    const auto messages = serviceLogMessages();
    // Searches from the newest message back, so `start` is the latest start-up and the range
    // before it holds only later messages. With the log "Starting…, finished, Starting…" that
    // range is empty and the answer is false until a new finish line arrives.
    const auto start = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& message) {
        return message.rfind("Starting CorvaneService control plane.", 0) == 0;
    });
    return start != messages.rend() && std::find(messages.rbegin(), start, "Startup housekeeping finished.") != start;
}

// The steps go from the cheapest sign to the strongest. A failed ASSERT returns from this function
// only, so the caller's test goes on unless it checks for the failure.
void awaitServing(const DriverTree& driver) {
    ASSERT_TRUE(waitForControlSocket(std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return driver.send(CorvaneRequest::make<RequestKind::ping>({}), 5).exitStatus == 0; },
                          std::chrono::seconds(30)));
    // What an earlier run left unfinished is tidied by the first start-up
    // step, beside the requests: done once the sequence has finished.
    ASSERT_TRUE(waitUntil(startupHousekeepingFinished, std::chrono::seconds(60)));
}

DriverTree::DriverTree() {
    const fs::path contents = tree_.path() / "Corvane.app/Contents";
    fs::create_directories(contents / "Helpers");
    fs::copy_file(testing::builtAppBundle() / "Contents/Info.plist", contents / "Info.plist");
    fs::copy_file(CORVANE_REQUEST_DRIVER, contents / "Helpers/corvane");
    driver_ = contents / "Helpers/corvane";
}

platform::ProcessResult DriverTree::send(const CorvaneRequest& request, int timeoutSeconds) const {
    return platform::runProcess(driver_, {"--timeout", std::to_string(timeoutSeconds), writeJSON(request.toJSON())});
}

namespace {

// Reads the watcher's pending events and counts those naming `name` in the
// watched folder `watch`.
int arrivalsIn(int watcher, int watch, const std::string& name) {
    // Events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    int seen = 0;
    // A failed read gives -1, which skips the loop and counts as no arrivals.
    const ssize_t length = ::read(watcher, buffer, sizeof buffer);
    for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // One descriptor may serve several watches in turn, so events left from another folder's
        // watch are told apart by `wd`. Events about the folder itself carry no name and have len
        // 0.
        if (event->wd == watch && event->len > 0 && name == event->name) ++seen;
        // Events vary in length: `len` covers the name with its padding, so the next one starts
        // after the header plus `len`.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return seen;
}

}  // namespace

bool awaitCreated(int watcher, const fs::path& folder, const std::string& name, int timeoutMs) {
    const int watch = ::inotify_add_watch(watcher, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (watch < 0) return false;
    // Looked up after the watch is added: an entry made earlier is found here, one made later
    // raises an event, and none falls between.
    bool found = fs::exists(folder / name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 100 ms so that the deadline is checked even when no event comes.
        pollfd descriptor{watcher, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) {
            found = fs::exists(folder / name);
            continue;
        }
        if (arrivalsIn(watcher, watch, name) > 0) found = true;
    }
    ::inotify_rm_watch(watcher, watch);
    return found;
}

// Unlike awaitCreated, an entry that already exists doesn't count. Several arrivals may come in
// one read, so `seen` can pass `count`; a count of 0 succeeds at once if the folder can be
// watched.
bool awaitArrivals(int watcher, const fs::path& folder, const std::string& name, int count, int timeoutMs) {
    const int watch = ::inotify_add_watch(watcher, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (watch < 0) return false;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{watcher, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) continue;
        seen += arrivalsIn(watcher, watch, name);
    }
    ::inotify_rm_watch(watcher, watch);
    return seen >= count;
}

StorageLocation addStorageLocation(const std::string& name, const fs::path& folder) {
    StorageLocation location;
    location.id = UUID::random();
    location.name = name;
    location.url = folder;
    fs::create_directories(folder);
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(location); });
    return location;
}

std::vector<std::string> serviceLogMessages() {
    std::vector<std::string> messages;
    // A log that can't be read counts as empty, so callers can poll before the service has written
    // anything.
    std::istringstream lines(platform::tryReadFile(serviceLog().fileURL()).value_or(""));
    const std::string tag = " [Service] ";
    for (std::string line; std::getline(lines, line);)
        if (const auto at = line.find(tag); at != std::string::npos) messages.push_back(line.substr(at + tag.size()));
    return messages;
}

namespace {
// Shared by the constructor and destructor below, so that each tool overridden is also reset.
constexpr const char* kStoodInTools[] = {"/usr/bin/open", "/usr/bin/pgrep", "/bin/launchctl", "/sbin/launchd"};
}  // namespace

ToolStandIns::ToolStandIns() {
    for (const char* tool : kStoodInTools)
        platform::setToolOverride(tool, testing::builtAppBundle() / "Contents/Resources/platform-tools" /
                                            fs::path(tool).filename());
}

ToolStandIns::~ToolStandIns() {
    for (const char* tool : kStoodInTools) platform::setToolOverride(tool, {});
}

void startAndAwaitHousekeeping(ControlServer& server) {
    server.startServing();
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [] {
            const auto messages = serviceLogMessages();
            // Any finish line in the log satisfies this, so the log must not hold one from an
            // earlier start.
            return std::find(messages.begin(), messages.end(), "Startup housekeeping finished.") != messages.end();
        },
        30s));
}

CorvaneResponse runRequest(ControlServer& server, CorvaneRequest request, TaskOrigin origin,
                           std::chrono::milliseconds limit) {
    auto handling = server.handleRequest(std::move(request), std::nullopt);
    // The origin is bound around the handling task, so the handler sees it as currentTaskOrigin
    // while it runs on the main queue.
    return dispatch::runUntilReady(
        dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(origin, std::move(handling))), limit);
}

AssembledSnapshotTest::AssembledSnapshotTest(const std::string& diskText) {
    // home_ is declared before the other members, so the temporary home is in place when the VM is
    // made.
    vm_ = snapshot_testing::makeVM("dev");
    platform::writeFileAtomically(vm_.bundleURL / "disk.img", diskText);
}

// The server is stopped and destroyed here, before the members go, so tools_ still stands in for
// the host's tools until then.
AssembledSnapshotTest::~AssembledSnapshotTest() {
    runner_.reset();
    if (server_) {
        server_->stopServing();
        server_.reset();
    }
}

void AssembledSnapshotTest::serve() {
    ControlServerSeams seams = assembleServiceSeams();
    // The server shares the test's process, so its ways of ending that process are replaced with
    // no-ops. Seams must be set before they are moved into the server.
    seams.exitProcess = [](int) {};
    seams.dieOfSIGTERM = [] {};
    // The SSH files are not this test's; their rewrite would outlive it.
    seams.scheduleSSHConfigRefresh = nullptr;
    server_ = std::make_unique<ControlServer>(std::move(seams));
    startAndAwaitHousekeeping(*server_);
}

CorvaneResponse AssembledSnapshotTest::run(CorvaneRequest request) {
    return runRequest(*server_, std::move(request), TaskOrigin::cli, 60s);
}

}  // namespace corvane::service::main_testing
