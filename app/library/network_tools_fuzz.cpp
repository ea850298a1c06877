// The outputs of the tools the network snapshot reads (the interface
// listing, the DHCP server's lease file, the ARP table) and the snapshot
// built from all of them. Input: one byte choosing the reader (listing,
// leases, ARP table, all), then the text; for "all" the listing, a bridge's
// verbose listing, the leases and the ARP table follow one another,
// separated by lines of "%%". The readers never throw or crash; what they
// report holds MAC addresses in their normal form; a snapshot finds each interface it lists by its name.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/host_network_snapshot.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/netconfig/netconfig.h"

namespace {

using namespace corvane::app;

using corvane::fuzzing::fail;

void checkMAC(const std::string& mac) {
    if (parsedMACAddress(mac) != mac) fail("A MAC address was reported in other than its normal form.");
}

void checkInterfaces(const std::vector<HostInterface>& interfaces) {
    for (const auto& interface : interfaces) {
        if (interface.mac) checkMAC(*interface.mac);
        for (const auto& entry : interface.addressCache) checkMAC(entry.mac);
    }
}

std::vector<std::string_view> sections(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (parts.size() < 3) {
        const std::size_t mark = text.find("\n%%\n", start);
        if (mark == std::string_view::npos) break;
        parts.push_back(text.substr(start, mark - start));
        start = mark + 4;
    }
    parts.push_back(text.substr(start));
    while (parts.size() < 4) parts.emplace_back();
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: checkInterfaces(HostNetworkSnapshot::parseIfconfig(text)); break;
    case 1:
        for (const auto& [mac, address] : HostNetworkSnapshot::parseDHCPLeaseText({}, std::string(text))) checkMAC(mac);
        (void)HostNetworkSnapshot::parseDHCPLeaseText({"192.168.64.1", "fe80::1"}, std::string(text));
        break;
    case 2:
        for (const auto& entry : HostNetworkSnapshot::parseARPTable(text)) checkMAC(entry.mac);
        break;
    case 3: {
        const auto parts = sections(text);
        HostNetworkSnapshot::Sources sources;
        sources.ifconfig = std::string(parts[0]);
        sources.verbose["bridge100"] = std::string(parts[1]);
        sources.leases = std::string(parts[2]);
        sources.arp = std::string(parts[3]);
        const HostNetworkSnapshot snapshot = HostNetworkSnapshot::assemble(sources);
        checkInterfaces(snapshot.interfaces);
        for (const auto& interface : snapshot.interfaces) {
            if (!snapshot.interfaceNamed(interface.bsdName)) fail("A listed interface isn't found by its name.");
            (void)snapshot.interfaceLabel(interface.bsdName);
            if (interface.mac) (void)snapshot.bridgeAttachment(*interface.mac);
        }
        for (const auto& [mac, address] : snapshot.ipByMAC) (void)snapshot.bridgeForMAC(mac);
        (void)snapshot.physicalInterfaces();
        (void)snapshot.vlanInterfaces();
        (void)snapshot.hostBridges();
        break;
    }
    }
    return 0;
}
