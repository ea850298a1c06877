#include "service/core/dns_name_index.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "models/config/cloud_init_config.h"
#include "models/storage/storage_location_store.h"
#include "service/core/library_scan.h"

namespace corvane::service {
namespace {

std::string lowercased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<std::string> bridgedName(NICConfig::Mode mode, const std::optional<std::string>& interface) {
    if (mode != NICConfig::Mode::bridged) return std::nullopt;
    return interface.value_or("");
}

constexpr std::size_t kShortestIDPrefix = 8;

std::shared_ptr<const DNSIndex> buildIndex(const std::vector<DNSScanItem>& items) {
    // Templates are left out. Names that differ only in case go by id, as
    // the SSH aliases do, so that one label names the same VM in both. Each
    // key is made once, not at every comparison.
    struct Key {
        std::string name;
        std::size_t item;
    };
    std::vector<Key> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].isTemplate) keys.push_back({lowercased(items[i].name), i});
    const auto before = [&](const Key& a, const Key& b) {
        if (a.name != b.name) return a.name < b.name;
        return items[a.item].id < items[b.item].id;
    };
    // The scan's own order is by name already as a rule: checked, not sorted again.
    if (!std::is_sorted(keys.begin(), keys.end(), before)) std::sort(keys.begin(), keys.end(), before);
    std::vector<DNSEntry> entries;
    entries.reserve(keys.size());
    for (const auto& key : keys) {
        const DNSScanItem& item = items[key.item];
        entries.push_back({CloudInitConfig::sanitizedHostname(item.name), item.id, item.bridged});
    }
    return std::make_shared<const DNSIndex>(std::move(entries));
}

}  // namespace

DNSScanItem dnsScanItemOf(const VMConfig& config) {
    DNSScanItem item;
    item.name = config.name;
    item.id = config.id.string();
    item.isTemplate = config.isTemplate;
    item.bridged.reserve(1 + config.additionalNICs.size());
    item.bridged.push_back(bridgedName(config.primaryNetworkMode, config.bridgedInterface));
    for (const auto& nic : config.additionalNICs) item.bridged.push_back(bridgedName(nic.mode, nic.bridgedInterface));
    return item;
}

DNSEntry makeDNSEntry(const VMConfig& config) {
    DNSScanItem item = dnsScanItemOf(config);
    return {CloudInitConfig::sanitizedHostname(item.name), std::move(item.id), std::move(item.bridged)};
}

DNSScan dnsScanOf(LibraryScan scan) {
    return [scan = std::move(scan)]() -> std::shared_ptr<const DNSScanItems> {
        auto items = scan();
        if (!items) return nullptr;
        auto made = std::make_shared<DNSScanItems>();
        made->reserve(items->size());
        for (const auto& item : *items) made->push_back(dnsScanItemOf(item.config));
        return made;
    };
}

DNSScan dnsScanOfRoots(std::function<std::vector<std::filesystem::path>()> roots) {
    // What the call before found: the configurations themselves (held, so
    // that no other one can take the same address) and the list made of them.
    struct Last {
        std::mutex lock;
        std::vector<std::shared_ptr<const VMConfig>> configs;
        std::shared_ptr<const DNSScanItems> items;
    };
    return [roots = std::move(roots), last = std::make_shared<Last>()]() -> std::shared_ptr<const DNSScanItems> {
        auto configs = scanLibraryConfigurations(roots());
        const std::lock_guard guard(last->lock);
        if (last->items && configs == last->configs) return last->items;
        auto items = std::make_shared<DNSScanItems>();
        items->reserve(configs.size());
        for (const auto& config : configs) items->push_back(dnsScanItemOf(*config));
        last->configs = std::move(configs);
        last->items = std::move(items);
        return last->items;
    };
}

DNSScan dnsScanOfStorageLocations() { return dnsScanOfRoots([] { return StorageLocationStore::rootURLs(); }); }

// ----- One index ---------------------------------------------------------------

DNSIndex::DNSIndex(std::vector<DNSEntry> entries) : entries_(std::move(entries)) {
    byLabel_.reserve(entries_.size());
    byID_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        byLabel_.try_emplace(entries_[i].label, i);  // the first with a label keeps it
        byID_.emplace_back(lowercased(entries_[i].id), i);
    }
    std::sort(byID_.begin(), byID_.end());
}

const DNSEntry* DNSIndex::find(std::string_view label) const {
    if (const auto found = byLabel_.find(label); found != byLabel_.end()) return &entries_[found->second];
    if (label.size() < kShortestIDPrefix) return nullptr;
    // The identifiers that begin with the label lie together from the first
    // one not below it; of them, the entry first in index order wins.
    auto at = std::lower_bound(byID_.begin(), byID_.end(), label,
                               [](const auto& element, std::string_view key) { return element.first < key; });
    std::optional<std::size_t> first;
    for (; at != byID_.end() && at->first.starts_with(label); ++at)
        first = std::min(first.value_or(at->second), at->second);
    return first ? &entries_[*first] : nullptr;
}

// ----- The kept index ------------------------------------------------------------

struct DNSNameIndex::State {
    DNSScan scan;
    Clock now;
    std::mutex lock;
    std::condition_variable built;
    bool building = false;
    std::chrono::system_clock::time_point builtAt;
    std::shared_ptr<const DNSIndex> index;
    // What the scan gave for `index`.
    std::shared_ptr<const DNSScanItems> source;

