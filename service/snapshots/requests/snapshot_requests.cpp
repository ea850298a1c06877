#include "service/snapshots/requests/snapshot_requests.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/foundation/error.h"
#include "service/core/orphan_sweep.h"
#include "service/core/reply_payloads.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/snapshot_listing.h"
#include "service/snapshots/requests/quiet_record_writes.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using State = DurableOperationState;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

DurableOperationRecord snapshotStartRecord(const UUID& operationID, const VMItem& vm, const std::string& title,
                                           const std::string& mode) {
    DurableOperationRecord record;
    record.id = operationID;
    record.vmID = vm.config.id.string();
    record.kind = DurableOperationKind::snapshot;
    record.state = State::running;
    record.title = title;
    record.detail = "Snapshot in progress";
    record.mode = mode;
    record.createdAt = record.updatedAt = Date::now();
    record.origin = TaskOrigin::unknown;
    record.isInstantaneous = false;
    return record;
}

asio::awaitable<SnapshotMutationPayload> captureInService(const SnapshotRequestContext& context,
                                                          const requests::TakeSnapshot& arguments, const VMItem& vm,
                                                          const UUID& operationID) {
    // The record says what a disk snapshot is whatever was asked: without a
    // runner there is no running memory to save, only a saved session the
    // capture may copy.
    putRecordQuietly(context.updates, snapshotStartRecord(operationID, vm, "Create disk snapshot", "diskOnly"));
    if (!context.captureDiskSnapshot)
        throw ServiceError::usage(
            "This build of Corvane's background service can't take snapshots yet. Update Corvane, then try again.");
    const bool withMemory = arguments.mode == SnapshotCaptureMode::diskAndMemory;
    std::optional<ServiceSnapshot> snapshot;
    std::exception_ptr failure;
    try {
        auto capture = context.captureDiskSnapshot;
        auto work = [capture, vm, arguments, withMemory, operationID] {
            return capture(vm, arguments.name, arguments.notes, withMemory, operationID);
        };
        snapshot = co_await offPool(std::move(work));
    } catch (const std::exception& error) {
        const std::string text = platform::describeError(error);
        changeRecordQuietly(context.updates, operationID, [&text](DurableOperationRecord& record) {
            record.state = State::failed;
            record.detail = "Snapshot failed";
            record.errorMessage = text;
        });
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);

    const std::string snapshotID = snapshot->id;
    changeRecordQuietly(context.updates, operationID, [&snapshotID](DurableOperationRecord& record) {
        record.state = State::completed;
        record.detail = "Snapshot created";
        record.resultID = snapshotID;
        record.fractionCompleted = 1.0;
    });
    SnapshotMutationPayload payload;
    payload.state = "snapshotted";
    payload.operationID = operationID.string();
    payload.snapshotID = snapshot->id;
    payload.snapshot = snapshotReplySummary(*snapshot);
    co_return payload;
}

