#include "service/core/dns_name_index.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"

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
    const auto index = index_.current();
    ASSERT_TRUE(index);
    std::vector<std::string> ids;
    for (const auto& e : index->entries()) ids.push_back(e.label + " " + e.id);
    // Both "alpha" VMs share a label; the lower id comes first, whatever
    // the scan's order, as in the SSH aliases.
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha " + kIDA, "alpha " + kIDB, "zeta " + kIDC}));
}

TEST_F(DNSNameIndexTest, KeptForFiveSecondsAndUntouchedByAFailedScan) {
    EXPECT_EQ(index_.currentWithoutScan(), nullptr);  // nothing built yet
    ASSERT_TRUE(index_.current());
    now_ += 4999ms;
    ASSERT_TRUE(index_.current());
    EXPECT_EQ(index_.currentWithoutScan(), index_.current());
    EXPECT_EQ(scans_, 1);
    now_ += 1ms;
    items_.pop_back();
    items_.pop_back();
    ASSERT_EQ(index_.current()->entries().size(), 2u);
    EXPECT_EQ(scans_, 2);

    now_ += 10s;
    scanFails_ = true;
    EXPECT_EQ(index_.current(), nullptr);
    scanFails_ = false;
    EXPECT_EQ(index_.current()->entries().size(), 2u);
    EXPECT_EQ(scans_, 4);
}

// Every rebuild scans, but one that finds every VM as it was keeps the
// index it has (the same object, renewed for 5 s); a change to any VM's
// name or interfaces, or a template's, makes a new one.
TEST_F(DNSNameIndexTest, AScanThatFindsTheLibraryAsItWasKeepsTheIndex) {
    const auto first = index_.current();
    ASSERT_TRUE(first);
    now_ += 5s;
    EXPECT_EQ(index_.current(), first);
    EXPECT_EQ(scans_, 2);
    now_ += 4999ms;
    EXPECT_EQ(index_.current(), first);
    EXPECT_EQ(scans_, 2);  // renewed by the second scan

    NICConfig bridged;
    bridged.mode = NICConfig::Mode::bridged;
    bridged.bridgedInterface = "en0";
    items_[0].config.additionalNICs = {bridged};
    now_ += 1ms;
    const auto second = index_.current();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->find("zeta")->bridged, (std::vector<std::optional<std::string>>{std::nullopt, "en0"}));
    EXPECT_EQ(first->find("zeta")->bridged, (std::vector<std::optional<std::string>>{std::nullopt}));

    items_[0].config.name = "Zeta Two";
    now_ += 5s;
    const auto third = index_.current();
    EXPECT_NE(third, second);
    EXPECT_EQ(third->find("zeta"), nullptr);
    EXPECT_EQ(third->find("zeta-two")->id, kIDC);

    items_[3].config.name = "Omega";  // a template: never in the list, but part of the scan
    now_ += 5s;
    const auto fourth = index_.current();
    EXPECT_NE(fourth, third);
    EXPECT_EQ(fourth->entries(), third->entries());
    EXPECT_EQ(scans_, 5);
}

// The index's own scan of the storage locations keeps of each VM what the
// index needs, and agrees with the scan of whole items.
TEST(DNSScan, TheStorageLocationsScanKeepsNamesIdentifiersAndInterfaces) {
    const auto root = StorageLocationStore::rootURLs().front();
    VMConfig web;
    web.id = *UUID::parse(kIDB);
    web.name = "Web Server";
    web.primaryNetworkMode = NICConfig::Mode::bridged;
    NICConfig shared;
    shared.mode = NICConfig::Mode::vmnet;
    shared.bridgedInterface = "en3";  // kept, but the interface isn't bridged
    web.additionalNICs = {shared};
    VMConfig base;
    base.id = *UUID::parse(kIDA);
    base.name = "Base Image";
    base.isTemplate = true;
    for (const auto& [config, folder] : {std::pair(web, root), std::pair(base, root / "Templates")}) {
        std::filesystem::create_directories(folder / config.bundleName());
        platform::writeFileAtomically(folder / config.bundleName() / "config.json", writeVMConfigJSON(config));
    }
    const auto items = dnsScanOfStorageLocations()();
    ASSERT_TRUE(items);
    std::vector<DNSScanItem> expected = {
        {"Base Image", kIDA, true, {std::nullopt}},
        {"Web Server", kIDB, false, {"", std::nullopt}},
    };
    EXPECT_EQ(*items, expected);
    EXPECT_EQ(*dnsScanOf(libraryScanOfStorageLocations())(), *items);
    DNSNameIndex index(dnsScanOfStorageLocations());
    const auto built = index.current();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->entries(), (std::vector<DNSEntry>{{"web-server", kIDB, {"", std::nullopt}}}));
}

