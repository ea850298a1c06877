// The `/sbin/ifconfig` stand-in: `-a` lists the kernel's interfaces and one
// `bridge1NN` per network of the vmnet stand-in, `-v <name>` one of them
// with its address cache, in the Mac's layout: flags in angle brackets,
// `ether`, `inet` with a hexadecimal netmask, `inet6` with the zone of a
// link-local address, `member:` lines of a bridge and `status:`.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/netconfig/netconfig.h"
#include "platform/vmnet/vmnet.h"

namespace fs = std::filesystem;

namespace {

// One interface as print shows it, whether it comes from the kernel, the vmnet registry or the
// network preferences. An optional without a value, or an empty list, leaves its lines out.
struct Listed {
    std::string name;
    unsigned flags = 0;
    unsigned mtu = 1500;
    int index = 0;
    std::optional<std::string> ether;
    std::vector<std::string> inet;   // "a.b.c.d netmask 0x… [broadcast …]"
    std::vector<std::string> inet6;  // "addr[%zone] prefixlen N"
    std::vector<std::string> members;
    // A bridge's learned stations: (MAC, member port).
    std::vector<std::pair<std::string, std::string>> cache;
    // Without a value there is no status line at all, as for loopback; false prints "inactive".
    std::optional<bool> active;
    std::optional<std::string> vlan;  // "<tag> parent interface: <parent>"
};

std::string trimmedLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// None when the file can't be read. The values end in a newline, which has to go before they are
// compared with words such as "up".
std::optional<std::string> sysValue(const fs::path& folder, const char* name)
{
    auto text = corvane::platform::tryReadFile(folder / name, 4096);
    if (!text) return std::nullopt;
    return trimmedLine(*text);
}

// The number is the kernel's own flag word in hexadecimal, and the names follow the table's order.
// Up, broadcast, running and multicast are 0x1, 0x2, 0x40 and 0x1000, giving
// "1043<UP,BROADCAST,RUNNING,MULTICAST>". A bit missing from the table shows in the number alone.
std::string flagText(unsigned flags)
{
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
        {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"},
        {IFF_NOARP, "NOARP"},     {IFF_PROMISC, "PROMISC"},     {IFF_ALLMULTI, "ALLMULTI"},
        {IFF_MULTICAST, "MULTICAST"},
    };
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if ((flags & bit) == 0) continue;
        if (!names.empty()) names += ',';
        names += name;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", flags);
    return std::string(hex) + "<" + names + ">";
}

std::string hexMask(in_addr mask)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", ntohl(mask.s_addr));
    return text;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int prefixLength(const in6_addr& mask)
{
    // Counts the set bits, which equals the prefix length because a mask's ones are contiguous:
    // ffff:ffff:ffff:ffff:: gives 64.
    int bits = 0;
    for (unsigned char byte : mask.s6_addr)
        for (int bit = 7; bit >= 0; --bit) bits += (byte >> bit) & 1;
    return bits;
}

// The kernel's interfaces in index order.
std::vector<Listed> kernelInterfaces()
{
    // Built in two passes: /sys/class/net decides which interfaces exist, then getifaddrs adds
    // addresses to them by name. If the folder can't be opened, the first loop doesn't run and the
    // result is empty.
    std::map<std::string, Listed> byName;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error)) {
        Listed listed;
        listed.name = entry.path().filename().string();
        const auto& folder = entry.path();
        // Base 16 accepts the "0x" the kernel writes in front. An attribute that can't be read
        // leaves the default of its field, such as an MTU of 1500.
        if (auto flags = sysValue(folder, "flags")) listed.flags = static_cast<unsigned>(std::stoul(*flags, nullptr, 16));
        if (auto mtu = sysValue(folder, "mtu")) listed.mtu = static_cast<unsigned>(std::stoul(*mtu));
        if (auto index = sysValue(folder, "ifindex")) listed.index = std::stoi(*index);
        const auto type = sysValue(folder, "type");
        const auto address = sysValue(folder, "address");
        // Type 1 is Ethernet. Other kinds, loopback among them, and an all-zero address get no
        // ether line.
        if (type == "1" && address && !address->empty() && *address != "00:00:00:00:00:00") listed.ether = *address;
        if (!(listed.flags & IFF_LOOPBACK)) {
            const auto state = sysValue(folder, "operstate");
            listed.active = state == "up" || (state == "unknown" && (listed.flags & IFF_RUNNING));
        }
        std::vector<std::string> members;
        // Only a bridge has a "brif" folder, with one entry per port. Elsewhere opening it fails,
        // which means no members, and the error is dropped.
        for (const auto& port : fs::directory_iterator(folder / "brif", error)) members.push_back(port.path().filename().string());
        error.clear();
        // A directory is listed in no particular order; sorting keeps the output steady from run
        // to run.
        std::sort(members.begin(), members.end());
        listed.members = std::move(members);
        byName[listed.name] = std::move(listed);
    }
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) == 0) {
        // The list has an entry per address, so one interface can come up several times and
        // collect several lines.
        for (ifaddrs* at = addresses; at; at = at->ifa_next) {
            if (!at->ifa_name) continue;
            auto found = byName.find(at->ifa_name);
            if (found == byName.end()) continue;
            auto& listed = found->second;
            // The kernel's running state is in the live flags only.
            listed.flags |= at->ifa_flags & IFF_RUNNING;
            // An interface may have an entry without an address; its running flag has been taken
            // over by now.
            if (!at->ifa_addr) continue;
            if (at->ifa_addr->sa_family == AF_INET) {
                const auto& address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
                std::string line = dotted(address);
                if (at->ifa_netmask)
                    line += " netmask " + hexMask(reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr);
                // The broadcast address shares its storage with the peer address of a
                // point-to-point link, so the flag has to say which of them it is.
                if ((at->ifa_flags & IFF_BROADCAST) && at->ifa_broadaddr)
                    line += " broadcast " + dotted(reinterpret_cast<const sockaddr_in*>(at->ifa_broadaddr)->sin_addr);
                listed.inet.push_back(std::move(line));
            } else if (at->ifa_addr->sa_family == AF_INET6) {
                const auto* address = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
                char text[INET6_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
                std::string line = text;
                // A link-local address means something only together with its interface, hence
                // fe80::1%eth0.
                if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) line += "%" + listed.name;
                if (at->ifa_netmask)
                    line += " prefixlen " +
                            std::to_string(prefixLength(reinterpret_cast<const sockaddr_in6*>(at->ifa_netmask)->sin6_addr));
                listed.inet6.push_back(std::move(line));
            }
        }
        ::freeifaddrs(addresses);
    }
    std::vector<Listed> result;
    for (auto& [name, listed] : byName) result.push_back(std::move(listed));
    // The map yields name order, and the stable sort keeps it between equal indexes.
    std::stable_sort(result.begin(), result.end(), [](const Listed& a, const Listed& b) { return a.index < b.index; });
    return result;
}

