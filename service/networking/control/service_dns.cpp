#include "service/networking/control/service_dns.h"

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "service/core/control_server.h"
#include "service/core/rotating_file_log.h"
#include "service/dispatch/guest_info.h"
#include "service/networking/firewall_policy_review.h"

namespace corvane::service {

namespace {

constexpr std::chrono::seconds kHostAddressLifetime{1};

// The guestInfo request's answer, waited for on the calling thread (a job
// thread of the responder, never a queue's).
VMGuestNetworkPayload guestInfoNow(const std::string& vmID, const LibraryScan& scan) {
    auto promise = std::make_shared<std::promise<VMGuestNetworkPayload>>();
    auto answer = promise->get_future();
    auto body = [](std::string id, LibraryScan libraryScan,
                   std::shared_ptr<std::promise<VMGuestNetworkPayload>> result) -> asio::awaitable<void> {
        try {
            result->set_value(co_await handleGuestInfo(std::move(id), std::move(libraryScan), RunnerRegistry()));
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    };
    dispatch::spawn(dispatch::Queue::global(), body(vmID, scan, promise));
    return answer.get();
}

}  // namespace

ServiceDNS::ServiceDNS(LibraryScan scan, DNSLookupSeams lookup, std::uint16_t port)
    : ServiceDNS(dnsScanOf(std::move(scan)), std::move(lookup), port) {}

ServiceDNS::ServiceDNS(DNSScan scan, DNSLookupSeams lookup, std::uint16_t port)
    : index_(std::move(scan)), lookup_(std::move(lookup)), port_(port) {
    if (!lookup_.index) {
        lookup_.index = [this] { return index_.current(); };
        lookup_.indexWithoutScan = [this] { return index_.currentWithoutScan(); };
    }
}

std::shared_ptr<ServiceDNS> ServiceDNS::standard(LibraryScan scan, std::uint16_t port, DNSScan names) {
    DNSLookupSeams lookup;
    lookup.guestNICs = [scan](const std::string& vmID) {
        std::vector<GuestNICAddresses> nics;
        for (const auto& nic : guestInfoNow(vmID, scan).nics) {
            GuestNICAddresses addresses;
            for (const auto& address : nic.ipv4) addresses.ipv4.push_back(address.address);
            for (const auto& address : nic.ipv6) addresses.ipv6.push_back(address.address);
            nics.push_back(std::move(addresses));
        }
        return nics;
    };
    // Read again at most once a second, however many queries ask: a burst
    // of lookups of running VMs would otherwise list the interfaces for each.
    struct HostAddressCache {
        std::mutex lock;
        std::chrono::steady_clock::time_point readAt;
        DNSLookupSeams::HostAddresses addresses;  // shared with the lookups that use them
    };
    // Without a runner's record guest information has no address to give
    // (no agent to ask, and the Mac's own view is asked only of a running
    // VM): a query for a stopped VM costs no library scan. A record left by
    // a runner that died is found out by the guest information itself.
    lookup.mayHaveAddresses = RunnerRegistry::RecordPresence();
    lookup.hostAddresses = [cache = std::make_shared<HostAddressCache>()] {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard guard(cache->lock);
        if (!cache->addresses || now - cache->readAt >= kHostAddressLifetime) {
            cache->addresses =
                std::make_shared<const std::vector<NetworkFirewall::HostAddress>>(NetworkFirewall::hostAddresses());
            cache->readAt = now;
        }
        return cache->addresses;
    };
    lookup.isHostInterfaceAddress = [](const std::string& address, bool bridged,
                                       const std::optional<std::string>& bridgedName,
                                       const std::vector<NetworkFirewall::HostAddress>& host) {
        return NetworkFirewall::isHostInterfaceAddress(address, bridged, bridgedName, host);
    };
    return std::make_shared<ServiceDNS>(std::move(names), std::move(lookup), port);
}

std::optional<DNSAddresses> ServiceDNS::resolveDNSName(const std::string& label) {
    std::optional<DNSAddresses> found = dnsAddresses(label, lookup_);
    if (!found || (found->ipv4.empty() && found->ipv6.empty()) || !lookup_.mayHaveAddresses || !lookup_.index)
        return found;
    // Kept for the queries after it, under the id of the VM it named.
    const auto index = lookup_.index();
    const DNSEntry* entry = index ? index->find(label) : nullptr;
    if (!entry) return found;
    const auto now = std::chrono::steady_clock::now();
    const std::unique_lock guard(knownLock_);
    // The VMs that stopped meanwhile are let go with the next one found.
    std::erase_if(known_, [&](const auto& kept) { return now - kept.second.foundAt >= kKnownAddressLifetime; });
    known_[entry->id] = KnownAddresses{now, *found};
    return found;
}

bool ServiceDNS::resolveAtOnce(const std::string& label, std::optional<dns::DNSAddresses>& answer) {
    if (!lookup_.indexWithoutScan || !lookup_.mayHaveAddresses) return false;
    const auto index = lookup_.indexWithoutScan();
    if (!index) return false;
    const DNSEntry* entry = index->find(label);
    if (!entry) {
        answer.reset();
        return true;
    }
    if (!answer) answer.emplace();
    if (!lookup_.mayHaveAddresses(entry->id)) {
        // No runner, so no address: the lists emptied, their storage kept.
        answer->ipv4.clear();
        answer->ipv6.clear();
        return true;
    }
    const std::shared_lock guard(knownLock_);
    const auto kept = known_.find(entry->id);
    if (kept == known_.end() || std::chrono::steady_clock::now() - kept->second.foundAt >= kKnownAddressLifetime)
        return false;
    // Assigned over the lists the last answer left: the same VM asked again
    // reuses every string's storage.
    answer->ipv4.assign(kept->second.addresses.ipv4.begin(), kept->second.addresses.ipv4.end());
    answer->ipv6.assign(kept->second.addresses.ipv6.begin(), kept->second.addresses.ipv6.end());
    return true;
}

void ServiceDNS::startDNSResponder() {
    std::weak_ptr<ServiceDNS> weak = weak_from_this();
    auto responder = dns::CorvaneDNSResponder::make(
        port_,
        [weak](const std::string& label) -> std::optional<dns::DNSAddresses> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            const auto found = self->resolveDNSName(label);
            if (!found) return std::nullopt;
            return dns::DNSAddresses{found->ipv4, found->ipv6};
        },
        [](std::string_view line) { logService(line); },
        [weak](const std::string& label, std::optional<dns::DNSAddresses>& answer) {
            const auto self = weak.lock();
            if (!self) {
                answer.reset();
                return true;
            }
            return self->resolveAtOnce(label, answer);
        });
    try {
        // A port another program holds now may be freed later (an old
        // service's process that hasn't quite gone): the responder keeps
        // trying and answers from then on.
        if (const auto busy = responder->start())
            logService("DNS for *.tarn and *.corvane unavailable: " + busy->localizedDescription() +
                       ". Corvane keeps trying and answers as soon as 127.0.0.1:" + std::to_string(port_) +
                       " is free; quit the program that holds it.");
    } catch (const platform::Error& error) {
        logService("DNS for *.tarn and *.corvane unavailable: " + error.localizedDescription());
        return;
    }
    const std::lock_guard guard(lock_);
    responder_ = std::move(responder);
}

std::shared_ptr<dns::CorvaneDNSResponder> ServiceDNS::dnsResponder() const {
    const std::lock_guard guard(lock_);
    return responder_;
}

void ServiceDNS::install(StartupStepSeams& steps) {
    installStandardStartupStep(steps, &StartupStepSeams::startDNSResponder,
                               [self = shared_from_this()] { self->startDNSResponder(); });
}

}  // namespace corvane::service
