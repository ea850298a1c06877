#include "service/core/library_scan_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/storage_root_access.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/config_store.h"
#include "service/core/library_scan.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

VMConfig configNamed(const std::string& name, UUID id = UUID::random()) {
    VMConfig config;
    config.id = id;
    config.name = name;
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    return config;
}

fs::path putBundle(const fs::path& folder, const std::string& folderName, const std::string& text) {
    const fs::path bundle = folder / folderName;
    fs::create_directories(bundle);
    std::ofstream(bundle / "config.json", std::ios::binary | std::ios::trunc) << text;
    return bundle;
}

fs::path putBundle(const fs::path& folder, const std::string& folderName, const VMConfig& config) {
    return putBundle(folder, folderName, writeVMConfigJSON(config));
}

// Rewrites the file in place: same inode, and (within one clock tick) the
// same times; with text of the same length, the same size too.
void overwriteInPlace(const fs::path& file, const std::string& text) {
    std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
    stream.seekp(0);
    stream << text;
}

std::vector<std::string> names(const LibraryScanResult& result) {
    std::vector<std::string> found;
    for (const auto& item : result.items) found.push_back(item.config.name);
    return found;
}

class LibraryScanCacheTest : public ::testing::Test {
protected:
    LibraryScanner scanner(LibraryScanCache* cache) {
        LibraryScanner made;
        made.access = &access_;
        made.recoverInterruptedRevert = [this](const fs::path& bundle) {
            recovered_.push_back(bundle);
            return true;
        };
        made.cache = cache;
        return made;
    }
    LibraryScanResult cachedScan() { return scanner(&cache_).scan({root_}); }
    LibraryScanResult plainScan() { return scanner(nullptr).scan({root_}); }

    // The entry the cache holds for a bundle of the root folder.
    std::shared_ptr<const CachedBundle> entryOf(const std::string& bundleName) {
        const auto table = cache_.folder(root_);
        if (!table) return nullptr;
        const auto found = table->find(bundleName);
        return found == table->end() ? nullptr : found->second->bundle.load();
    }

    // Puts an entry for `config` in place of the bundle's, with the stamps
    // the bundle has now, as if verified `afterNS` after the newest of them.
    // Its check bytes match no file, so only a trusted stamp keeps it.
    void plant(const std::string& bundleName, const VMConfig& config, std::int64_t afterNS) {
        const auto current = entryOf(bundleName);
        ASSERT_TRUE(current);
        auto entry = std::make_shared<CachedBundle>(*current);
        entry->bundleStamp = *entryStamp(root_ / bundleName);
        entry->configStamp = *fileStamp(root_ / bundleName / "config.json");
        entry->verifiedAtNS = std::max({entry->bundleStamp.modifiedNS, entry->bundleStamp.changedNS,
                                        entry->configStamp.modifiedNS, entry->configStamp.changedNS}) +
                              afterNS;
        entry->content = ContentCheck{};
        entry->config = std::make_shared<VMConfig>(config);
        entry->sortKey = nameSortKey(config.name);
        cache_.folder(root_)->at(bundleName)->bundle.store(std::move(entry));
    }

    testing::TempHome home_;
    fs::path root_ = home_.home() / "VMs";
    StorageRootAccess access_;
    LibraryScanCache cache_;
    std::vector<fs::path> recovered_;
};

// Whatever the cache holds, a scan answers what a scan without one does.
TEST_F(LibraryScanCacheTest, AScanWithTheCacheAnswersWhatOneWithoutItDoes) {
    const UUID shared = UUID::random();
    putBundle(root_, "b.corvane", configNamed("Gamma", shared));
    putBundle(root_, "a.corvane", configNamed("alpha"));
    putBundle(root_, "c.corvane", configNamed("Beta"));
    putBundle(root_, "copy.corvane", configNamed("Copy", shared));
    putBundle(root_, "broken.corvane", "{\"name\": 3}");
    fs::create_directories(root_ / "empty.corvane");
    auto templateConfig = configNamed("delta");
    templateConfig.isTemplate = true;
    putBundle(root_ / "Templates", "d.corvane", templateConfig);

    const auto expected = plainScan();
    for (int round = 0; round < 3; ++round) {
        const auto result = cachedScan();
        EXPECT_EQ(names(result), names(expected)) << "round " << round;
        EXPECT_EQ(result.issues, expected.issues) << "round " << round;
        ASSERT_EQ(result.items.size(), expected.items.size());
        for (std::size_t index = 0; index < result.items.size(); ++index) {
            EXPECT_EQ(result.items[index].bundleURL, expected.items[index].bundleURL);
            EXPECT_EQ(result.items[index].configURL, expected.items[index].configURL);
            EXPECT_EQ(result.items[index].config, expected.items[index].config);
            EXPECT_EQ(*result.items[index].document, *expected.items[index].document);
            EXPECT_EQ(*result.items[index].storedDocument, *expected.items[index].storedDocument);
        }
    }
    const auto tally = scanner(&cache_).tally({root_});
    EXPECT_EQ(tally.items, expected.items.size());
    EXPECT_EQ(tally.issues, expected.issues);
}

