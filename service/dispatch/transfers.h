// Sending files from the Mac into a running guest. The VM's runner copies
// them; the service files each transfer as a durable "fileTransfer"
// operation before handing it over, records whether it started, and the
// runner's transferProgress events carry it to its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "protocol/payloads/runner_payloads.h"
#include "service/core/library_scan.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

// The record's detail: the one path's last component, else "<n> items".
std::string transferDetail(const std::vector<std::string>& paths);

// transferFiles for the VM the selector names. Without a runner: ServiceError
// notFound "VM is not running under CorvaneService." and no record. The
// operation id is the request's when it is a UUID text, else a new one; the
// runner gets the paths, then "--operation-id" and that id. The record goes
// queued, then running ("Transfer in progress") or failed ("Transfer command
// failed" with the send error, "Transfer failed to start" with the runner's
// error), and a failure is the request's ServiceError socket. A record that
// can't be written or found never changes the request's outcome.
asio::awaitable<LifecyclePayload> handleTransferFiles(std::string selector, std::vector<std::string> paths,
                                                      std::optional<std::string> operationID, LibraryScan scan,
                                                      RunnerRegistry registry, OperationUpdates& updates);

// What cancelTransfer hands to the runner forwarding of the dispatcher
// (command "cancelTransfer", a running runner required): the arguments
// ("--operation-id" and the id as given, none for an absent or empty id)
// and the operation to mark cancelling, then cancelled (the id when it is a
// UUID text).
struct CancelTransferForward {
    std::vector<std::string> arguments;
    std::optional<UUID> operation;
};
CancelTransferForward cancelTransferForward(const std::optional<std::string>& operationID);

}  // namespace corvane::service
