#include "agents/linux/records.h"

#include "base/field_table.h"

namespace corvane::agent {

CORVANE_DEFINE_RECORD(VersionPayload,
    field("agent", &VersionPayload::agent),
    field("protocolVersion", &VersionPayload::protocolVersion),
    field("build", &VersionPayload::build),
    field("capabilities", &VersionPayload::capabilities))

CORVANE_DEFINE_RECORD(AddressEntry,
    field("address", &AddressEntry::address),
    field("prefixLength", &AddressEntry::prefixLength))

CORVANE_DEFINE_RECORD(NICEntry,
    field("name", &NICEntry::name),
    field("macAddress", &NICEntry::macAddress),
    field("ipv4", &NICEntry::ipv4),
    field("ipv6", &NICEntry::ipv6),
    field("isUp", &NICEntry::isUp))

CORVANE_DEFINE_RECORD(EnvironmentPayload,
    field("osName", &EnvironmentPayload::osName),
    field("osVersion", &EnvironmentPayload::osVersion),
    field("kernelVersion", &EnvironmentPayload::kernelVersion),
    field("hostname", &EnvironmentPayload::hostname),
    field("nics", &EnvironmentPayload::nics))

CORVANE_DEFINE_RECORD(TrimResult,
    field("mount", &TrimResult::mount),
    field("trimmedBytes", &TrimResult::trimmedBytes),
    field("error", &TrimResult::error))

CORVANE_DEFINE_RECORD(ClockRequest, field("unixTime", &ClockRequest::unixTime))

CORVANE_DEFINE_RECORD(ClockResponse,
    field("skewSeconds", &ClockResponse::skewSeconds),
    field("adjusted", &ClockResponse::adjusted),
    field("reason", &ClockResponse::reason))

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