// The stored object keeps what the file holds; the document is the
// configuration's own encoding, one object when the two are the same text.
TEST_F(LibraryScanCacheTest, TheStoredObjectKeepsKeysTheDocumentDrops) {
    Json withExtra = configNamed("Extra").toJSON();
    withExtra["futureKey"] = "kept";
    putBundle(root_, "extra.corvane", writeJSON(withExtra, JSONStyle::pretty));
    putBundle(root_, "plain.corvane", configNamed("Plain"));

    const auto result = cachedScan();
    ASSERT_EQ(names(result), (std::vector<std::string>{"Extra", "Plain"}));
    const VMItem& extra = result.items[0];
    EXPECT_EQ(extra.storedDocument->at("futureKey"), "kept");
    EXPECT_FALSE(extra.document->contains("futureKey"));
    const VMItem& plain = result.items[1];
    EXPECT_EQ(plain.storedDocument, plain.document.shared()) << "the encoder's own text is parsed once";
}

TEST_F(LibraryScanCacheTest, AnUnchangedBundleIsTakenFromTheCache) {
    putBundle(root_, "a.corvane", configNamed("Kept"));
    const auto first = cachedScan();
    const auto second = cachedScan();
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].document.shared(), first.items[0].document.shared());
    EXPECT_EQ(second.items[0].storedDocument, first.items[0].storedDocument);
}

// Stamps that settled before the entry was verified are trusted without a
// read; recent ones are not, whatever they say.
TEST_F(LibraryScanCacheTest, OnlySettledStampsAreTrustedWithoutARead) {
    putBundle(root_, "a.corvane", configNamed("OnDisk"));
    ASSERT_EQ(names(cachedScan()), (std::vector<std::string>{"OnDisk"}));

    plant("a.corvane", configNamed("Planted"), kStampSettleNS + 1);
    EXPECT_EQ(names(cachedScan()), (std::vector<std::string>{"Planted"}))
        << "settled stamps: the file is not read";

    plant("a.corvane", configNamed("Planted"), kStampSettleNS);
    EXPECT_EQ(names(cachedScan()), (std::vector<std::string>{"OnDisk"})) << "stamps too recent: read and compared";
}

// The edit another program makes within one clock tick, in place and of
// the same length, changes no stamp; the bytes still tell.
TEST_F(LibraryScanCacheTest, AnEditThatKeepsEveryStampIsSeen) {
    const auto config = configNamed("aaaa");
    putBundle(root_, "a.corvane", config);
    ASSERT_EQ(names(cachedScan()), (std::vector<std::string>{"aaaa"}));
    auto renamed = config;
    renamed.name = "bbbb";
    overwriteInPlace(root_ / "a.corvane" / "config.json", writeVMConfigJSON(renamed));
    EXPECT_EQ(names(cachedScan()), (std::vector<std::string>{"bbbb"}));
}

TEST_F(LibraryScanCacheTest, BundlesAddedEditedAndRemovedShowAtTheNextScan) {
    const auto kept = configNamed("Kept");
    putBundle(root_, "kept.corvane", kept);
    auto edited = configNamed("Before");
    putBundle(root_, "edited.corvane", edited);
    putBundle(root_, "removed.corvane", configNamed("Removed"));
    ASSERT_EQ(names(cachedScan()), (std::vector<std::string>{"Before", "Kept", "Removed"}));

    edited.name = "After";
    edited.cpuCount = 6;
    platform::writeFileAtomically(root_ / "edited.corvane" / "config.json", writeVMConfigJSON(edited));
    fs::remove_all(root_ / "removed.corvane");
    putBundle(root_, "added.corvane", configNamed("Added"));

    const auto result = cachedScan();
    EXPECT_EQ(names(result), (std::vector<std::string>{"Added", "After", "Kept"}));
    EXPECT_EQ(result.items[1].config.cpuCount, 6);
    const auto table = cache_.folder(root_);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->contains("removed.corvane")) << "a removed bundle leaves the cache";
    EXPECT_TRUE(table->contains("added.corvane"));
}

