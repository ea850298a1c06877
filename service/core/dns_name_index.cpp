#include "service/core/dns_name_index.h"

#include <algorithm>

#include "models/config/cloud_init_config.h"
#include "platform/dispatch/queue.h"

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

std::shared_ptr<const DNSIndex> buildIndex(std::vector<LibraryItem> items) {
    std::erase_if(items, [](const LibraryItem& item) { return item.config.isTemplate; });
    // Names that differ only in case go by id, as the SSH aliases do, so
    // that one label names the same VM in both. Each key is made once, not
    // at every comparison.
    struct Key {
        std::string name, id;
        std::size_t item;
    };
    std::vector<Key> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.push_back({lowercased(items[i].config.name), items[i].config.id.string(), i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    std::vector<DNSEntry> entries;
    entries.reserve(keys.size());
    for (const auto& key : keys) entries.push_back(makeDNSEntry(items[key.item].config));
    return std::make_shared<const DNSIndex>(std::move(entries));
}

}  // namespace

DNSEntry makeDNSEntry(const VMConfig& config) {
    DNSEntry entry;
    entry.label = CloudInitConfig::sanitizedHostname(config.name);
    entry.id = config.id.string();
    entry.bridged.push_back(bridgedName(config.primaryNetworkMode, config.bridgedInterface));
    for (const auto& nic : config.additionalNICs) entry.bridged.push_back(bridgedName(nic.mode, nic.bridgedInterface));
    return entry;
}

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
    LibraryScan scan;
    Clock now;
    std::mutex lock;
    std::condition_variable built;
    bool building = false;
    std::chrono::system_clock::time_point builtAt;
    std::shared_ptr<const DNSIndex> index;

    // Scans and stores the index made from it, for the caller that set
    // `building`; the kept index stays when the scan fails. The lock is
    // not held meanwhile.
    static std::shared_ptr<const DNSIndex> build(const std::shared_ptr<State>& state) {
        std::shared_ptr<const DNSIndex> made;
        try {
            if (auto items = state->scan()) made = buildIndex(std::move(*items));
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
            state->builtAt = state->now();
        }
        state->built.notify_all();
        return made;
    }
};

DNSNameIndex::DNSNameIndex(LibraryScan scan, Clock now) : state_(std::make_shared<State>()) {
    state_->scan = std::move(scan);
    state_->now = std::move(now);
}

DNSNameIndex::~DNSNameIndex() = default;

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
    const std::lock_guard guard(state.lock);
    if (!state.index) return nullptr;
    if (!state.building && state.now() - state.builtAt >= kLifetime) {
        // Stale: the next one is built apart, on the pool, while this query
        // and the ones after it keep answering from this one.
        state.building = true;
        dispatch::Queue::global().post([shared = state_] {
            try {
                State::build(shared);
            } catch (...) {
                // A scan that throws leaves the kept index; the next stale
                // query tries again.
            }
        });
    }
    return state.index;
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
    const auto host = seams.hostAddresses();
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
