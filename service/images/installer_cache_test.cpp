/*
 * Runs the installer cache against real files in a temporary home with two storage locations. The
 * tests write small files into the two installer folders, call the cache functions and check the
 * answers and, where files move, what is left on disk or in the Trash. Tests that need pins skip
 * themselves where the file system keeps no user attributes. The last test runs two threads
 * against a loopback server to check how the lock, the gate and the download work together.
 */
#include "service/images/installer_cache.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/image_test_files.h"
#include "service/core/installer_catalogue.h"
#include "service/images/image_import_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

// A home with two storage locations: "Main" (the default) and "Second".
class InstallerCacheTest : public ::testing::Test {
protected:
    InstallerCacheTest() {
        main_ = home_.home() / "Main";
        second_ = home_.home() / "Second";
        fs::create_directories(main_);
        fs::create_directories(second_);
        // The registry's own locations are replaced, so the order is known: "Main" is both the
        // first location and the default.
        StorageLocationStore::mutate([this](StorageLocationRegistry& registry) {
            registry.locations.clear();
            StorageLocation first{UUID::random(), "Main", main_};
            StorageLocation other{UUID::random(), "Second", second_};
            registry.locations = {first, other};
            registry.defaultLocationID = first.id;
        });
    }
    // The simulated Trash failure is set through a free function and not held by the fixture, so
    // it is cleared here lest it reach the next test.
    ~InstallerCacheTest() override { platform::trash_testing::setTrashFailure(std::nullopt); }

    fs::path mainInstallers() const { return main_ / "Templates" / "Installers"; }
    fs::path secondInstallers() const { return second_ / "Templates" / "Installers"; }
    bool canPin() const { return userAttributesWork(home_.home()); }
    // Reads the Trash folder under the temporary home. Names are sorted because directory order is
    // unspecified, and a missing folder gives an empty list.
    std::vector<std::string> trashed() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(home_.home() / ".local/share/Trash/files", error), end; !error && it != end;
             it.increment(error))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempHome home_;
    fs::path main_, second_;
};

// An entry that counts as a macOS installer through its `os`. The name is built from the id, so
// "macos-15.1" becomes "macOS macos-15.1".
CloudImageCatalogEntry macEntry(std::string id, std::string url) {
    CloudImageCatalogEntry entry;
    entry.id = std::move(id);
    entry.name = "macOS " + entry.id;
    entry.family = "macos";
    entry.version = "15";
    entry.arch = "arm64";
    entry.url = std::move(url);
    entry.os = "macos";
    return entry;
}

TEST_F(InstallerCacheTest, FoldersAreTheDefaultLocationsFirstEachOnce) {
    // "Main" is offered twice, as the default and as a registered location, yet appears once.
    EXPECT_EQ(installerDirectories(), (std::vector<fs::path>{mainInstallers(), secondInstallers()}));
    EXPECT_EQ(defaultInstallerDirectory(), mainInstallers());
}

TEST_F(InstallerCacheTest, LookupByNameTakesTheEarlierFolderAndRefusesOddNames) {
    writeFile(secondInstallers() / "A_15.1_X_Restore.ipsw", "second");
    writeFile(mainInstallers() / "A_15.1_X_Restore.ipsw", "main");
    writeFile(secondInstallers() / "B.IPSW", "b");
    writeFile(secondInstallers() / ".hidden.ipsw", "h");
    writeFile(secondInstallers() / "notes.txt", "n");
    EXPECT_EQ(cachedInstallerURL("A_15.1_X_Restore.ipsw"), mainInstallers() / "A_15.1_X_Restore.ipsw");
    EXPECT_EQ(cachedInstallerURL("B.IPSW"), secondInstallers() / "B.IPSW");
    // Each name fails for its own reason: empty, hidden, holding "/", wrong extension, and lastly
    // a proper name that no folder has. The hidden file and notes.txt do exist, so it is the name
    // that is refused.
    for (const char* name : {"", ".hidden.ipsw", "../Second/Templates/Installers/B.IPSW", "notes.txt", "C.ipsw"})
        EXPECT_EQ(cachedInstallerURL(name), std::nullopt) << name;
}

TEST_F(InstallerCacheTest, AnEntrysInstallerIsItsCachedCopyElseWhereADownloadGoes) {
    writeFile(secondInstallers() / "Cached.ipsw", "c");
    EXPECT_EQ(installerLocation(macEntry("a", "https://example.test/x/Cached.ipsw")),
              secondInstallers() / "Cached.ipsw");
    // No folder has New.ipsw, so the answer is a path in the default folder where no file exists
    // yet.
    EXPECT_EQ(installerLocation(macEntry("b", "https://example.test/x/New.ipsw")), mainInstallers() / "New.ipsw");
    EXPECT_EQ(installerLocation(macEntry("c", "not a url")), std::nullopt);
    // A copy elsewhere is answered without any network.
    EXPECT_EQ(fetchInstaller(macEntry("a", "https://127.0.0.1:1/x/Cached.ipsw"), {}),
              secondInstallers() / "Cached.ipsw");
    try {
        fetchInstaller(macEntry("c", "not a url"), {});
        // Reached only if the call above returns instead of throwing.
        ADD_FAILURE() << "no failure";
    } catch (const ImageImportError& error) {
        // A url that doesn't parse has no display form, so the entry's raw text appears in the
        // message.
        EXPECT_EQ(error.localizedDescription(), "Download failed: bad URL not a url");
    }
}

