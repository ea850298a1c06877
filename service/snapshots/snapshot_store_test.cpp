/*
 * Runs the snapshot store against real folders in a temporary directory: tests lay out bundle
 * contents by hand, call the store, then check its answer, the files left on disk or the text of
 * the service log. The order goes from decoding one record, through listing, lookup and deletion,
 * to layer reads, size measures and the copy step. Failures are brought about in two ways: a plain
 * file standing where the snapshots folder belongs, or a replaced removal function in the store's
 * file manager. Private sizes depend on the file system, so the tests that measure them also
 * accept having none.
 */
#include "service/snapshots/snapshot_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Digits only, so letter case can't affect a comparison. The layer test parses the same text into
// the VM's id, which has to match the "vmID" written into a captured stack.
const char* const kVMID = "11111111-2222-3333-4444-555555555555";

// Creates the parent folders first, so writing to snapshots() itself makes the bundle and leaves a
// plain file named "snapshots" in it. The stream is a temporary that closes at the end of its
// statement, so the bytes can be read by the next call.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that can't be read gives "", the same as an empty one; a test that must tell the two
// apart has to check existence itself.
std::string readText(const fs::path& file) { return platform::tryReadFile(file).value_or(""); }

// Joins JSON text without escaping, so `id` and `name` must hold no quotes or backslashes. `extra`
// is raw members without a leading comma: with "createdAt":10 the text ends in
// "name":"n","createdAt":10}, and with "" the object closes right after the name.
std::string meta(const std::string& id, const std::string& name, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","vmID":")" + kVMID + R"(","name":")" + name + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// GoogleTest builds a new fixture for each test, so folders written and a file manager replaced in
// one test don't reach the next.
class SnapshotStoreTest : public ::testing::Test {
protected:
    // Only a path: nothing exists there until a test creates the folder or writes a file below it.
    fs::path bundle() const { return folder_.path() / "Dev.corvane"; }
    fs::path snapshots() const { return bundle() / "snapshots"; }
    // `folder` and the id inside `metaText` are independent, which lets a test give a folder a
    // name its metadata contradicts.
    void addSnapshot(const std::string& folder, const std::string& metaText) {
        writeText(snapshots() / folder / "meta.json", metaText);
    }
    std::string logText() const { return readText(serviceLog().fileURL()); }

    testing::TempHome home_;
    testing::TempDir folder_;
    ServiceSnapshotStore store_;
};

// ----- Reading meta.json --------------------------------------------------------

