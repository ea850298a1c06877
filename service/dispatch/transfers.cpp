/*
 * Starts a file transfer into a guest through the VM's runner and keeps a stored operation in step
 * with it. The handler resolves the VM and its runner, files a queued record, then sends the
 * command. What comes back moves the record to running or failed, and a failure also goes to the
 * caller as an exception. The same operation id is in the record and in the runner's arguments,
 * which ties the two together. Cancelling shares that id convention but is reduced here to
 * preparing arguments for another forwarder.
 */
#include "service/dispatch/transfers.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

namespace {

// Trailing slashes go first because filename() is empty for a path that ends in one: "/a/docs/"
// gives "docs". A lone "/" is kept by the size check, has no filename and so comes back as "/".
std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

// One change of the stored record; a record that is gone (it may never have
// been written) or a write that fails drops the change.
void changeRecord(OperationUpdates& updates, const UUID& id, const OperationStore::Change& change)
{
    try {
        updates.mutate(id, change);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string transferDetail(const std::vector<std::string>& paths)
{
    if (paths.size() == 1) return lastComponent(paths.front());
    return std::to_string(paths.size()) + " items";
}

// The parameters taken by value live in the coroutine's frame across the co_await. The updates
// object is a reference, so it must outlive the whole transfer request.
asio::awaitable<LifecyclePayload> handleTransferFiles(std::string selector, std::vector<std::string> paths,
                                                      std::optional<std::string> operationID, LibraryScan scan,
                                                      RunnerRegistry registry, OperationUpdates& updates)
{
    const LibraryItem item = resolveScannedVM(selector, scan);
    const std::optional<RunnerRecord> runner = registry.record(item.config.id.string());
    if (!runner) throw ServiceError::notFound(std::string(kVMNotRunningText));

    const UUID id = (operationID ? UUID::parse(*operationID) : std::nullopt).value_or(UUID::random());
    // A copy, since the plain paths are still needed below for the record's detail.
    std::vector<std::string> arguments = paths;
    arguments.push_back("--operation-id");
    arguments.push_back(id.string());

    DurableOperationRecord record;
    record.id = id;
    record.vmID = item.config.id.string();
    record.kind = DurableOperationKind::fileTransfer;
    record.state = DurableOperationState::queued;
    record.title = "Send to \"" + item.config.name + "\"";
    record.detail = transferDetail(paths);
    record.runnerPID = runner->pid;
    record.createdAt = record.updatedAt = Date::now();
    record.origin = TaskOrigin::unknown;
    try {
        updates.update(record);
    } catch (const std::exception&) {
        // The transfer goes on without its record.
    }

    const RunnerClient client(runner->socketPath);
    const double timeout = runnerCommandTimeout("transferFiles");
    std::string command = "transferFiles";
    Json reply;
    // Holds the message beyond the catch block, where the exception itself is gone; the record and
    // the thrown error then carry the same text.
    std::optional<std::string> sendFailure;
    try {
        reply = co_await client.sendAsync(std::move(command), std::move(arguments), timeout);
    } catch (const std::exception& error) {
        sendFailure = error.what();
    }
    if (sendFailure) {
        changeRecord(updates, id, [&](DurableOperationRecord& r) {
            r.state = DurableOperationState::failed;
            r.detail = "Transfer command failed";
            r.errorMessage = *sendFailure;
        });
        throw ServiceError::socket(*sendFailure);
    }

    RunnerEnvelope envelope = decodeRunnerReply(reply);
    // The send worked but the runner said no. Its text is stored when there is one; without it the
    // record gets no message from here, while the caller still gets the fallback sentence.
    if (!envelope.ok) {
        changeRecord(updates, id, [&](DurableOperationRecord& r) {
            r.state = DurableOperationState::failed;
            r.detail = "Transfer failed to start";
            if (envelope.error) r.errorMessage = *envelope.error;
        });
        throw ServiceError::socket(envelope.error.value_or("transferFiles returned an error."));
    }
    changeRecord(updates, id, [](DurableOperationRecord& r) {
        r.state = DurableOperationState::running;
        r.detail = "Transfer in progress";
    });
    LifecyclePayload payload;
    // Read the state before the envelope is moved into the payload below. A result without a
    // state, such as {}, answers "transferring".
    payload.state = runnerReplyState(envelope.result).value_or("transferring");
    payload.runner = runnerRecordPayload(*runner);
    payload.runnerResponse = std::move(envelope);
    co_return payload;
}

CancelTransferForward cancelTransferForward(const std::optional<std::string>& operationID)
{
    CancelTransferForward forward;
    forward.arguments = operationIDArguments(operationID);
    if (operationID) forward.operation = UUID::parse(*operationID);
    return forward;
}

}  // namespace corvane::service
