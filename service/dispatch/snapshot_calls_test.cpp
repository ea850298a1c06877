/*
 * Drives SnapshotCalls with store functions that are lambdas, so each test sees which arguments
 * reach the store and decides what comes back. The disk snapshot test calls straight through; the
 * save watch test spawns a coroutine on the main queue and runs the main loop from the test body
 * until the watch has reported. The last test ties a watch target's hold to the lifetime of the
 * shared calls object. The fixture only supplies one library item and one runner record as values
 * to pass along.
 */
#include "service/dispatch/snapshot_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

class SnapshotCallsTest : public ::testing::Test {
protected:
    // The record carries the item's ID as text, so both describe one VM. The bundle folder isn't
    // created, and the lambdas never open the socket or signal the process.
    SnapshotCallsTest() {
        item_.config.id = UUID::random();
        item_.config.name = "dev";
        item_.bundle = home_.home() / "VMs/dev.corvane";
        record_.vmID = item_.config.id.string();
        record_.pid = 4242;
        record_.socketPath = "/tmp/r.ctl";
    }

    testing::TempHome home_;
    LibraryItem item_;
    RunnerRecord record_;
};

TEST_F(SnapshotCallsTest, ADiskSnapshotIsTheStoresWithTheIdsCanonicalText) {
    struct Seen {
        std::string bundle, name, notes, id;
        bool memory = false;
    } seen;
    SnapshotStoreCalls store;
    // Captured by reference: setting it later makes the same store fail on its next capture,
    // without building the calls anew.
    std::optional<std::string> failure;
    store.capture = [&](const LibraryItem& item, const std::string& name, const std::string& notes, bool memory,
                        const std::string& id) -> Json {
        seen = {item.bundle.string(), name, notes, id, memory};
        if (failure) throw std::runtime_error(*failure);
        return Json{{"id", id}, {"name", name}};
    };
    const auto calls = std::make_shared<SnapshotCalls>(store);
    // Parsed from lower-case text, so the upper-case ID expected below shows that the call writes
    // the canonical form.
    const UUID id = UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
    const Json snapshot = calls->captureDiskSnapshot(item_, "before update", "notes", true, id);
    EXPECT_EQ(seen.id, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(seen.bundle, item_.bundle.string());
    EXPECT_EQ(seen.name, "before update");
    EXPECT_EQ(seen.notes, "notes");
    EXPECT_TRUE(seen.memory);
    EXPECT_EQ(snapshot, (Json{{"id", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}, {"name", "before update"}}));

    // The store's error passes through unchanged.
    failure = "Couldn't copy disk.img: No space left on device";
    try {
        (void)calls->captureDiskSnapshot(item_, "x", "", false, id);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), failure->c_str());
    }

    // Without a store the call refuses in a sentence of its own.
    const auto none = std::make_shared<SnapshotCalls>(SnapshotStoreCalls{});
    EXPECT_THROW((void)none->captureDiskSnapshot(item_, "x", "", false, id), ServiceError);
}

TEST_F(SnapshotCallsTest, TheSaveWatchRunsDetachedWithoutTheCallersOrigin) {
    std::mutex lock;
    std::optional<UUID> waitedFor;
    std::optional<std::string> vmOfRecord, bundleOfItem;
    // Two layers: the outer optional is empty until the watch has run, the inner one is the origin
    // it saw. A single optional couldn't tell a watch without an origin from one that never
    // started.
    std::optional<std::optional<TaskOrigin>> originSeen;
    std::atomic<bool> release{false}, finished{false};
    ControlServer* serverSeen = nullptr;
    SnapshotStoreCalls store;
    store.waitForSnapshotSaved = [&](SnapshotWatchTarget target, UUID operation, LibraryItem item,
                                     RunnerRecord record) -> asio::awaitable<void> {
        {
            // The guard ends before the co_await below. Held across the wait, it would block the
            // test's own polling of waitedFor.
            const std::lock_guard guard(lock);
            serverSeen = target.server;
            waitedFor = operation;
            vmOfRecord = record.vmID;
            bundleOfItem = item.bundle.string();
            originSeen = currentTaskOrigin.get();
        }
        while (!release) co_await dispatch::sleepFor(10ms);
        finished = true;
    };
    const auto calls = std::make_shared<SnapshotCalls>(store);
    const UUID operation = UUID::random();
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.exitProcess = [](int) {};
    ControlServer server(std::move(seams));

    // Started from inside a CLI request, which returns at once.
    auto request = [&]() -> asio::awaitable<void> {
        calls->startSnapshotSaveWatch(server, operation, item_, record_);
        co_return;
    };
    dispatch::runUntilReady(
        dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::cli, request())), 20s);
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // The watch writes its five values under this same lock, so once waitedFor is seen
            // here the other four are set too.
            const std::lock_guard guard(lock);
            return waitedFor.has_value();
        },
        20s));
    EXPECT_FALSE(finished.load()) << "the caller never waits for the watch";
    {
        const std::lock_guard guard(lock);
        EXPECT_EQ(*waitedFor, operation);
        EXPECT_EQ(vmOfRecord, record_.vmID);
        EXPECT_EQ(bundleOfItem, item_.bundle.string());
        EXPECT_EQ(*originSeen, std::nullopt) << "the request's origin doesn't reach the watch";
        EXPECT_EQ(serverSeen, &server);
    }
    // The watch holds this test's locals by reference, so it has to be let go and seen to finish
    // before they leave scope.
    release = true;
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return finished.load(); }, 20s));
}

// A watch reaches its server only while the server's snapshot calls live:
// once they have gone with the server's handler state, every hold fails.
TEST_F(SnapshotCallsTest, AWatchTargetHoldsOnlyWhileTheCallsLive) {
    auto calls = std::make_shared<SnapshotCalls>(SnapshotStoreCalls{});
    SnapshotWatchTarget target;
    target.alive = std::weak_ptr<SnapshotCalls>(calls);
    {
        // The hold ends with this block, before the reset, so the last check doesn't depend on
        // whether a hold keeps the calls alive.
        const auto held = target.hold();
        EXPECT_NE(held, nullptr);
    }
    calls.reset();
    EXPECT_EQ(target.hold(), nullptr);
}

}  // namespace
}  // namespace corvane::service
