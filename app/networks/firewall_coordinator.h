// The application's side of the per-network firewall: the statuses the
// service reports (asked, with enforcing, whenever something that affects
// them changed), the subnet and gateway a custom network has now, and the
// last ones seen, kept in the user defaults for the sidebar and for the
// service to take over. Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/library/vm_library.h"

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

// A subnet as CIDR text ("192.168.64.0/24") and its gateway.
struct SubnetPair {
    std::optional<std::string> cidr;
    std::optional<std::string> gateway;
    friend bool operator==(const SubnetPair&, const SubnetPair&) = default;
};

// The user-defaults key the service reads when its own record is missing.
inline constexpr std::string_view kLastKnownSubnetsKey = "networkFirewall.lastKnownSubnets";

// "cidr|gateway" per network, under the network id's upper-case text. Only
// ever added to or replaced, never removed.
class LastKnownSubnetStore {
public:
    explicit LastKnownSubnetStore(platform::UserDefaults& defaults) : defaults_(defaults) {}
    // Writes only when the entry's value changes.
    void remember(const std::string& cidr, const std::optional<std::string>& gateway, const UUID& networkID);
    // None without an entry or with an empty CIDR part.
    std::optional<SubnetPair> lookup(const UUID& networkID) const;

private:
    platform::UserDefaults& defaults_;
};

// The subnet's address with 1 as its last part (192.168.20.0 gives
// 192.168.20.1); none unless it has four parts.
std::optional<std::string> firstHostAddress(std::string_view subnet);

namespace FirewallCoordinator {

// Asks the service for the firewall statuses (45 s with `enforce`, else
// 10 s, and nothing at all without enforcing while no network has its
// firewall on and no status is held) and stores them when they differ.
// Every failure leaves the statuses as they were.
asio::awaitable<void> refreshFirewallStatus(VMLibrary& library, bool enforce);

// The network's fixed subnet, or the one of the host bridge that carries
// its VMs (then a /24 around the bridge's address); both none when neither
// is known.
SubnetPair currentSubnet(const VMLibrary& library, const CustomNetworkConfig& network);
// The first IPv4 address of the port-group bridge that carries one of the
// network's VM adapters; host bridges never count.
std::optional<std::string> liveGateway(const VMLibrary& library, const CustomNetworkConfig& network);
// The current subnet of every custom network that has one, remembered.
void rememberFirewallSubnets(VMLibrary& library);

// Fills the library's firewall seams (the statuses, with and without
// enforcing, and the remembered subnets) for the library `library` gives
// while it gives one.
void install(VMLibrary::Environment& environment, std::function<VMLibrary*()> library);

}  // namespace FirewallCoordinator

}  // namespace corvane::app