// A scan that finds every VM's configuration as the one before hands out
// the same list; a bundle edited, added or removed makes a new one.
TEST(DNSScan, AnUnchangedLibraryGivesTheSameListAgain) {
    const corvane::testing::TempHome home;  // a library of this test's own
    const auto root = StorageLocationStore::rootURLs().front();
    const auto write = [&](const std::string& name, const std::string& id) {
        VMConfig config;
        config.id = *UUID::parse(id);
        config.name = name;
        std::filesystem::create_directories(root / config.bundleName());
        platform::writeFileAtomically(root / config.bundleName() / "config.json", writeVMConfigJSON(config));
        return root / config.bundleName();
    };
    write("Alpha", kIDA);
    const auto beta = write("Beta", kIDB);
    const auto scan = dnsScanOfStorageLocations();
    const auto first = scan();
    ASSERT_TRUE(first);
    EXPECT_EQ(scan(), first);
    // The same bytes written again: the file is new, what it says is not.
    write("Beta", kIDB);
    EXPECT_EQ(scan(), first);

    platform::writeFileAtomically(beta / "config.json", [&] {
        VMConfig renamed;
        renamed.id = *UUID::parse(kIDB);
        renamed.name = "Gamma";
        return writeVMConfigJSON(renamed);
    }());
    const auto second = scan();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, (DNSScanItems{{"Alpha", kIDA, false, {std::nullopt}}, {"Gamma", kIDB, false, {std::nullopt}}}));
    EXPECT_EQ(*first, (DNSScanItems{{"Alpha", kIDA, false, {std::nullopt}}, {"Beta", kIDB, false, {std::nullopt}}}));

    write("Delta", kIDC);
    const auto third = scan();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->size(), 3u);
    std::filesystem::remove_all(beta);
    const auto fourth = scan();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth, (DNSScanItems{{"Alpha", kIDA, false, {std::nullopt}}, {"Delta", kIDC, false, {std::nullopt}}}));
}

// Queries that find the index stale while one of them scans answer from
// the old index instead of scanning too; with no index yet they wait for
// that one scan.
// A library scan that holds until it is let through, counting its calls,
// over a clock the test moves by whole seconds.
struct GatedScan {
    std::mutex lock;
    std::condition_variable changed;
    int scans = 0;
    bool release = false;
    std::vector<LibraryItem> items = {vm("alpha", kIDA)};
    std::atomic<std::int64_t> now{1'000};

    DNSNameIndex makeIndex() {
        return DNSNameIndex(
            [this]() -> std::optional<std::vector<LibraryItem>> {
                std::unique_lock guard(lock);
                ++scans;
                changed.notify_all();
                changed.wait(guard, [&] { return release; });
                return items;
            },
            [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });
    }
    void waitForScans(int count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return scans >= count; });
    }
    void allow(bool value) {
        const std::lock_guard guard(lock);
        release = value;
        changed.notify_all();
    }
    void add(LibraryItem item) {
        const std::lock_guard guard(lock);
        items.push_back(std::move(item));
    }
    int scanCount() {
        const std::lock_guard guard(lock);
        return scans;
    }
};

TEST(DNSNameIndex, OneScanAtATimeWhileTheOthersKeepTheOldIndex) {
    GatedScan gate;
    DNSNameIndex index = gate.makeIndex();
    const auto waitForScans = [&](int count) { gate.waitForScans(count); };
    const auto allow = [&](bool value) { gate.allow(value); };
    auto& now = gate.now;

    // The first build: a second query waits for it rather than scanning.
    std::shared_ptr<const DNSIndex> first, waited;
    std::thread builder([&] { first = index.current(); });
    waitForScans(1);
    std::thread waiter([&] { waited = index.current(); });
    allow(true);
    builder.join();
    waiter.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(waited, first);
    EXPECT_EQ(gate.scanCount(), 1);

    // Stale: one query rebuilds; meanwhile the others get the old index at once.
    allow(false);
    now += 6;
    gate.add(vm("beta", kIDB));
    std::shared_ptr<const DNSIndex> rebuilt;
    std::thread rebuilder([&] { rebuilt = index.current(); });
    waitForScans(2);
    EXPECT_EQ(index.current(), first);
    EXPECT_EQ(index.currentWithoutScan(), first);
    allow(true);
    rebuilder.join();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->entries().size(), 2u);
    EXPECT_EQ(index.current(), rebuilt);
    EXPECT_EQ(gate.scanCount(), 2);
}

