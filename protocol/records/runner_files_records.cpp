/*
 * Ties the runner's registry record and its start failure record to their JSON keys, one table
 * serving both writing and reading.
 */
#include "protocol/records/runner_files_records.h"

#include "base/field_table.h"

namespace corvane {

// A changed key string no longer matches files already on disk.
CORVANE_DEFINE_RECORD(RunnerRecord,
    field("vmID", &RunnerRecord::vmID),
    field("pid", &RunnerRecord::pid),
    field("socketPath", &RunnerRecord::socketPath),
    field("startedAt", &RunnerRecord::startedAt),
    field("version", &RunnerRecord::version),
    field("networkNote", &RunnerRecord::networkNote),
    field("bootNote", &RunnerRecord::bootNote),
    field("bootPending", &RunnerRecord::bootPending))

CORVANE_DEFINE_RECORD(RunnerStartFailure,
    field("at", &RunnerStartFailure::at),
    field("message", &RunnerStartFailure::message))

}  // namespace corvane
