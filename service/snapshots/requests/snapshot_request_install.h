// The snapshot requests in the dispatch table, and the snapshot store and
// save wait the table's snapshot calls use. Both work through the table's
// per-server state: each request and each wait gets the serving server's
// operation updates, runner queries and event publication.
#pragma once

#include <functional>
#include <string>

namespace corvane::service {

class ControlServer;
class DispatchTable;
struct RevertRequestContext;
struct SnapshotRequestContext;
struct SnapshotStoreCalls;

// Collects one VM's unused disk layers (by id text); never throws.
using LayerCollection = std::function<void(ControlServer& server, const std::string& vmID)>;

// Installs takeSnapshot, revertSnapshot, deleteSnapshot and exportSnapshot. `collectLayers`
// runs after a deletion (none: no collection). The table must outlive the
// handlers.
void installSnapshotRequestHandlers(DispatchTable& table, LayerCollection collectLayers);

// The store's capture and the save wait, for ControlStates::useSnapshotStore
// of the same table, which must outlive them.
SnapshotStoreCalls snapshotStoreCallsFor(DispatchTable& table);

// The context of one snapshot request served by `server` through `table`.
SnapshotRequestContext snapshotRequestContextOf(DispatchTable& table, ControlServer& server,
                                                const LayerCollection& collectLayers);

// The context of one revert request served by `server` through `table`:
// its power off, runner expectations and start are the lifecycle requests'.
RevertRequestContext revertRequestContextOf(DispatchTable& table, ControlServer& server);

}  // namespace corvane::service