TEST_F(SnapshotStoreTest, CreatedAtReadsEveryStoredForm) {
    struct Case {
        const char* createdAt;  // JSON text, or null for no key
        std::optional<const char*> expected;  // ISO text, none: the time of reading
    };
    // Numbers count seconds from the reference date, 2001-01-01 00:00:00 UTC, so 1.5 reads as
    // 00:00:01.500. A boolean is not taken as a number, and text that is no date doesn't fail the
    // record: both fall back to the time of reading.
    const Case cases[] = {
        {"1.5", "2001-01-01T00:00:01.500Z"},
        {"2", "2001-01-01T00:00:02.000Z"},
        {R"("2026-03-04T05:06:07.890Z")", "2026-03-04T05:06:07.890Z"},
        {R"("2026-03-04T05:06:07Z")", "2026-03-04T05:06:07.000Z"},
        {R"("last Tuesday")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.createdAt ? c.createdAt : "(absent)");
        // The fallback time can't be known beforehand, so clock readings on both sides of the
        // decoding bound it.
        const Date before = Date::now();
        // A null pointer leaves the key out altogether, while the text "null" writes the key with
        // a JSON null; both cases must end the same way.
        const auto snapshot = fromJSON<ServiceSnapshot>(
            parseJSON(meta("A", "n", c.createdAt ? std::string("\"createdAt\":") + c.createdAt : "")));
        const Date after = Date::now();
        if (c.expected) {
            EXPECT_EQ(formatISO8601Fractional(snapshot.createdAt), *c.expected);
        } else {
            EXPECT_GE(snapshot.createdAt, before);
            EXPECT_LE(snapshot.createdAt, after);
        }
    }
}

// Covers both ways to a default: notes is present but null, the remaining optional keys are
// absent.
TEST_F(SnapshotStoreTest, MissingOptionalKeysTakeTheirDefaults) {
    const auto snapshot = fromJSON<ServiceSnapshot>(parseJSON(meta("A", "Before update", R"("notes":null)")));
    EXPECT_EQ(snapshot.id, "A");
    EXPECT_EQ(snapshot.vmID, kVMID);
    EXPECT_EQ(snapshot.name, "Before update");
    EXPECT_EQ(snapshot.notes, "");
    EXPECT_FALSE(snapshot.includesMemoryState);
    EXPECT_EQ(snapshot.sizeBytes, 0u);
    EXPECT_FALSE(snapshot.privateSizeBytes);
    EXPECT_FALSE(snapshot.capturedConfig);
}

TEST_F(SnapshotStoreTest, WrongTypesAndMissingRequiredKeysFailTheRecord) {
    // All of these parse as JSON, so the DecodingError has to come from decoding the record. The
    // first three each lack one required key, the next ones hold a wrong type, -1 can't be held by
    // the unsigned sizeBytes, and the last is no object at all.
    const std::string bad[] = {
        R"({"vmID":"v","name":"n"})",
        R"({"id":"i","name":"n"})",
        R"({"id":"i","vmID":"v"})",
        R"({"id":7,"vmID":"v","name":"n"})",
        meta("i", "n", R"("notes":3)"),
        meta("i", "n", R"("includesMemoryState":"yes")"),
        meta("i", "n", R"("sizeBytes":-1)"),
        meta("i", "n", R"("sizeBytes":"12")"),
        meta("i", "n", R"("capturedConfig":[1])"),
        R"([1,2])",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(fromJSON<ServiceSnapshot>(parseJSON(text)), DecodingError);
    }
}

TEST_F(SnapshotStoreTest, RecordCodingHasItsKeysAndMillisecondDates) {
    ServiceSnapshot snapshot;
    snapshot.id = "A";
    snapshot.vmID = kVMID;
    snapshot.name = "n";
    // Dates are written with three decimals, so only a time exact to the millisecond compares
    // equal after the round trip at the end; 1.5 seconds is.
    snapshot.createdAt = Date::fromSecondsSinceReferenceDate(1.5);
    snapshot.sizeBytes = 4096;
    Json json = snapshot.toJSON();
    EXPECT_EQ(json["createdAt"], "2001-01-01T00:00:01.500Z");
    // Absent optionals leave their keys out, whereas empty notes and a false flag are still
    // written.
    EXPECT_FALSE(json.contains("privateSizeBytes"));
    EXPECT_FALSE(json.contains("capturedConfig"));
    EXPECT_EQ(json["notes"], "");
    EXPECT_EQ(json["includesMemoryState"], false);
    snapshot.privateSizeBytes = 12;
    snapshot.capturedConfig = JSONValue::Object{{"name", JSONValue::makeString("Dev")}};
    json = snapshot.toJSON();
    EXPECT_EQ(json["privateSizeBytes"], 12);
    EXPECT_EQ(json["capturedConfig"]["name"], "Dev");
    EXPECT_EQ(fromJSON<ServiceSnapshot>(json), snapshot);
}

// ----- Listing --------------------------------------------------------------------

TEST_F(SnapshotStoreTest, ABundleWithoutSnapshotsListsNothing) {
    fs::create_directories(bundle());
    EXPECT_TRUE(store_.list(bundle(), false).empty());
    EXPECT_TRUE(store_.list(bundle(), true).empty());
}

TEST_F(SnapshotStoreTest, ASnapshotsEntryThatCantBeListedFailsTheListing) {
    // A file where the folder should be can't be listed, whoever asks.
    writeText(snapshots(), "not a folder");
    // One failure, two results: list throws it, while hasSnapshot turns it into "not there".
    EXPECT_THROW(store_.list(bundle(), false), std::exception);
    EXPECT_FALSE(store_.hasSnapshot("A", bundle()));
}

TEST_F(SnapshotStoreTest, ListsOnlyFinishedSnapshotsUnderTheirFolderNames) {
    // The id in the metadata differs from the folder name on purpose: the listed id must be the
    // folder's, since lookup and deletion work by that name.
    addSnapshot("AAAA-1", meta("something-else", "first", R"("createdAt":10)"));
    addSnapshot("ABC.tmp", meta("ABC", "being written", R"("createdAt":20)"));
    addSnapshot("DEF.deleting", meta("DEF", "being deleted", R"("createdAt":30)"));
    addSnapshot("GHI.restore-tmp", meta("GHI", "revert staging", R"("createdAt":40)"));
    // Neither of the next two entries is a snapshot: a folder without meta.json, and a file that
    // holds valid metadata but isn't a folder.
    fs::create_directories(snapshots() / "empty-folder");
    writeText(snapshots() / "loose-file", meta("X", "not a folder"));
    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "AAAA-1");
    EXPECT_EQ(listed[0].name, "first");
    EXPECT_EQ(logText().find("Skipping"), std::string::npos) << "a folder without meta.json is skipped silently";
}

