// What the fabric's daemon makes in the kernel for one vmnet network: a
// Linux bridge with the gateway's address, its nftables tables, a DHCP
// server (dnsmasq, DHCP only) and one tap per VM port; and the texts these
// are made from, which tests read without touching any kernel.
//
// Everything here runs `ip` and `nft` (iproute2, nftables) or the tun
// device's ioctl in the caller's network namespace; the daemon calls it
// only where fabric::kernelNetworkingRefusal() allows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/fabric_protocol.h"

namespace corvane::vmnetd {

using vmnet::fabric::NetworkPlan;

// A network's number (100, 101, ...) names its bridge, tables and files.
std::string bridgeName(int number);
std::string tableName(int number);
std::string tapName(int number, int port);
// Every tap and bridge of a fabric's carries this alias prefix, whichever
// system root's daemon made it.
inline constexpr std::string_view kAliasPrefix = "corvane-vmnet:";
// This daemon's own carry ownAliasPrefix(): the prefix and a tag of the
// system root it serves (eight hex digits of a hash of its real path) and
// ':', and its tables that as their comment; so a sweep removes only what
// a daemon of the same system root left, and a second Corvane (or a test's
// root) in the same network namespace never touches another's fabric.
std::string ownerTag();
std::string ownAliasPrefix();
inline constexpr std::string_view kTapPrefix = "vmtap";
// Whether a link carries an alias in the form daemons gave before aliases
// carried a tag, exactly: a network's bridge ("corvane-vmnet:<id>"), a
// port's tap ("corvane-vmnet:bridge<N>"), a bridged ports' bridge
// ("corvane-vmnet:bridged:<interface>") or a VLAN ("corvane-vmnet:vlan").
// No daemon makes those now, so whatever carries one is a leftover.
bool hasUntaggedAlias(const std::string& name, const std::string& alias, const std::string& kind);
inline constexpr std::string_view kTablePrefix = "corvane_vmnet_";

// The gateway (the subnet's first address), the pool (the subnet less the
// gateway and broadcast address) and the prefix length of a plan.
struct Addressing {
    std::string gateway;
    std::string firstPooled;
    std::string lastPooled;
    int prefixLength = 24;
};
std::optional<Addressing> addressing(const NetworkPlan& plan);

// The nftables script that replaces the network's tables as one transaction:
// table ip <name> (masquerade for a shared network unless NAT44 is disabled,
// DNAT for each port forward, no way out of a host-only network) and, for
// port isolation, table bridge <name> dropping frames between its taps.
std::string rulesetText(const NetworkPlan& plan, int number);
// The script that removes both tables (either may be missing).
std::string rulesetRemovalText(int number);

// The files of a network's DHCP server, in the registry's "dhcp" folder.
struct DHCPFiles {
    std::filesystem::path leases;
    std::filesystem::path pid;
    std::filesystem::path log;
};
DHCPFiles dhcpFiles(int number);
std::filesystem::path dhcpFolder();
// dnsmasq's arguments: DHCP only (no DNS: port 0), bound to the bridge, the
// pool and the reservations, its own lease and pid files, no configuration
// file of the machine's.
std::vector<std::string> dnsmasqArguments(const NetworkPlan& plan, int number);
// A DHCP server's log past this at its start is moved to "<log>.1".
inline constexpr std::uintmax_t kMaxDHCPLogBytes = 1 << 20;

// A dnsmasq lease line: "<expiry> <mac> <address> <name or *> <client id or *>".
struct Lease {
    long long expiry = 0;
    std::string mac;
    std::string address;
    std::string name;  // "*" when the guest gave none
};
std::vector<Lease> parseLeases(const std::string& text);
std::string leaseText(const std::vector<Lease>& leases);
// Drops the leases a reservation overrides: another MAC's lease of a
// reserved address and a reserved MAC's lease of another address. So a
// reservation wins over any lease left from before.
std::vector<Lease> withoutOverriddenLeases(std::vector<Lease> leases, const NetworkPlan& plan);
// The leases in the lease file format the Mac's DHCP server writes
// ("{ name= ip_address= hw_address=1,<mac> identifier=1,<mac> lease=0x<expiry> }").
std::string macLeaseText(const std::vector<Lease>& leases);

// What the fabric makes of a record: a host interface is bridged, and a host
// port under 1024 forwarded, only for a network root made, so that a user's
// network can't take over the machine's uplink or a service port such as
// ssh's; what is left out is logged.
// A user's forward reaches only an address of that network, and a user's
// network has at most kMaxUserForwards forwards and kMaxUserReservations
// reservations (a /24 has 253 guests).
inline constexpr std::size_t kMaxUserForwards = 256;
inline constexpr std::size_t kMaxUserReservations = 256;
NetworkPlan effectivePlan(const vmnet::fabric::PlannedNetwork& planned);

// ----- The kernel ----------------------------------------------------------

// What is missing for the fabric here (no /dev/net/tun, no ip, nft or
// dnsmasq, not root), or none.
std::optional<std::string> missingPrerequisite();

// Runs a tool; throws platform::Error with its standard error when it fails.
void runTool(const std::string& program, const std::vector<std::string>& arguments);
void loadRuleset(const std::string& text);

// Makes the bridge (or keeps one of that name), gives it the gateway's
// address, the alias naming the network, the MTU, and brings it up.
void makeBridge(const NetworkPlan& plan, int number);
void removeLink(const std::string& name);
// A tap of that name (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR) put on the bridge
// and up; the descriptor is close-on-exec.
platform::UniqueFd makeTap(const std::string& name, const std::string& bridge, std::optional<std::uint32_t> mtu);
// Adds the host interface to the bridge (a bridged network's uplink).
void attachExternalInterface(const std::string& interface, const std::string& bridge);

// A bridge of the fabric's holding a host interface for bridged VM ports:
// alias bridgedAlias(the interface), up, no address of its own.
std::string bridgedAlias(const std::string& interface);
void makeBridgedBridge(const std::string& bridge, const std::string& interface);
// An 802.1Q VLAN link `name` with `tag` on `parent`, up, with the fabric's
// alias (ownAliasPrefix() + "vlan"), so a sweep finds it.
void makeVLAN(const std::string& name, const std::string& parent, long long tag);
// Whether the interface holds an address of global scope (IPv4 or IPv6):
// the machine's own reach through it, which a bridge would take away.
bool hasGlobalAddress(const std::string& interface);

// The machine's own IPv4 networks a network's subnet must not overlap:
// each address's network and each route's destination (the default route
// aside), with the interface it is on.
struct OwnNetwork {
    std::uint32_t base = 0;  // host order, host bits cleared
    int prefixLength = 32;
    std::string device;
    std::string text() const;  // "10.77.0.0/16"
};
std::vector<OwnNetwork> machineNetworks();
// Whether two networks share an address.
bool overlaps(std::uint32_t baseA, int lengthA, std::uint32_t baseB, int lengthB);
// Whether a program of the machine holds the host port: a listening TCP
// socket (protocol 6) or a bound UDP one (17), on any address, IPv4 or IPv6
// (this namespace's /proc/net tables).
bool hostPortInUse(std::uint8_t protocol, std::uint16_t port);
// The tables' text (/proc/net/tcp and its kin) holds a socket of that port
// in that state (hex, as the tables write it; none: any state).
bool socketTableHolds(const std::string& table, std::uint16_t port, const std::optional<std::string>& state);

struct LinkInfo {
    std::string name;
    std::string alias;
    std::string master;
    std::string kind;
};
std::vector<LinkInfo> listLinks();
std::vector<std::string> listTables();  // "ip corvane_vmnet_100", ...
// Whether the table ("ip corvane_vmnet_100") is this daemon's own: its
// comment names this system root's tag.
bool ownTable(const std::string& table);
// Whether the table is a network's of a daemon from before tables carried a
// comment: "ip corvane_vmnet_<N>" or "bridge corvane_vmnet_<N>" whose
// listing has no comment at all.
bool untaggedTable(const std::string& table);

// Starts the network's dnsmasq (its leases first cleared of what a
// reservation overrides); its pid, or -1 (logged) when it couldn't start.
pid_t startDHCP(const NetworkPlan& plan, int number);
// Ends a dnsmasq of ours: our child, or one a crashed daemon left (its pid
// file's process, when its command line names that pid file).
void stopDHCP(pid_t child, int number);

// Lets the kernel forward between interfaces (shared networks) and route
// loopback sources onto the bridge (port forwards from the host itself).
void enableForwarding(const std::string& bridge);

}  // namespace corvane::vmnetd
