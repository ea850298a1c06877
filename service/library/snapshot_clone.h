// A new VM made from one snapshot of an existing VM: the snapshot's copies of
// the disks and platform files, the configuration the snapshot captured, and
// an identity of its own. Only the snapshot's folder and three platform
// files of the source's bundle are read, so the source may be running
// meanwhile; a saved session in the snapshot stays with the source, and the
// new VM starts from the disks like a machine after a power cut.
//
// The new bundle is built in a "<name>.corvane.tmp" work folder and enters
// the library by one rename, so a failure leaves nothing in the library.
#pragma once

#include <optional>
#include <string>

#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// cloneFromSnapshot: state "cloned", the new VM's id and bundle path, and as
// its only warning the notice that a saved session stays with the source
// (none when the snapshot has none). Refuses a source with a layered boot
// disk, a snapshot whose saved settings name a layered boot disk or a disk
// file outside the VM, and a snapshot folder that lacks a disk ("Snapshot is
// missing <file>: <id>"). Clashes with other VMs are fixed in the new VM and
// only logged.
VMMutationPayload handleCloneFromSnapshot(const LibraryContext& context, const std::string& vmID,
                                          const std::string& snapshotID, const std::string& newName,
                                          const std::optional<std::string>& locationID);

}  // namespace corvane::service
