/*
 * Checks how StorageRootAccess remembers and shares folder listings, by handing it a listing
 * function that counts its calls. The count shows whether a probe listed the folder or was
 * answered from an earlier or still running listing. A gate that holds the listings back makes the
 * hanging case repeatable.
 */
#include "service/core/storage_root_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using Kind = StorageRootAccess::State::Kind;
using namespace std::chrono_literals;

TEST(StorageRootAccess, ReadableFolderIsClearedOnceAndForAll) {
    testing::TempHome home;
    const auto folder = home.supportDirectory() / "Library";
    fs::create_directories(folder / "sub");
    std::atomic<int> listings = 0;
    StorageRootAccess access([&](const fs::path& path) {
        ++listings;
        StorageRootAccess::listFolder(path);
    });
    EXPECT_EQ(access.probe(folder).kind, Kind::cleared);
    // Other spellings of the same folder: "sub/.." and "./" lead back to it, so the count stays at
    // 1.
    EXPECT_EQ(access.probe(folder / "sub" / "..").kind, Kind::cleared);
    EXPECT_EQ(access.probe(folder / "./").kind, Kind::cleared);
    EXPECT_EQ(listings, 1);
    // Forgets failures only; a cleared folder isn't listed again.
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
    // Without this the kept failure would answer the next probe, as it did the second one, though
    // the folder exists by then.
    access.forgetFailures();
    fs::create_directories(folder);
    EXPECT_EQ(access.probe(folder).kind, Kind::cleared);
    EXPECT_EQ(listings, 2);
}

TEST(StorageRootAccess, HangingListingIsPendingAndJoinedUntilItReturns) {
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    // Shared, and captured by value below, so that a listing still blocked on another thread keeps
    // both alive.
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
    EXPECT_EQ(access.probe("/a/x/..").kind, Kind::pending);
    // Joins the listing still running for /b: three probes, two listings.
    EXPECT_EQ(access.probe("/b").kind, Kind::pending);
    // Sorted by path, not by time: /b was probed first.
    EXPECT_EQ(access.pendingRoots(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(*listings, 2);
    {
        const std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    // Takes the result of the listing that was waiting; a new one would raise the count to 3.
    EXPECT_EQ(access.probe("/a").kind, Kind::cleared);
    EXPECT_EQ(access.probe("/b"), (StorageRootAccess::State{Kind::failed, "refused"}));
    EXPECT_TRUE(access.pendingRoots().empty());
    EXPECT_EQ(*listings, 2);
}

}  // namespace
}  // namespace corvane::service