TEST_F(InstallerCacheTest, PruningKeepsTheNewestBuildOfEachMacOSVersion) {
    if (!canPin()) GTEST_SKIP() << "this file system keeps no user attributes";
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> pinned;
        std::vector<std::string> inUse;
        std::vector<std::string> trashed;
    };
    // In order: 15.1 gives way to 15.3.2 while 14.6 stands alone in its major version; a pin saves
    // the older build; a pin on the newest doesn't save the older; use saves the older; 15.3 is
    // older than 15.3.1; and names without a usable version are left alone. If "Short_15.1.ipsw"
    // were read as 15.1, the last row would lose it to 15.3.
    const Case cases[] = {
        {{"U_15.1_A_R.ipsw", "U_15.3.2_B_R.ipsw", "U_14.6_C_R.ipsw"}, {}, {}, {"U_15.1_A_R.ipsw"}},
        {{"U_15.1_A_R.ipsw", "U_15.3.2_B_R.ipsw"}, {"U_15.1_A_R.ipsw"}, {}, {}},
        {{"U_15.1_A_R.ipsw", "U_15.3.2_B_R.ipsw"}, {"U_15.3.2_B_R.ipsw"}, {}, {"U_15.1_A_R.ipsw"}},
        {{"U_15.1_A_R.ipsw", "U_15.3.2_B_R.ipsw"}, {}, {"U_15.1_A_R.ipsw"}, {}},
        {{"U_15.3_A_R.ipsw", "U_15.3.1_B_R.ipsw"}, {}, {}, {"U_15.3_A_R.ipsw"}},
        {{"Short_15.1.ipsw", "U_beta_X_R.ipsw", "U_15.3_B_R.ipsw"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // Every row starts with an empty cache and an empty Trash. Pins are attributes of the
        // files, so they go with them.
        fs::remove_all(mainInstallers());
        fs::remove_all(home_.home() / ".local/share/Trash");
        for (const auto& name : c.names) writeFile(mainInstallers() / name, name);
        for (const auto& name : c.pinned) ASSERT_EQ(setInstallerPinned(mainInstallers() / name), 0);
        std::set<std::string> inUse;
        for (const auto& name : c.inUse) inUse.insert((mainInstallers() / name).string());
        // The answer comes in listing order, which is unspecified, but no row expects more than
        // one name, so a plain comparison holds.
        EXPECT_EQ(pruneInstallerCache(inUse), c.trashed) << c.names.front();
        EXPECT_EQ(trashed(), c.trashed);
    }
}

TEST_F(InstallerCacheTest, EqualVersionsKeepOneAndTheEarlierFolderWins) {
    writeFile(mainInstallers() / "U_15.1_A_R.ipsw", "a");
    writeFile(mainInstallers() / "V_15.1_B_R.ipsw", "b");
    const auto moved = pruneInstallerCache({});
    // Both files are 15.1 and the one listed first stays. Which that is depends on directory
    // order, so only the count is checked.
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(trashed().size(), 1u);

    // The later folder's copy of a name is never looked at.
    fs::remove_all(mainInstallers());
    writeFile(mainInstallers() / "U_15.3_A_R.ipsw", "new");
    writeFile(secondInstallers() / "U_15.3_A_R.ipsw", "same name");
    writeFile(secondInstallers() / "U_15.1_A_R.ipsw", "old");
    // Versions are compared across folders: the 15.3 in "Main" supersedes the 15.1 in "Second".
    // The second 15.3 shares its name with the first and never enters the table.
    EXPECT_EQ(pruneInstallerCache({}), (std::vector<std::string>{"U_15.1_A_R.ipsw"}));
    EXPECT_TRUE(fs::exists(secondInstallers() / "U_15.3_A_R.ipsw"));
}

TEST_F(InstallerCacheTest, AnInstallerTheTrashRefusesStays) {
    writeFile(mainInstallers() / "U_15.1_A_R.ipsw", "a");
    writeFile(mainInstallers() / "U_15.2_B_R.ipsw", "b");
    // 15.1 is superseded here and would be moved, so the empty answer comes from the refused move
    // and not from a lack of candidates.
    platform::trash_testing::setTrashFailure(EACCES);
    EXPECT_TRUE(pruneInstallerCache({}).empty());
    EXPECT_TRUE(fs::exists(mainInstallers() / "U_15.1_A_R.ipsw"));
}

TEST_F(InstallerCacheTest, ListingNamesCatalogueEntriesAndSkipsWhatIsNoInstaller) {
    writeFile(mainInstallers() / "UniversalMac_15.1_24B83_Restore.ipsw", std::string(1234, 'x'));
    // One byte here against ten in the later copy, so the size checked below shows which file was
    // listed.
    writeFile(mainInstallers() / "Custom.ipsw", "c");
    writeFile(secondInstallers() / "Custom.ipsw", "later copy");
    writeFile(mainInstallers() / "readme.txt", "r");
    writeFile(mainInstallers() / ".adding-1234-X.ipsw", "r");
    // A folder with an installer's name must not be listed.
    fs::create_directories(mainInstallers() / "Folder.ipsw");
    CloudImageCatalogEntry cloud = macEntry("ubuntu", "https://x/Custom.ipsw");
    // Without an `os` the entry is no macOS installer, so Custom.ipsw finds no match although the
    // file names agree, and its record is named by the stem, "Custom".
    cloud.os = std::nullopt;
    const auto records = cachedInstallers(
        {cloud, macEntry("macos-15.1", "https://x/y/UniversalMac_15.1_24B83_Restore.ipsw"),
         macEntry("other", "https://x/z/UniversalMac_15.1_24B83_Restore.ipsw")});
    // Left out are the text file, the hidden file, the folder and the later copy of Custom.ipsw.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        if (record.fileName == "Custom.ipsw") {
            EXPECT_EQ(record.catalogID, std::nullopt);
            EXPECT_EQ(record.name, "Custom");
            EXPECT_EQ(record.path, (mainInstallers() / "Custom.ipsw").string());
            EXPECT_EQ(record.bytes, 1u);
        } else {
            // Two entries share this file name, and the first in the catalogue gives the id and
            // name.
            EXPECT_EQ(record.catalogID, "macos-15.1");
            EXPECT_EQ(record.name, "macOS macos-15.1");
            EXPECT_EQ(record.bytes, 1234u);
        }
    }
    // The catalogue only supplies names and ids; without one the same files are listed.
    EXPECT_TRUE(cachedInstallers({}).size() == 2u);
}