// A bundle that turns bad gives its issue every time, and a good one again
// after it is mended.
TEST_F(LibraryScanCacheTest, ABundleThatBreaksGivesItsIssueUntilItIsMended) {
    const auto config = configNamed("Fragile");
    putBundle(root_, "a.corvane", config);
    ASSERT_EQ(cachedScan().items.size(), 1u);
    platform::writeFileAtomically(root_ / "a.corvane" / "config.json", "{ not json");
    for (int round = 0; round < 2; ++round) {
        const auto broken = cachedScan();
        EXPECT_TRUE(broken.items.empty());
        ASSERT_EQ(broken.issues.size(), 1u);
        EXPECT_EQ(broken.issues[0].configPath, (root_ / "a.corvane" / "config.json").string());
    }
    fs::remove(root_ / "a.corvane" / "config.json");
    const auto missing = cachedScan();
    ASSERT_EQ(missing.issues.size(), 1u);
    EXPECT_EQ(missing.issues[0].reason, kMissingConfigReason);
    platform::writeFileAtomically(root_ / "a.corvane" / "config.json", writeVMConfigJSON(config));
    EXPECT_EQ(names(cachedScan()), (std::vector<std::string>{"Fragile"}));
}

// A copy's id is taken by whichever bundle the listing gives first, from the
// cache as from the disk.
TEST_F(LibraryScanCacheTest, ACachedCopyIsStillADuplicate) {
    const UUID id = UUID::random();
    putBundle(root_, "one.corvane", configNamed("One", id));
    putBundle(root_, "two.corvane", configNamed("Two", id));
    const auto first = cachedScan();
    const auto second = cachedScan();
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].config.name, first.items[0].config.name);
    EXPECT_EQ(second.issues, first.issues);
    ASSERT_EQ(second.issues.size(), 1u);
}

// A revert leftover that appears after the bundle was cached changes the
// bundle folder's stamps, so the scan still finishes the revert first; a
// bundle that held one is checked at every scan.
TEST_F(LibraryScanCacheTest, RevertLeftoversAreRecoveredWhateverTheCacheHolds) {
    const fs::path bundle = putBundle(root_, "a.corvane", configNamed("Reverted"));
    // An old modification time, so that the leftover made below changes
    // it even within the same tick of the file system's clock.
    fs::last_write_time(bundle, fs::last_write_time(bundle) - std::chrono::hours(24));
    ASSERT_EQ(cachedScan().items.size(), 1u);
    plant("a.corvane", configNamed("Reverted"), kStampSettleNS + 1);

    fs::create_directories(root_ / "a.corvane" / ".restore-aside");
    cachedScan();
    ASSERT_EQ(recovered_.size(), 1u);
    EXPECT_TRUE(entryOf("a.corvane")->heldRevertAside);
    cachedScan();
    EXPECT_EQ(recovered_.size(), 2u) << "still there: recovered again";
}

// Whether a bundle holds a saved state comes with its item, from the
// cache while the bundle folder is unchanged; a link is left to the reader.
TEST_F(LibraryScanCacheTest, TheSavedStateFollowsTheBundleFolder) {
    const fs::path bundle = putBundle(root_, "a.corvane", configNamed("Saved"));
    EXPECT_EQ(cachedScan().items.at(0).holdsSavedState, false);
    fs::create_directories(bundle / "state.vzsave");
    EXPECT_EQ(cachedScan().items.at(0).holdsSavedState, true);
    EXPECT_EQ(cachedScan().items.at(0).holdsSavedState, true);
    fs::remove_all(bundle / "state.vzsave");
    EXPECT_EQ(cachedScan().items.at(0).holdsSavedState, false);
    fs::create_symlink(home_.home() / "elsewhere", bundle / "state.vzsave");
    EXPECT_EQ(cachedScan().items.at(0).holdsSavedState, std::nullopt);
    EXPECT_EQ(plainScan().items.at(0).holdsSavedState, std::nullopt);
}

