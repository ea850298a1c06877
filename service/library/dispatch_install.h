// The library's request handlers in the dispatch table. Each request gets a
// context over the serving control server's operation store and install
// check; the table's rows add the events, refreshes and settings records
// around the handlers, so the handlers installed here write none of those.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/date.h"
#include "service/library/cloud_image_pull.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
class RunnerPush;

// Collects one VM's unused disk layers (by id text), synchronously; never throws.
using ParentLayerCollection = std::function<void(ControlServer& server, const std::string& vmID)>;

// Installs createVM, updateConfig, updateConfigMerge, the small
// configuration requests (setUSBPassthroughDevices, attachISO, detachISO,
// setAutoStart, addNIC, removeNIC, discardSavedState), markBootedOnce,
// setIsTemplate, cloneVM, linkedCloneVM, flattenDisk, cloneFromSnapshot,
// addDisk, removeDisk, expandDisk, convertDiskToASIF,
// addPortForward, removePortForward, moveToTrash, exportVM, importVM,
// createMacOSVM and createVMFromCloudImage.
// `runnerPush` hands live settings to running runners (none: the serving
// server's own serial per-VM queues, which the table's other handlers
// share). `collectLayers` gives the VMs a trashed VM was forked from their
// layers back (none: nothing is collected). `cloudImages` pulls, imports
// and places cloud-image templates for createVMFromCloudImage. The table
// must outlive the handlers.
void installLibraryHandlers(DispatchTable& table, std::shared_ptr<RunnerPush> runnerPush = nullptr,
                            ParentLayerCollection collectLayers = {},
                            CloudImageSeams cloudImages = CloudImageSeams::waiting());

// The start-up removal of bundle work folders that a crash or a kill left
// behind, the settling of moves cut short (settleInterruptedMoves) and the
// tidying of forks and flattens cut short (repairInterruptedDiskWork), for
// the serve mode's first start-up step. `startedAt`: when the process
// started, so that nothing this run began counts as left behind. Reads only
// the storage locations whose probe clears them.
void removeStaleWorkFoldersAtStartup(Date startedAt);

}  // namespace corvane::service
