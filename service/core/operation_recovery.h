// Settling the durable operations that a stopped service left live: each
// queued, running or cancelling record is given the outcome that tells the
// user what became of its work (found finished, taken over from a runner
// that outlived the service, handed to a follow-up, started again, or
// failed because of the restart).
//
// Everything the recovery asks of the library, the snapshot store, the
// runners and the download and installation follow-ups goes through
// `RecoverySeams`, so each answer can be given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records/durable_operation.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationStore;
class EventFanout;

// The download an interrupted image pull was doing.
struct InterruptedDownload {
    enum class Kind { installerFromCatalogue, installerReference, cloudImage };
    Kind kind = Kind::cloudImage;
    std::string name;                       // the installer's name, or the image's catalogue id or address
    std::optional<std::string> locationID;  // cloud images only
};

// "installer <name>", or "image <source>" with " in location <id>" when
// the image has a storage location.
std::string interruptedDownloadDescription(const InterruptedDownload& download);

// What became of a revert the restart interrupted.
enum class RevertOutcome { completed, undone, incomplete };

class RecoverySeams {
public:
    virtual ~RecoverySeams() = default;
    // The bundle of the VM with this id; none when the library can't be
    // scanned or holds no such VM.
    virtual std::optional<std::filesystem::path> findVM(const std::string& vmID) = 0;
    virtual std::optional<RevertOutcome> interruptedRevertOutcome(const std::filesystem::path& bundle) = 0;
    // Whether the VM lists a snapshot with this id, ignoring case.
    virtual bool hasSnapshot(const std::string& snapshotID, const std::filesystem::path& bundle) = 0;
    virtual std::optional<RunnerRecord> liveRunner(const std::string& vmID) = 0;
    // The runner's reply to a command, as JSON text; none when it can't be
    // reached or doesn't answer in time.
    virtual std::optional<std::string> sendToRunner(const RunnerRecord& runner, const std::string& command,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::duration<double> timeout) = 0;
    virtual std::optional<InterruptedDownload> interruptedDownload(const DurableOperationRecord& record) = 0;
    // Starts the download again after `delay`, without waiting for it.
    virtual void scheduleResumeImagePull(InterruptedDownload download, DurableOperationRecord listed,
                                         std::chrono::duration<double> delay) = 0;
    virtual void resumeInstallFollowing(const DurableOperationRecord& record, const std::string& vmID) = 0;
    virtual void followSnapshotSave(const UUID& operationID, const std::filesystem::path& bundle,
                                    const RunnerRecord& runner) = 0;
    // One line of the service log under "[Service]".
    virtual void logServiceLine(const std::string& line) = 0;
};

inline constexpr std::chrono::duration<double> kRunnerStatusTimeout{5.0};
inline constexpr std::chrono::duration<double> kDownloadResumeDelay{3.0};

// Settles every live record of `store` once, newest `updatedAt` first.
// A record whose sequence is above `startSequence` (the store's first
// sequence number of this start) was made by a request served since this
// start, not interrupted by the restart, and is left alone. Never fails.
void recoverDurableOperations(OperationStore& store, std::uint64_t startSequence, RecoverySeams& seams);

// The store's change callback: each saved record becomes one
// "activityChanged" event of the fan-out, when there is one yet.
void publishOperationChange(EventFanout* fanout, const DurableOperationRecord& record);

}  // namespace corvane::service
