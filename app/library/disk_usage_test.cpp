/*
 * Checks disk usage measurement against real files in a temporary folder. Apparent sizes are
 * compared with exact numbers or with the written file's length, allocated sizes with the blocks
 * lstat reports. The tree tests run the bulk read and the enumeration side by side, including the
 * one case where they differ. The bundle tests write a config and sparse disks, then go through
 * measureBundle with an entry whose kind selects the path.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/library/storage_scan.h"
#include "app/library/storage_test_bundles.h"
#include "base/json_coding.h"
#include "platform/foundation/directory_reader.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::bundleConfig;
using testing::writeBundle;
using testing::writeSparse;
using testing::writeText;
using Kind = StorageEntry::Kind;

constexpr std::int64_t kGiB = 1ll << 30;

// Expected allocations are read back from the file system, because the number of blocks a file
// takes depends on it.
std::int64_t blocksOf(const fs::path& file)
{
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// For files whose length follows from generated JSON and isn't fixed in the test.
std::int64_t lengthOf(const fs::path& file) { return static_cast<std::int64_t>(fs::file_size(file)); }

// Leaves children and sizes unset, as for an entry that hasn't been measured.
StorageEntry entryOf(const fs::path& url, Kind kind, bool isDirectory = true)
{
    StorageEntry entry;
    entry.url = url;
    entry.kind = kind;
    entry.isDirectory = isDirectory;
    return entry;
}

// Turns the bulk reads off for its lifetime.
struct BulkReadsFail {
    // The switch isn't tied to one reader, so it affects every bulk read until the destructor
    // turns it off. Keep the object in a scope of its own.
    BulkReadsFail() { platform::directory_reader_testing::setBulkReadsFail(true); }
    ~BulkReadsFail() { platform::directory_reader_testing::setBulkReadsFail(false); }
};

struct DiskUsageTest : ::testing::Test {
    corvane::testing::TempDir dir;
};

TEST_F(DiskUsageTest, EmptyUnopenableAndMissingFoldersMeasureZero)
{
    fs::create_directories(dir.path() / "empty");
    fs::create_directories(dir.path() / "locked");
    writeText(dir.path() / "locked" / "data", "secret");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    const StorageScan::Usage zero;
    EXPECT_EQ(StorageScan::measureTree(dir.path() / "empty", std::nullopt), zero);
    EXPECT_EQ(StorageScan::measureTree(dir.path() / "missing", std::nullopt), zero);
    // Root can open the folder in spite of its permissions, so the check holds only for other
    // users.
    if (::geteuid() != 0) {
        EXPECT_EQ(StorageScan::measureTree(dir.path() / "locked", std::nullopt), zero);
    }
    EXPECT_EQ(StorageScan::measureFile(dir.path() / "missing"), zero);
    // Gives back the rights needed to list the folder and delete what is in it.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

TEST_F(DiskUsageTest, SparseFilesCountTheirLengthAndTheBlocksTheyHold)
{
    const fs::path folder = dir.path() / "tree";
    // The lengths add up to 8 GiB + 2 GiB + 3000 bytes, but only a small part of the two disks is
    // written. The nested and the hidden file show that neither depth nor a leading dot excludes a
    // file.
    writeSparse(folder / "disk.img", 8 * kGiB, 1 << 20);
    writeSparse(folder / "inner" / "deeper" / "overlay.img", 2 * kGiB, 4096);
    writeText(folder / ".hidden", std::string(3000, 'h'));
    const StorageScan::Usage usage = StorageScan::measureTree(folder, std::nullopt);
    EXPECT_EQ(usage.apparent, 10 * kGiB + 3000);
    const std::int64_t blocks = blocksOf(folder / "disk.img") + blocksOf(folder / "inner" / "deeper" / "overlay.img") +
                                blocksOf(folder / ".hidden");
    EXPECT_EQ(usage.allocated, blocks);
    // A loose upper bound: 64 MiB leaves room for the file system's rounding, yet fails if the
    // holes were counted.
    EXPECT_LT(usage.allocated, 64ll << 20);
    // Nothing here is shared with a clone.
    EXPECT_EQ(usage.privateBytes, usage.allocated);
}

TEST_F(DiskUsageTest, TheFallbackGivesTheSameTotals)
{
    const fs::path bundle = dir.path() / "vm.corvane";
    writeSparse(bundle / "disk.img", 4 * kGiB, 65536);
    writeText(bundle / "config.json", "{}");
    writeText(bundle / ".secrets" / "token.txt", std::string(32, 't'));
    writeSparse(bundle / "snapshots" / "one" / "disk.img", kGiB, 8192);
    // A relative target, which resolves to the disk beside the link. Following it would add
    // another 4 GiB.
    fs::create_symlink("disk.img", bundle / "alias.img");
    fs::create_hard_link(bundle / "config.json", bundle / "config-link.json");

    // Each way of reading runs with and without the left-out folder, so the skipping is compared
    // too.
    for (const std::optional<std::string>& leaveOut : {std::optional<std::string>(), std::optional<std::string>("snapshots")}) {
        SCOPED_TRACE(leaveOut.value_or("(nothing left out)"));
        const StorageScan::Usage bulk = StorageScan::measureTree(bundle, leaveOut);
        const StorageScan::Usage enumerated = StorageScan::measureTreeByEnumeration(bundle, leaveOut);
        StorageScan::Usage fallback;
        {
            // The inner scope ends the failure before the next round and before the measurement
            // after the loop.
            BulkReadsFail failing;
            fallback = StorageScan::measureTree(bundle, leaveOut);
        }
        EXPECT_EQ(bulk, enumerated);
        EXPECT_EQ(bulk, fallback);
        // Three equal zeros would pass the comparisons above; this rules them out.
        EXPECT_GT(bulk.apparent, 0);
    }
    // Links: the symbolic one adds nothing, the hard one counts again.
    const StorageScan::Usage all = StorageScan::measureTree(bundle, std::nullopt);
    // In order: the disk, the config's 2 bytes, the 32-byte hidden token, the snapshot's disk, and
    // the config's 2 bytes again through its hard link.
    EXPECT_EQ(all.apparent, 4 * kGiB + 2 + 32 + kGiB + 2);
}

TEST_F(DiskUsageTest, AFileNamedLikeTheLeftOutFolderCountsOnlyInTheBulkRead)
{
    const fs::path bundle = dir.path() / "odd.corvane";
    writeText(bundle / "snapshots", std::string(100, 's'));
    writeText(bundle / "config.json", std::string(10, 'c'));
    // The bulk read skips only folders of that name, so the file's 100 bytes stay in: 100 + 10.
    // The enumeration compares paths alone and keeps just the config's 10.
    EXPECT_EQ(StorageScan::measureTree(bundle, std::string("snapshots")).apparent, 110);
    EXPECT_EQ(StorageScan::measureTreeByEnumeration(bundle, std::string("snapshots")).apparent, 10);
}

TEST_F(DiskUsageTest, AnASIFDiskCountsAtItsConfiguredCapacity)
{
    struct Case {
        const char* label;
        std::uint64_t diskSizeGB;
        DiskFormat format;
        std::int64_t expectedDisk;
    };
    // 64 × 2^30 is 68,719,476,736. The second case asks for 20,000 GB and is held at 16,384. The
    // raw disk has the same configured 64 GB, yet its file length counts.
    const Case cases[] = {
        {"asif 64 GB", 64, DiskFormat::asif, 68'719'476'736},
        {"asif over the largest size", 20'000, DiskFormat::asif, 16'384 * kGiB},
        {"raw counts its length", 64, DiskFormat::raw, 3'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case writes a bundle of the same name, so each gets a fresh folder.
        corvane::testing::TempDir location;
        VMConfig config = bundleConfig("Disk");
        config.diskFormat = c.format;
        config.diskSizeGB = c.diskSizeGB;
        const fs::path bundle = writeBundle(location.path() / "disk.corvane", config);
        const char* diskName = c.format == DiskFormat::asif ? "disk.asif" : "disk.img";
        writeSparse(bundle / diskName, 3'000'000'000, 4096);
        writeText(bundle / "machine-id", std::string(16, 'm'));
        const auto sizes = StorageScan::measureBundle(entryOf(bundle, Kind::vm));
        // For ASIF, the file's 3,000,000,000 bytes cancel out: the tree adds them and the
        // adjustment takes them off again. The 16 bytes are the machine-id.
        EXPECT_EQ(sizes.apparentBytes, c.expectedDisk + lengthOf(bundle / "config.json") + 16);
        // The configured capacity must not reach the allocated size, which is the files' blocks in
        // all three cases.
        EXPECT_EQ(sizes.allocatedBytes, blocksOf(bundle / diskName) + blocksOf(bundle / "config.json") +
                                            blocksOf(bundle / "machine-id"));
        EXPECT_EQ(sizes.snapshotApparentBytes, 0);
    }
}

TEST_F(DiskUsageTest, OverlaysAndAdditionalDisksFollowTheirOwnFormats)
{
    VMConfig config = bundleConfig("Clone");
    config.diskFormat = DiskFormat::asif;
    config.diskSizeGB = 32;
    DiskLayerStack stack;
    // Names the file that takes the 32 GB capacity in place of disk.asif.
    stack.overlayFileName = "overlay-1.asif";
    DiskLayerRef base;
    base.fileName = "base.asif";
    stack.bases = {base};
    config.bootDiskLayers = stack;
    // This disk's file is never written, so its 100 GB must not appear in any total.
    DiskAttachment missing;
    missing.id = UUID::random();
    missing.fileName = "missing.asif";
    missing.sizeGB = 100;
    missing.format = DiskFormat::asif;
    DiskAttachment extra;
    extra.id = UUID::random();
    extra.fileName = "extra.asif";
    extra.sizeGB = 2;
    extra.format = DiskFormat::asif;
    DiskAttachment raw;
    raw.id = UUID::random();
    raw.fileName = "data.img";
    raw.sizeGB = 50;
    // Raw, so its configured 50 GB is ignored and the file's 9000 bytes count.
    raw.format = DiskFormat::raw;
    config.additionalDisks = {missing, extra, raw};
    const fs::path bundle = writeBundle(dir.path() / "clone.corvane", config);
    writeSparse(bundle / "overlay-1.asif", 1000);
    writeSparse(bundle / "base.asif", 5000);
    writeSparse(bundle / "extra.asif", 700);
    writeSparse(bundle / "data.img", 9000);

    // Only the overlay and the extra disk are adjusted; the missing disk, the raw one and the base
    // add nothing.
    EXPECT_EQ(StorageScan::asifCapacityAdjustment(config, bundle), (32 * kGiB - 1000) + (2 * kGiB - 700));
    const auto sizes = StorageScan::measureBundle(entryOf(bundle, Kind::vm));
    // Adding the measured lengths cancels the 1000 and the 700, which leaves both capacities, the
    // base's 5000 bytes, the raw disk's 9000 and the config.
    EXPECT_EQ(sizes.apparentBytes, 32 * kGiB + 5000 + 2 * kGiB + 9000 + lengthOf(bundle / "config.json"));
}

TEST_F(DiskUsageTest, ALinkedDisksUsedSizeIsItsOwnOverlaysBlocks)
{
    // A VM made from a cloud image template: its overlay lies in its bundle
    // and the base in the template's. What the guest wrote (here 16 MiB of
    // an 8 GiB disk) counts; the base and the sparse remainder do not.
    VMConfig config = bundleConfig("Cloud");
    config.diskFormat = DiskFormat::asif;
    config.diskSizeGB = 8;
    DiskLayerStack stack;
    stack.overlayFileName = "overlay-1.qcow2";
    DiskLayerRef base;
    base.vmID = UUID::random();
    base.fileName = "disk.qcow2";
    stack.bases = {base};
    config.bootDiskLayers = stack;
    const fs::path bundle = writeBundle(dir.path() / "cloud.corvane", config);
    writeSparse(bundle / "overlay-1.qcow2", 8 * kGiB, 16 << 20);
    // Lies outside the measured bundle, so the walk doesn't reach it.
    writeSparse(dir.path() / "template.corvane" / "disk.qcow2", 2 * kGiB, 32 << 20);

    const auto sizes = StorageScan::measureBundle(entryOf(bundle, Kind::vm));
    EXPECT_EQ(sizes.allocatedBytes, blocksOf(bundle / "overlay-1.qcow2") + blocksOf(bundle / "config.json"));
    // The lower bound shows that the written 16 MiB are counted. The upper one fails if the base's
    // 32 MiB were added.
    EXPECT_GE(sizes.allocatedBytes, 16 << 20);
    EXPECT_LT(sizes.allocatedBytes, 32 << 20);
}

TEST_F(DiskUsageTest, SnapshotsCountApartAndOnlyFinishedVisibleOnes)
{
    VMConfig config = bundleConfig("Snap");
    config.diskFormat = DiskFormat::asif;
    config.diskSizeGB = 8;
    const fs::path bundle = writeBundle(dir.path() / "snap.corvane", config);
    writeSparse(bundle / "disk.asif", 4000);
    // One snapshot with its captured configuration, one without a record.
    VMConfig captured = config;
    // Differs from the bundle's 8 GB, so the result tells which config the snapshot was measured
    // with.
    captured.diskSizeGB = 4;
    Json meta = Json::object();
    meta["capturedConfig"] = Json::parse(writeVMConfigJSON(captured));
    writeText(bundle / "snapshots" / "first" / "meta.json", meta.dump());
    writeSparse(bundle / "snapshots" / "first" / "disk.asif", 3000);
    writeSparse(bundle / "snapshots" / "second" / "disk.asif", 2000);
    // Neither a capture in progress, nor a hidden folder, nor a file.
    writeSparse(bundle / "snapshots" / "third.tmp" / "disk.asif", 1 << 20);
    writeSparse(bundle / "snapshots" / ".partial" / "disk.asif", 1 << 20);
    writeText(bundle / "snapshots" / "stray", std::string(500, 's'));

    const auto sizes = StorageScan::measureBundle(entryOf(bundle, Kind::vm));
    EXPECT_EQ(sizes.apparentBytes, 8 * kGiB + lengthOf(bundle / "config.json"));
    const std::int64_t metaLength = lengthOf(bundle / "snapshots" / "first" / "meta.json");
    // The first snapshot counts 4 GiB for its disk, its 3000 bytes having cancelled out, plus its
    // record. The second has no meta.json and counts its plain 2000 bytes.
    EXPECT_EQ(sizes.snapshotApparentBytes, 4 * kGiB + metaLength + 2000);
    EXPECT_EQ(sizes.snapshotAllocatedBytes, blocksOf(bundle / "snapshots" / "first" / "meta.json") +
                                                blocksOf(bundle / "snapshots" / "first" / "disk.asif") +
                                                blocksOf(bundle / "snapshots" / "second" / "disk.asif"));
    EXPECT_EQ(StorageScan::snapshotCapacityAdjustment(bundle / "snapshots" / "second"), 0);

    // Valid JSON whose captured config has the wrong type must give 0, just as a missing record
    // does.
    writeText(bundle / "snapshots" / "second" / "meta.json", R"({"capturedConfig": "not an object"})");
    EXPECT_EQ(StorageScan::snapshotCapacityAdjustment(bundle / "snapshots" / "second"), 0);
}

TEST_F(DiskUsageTest, ADamagedBundleCountsItsSnapshotsInItsMainValues)
{
    const fs::path bundle = dir.path() / "bad.corvane";
    writeText(bundle / "config.json", "{ broken");
    writeSparse(bundle / "snapshots" / "one" / "disk.img", 7000);
    // The kind passed in selects this path; the broken config is counted as a file and not parsed.
    const auto sizes = StorageScan::measureBundle(entryOf(bundle, Kind::damaged));
    EXPECT_EQ(sizes.apparentBytes, 7000 + 8);  // "{ broken"
    EXPECT_EQ(sizes.snapshotApparentBytes, 0);
    EXPECT_EQ(sizes.snapshotAllocatedBytes, 0);
    EXPECT_EQ(sizes.snapshotPrivateBytes, 0);
}

TEST_F(DiskUsageTest, OtherItemsLinksAndTheTemplatesFolder)
{
    writeText(dir.path() / "notes.txt", std::string(1234, 'n'));
    fs::create_symlink(dir.path() / "notes.txt", dir.path() / "link");
    EXPECT_EQ(StorageScan::measureBundle(entryOf(dir.path() / "notes.txt", Kind::other, false)).apparentBytes, 1234);
    // The link's own entry is measured, so the 1234 bytes of its target don't count.
    EXPECT_EQ(StorageScan::measureBundle(entryOf(dir.path() / "link", Kind::other, false)), StorageEntry::Sizes{});

    StorageEntry templates = entryOf(dir.path() / "Templates", Kind::templatesFolder);
    // The folder doesn't exist on disk and has no children set; both are fine, as only stored
    // child sizes are summed.
    EXPECT_EQ(StorageScan::measureBundle(templates), StorageEntry::Sizes{});
    StorageEntry first = entryOf(dir.path() / "Templates" / "a.corvane", Kind::templateBundle);
    // Six different numbers, so a sum that mixes up two fields would show.
    first.sizes = StorageEntry::Sizes{1, 2, 3, 4, 5, 6};
    // Has no sizes and must be skipped without disturbing the sum of the other two.
    StorageEntry unmeasured = entryOf(dir.path() / "Templates" / "b.corvane", Kind::templateBundle);
    StorageEntry second = entryOf(dir.path() / "Templates" / "c.corvane", Kind::templateBundle);
    second.sizes = StorageEntry::Sizes{10, 20, 30, 40, 50, 60};
    templates.children = std::vector<StorageEntry>{first, unmeasured, second};
    EXPECT_EQ(StorageScan::measureBundle(templates), (StorageEntry::Sizes{11, 22, 33, 44, 55, 66}));
}

}  // namespace
}  // namespace corvane::app
