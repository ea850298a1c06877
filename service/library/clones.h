// Copies of a VM or template and the layered disks they can share:
// - a full clone copies the stopped source's bundle into an independent VM
//   or template with its own identity;
// - a linked clone freezes the source's boot disk into a read-only base and
//   gives the source and the clone each a new, empty overlay over it, so no
//   disk data is copied;
// - a flatten writes a VM's whole chain of layers back into one disk.asif
//   of its own bundle.
//
// Every new bundle is built in a "<name>.corvane.tmp" work folder and enters
// the library by one rename. A fork renames the clone in only after the
// source's config.json names its new overlay, so no interruption leaves a
// clone whose base the source still writes. The start-up repairs below tidy
// what an interrupted fork or flatten left in the bundles.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/date.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;
class OperationUpdates;

// cloneVM: state "cloned", the copy's id and bundle path, and the conflict
// fixes as warnings (absent when none). Files a "clone" record that ends
// completed or failed. A failure leaves no bundle and no work folder.
VMMutationPayload handleCloneVM(const LibraryContext& context, const std::string& sourceID,
                                const std::string& newName, const std::optional<std::string>& locationID,
                                bool asVM, const std::optional<std::string>& iconName);

// linkedCloneVM: state "linkedCloned", the clone's id and bundle path, and
// the conflict fixes as warnings (absent when none). Refuses a source whose
// boot disk isn't ASIF, a running source and one with a saved session, in
// that order. A failure leaves the source as it was and no clone.
VMMutationPayload handleLinkedCloneVM(const LibraryContext& context, const std::string& sourceID,
                                      const std::string& newName, const std::optional<std::string>& locationID);

// flattenDisk: state "flattened" and the VM's id. The "diskFlatten" record
// shows the copy's progress through `updates` (none: no progress, records
// filed through the context) and ends completed only once the new disk is in
// place and config.json says so.
VMMutationPayload handleFlattenDisk(const LibraryContext& context, const std::string& vmID,
                                    const std::shared_ptr<OperationUpdates>& updates);

// Tidies the bundles after an interrupted fork or flatten, only when every
// storage location could be read: a ".disk-before-flatten.asif" goes back
// to disk.asif while config.json still names layers, else it goes; ".flat-"
// and ".flattening-" files go; an overlay file, or a layered VM's disk.asif,
// that neither its own stack, another VM's stack nor its snapshots read
// goes. Only what was last changed at or before `startedAt` (when this run
// began) counts as cut short: a fork or flatten of this run is left alone.
// Logs what it did; never throws.
void repairInterruptedDiskWork(const LibraryContext& context, Date startedAt);

}  // namespace corvane::service