TEST_F(InstallerCacheTest, PinIsAnAttributeOfOneByte) {
    if (!canPin()) GTEST_SKIP() << "this file system keeps no user attributes";
    const fs::path file = mainInstallers() / "A.ipsw";
    writeFile(file, "a");
    EXPECT_FALSE(isInstallerPinned(file));
    EXPECT_EQ(setInstallerPinned(file), 0);
    EXPECT_TRUE(isInstallerPinned(file));
    char value[4] = {};
    // The system call needs the full name with its "user." prefix, which the constant leaves out.
    // It returns the value's length, and the four-byte buffer has room to show a longer value.
    EXPECT_EQ(::getxattr(file.c_str(), "user.com.halvorn.corvane.installer-pinned", value, sizeof value), 1);
    EXPECT_EQ(value[0], '\x01');
    EXPECT_EQ(setInstallerPinned(mainInstallers() / "missing.ipsw"), -1);
    EXPECT_FALSE(isInstallerPinned(fs::path()));
    EXPECT_EQ(allocatedSizeOfDirectory(home_.home() / "nothing here"), 0u);
}

TEST_F(InstallerCacheTest, TwoFetchesOfOneEntryDownloadOnceAndWaitForTheRelocation) {
    testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot());
    const std::string body(300'000, 'i');
    testing::LoopbackHTTPServer server({}, [&](const testing::RecordedRequest& request, testing::HTTPResponder& out) {
        // The slow answer keeps the first download running long enough for the second thread to be
        // waiting on the key lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        testing::serveResource(request, out, {body});
    });
    CloudImageCatalogEntry entry = macEntry("macos-15.1", server.baseURL() + "/UniversalMac_15.1_24B83_Restore.ipsw");
    // The digest matches the body served, as fetchInstaller passes it on to be checked.
    entry.digest = "sha256:" + sha256Hex(body);

    // The gate is closed before the threads start. One thread then stops at the gate holding the
    // key lock, and the other stops at that lock.
    installerRelocationGate().enter();
    std::atomic<int> done = 0;
    // Sized in advance so that each thread writes its own element and the vector never
    // reallocates.
    std::vector<fs::path> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            results[i] = fetchInstaller(entry, {});
            ++done;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(done.load(), 0);
    // No request at all shows that the gate is waited for before the download starts, not merely
    // before the file is put in place.
    EXPECT_EQ(server.requests().size(), 0u);
    installerRelocationGate().leave();
    // The results are read only after both joins, since nothing else orders the threads' writes
    // before the checks.
    for (auto& thread : threads) thread.join();

    const fs::path placed = mainInstallers() / "UniversalMac_15.1_24B83_Restore.ipsw";
    EXPECT_EQ(results[0], placed);
    EXPECT_EQ(results[1], placed);
    // The second fetch found the file when it looked again under the lock, so the server was asked
    // once.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(platform::tryReadFile(placed), body);
    // The working folder of the download is removed once it is empty.
    EXPECT_FALSE(fs::exists(mainInstallers() / "Downloads"));
}

}  // namespace
}  // namespace corvane::service
