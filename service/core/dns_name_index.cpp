#include "service/core/dns_name_index.h"

#include <algorithm>

#include "models/config/cloud_init_config.h"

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

}  // namespace

DNSEntry makeDNSEntry(const VMConfig& config) {
    DNSEntry entry;
    entry.label = CloudInitConfig::sanitizedHostname(config.name);
    entry.id = config.id.string();
    entry.bridged.push_back(bridgedName(config.primaryNetworkMode, config.bridgedInterface));
    for (const auto& nic : config.additionalNICs) entry.bridged.push_back(bridgedName(nic.mode, nic.bridgedInterface));
    return entry;
}

DNSNameIndex::DNSNameIndex(LibraryScan scan, Clock now) : scan_(std::move(scan)), now_(std::move(now)) {}

std::optional<std::vector<DNSEntry>> DNSNameIndex::entries() {
    {
        const std::lock_guard guard(lock_);
        if (index_ && now_() - index_->first < kLifetime) return index_->second;
    }
    auto items = scan_();
    if (!items) return std::nullopt;
    std::erase_if(*items, [](const LibraryItem& item) { return item.config.isTemplate; });
    // Names that differ only in case go by id, as the SSH aliases do, so
    // that one label names the same VM in both.
    std::sort(items->begin(), items->end(), [](const LibraryItem& a, const LibraryItem& b) {
        const auto left = lowercased(a.config.name), right = lowercased(b.config.name);
        if (left != right) return left < right;
        return a.config.id.string() < b.config.id.string();
    });
    std::vector<DNSEntry> list;
    for (const auto& item : *items) list.push_back(makeDNSEntry(item.config));
    const std::lock_guard guard(lock_);
    index_.emplace(now_(), list);
    return list;
}

std::optional<DNSAddresses> dnsAddresses(const std::string& label, const DNSLookupSeams& seams) {
    const auto entries = seams.entries();
    if (!entries) return std::nullopt;
    auto entry = std::find_if(entries->begin(), entries->end(), [&](const DNSEntry& e) { return e.label == label; });
    if (entry == entries->end()) {
        if (label.size() < kShortestIDPrefix) return std::nullopt;
        entry = std::find_if(entries->begin(), entries->end(),
                             [&](const DNSEntry& e) { return lowercased(e.id).starts_with(label); });
        if (entry == entries->end()) return std::nullopt;
    }
    std::vector<GuestNICAddresses> nics;
    try {
        nics = seams.guestNICs(entry->id);
    } catch (const std::exception&) {
        return DNSAddresses{};
    }
    const auto host = seams.hostAddresses();
    DNSAddresses result;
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

}  // namespace corvane::service
