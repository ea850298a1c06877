/*
 * Turns a network's plan into kernel state by running ip, nft and dnsmasq, and reads that state
 * back to tell which links, tables and servers belong to this fabric. The first functions only
 * build or parse text: addresses, rulesets, server arguments and leases. The later ones run the
 * tools on that text. What ties them together is the network's number, from which bridge, tap,
 * table and DHCP file names come, and ownerTag, which goes into link aliases and table comments. A
 * step that must succeed throws through runTool, while the listing functions answer a failed run
 * with an empty or partial result.
 */
#include "platform/tools/vmnetd/kernel_fabric.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnetd {

namespace fs = std::filesystem;
using platform::Error;

namespace {

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kNFT = "/usr/sbin/nft";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

std::optional<std::uint32_t> parse(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::string text(std::uint32_t hostOrder)
{
    in_addr address{htonl(hostOrder)};
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, out, sizeof out);
    return out;
}

Error fabricError(std::string description)
{
    return Error("com.halvorn.corvane.vmnetd", 1, std::move(description),
                 {.recoverySuggestion = "Check the fabric daemon's log, then try again."});
}

// 17 is UDP's protocol number; every other value is written as tcp, 6 or not.
std::string protocolName(std::uint8_t protocol) { return protocol == 17 ? "udp" : "tcp"; }

}  // namespace

