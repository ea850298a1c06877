// The library model's own sources only: the client of the service it holds
// and what the service's replies last said, kept out of vm_library.h so
// that the library's users don't compile the client and the payloads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "base/uuid.h"
#include "models/config/config_mutation_impact.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

struct VMLibrary::ServiceState {
    CorvaneServiceStatus serviceStatus_;
    CorvaneServiceClient client_;
    std::map<UUID, VMGuestNetworkPayload> guestNetworks_;
    std::optional<ConfigMutationImpact> lastConfigMutationImpact_;
    std::map<UUID, FirewallNetworkStatus> firewallStatuses_;
    std::optional<CloudImagesPayload> cloudImages_;
};

// Stores a field and notifies its observers when the value changed.
template <class T>
void VMLibrary::assign(T& stored, T value, Field field)
{
    if (stored == value) return;
    stored = std::move(value);
    observers_.notify(field);
}

struct VMLibrary::ActionReply {
    std::optional<CorvaneResponse> response;  // an ok reply
    std::optional<std::string> failure;       // the message otherwise
};

}  // namespace corvane::app
