/*
 * Lays out bundle folders under a temporary home, scans them, and compares the sorted items and
 * the issues with what the scan's rules give. The helpers write config.json files and read back
 * names or listing order, and the LibraryScanTest fixture supplies a scanner whose recovery step
 * only records the bundles it was given. Where the file system's listing order decides a result,
 * the test reads that order first and builds its expectation from it. Some tests touch state that
 * the whole process shares, namely the reverts in progress, the installed recovery and the shared
 * scan cache, so whatever they put in the first two is taken out again before they end.
 */
#include "service/core/library_scan.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/foundation/storage_root_access.h"
#include "service/core/library_scan_cache.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call gets a fresh random id unless one is passed, so two bundles collide only where a test
// hands both the same id. The name is independent of the bundle's folder name.
VMConfig configNamed(const std::string& name, UUID id = UUID::random()) {
    VMConfig config;
    config.id = id;
    config.name = name;
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    config.macAddress = "52:54:00:00:00:01";
    return config;
}

// Calling this again for the same folder name replaces config.json and leaves everything else in
// the bundle alone. The revert test relies on that: its .restore-aside folder survives the second
// call.
fs::path putBundle(const fs::path& folder, const std::string& folderName, const std::string& configText) {
    const fs::path bundle = folder / folderName;
    fs::create_directories(bundle);
    std::ofstream(bundle / "config.json", std::ios::binary) << configText;
    return bundle;
}

fs::path putBundle(const fs::path& folder, const std::string& folderName, const VMConfig& config) {
    return putBundle(folder, folderName, writeVMConfigJSON(config));
}

// Keeps the order of the items, so comparing the returned list checks the sorting as well as which
// bundles were found.
std::vector<std::string> names(const LibraryScanResult& result) {
    std::vector<std::string> found;
    for (const auto& item : result.items) found.push_back(item.config.name);
    return found;
}

// The names of a folder's entries in the order the file system lists them.
std::vector<std::string> listingOrder(const fs::path& folder) {
    // The order of a directory_iterator is unspecified, so tests that depend on it ask for it here
    // instead of assuming that names come sorted.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(folder)) order.push_back(entry.path().filename().string());
    return order;
}

class LibraryScanTest : public ::testing::Test {
protected:
    // Builds a new scanner for each call, while access_ and recovered_ carry over from one scan to
    // the next within a test.
    LibraryScanResult scan(const std::vector<fs::path>& roots) {
        LibraryScanner scanner;
        scanner.access = &access_;
        // Records the bundle before running the hook, and reports success without removing the
        // leftover, so a later scan of the same bundle meets it again.
        scanner.recoverInterruptedRevert = [this](const fs::path& bundle) {
            recovered_.push_back(bundle);
            // The hook is empty unless a test sets it, and calling an empty std::function throws.
            if (onRecover_) onRecover_(bundle);
            return true;
        };
        return scanner.scan(roots);
    }

    testing::TempHome home_;
    // Initialized from home_, so home_ has to stay declared before it: members are initialized in
    // declaration order.
    fs::path root_ = home_.home() / "VMs";
    StorageRootAccess access_;
    std::vector<fs::path> recovered_;
    std::function<void(const fs::path&)> onRecover_;
};

TEST_F(LibraryScanTest, AnEmptyRootListFindsNothing) {
    const auto result = scan({});
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(result.issues.empty());
}

// The mixed letter case tells a sort that ignores case from a plain byte comparison, which would
// give Beta, Gamma, alpha, delta. The scan is passed only the two roots, so finding alpha shows
// that it looks into Templates by itself.
TEST_F(LibraryScanTest, FindsBundlesInLocationsAndTheirTemplatesSortedByName) {
    const fs::path second = home_.home() / "External";
    putBundle(root_, "Gamma.corvane", configNamed("Gamma"));
    putBundle(root_, "Beta.corvane", configNamed("Beta"));
    auto templateConfig = configNamed("alpha");
    templateConfig.isTemplate = true;
    const fs::path templateBundle = putBundle(root_ / "Templates", "alpha.corvane", templateConfig);
    putBundle(second, "delta.corvane", configNamed("delta"));

    const auto result = scan({root_, second});
    EXPECT_EQ(names(result), (std::vector<std::string>{"alpha", "Beta", "delta", "Gamma"}));
    EXPECT_TRUE(result.issues.empty());
    const VMItem& item = result.items.front();
    EXPECT_EQ(item.bundleURL, templateBundle);
    EXPECT_EQ(item.configURL, templateBundle / "config.json");
    EXPECT_EQ(item.config, templateConfig);
    EXPECT_EQ(item.libraryItem().bundle, templateBundle);
}

