// Stands in for the vmnet framework: shared (NAT) and host-only networks
// that several processes can share.
//
// Every network is a record in one machine-wide registry folder under the
// system root (var/run/corvane-vmnet): its id, generation, mode, subnet,
// configuration and the processes that hold it. A process holds a network
// while it has a Network object for it, created here or joined from a
// serialization. A network lives while a live process holds it; when every
// holder has died the record stays as an orphaned reservation (its subnet
// stays taken, it can still be joined from its serialization) until a
// process that joined it releases it. A removed record is a network that
// went away: the devices attached to it hear of it at once.
//
// Every call answers a status; 1000 is success. Tests choose the statuses of
// any call (vmnet_testing below, or var/db/corvane-vz/vmnet.json for runs
// started from outside).
//
// All functions may be called from any thread; they block for at most the
// time of a few small file operations under the registry's lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/vmnet/xpc_object.h"

namespace corvane::vmnet {

using Status = std::uint32_t;
inline constexpr Status kSuccess = 1000;
inline constexpr Status kFailure = 1001;             // also: a subnet already reserved
inline constexpr Status kMemoryFailure = 1002;
inline constexpr Status kInvalidArgument = 1003;
inline constexpr Status kSetupIncomplete = 1004;
inline constexpr Status kInvalidAccess = 1005;
inline constexpr Status kPacketTooBig = 1006;
inline constexpr Status kBufferExhausted = 1007;
inline constexpr Status kTooManyPackets = 1008;
inline constexpr Status kSharingServiceBusy = 1009;
inline constexpr Status kNotAuthorized = 1010;

enum class Mode : std::uint32_t { hostOnly = 1000, shared = 1001 };

struct PortForwardingRule {
    std::uint8_t protocol = 6;         // 6 TCP, 17 UDP
    std::uint8_t addressFamily = AF_INET;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    in_addr internalAddress{};
};

struct DHCPReservation {
    std::array<std::uint8_t, 6> etherAddress{};
    in_addr address{};
};

// A network configuration: records what its setters were given. Each setter
// answers a status (an injected one, else 1000 for a value it accepts).
class NetworkConfiguration {
public:
    Mode mode() const { return mode_; }

    Status setExternalInterface(std::string name);
    Status disableNat44();
    Status disableNat66();
    Status disableDHCP();
    Status disableDNSProxy();
    Status disableRouterAdvertisement();
    // Refuses (1003) a mask other than a contiguous one.
    Status setIPv4Subnet(in_addr subnet, in_addr mask);
    Status setIPv6Prefix(in6_addr prefix, std::uint8_t length);
    Status setMTU(std::uint32_t mtu);
    Status addPortForwardingRule(const PortForwardingRule& rule);
    Status addDHCPReservation(const DHCPReservation& reservation);
    // Keeps the network's VM ports from reaching each other (each still
    // reaches the gateway and, by the mode, the outside).
    Status enablePortIsolation();

    // What was recorded.
    const std::optional<std::string>& externalInterface() const { return externalInterface_; }
    bool nat44Disabled() const { return nat44Disabled_; }
    bool nat66Disabled() const { return nat66Disabled_; }
    bool dhcpDisabled() const { return dhcpDisabled_; }
    bool dnsProxyDisabled() const { return dnsProxyDisabled_; }
    bool routerAdvertisementDisabled() const { return routerAdvertisementDisabled_; }
    bool portIsolation() const { return portIsolation_; }
    const std::optional<std::pair<in_addr, in_addr>>& ipv4Subnet() const { return ipv4Subnet_; }
    const std::optional<std::pair<in6_addr, std::uint8_t>>& ipv6Prefix() const { return ipv6Prefix_; }
    const std::optional<std::uint32_t>& mtu() const { return mtu_; }
    const std::vector<PortForwardingRule>& portForwardingRules() const { return portForwardingRules_; }
    const std::vector<DHCPReservation>& dhcpReservations() const { return dhcpReservations_; }