// Eight hex digits made from the system root's path, so that fabrics with different roots can tell
// their links and tables apart. Resolving the path first gives one tag to a root reached through a
// symlink and directly. The tag stands in aliases and table comments already in the kernel: with
// another hash or path form, makeBridge and ownTable would take the existing ones for foreign.
std::string ownerTag()
{
    std::error_code error;
    fs::path root = fs::weakly_canonical(platform::systemRoot(), error);
    if (error) root = platform::systemRoot();
    // FNV-1a: stable across builds and runs, which is all a tag needs.
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : root.lexically_normal().string()) hash = (hash ^ c) * 1099511628211ull;
    // Folds the upper half of the hash into the lower, so that both count in the 32 bits kept.
    return fmt::format("{:08x}", static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

std::string ownAliasPrefix() { return std::string(kAliasPrefix) + ownerTag() + ":"; }

std::string bridgedAlias(const std::string& interface) { return ownAliasPrefix() + "bridged:" + interface; }

namespace {

// "<prefix><digits>" with nothing else.
bool numbered(std::string_view name, std::string_view prefix)
{
    // At least one digit and at most six, so the number fits an int: "bridge7" passes, "bridge"
    // and "bridge1234567" don't.
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() || name.size() > prefix.size() + 6) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// vmtap<N>p<k>
bool tapNamed(std::string_view name)
{
    // Searched from the end because the prefix holds a p of its own: "vmtap3p12" splits into
    // "vmtap3" and "p12". For "vmtap3" the split falls inside the prefix, and "vmta" then fails.
    const auto p = name.rfind('p');
    return p != std::string_view::npos && numbered(name.substr(0, p), kTapPrefix) && numbered(name.substr(p), "p");
}

}  // namespace

// Recognises links whose alias has the common prefix but no owner tag. Name or kind has to agree
// with the alias as well, so the alias alone isn't enough. A tagged alias goes on with eight hex
// digits and a colon, so its rest can't be "bridge7", "bridged:" with a name, or "vlan".
bool hasUntaggedAlias(const std::string& name, const std::string& alias, const std::string& kind)
{
    const std::string_view a(alias);
    if (a.substr(0, kAliasPrefix.size()) != kAliasPrefix) return false;
    const std::string_view rest = a.substr(kAliasPrefix.size());
    if (kind == "bridge" && numbered(name, "bridge") && UUID::parse(std::string(rest))) return true;
    if (tapNamed(name) && numbered(rest, "bridge")) return true;
    constexpr std::string_view kBridged = "bridged:";
    if (kind == "bridge" && rest.substr(0, kBridged.size()) == kBridged &&
        vmnet::fabric::plausibleInterfaceName(rest.substr(kBridged.size())))
        return true;
    return kind == "vlan" && rest == "vlan";
}

std::string bridgeName(int number) { return "bridge" + std::to_string(number); }
std::string tableName(int number) { return std::string(kTablePrefix) + std::to_string(number); }
std::string tapName(int number, int port) { return fmt::format("{}{}p{}", kTapPrefix, number, port); }

std::optional<Addressing> addressing(const NetworkPlan& plan)
{
    auto subnet = parse(plan.subnet);
    auto mask = parse(plan.mask);
    if (!subnet || !mask) return std::nullopt;
    const std::uint32_t inverted = ~*mask;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // not contiguous
    const int length = 32 - __builtin_popcount(inverted);
    // A network needs room for its gateway and at least one guest.
    if (length > 30) return std::nullopt;
    const std::uint32_t base = *subnet & *mask;
    const std::uint32_t broadcast = base | inverted;
    return Addressing{text(base + 1), text(base + 2), text(broadcast - 1), length};
}

// Builds one nft script that replaces all of the network's rules. Each table is declared, deleted
// and declared again: the first declaration keeps the delete from failing when the table isn't
// there yet, and the delete drops the rules of an earlier load, which would otherwise pile up.
std::string rulesetText(const NetworkPlan& plan, int number)
{
    const auto a = addressing(plan);
    const std::string table = tableName(number);
    const std::string bridge = bridgeName(number);
    // The 24 only keeps the text well formed; makeBridge throws for a plan that yields no
    // addressing.
    const std::string subnet = fmt::format("{}/{}", plan.subnet, a ? a->prefixLength : 24);
    std::string out;
    out += fmt::format("table ip {0}\ndelete table ip {0}\ntable ip {0} {{\n\tcomment \"{1}\"\n", table, ownAliasPrefix());
    out += "\tchain prerouting {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    // Only what is addressed to this machine: traffic it routes between
    // other hosts keeps its destination.
    for (const auto& forward : plan.forwards)
        out += fmt::format("\t\tiifname != \"{}\" fib daddr type local {} dport {} dnat to {}:{}\n", bridge,
                           protocolName(forward.protocol), forward.externalPort, forward.internalAddress, forward.internalPort);
    out += "\t}\n";
    // Connections the host itself opens get their destination rewritten here, so that a forwarded
    // port also answers on the host. The forwards have to match those of the prerouting chain.
    out += "\tchain output {\n\t\ttype nat hook output priority -100; policy accept;\n";
    for (const auto& forward : plan.forwards)
        out += fmt::format("\t\tfib daddr type local {} dport {} dnat to {}:{}\n", protocolName(forward.protocol),
                           forward.externalPort, forward.internalAddress, forward.internalPort);
    out += "\t}\n";
    out += "\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    if (!plan.hostOnly && !plan.nat44Disabled)
        out += fmt::format("\t\tip saddr {0} ip daddr != {0} oifname != \"{1}\" masquerade\n", subnet, bridge);
    // A forward the host itself opened from a loopback address.
    if (!plan.forwards.empty()) out += fmt::format("\t\toifname \"{}\" ip saddr 127.0.0.0/8 masquerade\n", bridge);
    out += "\t}\n";
    out += "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n";
    // The accept has to stand before the drops, because a drop ends the matter. Guest to guest
    // matches neither drop, and traffic between a guest and the host itself doesn't pass the
    // forward hook.
    if (plan.hostOnly) {
        // A forward's connections, both ways (its replies leave through
        // the bridge too); nothing else crosses.
        out += "\t\tct status dnat accept\n";
        out += fmt::format("\t\tiifname \"{0}\" oifname != \"{0}\" drop\n", bridge);
        out += fmt::format("\t\toifname \"{0}\" iifname != \"{0}\" drop\n", bridge);
    }
    out += "\t}\n}\n";
    // Deleted even when the plan has no isolation, so that loading a plan with isolation turned
    // off also removes the table an earlier load made.
    out += fmt::format("table bridge {0}\ndelete table bridge {0}\n", table);
    if (plan.isolation) {
        // For network 3 this is "vmtap3p*", which matches all its ports; the p keeps "vmtap31p0"
        // of network 31 out. Only frames from tap to tap are dropped, so guests still reach the
        // gateway on the bridge itself.
        const std::string taps = fmt::format("{}{}p*", kTapPrefix, number);
        out += fmt::format("table bridge {} {{\n\tcomment \"{}\"\n\tchain forward {{\n\t\ttype filter hook forward priority filter; policy accept;\n"
                           "\t\tiifname \"{}\" oifname \"{}\" drop\n\t}}\n}}\n",
                           table, ownAliasPrefix(), taps, taps);
    }
    return out;
}

// Declares before it deletes, so the removal also succeeds when one or both tables are already
// gone.
std::string rulesetRemovalText(int number)
{
    const std::string table = tableName(number);
    return fmt::format("table ip {0}\ndelete table ip {0}\ntable bridge {0}\ndelete table bridge {0}\n", table);
}

fs::path dhcpFolder() { return vmnet::registryFolder() / "dhcp"; }

DHCPFiles dhcpFiles(int number)
{
    const fs::path folder = dhcpFolder();
    const std::string bridge = bridgeName(number);
    return {folder / (bridge + ".leases"), folder / (bridge + ".pid"), folder / (bridge + ".log")};
}

// The pid file argument has to keep the exact form "--pid-file=" and path, since dnsmasqOfPidFile
// looks for it in the server's command line. Staying in the foreground makes the pid that
// startDHCP returns the server's own, and the empty configuration file keeps the system's dnsmasq
// settings out.
std::vector<std::string> dnsmasqArguments(const NetworkPlan& plan, int number)
{
    const auto a = addressing(plan);
    const DHCPFiles files = dhcpFiles(number);
    std::vector<std::string> args = {
        kDnsmasq,
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        // DHCP only: no DNS socket at all.
        "--port=0",
        "--no-resolv",
        "--no-hosts",
        "--interface=" + bridgeName(number),
        "--bind-interfaces",
        "--dhcp-authoritative",
        "--dhcp-leasefile=" + files.leases.string(),
        "--pid-file=" + files.pid.string(),
        "--log-facility=" + files.log.string(),
        // Not a line for each DHCP message: a guest sending them without
        // end would fill the log's file system (/run is memory). Its
        // warnings and errors are still logged.
        "--quiet-dhcp",
    };
    if (a) {
        args.push_back(fmt::format("--dhcp-range={},{},{},12h", a->firstPooled, a->lastPooled, plan.mask));
        args.push_back("--dhcp-option=option:router," + a->gateway);
    }
    for (const auto& reservation : plan.reservations)
        args.push_back(fmt::format("--dhcp-host={},{}", reservation.mac, reservation.address));
    return args;
}

// Reads dnsmasq's lease file: expiry, MAC, address and name on each line, with the rest of the
// line ignored. A line that is short or has a field that can't be read is skipped, so damage costs
// that lease and not the others.
std::vector<Lease> parseLeases(const std::string& content)
{
    std::vector<Lease> leases;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Lease lease;
        std::string expiry, clientID;
        if (!(fields >> expiry >> lease.mac >> lease.address >> lease.name)) continue;
        auto mac = vmnet::fabric::normalizedMAC(lease.mac);
        if (!mac || !parse(lease.address)) continue;
        try {
            lease.expiry = std::stoll(expiry);
        } catch (const std::exception&) {
            continue;
        }
        // Kept in normal form because withoutOverriddenLeases compares it with a reservation's MAC
        // as plain text.
        lease.mac = *mac;
        leases.push_back(std::move(lease));
    }
    return leases;
}

