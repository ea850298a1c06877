// The DNS responder as the service runs it: on 127.0.0.1:5380, resolving a
// label through the library's DNS index and the VM's guest information,
// keeping only the addresses the Mac reaches directly. The program's
// assembly makes one per server and fills the last start-up step with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "service/core/dns_name_index.h"
#include "service/core/library_item.h"
#include "service/networking/dns_responder.h"

namespace corvane::service {

struct StartupStepSeams;

inline constexpr std::uint16_t kDNSResponderPort = 5380;

class ServiceDNS : public std::enable_shared_from_this<ServiceDNS> {
public:
    // `lookup` with its index empty: this object's index over `scan`.
    ServiceDNS(LibraryScan scan, DNSLookupSeams lookup, std::uint16_t port = kDNSResponderPort);
    ServiceDNS(DNSScan scan, DNSLookupSeams lookup, std::uint16_t port = kDNSResponderPort);
    // Guest information as the guestInfo request produces it over `scan`,
    // the Mac's own interface addresses and reachability test, and the
    // index over `names` (the storage locations' scan, as `scan` is in the
    // service, without copying each VM's configuration).
    static std::shared_ptr<ServiceDNS> standard(LibraryScan scan, std::uint16_t port = kDNSResponderPort,
                                                DNSScan names = dnsScanOfStorageLocations());

    // The addresses a label names, none for no VM. What it finds for a VM
    // with a runner is kept for resolveAtOnce.
    std::optional<DNSAddresses> resolveDNSName(const std::string& label);
    // The answer when it needs no scan, no wait and no guest information
    // (dnsAddressesWithoutWaiting), or, for a VM with a runner, when
    // resolveDNSName found its addresses less than kKnownAddressLifetime
    // ago: true with `answer` filled in place, its storage reused, so that a
    // warm query allocates nothing; false when only resolveDNSName can tell.
    // Only with the lookup's mayHaveAddresses set (the service's own).
    bool resolveAtOnce(const std::string& label, std::optional<dns::DNSAddresses>& answer);
    // As long as the Mac's interface addresses are kept: a guest's address
    // that changed shows within it.
    static constexpr std::chrono::seconds kKnownAddressLifetime{1};

    // Starts the responder and keeps it; on failure logs "DNS for *.tarn and
    // *.corvane unavailable: <why>" and keeps none, except while the port is
    // busy: then the line says so and the responder, kept, binds as soon as
    // it can. The responder's resolve holds this object weakly: once it is
    // gone, no label names a VM.
    void startDNSResponder();
    std::shared_ptr<dns::CorvaneDNSResponder> dnsResponder() const;

    // Fills the start-up step.
    void install(StartupStepSeams& steps);

private:
    DNSNameIndex index_;
    DNSLookupSeams lookup_;
    const std::uint16_t port_;
    mutable std::mutex lock_;
    std::shared_ptr<dns::CorvaneDNSResponder> responder_;
    // The addresses resolveDNSName last found for each VM with a runner,
    // by VM id, and when.
    struct KnownAddresses {
        std::chrono::steady_clock::time_point foundAt;
        DNSAddresses addresses;
    };
    mutable std::shared_mutex knownLock_;
    std::unordered_map<std::string, KnownAddresses> known_;
};

}  // namespace corvane::service
