// The VMs the DNS responder can answer for: each VM's host-name label, its
// identifier and which of its interfaces are bridged. Building the list
// scans the whole library, so it is kept for 5 s and shared by every query
// in between; and the lookup that turns a queried label into the guest
// addresses the host can reach directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What the index needs of one VM of a library scan, and nothing more of
// its configuration: its name, identifier, whether it is a template, and
// its entry's bridged list.
struct DNSScanItem {
    std::string name;
    std::string id;  // upper-case UUID text
    bool isTemplate = false;
    std::vector<std::optional<std::string>> bridged;
    bool operator==(const DNSScanItem&) const = default;
};

DNSScanItem dnsScanItemOf(const VMConfig& config);

// Every VM of the library in scan order; null when it can't be scanned.
// Never changed once handed out: a scan that finds every VM as the one
// before may hand out the same list again.
using DNSScanItems = std::vector<DNSScanItem>;
using DNSScan = std::function<std::shared_ptr<const DNSScanItems>()>;
// The index's view of a scan of whole items.
DNSScan dnsScanOf(LibraryScan scan);
// The library scan of the folders `roots` names at each call (storage
// locations, as scanLibrary takes them), reading of each VM only what the
// index needs from the configuration the scan's cache keeps, never a copy
// of it. When every configuration is the one the call before found (the
// same kept object), it hands out the list it made then, so a rebuild of an
// unchanged library makes nothing. Any thread.
DNSScan dnsScanOfRoots(std::function<std::vector<std::filesystem::path>()> roots);
// The same over the storage locations (as libraryScanOfStorageLocations).
DNSScan dnsScanOfStorageLocations();

// One built index, never changed once made, so that every query reads it
// at once without copying it or holding a lock: the entries in index order,
// a table from label to the first entry with it, and the lower-case
// identifiers sorted for the prefix match.
class DNSIndex {
public:
    explicit DNSIndex(std::vector<DNSEntry> entries);
    DNSIndex(const DNSIndex&) = delete;
    DNSIndex& operator=(const DNSIndex&) = delete;

    const std::vector<DNSEntry>& entries() const { return entries_; }

    // The first entry whose label is `label`, or else (8 characters or
    // more) the first whose lower-case identifier begins with it; null for
    // none.
    const DNSEntry* find(std::string_view label) const;

private:
    std::vector<DNSEntry> entries_;
    // Keys view the labels of `entries_`, which never move.
    std::unordered_map<std::string_view, std::size_t> byLabel_;
    // Lower-case identifier and the entry's position, by identifier.
    std::vector<std::pair<std::string, std::size_t>> byID_;
};

class DNSNameIndex {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifetime{5000};

    explicit DNSNameIndex(DNSScan scan, Clock now = [] { return std::chrono::system_clock::now(); });
    explicit DNSNameIndex(LibraryScan scan, Clock now = [] { return std::chrono::system_clock::now(); });
    ~DNSNameIndex();
    DNSNameIndex(const DNSNameIndex&) = delete;
    DNSNameIndex& operator=(const DNSNameIndex&) = delete;

    // The index, its entries sorted by lower-cased VM name, templates left
    // out; at most 5 s old, except while a newer one is being built. Null
    // when the library can't be scanned, and then the kept index stays as
    // it was. Only one query at a time scans: the one that finds the index
    // stale builds the next one while the others keep answering from the
    // old one (with none yet, they wait for it). The lock is never held
    // during a scan. A scan that finds the library as the kept index was
    // built from keeps that index (only its build time is renewed): queries
    // go on reading the same memory, and nothing is built. Any thread.
    std::shared_ptr<const DNSIndex> current();
    // The kept index without waiting for any scan: fresh or stale; when it
    // is stale, its successor is built on a thread of its own at a low
    // priority (one build at a time) while this query and the next keep
    // answering from it, so that no query waits for a scan and the build
    // yields its processor to the queries. Null only before the first index
    // was built.
    std::shared_ptr<const DNSIndex> currentWithoutScan();
    // The niceness of that thread: low enough that queries come first, not
    // so low that a busy machine leaves the index stale for long.
    static constexpr int kBuildNiceness = 10;

private:
    // Shared with a build under way on its own thread; the destructor waits
    // for that build to end.
    struct State;
    std::shared_ptr<State> state_;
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
    // Null when there is no index.
    std::function<std::shared_ptr<const DNSIndex>()> index;
    // The index when it can be had without a scan or a wait (null when
    // not); unset: never.
    std::function<std::shared_ptr<const DNSIndex>()> indexWithoutScan;
    // False when the VM has no runner (no registry record): guest
    // information then has no address to give, so the lookup answers empty
    // lists without asking. Unset: always asked.
    std::function<bool(const std::string& vmID)> mayHaveAddresses;
    // The guest's interfaces; throws when the VM isn't running or its
    // runner or guest agent can't answer.
    std::function<std::vector<GuestNICAddresses>(const std::string& vmID)> guestNICs;
    // The Mac's interface addresses, asked once per lookup that has guest
    // addresses to filter: shared, never copied, while they are the same.
    using HostAddresses = std::shared_ptr<const std::vector<NetworkFirewall::HostAddress>>;
    std::function<HostAddresses()> hostAddresses;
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

// The same answer when it needs no scan and no guest information (an
// unknown label, or a VM without a runner): true with `answer` set; false
// when only dnsAddresses can tell. Never blocks.
bool dnsAddressesWithoutWaiting(const std::string& label, const DNSLookupSeams& seams,
                                std::optional<DNSAddresses>& answer);

}  // namespace corvane::service