    // Scans and stores the index made from it, for the caller that set
    // `building`; the kept index stays when the scan fails, and is kept
    // (restamped) when the scan finds the library as it was. The lock is
    // not held meanwhile.
    static std::shared_ptr<const DNSIndex> build(const std::shared_ptr<State>& state) {
        std::shared_ptr<const DNSIndex> made;
        std::shared_ptr<const DNSScanItems> scanned;
        try {
            if (auto items = state->scan()) {
                std::shared_ptr<const DNSIndex> kept;
                std::shared_ptr<const DNSScanItems> keptSource;
                {
                    // Only this build replaces them, so they stay as read.
                    const std::lock_guard guard(state->lock);
                    kept = state->index;
                    keptSource = state->source;
                }
                // The same list handed out again needs no comparing.
                if (kept && keptSource && (keptSource == items || *keptSource == *items)) {
                    made = std::move(kept);
                    scanned = std::move(keptSource);
                } else {
                    scanned = std::move(items);
                    made = buildIndex(*scanned);
                }
            }
        } catch (...) {
            const std::lock_guard guard(state->lock);
            state->building = false;
            state->built.notify_all();
            throw;
        }
        const std::lock_guard guard(state->lock);
        state->building = false;
        if (made) {
            state->index = made;
            state->source = std::move(scanned);
            state->builtAt = state->now();
        }
        state->built.notify_all();
        return made;
    }

    // The build on a thread of its own, behind the queries.
    static void buildApart(std::shared_ptr<State> state) {
        try {
            std::thread([state] {
                ::pthread_setname_np(::pthread_self(), "dns.index");
                // This thread alone: on Linux a thread's niceness is its own.
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBuildNiceness);
                try {
                    build(state);
                } catch (...) {
                    // A scan that throws leaves the kept index; the next
                    // stale query tries again.
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had now: the next stale query tries again.
            const std::lock_guard guard(state->lock);
            state->building = false;
            state->built.notify_all();
        }
    }
};

DNSNameIndex::DNSNameIndex(DNSScan scan, Clock now) : state_(std::make_shared<State>()) {
    state_->scan = std::move(scan);
    state_->now = std::move(now);
}

DNSNameIndex::DNSNameIndex(LibraryScan scan, Clock now) : DNSNameIndex(dnsScanOf(std::move(scan)), std::move(now)) {}

DNSNameIndex::~DNSNameIndex() {
    // A build apart still calls the scan and the clock it was given, which
    // may refer to what ends with this index's owner: it finishes first.
    std::unique_lock guard(state_->lock);
    state_->built.wait(guard, [this] { return !state_->building; });
}

std::shared_ptr<const DNSIndex> DNSNameIndex::current() {
    State& state = *state_;
    {
        std::unique_lock guard(state.lock);
        for (;;) {
            if (state.index && state.now() - state.builtAt < kLifetime) return state.index;
            if (!state.building) break;
            // Someone scans already: a stale index answers meanwhile; without
            // one, what that scan gives answers this query too.
            if (state.index) return state.index;
            state.built.wait(guard);
            if (!state.building) return state.index;
        }
        state.building = true;
    }
    return State::build(state_);
}

std::shared_ptr<const DNSIndex> DNSNameIndex::currentWithoutScan() {
    State& state = *state_;
    bool stale = false;
    std::shared_ptr<const DNSIndex> kept;
    {
        const std::lock_guard guard(state.lock);
        if (!state.index) return nullptr;
        kept = state.index;
        if (!state.building && state.now() - state.builtAt >= kLifetime) {
            // Stale: the next one is built apart while this query and the
            // ones after it keep answering from this one.
            state.building = true;
            stale = true;
        }
    }
    if (stale) State::buildApart(state_);
    return kept;
}

// ----- The lookup --------------------------------------------------------------

std::optional<DNSAddresses> dnsAddresses(const std::string& label, const DNSLookupSeams& seams) {
    const auto index = seams.index();
    if (!index) return std::nullopt;
    const DNSEntry* entry = index->find(label);
    if (!entry) return std::nullopt;
    if (seams.mayHaveAddresses && !seams.mayHaveAddresses(entry->id)) return DNSAddresses{};
    std::vector<GuestNICAddresses> nics;
    try {
        nics = seams.guestNICs(entry->id);
    } catch (const std::exception&) {
        return DNSAddresses{};
    }
    DNSAddresses result;
    // Nothing to filter needs no look at the Mac's interfaces.
    const bool anyAddress = std::any_of(nics.begin(), nics.end(), [](const GuestNICAddresses& nic) {
        return !nic.ipv4.empty() || !nic.ipv6.empty();
    });
    if (!anyAddress) return result;
    const DNSLookupSeams::HostAddresses hostShared = seams.hostAddresses();
    static const std::vector<NetworkFirewall::HostAddress> kNone;
    const std::vector<NetworkFirewall::HostAddress>& host = hostShared ? *hostShared : kNone;
    for (std::size_t i = 0; i < nics.size(); ++i) {
        const auto bridged = i < entry->bridged.size() ? entry->bridged[i] : std::nullopt;
        for (const auto& address : nics[i].ipv4)
            if (seams.isHostInterfaceAddress(address, bridged.has_value(), bridged, host))
                result.ipv4.push_back(address);
        for (const auto& address : nics[i].ipv6)
            if (seams.isHostInterfaceAddress(address, bridged.has_value(), bridged, host))
                result.ipv6.push_back(address);
    }
    return result;
}

bool dnsAddressesWithoutWaiting(const std::string& label, const DNSLookupSeams& seams,
                                std::optional<DNSAddresses>& answer) {
    if (!seams.indexWithoutScan || !seams.mayHaveAddresses) return false;
    const auto index = seams.indexWithoutScan();
    if (!index) return false;
    const DNSEntry* entry = index->find(label);
    if (!entry) {
        answer.reset();
        return true;
    }
    if (seams.mayHaveAddresses(entry->id)) return false;
    answer = DNSAddresses{};
    return true;
}

}  // namespace corvane::service