// "dev" and "Dev" differ only in case and so tie in the sort. Each root holds a single bundle,
// which leaves the order of the roots as the only thing that can decide which comes first.
TEST_F(LibraryScanTest, NamesThatCompareEqualKeepTheOrderFound) {
    const fs::path second = home_.home() / "External";
    const auto first = configNamed("dev");
    const auto later = configNamed("Dev");
    putBundle(root_, "a.corvane", first);
    putBundle(second, "b.corvane", later);
    const auto result = scan({root_, second});
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].config.id, first.id);
    EXPECT_EQ(result.items[1].config.id, later.id);
}

// A location that can't be reached gives one issue, on its own folder only.
TEST_F(LibraryScanTest, LocationsThatCantBeReadGiveOneIssueEach) {
    // Four ways to be out of reach: the listing never answers in time, it throws, the folder was
    // never there, and the folder vanished after it had been cleared.
    const fs::path pending = home_.home() / "Pending";
    const fs::path refused = home_.home() / "Refused";
    const fs::path gone = home_.home() / "Gone";
    const fs::path deletedLater = home_.home() / "DeletedLater";
    // Three of the locations have a Templates folder too, so a second issue for the subfolder
    // would show up as an extra entry in the result.
    for (const auto& folder : {pending, refused, deletedLater}) fs::create_directories(folder / "Templates");
    putBundle(pending, "a.corvane", configNamed("a"));
    putBundle(refused / "Templates", "b.corvane", configNamed("b"));

    // Holds the pending folder's listing until the test opens it. The lister below captures the
    // shared pointer by value, so the gate lives as long as the lister does, even if a listing is
    // still waiting on it when this test's own pointer goes.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    StorageRootAccess access(
        [gate, pending, refused](const fs::path& folder) {
            if (folder == pending) {
                std::unique_lock guard(gate->lock);
                // The predicate covers both a wakeup without a notification and a gate opened
                // before this thread began to wait; in the second case the wait returns at once.
                gate->opened.wait(guard, [&] { return gate->open; });
            }
            // The text of this exception comes back in parentheses inside the issue's reason, as
            // the expected list below spells out.
            if (folder == refused) throw std::runtime_error("Operation not permitted");
            // Every other folder gets the real listing, so the answers for the gone and deleted
            // folders come from the disk.
            StorageRootAccess::listFolder(folder);
        },
        50ms);
    // The probes that answer are let answer before the scan, however long a
    // loaded machine takes to run their threads: only the pending folder's
    // probe may meet the 50 ms wait.
    const auto settled = [&access](const fs::path& folder) {
        // Asks again until the probe has an answer. It must not be called for the pending folder,
        // whose probe stays pending while the gate is closed, so the loop would not end.
        for (;;) {
            const auto state = access.probe(folder);
            if (state.kind != StorageRootAccess::State::Kind::pending) return state;
        }
    };
    // Cleared once, then gone: the remembered answer still lets the scan look.
    EXPECT_EQ(settled(deletedLater).kind, StorageRootAccess::State::Kind::cleared);
    // Removed only after its probe has answered "cleared". Deleting it earlier would make this a
    // second case of a folder that was never there.
    fs::remove_all(deletedLater);
    EXPECT_EQ(settled(refused).kind, StorageRootAccess::State::Kind::failed);
    EXPECT_EQ(settled(gone).kind, StorageRootAccess::State::Kind::failed);

    LibraryScanner scanner;
    scanner.access = &access;
    // The gate is still closed here, so the pending folder is the one location without an answer
    // when the scan asks for it.
    const auto result = scanner.scan({pending, refused, gone, deletedLater});
    {
        // The flag is set under the lock that the waiting thread uses to check it, so the
        // notification can't fall between that check and the start of the wait.
        const std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();

    EXPECT_TRUE(result.items.empty());
    // Issues come in the order of the roots. None has a config path, since the location itself
    // failed and no bundle was looked at.
    const std::vector<VMLibraryLoadIssue> expected{
        {pending.string(), std::nullopt, kPermissionPendingReason},
        {refused.string(), std::nullopt,
         "This folder couldn't be read (Operation not permitted). If access was denied, allow CorvaneService "
         "under System Settings → Privacy & Security → Files and Folders."},
        {gone.string(), std::nullopt,
         "Storage location isn't available — is its volume mounted? VMs stored there will reappear when it is."},
        {deletedLater.string(), std::nullopt, kLocationUnavailableReason},
    };
    EXPECT_EQ(result.issues, expected);
}

