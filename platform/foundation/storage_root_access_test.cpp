/*
 * Drives StorageRootAccess with listers that count their calls, so each test checks both the state
 * a probe returns and whether the folder was really listed again. The first three tests work on
 * folders in a temporary home and pass most listings on to listFolder. The last one holds its
 * listers at a gate instead, to see a probe time out, be joined by a later one and finish.
 */
#include "platform/foundation/storage_root_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using Kind = StorageRootAccess::State::Kind;
using namespace std::chrono_literals;

TEST(StorageRootAccess, ReadableFolderIsClearedOnceAndForAll) {
    testing::TempHome home;
    const auto folder = home.supportDirectory() / "Library";
    fs::create_directories(folder / "sub");
    // Atomic because the lister runs on the probe's own thread.
    std::atomic<int> listings = 0;
    StorageRootAccess access([&](const fs::path& path) {
        ++listings;
        StorageRootAccess::listFolder(path);
    });
    EXPECT_EQ(access.probe(folder).kind, Kind::cleared);
    // "Library/sub/.." and "Library/./" both reduce to "Library", so they find the entry the first
    // probe made.
    EXPECT_EQ(access.probe(folder / "sub" / "..").kind, Kind::cleared);
    EXPECT_EQ(access.probe(folder / "./").kind, Kind::cleared);
    EXPECT_EQ(listings, 1);
    access.forgetFailures();
    EXPECT_EQ(access.probe(folder).kind, Kind::cleared);
    EXPECT_EQ(listings, 1);
    EXPECT_TRUE(access.pendingRoots().empty());
}

TEST(StorageRootAccess, MissingFolderFailsUntilFailuresAreForgotten) {
    testing::TempHome home;
    const auto folder = home.supportDirectory() / "Gone";
    std::atomic<int> listings = 0;
    StorageRootAccess access([&](const fs::path& path) {
        ++listings;
        StorageRootAccess::listFolder(path);
    });
    const StorageRootAccess::State failed{Kind::failed,
                                          "Couldn't list \"" + folder.string() + "\": No such file or directory."};
    EXPECT_EQ(access.probe(folder), failed);
    EXPECT_EQ(access.probe(folder), failed);
    EXPECT_EQ(listings, 1);
    // Forgetting drops the failed entry and the mark that the folder was missing, so the next
    // probe starts afresh.
    access.forgetFailures();
    fs::create_directories(folder);
    EXPECT_EQ(access.probe(folder).kind, Kind::cleared);
    EXPECT_EQ(listings, 2);
}

// A folder made after its probe failed because it was missing (the default
// location, made by the first VM's creation) is listed again at once; a
// folder that exists but can't be listed stays failed.
TEST(StorageRootAccess, AMissingFolderThatAppearsIsListedAgain) {
    testing::TempHome home;
    const auto missing = home.supportDirectory() / "Later";
    const auto unreadable = home.supportDirectory() / "Locked";
    fs::create_directories(unreadable);
    std::atomic<int> listings = 0;
    StorageRootAccess access([&](const fs::path& path) {
        ++listings;
        // The count has already gone up, so a refused listing is counted too. The error isn't a
        // platform::Error, so its what() text becomes the failure as it stands.
        if (path == unreadable) throw std::runtime_error("Permission denied.");
        StorageRootAccess::listFolder(path);
    });
    EXPECT_EQ(access.probe(missing).kind, Kind::failed);
    EXPECT_EQ(access.probe(unreadable), (StorageRootAccess::State{Kind::failed, "Permission denied."}));
    EXPECT_EQ(listings, 2);
    // Still missing: the failure stands, nothing is listed.
    EXPECT_EQ(access.probe(missing).kind, Kind::failed);
    EXPECT_EQ(listings, 2);
    fs::create_directories(missing);
    // The probe finds the folder marked as missing and now there, drops the failure and lists it:
    // the third listing. The locked folder existed when it failed, so it has no such mark and
    // keeps its failure.
    EXPECT_EQ(access.probe(missing).kind, Kind::cleared);
    EXPECT_EQ(access.probe(unreadable).kind, Kind::failed);
    EXPECT_EQ(listings, 3);
}

TEST(StorageRootAccess, HangingListingIsPendingAndJoinedUntilItReturns) {
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    // Shared and captured by value, because the detached probe threads may still use the gate and
    // the counter after probe has returned.
    auto gate = std::make_shared<Gate>();
    auto listings = std::make_shared<std::atomic<int>>(0);
    StorageRootAccess access(
        [gate, listings](const fs::path& path) {
            ++*listings;
            std::unique_lock guard(gate->lock);
            gate->opened.wait(guard, [&] { return gate->open; });
            if (path == "/b") throw std::runtime_error("refused");
        },
        100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(access.probe("/b").kind, Kind::pending);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // Reduces to "/a", the name under which it is reported below. Neither folder has to exist, as
    // this lister never touches the path.
    EXPECT_EQ(access.probe("/a/x/..").kind, Kind::pending);
    EXPECT_EQ(access.probe("/b").kind, Kind::pending);
    EXPECT_EQ(access.pendingRoots(), (std::vector<std::string>{"/a", "/b"}));
    // Three probes but two listings: the second probe of "/b" joined the one in flight.
    EXPECT_EQ(*listings, 2);
    {
        const std::lock_guard guard(gate->lock);
        // Set under the lock, so a lister can't miss the change between testing `open` and falling
        // asleep.
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_EQ(access.probe("/a").kind, Kind::cleared);
    EXPECT_EQ(access.probe("/b"), (StorageRootAccess::State{Kind::failed, "refused"}));
    EXPECT_TRUE(access.pendingRoots().empty());
    EXPECT_EQ(*listings, 2);
}

}  // namespace
}  // namespace corvane::platform