// Writes back what parseLeases reads. The client identifier isn't kept and becomes "*", dnsmasq's
// mark for none; an empty name becomes "*" too, since the fields are told apart by spaces and a
// missing one would shift the next.
std::string leaseText(const std::vector<Lease>& leases)
{
    std::string out;
    for (const auto& lease : leases)
        out += fmt::format("{} {} {} {} *\n", lease.expiry, lease.mac, lease.address, lease.name.empty() ? "*" : lease.name);
    return out;
}

std::vector<Lease> withoutOverriddenLeases(std::vector<Lease> leases, const NetworkPlan& plan)
{
    std::erase_if(leases, [&](const Lease& lease) {
        for (const auto& reservation : plan.reservations) {
            if (reservation.address == lease.address && reservation.mac != lease.mac) return true;
            if (reservation.mac == lease.mac && reservation.address != lease.address) return true;
        }
        return false;
    });
    return leases;
}

std::string macLeaseText(const std::vector<Lease>& leases)
{
    std::string out;
    for (const auto& lease : leases) {
        // The Mac's server writes each byte without its leading zero.
        std::string mac;
        // Steps over two digits and a colon at a time, so it relies on the normal form parseLeases
        // gives. "02:0a:00:10" becomes "2:a:0:10": just one zero is dropped, so "00" keeps a
        // digit.
        for (std::size_t i = 0; i < lease.mac.size(); i += 3) {
            if (!mac.empty()) mac += ':';
            std::string byte = lease.mac.substr(i, 2);
            mac += byte[0] == '0' ? byte.substr(1) : byte;
        }
        out += "{\n";
        if (!lease.name.empty() && lease.name != "*") out += "\tname=" + lease.name + "\n";
        out += "\tip_address=" + lease.address + "\n";
        out += "\thw_address=1," + mac + "\n";
        out += "\tidentifier=1," + mac + "\n";
        out += fmt::format("\tlease=0x{:x}\n", lease.expiry);
        out += "}\n";
    }
    return out;
}