// The two bundles in the root compete by listing order, while the template loses in either case
// because Templates is walked after the root's own bundles. That is also why its issue comes last.
TEST_F(LibraryScanTest, TheFirstBundleFoundKeepsADuplicateID) {
    const UUID shared = UUID::random();
    putBundle(root_, "one.corvane", configNamed("One", shared));
    putBundle(root_, "two.corvane", configNamed("Two", shared));
    auto copy = configNamed("Template copy", shared);
    copy.isTemplate = true;
    const fs::path templateBundle = putBundle(root_ / "Templates", "t.corvane", copy);

    const auto order = listingOrder(root_);
    // Whichever folder the file system lists first keeps the id. If two.corvane comes first, "Two"
    // is kept and one.corvane is reported as the copy.
    const bool oneFirst = std::find(order.begin(), order.end(), "one.corvane") <
                          std::find(order.begin(), order.end(), "two.corvane");
    const std::string keptName = oneFirst ? "One" : "Two";
    const std::string copyName = oneFirst ? "Two" : "One";
    const fs::path copyBundle = root_ / (oneFirst ? "two.corvane" : "one.corvane");

    const auto result = scan({root_});
    EXPECT_EQ(names(result), std::vector<std::string>{keptName});
    // The first reason is written out in full and pins the wording; the second goes through
    // duplicateVMIDReason and so ties that function to the same text. The name quoted is the
    // rejected copy's own, not that of the bundle that was kept.
    const std::vector<VMLibraryLoadIssue> expected{
        {copyBundle.string(), (copyBundle / "config.json").string(),
         "Duplicate VM id " + shared.string() + " — this looks like a copy of \"" + copyName +
             "\". Import it to make an independent VM."},
        {templateBundle.string(), (templateBundle / "config.json").string(),
         duplicateVMIDReason(shared, "Template copy")},
    };
    EXPECT_EQ(result.issues, expected);
}

TEST_F(LibraryScanTest, AnInvalidConfigIsReportedOnceAndLeavesItsIDFree) {
    const UUID id = UUID::random();
    Json invalid = parseJSON(writeVMConfigJSON(configNamed("Broken", id)));
    // Only the type of this one value is wrong. The id in the file is still well formed, so the
    // test can tell whether a bundle that fails to decode claims its id.
    invalid["memoryMB"] = "lots";
    const fs::path broken = putBundle(root_, "broken.corvane", writeJSON(invalid));
    // Templates comes after the root's own bundles, so the broken bundle is met first. Had it
    // claimed the id, this one would be reported as a duplicate instead of being listed.
    putBundle(root_ / "Templates", "fine.corvane", configNamed("Fine", id));

    ::testing::internal::CaptureStderr();
    const auto result = scan({root_});
    const std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(names(result), std::vector<std::string>{"Fine"});
    ASSERT_EQ(result.issues.size(), 1u);
    const auto& issue = result.issues[0];
    EXPECT_EQ(issue.bundlePath, broken.string());
    EXPECT_EQ(issue.configPath, (broken / "config.json").string());
    std::string expectedReason;
    // The expected reason is taken from the reader's own error for the same text, so rewording a
    // decoding error doesn't break this test.
    try {
        (void)readVMConfigJSON(writeJSON(invalid));
    } catch (const DecodingError& error) {
        expectedReason = error.what();
    }
    EXPECT_FALSE(expectedReason.empty());
    EXPECT_EQ(issue.reason, expectedReason);
    // Compares the whole of the captured output, so a second line for the same file would fail as
    // well.
    EXPECT_EQ(stderrText, "Skipping invalid VM config at " + (broken / "config.json").string() + ": " +
                              expectedReason + "\n");
}

