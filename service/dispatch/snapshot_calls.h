// The two calls by which snapshot requests and the recovery after a service
// restart reach the snapshot store and the wait that follows a live
// snapshot: a disk snapshot of a VM's bundle, and a background watch until a
// live snapshot's operation has finished. The store and the wait are given
// to this object, so that it doesn't depend on the code that implements them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "base/uuid.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class ControlServer;

// The server a save watch works for. The watch reaches it only while
// `alive` (the server's snapshot calls) can be locked, and holds that lock
// for one step at a time, never across a sleep: once the server's handler
// state is gone, the watch ends at its next step.
struct SnapshotWatchTarget {
    ControlServer* server = nullptr;
    std::weak_ptr<const void> alive;

    // A hold for one step; null once the server is gone.
    std::shared_ptr<const void> hold() const { return alive.lock(); }
};

struct SnapshotStoreCalls {
    // Writes the snapshot into "snapshots/<id>.tmp" of the bundle, renames it
    // to "snapshots/<id>" and answers the snapshot as its record encodes
    // (the keys of its meta.json); throws the file errors.
    std::function<Json(const LibraryItem& item, const std::string& name, const std::string& notes,
                       bool includesMemoryState, const std::string& snapshotID)>
        capture;
    // Waits (at most an hour) until the live snapshot's operation has
    // finished, then announces the changed snapshot list.
    std::function<asio::awaitable<void>(SnapshotWatchTarget target, UUID operationID, LibraryItem item,
                                        RunnerRecord record)>
        waitForSnapshotSaved;
};

class SnapshotCalls : public std::enable_shared_from_this<SnapshotCalls> {
public:
    explicit SnapshotCalls(SnapshotStoreCalls store);

    // Blocks for the whole copy: callers run it on the blocking queue. The
    // snapshot's id is the identifier's canonical upper-case text. Answers
    // the store's snapshot or throws its error unchanged; without a store,
    // a sentence saying this build can't take snapshots.
    Json captureDiskSnapshot(const LibraryItem& item, const std::string& name, const std::string& notes,
                             bool includesMemoryState, const UUID& snapshotID) const;

    // Returns at once. The wait runs as a task of its own on the pool, without
    // the caller's request origin or other task-local values; it ends by
    // itself, and does nothing once this object is gone. `server` is the
    // server this object belongs to.
    void startSnapshotSaveWatch(ControlServer& server, const UUID& operationID, const LibraryItem& item,
                                const RunnerRecord& record);

private:
    SnapshotStoreCalls store_;
};

}  // namespace corvane::service