TEST_F(SnapshotStoreTest, UnreadableMetadataIsLoggedAndSkipped) {
    addSnapshot("GOOD", meta("GOOD", "good"));
    // Valid JSON without the required name fails in decoding, while BROKEN below fails in parsing.
    // Either way one bad snapshot must not hide the good one.
    addSnapshot("NONAME", R"({"id":"NONAME","vmID":"v"})");
    addSnapshot("BROKEN", "{not json");
    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "GOOD");
    const std::string log = logText();
    // Matches up to the ": " that precedes the error's own text, so the wording of the reason is
    // left open.
    EXPECT_NE(log.find("[Service] Skipping unreadable snapshot metadata at " +
                       (snapshots() / "NONAME" / "meta.json").string() + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Skipping unreadable snapshot metadata at " + (snapshots() / "BROKEN" / "meta.json").string()),
              std::string::npos)
        << log;
}

TEST_F(SnapshotStoreTest, NewestFirstAndEqualTimesKeepTheirListingOrder) {
    addSnapshot("OLD", meta("OLD", "old", R"("createdAt":100)"));
    addSnapshot("NEW", meta("NEW", "new", R"("createdAt":300)"));
    addSnapshot("MID1", meta("MID1", "mid", R"("createdAt":200)"));
    addSnapshot("MID2", meta("MID2", "mid", R"("createdAt":200)"));
    // The relative order of the two equal ones is the folder listing's.
    std::vector<std::string> listingOrder;
    // The order of a directory iterator is unspecified, so it is read here instead of assuming
    // MID1 comes before MID2. Nothing may change the folder between this loop and the listing, or
    // the two orders could differ.
    for (const auto& entry : fs::directory_iterator(snapshots())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("MID")) listingOrder.push_back(name);
    }
    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].id, "NEW");
    EXPECT_EQ(listed[1].id, listingOrder[0]);
    EXPECT_EQ(listed[2].id, listingOrder[1]);
    EXPECT_EQ(listed[3].id, "OLD");
}

TEST_F(SnapshotStoreTest, TheStoredPrivateSizeIsNeverPassedOn) {
    // The stored number must be dropped: the listing doesn't measure, and an old figure would pass
    // for a current one.
    addSnapshot("A", meta("A", "a", R"("privateSizeBytes":999999)"));
    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].privateSizeBytes);
}

TEST_F(SnapshotStoreTest, MeasuringCountsTheFilesOfTheSnapshotFolder) {
    // The stored 1 has to give way to the measured size.
    addSnapshot("A", meta("A", "a", R"("privateSizeBytes":1)"));
    writeText(snapshots() / "A" / "disk.img", std::string(64 * 1024, 'x'));
    ::sync();
    // File systems may allocate blocks only when data is written out, hence the sync before
    // measuring.
    const auto listed = store_.list(bundle(), true);
    ASSERT_EQ(listed.size(), 1u);
    // Taken from the store's own measure, so the comparison shows that the listing passes that
    // folder's figure on, including none where the file system reports no private sizes.
    const auto expected = ServiceSnapshotStore::privateSizeOfFolder(snapshots() / "A");
    EXPECT_EQ(listed[0].privateSizeBytes, expected);
    if (expected) {
        // A lower bound of 65536 bytes, because meta.json and rounding up to whole blocks may add
        // to disk.img.
        EXPECT_GE(*expected, 64u * 1024);
    }
}