// Cuts a copy of the plan down to what the record's owner may have; owner 0 is root. An interface
// name that isn't plausible is dropped for root too, while the limits on forwards and reservations
// are for other owners. Each item refused by a rule is logged; the cut to the maximum counts is
// not.
NetworkPlan effectivePlan(const vmnet::fabric::PlannedNetwork& planned)
{
    NetworkPlan plan = planned.plan;
    if (plan.externalInterface && (planned.owner != 0 || !vmnet::fabric::plausibleInterfaceName(*plan.externalInterface))) {
        platform::systemLog("com.halvorn.corvane.vmnetd", "fabric", platform::LogLevel::warning, fmt::format("Network {} names the host interface \"{}\", which only a network root made may hold; it is left out.",
                                                     plan.id, *plan.externalInterface));
        plan.externalInterface.reset();
    }
    if (planned.owner != 0) {
        std::erase_if(plan.forwards, [&](const vmnet::fabric::PlannedForward& forward) {
            if (forward.externalPort >= 1024) return false;
            platform::systemLog("com.halvorn.corvane.vmnetd", "fabric", platform::LogLevel::warning, fmt::format("Network {} forwards the host's port {}, which only a network root made may; it is left out.",
                                                         plan.id, forward.externalPort));
            return true;
        });
        // A user's forward reaches that user's own network's guests, not
        // another user's VM (or any machine the host reaches) through the
        // host's ports.
        const auto subnet = parse(plan.subnet);
        const auto mask = parse(plan.mask);
        std::erase_if(plan.forwards, [&](const vmnet::fabric::PlannedForward& forward) {
            const auto address = parse(forward.internalAddress);
            if (subnet && mask && address && (*address & *mask) == (*subnet & *mask)) return false;
            platform::systemLog("com.halvorn.corvane.vmnetd", "fabric", platform::LogLevel::warning,
                                fmt::format("Network {} forwards the host port {} to {}, which isn't on the network; it is left out.",
                                            plan.id, forward.externalPort, forward.internalAddress));
            return true;
        });
        // As many as a network's guests could use, so that one record can't
        // make the daemon load a ruleset or start a DHCP server without end.
        if (plan.forwards.size() > kMaxUserForwards) plan.forwards.resize(kMaxUserForwards);
        // Both lists lose their end, so the record's first entries stay. The cut comes after the
        // filters, so forwards already left out take none of the places.
        if (plan.reservations.size() > kMaxUserReservations) plan.reservations.resize(kMaxUserReservations);
    }
    return plan;
}


// ----- The kernel ----------------------------------------------------------

std::optional<std::string> missingPrerequisite()
{
    // Stops at the first thing missing and returns the sentence to show for it; nullopt means all
    // of it is there.
    if (::geteuid() != 0) return "The fabric needs root to make bridges and taps.";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "There is no usable /dev/net/tun here, so no tap can be made.";
    for (const char* tool : {kIP, kNFT, kDnsmasq})
        if (::access(tool, X_OK) != 0) return fmt::format("{} isn't installed, so the fabric can't be made.", tool);
    return std::nullopt;
}

// For steps that must succeed: a nonzero status becomes an error with the whole command and the
// tool's own message. Where failure is an answer or doesn't matter, as in listLinks and
// removeLink, runProcess is called directly.
void runTool(const std::string& program, const std::vector<std::string>& arguments)
{
    const platform::ProcessResult result = platform::runProcess(program, arguments);
    if (result.exitStatus != 0) {
        std::string command = program;
        for (const auto& argument : arguments) command += " " + argument;
        std::string detail = result.standardError;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        throw fabricError(fmt::format("\"{}\" failed ({}): {}", command, result.exitStatus, detail));
    }
}

// nft applies a file as one transaction: either all of it takes effect or none, with no moment
// between the delete and the new rules. Every load writes the same file, so loads have to come one
// after another.
void loadRuleset(const std::string& rules)
{
    const fs::path file = vmnet::fabric::daemonFolder() / "ruleset.nft";
    platform::writeFileAtomically(file, rules, 0600);
    runTool(kNFT, {"-f", file.string()});
}