// One bridge per network of the vmnet stand-in, numbered from 100 in the
// registry's order of subnets, with the network's gateway (its first host).
std::vector<Listed> vmnetBridges(const std::vector<Listed>& kernel)
{
    auto records = corvane::vmnet::registryRecords();
    // Compared in host order, so that the first octet weighs most; the raw values on a
    // little-endian machine would sort by the last octet.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return ntohl(a.subnet.s_addr) < ntohl(b.subnet.s_addr); });
    std::vector<Listed> result;
    int number = 100;
    // Runs on across the networks: with two VMs on the first and one on the second, the ports are
    // vmenet0 and vmenet1, then vmenet2.
    int port = 0;
    for (const auto& record : records) {
        std::string name;
        do {
            // Numbers the kernel already uses are passed over. If it has a bridge100, the first
            // network becomes bridge101 and the next bridge102.
            name = "bridge" + std::to_string(number++);
        } while (std::any_of(kernel.begin(), kernel.end(), [&](const Listed& listed) { return listed.name == name; }));
        Listed bridge;
        bridge.name = name;
        bridge.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_ALLMULTI | IFF_MULTICAST;
        in_addr gateway{};
        gateway.s_addr = htonl(ntohl(record.subnet.s_addr) + 1);
        in_addr broadcast{};
        broadcast.s_addr = record.subnet.s_addr | ~record.mask.s_addr;
        bridge.inet.push_back(dotted(gateway) + " netmask " + hexMask(record.mask) + " broadcast " + dotted(broadcast));
        bridge.active = !record.orphaned;
        // Each VM port is a member of its own, and the bridge has learned
        // the VM's address on it.
        for (const auto& mac : record.portMACs) {
            const std::string member = "vmenet" + std::to_string(port++);
            bridge.members.push_back(member);
            bridge.cache.emplace_back(mac, member);
        }
        result.push_back(std::move(bridge));
    }
    return result;
}