TEST_F(LibraryScanCacheTest, ALocationThatCantBeReachedKeepsNothing) {
    putBundle(root_, "a.corvane", configNamed("Away"));
    cachedScan();
    ASSERT_TRUE(cache_.folder(root_));
    fs::rename(root_, home_.home() / "Elsewhere");
    const auto result = cachedScan();
    EXPECT_TRUE(result.items.empty());
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0].reason, kLocationUnavailableReason);
    EXPECT_FALSE(cache_.folder(root_));
}

// The configuration store's writes hand the cache what they wrote.
TEST_F(LibraryScanCacheTest, TheConfigurationStoreRefreshesTheEntryItWrote) {
    putBundle(root_, "a.corvane", configNamed("Before"));
    // The process's cache is the one the store refreshes.
    const LibraryScanner shared = scanner(&LibraryScanCache::shared());
    ASSERT_EQ(names(shared.scan({root_})), (std::vector<std::string>{"Before"}));

    ConfigStore store;
    store.editDocument(root_ / "a.corvane" / "config.json", [](Json& document) { document["name"] = "After"; });
    const auto table = LibraryScanCache::shared().folder(root_);
    ASSERT_TRUE(table);
    const auto entry = table->at("a.corvane")->bundle.load();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->config->name, "After");
    EXPECT_EQ(entry->configStamp, *fileStamp(root_ / "a.corvane" / "config.json"));
    EXPECT_EQ(names(shared.scan({root_})), (std::vector<std::string>{"After"}));
    EXPECT_EQ(shared.scan({root_}).items[0].document.shared(), entry->document.shared()) << "taken as the store wrote it";
    LibraryScanCache::shared().forget(root_);
}

// The entry keeps the paths its items carry; an entry that keeps another
// path, or none, still gives items the path the listing found.
TEST_F(LibraryScanCacheTest, ItemsCarryTheListedPathsWhateverTheEntryKeeps) {
    putBundle(root_, "a.corvane", configNamed("Kept"));
    const fs::path bundle = root_ / "a.corvane";
    const auto first = cachedScan();
    ASSERT_EQ(first.items.size(), 1u);
    EXPECT_EQ(first.items[0].bundleURL, bundle);
    EXPECT_EQ(first.items[0].configURL, bundle / "config.json");
    const auto entry = entryOf("a.corvane");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->bundleURL, bundle);
    EXPECT_EQ(entry->configURL, bundle / "config.json");

    for (const fs::path& kept : {fs::path(), root_ / "b.corvane", root_ / "a.corvan"}) {
        auto other = std::make_shared<CachedBundle>(*entry);
        other->bundleURL = kept;
        other->configURL = kept.empty() ? kept : kept / "config.json";
        cache_.folder(root_)->at("a.corvane")->bundle.store(std::move(other));
        const auto again = cachedScan();
        ASSERT_EQ(again.items.size(), 1u) << kept;
        EXPECT_EQ(again.items[0].bundleURL, bundle) << kept;
        EXPECT_EQ(again.items[0].configURL, bundle / "config.json") << kept;
    }
}

