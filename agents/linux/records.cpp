// The session records.
#include "agents/linux/records.h"

#include "base/field_table.h"

namespace corvane::agent {

// session.json comes from the runner; absent and null members read as empty.
CORVANE_DEFINE_RECORD(SessionMount,
    field("tag", &SessionMount::tag).orDefault(""),
    field("path", &SessionMount::path).orDefault(""),
    field("readOnly", &SessionMount::readOnly).orDefault(false))

CORVANE_DEFINE_RECORD(SessionConfig,
    field("mounts", &SessionConfig::mounts).orDefault({}),
    field("rosettaTag", &SessionConfig::rosettaTag).orDefault(""))

}  // namespace corvane::agent
