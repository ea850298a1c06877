/*
 * These tests drive a real inotify stream against a manual clock, so the latency period passes
 * only when a test advances it. A step makes changes on disk, calls readPendingEventsNow so that
 * the reader has seen them, advances the clock so that an armed timer fires, and drains the main
 * queue so that the callback runs. The order matters: a clock advanced before the events are read
 * finds no timer armed by them. Checks look at two things, the number of pending timers (is a
 * batch armed?) and the number of callbacks so far.
 */
#include "platform/fsevents/file_event_stream.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends, and creates the file when it is missing, so repeated writes to one file are further
// modifications that don't truncate it.
void writeText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

struct FileEventStreamTest : ::testing::Test {
    corvane::testing::TempDir dir;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Built after `clock`, which it takes, and before a test body runs, so a stream made by
    // watch() already finds the manual clock installed.
    dispatch::ScopedClock installed{clock};
    int calls = 0;

    // The callback captures the fixture. The streams are locals of the test bodies, so they end
    // before `calls` does.
    std::unique_ptr<FileEventStream> watch(const fs::path& folder)
    {
        return FileEventStream::create(folder, 5.0, [this] { ++calls; });
    }

    // Runs the main queue until everything posted to it so far has run.
    static void drainMainQueue()
    {
        // The marker is posted last and the queue runs in order, so once it has run, a callback
        // that a fired timer posted earlier has run too. The 20 s limit turns a stuck queue into a
        // failure.
        bool reached = false;
        dispatch::Queue::main().post([&reached] { reached = true; });
        ASSERT_TRUE(dispatch::runMainLoopUntil([&reached] { return reached; }, 20s));
    }
};

TEST_F(FileEventStreamTest, ABurstWithinTheLatencyIsOneCall)
{
    auto stream = watch(dir.path());
    ASSERT_NE(stream, nullptr);
    for (int i = 0; i < 20; ++i) writeText(dir.path() / ("file" + std::to_string(i)), "x");
    fs::create_directory(dir.path() / "bundle.corvane");
    writeText(dir.path() / "bundle.corvane" / "config.json", "{}");
    stream->readPendingEventsNow();
    EXPECT_EQ(clock->pendingTimers(), 1u);

    // One second short of the 5 s period, so the batch still waits.
    clock->advance(4s);
    drainMainQueue();
    EXPECT_EQ(calls, 0);
    fs::remove(dir.path() / "file3");
    fs::rename(dir.path() / "file4", dir.path() / "file4.moved");
    stream->readPendingEventsNow();
    // Still one timer: the removal and the rename join the waiting batch. That they don't restart
    // it shows below, where 4 s + 1 s is enough for the call.
    EXPECT_EQ(clock->pendingTimers(), 1u);

    clock->advance(1s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);
    // With no change since the call, time alone must not bring another one.
    clock->advance(30s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);

    // The next change opens the next batch.
    writeText(dir.path() / "file0", "y");
    stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 2);
}

TEST_F(FileEventStreamTest, ChangesDuringThePeriodBelongToItsCallAndOpenNoOtherBatch)
{
    auto stream = watch(dir.path());
    ASSERT_NE(stream, nullptr);
    writeText(dir.path() / "disk.img", "first write");
    stream->readPendingEventsNow();
    ASSERT_EQ(clock->pendingTimers(), 1u);
    // A VM keeps writing while the batch waits, and makes a folder.
    for (int i = 0; i < 200; ++i) writeText(dir.path() / "disk.img", "more");
    std::filesystem::create_directories(dir.path() / "made" / "meanwhile");
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);
    // Reading what is left must not arm a timer: those changes were made before the call and are
    // covered by it.
    stream->readPendingEventsNow();
    EXPECT_EQ(clock->pendingTimers(), 0u);

    // The folder made during the period is watched.
    writeText(dir.path() / "made" / "meanwhile" / "file", "x");
    stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 2);
}