// The -d makes ip report linkinfo, where the kind is found; without it makeBridge would refuse
// even its own bridges. An empty list can also mean that ip failed, so it doesn't prove there are
// no links.
std::vector<LinkInfo> listLinks()
{
    const platform::ProcessResult result = platform::runProcess(kIP, {"-j", "-d", "link", "show"});
    std::vector<LinkInfo> links;
    if (result.exitStatus != 0) return links;
    // With exceptions turned off, broken output gives a discarded value, which the array check
    // then rejects.
    auto document = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (!document.is_array()) return links;
    for (const auto& entry : document) {
        if (!entry.is_object()) continue;
        LinkInfo link;
        link.name = entry.value("ifname", "");
        link.alias = entry.value("ifalias", "");
        link.master = entry.value("master", "");
        if (auto info = entry.find("linkinfo"); info != entry.end() && info->is_object())
            link.kind = info->value("info_kind", "");
        if (!link.name.empty()) links.push_back(std::move(link));
    }
    return links;
}

// nft prints lines such as "table ip name", read here as three words. Entries come out as "ip
// name", the form ownTable and untaggedTable split at the space.
std::vector<std::string> listTables()
{
    const platform::ProcessResult result = platform::runProcess(kNFT, {"list", "tables"});
    std::vector<std::string> tables;
    std::istringstream lines(result.standardOutput);
    std::string word, family, name;
    while (lines >> word >> family >> name)
        if (word == "table") tables.push_back(family + " " + name);
    return tables;
}

std::string OwnNetwork::text() const { return fmt::format("{}/{}", vmnetd::text(base), prefixLength); }

bool overlaps(std::uint32_t baseA, int lengthA, std::uint32_t baseB, int lengthB)
{
    const int shorter = std::min(lengthA, lengthB);
    // Shifting a 32-bit value by 32 is undefined, so length 0 gets its mask separately; it
    // overlaps with everything.
    const std::uint32_t mask = shorter == 0 ? 0 : ~std::uint32_t(0) << (32 - shorter);
    return (baseA & mask) == (baseB & mask);
}

namespace {

std::optional<OwnNetwork> ownNetwork(const std::string& address, int length, const std::string& device)
{
    auto parsed = parse(address);
    if (!parsed || length < 0 || length > 32) return std::nullopt;
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t(0) << (32 - length);
    return OwnNetwork{*parsed & mask, length, device};
}

}  // namespace

// Collects the networks of interface addresses and of routes, since a route can lead to a network
// no interface here has an address on. A network may appear twice, by its address and by its
// connected route. The fabric's own bridges are listed as well, told apart by their device. If one
// of the two runs fails, only its half is missing.
std::vector<OwnNetwork> machineNetworks()
{
    std::vector<OwnNetwork> out;
    const platform::ProcessResult addresses = platform::runProcess(kIP, {"-j", "-4", "addr", "show"});
    auto document = nlohmann::json::parse(addresses.standardOutput, nullptr, false);
    if (document.is_array()) {
        for (const auto& entry : document) {
            if (!entry.is_object() || !entry.contains("addr_info") || !entry["addr_info"].is_array()) continue;
            const std::string device = entry.value("ifname", "");
            for (const auto& address : entry["addr_info"]) {
                if (!address.is_object() || address.value("family", "") != "inet") continue;
                if (auto own = ownNetwork(address.value("local", ""), address.value("prefixlen", 32), device)) out.push_back(*own);
            }
        }
    }
    const platform::ProcessResult routes = platform::runProcess(kIP, {"-j", "-4", "route", "show"});
    document = nlohmann::json::parse(routes.standardOutput, nullptr, false);
    if (document.is_array()) {
        for (const auto& entry : document) {
            if (!entry.is_object()) continue;
            const std::string destination = entry.value("dst", "");
            // The default route covers every address, so it would overlap with any network asked
            // about.
            if (destination.empty() || destination == "default") continue;
            const auto slash = destination.find('/');
            // ip prints a route to a single host without a length. In that case slash is npos, and
            // the substr below takes the whole text.
            int length = 32;
            if (slash != std::string::npos) {
                try {
                    length = std::stoi(destination.substr(slash + 1));
                } catch (const std::exception&) {
                    continue;
                }
            }
            if (auto own = ownNetwork(destination.substr(0, slash), length, entry.value("dev", ""))) out.push_back(*own);
        }
    }
    return out;
}

