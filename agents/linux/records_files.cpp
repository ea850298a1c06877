// The file, port, provisioning and session records (see records.cpp).
#include "agents/linux/records.h"

#include "base/field_table.h"

namespace corvane::agent {

// Ties each struct field to its JSON member name, one table for each record. The file, upload,
// port and provisioning tables give no fallback for their members, while SessionMount and
// SessionConfig give one for each, so an empty object decodes to a session with no mounts and an
// empty rosettaTag. A name changed here changes the JSON that the other side must write or read.
CORVANE_DEFINE_RECORD(QueuedFile,
    field("path", &QueuedFile::path),
    field("name", &QueuedFile::name),
    field("size", &QueuedFile::size))

CORVANE_DEFINE_RECORD(UploadReceipt,
    field("path", &UploadReceipt::path),
    field("size", &UploadReceipt::size))

CORVANE_DEFINE_RECORD(ListeningPort,
    field("port", &ListeningPort::port),
    field("address", &ListeningPort::address),
    field("process", &ListeningPort::process),
    field("protocol", &ListeningPort::protocol))

CORVANE_DEFINE_RECORD(Provisioning,
    field("state", &Provisioning::state),
    field("detail", &Provisioning::detail),
    field("errors", &Provisioning::errors),
    field("logTail", &Provisioning::logTail))

// session.json comes from the runner; absent and null members read as empty.
CORVANE_DEFINE_RECORD(SessionMount,
    field("tag", &SessionMount::tag).orDefault(""),
    field("path", &SessionMount::path).orDefault(""),
    field("readOnly", &SessionMount::readOnly).orDefault(false))

CORVANE_DEFINE_RECORD(SessionConfig,
    field("mounts", &SessionConfig::mounts).orDefault({}),
    field("rosettaTag", &SessionConfig::rosettaTag).orDefault(""))

}  // namespace corvane::agent
