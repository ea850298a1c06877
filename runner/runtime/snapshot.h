// One snapshot of a VM: the content of its meta.json, which the runner
// writes and the service and the application read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "models/config/vm_config.h"

namespace corvane::runtime {

struct Snapshot {
    UUID id;  // also the name of its folder snapshots/<ID>
    UUID vmID;
    std::string name;
    std::string notes;  // always written, empty when none
    // Read leniently: a date text, else seconds since 2001 as a number,
    // else the time of reading, so an old or damaged date never hides the
    // snapshot.
    Date createdAt;
    bool includesMemoryState = false;
    std::uint64_t sizeBytes = 0;  // allocated bytes of the snapshot's files
    std::optional<std::uint64_t> privateSizeBytes;  // the runner never sets it
    // A configuration that does not read is dropped; the snapshot still reads.
    std::optional<VMConfig> capturedConfig;

    CORVANE_RECORD(Snapshot)
};

// meta.json as stored: pretty-printed, keys sorted.
std::string writeSnapshotMetaJSON(const Snapshot& snapshot);
// Throws DecodingError for bytes that are not a snapshot record.
Snapshot readSnapshotMetaJSON(std::string_view bytes);

}  // namespace corvane::runtime