// A stale index is still given at once by currentWithoutScan, which has
// the next one built apart, one build at a time; once built, it is given
// instead.
TEST(DNSNameIndex, WithoutScanAStaleIndexAnswersWhileTheNextIsBuiltApart) {
    GatedScan gate;
    DNSNameIndex index = gate.makeIndex();
    gate.allow(true);
    const auto first = index.current();
    ASSERT_TRUE(first);
    gate.allow(false);
    gate.add(vm("beta", kIDB));
    gate.now += 6;
    EXPECT_EQ(index.currentWithoutScan(), first);
    gate.waitForScans(2);
    EXPECT_EQ(index.currentWithoutScan(), first);  // no second build meanwhile
    gate.allow(true);
    std::shared_ptr<const DNSIndex> next = first;
    for (int i = 0; i < 10'000 && next == first; ++i) {
        std::this_thread::sleep_for(1ms);
        next = index.currentWithoutScan();
    }
    ASSERT_NE(next, first);
    EXPECT_EQ(next->entries().size(), 2u);
    EXPECT_EQ(gate.scanCount(), 2);
}

// The build apart runs on a thread of its own at a lower priority than the
// queries, whose thread keeps its own.
TEST(DNSNameIndex, TheBuildApartYieldsToTheQueries) {
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (base >= DNSNameIndex::kBuildNiceness) GTEST_SKIP() << "the tests already run at niceness " << base;
    std::mutex lock;
    std::condition_variable done;
    std::vector<std::pair<pid_t, int>> builds;  // the scanning thread and its niceness
    std::atomic<std::int64_t> now{1'000};
    DNSNameIndex index(
        [&]() -> std::optional<std::vector<LibraryItem>> {
            const std::lock_guard guard(lock);
            builds.emplace_back(::gettid(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
            done.notify_all();
            return std::vector<LibraryItem>{vm("alpha", kIDA)};
        },
        [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });
    ASSERT_TRUE(index.current());
    now += 6;
    ASSERT_TRUE(index.currentWithoutScan());
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return builds.size() == 2; });
    EXPECT_EQ(builds[0], std::pair(::gettid(), base));  // the first, waited for, on the caller's thread
    EXPECT_NE(builds[1].first, ::gettid());
    EXPECT_EQ(builds[1].second, DNSNameIndex::kBuildNiceness);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), base);
}

TEST(DNSNameIndex, AnIndexEndsOnlyAfterItsBuildApart) {
    // The scan and the clock refer to what the index's owner keeps; the
    // build apart must be done with them before the index is gone.
    std::mutex lock;
    std::condition_variable changed;
    int scans = 0;
    bool destroying = false;
    std::atomic<bool> stampedAfterScan{false};
    std::atomic<std::int64_t> now{1'000};
    struct Owner {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& destroying;
        DNSNameIndex index;
        ~Owner() {
            const std::lock_guard guard(lock);
            destroying = true;
            changed.notify_all();
        }
    };
    std::unique_ptr<Owner> owner(new Owner{
        lock, changed, destroying,
        DNSNameIndex(
            [&]() -> std::optional<std::vector<LibraryItem>> {
                std::unique_lock guard(lock);
                if (++scans == 2) {
                    changed.notify_all();
                    // The owner's end begins while this build still runs.
                    changed.wait(guard, [&] { return destroying; });
                }
                return std::vector<LibraryItem>{vm("alpha", kIDA)};
            },
            [&] {
                {
                    const std::lock_guard guard(lock);
                    if (scans == 2) stampedAfterScan = true;
                }
                return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
            })});
    ASSERT_TRUE(owner->index.current());
    now += 6;
    ASSERT_TRUE(owner->index.currentWithoutScan());
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return scans == 2; });
    }
    owner.reset();
    EXPECT_TRUE(stampedAfterScan);
}

