// The second half of moving a VM into another storage location: whether
// the move may go ahead (free space, a running VM on a cold move, the login
// session a warm move needs), the "migrate" task the user sees, the move
// itself and the record's outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "service/core/library_item.h"

namespace corvane {
struct StorageLocationRegistry;
}

namespace corvane::service {

class OperationUpdates;

struct VMMoveRequest {
    LibraryItem vm;
    std::filesystem::path destination;  // the storage location's folder (the record names it)
    bool warm = false;
    // The destination's free capacity and the bundle's size, when the
    // volume reports a capacity.
    std::optional<std::int64_t> availableBytes;
    std::optional<std::int64_t> bundleBytes;
};

struct VMMoveContext {
    OperationUpdates* updates = nullptr;
    // Whether a live runner serves the VM (RunnerRegistry when empty).
    std::function<bool(const std::string& vmID)> isRunning;
    // None when this user's session is on the screen and unlocked, else
    // why not (checkConsoleSession when empty).
    std::function<std::optional<std::string>()> consoleSession;
    // Moves the bundle and answers the reply's payload as JSON.
    std::function<asio::awaitable<Json>(const VMMoveRequest&)> moveBundle;
};

// The folder the bundle goes into: the location's folder, or its
// "Templates" folder for a template.
std::filesystem::path moveDestinationFolder(const VMMoveRequest& request);

// Refuses (ServiceError usage) a move that can't go ahead, leaving no
// record; otherwise files the "migrate" record, moves, and closes the
// record with the outcome. Answers the mover's payload or throws its error.
asio::awaitable<Json> admitAndMoveVM(const VMMoveContext& context, VMMoveRequest request);

// What migrateVM reaches before the admission.
struct VMMigrateContext {
    VMMoveContext move;  // an empty moveBundle: this build can't move bundles
    LibraryScan scan;
    // The storage locations (StorageLocationStore::loadRegistry when empty).
    std::function<StorageLocationRegistry()> locations;
    // The free capacity of the volume holding a folder, none when unknown
    // (availableCapacityForImportantUsage when empty).
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> availableCapacity;
};

// The sum of the sizes of the regular files below the folder (links are not
// followed). Blocking; throws the file system's error.
std::int64_t bundleSizeBytes(const std::filesystem::path& bundle);

// migrateVM (vmID, destinationLocationID, warm): resolves the VM, refuses an
// unknown destination ("Unknown destination storage location."), answers
// "migrated" with the bundle as it is when it already lies in that location
// (no record), creates the destination folder, measures the bundle on the
// blocking queue when the destination reports its free space, then admits
// and moves as admitAndMoveVM. Without a bundle mover it answers the "not
// available yet" failure before anything else.
asio::awaitable<Json> handleMigrateVM(const VMMigrateContext& context, std::string vmID,
                                      std::string destinationLocationID, bool warm);

}  // namespace corvane::service
