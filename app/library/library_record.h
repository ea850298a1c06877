// One VM or template of the library as the service last listed it: what a
// row, a card or a page reads of a VM without the library model around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/library/library_types.h"
#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "protocol/agentwire/guest_records.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"

namespace corvane::app {

struct LibraryRecord {
    VMConfig config;
    runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
    std::vector<runtime::Snapshot> snapshots;
    std::optional<std::int64_t> runnerPID;
    std::optional<Date> runnerStartedAt;
    std::optional<std::string> runnerVersion;
    std::optional<std::string> bundlePath;
    std::optional<AgentProvisioningStatus> provisioning;
    std::vector<AutoPortForward> autoForwards;
    std::optional<RestoreFailurePayload> restoreFailure;
    std::optional<std::int64_t> diskLayers;
    std::optional<std::uint64_t> reclaimableLayerBytes;

    // Defined in the record's source: a record is copied by most views, and
    // its configuration's copies and moves are seconds of code each would
    // otherwise generate for itself.
    LibraryRecord();
    LibraryRecord(const LibraryRecord&);
    LibraryRecord(LibraryRecord&&) noexcept;
    LibraryRecord& operator=(const LibraryRecord&);
    LibraryRecord& operator=(LibraryRecord&&) noexcept;
    ~LibraryRecord();

    const UUID& id() const { return config.id; }
    CORVANE_RECORD(LibraryRecord)
};

// A runner's start as the service writes it (ISO 8601, with or without
// fractional seconds); none for a text that is neither.
std::optional<Date> runnerStartDate(const std::optional<std::string>& text);

}  // namespace corvane::app