// Keys compare as the names do: letter case ignored, the locale's order.
// The document is what the encoder's text of the configuration reads back,
// whatever form the file had; the stored object only when it says the same.
// A count stands for a new scan while the location folders and the cache
// are as the last scan left them; a change to either shows at once.
TEST_F(LibraryScanCacheTest, ACountIsTheLastScansWhileNothingChanged) {
    putBundle(root_, "a.corvane", configNamed("A"));
    putBundle(root_, "broken.corvane", std::string("{\"name\": 3}"));
    fs::create_directories(root_ / "Templates");
    putBundle(root_ / "Templates", "t.corvane", configNamed("T"));
    const auto tally = [&] { return scanner(&cache_).tally({root_}); };

    EXPECT_EQ(tally().items, 2u);
    EXPECT_FALSE(cache_.lastCount()) << "recent folder stamps prove nothing";

    std::this_thread::sleep_for(std::chrono::nanoseconds(kStampSettleNS) + std::chrono::milliseconds(100));
    const LibraryScanTally walked = tally();
    EXPECT_EQ(walked.items, 2u);
    ASSERT_EQ(walked.issues.size(), 1u);
    const auto recorded = cache_.lastCount();
    ASSERT_TRUE(recorded);
    const LibraryScanTally counted = tally();
    EXPECT_EQ(counted.items, 2u);
    EXPECT_EQ(counted.issues, walked.issues);
    EXPECT_EQ(cache_.lastCount(), recorded) << "counted from the record, not walked again";
    EXPECT_EQ(scanner(&cache_).tally({root_, home_.home() / "Other"}).issues.size(), 2u)
        << "other roots are counted apart";

    // An entry the cache learns of (as after the configuration store's write).
    const auto table = cache_.folder(root_);
    ASSERT_TRUE(table);
    cache_.store(*table->at("a.corvane"), nullptr);
    EXPECT_EQ(tally().items, 2u);
    EXPECT_NE(cache_.lastCount(), recorded) << "a changed cache is walked again";

    // A bundle added or removed changes its folder.
    putBundle(root_ / "Templates", "u.corvane", configNamed("U"));
    EXPECT_EQ(tally().items, 3u);
    fs::remove_all(root_ / "a.corvane");
    EXPECT_EQ(tally().items, 2u);

    cache_.clear();
    EXPECT_FALSE(cache_.lastCount());
    EXPECT_EQ(tally().items, 2u);
}

TEST(DocumentOf, IsWhatTheEncodersTextReadsBack) {
    VMConfig config;
    config.id = UUID::random();
    config.name = "Form \u00e9/\"x\"";
    config.cpuCount = 4;
    config.memoryMB = 8192;
    config.notes = "Line one.\nLine two.";
    const std::string encoded = writeVMConfigJSON(config);
    Json wholeAsDouble = parseJSON(encoded);
    wholeAsDouble["memoryMB"] = 8192.0;
    Json withExtra = parseJSON(encoded);
    withExtra["futureKey"] = Json::array({1, -2, 2.5});
    struct Case {
        const char* form;
        std::string bytes;
        bool stored;  // the document is the stored object itself
    };
    for (const Case& c : {Case{"the encoder's", encoded, true},
                          Case{"compact", writeJSON(parseJSON(encoded), JSONStyle::compact), true},
                          Case{"a whole number as a double", writeJSON(wholeAsDouble), false},
                          Case{"with a key not modelled", writeJSON(withExtra), false}}) {
        SCOPED_TRACE(c.form);
        const DecodedConfig decoded = decodeStoredConfig(c.bytes);
        const auto document = documentOf(decoded);
        const Json expected = parseJSON(writeVMConfigJSON(*decoded.config));
        EXPECT_EQ(*document, expected);
        EXPECT_EQ(writeJSON(*document), writeJSON(expected));
        EXPECT_EQ(document->at("memoryMB").type(), expected.at("memoryMB").type());
        EXPECT_EQ(document == decoded.storedDocument, c.stored);
    }
}

TEST(NameSortKey, OrdersAsTheNamesCompare) {
    EXPECT_LT(nameSortKey("alpha"), nameSortKey("Beta"));
    EXPECT_LT(nameSortKey("Beta"), nameSortKey("gamma"));
    EXPECT_EQ(nameSortKey("dev"), nameSortKey("DEV"));
    EXPECT_LT(nameSortKey("Zed"), nameSortKey("Zed 2")) << "a name before its longer form";
}

TEST(FileStamps, TellTheEntryFromWhatItNames) {
    const testing::TempDir folder;
    const fs::path file = folder.path() / "file";
    platform::writeFileAtomically(file, "12345");
    fs::create_symlink(file, folder.path() / "link");
    const auto target = fileStamp(folder.path() / "link");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->size, 5);
    EXPECT_EQ(*target, *fileStamp(file));
    const auto link = entryStamp(folder.path() / "link");
    ASSERT_TRUE(link);
    EXPECT_NE(link->inode, target->inode);
    EXPECT_FALSE(fileStamp(folder.path() / "missing"));
    platform::writeFileAtomically(file, "12345");
    EXPECT_NE(fileStamp(file)->inode, target->inode) << "a replaced file is another file";
}

}  // namespace
}  // namespace corvane::service