asio::awaitable<SnapshotMutationPayload> takeInRunner(const SnapshotRequestContext& context,
                                                      const requests::TakeSnapshot& arguments, const VMItem& vm,
                                                      const UUID& operationID, const RunnerRecord& runner) {
    const bool live = arguments.mode == SnapshotCaptureMode::diskAndMemory;
    const std::string mode = live ? "diskAndMemory" : "diskOnly";
    DurableOperationRecord start =
        snapshotStartRecord(operationID, vm, live ? "Create live snapshot" : "Create disk snapshot", mode);
    start.runnerPID = runner.pid;
    putRecordQuietly(context.updates, std::move(start));

    const std::string operationText = operationID.string();
    Json reply;
    std::optional<std::string> exchangeFailure;
    try {
        // Named, not braced inside the co_await: GCC 12 can't keep an
        // initializer list's array in a coroutine's frame.
        std::vector<std::string> runnerArguments{arguments.name, arguments.notes, "--mode",
                                                 mode,           "--operation-id", operationText};
        reply = co_await RunnerClient(runner.socketPath)
                    .sendAsync("takeSnapshot", std::move(runnerArguments), kTakeSnapshotRunnerTimeoutSeconds);
        if (!reply.is_object()) exchangeFailure = "The runner's reply wasn't a JSON object.";
    } catch (const std::exception& error) {
        exchangeFailure = platform::describeError(error);
    }

    if (exchangeFailure) {
        // The runner may still be writing the snapshot: the operation stays
        // open and the save wait finishes it.
        changeRecordQuietly(context.updates, operationID, [](DurableOperationRecord& record) {
            record.detail = "Still saving; taking longer than usual";
        });
        if (context.startSaveWait) context.startSaveWait(operationID, vm, runner);
        throw ServiceError::socket("The snapshot of " + quoted(vm.config.name) + " hasn't finished yet (" +
                                   *exchangeFailure + "). It carries on in the background; Tasks shows when it's done.");
    }

    const RunnerEnvelope envelope = decodeRunnerReply(reply);
    if (!envelope.ok) {
        const std::string refusal = envelope.error.value_or("Snapshot failed.");
        const bool cancelled = lowercased(refusal).find("cancel") != std::string::npos;
        changeRecordQuietly(context.updates, operationID, [&](DurableOperationRecord& record) {
            record.state = cancelled ? State::cancelled : State::failed;
            record.detail = refusal;
            if (!cancelled) record.errorMessage = refusal;
        });
        throw ServiceError::socket(refusal);
    }

    const auto resultIt = reply.find("result");
    const Json result = resultIt != reply.end() && resultIt->is_object() ? *resultIt : Json::object();
    SnapshotMutationPayload payload;
    const auto stateIt = result.find("state");
    payload.state = stateIt != result.end() && stateIt->is_string() ? stateIt->get<std::string>() : "snapshotted";
    payload.operationID = operationText;
    std::string snapshotID = operationText;
    if (const auto snapshotIt = result.find("snapshot"); snapshotIt != result.end() && snapshotIt->is_object()) {
        if (const auto idIt = snapshotIt->find("id"); idIt != snapshotIt->end() && idIt->is_string())
            snapshotID = idIt->get<std::string>();
        payload.snapshot = snapshotSummaryPayload(*snapshotIt, [] { return formatISO8601Fractional(Date::now()); });
    }
    payload.snapshotID = snapshotID;
    payload.runner = runnerRecordPayload(runner);
    payload.runnerResponse = envelope;
    changeRecordQuietly(context.updates, operationID, [&snapshotID](DurableOperationRecord& record) {
        record.state = State::completed;
        record.detail = "Snapshot created";
        record.resultID = snapshotID;
        record.fractionCompleted = 1.0;
    });
    co_return payload;
}

// A runner in these states is on its way out (or can't answer): it gets a
// moment to end before the service decides who writes the snapshot.
bool isLeaving(const std::string& state) {
    return state == "stopped" || state == "stopping" || state == "error" || state == "unresponsive";
}

}  // namespace

SnapshotSummaryPayload snapshotReplySummary(const ServiceSnapshot& snapshot) {
    SnapshotSummaryPayload summary = snapshotSummaryOf(snapshot);
    summary.capturedConfig.reset();
    return summary;
}

asio::awaitable<SnapshotMutationPayload> handleTakeSnapshot(SnapshotRequestContext context,
                                                            requests::TakeSnapshot arguments) {
    const VMItem vm = context.library.resolve(arguments.selector);
    const UUID operationID =
        (arguments.operationID ? UUID::parse(*arguments.operationID) : std::nullopt).value_or(UUID::random());
    const std::string vmID = vm.config.id.string();

    std::optional<RunnerRecord> runner = context.library.liveRunner ? context.library.liveRunner(vmID) : std::nullopt;
    if (runner) {
        const auto ask = context.runnerState;
        const RunnerRecord asked = *runner;
        std::string state = "running";
        auto work = [ask, asked] { return ask(asked); };
        if (ask) state = co_await offPool(std::move(work));
        if (isLeaving(state)) {
            if (context.waitForExit)
                (void)co_await context.waitForExit(runner->pid, kStoppingRunnerExitWaitSeconds);
            else
                (void)co_await waitForProcessExit(runner->pid, kStoppingRunnerExitWaitSeconds);
            runner = context.library.liveRunner(vmID);
        }
    }
    if (!runner) co_return co_await captureInService(context, arguments, vm, operationID);
    co_return co_await takeInRunner(context, arguments, vm, operationID, *runner);
}

