// A start's task in the history while the firmware decides whether the
// guest boots. A machine whose firmware enforces Secure Boot runs before its
// firmware started the guest's boot loader or refused it (a second or two of
// the firmware's work later): the start answers at once, and its task stays
// open until the runner's record says how it went, then ends done, or failed
// with the runner's sentence on why the guest didn't boot.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/records/durable_operation.h"
#include "protocol/records/runner_files_records.h"
#include "service/core/operation_store.h"

namespace corvane::service {

// What an open start's task says while the firmware decides.
inline constexpr std::string_view kStartAwaitingBootDetail = "Waiting for the firmware to start the guest's boot loader";

// The record of a start as the runner's record leaves it: failed with the
// runner's boot note when the firmware refused the loader, open (not
// instantaneous, no completion) while the firmware has yet to decide, else
// as it came (done). `detail` is the state the start reached.
DurableOperationRecord settledStartRecord(DurableOperationRecord record, const std::optional<RunnerRecord>& runner);

// Puts the record of a start, settled by the runner's record as `runner`
// reads it then; read and write are one step against settleStartTasks, so a
// firmware that decides meanwhile is never missed. A store that fails loses
// only the record.
void recordStartTask(OperationStore& store, DurableOperationRecord record,
                     const std::function<std::optional<RunnerRecord>()>& runner);

// Ends the VM's open start tasks once its runner's record (as `runner` reads
// it) says the firmware decided, or once there is no runner (it ended, or
// the VM stopped): failed with the boot note, else done. `vmID` in any case.
void settleStartTasks(OperationStore& store, const std::string& vmID,
                      const std::function<std::optional<RunnerRecord>()>& runner);

}  // namespace corvane::service
