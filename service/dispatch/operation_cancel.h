// The cancel request for the operations this library runs itself: a macOS
// installation. Other operations are cancelled by the snapshot and
// operations handlers, which land separately.
#pragma once

#include <optional>
#include <string>

#include "protocol/payloads/runner_payloads.h"

namespace corvane::service {

class MacOSInstaller;
class OperationStore;
class OperationUpdates;

// cancelOperation (operationID) of an install task that names a VM: marks it
// "cancelling" ("Cancellation requested"), ends the worker, marks the record
// and the task cancelled, and answers the state "cancelled". None when the id
// names no stored install task of a VM.
std::optional<LifecyclePayload> cancelInstallOperation(OperationStore& store, OperationUpdates& updates,
                                                       MacOSInstaller& installer, const std::string& operationID);

}  // namespace corvane::service