VMMutationPayload handleDeleteSnapshot(const SnapshotRequestContext& context,
                                       const requests::DeleteSnapshot& arguments) {
    const VMItem vm = context.library.resolve(arguments.selector);
    const std::vector<ServiceSnapshot> snapshots = context.store.list(vm.bundleURL, true);
    const ServiceSnapshot snapshot = ServiceSnapshotStore::select(arguments.snapshotID, snapshots, vm.config.name);
    context.store.deleteSnapshot(snapshot.id, vm.bundleURL);

    const std::string vmID = vm.config.id.string();
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = vmID;
    record.kind = DurableOperationKind::snapshotDelete;
    record.state = State::completed;
    record.title = "Deleted snapshot " + quoted(snapshot.name);
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = context.library.origin();
    record.vmName = vm.config.name;
    record.isInstantaneous = true;
    putRecordQuietly(context.updates, std::move(record));

    // A layer only this snapshot still read can go now.
    if (context.collectUnusedLayers) {
        try {
            context.collectUnusedLayers(vmID);
        } catch (const std::exception&) {
        }
    }

    VMMutationPayload payload;
    payload.state = "deleted";
    payload.vmID = vmID;
    return payload;
}

fs::path snapshotPackagePath(const fs::path& destination, const std::string& vmName,
                             const std::string& snapshotName) {
    const std::string base = sanitizedFileName(vmName + "-" + snapshotName);
    const auto taken = [](const fs::path& path) {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(path, ignored));
    };
    fs::path package = destination / (base + ".corvane-snapshot");
    for (int number = 2; taken(package); ++number)
        package = destination / (base + "-" + std::to_string(number) + ".corvane-snapshot");
    return package;
}

SnapshotMutationPayload handleExportSnapshot(const SnapshotRequestContext& context,
                                             const requests::ExportSnapshot& arguments) {
    const VMItem vm = context.library.resolve(arguments.selector);
    const std::vector<ServiceSnapshot> snapshots = context.store.list(vm.bundleURL, true);
    const ServiceSnapshot snapshot = ServiceSnapshotStore::select(arguments.snapshotID, snapshots, vm.config.name);
    const fs::path package = snapshotPackagePath(fs::path(arguments.destinationFolder), vm.config.name, snapshot.name);
    const std::string packageName = package.filename().string();

    DurableOperationRecord record =
        runningTaskRecord(vm, DurableOperationKind::exportVM,
                          "Export snapshot " + quoted(snapshot.name) + " of " + quoted(vm.config.name), packageName,
                          context.library.origin());
    const UUID operationID = record.id;
    putRecordQuietly(context.updates, std::move(record));

    try {
        context.store.exportPackage(snapshot.id, vm.bundleURL, package);
    } catch (const std::exception& error) {
        const std::string text = platform::describeError(error);
        changeRecordQuietly(context.updates, operationID, [&text](DurableOperationRecord& failed) {
            failed.state = State::failed;
            failed.errorMessage = text;
        });
        throw;
    }
    changeRecordQuietly(context.updates, operationID, [&packageName](DurableOperationRecord& done) {
        done.state = State::completed;
        done.detail = packageName;
        done.fractionCompleted = 1.0;
    });

    SnapshotMutationPayload payload;
    payload.state = "exported";
    payload.snapshotID = snapshot.id;
    payload.snapshot = snapshotReplySummary(snapshot);
    payload.path = package.string();
    return payload;
}

}  // namespace corvane::service
