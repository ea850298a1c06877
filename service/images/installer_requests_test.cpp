/*
 * Drives the installer requests from end to end in a temporary home, with a loopback server in the
 * vendor's place. The fixture builds one restore image, serves it for the catalogue's addresses
 * and hands the requests a context whose callbacks read the fixture's own state. Tests call a
 * handler, then compare the reply or error text, the files in the cache and the records in the
 * history. Record counts matter as much as their contents, since they show whether a request was
 * refused early, joined a download or ran as an operation.
 */
#include "service/images/installer_requests.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/image_test_files.h"
#include "service/core/cancelled_operations.h"
#include "service/core/operation_store.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/catalogue.h"
#include "service/images/image_import_error.h"
#include "service/images/installer_cache.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using State = DurableOperationState;
using namespace image_testing;

// A restore image as the inspection reads it, for the product types given.
std::string restoreImage(const fs::path& scratch, const std::string& types, const std::string& padding = "") {
    // Only the padding's length is passed on. The image says 15.1 (24B83) whatever file name a
    // test gives it, and the requests accept it under the 14.6 name too: they go by the digest and
    // the supported machines.
    return image_testing::restoreImage(scratch, "15.1", "24B83", types, padding.size());
}

// The product type that makes an image usable for virtual machines; an image listing only Mac14,2
// is refused in the import tests.
const std::string kVirtual = "<string>VirtualMac2,1</string>";