    explicit NetworkConfiguration(Mode mode) : mode_(mode) {}

private:
    Mode mode_;
    std::optional<std::string> externalInterface_;
    bool nat44Disabled_ = false, nat66Disabled_ = false, dhcpDisabled_ = false;
    bool dnsProxyDisabled_ = false, routerAdvertisementDisabled_ = false, portIsolation_ = false;
    std::optional<std::pair<in_addr, in_addr>> ipv4Subnet_;
    std::optional<std::pair<in6_addr, std::uint8_t>> ipv6Prefix_;
    std::optional<std::uint32_t> mtu_;
    std::vector<PortForwardingRule> portForwardingRules_;
    std::vector<DHCPReservation> dhcpReservations_;
};

// vmnet_network_configuration_create: a configuration, or none with a status.
std::shared_ptr<NetworkConfiguration> networkConfigurationCreate(Mode mode, Status* status);

// A VM port's tap on a network's bridge, handed over by the fabric's daemon.
// The port (and the kernel's tap device) goes when this is dropped.
class PortTap {
public:
    virtual ~PortTap() = default;
    // The tap's descriptor (close-on-exec, owned here; a child gets it only
    // where the caller passes it on): IFF_TAP | IFF_NO_PI | IFF_VNET_HDR.
    virtual int fd() const = 0;
    // The kernel's name of the tap ("vmtap100p0" and so on).
    virtual const std::string& name() const = 0;
    // The bridge it is on ("bridge100").
    virtual const std::string& bridge() const = 0;
};

struct PortTapOpening {
    std::shared_ptr<PortTap> tap;  // none when the network has no fabric here
    std::string reason;            // why none: one sentence, for the log
};

// Whether this process's networks carry packets (the fabric's daemon can run
// and the kernel's networking may be touched here), and if not, why not, in
// one sentence. Decided once per process.
bool fabricAvailable();
const std::string& fabricUnavailableReason();

// A VM port bridged to a host interface (the Virtualization framework's
// bridged attachment, which has no vmnet network): a tap on a bridge the
// fabric's daemon makes to hold that interface, or that interface itself
// when it is a bridge already. A VLAN the network preferences configure is
// made on its parent for as long as a port bridges to it, so the port's
// frames leave the parent with its tag. The port goes when the tap is
// dropped. Without a fabric, or where the daemon refuses (an interface
// carrying the machine's own addresses, one of the fabric's own), no tap and
// the reason.
PortTapOpening openBridgedPortTap(const std::string& interface, const std::string& mac);

// This process's hold on a network. Dropping the last reference releases it
// (vmnet's release): when no live holder is left and this was the last
// holder, the record and its subnet are freed.
class Network {
public:
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // The record's id and generation (UUID text, upper case).
    const std::string& id() const;
    const std::string& generation() const;
    Mode mode() const;

    // Whether the record still exists (false once the network went away).
    bool isAlive() const;

    // Notes a VM port with that MAC address on this process's hold of the
    // network, so the host's interface listing can show it; gone with the
    // hold. Throws a file error when the registry can't be written.
    void attachPort(const std::string& mac);

    // Opens the tap of a VM port with MAC address `mac` ("5e:00:00:00:00:07")
    // on this network's bridge, made by the network fabric's daemon: the
    // descriptor is what qemu takes as `-netdev tap,fd=N`. The port lasts
    // while the returned tap lives (and, for the daemon, while this process
    // does: its end frees the tap). Where the network has no fabric (no
    // daemon can run here, or it refused), no tap and the reason, one
    // sentence; the caller falls back to user networking.
    PortTapOpening openPortTap(const std::string& mac);

    // Calls `handler` on `queue` once, as soon as the network goes
    // away (its record removed, by this or another process). A handler added
    // after it went away is called at once (posted). The returned token
    // withdraws the handler when it is dropped.
    std::shared_ptr<void> onDisconnect(dispatch::Queue queue, std::function<void()> handler);

