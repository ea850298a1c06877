/*
 * Checks what capturing a snapshot writes, what it leaves alone and how it fails. The fixture
 * builds a small bundle with a configuration, disks and machine files, then each test changes that
 * bundle or the store's copy function and calls capture. Results are read back from the snapshot's
 * folder, its meta.json, the store's listing and the log. Failure tests expect no trace of the
 * attempt, neither a finished folder nor one ending in ".tmp".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

const char* const kVMID = "11111111-2222-3333-4444-555555555555";
const char* const kSnapshotID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Answers "" for a missing file as well, so absence is tested with fs::exists or entries().
std::string readText(const fs::path& file) { return platform::tryReadFile(file).value_or(""); }

// A folder that doesn't exist gives an empty list and no exception, so an empty result doesn't
// prove the folder is there. Sorting makes the lists comparable.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the typed item and the config.json on disk apart: writeConfig changes only the file, and
// the captured document and disk names follow that file.
class SnapshotCaptureTest : public ::testing::Test {
protected:
    // The disk list mixes a good entry, one without a name, one that isn't an object and one whose
    // file is missing, so each plain capture also shows that these do no harm.
    SnapshotCaptureTest() {
        item_.bundle = folder_.path() / "Dev.corvane";
        item_.config.id = *UUID::parse(kVMID);
        item_.config.name = "Dev";
        // A key this build doesn't know must reach the snapshot as it was.
        writeConfig(R"({"id":")" + std::string(kVMID) +
                    R"(","name":"Dev","diskFormat":"asif","futureKey":{"nested":[1,2.5,"x"]},)"
                    R"("additionalDisks":[{"fileName":"data.img"},{"readOnly":true},"junk",{"fileName":"missing.img"}]})");
        writeText(bundle() / "disk.asif", "boot disk");
        writeText(bundle() / "data.img", "data disk");
        writeText(bundle() / "efi-vars.bin", "efi");
        writeText(bundle() / "machineId.bin", "machine id");
        writeText(bundle() / "state.screenshot.png", "png");
    }

    fs::path bundle() const { return item_.bundle; }
    fs::path snapshots() const { return bundle() / "snapshots"; }
    void writeConfig(const std::string& text) { writeText(bundle() / "config.json", text); }
    std::string logText() const { return readText(serviceLog().fileURL()); }
    // By default a disk-only capture under the fixed id. A second capture in the same test needs
    // its own id, or it replaces the first.
    ServiceSnapshot capture(bool memory = false, const std::string& id = kSnapshotID) {
        return store_.capture(item_, "Before update", "notes here", memory, id);
    }
    // Every file of the bundle but the snapshots, with its content.
    std::map<std::string, std::string> bundleFiles() const {
        // Folders other than "snapshots" would read as "", so this is a full comparison only for
        // bundles made of plain files, as here.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(bundle()))
            if (entry.path().filename() != "snapshots")
                files[entry.path().filename().string()] = readText(entry.path());
        return files;
    }

    testing::TempHome home_;
    testing::TempDir folder_;
    LibraryItem item_;
    ServiceSnapshotStore store_;
};

TEST_F(SnapshotCaptureTest, ADiskSnapshotHoldsTheDisksMachineFilesPreviewAndMeta) {
    const auto before = bundleFiles();
    const auto snapshot = capture();
    const fs::path folder = snapshots() / kSnapshotID;
    // The preview is renamed from state.screenshot.png to screenshot.png, and the listed but
    // missing missing.img is simply not there.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"data.img", "disk.asif", "efi-vars.bin", "machineId.bin",
                                                         "meta.json", "screenshot.png"}));
    EXPECT_EQ(readText(folder / "disk.asif"), "boot disk");
    EXPECT_EQ(readText(folder / "data.img"), "data disk");
    EXPECT_EQ(readText(folder / "screenshot.png"), "png");
    // Exactly one entry, so the temporary folder the capture was built in is gone.
    EXPECT_EQ(entries(snapshots()), std::vector<std::string>{kSnapshotID});
    EXPECT_EQ(bundleFiles(), before) << "a capture never changes the VM's own files";

    EXPECT_EQ(snapshot.id, kSnapshotID);
    EXPECT_EQ(snapshot.vmID, kVMID);
    EXPECT_EQ(snapshot.name, "Before update");
    EXPECT_EQ(snapshot.notes, "notes here");
    EXPECT_FALSE(snapshot.includesMemoryState);
    EXPECT_FALSE(snapshot.privateSizeBytes);
    // Measured before meta.json was written: the blocks of every other file.
    std::uint64_t allocated = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        // Blocks are counted in units of 512 bytes whatever the file system's own block size is.
        if (entry.path().filename() != "meta.json") allocated += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    EXPECT_EQ(snapshot.sizeBytes, allocated);
    EXPECT_GT(snapshot.sizeBytes, 0u);

    const std::string metaText = readText(folder / "meta.json");
    const Json meta = parseJSON(metaText);
    // Writing the parsed text again gives the same bytes, which fixes both the layout and the key
    // order.
    EXPECT_EQ(writeJSON(meta, JSONStyle::pretty), metaText) << "pretty-printed with sorted keys";
    EXPECT_FALSE(meta.contains("privateSizeBytes"));
    EXPECT_EQ(meta["id"], kSnapshotID);
    EXPECT_EQ(meta["vmID"], kVMID);
    EXPECT_EQ(meta["includesMemoryState"], false);
    const std::string createdAt = meta["createdAt"].get<std::string>();
    // A form like 2026-01-01T00:00:00.000Z has 24 characters: 19 up to the seconds, then the dot
    // at index 19, three digits and the Z.
    ASSERT_EQ(createdAt.size(), 24u) << createdAt;
    EXPECT_EQ(createdAt[19], '.');
    // Holds only if the returned date is already cut to the milliseconds that the text can carry.
    EXPECT_EQ(parseDate(createdAt), snapshot.createdAt);
    EXPECT_EQ(meta["capturedConfig"], parseJSON(readText(bundle() / "config.json")))
        << "the configuration key for key, unknown keys included";
    EXPECT_EQ(meta["capturedConfig"]["futureKey"]["nested"][1], 2.5);
    ASSERT_TRUE(snapshot.capturedConfig);
    // The returned snapshot keeps unknown keys too, not just the file.
    EXPECT_EQ(JSONValue::makeObject(*snapshot.capturedConfig).toJSON(), meta["capturedConfig"]);

    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 1u);
    // The listing reads meta.json back, so equality shows that nothing is lost between writing and
    // reading.
    EXPECT_EQ(listed[0], snapshot);
    EXPECT_NE(logText().find(std::string("[Service] Snapshot ") + kSnapshotID + " written for \"Dev\" (disk only, " +
                             std::to_string(snapshot.sizeBytes) + " bytes)."),
              std::string::npos)
        << logText();
}

TEST_F(SnapshotCaptureTest, SizeCountsAllocatedBytesNotLength) {
    const fs::path disk = bundle() / "disk.asif";
    fs::remove(disk);
    {
        std::ofstream out(disk, std::ios::binary);
        out << "start";
    }
    // Five bytes of data at the start and a length of 1073741824 bytes, so copying by length and
    // copying by data differ widely.
    fs::resize_file(disk, 1ull << 30);  // a gibibyte, nearly all hole
    // The counter runs on through the whole process, so only the difference across the capture
    // means anything.
    const std::uint64_t writtenBefore = platform::file_copy_testing::bytesWritten();
    const auto snapshot = capture();
    EXPECT_LT(platform::file_copy_testing::bytesWritten() - writtenBefore, 16u << 20)
        << "only the disk's data is copied, not its holes";
    EXPECT_LT(snapshot.sizeBytes, 16u << 20);
    // The copy must keep the full length; a shortened disk would be a different disk to the guest.
    EXPECT_EQ(fs::file_size(snapshots() / kSnapshotID / "disk.asif"), 1ull << 30);
}

TEST_F(SnapshotCaptureTest, MemoryStateOnlyWhenAskedAndPresent) {
    // These two files alone are no saved state. Without state.vzsave the request for memory is
    // dropped, along with both of them.
    writeText(bundle() / "state.manifest.json", "{}");
    writeText(bundle() / "state.config.json", "{}");
    // Asked for, but the bundle holds no saved state.
    auto snapshot = capture(true);
    EXPECT_FALSE(snapshot.includesMemoryState);
    auto files = entries(snapshots() / kSnapshotID);
    EXPECT_EQ(std::count(files.begin(), files.end(), "state.manifest.json"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "state.config.json"), 0);

    writeText(bundle() / "state.vzsave", "memory");
    const std::string second = "AAAAAAAA-BBBB-CCCC-DDDD-000000000002";
    // Now the state is there but wasn't asked for, so the snapshot still has to stay disk only.
    snapshot = capture(false, second);
    EXPECT_FALSE(snapshot.includesMemoryState);
    files = entries(snapshots() / second);
    EXPECT_EQ(std::count(files.begin(), files.end(), "state.vzsave"), 0);

    const std::string third = "AAAAAAAA-BBBB-CCCC-DDDD-000000000003";
    snapshot = capture(true, third);
    EXPECT_TRUE(snapshot.includesMemoryState);
    files = entries(snapshots() / third);
    // The three files belong together: a memory snapshot holds all of them.
    for (const char* file : {"state.vzsave", "state.manifest.json", "state.config.json"})
        EXPECT_EQ(std::count(files.begin(), files.end(), file), 1) << file;
    EXPECT_EQ(parseJSON(readText(snapshots() / third / "meta.json"))["includesMemoryState"], true);
    EXPECT_NE(logText().find("(disk+memory, "), std::string::npos);
}

TEST_F(SnapshotCaptureTest, ALinuxGuestWithoutMacFilesIsNoError) {
    // Guards the test itself: if the fixture ever gained these files, the checks below would prove
    // nothing.
    ASSERT_FALSE(fs::exists(bundle() / "aux.bin"));
    ASSERT_FALSE(fs::exists(bundle() / "hardwareModel.bin"));
    capture();
    const auto files = entries(snapshots() / kSnapshotID);
    EXPECT_EQ(std::count(files.begin(), files.end(), "aux.bin"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "hardwareModel.bin"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "missing.img"), 0);
}

TEST_F(SnapshotCaptureTest, AMacGuestKeepsItsMachineFiles) {
    writeText(bundle() / "aux.bin", "aux");
    writeText(bundle() / "hardwareModel.bin", "model");
    capture();
    EXPECT_EQ(readText(snapshots() / kSnapshotID / "aux.bin"), "aux");
    EXPECT_EQ(readText(snapshots() / kSnapshotID / "hardwareModel.bin"), "model");
}

TEST_F(SnapshotCaptureTest, TheBootDiskNameFollowsTheLayerStack) {
    // The bundle still has disk.asif, but the layer stack names the overlay as the boot disk, so
    // only the overlay is captured.
    writeConfig(R"({"name":"Dev","bootDiskLayers":{"overlayFileName":"overlay-1234.asif","bases":[]}})");
    writeText(bundle() / "overlay-1234.asif", "overlay");
    capture();
    EXPECT_EQ(readText(snapshots() / kSnapshotID / "overlay-1234.asif"), "overlay");
    EXPECT_FALSE(fs::exists(snapshots() / kSnapshotID / "disk.asif"));
}

TEST_F(SnapshotCaptureTest, ACaptureInTheSameMillisecondIsOneMillisecondNewer) {
    // A snapshot dated far ahead stands for "the newest was taken at this very instant".
    const Date ahead = Date::now().addingSeconds(3600);
    writeText(snapshots() / "EXISTING" / "meta.json",
              R"({"id":"EXISTING","vmID":"v","name":"n","createdAt":")" + formatISO8601Fractional(ahead) + "\"}");
    const auto snapshot = capture();
    // One millisecond is the smallest step the stored date can show. It makes the new snapshot
    // strictly the newest, so the listing puts it first.
    EXPECT_EQ(snapshot.createdAt.millisecondsSince1970(), ahead.millisecondsSince1970() + 1);
    const auto listed = store_.list(bundle(), false);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, kSnapshotID);
}

TEST_F(SnapshotCaptureTest, AnOlderNewestSnapshotLeavesTheTimeOfCapture) {
    writeText(snapshots() / "EXISTING" / "meta.json", R"({"id":"EXISTING","vmID":"v","name":"n","createdAt":5})");
    const Date before = Date::now();
    const auto snapshot = capture();
    // Bounded on both sides by clock readings, since the exact moment can't be known. The older
    // snapshot must not shift it.
    EXPECT_GE(snapshot.createdAt, before);
    EXPECT_LE(snapshot.createdAt, Date::now());
}

TEST_F(SnapshotCaptureTest, LeftoversOfInterruptedCapturesAreRemovedNotMerged) {
    // One leftover has the id about to be captured and the next a different id. Both have to go,
    // the first so that its stale file doesn't end up in the new snapshot.
    writeText(snapshots() / (std::string(kSnapshotID) + ".tmp") / "stale-file", "from a crash");
    writeText(snapshots() / "OTHER-ID.tmp" / "disk.asif", std::string(4096, 'x'));
    writeText(snapshots() / "KEEP" / "meta.json", R"({"id":"KEEP","vmID":"v","name":"kept","createdAt":1})");
    capture();
    // KEEP has no ".tmp" ending and stays, so the cleanup goes by the ending.
    EXPECT_EQ(entries(snapshots()), (std::vector<std::string>{kSnapshotID, "KEEP"}));
    EXPECT_FALSE(fs::exists(snapshots() / kSnapshotID / "stale-file"));
}

TEST_F(SnapshotCaptureTest, AnExistingFinalFolderIsReplaced) {
    // Files of an earlier folder with the same id must not survive beside the new ones.
    writeText(snapshots() / kSnapshotID / "old-file", "old");
    capture();
    EXPECT_FALSE(fs::exists(snapshots() / kSnapshotID / "old-file"));
    EXPECT_TRUE(fs::exists(snapshots() / kSnapshotID / "meta.json"));
}

TEST_F(SnapshotCaptureTest, AFailingCopyLeavesNothingAndLogsTheFailure) {
    const auto before = bundleFiles();
    // Fails for the data disk and copies everything else for real, so the capture breaks off with
    // a folder that may already be partly filled.
    store_.fm.copyItem = [](const fs::path& from, const fs::path& to) {
        if (from.filename() == "data.img") throw platform::FileError::fromErrno(ENOSPC, to, "copy to");
        platform::copyItem(from, to);
    };
    try {
        capture();
        FAIL() << "the capture succeeded";
    } catch (const platform::FileError& error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    EXPECT_TRUE(entries(snapshots()).empty());
    EXPECT_EQ(bundleFiles(), before);
    EXPECT_NE(logText().find(std::string("[Service] Snapshot ") + kSnapshotID + " for \"Dev\" failed: Couldn't copy to"),
              std::string::npos)
        << logText();
}

TEST_F(SnapshotCaptureTest, ACopyThatFillsTheVolumeLeavesNothing) {
    writeText(bundle() / "disk.asif", std::string(1 << 20, 'd'));
    // Stops after 65536 of the boot disk's 1048576 bytes, so the failure comes in the middle of a
    // file and not between two.
    platform::file_copy_testing::failCopiesAfterBytes(64 * 1024);
    EXPECT_THROW(capture(), std::exception);
    // The limit applies to the whole process, so it is lifted before anything else is checked or
    // copied.
    platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    EXPECT_TRUE(entries(snapshots()).empty());
    EXPECT_EQ(readText(bundle() / "disk.asif"), std::string(1 << 20, 'd'));
}

TEST_F(SnapshotCaptureTest, DiskNamesOutsideTheBundleAreRefusedBeforeAnything) {
    // The file exists, so a refusal is due to where the name leads and not to a missing disk.
    writeText(folder_.path() / "secret.img", "not this VM's");
    // Additional disks and the overlay are both checked. The last name contains a backslash, which
    // is refused like a path; an empty name is refused too, while an entry with no name at all is
    // passed over, as in the fixture.
    const std::string configs[] = {
        R"({"name":"Dev","additionalDisks":[{"fileName":"../secret.img"}]})",
        R"({"name":"Dev","additionalDisks":[{"fileName":"/etc/passwd"}]})",
        R"({"name":"Dev","additionalDisks":[{"fileName":""}]})",
        R"({"name":"Dev","bootDiskLayers":{"overlayFileName":"../secret.img"}})",
        R"({"name":"Dev","bootDiskLayers":{"overlayFileName":"sub\\x.asif"}})",
    };
    for (const auto& config : configs) {
        SCOPED_TRACE(config);
        writeConfig(config);
        try {
            capture();
            ADD_FAILURE() << "captured";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
            EXPECT_NE(std::string(error.what()).find(
                          "\"Dev\" can't be snapshotted: its settings name a disk file outside the VM ("),
                      std::string::npos)
                << error.what();
            EXPECT_TRUE(std::string(error.what()).ends_with("). Nothing was changed."));
        }
        // The snapshots folder isn't even created, so the names are checked before the first
        // write.
        EXPECT_FALSE(fs::exists(snapshots()));
    }
}

TEST_F(SnapshotCaptureTest, AnIdThatIsNoFolderNameIsRefused) {
    // The id becomes a folder name, so paths, the empty name and ".." are out. An id ending in
    // ".tmp" would look like an unfinished capture, which the next capture removes.
    for (const char* id : {"../escape", "", "..", "x.tmp"}) {
        EXPECT_THROW(capture(false, id), ServiceError) << id;
    }
    EXPECT_FALSE(fs::exists(snapshots()));
    EXPECT_FALSE(fs::exists(folder_.path() / "escape"));
}

TEST_F(SnapshotCaptureTest, AnUnreadableConfigurationFailsBeforeAnything) {
    // The configuration is read before any folder is made, so broken JSON leaves the bundle as it
    // was.
    writeConfig("{broken");
    EXPECT_THROW(capture(), std::exception);
    EXPECT_FALSE(fs::exists(snapshots()));
}

}  // namespace
}  // namespace corvane::service
