// The snapshot lists of the replies, over snapshot folders written here as
// a snapshot's files would be: snapshots/<id>/meta.json in a VM's bundle.
#include "service/dispatch/snapshot_listing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"
#include "service/core/control_server.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/library_replies.h"
#include "service/dispatch/vm_summary.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The password's text occurs nowhere else in the test data, so a plain search of an encoded reply
// shows whether it got through.
const Json kSetupAccount{{"fullName", "Dev"},
                         {"username", "dev"},
                         {"password", "hunter2"},
                         {"logsInAutomatically", false},
                         {"enablesRemoteLogin", false}};

// One VM whose bundle and config.json are really on disk, because the tests reach it in two ways:
// handleListSnapshots takes scan_, which answers from memory, while handleLibrary is handed no
// scan and has to find the bundles under the temporary home.
class SnapshotListingTest : public ::testing::Test {
protected:
    SnapshotListingTest() {
        vm_.id = UUID::random();
        vm_.name = "dev";
        vm_.cpuCount = 2;
        vm_.memoryMB = 4096;
        vm_.diskSizeGB = 32;
        vm_.macAddress = "52:54:00:00:00:01";
        bundle_ = home_.home() / "VMs/dev.corvane";
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "config.json") << writeVMConfigJSON(vm_);
        // Reads vm_ and bundle_ at each call, so a test that changes either one changes what the
        // scan answers.
        scan_ = [this] { return std::optional(std::vector<LibraryItem>{LibraryItem{vm_, bundle_}}); };
    }

    // A snapshot folder with its meta.json and one data file of `bytes`.
    fs::path writeSnapshot(const std::string& folderName, Json meta, std::size_t bytes = 4096) {
        // The folder's name and the ID inside meta.json are given separately, so they can differ,
        // as they do for the leftover folders in the first test.
        const fs::path folder = bundle_ / "snapshots" / folderName;
        fs::create_directories(folder);
        platform::writeFileAtomically(folder / "meta.json", meta.dump(2));
        // The real file size is independent of the recorded one: the newer snapshot below writes
        // 65536 bytes while its meta.json still says 4096.
        platform::writeFileAtomically(folder / "disk.img", std::string(bytes, 'x'));
        return folder;
    }

    // createdAt is stored as a number, in seconds since the reference date at the start of 2001
    // UTC. The value 1.5 therefore comes back as a text ending in 00:00:01.500Z.
    Json meta(const std::string& id, const std::string& name, double createdAt) const {
        return Json{{"id", id},
                    {"vmID", vm_.id.string()},
                    {"name", name},
                    {"notes", "before " + name},
                    {"createdAt", createdAt},
                    {"includesMemoryState", false},
                    {"sizeBytes", 4096}};
    }

    testing::TempHome home_;
    VMConfig vm_;
    fs::path bundle_;
    LibraryScan scan_;
};