// Reads the text of a /proc/net socket table, where the local address looks like "0100007F:1F90":
// the port is the hex after the last colon, here 8080. Without a state, any socket on the port
// counts.
bool socketTableHolds(const std::string& table, std::uint16_t port, const std::optional<std::string>& state)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        if (!(fields >> slot >> local >> remote >> st)) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long value = 0;
        try {
            value = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (value == port && (!state || st == *state)) return true;
    }
    return false;
}

// The IPv6 tables count too, since a socket bound to all IPv6 addresses commonly takes IPv4
// traffic as well. A table that can't be read is treated as empty, so false means no such socket
// was seen.
bool hostPortInUse(std::uint8_t protocol, std::uint16_t port)
{
    const bool udp = protocol == 17;
    // Arrays of static storage: the backing arrays of two initializer lists
    // chosen by a conditional end with the full expression, before the loop
    // reads them.
    static constexpr std::array<const char*, 2> kUDPTables{"/proc/net/udp", "/proc/net/udp6"};
    static constexpr std::array<const char*, 2> kTCPTables{"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char* table : udp ? kUDPTables : kTCPTables) {
        // TCP: listening (0A); UDP: any socket bound to the port.
        if (socketTableHolds(platform::tryReadFile(table, 64 << 20).value_or(""), port,
                             udp ? std::nullopt : std::optional<std::string>("0A")))
            return true;
    }
    return false;
}

// Takes an entry of listTables. The comment with this root's tag decides, not the name, because a
// fabric with another root may use the same table names. A table that can't be listed counts as
// not its own.
bool ownTable(const std::string& table)
{
    const auto space = table.find(' ');
    if (space == std::string::npos) return false;
    const platform::ProcessResult result = platform::runProcess(kNFT, {"list", "table", table.substr(0, space), table.substr(space + 1)});
    return result.exitStatus == 0 && result.standardOutput.find("comment \"" + ownAliasPrefix() + "\"") != std::string::npos;
}

// For tables without any comment, where just the name can tell: family and form have to fit what
// tableName gives. Any comment at all, this root's or another's, rules the table out.
bool untaggedTable(const std::string& table)
{
    const auto space = table.find(' ');
    if (space == std::string::npos) return false;
    const std::string family = table.substr(0, space);
    if ((family != "ip" && family != "bridge") || !numbered(table.substr(space + 1), kTablePrefix)) return false;
    const platform::ProcessResult result = platform::runProcess(kNFT, {"list", "table", family, table.substr(space + 1)});
    return result.exitStatus == 0 && result.standardOutput.find("comment \"") == std::string::npos;
}

// Can be run again for a bridge it made before: the settings are applied anew, and "addr replace"
// accepts an address that is already there. An existing interface of that name is taken over only
// if it is a bridge whose alias starts with this root's prefix; otherwise this throws before
// changing anything.
void makeBridge(const NetworkPlan& plan, int number)
{
    const std::string bridge = bridgeName(number);
    const auto a = addressing(plan);
    if (!a) throw fabricError("The network's subnet " + plan.subnet + "/" + plan.mask + " can't hold a gateway and guests.");
    bool exists = false;
    for (const auto& link : listLinks()) {
        if (link.name != bridge) continue;
        if (link.kind != "bridge" || link.alias.rfind(ownAliasPrefix(), 0) != 0)
            throw fabricError("The interface " + bridge + " exists and isn't one of this fabric's bridges.");
        exists = true;
    }
    if (!exists) runTool(kIP, {"link", "add", "name", bridge, "type", "bridge"});
    // Set right after the link is made, because the check above refuses a bridge without the alias
    // on a later call.
    runTool(kIP, {"link", "set", "dev", bridge, "alias", ownAliasPrefix() + plan.id});
    if (plan.mtu) runTool(kIP, {"link", "set", "dev", bridge, "mtu", std::to_string(*plan.mtu)});
    runTool(kIP, {"addr", "replace", fmt::format("{}/{}", a->gateway, a->prefixLength), "dev", bridge});
    runTool(kIP, {"link", "set", "dev", bridge, "up"});
}

void removeLink(const std::string& name)
{
    (void)platform::runProcess(kIP, {"link", "del", "dev", name});  // gone already is as good
}