TEST_F(SnapshotStoreTest, LookupIgnoresLetterCase) {
    addSnapshot("ABCDEF00-1111-2222-3333-444455556666", meta("x", "a"));
    EXPECT_TRUE(store_.hasSnapshot("abcdef00-1111-2222-3333-444455556666", bundle()));
    EXPECT_TRUE(store_.hasSnapshot("ABCDEF00-1111-2222-3333-444455556666", bundle()));
    // Leading characters are not enough here: hasSnapshot compares whole ids, unlike select.
    EXPECT_FALSE(store_.hasSnapshot("abcdef00", bundle()));
    EXPECT_FALSE(store_.hasSnapshot("A", folder_.path() / "Missing.corvane"));
}

// ----- Deletion ---------------------------------------------------------------------

TEST_F(SnapshotStoreTest, DeletingAMissingSnapshotChangesNothing) {
    addSnapshot("KEEP", meta("KEEP", "keep"));
    store_.deleteSnapshot("GONE", bundle());
    EXPECT_TRUE(fs::exists(snapshots() / "KEEP" / "meta.json"));
    EXPECT_FALSE(fs::exists(snapshots() / "GONE.deleting"));
    // Without the snapshots folder the call below must still return quietly; an exception would
    // fail the test.
    fs::remove_all(snapshots());
    store_.deleteSnapshot("GONE", bundle());
}

TEST_F(SnapshotStoreTest, DeleteRemovesTheSnapshotAndEveryEarlierLeftover) {
    addSnapshot("A", meta("A", "a"));
    addSnapshot("B", meta("B", "b"));
    // This leftover occupies the very name that the rename of A needs, so it has to go first.
    // C.deleting belongs to another snapshot and is removed by the sweep after the rename.
    addSnapshot("A.deleting", meta("A", "old leftover of A"));
    addSnapshot("C.deleting", meta("C", "leftover of another delete"));
    store_.deleteSnapshot("A", bundle());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(snapshots())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"B"});
}

TEST_F(SnapshotStoreTest, DeleteFindsTheFolderWrittenInOtherLetterCase) {
    addSnapshot("ABCDEF00-1111", meta("x", "a"));
    // On a case-sensitive file system the lower-case path doesn't exist, so the folder has to be
    // found by comparing names without regard to case.
    store_.deleteSnapshot("abcdef00-1111", bundle());
    EXPECT_FALSE(fs::exists(snapshots() / "ABCDEF00-1111"));
    EXPECT_TRUE(store_.list(bundle(), false).empty());
}

