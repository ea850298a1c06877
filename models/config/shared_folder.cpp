/*
 * Ties the five SharedFolder members to the key names under which the record macro's field table
 * lists them.
 */
#include "models/config/shared_folder.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(SharedFolder,
    field("id", &SharedFolder::id),
    field("tag", &SharedFolder::tag),
    field("hostPath", &SharedFolder::hostPath),
    field("readOnly", &SharedFolder::readOnly),
    field("guestPath", &SharedFolder::guestPath))

}  // namespace corvane
