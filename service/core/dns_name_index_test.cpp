#include "service/core/dns_name_index.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

LibraryItem vm(const std::string& name, const std::string& id, bool isTemplate = false) {
    LibraryItem item;
    item.config.name = name;
    item.config.id = *UUID::parse(id);
    item.config.isTemplate = isTemplate;
    return item;
}

const std::string kIDA = "AAAAAAAA-1111-4111-8111-111111111111";
const std::string kIDB = "AAAAAAAA-2222-4222-8222-222222222222";
const std::string kIDC = "CCCCCCCC-3333-4333-8333-333333333333";

TEST(DNSEntry, BridgedInterfacesInInterfaceOrder) {
    auto item = vm("Build Box", kIDA);
    item.config.primaryNetworkMode = NICConfig::Mode::nat;
    item.config.bridgedInterface = "en9";  // kept, but the primary isn't bridged
    NICConfig named;
    named.mode = NICConfig::Mode::bridged;
    named.bridgedInterface = "en0";
    NICConfig unnamed;
    unnamed.mode = NICConfig::Mode::bridged;
    NICConfig shared;
    shared.mode = NICConfig::Mode::vmnet;
    item.config.additionalNICs = {named, unnamed, shared};
    const auto entry = makeDNSEntry(item.config);
    EXPECT_EQ(entry.label, "build-box");
    EXPECT_EQ(entry.id, kIDA);
    EXPECT_EQ(entry.bridged, (std::vector<std::optional<std::string>>{std::nullopt, "en0", "", std::nullopt}));
}

class DNSNameIndexTest : public ::testing::Test {
protected:
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1'000)};
    int scans_ = 0;
    bool scanFails_ = false;
    std::vector<LibraryItem> items_ = {vm("zeta", kIDC), vm("Alpha", kIDB), vm("alpha", kIDA),
                                       vm("Alpha", kIDA.substr(0, 35) + "2", true)};
    DNSNameIndex index_{[this]() -> std::optional<std::vector<LibraryItem>> {
                            ++scans_;
                            if (scanFails_) return std::nullopt;
                            return items_;
                        },
                        [this] { return now_; }};
};

TEST_F(DNSNameIndexTest, SortedByLowerCasedNameWithoutTemplates) {
    const auto entries = index_.entries();
    ASSERT_TRUE(entries);
    std::vector<std::string> ids;
    for (const auto& e : *entries) ids.push_back(e.label + " " + e.id);
    // Both "alpha" VMs share a label; the lower id comes first, whatever
    // the scan's order, as in the SSH aliases.
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha " + kIDA, "alpha " + kIDB, "zeta " + kIDC}));
}

TEST_F(DNSNameIndexTest, KeptForFiveSecondsAndUntouchedByAFailedScan) {
    ASSERT_TRUE(index_.entries());
    now_ += 4999ms;
    ASSERT_TRUE(index_.entries());
    EXPECT_EQ(scans_, 1);
    now_ += 1ms;
    items_.pop_back();
    items_.pop_back();
    ASSERT_EQ(index_.entries()->size(), 2u);
    EXPECT_EQ(scans_, 2);

    now_ += 10s;
    scanFails_ = true;
    EXPECT_EQ(index_.entries(), std::nullopt);
    scanFails_ = false;
    EXPECT_EQ(index_.entries()->size(), 2u);
    EXPECT_EQ(scans_, 4);
}

TEST(DNSLookup, LabelsPrefixesAndAddresses) {
    const std::vector<DNSEntry> entries = {
        {"web", kIDA, {std::nullopt, "en0"}},
        {"db", kIDB, {std::nullopt}},
        {"stopped", kIDC, {std::nullopt}},
    };
    std::vector<std::string> askedFor;
    DNSLookupSeams seams;
    seams.entries = [&] { return std::optional(entries); };
    seams.guestNICs = [&](const std::string& id) -> std::vector<GuestNICAddresses> {
        askedFor.push_back(id);
        if (id == kIDC) throw std::runtime_error("not running");
        return {{{"192.168.64.5", "10.0.0.1"}, {"fe80::1", "fd00::5"}}, {{"192.168.1.20"}, {"2001:db8::20"}}};
    };
    seams.hostAddresses = [] {
        return std::vector<NetworkFirewall::HostAddress>{{"bridge100", {192, 168, 64, 1}, 24}};
    };
    // Shared networks reach 192.168.64.x and fd00::/8; bridged to en0 reaches 192.168.1.x and 2001:db8::/32.
    seams.isHostInterfaceAddress = [](const std::string& address, bool isBridged,
                                      const std::optional<std::string>& name,
                                      const std::vector<NetworkFirewall::HostAddress>& host) {
        EXPECT_EQ(host.size(), 1u);
        if (isBridged) return name == "en0" && (address.starts_with("192.168.1.") || address.starts_with("2001:db8"));
        return address.starts_with("192.168.64.") || address.starts_with("fd00");
    };
    struct Case {
        const char* label;
        std::optional<DNSAddresses> expected;
        std::optional<std::string> vm;
    };
    const DNSAddresses web{{"192.168.64.5", "192.168.1.20"}, {"fd00::5", "2001:db8::20"}};
    const DNSAddresses db{{"192.168.64.5"}, {"fd00::5"}};
    const std::vector<Case> cases = {
        {"web", web, kIDA},
        {"db", db, kIDB},                           // shorter than 8 characters, but a label
        {"aaaaaaaa", web, kIDA},                    // a shared prefix: the earlier entry
        {"aaaaaaaa-2222", db, kIDB},
        {"AAAAAAAA", std::nullopt, std::nullopt},   // identifiers are matched in lower case
        {"aaaaaaa", std::nullopt, std::nullopt},    // too short for a prefix
        {"nosuchvm", std::nullopt, std::nullopt},
        {"stopped", DNSAddresses{}, kIDC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        askedFor.clear();
        EXPECT_EQ(dnsAddresses(c.label, seams), c.expected);
        EXPECT_EQ(askedFor, c.vm ? std::vector<std::string>{*c.vm} : std::vector<std::string>{});
    }
    seams.entries = [] { return std::optional<std::vector<DNSEntry>>(); };
    EXPECT_EQ(dnsAddresses("web", seams), std::nullopt);
}

}  // namespace
}  // namespace corvane::service
