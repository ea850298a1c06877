#include "agents/linux/records.h"

#include "base/field_table.h"

// The agent's records, in two sources so that neither takes long to build
// (each record instantiates its field table's coding): the status records
// here, the file, port, provisioning and session records in
// records_files.cpp.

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

}  // namespace corvane::agent
