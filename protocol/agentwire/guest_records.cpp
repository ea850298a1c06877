#include "protocol/agentwire/guest_records.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(GuestIPAddressPayload,
    field("address", &GuestIPAddressPayload::address),
    field("prefixLength", &GuestIPAddressPayload::prefixLength))

CORVANE_DEFINE_RECORD(GuestNICPayload,
    field("name", &GuestNICPayload::name),
    field("macAddress", &GuestNICPayload::macAddress),
    field("ipv4", &GuestNICPayload::ipv4),
    field("ipv6", &GuestNICPayload::ipv6),
    field("isUp", &GuestNICPayload::isUp))

CORVANE_DEFINE_RECORD(GuestEnvironmentPayload,
    field("osName", &GuestEnvironmentPayload::osName),
    field("osVersion", &GuestEnvironmentPayload::osVersion),
    field("kernelVersion", &GuestEnvironmentPayload::kernelVersion),
    field("hostname", &GuestEnvironmentPayload::hostname),
    field("nics", &GuestEnvironmentPayload::nics),
    field("userName", &GuestEnvironmentPayload::userName))

CORVANE_DEFINE_RECORD(AgentProvisioningStatus,
    field("state", &AgentProvisioningStatus::state),
    field("detail", &AgentProvisioningStatus::detail),
    field("errors", &AgentProvisioningStatus::errors),
    field("logTail", &AgentProvisioningStatus::logTail))

}  // namespace corvane