// The tap isn't made persistent, so the kernel removes it when the last descriptor to it is
// closed. Whoever holds the returned descriptor therefore decides how long the tap lives.
platform::UniqueFd makeTap(const std::string& name, const std::string& bridge, std::optional<std::uint32_t> mtu)
{
    platform::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) throw Error::posix(errno, "The tun device couldn't be opened.", "Check /dev/net/tun, then try again.");
    ifreq request{};
    // No packet information precedes a frame, but a virtio-net header does, so whoever reads or
    // writes the descriptor has to handle that header.
    request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0)
        throw Error::posix(errno, "The tap " + name + " couldn't be made.", "Try again.");
    try {
        runTool(kIP, {"link", "set", "dev", name, "alias", ownAliasPrefix() + bridge});
        if (mtu) runTool(kIP, {"link", "set", "dev", name, "mtu", std::to_string(*mtu)});
        // Joins the bridge last, so alias and MTU are in place before the first frame passes.
        runTool(kIP, {"link", "set", "dev", name, "master", bridge, "up"});
    } catch (...) {
        removeLink(name);
        throw;
    }
    return fd;
}

// What an interface receives goes to the bridge once it is a port, so the host's own addresses on
// it stop working; hasGlobalAddress tells whether it has such addresses.
void attachExternalInterface(const std::string& interface, const std::string& bridge)
{
    runTool(kIP, {"link", "set", "dev", interface, "master", bridge, "up"});
}

// Joins a host interface to a new bridge that gets no address of its own. The add stands outside
// the try: when the name is already taken, the link that has it isn't removed. On a later failure,
// removing the bridge also releases the interface.
void makeBridgedBridge(const std::string& bridge, const std::string& interface)
{
    runTool(kIP, {"link", "add", "name", bridge, "type", "bridge"});
    try {
        runTool(kIP, {"link", "set", "dev", bridge, "alias", bridgedAlias(interface)});
        runTool(kIP, {"link", "set", "dev", bridge, "up"});
        runTool(kIP, {"link", "set", "dev", interface, "master", bridge, "up"});
    } catch (...) {
        removeLink(bridge);
        throw;
    }
}

// Frames with this tag on the parent arrive on the new link. As in makeBridgedBridge, a failed add
// removes nothing, and a failure after it removes the new link.
void makeVLAN(const std::string& name, const std::string& parent, long long tag)
{
    runTool(kIP, {"link", "add", "link", parent, "name", name, "type", "vlan", "id", std::to_string(tag)});
    try {
        runTool(kIP, {"link", "set", "dev", name, "alias", ownAliasPrefix() + "vlan"});
        runTool(kIP, {"link", "set", "dev", name, "up"});
    } catch (...) {
        removeLink(name);
        throw;
    }
}

// No family is given, so IPv4 and IPv6 both count; link-local addresses have another scope and
// don't. A failed run gives false, the same as having no address.
bool hasGlobalAddress(const std::string& interface)
{
    const platform::ProcessResult result = platform::runProcess(kIP, {"-j", "addr", "show", "dev", interface});
    if (result.exitStatus != 0) return false;
    auto document = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (!document.is_array()) return false;
    for (const auto& entry : document) {
        if (!entry.is_object()) continue;
        auto addresses = entry.find("addr_info");
        if (addresses == entry.end() || !addresses->is_array()) continue;
        for (const auto& address : *addresses)
            if (address.is_object() && address.value("scope", "") == "global") return true;
    }
    return false;
}

namespace {

// The pid of the dnsmasq a pid file names, when its command line names that
// very pid file (so a recycled pid is never ended).
std::optional<pid_t> dnsmasqOfPidFile(const fs::path& pidFile)
{
    auto content = platform::tryReadFile(pidFile, 64);
    if (!content) return std::nullopt;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(*content));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // kill takes 0 and negative numbers for groups of processes, and 1 is init, so none of these
    // may come out of a file's text.
    if (pid <= 1) return std::nullopt;
    auto commandLine = platform::tryReadFile(fmt::format("/proc/{}/cmdline", pid), 1 << 16);
    if (!commandLine) return std::nullopt;
    const std::string wanted = "--pid-file=" + pidFile.string();
    std::size_t start = 0;
    bool named = false, isDnsmasq = false;
    // The kernel separates the arguments by zero bytes. The loop goes one step past the end so
    // that a last argument without one is compared too; start is 0 only for the first argument,
    // the program.
    for (std::size_t i = 0; i <= commandLine->size(); ++i) {
        if (i < commandLine->size() && (*commandLine)[i] != '\0') continue;
        const std::string argument = commandLine->substr(start, i - start);
        if (start == 0) isDnsmasq = fs::path(argument).filename() == "dnsmasq";
        if (argument == wanted) named = true;
        start = i + 1;
    }
    if (!named || !isDnsmasq) return std::nullopt;
    return pid;
}

