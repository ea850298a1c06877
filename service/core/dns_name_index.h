// The VMs the DNS responder can answer for: each VM's host-name label, its
// identifier and which of its interfaces are bridged. Building the list
// scans the whole library, so it is kept for 5 s and shared by every query
// in between; and the lookup that turns a queried label into the guest
// addresses the host can reach directly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/library_item.h"
#include "service/networking/firewall_policy_review.h"

namespace corvane::service {

struct DNSEntry {
    std::string label;  // the VM's name made into a host name
    std::string id;     // upper-case UUID text
    // One element per interface, the primary first: the host interface a
    // bridged interface uses (empty when it names none), absent otherwise.
    std::vector<std::optional<std::string>> bridged;
    bool operator==(const DNSEntry&) const = default;
};

DNSEntry makeDNSEntry(const VMConfig& config);

class DNSNameIndex {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifetime{5000};

    explicit DNSNameIndex(LibraryScan scan, Clock now = [] { return std::chrono::system_clock::now(); });

    // The entries, sorted by lower-cased VM name, templates left out; at
    // most 5 s old. None when the library can't be scanned, and then the
    // kept index stays as it was. The lock is never held during a scan, so
    // two queries that both find the index stale may both rebuild it; the
    // later store wins. Any thread.
    std::optional<std::vector<DNSEntry>> entries();

private:
    LibraryScan scan_;
    Clock now_;
    std::mutex lock_;
    std::optional<std::pair<std::chrono::system_clock::time_point, std::vector<DNSEntry>>> index_;
};

struct DNSAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    bool operator==(const DNSAddresses&) const = default;
};

// What the guest agent reports of one interface, in interface order.
struct GuestNICAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

struct DNSLookupSeams {
    std::function<std::optional<std::vector<DNSEntry>>()> entries;
    // The guest's interfaces; throws when the VM isn't running or its
    // runner or guest agent can't answer.
    std::function<std::vector<GuestNICAddresses>(const std::string& vmID)> guestNICs;
    // The Mac's interface addresses, read once per lookup.
    std::function<std::vector<NetworkFirewall::HostAddress>()> hostAddresses;
    // Whether the host reaches the guest address directly over an interface
    // of this kind (bridged to `bridgedName`, or a shared network).
    std::function<bool(const std::string& address, bool isBridged, const std::optional<std::string>& bridgedName,
                       const std::vector<NetworkFirewall::HostAddress>& hostAddresses)>
        isHostInterfaceAddress;
};

// A label names the first entry with that label (VMs whose names make the
// same label are in name order, ties by id), or else (8 characters or more)
// the first whose lower-case identifier begins with it. None: no such
// VM. Empty lists: a known VM without usable addresses now. Never throws;
// keeps no state, so overlapping calls are safe.
std::optional<DNSAddresses> dnsAddresses(const std::string& label, const DNSLookupSeams& seams);

}  // namespace corvane::service
