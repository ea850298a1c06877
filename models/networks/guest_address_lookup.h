// The Mac's own view of a guest's addresses: the lease file of the Mac's
// DHCP server for its virtual networks and the Mac's ARP table. Stateless;
// every call reads the file or runs the tool again, and any thread may call.
// No routine reports an error: an empty answer is the only signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"

namespace corvane {

// "/var/db/dhcpd_leases", as callers pass it through platform::systemPath.
inline constexpr std::string_view kDHCPLeaseFile = "/var/db/dhcpd_leases";
// The ARP tool, run through the tool table.
inline constexpr std::string_view kARPTool = "/usr/sbin/arp";

// The lease file under the system root.
std::filesystem::path dhcpLeaseFile();

// Lower case, empty parts between colons dropped, one-digit parts padded
// ("52:54:0:A:BC:D" gives "52:54:00:0a:bc:0d"). Nothing else is checked.
std::string normalizeMACAddress(std::string_view mac);

// The tool's standard output, or none when it can't start or its output
// isn't UTF-8. Standard error is thrown away and the exit status ignored.
std::optional<std::string> runCommandOutput(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments);

// The IPv4 addresses "arp -an" lists for the MAC (any form), in listing
// order, each once.
std::vector<std::string> lookupARPAddresses(std::string_view mac);

// The address of the unexpired lease with the latest expiry for the MAC
// (already canonical); with `since`, leases that expire less than an hour
// after `since` (granted before it) are passed over.
std::optional<std::string> lookupLeaseAddressesByMAC(const std::filesystem::path& leaseFile,
                                                     std::optional<Date> since, std::string_view canonicalMAC);
// The same by the host name the guest sent, compared exactly.
std::optional<std::string> lookupLeaseAddressesByName(const std::filesystem::path& leaseFile,
                                                      std::optional<Date> since, std::string_view hostName);

}  // namespace corvane