TEST(DNSIndex, FindsLabelsFirstThenTheFirstEntryOfAnIdentifierPrefix) {
    // In index order the later id sorts first by identifier, so the prefix
    // match must pick by index order, not by identifier order.
    const DNSIndex index({{"web", kIDB, {}}, {"web", kIDC, {}}, {"db", kIDA, {}}, {"aaaaaaaa", kIDC, {}}});
    EXPECT_EQ(index.find("web")->id, kIDB);
    EXPECT_EQ(index.find("aaaaaaaa")->id, kIDC);  // a label before any prefix
    EXPECT_EQ(index.find("aaaaaaaa-")->id, kIDB);
    EXPECT_EQ(index.find("aaaaaaaa-1111")->id, kIDA);
    EXPECT_EQ(index.find("cccccccc-3333-4333-8333-333333333333")->id, kIDC);
    EXPECT_EQ(index.find("cccccccc-3333-4333-8333-3333333333333"), nullptr);
    EXPECT_EQ(index.find("bbbbbbbb"), nullptr);
    EXPECT_EQ(index.find("Web"), nullptr);
}

TEST(DNSLookup, LabelsPrefixesAndAddresses) {
    const std::vector<DNSEntry> entries = {
        {"web", kIDA, {std::nullopt, "en0"}},
        {"db", kIDB, {std::nullopt}},
        {"stopped", kIDC, {std::nullopt}},
    };
    std::vector<std::string> askedFor;
    const auto index = std::make_shared<const DNSIndex>(entries);
    DNSLookupSeams seams;
    seams.index = [&] { return index; };
    seams.guestNICs = [&](const std::string& id) -> std::vector<GuestNICAddresses> {
        askedFor.push_back(id);
        if (id == kIDC) throw std::runtime_error("not running");
        return {{{"192.168.64.5", "10.0.0.1"}, {"fe80::1", "fd00::5"}}, {{"192.168.1.20"}, {"2001:db8::20"}}};
    };
    seams.hostAddresses = [] {
        return std::make_shared<const std::vector<NetworkFirewall::HostAddress>>(
            std::vector<NetworkFirewall::HostAddress>{{"bridge100", {192, 168, 64, 1}, 24}});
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
    seams.index = [] { return std::shared_ptr<const DNSIndex>(); };
    EXPECT_EQ(dnsAddresses("web", seams), std::nullopt);
}

// A VM without a runner is answered with empty lists at once, without its
// guest being asked; a label of no VM at once with none; a VM that may have
// addresses, or an index that needs a scan, only by the full lookup.
TEST(DNSLookup, WithoutWaitingOnlyWhatNeedsNoScanAndNoGuest) {
    const auto index = std::make_shared<const DNSIndex>(
        std::vector<DNSEntry>{{"web", kIDA, {std::nullopt}}, {"stopped", kIDC, {std::nullopt}}});
    std::shared_ptr<const DNSIndex> withoutScan = index;
    int guestAsked = 0;
    DNSLookupSeams seams;
    seams.index = [&] { return index; };
    seams.indexWithoutScan = [&] { return withoutScan; };
    seams.mayHaveAddresses = [](const std::string& id) { return id == kIDA; };
    seams.guestNICs = [&](const std::string&) -> std::vector<GuestNICAddresses> {
        ++guestAsked;
        return {{{"192.168.64.5"}, {}}};
    };
    seams.hostAddresses = [] { return std::make_shared<const std::vector<NetworkFirewall::HostAddress>>(); };
    seams.isHostInterfaceAddress = [](const std::string&, bool, const std::optional<std::string>&,
                                      const std::vector<NetworkFirewall::HostAddress>&) { return true; };
    struct Case {
        const char* label;
        bool atOnce;
        std::optional<DNSAddresses> expected;
    };
    const std::vector<Case> cases = {
        {"stopped", true, DNSAddresses{}},
        {"cccccccc", true, DNSAddresses{}},
        {"nosuchvm", true, std::nullopt},
        {"web", false, DNSAddresses{{"192.168.64.5"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<DNSAddresses> answer = DNSAddresses{{"left over"}, {}};
        EXPECT_EQ(dnsAddressesWithoutWaiting(c.label, seams, answer), c.atOnce);
        if (c.atOnce) {
            EXPECT_EQ(answer, c.expected);
        }
        EXPECT_EQ(dnsAddresses(c.label, seams), c.expected);  // the full lookup agrees
    }
    EXPECT_EQ(guestAsked, 1);  // only the full lookup of "web"
    withoutScan = nullptr;
    std::optional<DNSAddresses> answer;
    EXPECT_FALSE(dnsAddressesWithoutWaiting("stopped", seams, answer));
}

}  // namespace
}  // namespace corvane::service