// The VLAN interfaces of the network preferences, on their parents' address.
std::vector<Listed> configuredVLANs(const std::vector<Listed>& kernel)
{
    std::vector<Listed> result;
    const auto preferences = corvane::netconfig::Preferences::open("ifconfig");
    if (!preferences) return result;
    // Preferences that can't be opened, or that give no VLAN list, add nothing to the output and
    // aren't an error.
    for (const auto& vlan : preferences->vlanInterfaces().value_or(std::vector<corvane::netconfig::VLANInterface>{})) {
        // An interface of that name is listed already with its live state; adding the configured
        // one would show it twice.
        if (std::any_of(kernel.begin(), kernel.end(), [&](const Listed& listed) { return listed.name == vlan.bsdName; }))
            continue;
        Listed listed;
        listed.name = vlan.bsdName;
        listed.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
        // With no such parent, or one without an address, the VLAN has no ether line.
        for (const auto& parent : kernel)
            if (parent.name == vlan.parent) listed.ether = parent.ether;
        // Tag 5 on en0 reads "5 parent interface: en0".
        listed.vlan = std::to_string(vlan.tag) + " parent interface: " + vlan.parent;
        listed.active = true;
        result.push_back(std::move(listed));
    }
    return result;
}

// The order of the lines is part of the layout, so a new kind of line needs its place chosen here.
void print(const Listed& listed, bool verbose)
{
    std::printf("%s: flags=%s mtu %u\n", listed.name.c_str(), flagText(listed.flags).c_str(), listed.mtu);
    if (listed.ether) std::printf("\tether %s\n", listed.ether->c_str());
    for (const auto& line : listed.inet) std::printf("\tinet %s\n", line.c_str());
    for (const auto& line : listed.inet6) std::printf("\tinet6 %s\n", line.c_str());
    if (listed.vlan) std::printf("\tvlan: %s\n", listed.vlan->c_str());
    for (const auto& member : listed.members) std::printf("\tmember: %s flags=3<LEARNING,DISCOVER>\n", member.c_str());
    // True for names that begin with "bridge". The heading appears even with an empty cache, as
    // for the kernel's own bridges, whose cache isn't filled in.
    if (verbose && listed.name.rfind("bridge", 0) == 0) {
        std::printf("\tAddress cache:\n");
        for (const auto& [mac, member] : listed.cache) std::printf("\t\t%s Vlan1 %s 0 flags=0<>\n", mac.c_str(), member.c_str());
    }
    // The condition asks whether there is a state; the value inside picks the word.
    if (listed.active) std::printf("\tstatus: %s\n", *listed.active ? "active" : "inactive");
}

int usage()
{
    std::fprintf(stderr, "usage: ifconfig -a | ifconfig -v <interface>\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto all = kernelInterfaces();
    // The bridges are complete before the first one is appended, so growing the list doesn't
    // disturb the loop. They come before the VLANs, whose name check and parent lookup then cover
    // them too.
    for (auto& bridge : vmnetBridges(all)) all.push_back(std::move(bridge));
    for (auto& vlan : configuredVLANs(all)) all.push_back(std::move(vlan));
    // The whole command line has to be exactly "-a"; further arguments fall through to the usage
    // text.
    if (arguments == std::vector<std::string>{"-a"}) {
        for (const auto& listed : all) print(listed, false);
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "-v") {
        for (const auto& listed : all) {
            // With -v any text counts as a name, so "-v -a" looks for an interface called "-a" and
            // ends with status 1.
            if (listed.name != arguments[1]) continue;
            print(listed, true);
            return 0;
        }
        std::fprintf(stderr, "ifconfig: interface %s does not exist\n", arguments[1].c_str());
        return 1;
    }
    return usage();
}