TEST_F(SnapshotListingTest, TheListIsNewestFirstWithMeasuredSizesAndWireDates) {
    const std::string older = UUID::random().string(), newer = UUID::random().string();
    writeSnapshot(older, meta(older, "Clean install", 1.5));
    Json captured = parseJSON(writeVMConfigJSON(vm_));
    // A key made up for this test. It has to come through because the summary handles the captured
    // configuration as JSON and never decodes it into a VMConfig, which could drop keys it doesn't
    // know.
    captured["futureKey"] = "kept";
    captured["macProvisioning"] = kSetupAccount;
    // One day and a quarter of a second after the reference date. This snapshot is written second
    // but has to be listed first, so the reply can't simply follow the order of writing.
    Json newest = meta(newer, "Before upgrade", 86400.25);
    newest["capturedConfig"] = captured;
    newest["includesMemoryState"] = true;
    const fs::path newerFolder = writeSnapshot(newer, newest, 1 << 16);
    // Work in progress and the leftovers of deletes and reverts are never listed.
    for (const std::string leftover : {".tmp", ".deleting", ".restore-tmp"})
        writeSnapshot(UUID::random().string() + leftover, meta(UUID::random().string(), "Hidden" + leftover, 9e6));

    const std::vector<SnapshotSummaryPayload> listed = handleListSnapshots("dev", scan_);
    // Five folders were written and two count. The three leftovers hold a complete meta.json dated
    // later than both snapshots, so one that slipped through would take first place as well as
    // raise the count.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, newer);
    EXPECT_EQ(listed[0].name, "Before upgrade");
    EXPECT_EQ(listed[0].createdAt, "2001-01-02T00:00:00.250Z");
    EXPECT_TRUE(listed[0].includesMemoryState);
    EXPECT_EQ(listed[1].id, older);
    EXPECT_EQ(listed[1].createdAt, "2001-01-01T00:00:01.500Z");
    EXPECT_EQ(listed[1].notes, "before Clean install");
    EXPECT_EQ(listed[1].sizeBytes, 4096u);
    EXPECT_FALSE(listed[1].capturedConfig.has_value());
    // Measured as the store measures a snapshot folder.
    EXPECT_TRUE(listed[0].privateSizeBytes.has_value());
    // Compared with the store's own measure of the same folder, so the test needs no fixed byte
    // count.
    EXPECT_EQ(listed[0].privateSizeBytes, ServiceSnapshotStore::privateSizeOfFolder(newerFolder));

    // The captured configuration keeps every key, and the set-up password
    // is blanked, not removed: readers of a configuration require the key.
    ASSERT_TRUE(listed[0].capturedConfig.has_value());
    const Json shown = JSONValue::makeObject(*listed[0].capturedConfig).toJSON();
    EXPECT_EQ(shown["futureKey"], "kept");
    EXPECT_EQ(shown["macProvisioning"]["username"], "dev");
    EXPECT_EQ(shown["macProvisioning"]["password"], "");
    // Searches the whole encoded reply, so the password would also be found under some other key.
    EXPECT_EQ(encodeJSON(SnapshotsListPayload{listed}).find("hunter2"), std::string::npos);
    // The snapshot's own files keep what they hold.
    EXPECT_NE(platform::tryReadFile(newerFolder / "meta.json").value_or("").find("hunter2"), std::string::npos);
}

TEST_F(SnapshotListingTest, AVMWithoutSnapshotsListsNoneAndAnUnknownVMIsTheSelectorsError) {
    // The selector here is the VM's ID, where the test above used its name. The bundle has no
    // snapshots folder at all, which counts as an empty list and not as an error.
    EXPECT_TRUE(handleListSnapshots(vm_.id.string(), scan_).empty());
    EXPECT_THROW(handleListSnapshots("nothing-like-it", scan_), std::exception);
}

TEST_F(SnapshotListingTest, TheJSONObjectHasTheKeysOfMetaJSON) {
    ServiceSnapshot snapshot;
    snapshot.id = UUID::random().string();
    snapshot.vmID = vm_.id.string();
    snapshot.name = "Clean install";
    snapshot.createdAt = Date::fromSecondsSinceReferenceDate(1.5);
    snapshot.sizeBytes = 2048;
    // The unset private size and configuration give no keys, while empty notes still do. The date
    // is text here, although the meta.json files of this fixture hold a number.
    EXPECT_EQ(snapshotJSONObject(snapshot), (Json{{"id", snapshot.id},
                                                  {"vmID", snapshot.vmID},
                                                  {"name", "Clean install"},
                                                  {"notes", ""},
                                                  {"createdAt", "2001-01-01T00:00:01.500Z"},
                                                  {"includesMemoryState", false},
                                                  {"sizeBytes", 2048}}));

    // Zero is a measured size, so its key has to appear. Testing the value instead of its presence
    // would lose it.
    snapshot.privateSizeBytes = 0;
    Json captured = parseJSON(writeVMConfigJSON(vm_));
    captured["macProvisioning"] = kSetupAccount;
    snapshot.capturedConfig = *JSONValue::initFromAny(captured).asObject();
    const Json object = snapshotJSONObject(snapshot);
    EXPECT_EQ(object["privateSizeBytes"], 0);
    EXPECT_EQ(object["capturedConfig"]["macProvisioning"]["password"], "");
    EXPECT_EQ(object["capturedConfig"]["id"], vm_.id.string());
    // The seven keys from above, plus privateSizeBytes and capturedConfig.
    EXPECT_EQ(object.size(), 9u);
    // The record itself is left as it was.
    EXPECT_EQ(JSONValue::makeObject(*snapshot.capturedConfig).toJSON()["macProvisioning"]["password"], "hunter2");
}

