// The handlers of updateNetwork, deleteNetwork and firewallStatus: what a
// change of a custom network may contain, when a network may be deleted, and
// what follows a change (the host's reconcile, a forced firewall pass, the
// task-history record).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/records/durable_operation.h"

namespace corvane::service {

class ServiceFirewall;

// Reply of updateNetwork and deleteNetwork.
struct NetworkMutationPayload {
    std::string state;      // "created", "updated" or "deleted"
    std::string networkID;
    std::string name;
    std::optional<FirewallNetworkStatus> firewall;
    // Of an update: when the change takes effect, one sentence. A network's
    // settings other than its name and firewall are built into its live
    // instance, which its running VMs keep until the last of them lets go.
    std::optional<std::string> takesEffect;

    CORVANE_RECORD(NetworkMutationPayload)
};

// One VM as the deletion check sees it: its name and the configurations
// that may refer to the network (the current one, and the suspended one).
struct NetworkUserCandidate {
    std::string name;
    std::vector<VMConfig> configurations;
};

struct NetworkRequestContext {
    std::shared_ptr<ServiceFirewall> firewall;
    // "reconcile" to the network host, 20 s; failures are the callee's.
    std::function<void()> reconcile;
    // Files a finished task-history record; failures are dropped.
    std::function<void(DurableOperationRecord)> record;
    // Every VM of the library, none when the library can't be scanned.
    std::function<std::optional<std::vector<NetworkUserCandidate>>()> vms;
    // Whether the VM runs now (a live runner); none: no VM counts as running.
    std::function<bool(const UUID& vmID)> vmRunning;
    // Whether a NAT adapter is a port of the Default Corvane Network here
    // (where the network fabric runs); none: it isn't.
    std::function<bool()> natOnDefaultNetwork;

    // The real library scan and store.
    static std::function<std::optional<std::vector<NetworkUserCandidate>>()> libraryVMs();
};

// The change step of updateNetwork: applies `patch` to the network `id`
// names (a new one without id) in `networks` and answers the stored network.
CustomNetworkConfig applyNetworkChange(std::vector<CustomNetworkConfig>& networks, const std::optional<std::string>& id,
                                       const Json& patch);
// The change step of deleteNetwork.
CustomNetworkConfig deleteNetworkConfig(std::vector<CustomNetworkConfig>& networks, const UUID& network,
                                        const std::string& idText);

NetworkMutationPayload handleUpdateNetwork(const NetworkRequestContext& context, const std::optional<std::string>& id,
                                           const std::string& patchJSON);
NetworkMutationPayload handleDeleteNetwork(const NetworkRequestContext& context, const std::string& id);
std::vector<FirewallNetworkStatus> handleFirewallStatus(const NetworkRequestContext& context, bool enforce);

// The name without leading and trailing blanks (spaces, tabs and the other
// space separators; line breaks stay).
std::string trimmedName(const std::string& name);

}  // namespace corvane::service
