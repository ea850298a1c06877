#include "service/dispatch/snapshot_calls.h"

#include <nlohmann/json.hpp>

#include "platform/dispatch/task.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace {

// The watch of one live snapshot; holds the owner weakly, so a dropped
// owner ends it before the wait begins.
asio::awaitable<void> watchSnapshotSave(
    SnapshotWatchTarget target,
    std::function<asio::awaitable<void>(SnapshotWatchTarget, UUID, LibraryItem, RunnerRecord)> wait,
    UUID operationID, LibraryItem item, RunnerRecord record) {
    if (!target.hold() || !wait) co_return;
    try {
        co_await wait(std::move(target), operationID, std::move(item), std::move(record));
    } catch (const std::exception&) {
        // The wait reports its own outcome; nobody awaits this task.
    }
}

}  // namespace

SnapshotCalls::SnapshotCalls(SnapshotStoreCalls store) : store_(std::move(store)) {}

Json SnapshotCalls::captureDiskSnapshot(const LibraryItem& item, const std::string& name, const std::string& notes,
                                        bool includesMemoryState, const UUID& snapshotID) const {
    if (!store_.capture)
        throw ServiceError::usage(
            "This build of Corvane's background service can't take snapshots yet. Update Corvane, then try again.");
    return store_.capture(item, name, notes, includesMemoryState, snapshotID.string());
}

void SnapshotCalls::startSnapshotSaveWatch(ControlServer& server, const UUID& operationID, const LibraryItem& item,
                                           const RunnerRecord& record) {
    SnapshotWatchTarget target;
    target.server = &server;
    target.alive = weak_from_this();
    auto wait = store_.waitForSnapshotSaved;
    // Started from plain queue work, not from the calling task, so that the
    // watch carries none of the caller's task-local values.
    dispatch::Queue::global().post([target, wait, operationID, item, record] {
        auto body = watchSnapshotSave(target, wait, operationID, item, record);
        (void)dispatch::spawn(dispatch::Queue::global(), std::move(body));
    });
}

}  // namespace corvane::service
