// What is known about a running guest's operating system and interfaces:
// the reply of guestInfo.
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

// Reply of guestInfo.
struct VMGuestNetworkPayload {
    std::string vmID;
    std::string vmName;
    std::string state;
    bool live = false;  // true exactly when state is "running"
    std::optional<bool> toolsConnected;
    std::optional<GuestEnvironmentPayload> environment;
    std::vector<GuestNICPayload> nics;
    std::optional<std::string> agentBuild;
    std::optional<bool> agentOutdated;

    CORVANE_RECORD(VMGuestNetworkPayload)
};

}  // namespace corvane
