// The built CorvaneService killed with SIGKILL while it copies a large disk
// into a snapshot's staging folder: after the restart no snapshot is listed,
// the operation is failed, the VM's own files are as they were, and the next
// capture removes what the killed one left.
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/xpc_control_endpoint.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
#include "service/snapshots/snapshot_store.h"

extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using K = RequestKind;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The built service in its serve mode, ended by its pid.
class ServingProcess {
public:
    ServingProcess() {
        std::string program = (testing::builtAppBundle() / "Contents/Helpers/CorvaneService").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
    }
    ~ServingProcess() { kill(); }
    pid_t pid() const { return pid_; }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A copy of the installed tree with the request driver where the
// command-line client lies, so the service takes it for that client.
class DriverTree {
public:
    DriverTree() {
        const fs::path contents = tree_.path() / "Corvane.app/Contents";
        fs::create_directories(contents / "Helpers");
        fs::copy_file(testing::builtAppBundle() / "Contents/Info.plist", contents / "Info.plist");
        fs::copy_file(CORVANE_REQUEST_DRIVER, contents / "Helpers/corvane");
        driver_ = contents / "Helpers/corvane";
    }
    platform::ProcessResult send(const CorvaneRequest& request, int timeoutSeconds = 120) const {
        return platform::runProcess(driver_, {"--timeout", std::to_string(timeoutSeconds), writeJSON(request.toJSON())});
    }

private:
    testing::TempDir tree_;
    fs::path driver_;
};

// Blocks until an entry named `name` is created in the watched folder, or
// the time runs out (false).
bool awaitCreated(int watcher, const fs::path& folder, const std::string& name, int timeoutMs = 60000) {
    const int watch = ::inotify_add_watch(watcher, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (watch < 0) return false;
    bool found = fs::exists(folder / name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    alignas(inotify_event) char buffer[4096];
    while (!found && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{watcher, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) {
            found = fs::exists(folder / name);
            continue;
        }
        const ssize_t length = ::read(watcher, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->wd == watch && event->len > 0 && name == event->name) found = true;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::inotify_rm_watch(watcher, watch);
    return found;
}

struct FileFacts {
    std::uintmax_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileFacts&, const FileFacts&) = default;
};
FileFacts factsOf(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    return {static_cast<std::uintmax_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

TEST(SnapshotCrashTest, AServiceKilledWhileItCopiesADiskLeavesNoSnapshotAndAFailedRecord) {
    testing::TempHome home;
    const DriverTree driver;
    const VMItem vm = makeVM("big");
    // A disk whose blocks all hold data, large enough that its copy takes a
    // while; a few blocks differ so that a torn copy would show.
    const fs::path disk = vm.bundleURL / "disk.img";
    {
        std::string block(1 << 20, '\x5a');
        FILE* file = std::fopen(disk.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < 768; ++i) {
            block[0] = static_cast<char>(i);
            ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        std::fclose(file);
    }
    const std::string config = platform::tryReadFile(vm.configURL).value();
    const FileFacts diskBefore = factsOf(disk);
    const fs::path snapshots = vm.bundleURL / "snapshots";
    fs::create_directories(snapshots);
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);

    const std::string operation = UUID::random().string();
    {
        ServingProcess service;
        ASSERT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }));
        auto taking = std::async(std::launch::async, [&] {
            return driver.send(CorvaneRequest::make<K::takeSnapshot>(
                {"big", "torn", "", SnapshotCaptureMode::diskOnly, operation}));
        });
        // The moment the disk's copy begins in the staging folder, the
        // service is stopped where it is, then killed.
        const std::string staging = operation + ".tmp";
        ASSERT_TRUE(awaitCreated(watcher, snapshots, staging));
        ASSERT_TRUE(awaitCreated(watcher, snapshots / staging, "disk.img"));
        service.signal(SIGSTOP);
        EXPECT_LT(factsOf(snapshots / staging / "disk.img").size, diskBefore.size) << "caught while it copies";
        EXPECT_FALSE(fs::exists(snapshots / operation));
        service.kill();
        const platform::ProcessResult killed = taking.get();
        EXPECT_EQ(killed.exitStatus, 2) << killed.standardOutput << killed.standardError;
    }
    ::close(watcher);
    EXPECT_TRUE(fs::exists(snapshots / (operation + ".tmp"))) << "the killed capture's leftover";
    EXPECT_EQ(platform::tryReadFile(vm.configURL), config);
    EXPECT_EQ(factsOf(disk), diskBefore);

    ServingProcess restarted;
    ASSERT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }));
    // The restart settles the operation the killed service left open.
    const auto failed = [&]() -> std::optional<DurableOperationRecord> {
        for (const auto& record : history())
            if (record.id.string() == operation) return record;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return failed().has_value(); }));
    EXPECT_EQ(failed()->state, DurableOperationState::failed);
    EXPECT_TRUE(failed()->errorMessage);
    EXPECT_TRUE(ServiceSnapshotStore{}.list(vm.bundleURL, false).empty());
    const platform::ProcessResult listed = driver.send(CorvaneRequest::make<K::listSnapshots>({"big"}));
    if (listed.exitStatus == 0) EXPECT_EQ(parseJSON(listed.standardOutput)["result"]["snapshots"], Json::array());

    // The next capture removes the leftover and writes its own snapshot.
    const std::string next = UUID::random().string();
    const platform::ProcessResult taken =
        driver.send(CorvaneRequest::make<K::takeSnapshot>({"big", "whole", "", SnapshotCaptureMode::diskOnly, next}));
    ASSERT_EQ(taken.exitStatus, 0) << taken.standardOutput << taken.standardError;
    EXPECT_FALSE(fs::exists(snapshots / (operation + ".tmp")));
    EXPECT_EQ(factsOf(snapshots / next / "disk.img").size, diskBefore.size);
    const auto listing = ServiceSnapshotStore{}.list(vm.bundleURL, false);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, "whole");
    EXPECT_EQ(factsOf(disk), diskBefore);
}

}  // namespace
}  // namespace corvane::service