// A library large enough that its files are decoded on several threads
// keeps every rule of the scan: bundles in listing order decide which of a
// duplicate id is kept, each bad bundle gives one issue in that order, and
// the items come sorted by name.
TEST_F(LibraryScanTest, ALargeLibraryDecodedAtOnceKeepsTheOrderOfItsRules) {
    constexpr int kBundles = 600;
    std::map<std::string, std::string> kind;  // folder name -> what it holds
    std::vector<UUID> ids;
    for (int index = 0; index < kBundles; ++index) {
        char folderName[32];
        // Three padded digits at a fixed place let the index be read back with substr(1, 3):
        // "b007.corvane" gives 7.
        std::snprintf(folderName, sizeof folderName, "b%03d.corvane", index);
        char name[16];
        std::snprintf(name, sizeof name, "VM %03d", index);
        // Every tenth shares the id of the bundle five before it.
        const UUID id = index % 10 == 5 ? ids[static_cast<std::size_t>(index - 5)] : UUID::random();
        // Bundles without a usable configuration get an entry too, which keeps positions in this
        // list equal to bundle indexes.
        ids.push_back(id);
        // 123 is neither a multiple of 37 nor ends in 5, so the missing file doesn't overlap with
        // the other special cases.
        if (index == 123) {
            fs::create_directories(root_ / folderName);
            kind[folderName] = "missing";
        } else if (index % 37 == 0) {
            // A number where the name should be makes decoding fail while the id stays readable.
            // Bundle 0 is one of these and bundle 5 shares its id, so 5 must be kept: an invalid
            // bundle leaves its id free.
            putBundle(root_, folderName, std::string("{\"id\": \"") + id.string() + "\", \"name\": 7}");
            kind[folderName] = "invalid";
        } else {
            putBundle(root_, folderName, configNamed(name, id));
            kind[folderName] = name;
        }
    }

    // What the rules give, walking the bundles as the folder lists them.
    std::vector<std::string> expectedNames;
    std::vector<std::pair<std::string, std::string>> expectedIssues;  // bundle, reason start
    // Ids claimed so far in the walk below. Missing and invalid bundles are handled before the
    // insert and claim nothing; an insert that fails marks a duplicate.
    std::set<UUID> taken;
    for (const std::string& folderName : listingOrder(root_)) {
        const int index = std::stoi(folderName.substr(1, 3));
        const std::string& what = kind[folderName];
        const std::string bundle = (root_ / folderName).string();
        if (what == "missing") {
            expectedIssues.emplace_back(bundle, kMissingConfigReason);
        } else if (what == "invalid") {
            // An empty text means that the reason is only checked for not being empty, since the
            // decoder's wording isn't what this test is about.
            expectedIssues.emplace_back(bundle, "");
        } else if (!taken.insert(ids[static_cast<std::size_t>(index)]).second) {
            expectedIssues.emplace_back(bundle, duplicateVMIDReason(ids[static_cast<std::size_t>(index)], what));
        } else {
            expectedNames.push_back(what);
        }
    }
    // The names are padded to three digits and share one prefix, so this plain string sort gives
    // the order the scan's sort by name does.
    std::sort(expectedNames.begin(), expectedNames.end());

    ::testing::internal::CaptureStderr();
    const auto result = scan({root_});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(result), expectedNames);
    ASSERT_EQ(result.issues.size(), expectedIssues.size());
    for (std::size_t index = 0; index < expectedIssues.size(); ++index) {
        EXPECT_EQ(result.issues[index].bundlePath, expectedIssues[index].first) << index;
        if (expectedIssues[index].second.empty()) {
            EXPECT_FALSE(result.issues[index].reason.empty()) << index;
        } else {
            EXPECT_EQ(result.issues[index].reason, expectedIssues[index].second) << index;
        }
    }
    // Every configuration read is the one its folder holds.
    for (const auto& item : result.items)
        EXPECT_EQ(item.bundleURL.filename().string().substr(1, 3), item.config.name.substr(3)) << item.config.name;
}

// Each entry breaks one condition: a regular file, a suffix in another case, a suffix that isn't
// at the end, and a link to a bundle. A leading dot is no obstacle, and a folder with the right
// name but no config.json counts as a bundle and gives an issue.
TEST_F(LibraryScanTest, OnlyFoldersNamedExactlyDotCorvaneAreBundles) {
    fs::create_directories(root_);
    std::ofstream(root_ / "file.corvane") << "{}";
    putBundle(root_, "Upper.Corvane", configNamed("upper"));
    putBundle(root_, "old.corvane.old", configNamed("old"));
    putBundle(root_, ".hidden.corvane", configNamed("hidden"));
    // The target lies outside the root, so "linked" could appear in the result only by following
    // the link.
    const fs::path linkTarget = putBundle(home_.home() / "elsewhere", "linked.corvane", configNamed("linked"));
    fs::create_directory_symlink(linkTarget, root_ / "link.corvane");
    fs::create_directories(root_ / "empty.corvane");

    const auto result = scan({root_});
    EXPECT_EQ(names(result), std::vector<std::string>{"hidden"});
    const std::vector<VMLibraryLoadIssue> expected{{(root_ / "empty.corvane").string(),
                                                    (root_ / "empty.corvane" / "config.json").string(),
                                                    "Missing config.json"}};
    EXPECT_EQ(result.issues, expected);
}