TEST_F(SnapshotStoreTest, DeleteRefusesIdsThatLeaveTheSnapshotsFolder) {
    writeText(bundle() / "config.json", "{}");
    fs::create_directories(snapshots());
    // Joined to the snapshots folder, "" and "." would name that folder itself, ".." the bundle,
    // and "../config.json" a file of the VM. "a/b" is a nested path and "x.deleting" carries the
    // suffix of a leftover. They must throw even where nothing exists at the path, not count as a
    // missing snapshot.
    for (const char* id : {"../config.json", "..", ".", "", "a/b", "x.deleting"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(store_.deleteSnapshot(id, bundle()), ServiceError);
    }
    EXPECT_TRUE(fs::exists(bundle() / "config.json"));
}

// Removals of the named folders fail as a full volume's or a busy file's would.
SnapshotFileManager failingRemovalOf(std::set<std::string> names) {
    SnapshotFileManager fm;
    // The set is moved into the function because the store calls it after this helper has
    // returned. Only the last component of the item handed in is compared, so a name in the set
    // doesn't stop the removal of a folder that merely contains it.
    fm.removeItem = [names = std::move(names)](const fs::path& item) {
        if (names.count(item.filename().string())) throw platform::FileError::fromErrno(EBUSY, item, "remove");
        fs::remove_all(item);
    };
    return fm;
}

TEST_F(SnapshotStoreTest, AStuckOldLeftoverFailsTheDeleteAndKeepsTheSnapshotListed) {
    addSnapshot("A", meta("A", "a"));
    addSnapshot("A.deleting", meta("A", "old"));
    store_.fm = failingRemovalOf({"A.deleting"});
    try {
        store_.deleteSnapshot("A", bundle());
        FAIL() << "the delete succeeded";
    } catch (const platform::FileError& error) {
        // The file step's error arrives with its type and code intact, not wrapped in a
        // ServiceError.
        EXPECT_EQ(error.code(), EBUSY);
    }
    // The old leftover is removed before the rename, so when that removal fails A still has its
    // own name and stays listed.
    EXPECT_TRUE(store_.hasSnapshot("A", bundle()));
}

TEST_F(SnapshotStoreTest, AnotherStuckLeftoverIsLoggedAndTheDeleteSucceeds) {
    addSnapshot("A", meta("A", "a"));
    addSnapshot("C.deleting", meta("C", "c"));
    store_.fm = failingRemovalOf({"C.deleting"});
    store_.deleteSnapshot("A", bundle());
    // Once A is renamed and removed its delete is done; a leftover of another snapshot only
    // produces a log line.
    EXPECT_FALSE(store_.hasSnapshot("A", bundle()));
    EXPECT_FALSE(fs::exists(snapshots() / "A.deleting"));
    EXPECT_TRUE(fs::exists(snapshots() / "C.deleting"));
    const std::string path = (snapshots() / "C.deleting").string();
    // The path appears twice: once in the store's sentence and once in the file error's message,
    // which ends with the system's text for EBUSY.
    EXPECT_NE(logText().find("[Service] Couldn't remove all of " + path + " (Couldn't remove \"" + path +
                             "\": Device or resource busy.); the next snapshot delete tries again."),
              std::string::npos)
        << logText();
    // The next delete of any snapshot tries again.
    addSnapshot("B", meta("B", "b"));
    // An empty value puts the null functions back, which brings back the platform's own removal.
    store_.fm = {};
    store_.deleteSnapshot("B", bundle());
    EXPECT_TRUE(fs::is_empty(snapshots()));
}

// ----- Layers read by snapshots ----------------------------------------------------

TEST_F(SnapshotStoreTest, LayerReadsCollectTheVMsOwnBasesOfEveryCapturedStack) {
    const std::string other = "99999999-8888-7777-6666-555555555555";
    // Builds the `extra` for meta(). `bases` is the raw content of the JSON array, and the parent
    // VM is always the other one, so a base counts as this VM's by its own vmID or by having none.
    auto stack = [&](const std::string& bases) {
        return R"("capturedConfig":{"name":"Dev","bootDiskLayers":{"overlayFileName":"top.asif","parentVMID":")" +
               other + R"(","bases":[)" + bases + "]}}";
    };
    // A base without a vmID is the VM's own; one that names the other VM is not and must stay out
    // of the result.
    addSnapshot("S1", meta("S1", "one", stack(R"({"fileName":"own-1.asif"},{"fileName":"theirs.asif","vmID":")" +
                                                other + "\"}")));
    addSnapshot("S2", meta("S2", "two", stack(R"({"fileName":"own-2.asif","vmID":")" + std::string(kVMID) + "\"}")));
    // A captured stack that doesn't decode is passed over; it neither fails the call nor discards
    // what the other snapshots contribute.
    addSnapshot("S3", meta("S3", "undecodable", R"("capturedConfig":{"bootDiskLayers":{"bases":"no"}})"));
    addSnapshot("S4", meta("S4", "no stack", R"("capturedConfig":{"name":"Dev"})"));
    VMItem item;
    item.bundleURL = bundle();
    item.config.id = *UUID::parse(kVMID);
    const auto reads = store_.layerFilesReadBySnapshots(item);
    ASSERT_TRUE(reads);
    // The union over S1 and S2. The overlay top.asif is not among them, since only bases are
    // collected.
    EXPECT_EQ(*reads, (std::set<std::string>{"own-1.asif", "own-2.asif"}));
}

TEST_F(SnapshotStoreTest, LayerReadsAreUnknownWhenTheSnapshotsCantBeListed) {
    writeText(snapshots(), "not a folder");
    VMItem item;
    item.bundleURL = bundle();
    // None means unknown and an empty set means that no layer is read. A caller that mixed them up
    // could collect layers still in use.
    EXPECT_FALSE(store_.layerFilesReadBySnapshots(item));
    fs::remove(snapshots());
    EXPECT_EQ(store_.layerFilesReadBySnapshots(item), std::set<std::string>{});
}

