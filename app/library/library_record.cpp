// The record's field table on its own: its coding templates are the heaviest
// part of the library model to compile.
#include "app/library/library_record.h"

#include "base/field_table.h"

namespace corvane::app {

using fields::field;

CORVANE_DEFINE_RECORD(LibraryRecord,
    field("config", &LibraryRecord::config),
    field("state", &LibraryRecord::state),
    field("snapshots", &LibraryRecord::snapshots),
    field("runnerPID", &LibraryRecord::runnerPID),
    field("runnerStartedAt", &LibraryRecord::runnerStartedAt),
    field("runnerVersion", &LibraryRecord::runnerVersion),
    field("bundlePath", &LibraryRecord::bundlePath),
    field("provisioning", &LibraryRecord::provisioning),
    field("autoForwards", &LibraryRecord::autoForwards),
    field("restoreFailure", &LibraryRecord::restoreFailure),
    field("diskLayers", &LibraryRecord::diskLayers),
    field("reclaimableLayerBytes", &LibraryRecord::reclaimableLayerBytes))

}  // namespace corvane::app