TEST_F(LibraryScanTest, TheDocumentMirrorsTheDecodedConfiguration) {
    Json file = parseJSON(writeVMConfigJSON(configNamed("Doc")));
    // The file says the audio setting under the key audioDevice alone. The document must show it
    // as audioOutputDevice and drop the unknown key, because it is made from the decoded
    // configuration and not copied from the file.
    file.erase("audioOutputDevice");
    file["audioDevice"] = true;
    file["keyOfAnotherVersion"] = 1;
    putBundle(root_, "doc.corvane", writeJSON(file));

    const auto result = scan({root_});
    ASSERT_EQ(result.items.size(), 1u);
    const VMItem& item = result.items[0];
    ASSERT_TRUE(item.document);
    EXPECT_FALSE(item.document->contains("keyOfAnotherVersion"));
    EXPECT_FALSE(item.document->contains("audioDevice"));
    EXPECT_EQ(item.document->at("audioOutputDevice"), true);
    EXPECT_EQ(*item.document, parseJSON(writeVMConfigJSON(item.config)));
}

TEST_F(LibraryScanTest, RevertLeftoversAreRecoveredBeforeTheConfigIsRead) {
    const auto config = configNamed("Half reverted");
    const fs::path bundle = putBundle(root_, "r.corvane", config);
    fs::create_directories(bundle / ".restore-aside");
    const fs::path clean = putBundle(root_, "clean.corvane", configNamed("Clean"));

    bool lockHeld = false;
    onRecover_ = [&](const fs::path& recovering) {
        lockHeld = !revertsInProgressLock().try_lock();
        if (!lockHeld) revertsInProgressLock().unlock();
        // The name changes during recovery, so seeing "Recovered" in the result proves that the
        // file was read after the hook ran and not before.
        auto recoveredConfig = config;
        recoveredConfig.name = "Recovered";
        std::ofstream(recovering / "config.json", std::ios::binary) << writeVMConfigJSON(recoveredConfig);
    };
    auto result = scan({root_});
    // The clean bundle has no .restore-aside folder and must not be handed to the recovery.
    EXPECT_EQ(recovered_, std::vector<fs::path>{bundle});
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(names(result), (std::vector<std::string>{"Clean", "Recovered"}));
    (void)clean;

    // A bundle whose revert this process is running is read as it is.
    recovered_.clear();
    // Puts the old name back. The leftover folder is still there, so without the entry added below
    // the scan would recover the bundle a second time.
    putBundle(root_, "r.corvane", config);
    {
        const std::lock_guard guard(revertsInProgressLock());
        // The entry is the standardized path as a string. The guard's block ends before the scan
        // starts, since the lock is expected to be held during a recovery and a scan may need to
        // take it.
        revertsInProgress().insert(platform::standardizedPath(bundle).string());
    }
    result = scan({root_});
    {
        const std::lock_guard guard(revertsInProgressLock());
        // The set belongs to the process, so an entry left here would reach later tests.
        revertsInProgress().clear();
    }
    EXPECT_TRUE(recovered_.empty());
    EXPECT_EQ(names(result), (std::vector<std::string>{"Clean", "Half reverted"}));
}

// The scanner here has no recovery of its own, which makes it turn to the installed one.
TEST_F(LibraryScanTest, TheProcessWideRecoveryIsUsedOnceInstalled) {
    const fs::path bundle = putBundle(root_, "r.corvane", configNamed("R"));
    fs::create_directories(bundle / ".restore-aside");
    std::vector<fs::path> seen;
    setInterruptedRevertRecovery([&](const fs::path& path) {
        seen.push_back(path);
        return true;
    });
    LibraryScanner scanner;
    scanner.access = &access_;
    EXPECT_EQ(scanner.scan({root_}).items.size(), 1u);
    // The installed function refers to the local list by reference, so it has to be taken out
    // before the test returns. The scan that follows shows that a leftover without any recovery
    // still gives its item and adds nothing to the list.
    setInterruptedRevertRecovery({});
    EXPECT_EQ(scanner.scan({root_}).items.size(), 1u);
    EXPECT_EQ(seen, std::vector<fs::path>{bundle});
}