TEST_F(FileEventStreamTest, AChangeDeepBelowTheFolderIsOneCall)
{
    const fs::path deep = dir.path() / "Templates" / "base.corvane" / "snapshots" / "one";
    fs::create_directories(deep);
    writeText(deep / "disk.img", "before");
    auto stream = watch(dir.path());
    ASSERT_NE(stream, nullptr);
    stream->readPendingEventsNow();
    // The tree and its file were there before the stream, so adding watches for them must not look
    // like a change.
    EXPECT_EQ(clock->pendingTimers(), 0u);  // nothing from before the stream

    writeText(deep / "disk.img", "after");
    stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 1);

    // A folder made after the stream is watched too, at any depth.
    const fs::path later = dir.path() / "new.corvane" / "inner";
    // Two folders made in one go, the inner one possibly before the outer has its watch. Both
    // belong to one batch, and the write into `inner` below shows that it got a watch as well.
    fs::create_directories(later);
    stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 2);
    writeText(later / "disk.img", "data");
    stream->readPendingEventsNow();
    clock->advance(5s);
    drainMainQueue();
    EXPECT_EQ(calls, 3);
}

TEST_F(FileEventStreamTest, AChangeInAnyFolderOfTheTreeCountsAndOneBehindALinkDoesNot)
{
    // Folders without subfolders (most bundles), beside ones with them at
    // several depths, an empty one, and a link to a folder elsewhere.
    const fs::path root = dir.path() / "VMs";
    const std::vector<fs::path> folders = {
        root / "leaf.corvane",
        root / "deep.corvane",
        root / "deep.corvane" / "snapshots",
        root / "deep.corvane" / "snapshots" / "one",
        root / "deep.corvane" / "snapshots" / "two",
        root / "deep.corvane" / "snapshots" / "two" / "inner",
        root / "empty",
        root / "holder",
        root / "holder" / "only",
    };
    for (const fs::path& folder : folders) fs::create_directories(folder);
    writeText(root / "leaf.corvane" / "config.json", "{}");
    writeText(root / "deep.corvane" / "config.json", "{}");
    corvane::testing::TempDir elsewhere;
    fs::create_directories(elsewhere.path() / "outside");
    fs::create_directory_symlink(elsewhere.path() / "outside", root / "link");

    auto stream = watch(root);
    ASSERT_NE(stream, nullptr);
    int expected = 0;
    // One change and one full period per folder, so a folder left without a watch shows as a
    // missing call under its own trace: nine folders, nine calls.
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        writeText(folder / "change", "x");
        stream->readPendingEventsNow();
        clock->advance(5s);
        drainMainQueue();
        EXPECT_EQ(calls, ++expected);
    }
    // The link lies in the tree but its target doesn't, so a write there must not even arm a
    // timer.
    writeText(elsewhere.path() / "outside" / "change", "x");
    stream->readPendingEventsNow();
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(FileEventStreamTest, NoCallAfterTeardown)
{
    auto stream = watch(dir.path());
    ASSERT_NE(stream, nullptr);
    writeText(dir.path() / "a", "x");
    stream->readPendingEventsNow();
    ASSERT_EQ(clock->pendingTimers(), 1u);
    stream.reset();
    // Destroying the stream takes its armed timer off the clock, beyond merely silencing the
    // callback.
    EXPECT_EQ(clock->pendingTimers(), 0u);
    clock->advance(10s);
    drainMainQueue();
    EXPECT_EQ(calls, 0);

    // A batch whose timer already handed its call to the main queue.
    stream = watch(dir.path());
    ASSERT_NE(stream, nullptr);
    writeText(dir.path() / "b", "x");
    stream->readPendingEventsNow();
    // The timer fires here, but the main queue isn't drained before the reset, so the callback is
    // still waiting there when the stream goes.
    clock->advance(5s);
    stream.reset();
    writeText(dir.path() / "c", "x");
    drainMainQueue();
    clock->advance(10s);
    drainMainQueue();
    EXPECT_EQ(calls, 0);
}

TEST_F(FileEventStreamTest, AMissingFolderOrAFileGivesNoStream)
{
    EXPECT_EQ(watch(dir.path() / "missing"), nullptr);
    writeText(dir.path() / "plain", "x");
    EXPECT_EQ(watch(dir.path() / "plain"), nullptr);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::platform