class InstallerRequestsTest : public ::testing::Test {
protected:
    InstallerRequestsTest() {
        // Trust comes before the server, and the server before the entries, because entry() builds
        // each address from baseURL().
        testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot());
        image_ = restoreImage(home_.home() / "scratch", kVirtual, std::string(100'000, 'p'));
        server_ = std::make_unique<testing::LoopbackHTTPServer>(
            testing::LoopbackHTTPServer::Options{}, [this](const testing::RecordedRequest& request,
                                                           testing::HTTPResponder& out) {
                // Marks the running operations as cancelled when the request arrives. By then the
                // record is stored and the image isn't yet served, so the download is stopped at a
                // known point without timing.
                if (cancelOnRequest_)
                    for (const auto& record : store_.activeRecords()) cancelledOperationIDs().insert(record.id);
                testing::serveResource(request, out, {image_});
            });
        sonoma_ = entry("macos-14", "macOS 14.6 (23G80)", "UniversalMac_14.6_23G80_Restore.ipsw", {"sonoma"});
        // The true digest of what the server sends, so fetching or importing the image as this
        // entry passes the check.
        sonoma_.digest = "sha256:" + sha256Hex(image_);
        sequoia_ = entry("macos-15", "macOS 15.1 (24B83)", "UniversalMac_15.1_24B83_Restore.ipsw", {"sequoia"});
        // The digest of other text: the served image can't match it, which gives the tests their
        // checksum failures.
        sequoia_.digest = "SHA256:" + sha256Hex("not this file");
        ubuntu_ = entry("ubuntu-24.04", "Ubuntu 24.04", "noble.img", {});
        // Without an os the entry is in the catalogue but isn't a macOS installer.
        ubuntu_.os = std::nullopt;
        context_.updates = updates_;
        context_.catalogue = [this] { return CloudImageCatalog{1, kNoCatalogDate, {ubuntu_, sonoma_, sequoia_}}; };
        context_.latestRestoreImage = [this](auto done) {
            // The folder differs from that of the Sonoma entry's address, but the file name and
            // build are the same. The tests expect "latest" to come back as macos-14 all the same.
            done(LatestRestoreImage{server_->baseURL() + "/elsewhere/UniversalMac_14.6_23G80_Restore.ipsw", 14, 6,
                                    0, "23G80"});
        };
        context_.installersInUse = [] { return std::set<std::string>{}; };
        // Looks at the set at the time of the call, so a test can mark and release a file between
        // two requests.
        context_.isInstallerInUse = [this](const fs::path& file) { return inUse_.contains(file.string()); };
    }
    // The server goes first because its handler uses other members. Left to the usual reverse
    // order, cancelOnRequest_, declared after server_, would be destroyed while the server could
    // still call the handler.
    ~InstallerRequestsTest() override { server_.reset(); }

    CloudImageCatalogEntry entry(std::string id, std::string name, const std::string& file,
                                 std::vector<std::string> aliases) {
        CloudImageCatalogEntry made;
        made.id = std::move(id);
        made.name = std::move(name);
        made.family = "macos";
        made.version = "x";
        made.arch = "arm64";
        made.url = server_->baseURL() + "/images/" + file;
        made.os = "macos";
        // No aliases means the field stays unset, not that it holds an empty list.
        if (!aliases.empty()) made.aliases = std::move(aliases);
        return made;
    }
    fs::path installers() const { return defaultInstallerDirectory(); }
    // Every record, live or finished (the history), by the order they were made.
    std::vector<DurableOperationRecord> records() const { return allOperationRecords(); }
    bool pinned(const fs::path& file) const { return isInstallerPinned(file); }
    // Pins depend on user attributes, which not every file system offers; the pin checks are left
    // out where they don't work.
    bool canPin() const { return userAttributesWork(home_.home()); }

    testing::TempHome home_;
    std::string image_;
    // Has to be declared before updates_, which is built from it.
    OperationStore store_;
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    std::unique_ptr<testing::LoopbackHTTPServer> server_;
    CloudImageCatalogEntry sonoma_, sequoia_, ubuntu_;
    InstallerRequestContext context_;
    std::set<std::string> inUse_;
    // Atomic because the test sets it while the server's handler may read it on another thread.
    std::atomic<bool> cancelOnRequest_ = false;
};

TEST_F(InstallerRequestsTest, AnInstallerIsFetchedByIdAliasOrLatestAndPinned) {
    // The alias is stored as "sonoma", so this also shows that its case is ignored.
    const auto byAlias = handleFetchMacOSInstaller(context_, "Sonoma");
    const fs::path file = installers() / "UniversalMac_14.6_23G80_Restore.ipsw";
    EXPECT_EQ(byAlias.catalogID, "macos-14");
    EXPECT_EQ(byAlias.path, file.string());
    EXPECT_EQ(platform::tryReadFile(file), image_);
    if (canPin()) {
        EXPECT_TRUE(pinned(file));
    }
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Get macOS 14.6 (23G80)");
    EXPECT_EQ(all[0].kind, DurableOperationKind::imagePull);
    EXPECT_EQ(all[0].state, State::completed);
    EXPECT_EQ(all[0].detail, sonoma_.url);
    EXPECT_EQ(all[0].subject, sonoma_.url);
    EXPECT_EQ(all[0].fractionCompleted, 1.0);
    // No origin is bound in the test, so the fallback applies.
    EXPECT_EQ(all[0].origin, TaskOrigin::gui);
    EXPECT_EQ(server_->requests().size(), 1u);

    // Cached now: a new record still completes, without traffic.
    EXPECT_EQ(handleFetchMacOSInstaller(context_, "macos-14").path, file.string());
    EXPECT_EQ(handleFetchMacOSInstaller(context_, "LaTeSt").catalogID, "macos-14");
    // Still the one request of the first fetch: the two later ones found the file in the cache.
    EXPECT_EQ(server_->requests().size(), 1u);
    all = records();
    // One record for each of the three calls, cached or not.
    ASSERT_EQ(all.size(), 3u);
    for (const auto& record : all) EXPECT_EQ(record.state, State::completed);
}

TEST_F(InstallerRequestsTest, WordsThatNameNoInstallerAreRefusedWithoutARecord) {
    // An entry that isn't macOS, an id the catalogue lacks, and a piece of a file name ("noble"
    // from noble.img). They fail while the word is resolved, before a record is made.
    for (const char* word : {"ubuntu-24.04", "MACOS-13", "noble"})
        EXPECT_EQ(errorText([&] { handleFetchMacOSInstaller(context_, word); }),
                  "\"" + std::string(word) + "\" isn't a macOS installer in the catalogue (see: tarn images).");
    EXPECT_TRUE(records().empty());
}

TEST_F(InstallerRequestsTest, AWrongDigestEndsFailedAndKeepsNothing) {
    // The server sends the image in full; it's the entry's digest that doesn't fit.
    const std::string text = errorText([&] { handleFetchMacOSInstaller(context_, "macos-15"); });
    EXPECT_EQ(text,
              "UniversalMac_15.1_24B83_Restore.ipsw doesn't match the checksum its vendor published. It may be "
              "corrupt or tampered with; nothing was kept.");
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, State::failed);
    EXPECT_EQ(all[0].detail, "Failed");
    // The caller and the history get the same sentence.
    EXPECT_EQ(all[0].errorMessage, text);
    EXPECT_FALSE(fs::exists(installers() / "UniversalMac_15.1_24B83_Restore.ipsw"));
    // The partial's folder is gone too, so the bad data can't be resumed by a later request.
    EXPECT_FALSE(fs::exists(installers() / "Downloads"));
}

TEST_F(InstallerRequestsTest, ACancelledDownloadEndsCancelledAndKeepsItsPartial) {
    // Set before the call, as the mark is placed while the handler answers the download's request.
    cancelOnRequest_ = true;
    EXPECT_EQ(errorText([&] { handleFetchMacOSInstaller(context_, "macos-14"); }),
              "Cancelled. What was downloaded so far is kept for next time.");
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, State::cancelled);
    EXPECT_EQ(all[0].detail, "Cancelled");
    // Unlike after a wrong digest, the partial stays, so a later fetch can go on from it.
    EXPECT_TRUE(fs::exists(installers() / "Downloads" / "UniversalMac_14.6_23G80_Restore.ipsw.partial"));
    // The mark went with the operation's scope.
    EXPECT_FALSE(cancelledOperationIDs().contains(all[0].id));
}

