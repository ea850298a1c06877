// Putting a VM bundle back to one of its snapshots, safely against failures
// and crashes. While a revert runs, the bundle holds three entries of its
// own at its top level:
//   .restore-tmp/         copies of the snapshot's files, made before any
//                         file of the bundle changes
//   .restore-aside/       the bundle's own files that the revert replaced or
//                         removed, each under its own name, until the revert
//                         is committed or undone
//   .restore-in-progress  the journal: {"pid", "added", "committed"}
// A bundle a crash left with these is finished (committed journal) or undone
// (anything else) by the next library scan, the next revert of that VM, or
// the restart's question about the interrupted operation.
//
// The functions themselves are members of ServiceSnapshotStore
// (snapshot_store.h); this header holds the values they trade in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "models/disks/disk_layer_stack.h"
#include "service/core/operation_recovery.h"

namespace corvane::service {

// The entries a revert makes in the bundle: the folder it stages the
// snapshot's files in, the folder the files it replaces wait in until the
// commit, and its journal.
inline constexpr std::string_view kRevertStagingName = ".restore-tmp";
inline constexpr std::string_view kRevertAsideName = ".restore-aside";
inline constexpr std::string_view kRevertJournalName = ".restore-in-progress";

// The journal ".restore-in-progress" of a revert. Written compact and
// atomically; "pid" is left out when absent. Reading wants "added" and
// "committed", takes "pid" absent or null, and ignores other keys.
struct RevertJournal {
    std::optional<std::int32_t> pid;  // the service process that runs the revert
    // Names of the bundle files the revert creates where nothing stood; an
    // undo deletes them (only plain file names; anything else is passed over).
    std::vector<std::string> added;
    bool committed = false;  // true once every new file is in place

    CORVANE_RECORD(RevertJournal)
};

// What became of a revert a stop of the service interrupted: the same value
// the recovery of durable operations asks for.
using InterruptedRevertOutcome = RevertOutcome;

// What a revert to one snapshot would bring back, worked out before any file
// changes (see ServiceSnapshotStore::planRevert).
struct RevertPlan {
    std::filesystem::path snapDir;  // snapshots/<id> of the bundle
    // The configuration written back, a JSON object (already carrying the
    // VM's identity when foreignIdentity); null when meta.json holds none.
    std::shared_ptr<const Json> capturedConfig;
    std::optional<DiskLayerStack> capturedStack;  // its bootDiskLayers, decoded
    std::string bootName;                         // the boot disk's file name
    // Its additionalDisks entries, in order, as a JSON array of objects;
    // null when there are none.
    std::shared_ptr<const Json> additionalDisks;
    bool foreignIdentity = false;  // captured from another VM identity

    // bootName, then each additional disk's text fileName, in order.
    std::vector<std::string> diskNames() const;
};

// Progress of a revert: a fraction from 0 to 1 and what is being done.
using RevertProgress = std::function<void(double fraction, const std::string& text)>;

// The cleaning of a configuration that came from another VM identity, in
// place (the import sanitizer; its warnings are not wanted here).
using RevertConfigSanitizer = std::function<void(Json& document)>;

// The bundle key of the process-wide revert registry: the bundle's path made
// absolute with "." and ".." resolved and no trailing separator.
std::string revertBundleKey(const std::filesystem::path& bundle);

// Makes the library scan finish or undo interrupted reverts with
// ServiceSnapshotStore::recoverInterruptedRevert. The service's assembly
// calls it once.
void installInterruptedRevertRecovery();

}  // namespace corvane::service