// No root is passed: the bundle is found because the VMs folder of the temporary home is among the
// registered locations.
TEST_F(LibraryScanTest, TheSeamScansTheRegisteredLocations) {
    putBundle(home_.home() / "VMs", "a.corvane", configNamed("A"));
    const auto items = libraryScanOfStorageLocations()();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].config.name, "A");
}

// Only the presence of state.vzsave counts, whether it is a file or a folder.
TEST(SavedSessionState, ASavedStateMeansSuspended) {
    testing::TempDir dir;
    EXPECT_EQ(savedSessionState(dir.path()), "stopped");
    std::ofstream(dir.path() / "state.vzsave") << "x";
    EXPECT_EQ(savedSessionState(dir.path()), "suspended");
    fs::remove(dir.path() / "state.vzsave");
    fs::create_directories(dir.path() / "state.vzsave");
    EXPECT_EQ(savedSessionState(dir.path()), "suspended");
}

// One entry that isn't an object voids the whole list: the case with a port object and the number
// 5 gives 0 forwards, not 1.
TEST(PortForwardsOfDocument, OnlyAListOfObjectsCounts) {
    const std::map<std::string, std::size_t> cases{
        {R"({})", 0},
        {R"({"portForwards":[]})", 0},
        {R"({"portForwards":{"hostPort":22}})", 0},
        {R"({"portForwards":[{"hostPort":22},5]})", 0},
        {R"({"portForwards":[{"hostPort":22},{"hostPort":80}]})", 2},
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE(text);
        VMItem item;
        item.document = std::make_shared<Json>(parseJSON(text));
        const auto forwards = portForwardsOfDocument(item);
        EXPECT_EQ(forwards.size(), count);
        // The only nonzero count in the table is 2, so index 1 exists whenever this runs.
        if (count) {
            EXPECT_EQ(forwards[1]["hostPort"], 80);
        }
    }
}

// A scan's items make their documents on first look; the forwards of one
// that hasn't been looked at are read off its configuration, the same
// entries as its document holds, and the document stays unmade.
TEST_F(LibraryScanTest, AnUnmadeDocumentGivesTheConfigurationsForwards) {
    const fs::path root = root_;
    VMConfig config;
    config.id = UUID::random();
    config.name = "Dev";
    // The second forward also sets the protocol and the source, so the comparison below covers
    // more than the two port numbers.
    config.portForwards.resize(2);
    config.portForwards[0].hostPort = 2222;
    config.portForwards[0].guestPort = 22;
    config.portForwards[1].hostPort = 8080;
    config.portForwards[1].guestPort = 80;
    config.portForwards[1].proto = PortForwardConfig::PortProtocol::udp;
    config.portForwards[1].source = PortForwardConfig::Source::automatic;
    fs::create_directories(root / "Dev.corvane");
    platform::writeFileAtomically(root / "Dev.corvane" / "config.json", writeVMConfigJSON(config));

    const LibraryScanResult scanned = scan({root});
    ASSERT_EQ(scanned.items.size(), 1u);
    const VMItem& item = scanned.items[0];
    ASSERT_FALSE(item.document.isMade());
    // Has to run before anything looks at the document. The same call further down finds the
    // document made and reads it instead, and the two answers must agree.
    const std::vector<Json> fromConfiguration = portForwardsOfDocument(item);
    EXPECT_FALSE(item.document.isMade());
    // Testing the document for truth counts as a look and makes it, as the next check confirms.
    ASSERT_TRUE(item.document);
    EXPECT_TRUE(item.document.isMade());
    const std::vector<Json> fromDocument = portForwardsOfDocument(item);
    ASSERT_EQ(fromConfiguration.size(), 2u);
    EXPECT_EQ(fromConfiguration, fromDocument);
    EXPECT_EQ(fromDocument[1]["hostPort"], 8080);
}

// ----- Scans that share one walk ---------------------------------------------------