TEST_F(InstallerRequestsTest, ARequestForADownloadUnderWayJoinsItWithoutARecord) {
    // Stands in for a download by another request. No transfer is behind it, so the joining call
    // has to get the file itself.
    DurableOperationRecord running;
    running.id = UUID::random();
    running.kind = DurableOperationKind::imagePull;
    running.state = State::running;
    running.title = "Get macOS 14.6 (23G80)";
    // Kind, subject and active state are what the join goes by; the title plays no part.
    running.subject = sonoma_.url;
    running.createdAt = running.updatedAt = Date::now();
    updates_->update(running);
    const auto reply = runInstallerDownload(context_, sonoma_);
    EXPECT_EQ(reply.path, (installers() / "UniversalMac_14.6_23G80_Restore.ipsw").string());
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, running.id);
    // Still running: a request that joins leaves finishing the record to the one that made it.
    EXPECT_EQ(all[0].state, State::running);
}

TEST_F(InstallerRequestsTest, ImportRefusalsAndFailures) {
    if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zip", X_OK) != 0)
        GTEST_SKIP() << "zip and unzip are needed";
    // The user's own Downloads folder, not the one for partial downloads inside the cache.
    const fs::path folder = home_.home() / "Downloads";
    writeFile(folder / "notes.txt", "n");
    writeFile(folder / "Broken.ipsw", "not a zip");
    writeFile(folder / "Physical.ipsw", restoreImage(home_.home() / "s2", "<string>Mac14,2</string>"));
    // The good image under the name of the Sequoia entry. The name selects that entry, and its
    // digest then doesn't match.
    writeFile(folder / "UniversalMac_15.1_24B83_Restore.ipsw", image_);
    struct Case {
        std::string path;
        std::string text;
        // Whether the refusal comes after the running record was stored, so that it shows in the
        // history as failed.
        bool recorded;
    };
    const Case cases[] = {
        {(folder / "missing.ipsw").string(), "No file at " + (folder / "missing.ipsw").string() + ".", false},
        {"~/Downloads/notes.txt", "notes.txt isn't a macOS installer; those are .ipsw restore images.", false},
        {(folder / "Broken.ipsw").string(), "Broken.ipsw isn't a macOS restore image (no Restore.plist inside).",
         true},
        {(folder / "Physical.ipsw").string(),
         "Physical.ipsw is macOS 15.1 (24B83) for physical Macs only; virtual machines need a restore image that "
         "lists VirtualMac2,1.",
         true},
        {(folder / "UniversalMac_15.1_24B83_Restore.ipsw").string(),
         "UniversalMac_15.1_24B83_Restore.ipsw isn't the macOS 15.1 (24B83) installer Apple publishes (its SHA-256 "
         "differs). Rename the file if it's a different build.",
         true},
    };
    // The cases share one store, so the count adds up: 0, 0, 1, 2, 3 over the five cases.
    std::size_t expected = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(errorText([&] { handleImportMacOSInstaller(context_, c.path); }), c.text);
        if (c.recorded) ++expected;
        const auto all = records();
        ASSERT_EQ(all.size(), expected) << c.path;
        if (c.recorded) {
            EXPECT_EQ(all.back().state, State::failed);
            EXPECT_EQ(all.back().errorMessage, c.text);
            EXPECT_EQ(all.back().detail, "Failed");
        }
    }
    // Nothing was copied, and no temporary copy is left.
    EXPECT_TRUE(!fs::exists(installers()) || fs::is_empty(installers()));
}

