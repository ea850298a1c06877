// The snapshots of a VM as the replies show them: the listSnapshots reply,
// and each snapshot as a JSON object for the library reply. Neither carries
// the stored password of the automatic macOS set-up account that a
// snapshot's captured configuration may still hold.
#pragma once

#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "service/core/library_item.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

// One snapshot as a reply carries it: createdAt as wire date text, the
// private size when it was measured, the captured configuration without the
// set-up password.
SnapshotSummaryPayload snapshotSummaryOf(const ServiceSnapshot& snapshot);

// listSnapshots (selector): the VM's snapshots, newest first, each with its
// private size measured. Throws the scan's and the selector's errors, and
// the error of a snapshot folder that can't be listed.
std::vector<SnapshotSummaryPayload> handleListSnapshots(const std::string& selector, const LibraryScan& scan,
                                                        const ServiceSnapshotStore& store = {});

// The snapshot as its record encodes (the keys of meta.json; privateSizeBytes
// and capturedConfig when present), the set-up password blanked; when that
// can't be made, the six keys id, vmID, name, notes, includesMemoryState and
// sizeBytes. Never fails.
Json snapshotJSONObject(const ServiceSnapshot& snapshot);

// The library reply's snapshot list of a bundle: each snapshot as its JSON
// object, newest first, sizes not measured; empty when the snapshots can't be
// listed.
std::vector<Json> librarySnapshotObjects(const std::filesystem::path& bundle, const ServiceSnapshotStore& store = {});

}  // namespace corvane::service