TEST_F(SnapshotListingTest, TheLibraryReplyListsEachVMsSnapshotsOnlyWhenAsked) {
    // A second VM without snapshots, so the reply has to show an empty list next to a filled one.
    // It gets an ID and a MAC address of its own, as the copy would otherwise share those of the
    // first.
    VMConfig other = vm_;
    other.id = UUID::random();
    other.name = "empty";
    other.macAddress = "52:54:00:00:00:02";
    fs::create_directories(home_.home() / "VMs/empty.corvane");
    std::ofstream(home_.home() / "VMs/empty.corvane/config.json") << writeVMConfigJSON(other);
    const std::string older = UUID::random().string(), newer = UUID::random().string();
    writeSnapshot(older, meta(older, "First", 10));
    Json second = meta(newer, "Second", 20);
    // Holds the set-up account and nothing else, so the blanking has to work on a configuration
    // that lacks even an ID and a name.
    second["capturedConfig"] = Json{{"macProvisioning", kSetupAccount}};
    writeSnapshot(newer, second);

    VMSummarySources sources;
    const LibraryPayload withSnapshots = handleLibrary(sources, true);
    ASSERT_EQ(withSnapshots.vms.size(), 2u);
    for (const VMSummaryPayload& summary : withSnapshots.vms) {
        SCOPED_TRACE(summary.name);
        ASSERT_TRUE(summary.snapshots.has_value());
        // The VMs are told apart by name, since the test relies on no order among them, only on
        // the order of snapshots within one.
        if (summary.name == "empty") {
            EXPECT_TRUE(summary.snapshots->empty());
            continue;
        }
        ASSERT_EQ(summary.snapshots->size(), 2u);
        const Json first = (*summary.snapshots)[0].toJSON();
        EXPECT_EQ(first["id"], newer);
        EXPECT_EQ(first["capturedConfig"]["macProvisioning"]["password"], "");
        EXPECT_FALSE(first.contains("privateSizeBytes")) << "the library doesn't measure";
        EXPECT_EQ((*summary.snapshots)[1].toJSON()["id"], older);
    }
    EXPECT_EQ(encodeJSON(withSnapshots).find("hunter2"), std::string::npos);

    // When the snapshots aren't asked for, the field is absent even for the VM that has two. An
    // empty list would say that there are none.
    for (const VMSummaryPayload& summary : handleLibrary(sources, false).vms)
        EXPECT_FALSE(summary.snapshots.has_value()) << summary.name;
}

TEST_F(SnapshotListingTest, TheRecoveryAfterARestartLooksForASnapshotAmongTheBundlesIgnoringCase) {
    const std::string id = UUID::random().string();
    writeSnapshot(id, meta(id, "Saved before the restart", 5));
    // No handlers are installed in this table: hasSnapshot is called directly and finds its answer
    // from the ID and the bundle's path.
    const RecoveryFollowUps followUps = recoveryFollowUpsOf(std::make_shared<DispatchTable>());
    ASSERT_TRUE(followUps.hasSnapshot);
    std::string lower = id;
    // The cast to unsigned char comes first because std::tolower has undefined behaviour for a
    // negative char value other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(followUps.hasSnapshot(lower, bundle_));
    EXPECT_FALSE(followUps.hasSnapshot(UUID::random().string(), bundle_));
    // The ID exists in the other bundle, so this shows that only the given bundle is searched, and
    // that a missing one answers false instead of throwing.
    EXPECT_FALSE(followUps.hasSnapshot(id, home_.home() / "VMs/missing.corvane"));
}

TEST(SnapshotListingRows, TheDispatchTableServesTheSnapshotListAndTheOperationRequests) {
    DispatchTable table;
    // Checks registration only. No handler runs, so the table needs no server or library behind
    // it.
    installDispatchHandlers(table);
    for (RequestKind kind : {RequestKind::listSnapshots, RequestKind::operationStatus, RequestKind::cancelOperation})
        EXPECT_TRUE(table.hasHandler(kind)) << static_cast<int>(kind);
}

}  // namespace
}  // namespace corvane::service
