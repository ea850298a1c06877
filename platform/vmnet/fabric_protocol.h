// The network fabric's daemon and its clients speak one small protocol over
// the daemon's Unix socket: one request per line, a JSON object read through
// the coding layer's field table, answered by one reply line. A port's reply
// carries the tap's descriptor beside it (SCM_RIGHTS), and that connection
// then stays open as the port's life: its end frees the tap.
//
// Requests:
//   {"request": "network", "network": <id>, "generation": <generation>}
//       makes (or finds) the network's bridge, table and DHCP server;
//       answers {"ok": true, "bridge": "bridge100"}.
//   {"request": "port", "network": ..., "generation": ..., "mac": "5e:00:00:00:00:07"}
//       makes a tap on the network's bridge; answers
//       {"ok": true, "bridge": ..., "tap": "vmtap100p0"} with its descriptor.
//   {"request": "adopt", "network": ..., "generation": ..., "tap": "vmtap100p0"}
//       after a daemon's restart, makes a port of a tap it took over (one no
//       connection holds) held by this connection again; answers like "port"
//       without a descriptor (the holder has its own). A bridged port's tap
//       is named with "interface" in place of the network and generation.
//   {"request": "bridged", "interface": "eth1", "mac": "5e:00:00:00:00:07"}
//       a VM port bridged to a host interface (or to a VLAN the network
//       preferences configure): a tap on a bridge holding that interface;
//       answers like "port", with its descriptor.
//   {"request": "status"}
//       answers {"ok": true, "networks": [{"network", "bridge", "taps"}...]}.
// A refusal is {"ok": false, "error": "<one sentence>"}; nothing changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane::vmnet::fabric {

// A request line longer than this is refused before any of it is read as JSON.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// A reply line (the status of every network) may be longer.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct Request {
    std::string request;
    std::optional<std::string> network;
    std::optional<std::string> generation;
    std::optional<std::string> mac;
    std::optional<std::string> tap;
    std::optional<std::string> interface;
    CORVANE_RECORD(Request)
};

struct NetworkState {
    std::string network;
    std::string bridge;
    std::vector<std::string> taps;
    CORVANE_RECORD(NetworkState)
};

struct Reply {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> bridge;
    std::optional<std::string> tap;
    std::optional<std::vector<NetworkState>> networks;
    CORVANE_RECORD(Reply)
};

// What a request line says, checked: the kind is one of the four, ids are
// UUIDs (a bridged port names no network), a MAC address is six hex pairs (normalised to lower case). None and
// the reason (one sentence) for anything else.
struct ParsedRequest {
    enum class Kind { network, port, adopt, status, bridged };
    Kind kind = Kind::status;
    std::string network;
    std::string generation;
    std::string mac;
    std::string tap;        // adopt: a name of the fabric's ("vmtap…", under 16 bytes)
    std::string interface;  // bridged, and adopt of a bridged port: an interface name (no option, no path, under 16 bytes)
};
struct RequestReading {
    std::optional<ParsedRequest> request;
    std::string error;
};
RequestReading readRequest(std::string_view line);

std::string encodeRequest(const Request& request);
std::string encodeReply(const Reply& reply);
// None for a line that is no reply.
std::optional<Reply> decodeReply(std::string_view line);

// A name `ip` takes as an interface's: letters, digits, '.', '_' and '-',
// not starting with '-', under 16 bytes.
bool plausibleInterfaceName(std::string_view name);

// "5e:0:0:0:0:7" or "5E:00:00:00:00:07" as "5e:00:00:00:00:07"; none when not
// a MAC address.
std::optional<std::string> normalizedMAC(std::string_view text);

// What the fabric makes of a network, read from its record in the registry.
struct PlannedForward {
    std::uint8_t protocol = 6;  // 6 TCP, 17 UDP
    std::uint16_t externalPort = 0;
    std::uint16_t internalPort = 0;
    std::string internalAddress;
    bool operator==(const PlannedForward&) const = default;
};
struct PlannedReservation {
    std::string mac;  // normalised
    std::string address;
    bool operator==(const PlannedReservation&) const = default;
};
struct NetworkPlan {
    std::string id;
    std::string generation;
    bool hostOnly = false;
    std::string subnet;  // "192.168.64.0"
    std::string mask;    // "255.255.255.0"
    bool nat44Disabled = false;
    bool dhcpDisabled = false;
    bool isolation = false;
    std::optional<std::string> externalInterface;
    std::optional<std::uint32_t> mtu;
    std::vector<PlannedForward> forwards;
    std::vector<PlannedReservation> reservations;
    bool operator==(const NetworkPlan&) const = default;
};
// The record's plan and who may use it: the pids of its holders (live or
// not) and the user that owns the record's file. None when there is no such
// record, or it doesn't read.
struct PlannedNetwork {
    NetworkPlan plan;
    std::vector<int> holderPIDs;
    uid_t owner = 0;
};
std::optional<PlannedNetwork> plannedNetwork(const std::string& id);

// ----- What one user may hold ----------------------------------------------

// The fabric serves every user of the machine from one range of automatic
// subnets (192.168.64.0/24 to 192.168.255.0/24) and one daemon, so no user
// other than root may hold more than this many networks' records (each a
// subnet, and when served a bridge, tables and a DHCP server): beyond it the
// daemon makes none of theirs it doesn't serve already, and the user's
// records it doesn't serve or keep stop holding their subnets against other
// users' new networks. Root's are root's choice.
inline constexpr std::size_t kMaxNetworksPerUser = 16;
// A user's network is a /24 at most, so that one record can't hold many
// automatic subnets at once.
inline constexpr int kWidestUserPrefix = 24;

// The registry's records (regular "<uuid>.json" files) by the user owning
// each file.
std::map<uid_t, std::size_t> recordsByOwner();
// The networks the daemon serves or keeps dormant, by its state file; none
// unless that file and its folder are root's and no one else may write them.
std::set<std::string> networksTheDaemonKeeps();
// Whether another user's record holds its subnet against the networks
// `asker` makes: a record of the asker's own or of root always does;
// another user's only while it is a /24 at most and its owner holds no
// more than kMaxNetworksPerUser records, or the daemon serves or keeps it.
bool holdsSubnetAgainst(uid_t asker, uid_t owner, std::size_t ownerRecords, int prefixLength, bool keptByDaemon);

// The daemon's folder, <system root>/var/run/corvane-vmnetd, and its socket.
std::filesystem::path daemonFolder();
std::filesystem::path socketPath();

// The label the daemon is registered under with the launch-daemon facility.
inline constexpr std::string_view kDaemonLabel = "com.halvorn.corvane.vmnetd";
// Its program in the tool table.
inline constexpr std::string_view kDaemonTool = "/usr/libexec/vmnetd";

// Whether this process may touch the kernel's networking: only where the
// system root is the real "/" (an installed system) or the process runs in
// a network namespace other than the machine's own (init's). A test, whose
// system root is a temporary folder, thereby can't make a bridge, tap or
// table in the machine's namespace, whatever it runs. None when it may, else
// why not (one sentence).
//
// The machine's namespace is read at /proc/1/ns/net; where that is denied
// (a confined machine), the environment variable below may name its inode
// number (set by a test before it makes a namespace of its own).
std::optional<std::string> kernelNetworkingRefusal();
inline constexpr std::string_view kMachineNamespaceVariable = "CORVANE_MACHINE_NET_NAMESPACE";

}  // namespace corvane::vmnet::fabric