// ----- Measures ------------------------------------------------------------------------

TEST_F(SnapshotStoreTest, AllocatedSizeCountsHiddenFilesAndNothingForAMissingFolder) {
    const fs::path folder = folder_.path() / "measured";
    writeText(folder / ".hidden", std::string(8192, 'h'));
    writeText(folder / "sub" / "file", std::string(8192, 'f'));
    ::sync();
    struct stat a {}, b {};
    ASSERT_EQ(::lstat((folder / ".hidden").c_str(), &a), 0);
    ASSERT_EQ(::lstat((folder / "sub" / "file").c_str(), &b), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size: a file with 8192
    // bytes allocated has 16. The sum holds only the two files, so blocks of the "sub" folder
    // itself must not be counted.
    EXPECT_EQ(ServiceSnapshotStore::allocatedSizeOfFolder(folder),
              static_cast<std::uint64_t>(a.st_blocks + b.st_blocks) * 512);
    EXPECT_EQ(ServiceSnapshotStore::allocatedSizeOfFolder(folder_.path() / "missing"), 0u);
}

TEST_F(SnapshotStoreTest, PrivateSizeSkipsHiddenEntriesAndLinks) {
    const fs::path folder = folder_.path() / "measured";
    writeText(folder / "file", std::string(16384, 'f'));
    // Each hidden entry holds 1 MiB against the 16 KiB of the visible file, so counting one would
    // show clearly. Following the link would count the visible file twice.
    writeText(folder / ".hidden-file", std::string(1 << 20, 'h'));
    writeText(folder / ".hidden-folder" / "inner", std::string(1 << 20, 'h'));
    fs::create_symlink(folder / "file", folder / "link");
    ::sync();
    const auto file = ServiceSnapshotStore::privateSizeOfFile(folder / "file");
    const auto total = ServiceSnapshotStore::privateSizeOfFolder(folder);
    if (!file) {
        // Even where the file system reports no private sizes, the folder's total must be none and
        // not 0; only then is the rest skipped.
        EXPECT_FALSE(total) << "no file reported a private size";
        GTEST_SKIP() << "this file system reports no private sizes";
    }
    EXPECT_EQ(total, file);
    EXPECT_FALSE(ServiceSnapshotStore::privateSizeOfFolder(folder_.path() / "missing"));
}

TEST_F(SnapshotStoreTest, PrivateSizeIsAbsentWithoutAnyMeasuredFile) {
    const fs::path folder = folder_.path() / "measured";
    fs::create_directories(folder / "empty-subfolder");
    EXPECT_FALSE(ServiceSnapshotStore::privateSizeOfFolder(folder));
    // With nothing but a hidden file and a link beside the empty subfolder, no file is measured,
    // and the answer stays none instead of a zero that would read as a measured size.
    writeText(folder / ".only-hidden", std::string(8192, 'h'));
    fs::create_symlink("/etc/hostname", folder / "link");
    EXPECT_FALSE(ServiceSnapshotStore::privateSizeOfFolder(folder));
    EXPECT_FALSE(ServiceSnapshotStore::privateSizeOfFile(folder / "empty-subfolder"));
    EXPECT_FALSE(ServiceSnapshotStore::privateSizeOfFile(folder / "missing"));
}

TEST_F(SnapshotStoreTest, CopyStepWithoutSourceLeavesTheDestination) {
    writeText(folder_.path() / "destination", "kept");
    // The source has to be checked before the destination is cleared, or a missing source would
    // cost the file already there.
    store_.copyReplacingIfPresent(folder_.path() / "no-such-source", folder_.path() / "destination");
    EXPECT_EQ(readText(folder_.path() / "destination"), "kept");
    writeText(folder_.path() / "source", "new");
    store_.copyReplacingIfPresent(folder_.path() / "source", folder_.path() / "destination");
    EXPECT_EQ(readText(folder_.path() / "destination"), "new");
}

}  // namespace
}  // namespace corvane::service