    struct Impl;
    explicit Network(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// vmnet_network_create: a new record holding the whole configuration. A
// host-only network with a subnet reserves exactly that /24 (1001 while a
// live or orphaned record holds it); any other gets the first free
// 192.168.N.0/24 from N = 64.
std::shared_ptr<Network> networkCreate(const NetworkConfiguration& configuration, Status* status);

// vmnet_network_copy_serialization: a dictionary of data values naming the
// record (the profile's "serialization" key may make it a data object or a
// dictionary holding one non-data value). None with a status on failure.
std::optional<XPCObject> networkCopySerialization(const Network& network, Status* status);

// vmnet_network_create_with_serialization: joins the record the
// serialization names, live or orphaned, from any process. None (status
// 1001) when the record is gone or the serialization names none.
std::shared_ptr<Network> networkCreateWithSerialization(const XPCObject& serialization, Status* status);

// vmnet_network_get_ipv4_subnet: the record's subnet and mask (zeros when the
// profile's "unknownSubnet" is set).
void networkGetIPv4Subnet(const Network& network, in_addr* subnet, in_addr* mask);

// vmnet_interface_start_with_network, enough for the network host: starts an
// interface on `network`; `completion` runs on `queue` with the status and
// the interface's parameters.
struct InterfaceParameters {
    std::optional<std::array<std::uint8_t, 6>> macAddress;  // with allocateMACAddress
    std::uint32_t mtu = 1500;
    std::uint32_t maximumPacketSize = 1514;
};
void interfaceStartWithNetwork(const std::shared_ptr<Network>& network, bool allocateMACAddress,
                               dispatch::Queue queue,
                               std::function<void(Status, InterfaceParameters)> completion);

// The registry folder: <system root>/var/run/corvane-vmnet.
std::filesystem::path registryFolder();

// For the network host and diagnostics: a record as the registry holds it.
struct NetworkRecord {
    std::string id;
    std::string generation;
    Mode mode = Mode::shared;
    in_addr subnet{};
    in_addr mask{};
    std::vector<int> holderPIDs;  // live and dead, as recorded
    bool orphaned = false;        // no recorded holder is alive
    std::vector<std::string> portMACs;  // the VM ports live holders attached
};
std::vector<NetworkRecord> registryRecords();

// Removes a record whatever holds it (the network host deleting a network,
// or a test): every attached device hears the network went away.
void removeNetwork(const std::string& id);

// A serialization the product keeps (in its networks' settings) and the
// process that published it there.
struct SavedSerialization {
    std::string bytes;                 // the stored form (serialized_form.h)
    std::optional<int> publisherPID;
};

// Frees this user's records that nothing can join again: no live process
// holds them (their holders all died, `kill -9` included) and no saved
// serialization whose publisher still runs names them (id and generation).
// Such a record would otherwise keep its subnet, and count among the user's
// networks at the fabric, for good. Records of a live holder, of other
// users, and those a live publisher's saved serialization names stay; a
// holder's or publisher's pid another process took since keeps a record
// (the registry records no start times). Done under this user's registry
// lock. Answers the ids freed; throws a lock error when the registry can't
// be locked.
std::vector<std::string> releaseUnjoinableNetworks(const std::vector<SavedSerialization>& saved);

namespace testing {
// The next statuses of the call `name` ("network_create",
// "network_configuration_set_ipv4_subnet", ... : the vmnet function name
// without "vmnet_"), one per call, before the call's own rules apply.
void setStatuses(const std::string& name, std::vector<Status> statuses);
// How networkCopySerialization answers: "dictionary" (default), "data" or "unsupported".
void setSerializationForm(std::string form);
void setUnknownSubnet(bool unknown);
// Clears the hooks above and forgets vmnet.json's lists; the file is read
// again at the next call.
void reset();
}  // namespace testing

}  // namespace corvane::vmnet