// Sets a folder's times a minute back, so that what changes it now shows in
// its stamp whatever the file system's clock tick.
void ageFolder(const fs::path& folder) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // The first value is the access time and the second the modification time, both in whole
    // seconds.
    const struct timeval times[2] = {{now.tv_sec - 60, 0}, {now.tv_sec - 60, 0}};
    ::utimes(folder.c_str(), times);
}

// The scope counts the scans that walked the disk and those answered from the last walk. Each step
// below changes one thing and checks by these counts or by the result that the next scan noticed
// it.
TEST(ScanReuseScopeTest, ScansShareTheLastWalkUntilAFolderOrTheCacheShowsAChange) {
    testing::TempHome home;
    const fs::path root = home.home() / "VMs";
    const fs::path one = putBundle(root, "One.corvane", configNamed("One"));
    // Comes after the bundle is written, because adding an entry sets the folder's modification
    // time to now.
    ageFolder(root);
    const std::vector<fs::path> roots{root};
    {
        const ScanReuseScope scope;
        EXPECT_EQ(names(scanLibrary(roots)), std::vector<std::string>{"One"});
        EXPECT_EQ(names(scanLibrary(roots)), std::vector<std::string>{"One"});
        EXPECT_EQ(scope.walks(), 1u);
        EXPECT_EQ(scope.reuses(), 1u);

        // A bundle added to the location.
        putBundle(root, "Two.corvane", configNamed("Two"));
        // The new entry changed the root folder's stamp, so the last walk no longer stands and the
        // count of walks goes from 1 to 2.
        EXPECT_EQ(names(scanLibrary(roots)), (std::vector<std::string>{"One", "Two"}));
        EXPECT_EQ(scope.walks(), 2u);

        // A template moved into the location's Templates folder.
        fs::create_directories(root / "Templates");
        // Creating Templates has just touched the root. Aging it again gives the rename below a
        // clear change to make.
        ageFolder(root);
        // Brings the last walk up to date with the new Templates folder, so the one further walk
        // counted below belongs to the rename alone.
        EXPECT_EQ(scanLibrary(roots).items.size(), 2u);
        const std::size_t walksBefore = scope.walks();
        fs::rename(root / "Two.corvane", root / "Templates" / "Two.corvane");
        const auto moved = scanLibrary(roots);
        EXPECT_EQ(scope.walks(), walksBefore + 1);
        ASSERT_EQ(moved.items.size(), 2u);
        // One sorts before Two, so index 1 is the bundle that moved.
        EXPECT_EQ(moved.items[1].bundleURL, root / "Templates" / "Two.corvane");

        // A configuration this process wrote, which the scan cache takes in.
        VMConfig renamed = configNamed("Uno", readVMConfigJSON(platform::readFile(one / "config.json")).id);
        // Taken before the file is written, so it can't be later than the write it is passed along
        // with.
        const std::int64_t writeStarted = wallClockNS();
        const std::string bytes = writeVMConfigJSON(renamed);
        platform::writeFileAtomically(one / "config.json", bytes);
        // Replacing config.json changes the bundle's folder but neither the location nor its
        // Templates folder, so their stamps show nothing. The next scan walks again because the
        // cache took in a change.
        LibraryScanCache::shared().refreshAfterWrite(one / "config.json", bytes, writeStarted);
        EXPECT_EQ(names(scanLibrary(roots)), (std::vector<std::string>{"Two", "Uno"}));

        // Handed to another thread, the first call shares, later ones walk.
        const std::size_t walks = scope.walks();
        const std::size_t reuses = scope.reuses();
        // The scan is wrapped while the scope is alive, and the wrapper is then called on a thread
        // that opened no scope of its own.
        const LibraryScan shared = scope.sharing([&roots]() -> std::optional<std::vector<LibraryItem>> {
            std::vector<LibraryItem> items;
            for (const auto& item : scanLibrary(roots).items) items.push_back(item.libraryItem());
            return items;
        });
        std::optional<std::vector<LibraryItem>> first, second;
        // Both results are written through references, and the join makes them complete before
        // they are read.
        std::thread([&] {
            first = shared();
            second = shared();
        }).join();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->size(), 2u);
        EXPECT_EQ(second->size(), 2u);
        // Of the two calls only the first counts as a reuse. The second walks on its own, and this
        // scope counts it neither as a reuse nor as a walk.
        EXPECT_EQ(scope.reuses(), reuses + 1);
        EXPECT_EQ(scope.walks(), walks);
    }
}

}  // namespace
}  // namespace corvane::service