// A child has to be reaped with waitpid, which waits without limit here. A server that an earlier
// daemon started can't be waited for that way, so its pidfd is polled, which turns readable when
// the process ends; after ten seconds it is killed.
void waitForEnd(pid_t pid, bool ourChild)
{
    if (ourChild) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A process that is already gone gives no pidfd, and there is nothing left to wait for.
    if (pidfd < 0) return;
    pollfd ready{pidfd, POLLIN, 0};
    // Generous: dnsmasq ends at once on SIGTERM.
    if (::poll(&ready, 1, 10'000) == 0) {
        ::kill(pid, SIGKILL);
        ::poll(&ready, 1, 10'000);
    }
    ::close(pidfd);
}

}  // namespace

// The old server has to end before the lease file is edited, since dnsmasq writes that file from
// its own memory and would undo the change; the new one reads it at its start. The pid returned is
// a child that stopDHCP must be given to reap. A failed spawn is logged and gives -1, while errors
// in preparing the folder throw.
pid_t startDHCP(const NetworkPlan& plan, int number)
{
    const DHCPFiles files = dhcpFiles(number);
    fs::create_directories(dhcpFolder());
    stopDHCP(-1, number);
    // A reservation wins over a lease of before: those it overrides go.
    auto leases = parseLeases(platform::tryReadFile(files.leases, 16 << 20).value_or(""));
    platform::writeFileAtomically(files.leases, leaseText(withoutOverriddenLeases(std::move(leases), plan)), 0644);
    // The log is appended to across restarts: kept to its last start or
    // two once it passes kMaxDHCPLogBytes.
    std::error_code error;
    // Renamed while no server has the log open, as the old one was stopped above. The rename
    // replaces an earlier ".1", so at most two files remain; a log that doesn't exist yet sets
    // error and skips this.
    if (const auto size = fs::file_size(files.log, error); !error && size > kMaxDHCPLogBytes) {
        fs::path old = files.log;
        old += ".1";
        fs::rename(files.log, old, error);
    }
    const auto argv = dnsmasqArguments(plan, number);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::opened(STDOUT_FILENO, files.log.string(), O_WRONLY | O_CREAT | O_APPEND),
                           platform::ChildDescriptor::opened(STDERR_FILENO, files.log.string(), O_WRONLY | O_CREAT | O_APPEND)};
    // In a session of its own, the server doesn't get signals sent to the daemon's process group,
    // such as an interrupt from a terminal.
    options.group = platform::SpawnOptions::Group::newSession;
    const auto started = platform::spawnChild(argv.front(), argv, options);
    if (!started) {
        platform::systemLog("com.halvorn.corvane.vmnetd", "dhcp", platform::LogLevel::error,
                            fmt::format("The DHCP server of {} couldn't be started: {}.", bridgeName(number), std::strerror(started.error)));
        return -1;
    }
    return started.pid;
}

// Ends the known child first, then whatever server the pid file still names, which may be one an
// earlier daemon started. With -1 only the pid file counts, and with nothing running the call does
// nothing.
void stopDHCP(pid_t child, int number)
{
    if (child > 0) {
        ::kill(child, SIGTERM);
        waitForEnd(child, true);
    }
    if (auto left = dnsmasqOfPidFile(dhcpFiles(number).pid)) {
        ::kill(*left, SIGTERM);
        waitForEnd(*left, false);
    }
}

// Has to run after the bridge is made, because its folder under /proc exists only then; a file
// that can't be opened is skipped without an error. ip_forward holds for the whole network
// namespace, while route_localnet is set for this bridge alone and lets forwards from loopback
// addresses reach a guest.
void enableForwarding(const std::string& bridge)
{
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {"/proc/sys/net/ipv4/ip_forward", "1"},
             {"/proc/sys/net/ipv4/conf/" + bridge + "/route_localnet", "1"}}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)!::write(fd, value.data(), value.size());
        ::close(fd);
    }
}

}  // namespace corvane::vmnetd
