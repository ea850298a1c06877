/*
 * Builds a picture of the host's network from ifconfig output, the system's interface list, the
 * DHCP lease file and the ARP table, and answers lookups on it. capture() gathers these sources
 * and assemble() parses them without running a command, so it can work on fixed texts too. The
 * order inside assemble() matters: bridges get their address caches, then the system's list
 * renames interfaces and reclassifies the bridges it knows, and the bridges left over decide which
 * leases count. ARP entries are written after the leases and win for the same MAC address. The
 * lookups return copies.
 */
#include "app/library/host_network_snapshot.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>

#include "base/utf8.h"
#include "models/networks/guest_address_lookup.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::app {

namespace {

// Read in both directions by rawValue() and hostInterfaceKind(). A kind without a row here would
// be written as "other" and so not survive a round trip.
constexpr std::pair<HostInterfaceKind, std::string_view> kKindNames[] = {
    {HostInterfaceKind::wifi, "wifi"},         {HostInterfaceKind::ethernet, "ethernet"},
    {HostInterfaceKind::thunderbolt, "thunderbolt"}, {HostInterfaceKind::vlan, "vlan"},
    {HostInterfaceKind::bridge, "bridge"},     {HostInterfaceKind::hostBridge, "hostBridge"},
    {HostInterfaceKind::vmenet, "vmenet"},     {HostInterfaceKind::loopback, "loopback"},
    {HostInterfaceKind::other, "other"},
};

// Strips spaces and tabs but no other white space. The result points into the argument, which has
// to outlive it.
std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Pieces between separators; empty ones dropped unless `keepEmpty`.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty = false)
{
    // The pieces are views into text, so its storage must outlive them. "a,,b" gives "a" and "b",
    // or "a", "" and "b" with keepEmpty.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty()) parts.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Runs of spaces count as one separator, since empty pieces are dropped. Tabs don't separate.
std::vector<std::string_view> words(std::string_view line) { return split(line, ' '); }

std::string lowered(std::string_view text)
{
    std::string result(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// A decimal integer with an optional sign.
std::optional<long long> decimal(std::string_view text)
{
    // std::from_chars takes a leading minus but no plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12x" stops after two characters and gives nothing, as
    // does a number too large for the type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether the header's flags list (between the angle brackets after
// "flags=") names UP; "LOWER_UP" or an interface whose name holds "UP" is
// not the flag.
bool hasUpFlag(std::string_view header)
{
    const std::size_t flags = header.find(": flags=");
    if (flags == std::string_view::npos) return false;
    const std::size_t open = header.find('<', flags);
    if (open == std::string_view::npos) return false;
    const std::size_t close = header.find('>', open);
    if (close == std::string_view::npos) return false;
    for (std::string_view flag : split(header.substr(open + 1, close - open - 1), ','))
        if (flag == "UP") return true;
    return false;
}

// The system's names are ASCII, so folding ASCII letters is the
// case-insensitive comparison.
bool containsThunderbolt(std::string_view name) { return lowered(name).find("thunderbolt") != std::string::npos; }

// Keeps the order of the snapshot and copies each match.
template <class Kinds>
std::vector<HostInterface> ofKinds(const std::vector<HostInterface>& interfaces, const Kinds& kinds)
{
    std::vector<HostInterface> result;
    for (const auto& interface : interfaces)
        if (std::find(std::begin(kinds), std::end(kinds), interface.kind) != std::end(kinds)) result.push_back(interface);
    return result;
}

}  // namespace

std::string_view rawValue(HostInterfaceKind kind)
{
    for (const auto& [value, name] : kKindNames)
        if (value == kind) return name;
    return "other";
}

// The match is exact. An unknown text gives no value instead of HostInterfaceKind::other, so
// callers can tell the two apart.
std::optional<HostInterfaceKind> hostInterfaceKind(std::string_view raw)
{
    for (const auto& [value, name] : kKindNames)
        if (name == raw) return value;
    return std::nullopt;
}

// Gives six two-digit groups in small letters, or nothing. "1,52:54:0:AB:cd:e" loses the "1," and
// becomes "52:54:00:ab:cd:0e": each piece is read as a hexadecimal number and written out again
// with both digits.
std::optional<std::string> parsedMACAddress(std::string_view text)
{
    text = trimmed(text);
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
    std::string result;
    int bytes = 0;
    for (std::string_view piece : split(text, ':')) {
        // Every piece must be a byte: a MAC with one bad group is no MAC,
        // rather than the six good groups around it.
        unsigned value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
        // The end check rejects a piece with a stray character, such as "0g", where parsing stops
        // after the zero. The size check rejects "001", although its value would fit.
        if (piece.size() > 2 || error != std::errc() || end != piece.data() + piece.size() || value > 0xff)
            return std::nullopt;
        static constexpr char kDigits[] = "0123456789abcdef";
        // The counter also places the colons: it is zero for the first byte, which therefore gets
        // none before it.
        if (bytes++) result += ':';
        result += kDigits[value >> 4];
        result += kDigits[value & 0xf];
    }
    if (bytes != 6) return std::nullopt;
    return result;
}

// Returns a text for any input, so it can serve as a map key and in comparisons. What is no MAC
// address goes through the same trimming and cut at the comma and is then just put in small
// letters: " AB:CD" becomes "ab:cd".
std::string normalizedMACAddress(std::string_view text)
{
    if (auto mac = parsedMACAddress(text)) return *mac;
    text = trimmed(text);
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
    return lowered(text);
}

std::string HostNetworkSnapshot::runCommand(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments, double timeoutSeconds)
{
    platform::ProcessOptions options;
    // Standard error goes to the null device: it never mixes with what is
    // parsed and can't fill a pipe nobody reads.
    options.errorOutput = platform::ProcessOptions::ErrorOutput::discarded;
    // Fractions of a second survive down to the millisecond: 0.5 becomes 500. The cast drops what
    // is smaller.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    // An exception turns into an empty text, in which the parsers find no entries. A command that
    // can't be run thus leaves gaps in the snapshot but doesn't end the capture.
    try {
        return repairedUTF8(platform::runProcess(executable, arguments, options).standardOutput);
    } catch (const std::exception&) {
        return {};
    }
}

// Judges by the name alone, which can't tell Wi-Fi from Ethernet: "en0" gives other until
// applySystemConfiguration() refines it.
HostInterfaceKind HostNetworkSnapshot::kindForInterfaceName(std::string_view name)
{
    if (name == "lo0") return HostInterfaceKind::loopback;
    if (name.starts_with("vlan")) return HostInterfaceKind::vlan;
    if (name.starts_with("bridge")) return HostInterfaceKind::bridge;
    if (name.starts_with("vmenet") || name.starts_with("feth")) return HostInterfaceKind::vmenet;
    return HostInterfaceKind::other;
}

// Reads the output line by line with one interface open at a time. An unindented line with ":
// flags=" opens the next one, and the lines that follow fill it in. Lines before the first header
// and lines of an unknown form are skipped.
std::vector<HostInterface> HostNetworkSnapshot::parseIfconfig(std::string_view output)
{
    std::vector<HostInterface> result;
    std::optional<HostInterface> current;
    bool inCache = false;
    for (std::string_view line : split(output, '\n', true)) {
        const bool header = !line.empty() && line.front() != ' ' && line.front() != '\t' &&
                            line.find(": flags=") != std::string_view::npos;
        if (header) {
            // An interface is added to the result when the next header appears, which is why the
            // last one needs its own push after the loop.
            if (current) result.push_back(std::move(*current));
            current.emplace();
            current->bsdName = std::string(line.substr(0, line.find(':')));
            current->kind = kindForInterfaceName(current->bsdName);
            current->displayName = current->bsdName;
            current->isUp = hasUpFlag(line);
            inCache = false;
            continue;
        }
        if (!current) continue;
        const std::string_view text = trimmed(line);
        auto& interface = *current;
        if (text.starts_with("ether ")) {
            interface.mac = parsedMACAddress(text.substr(6));
            inCache = false;
        } else if (text.starts_with("inet ")) {
            if (const auto parts = words(text); parts.size() >= 2) interface.ipv4.emplace_back(parts[1]);
            inCache = false;
        } else if (text.starts_with("inet6 ")) {
            // Cuts the scope off: "fe80::1%en0" becomes "fe80::1". Without a percent sign find()
            // returns npos and the whole address stays.
            if (const auto parts = words(text); parts.size() >= 2)
                interface.ipv6.emplace_back(parts[1].substr(0, parts[1].find('%')));
            inCache = false;
        } else if (text.starts_with("status:")) {
            // Compared as a whole, because "inactive" contains "active" too.
            interface.isActive = trimmed(text.substr(7)) == "active";
            inCache = false;
        } else if (text.starts_with("vlan:")) {
            // From "vlan: 20 parent interface: en0" the tag is 20 and the parent "en0". A tag that
            // is no number stays unset, and the parent is still read.
            if (const auto parts = words(text); parts.size() >= 2)
                if (auto tag = decimal(parts[1])) interface.vlanTag = *tag;
            constexpr std::string_view kParent = "parent interface: ";
            if (const std::size_t at = text.find(kParent); at != std::string_view::npos)
                interface.vlanParent = std::string(trimmed(text.substr(at + kParent.size())));
            inCache = false;
        } else if (text.starts_with("member:")) {
            if (const auto parts = words(text); parts.size() >= 2) interface.bridgeMembers.emplace_back(parts[1]);
            inCache = false;
        } else if (text.starts_with("Address cache:")) {
            // The entries of the cache have no keyword of their own, so this flag marks where they
            // may occur. The branches for known keywords clear it, and so does a new header.
            inCache = true;
        } else if (inCache) {
            const auto parts = words(text);
            // The first word is the MAC address and the third the member port: "52:54:0:ab:cd:e
            // Vlan1 vmenet0" gives 52:54:00:ab:cd:0e on vmenet0. The colon test passes over other
            // lines within the cache.
            if (parts.size() >= 3 && parts[0].find(':') != std::string_view::npos)
                if (auto mac = parsedMACAddress(parts[0]))
                    interface.addressCache.push_back({std::move(*mac), std::string(parts[2])});
        }
    }
    if (current) result.push_back(std::move(*current));
    return result;
}

void HostNetworkSnapshot::applySystemConfiguration(
    std::vector<HostInterface>& interfaces, const std::optional<std::vector<netconfig::NetworkInterfaceInfo>>& system)
{
    // No list at all leaves names and kinds as ifconfig gave them.
    if (!system) return;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> known;
    for (const auto& entry : *system) {
        if (entry.bsdName.empty()) continue;
        // An interface without a display name is shown by its BSD name. If a BSD name occurs
        // twice, the later entry wins.
        known[entry.bsdName] = {entry.displayName.value_or(entry.bsdName), entry.type};
    }
    for (auto& interface : interfaces) {
        const auto found = known.find(interface.bsdName);
        if (found == known.end()) continue;
        const auto& [displayName, type] = found->second;
        interface.displayName = displayName;
        // The system's type counts only where the name told nothing. VLAN, vmenet and loopback
        // interfaces keep their kind and take over just the display name.
        if (interface.kind == HostInterfaceKind::other) {
            if (type == netconfig::kInterfaceTypeIEEE80211) interface.kind = HostInterfaceKind::wifi;
            else if (type == netconfig::kInterfaceTypeEthernet)
                interface.kind = containsThunderbolt(displayName) ? HostInterfaceKind::thunderbolt
                                                                  : HostInterfaceKind::ethernet;
        } else if (interface.kind == HostInterfaceKind::bridge) {
            // A bridge the system's configuration lists is a host bridge from here on; bridges(),
            // bridgeForMAC() and the lease filter no longer see it.
            interface.kind = HostInterfaceKind::hostBridge;
        }
    }
}

std::vector<std::pair<std::string, std::string>> HostNetworkSnapshot::parseDHCPLeases(
    const std::vector<std::string>& bridgeAddresses)
{
    // The lease file is small; a larger one is not the DHCP server's.
    return parseDHCPLeaseText(bridgeAddresses, platform::tryReadFile(dhcpLeaseFile(), 16 << 20));
}

// Reads the blocks between braces and returns pairs of MAC and IP address in file order, repeated
// MAC addresses included. No text gives no pairs.
std::vector<std::pair<std::string, std::string>> HostNetworkSnapshot::parseDHCPLeaseText(
    const std::vector<std::string>& bridgeAddresses, const std::optional<std::string>& text)
{
    std::vector<std::pair<std::string, std::string>> result;
    if (!text) return result;
    std::vector<std::string> prefixes;
    const auto prefixOf = [](std::string_view address) -> std::optional<std::string> {
        const auto pieces = split(address, '.');
        if (pieces.size() != 4) return std::nullopt;
        return std::string(pieces[0]) + "." + std::string(pieces[1]) + "." + std::string(pieces[2]);
    };
    for (const auto& address : bridgeAddresses)
        if (auto prefix = prefixOf(address)) prefixes.push_back(std::move(*prefix));
    std::optional<std::string> address;
    std::optional<std::string> mac;
    // Needs a name of its own, because the lines split from it are views into it.
    const std::string repaired = repairedUTF8(*text);
    for (std::string_view raw : split(repaired, '\n')) {
        const std::string_view line = trimmed(raw);
        // Both fields are cleared so that a block lacking one of them can't borrow it from the
        // block before.
        if (line == "{") {
            address.reset();
            mac.reset();
        } else if (line.starts_with("ip_address=")) {
            address = std::string(line.substr(11));
        } else if (line.starts_with("hw_address=")) {
            mac = parsedMACAddress(line.substr(11));
        } else if (line == "}") {
            if (!address || !mac) continue;
            const auto prefix = prefixOf(*address);
            if (!prefixes.empty() &&
                (!prefix || std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()))
                continue;
            result.emplace_back(*mac, *address);
        }
    }
    return result;
}

std::vector<HostNetworkSnapshot::ARPEntry> HostNetworkSnapshot::parseARPTable(std::string_view output)
{
    std::vector<ARPEntry> result;
    // Tells a missing marker, which gives no value, from a marker with nothing after it, which
    // gives an empty text.
    const auto firstWordAfter = [](std::string_view line, std::string_view marker) -> std::optional<std::string> {
        const std::size_t at = line.find(marker);
        if (at == std::string_view::npos) return std::nullopt;
        const auto parts = words(line.substr(at + marker.size()));
        return parts.empty() ? std::string() : std::string(parts.front());
    };
    for (std::string_view line : split(output, '\n')) {
        const std::size_t open = line.find('(');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find(')', open);
        if (close == std::string_view::npos) continue;
        const auto hardware = firstWordAfter(line, " at ");
        if (!hardware || hardware->find(':') == std::string::npos || *hardware == "(incomplete)") continue;
        auto mac = parsedMACAddress(*hardware);
        if (!mac) continue;
        auto interface = firstWordAfter(line, " on ");
        // An empty name becomes no name, so that assemble() doesn't record it as the interface of
        // this MAC address.
        if (interface && interface->empty()) interface.reset();
        result.push_back({std::move(*mac), std::string(line.substr(open + 1, close - open - 1)), std::move(interface)});
    }
    return result;
}

HostNetworkSnapshot HostNetworkSnapshot::assemble(const Sources& sources)
{
    HostNetworkSnapshot snapshot;
    snapshot.interfaces = parseIfconfig(sources.ifconfig);
    for (auto& interface : snapshot.interfaces) {
        // Kinds still rest on names alone at this point, so bridges that turn into host bridges
        // below get their cache as well.
        if (interface.kind != HostInterfaceKind::bridge) continue;
        const auto verbose = sources.verbose.find(interface.bsdName);
        if (verbose == sources.verbose.end()) continue;
        // The detailed output goes through the same parser, but just its address cache is taken;
        // the other fields stay as the general listing gave them.
        for (auto& listed : parseIfconfig(verbose->second)) {
            if (listed.bsdName != interface.bsdName) continue;
            interface.addressCache = std::move(listed.addressCache);
            break;
        }
    }
    applySystemConfiguration(snapshot.interfaces, sources.system);
    std::vector<std::string> bridgeAddresses;
    for (const auto& interface : snapshot.interfaces)
        if (interface.kind == HostInterfaceKind::bridge)
            bridgeAddresses.insert(bridgeAddresses.end(), interface.ipv4.begin(), interface.ipv4.end());
    // Assignment lets the later of two leases for one MAC address win.
    for (auto& [mac, address] : parseDHCPLeaseText(bridgeAddresses, sources.leases)) snapshot.ipByMAC[mac] = address;
    for (auto& entry : parseARPTable(sources.arp)) {
        snapshot.ipByMAC[entry.mac] = entry.address;
        if (entry.interface) snapshot.arpInterfaceByMAC[entry.mac] = *entry.interface;
    }
    snapshot.capturedAt = Date::now();
    return snapshot;
}

HostNetworkSnapshot HostNetworkSnapshot::capture()
{
    Sources sources;
    const auto ifconfig = platform::toolPath(kIfconfigTool);
    sources.ifconfig = runCommand(ifconfig, {"-a"});
    // This first pass only finds the bridges to ask about, at the cost of one more command for
    // each; assemble() parses the same text again.
    for (const auto& interface : parseIfconfig(sources.ifconfig))
        if (interface.kind == HostInterfaceKind::bridge)
            sources.verbose[interface.bsdName] = runCommand(ifconfig, {"-v", interface.bsdName});
    sources.system = netconfig::copyAllNetworkInterfaces();
    sources.leases = platform::tryReadFile(dhcpLeaseFile(), 16 << 20);
    sources.arp = runCommand(platform::toolPath(kARPTool), {"-an"});
    return assemble(sources);
}

std::optional<HostInterface> HostNetworkSnapshot::interfaceNamed(std::string_view bsdName) const
{
    for (const auto& interface : interfaces)
        if (interface.bsdName == bsdName) return interface;
    return std::nullopt;
}

// Only the argument needs normalizing, since the cache entries were written by parsedMACAddress().
// The second value is the member port behind which the address was seen.
std::optional<std::pair<HostInterface, std::string>> HostNetworkSnapshot::bridgeForMAC(std::string_view mac) const
{
    const std::string wanted = normalizedMACAddress(mac);
    for (const auto& interface : interfaces) {
        if (interface.kind != HostInterfaceKind::bridge) continue;
        for (const auto& entry : interface.addressCache)
            if (entry.mac == wanted) return std::pair{interface, entry.member};
    }
    return std::nullopt;
}

// The address caches come first because they also name the member port. The ARP table knows just
// the interface, so an attachment found that way has no member.
std::optional<std::pair<HostInterface, std::optional<std::string>>> HostNetworkSnapshot::bridgeAttachment(
    std::string_view mac) const
{
    if (auto found = bridgeForMAC(mac)) return std::pair{std::move(found->first), std::optional(found->second)};
    const auto seen = arpInterfaceByMAC.find(normalizedMACAddress(mac));
    if (seen == arpInterfaceByMAC.end()) return std::nullopt;
    auto interface = interfaceNamed(seen->second);
    // The ARP entry may name an interface that is not in the snapshot or is no bridge, such as a
    // host bridge; neither counts as an attachment.
    if (!interface || interface->kind != HostInterfaceKind::bridge) return std::nullopt;
    return std::pair{std::move(*interface), std::optional<std::string>()};
}

// These kinds are assigned by applySystemConfiguration() alone, so without the system's list the
// result is empty.
std::vector<HostInterface> HostNetworkSnapshot::physicalInterfaces() const
{
    constexpr HostInterfaceKind kinds[] = {HostInterfaceKind::wifi, HostInterfaceKind::ethernet,
                                           HostInterfaceKind::thunderbolt};
    return ofKinds(interfaces, kinds);
}

std::vector<HostInterface> HostNetworkSnapshot::vlanInterfaces() const
{
    constexpr HostInterfaceKind kinds[] = {HostInterfaceKind::vlan};
    return ofKinds(interfaces, kinds);
}

// Host bridges are not among them. Without the system's list no bridge has been reclassified, and
// all of them appear here.
std::vector<HostInterface> HostNetworkSnapshot::bridges() const
{
    constexpr HostInterfaceKind kinds[] = {HostInterfaceKind::bridge};
    return ofKinds(interfaces, kinds);
}

std::vector<HostInterface> HostNetworkSnapshot::hostBridges() const
{
    constexpr HostInterfaceKind kinds[] = {HostInterfaceKind::hostBridge};
    return ofKinds(interfaces, kinds);
}

// Accepts the name of a bridge or of one of its members, and in both cases gives the bridge. The
// name has to belong to an interface of the snapshot, even if a bridge lists it as a member.
std::optional<HostInterface> HostNetworkSnapshot::portGroupBridge(std::string_view bsdName) const
{
    auto interface = interfaceNamed(bsdName);
    if (!interface) return std::nullopt;
    if (interface->kind == HostInterfaceKind::bridge) return interface;
    for (const auto& bridge : bridges())
        if (std::find(bridge.bridgeMembers.begin(), bridge.bridgeMembers.end(), bsdName) != bridge.bridgeMembers.end())
            return bridge;
    return std::nullopt;
}

// An unknown interface is shown by the name given. A VLAN named "Office" with tag 20 reads "Office
// (VLAN 20)", and a question mark stands in for an unknown tag.
std::string HostNetworkSnapshot::interfaceLabel(std::string_view bsdName) const
{
    const auto interface = interfaceNamed(bsdName);
    if (!interface) return std::string(bsdName);
    if (interface->kind != HostInterfaceKind::vlan) return interface->displayName;
    return interface->displayName + " (VLAN " + (interface->vlanTag ? std::to_string(*interface->vlanTag) : "?") + ")";
}

}  // namespace corvane::app
