// The built CorvaneService killed with SIGKILL while it copies a large disk
// into a snapshot's staging folder: after the restart no snapshot is listed,
// the operation is failed, the VM's own files are as they were, and the next
// capture removes what the killed one left.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using namespace main_testing;
using K = RequestKind;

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
        ASSERT_TRUE(waitForControlSocket(30s));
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
    ASSERT_TRUE(waitForControlSocket(30s));
    // The restart settles the operation the killed service left open.
    const auto failed = [&]() -> std::optional<DurableOperationRecord> {
        for (const auto& record : history())
            if (record.id.string() == operation) return record;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return failed().has_value(); }, 30s));
    EXPECT_EQ(failed()->state, DurableOperationState::failed);
    EXPECT_TRUE(failed()->errorMessage);
    EXPECT_TRUE(ServiceSnapshotStore{}.list(vm.bundleURL, false).empty());
    const platform::ProcessResult listed = driver.send(CorvaneRequest::make<K::listSnapshots>({"big"}));
    if (listed.exitStatus == 0) {
        EXPECT_EQ(parseJSON(listed.standardOutput)["result"]["snapshots"], Json::array());
    }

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