TEST_F(InstallerRequestsTest, AnImportIsCopiedPinnedAndRecorded) {
    if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zip", X_OK) != 0)
        GTEST_SKIP() << "zip and unzip are needed";
    // Named like the Sonoma entry's file, which is how the import finds the entry and its digest.
    const fs::path source = home_.home() / "Downloads" / "UniversalMac_14.6_23G80_Restore.ipsw";
    writeFile(source, image_);
    const auto reply = handleImportMacOSInstaller(context_, source.string());
    const fs::path cached = installers() / source.filename();
    EXPECT_EQ(reply.catalogID, "macos-14");
    EXPECT_EQ(reply.path, cached.string());
    EXPECT_EQ(platform::tryReadFile(cached), image_);
    if (canPin()) {
        EXPECT_TRUE(pinned(cached));
    }
    auto all = records();
    // The operation's record is made first, the storage change once the copy is in place, so they
    // come in this order.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].title, "Add macOS 14.6 (23G80)");
    EXPECT_EQ(all[0].subject, source.string());
    EXPECT_EQ(all[1].title, "Added installer UniversalMac_14.6_23G80_Restore.ipsw");
    EXPECT_EQ(all[1].kind, DurableOperationKind::storageChange);
    EXPECT_TRUE(all[1].isInstantaneous);
    EXPECT_EQ(all[0].state, State::completed);
    EXPECT_EQ(all[0].detail, source.string());

    // The same file again: the cached copy is the checked file's, so it is
    // only pinned. The cache's own copy: no record at all.
    handleImportMacOSInstaller(context_, source.string());
    // One more than before, not two: nothing was copied, so there is no "Added installer" record.
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(records().back().title, "Add macOS 14.6 (23G80)");
    // The source is the destination here, so the request returns before it makes a record.
    handleImportMacOSInstaller(context_, cached.string());
    EXPECT_EQ(records().size(), 3u);

    // A file no entry names: its own name as id and title, no digest check.
    const fs::path custom = home_.home() / "Custom.IPSW";
    writeFile(custom, image_);
    const auto own = handleImportMacOSInstaller(context_, custom.string());
    EXPECT_EQ(own.catalogID, "Custom.IPSW");
    EXPECT_TRUE(fs::exists(installers() / "Custom.IPSW"));
}

TEST_F(InstallerRequestsTest, ACachedCopyOfAnotherBuildIsReplacedUnlessInUse) {
    if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zip", X_OK) != 0)
        GTEST_SKIP() << "zip and unzip are needed";
    const fs::path cached = installers() / "Custom.ipsw";
    // Not a restore image, but it doesn't have to be: the cached copy is only hashed and compared
    // with the source.
    writeFile(cached, "an older build under the same name");
    const fs::path source = home_.home() / "Custom.ipsw";
    writeFile(source, image_);
    // While in use, the older file survives although its digest differs, and the import still
    // returns normally. Once released, the same request replaces it.
    inUse_.insert(cached.string());
    handleImportMacOSInstaller(context_, source.string());
    EXPECT_EQ(platform::tryReadFile(cached), "an older build under the same name");
    inUse_.clear();
    handleImportMacOSInstaller(context_, source.string());
    EXPECT_EQ(platform::tryReadFile(cached), image_);
}

TEST_F(InstallerRequestsTest, RemovalAndItsRefusals) {
    writeFile(installers() / "A.ipsw", "a");
    // Empty, hidden, with a folder, with another extension, and simply absent. They get the same
    // answer, even "x/A.ipsw", whose last part does exist.
    for (const char* name : {"", ".A.ipsw", "x/A.ipsw", "A.img", "B.ipsw"})
        EXPECT_EQ(errorText([&] { handleDeleteMacOSInstaller(context_, name); }),
                  "No downloaded installer " + std::string(name) + ".");
    // The set is matched by full path, as the fixture's callback compares the text of the path
    // it's given.
    inUse_.insert((installers() / "A.ipsw").string());
    EXPECT_EQ(errorText([&] { handleDeleteMacOSInstaller(context_, "A.ipsw"); }),
              "A VM is installing from A.ipsw. Try again once it finishes.");
    inUse_.clear();
    const auto ack = handleDeleteMacOSInstaller(context_, "A.ipsw");
    EXPECT_EQ(ack.state, "trashed");
    EXPECT_EQ(ack.vmID, std::nullopt);
    EXPECT_FALSE(fs::exists(installers() / "A.ipsw"));
    // The Trash of the temporary home, so the file was moved and not deleted.
    EXPECT_TRUE(fs::exists(home_.home() / ".local/share/Trash/files/A.ipsw"));
    // Neither the refusals nor the removal itself leave a record.
    EXPECT_TRUE(records().empty());
}

TEST_F(InstallerRequestsTest, TheSweepRecordsEachInstallerItMoves) {
    // 15.1 gives way to 15.2, while 14.1 stays although it's the lowest number: versions are
    // compared within the same major release, and 14 has no newer one here.
    writeFile(installers() / "U_15.1_A_R.ipsw", "old");
    writeFile(installers() / "U_15.2_B_R.ipsw", "new");
    writeFile(installers() / "U_14.1_C_R.ipsw", "kept");
    // Nothing is protected here, since `keep` is empty and the fixture reports no installers in
    // use. What stays does so by its version.
    trashSupersededInstallers(context_, std::nullopt);
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Moved installer U_15.1_A_R.ipsw to the Trash");
    EXPECT_EQ(all[0].detail, "A newer build of that macOS version is downloaded");
    EXPECT_EQ(all[0].kind, DurableOperationKind::storageChange);
    EXPECT_EQ(all[0].state, State::completed);
    EXPECT_TRUE(all[0].isInstantaneous);
}

}  // namespace
}  // namespace corvane::service
