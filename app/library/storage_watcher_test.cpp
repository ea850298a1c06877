/*
 * Runs a real watcher on a temporary folder while a manual clock stands in for time, so the
 * five-second batches need no waiting. Each test changes files, has the stream read its pending
 * events, advances the clock and then drains the main queue, where the calls arrive. That order
 * matters: the batch has to be open before the clock moves, and a call counts only once the queue
 * has run.
 */
#include "app/library/storage_watcher.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/library/storage_test_bundles.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StorageWatcherTest : ::testing::Test {
    corvane::testing::TempDir dir;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed{clock};
    int calls = 0;

    static void drainMainQueue()
    {
        bool reached = false;
        dispatch::Queue::main().post([&reached] { reached = true; });
        ASSERT_TRUE(dispatch::runMainLoopUntil([&reached] { return reached; }, 20s));
    }
};

TEST_F(StorageWatcherTest, ABurstWithinFiveSecondsIsOneCall)
{
    testing::writeText(dir.path() / "before", "made before the watcher");
    auto watcher = StorageWatcher::make(dir.path(), [this] { ++calls; });
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(watcher->stream, nullptr);
    for (int i = 0; i < 10; ++i) testing::writeText(dir.path() / "copy.corvane" / ("part" + std::to_string(i)), "x");
    watcher->stream->readPendingEventsNow();
    // 4900 ms is still short of the 5 s latency; the 100 ms below complete it, and the ten files
    // give one call.
    clock->advance(4900ms);
    drainMainQueue();
    EXPECT_EQ(calls, 0);
    clock->advance(100ms);
    drainMainQueue();
    EXPECT_EQ(calls, 1);
}

TEST_F(StorageWatcherTest, ADeepChangeIsOneCallAndTeardownEndsThem)
{
    const fs::path disk = dir.path() / "Templates" / "base.corvane" / "disk.img";
    testing::writeText(disk, "start");
    auto watcher = StorageWatcher::make(dir.path(), [this] { ++calls; });
    ASSERT_NE(watcher, nullptr);
    testing::writeText(disk, "written by the VM");
    watcher->stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);

    testing::writeText(disk, "again");
    watcher->stream->readPendingEventsNow();
    // The events are read but their 5 s haven't passed, so a batch is pending when the watcher
    // goes; the 10 s that follow would bring its call if teardown let it through.
    watcher.reset();
    clock->advance(10s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);
}

TEST_F(StorageWatcherTest, AFolderWithoutAStreamGetsNoWatcher)
{
    EXPECT_EQ(StorageWatcher::make(dir.path() / "unmounted", [this] { ++calls; }), nullptr);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::app
