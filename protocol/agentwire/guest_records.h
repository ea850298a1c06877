// The records of a guest agent's replies that the service and the
// application show as they are: the guest's environment with its
// interfaces and addresses, and the first-boot provisioning state that push
// messages carry. Both agents write them and the runner reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

// One address of an interface.
struct GuestIPAddressPayload {
    std::string address;
    std::optional<std::int64_t> prefixLength;

    CORVANE_RECORD(GuestIPAddressPayload)
};

// One network interface, as the guest reports it or as the service makes it
// from the VM's configuration.
struct GuestNICPayload {
    std::string name;
    std::optional<std::string> macAddress;
    std::vector<GuestIPAddressPayload> ipv4;
    std::vector<GuestIPAddressPayload> ipv6;
    std::optional<bool> isUp;

    // The hardware address when known, else the name.
    const std::string& id() const { return macAddress ? *macAddress : name; }

    CORVANE_RECORD(GuestNICPayload)
};

// Facts about the guest, as the guest agent's environment reply gives them.
struct GuestEnvironmentPayload {
    std::string osName;
    std::string osVersion;
    std::optional<std::string> kernelVersion;
    std::optional<std::string> hostname;
    std::vector<GuestNICPayload> nics;
    std::optional<std::string> userName;

    CORVANE_RECORD(GuestEnvironmentPayload)
};

// The guest's first-boot provisioning state as the guest agent reports it
// ("absent", "running", "done", "error" or "disabled" from the Linux agent).
struct AgentProvisioningStatus {
    std::string state;
    std::optional<std::string> detail;
    std::optional<std::vector<std::string>> errors;
    std::optional<std::string> logTail;

    CORVANE_RECORD(AgentProvisioningStatus)
};

}  // namespace corvane
