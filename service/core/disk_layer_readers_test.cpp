/*
 * Runs linkedCloneReaders and unseenStorageWarning on libraries written to disk under a temporary
 * home, and on issue lists made by hand. For the first kind, bundles go below root_, one scan
 * reads them, and the items and issues of that same scan go to the functions under test. Expected
 * warnings are spelled out in full, so the tests fix the wording and the order of the paths. The
 * registry file is a further input that reaches the functions through the disk, not through their
 * arguments.
 */
#include "service/core/disk_layer_readers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/testsupport/temp_home.h"
#include "platform/foundation/storage_root_access.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The result has no boot disk layers, so its reader has no stack until a test sets bootDiskLayers.
VMConfig config(const std::string& name, UUID id = UUID::random()) {
    VMConfig vm;
    vm.id = id;
    vm.name = name;
    vm.cpuCount = 2;
    vm.memoryMB = 2048;
    vm.diskSizeGB = 16;
    vm.macAddress = "52:54:00:00:00:02";
    return vm;
}

// The text is written unchecked, so a test can store a configuration that doesn't decode. The
// stream is a temporary, closed at the end of its statement, so the file is complete before a scan
// reads it.
fs::path putBundle(const fs::path& folder, const std::string& folderName, const std::string& text) {
    fs::create_directories(folder / folderName);
    std::ofstream(folder / folderName / "config.json", std::ios::binary) << text;
    return folder / folderName;
}

// Several paths are passed as one string, already joined with ", ".
std::string unseenWarning(const std::string& paths) {
    return "Corvane can't see every VM right now (" + paths +
           " isn't available or can't be read), so it can't tell whether linked clones there read this disk";
}

class DiskLayerReadersTest : public ::testing::Test {
protected:
    LibraryScanResult scan() {
        LibraryScanner scanner;
        scanner.access = &access_;
        return scanner.scan({root_});
    }

    testing::TempHome home_;
    // Must stay below home_: members are initialised in declaration order, and this one calls
    // home_.home().
    fs::path root_ = home_.home() / "VMs";
    StorageRootAccess access_;
};

TEST_F(DiskLayerReadersTest, AReadableLibraryGivesOneReaderPerItemAndNoWarning) {
    auto clone = config("clone");
    DiskLayerStack stack;
    stack.bases.push_back(DiskLayerRef{UUID::random(), "layer-1.asif", std::nullopt});
    stack.overlayFileName = "overlay-1.asif";
    clone.bootDiskLayers = stack;
    const auto plain = config("plain");
    putBundle(root_, "clone.corvane", writeVMConfigJSON(clone));
    putBundle(root_, "plain.corvane", writeVMConfigJSON(plain));

    const auto scanned = scan();
    const auto result = linkedCloneReaders(scanned.items, scanned.issues);
    EXPECT_EQ(result.readers, (std::vector<LayerReader>{{clone.id, stack}, {plain.id, std::nullopt}}));
    EXPECT_EQ(result.warning, std::nullopt);
}

TEST_F(DiskLayerReadersTest, RefusedBundlesReadLayersOrCountAsUnseen) {
    const auto original = config("original");
    putBundle(root_, "a.corvane", writeVMConfigJSON(original));
    // The copy keeps the original's id, which makes the scan refuse one of the two bundles.
    auto copy = original;
    copy.name = "copy";
    DiskLayerStack stack;
    stack.bases.push_back(DiskLayerRef{std::nullopt, "disk.asif", std::nullopt});
    stack.overlayFileName = "overlay-2.asif";
    copy.bootDiskLayers = stack;
    putBundle(root_, "b.corvane", writeVMConfigJSON(copy));
    const fs::path invalid = putBundle(root_, "invalid.corvane", R"({"name":"no id"})");
    fs::create_directories(root_ / "empty.corvane");

    ::testing::internal::CaptureStderr();
    const auto scanned = scan();
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(scanned.items.size(), 1u);
    // One each for the refused duplicate, the configuration without an id and the folder without
    // config.json.
    ASSERT_EQ(scanned.issues.size(), 3u);
    const auto result = linkedCloneReaders(scanned.items, scanned.issues);

    // The copy refused as a duplicate still reads layers, under the shared id.
    ASSERT_EQ(result.readers.size(), 2u);
    const VMConfig& kept = scanned.items[0].config;
    // The test doesn't assume which of the two bundles the scan keeps; their differing names tell
    // which was refused.
    const VMConfig& refused = kept.name == "original" ? copy : original;
    EXPECT_EQ(result.readers[0], (LayerReader{kept.id, kept.bootDiskLayers}));
    EXPECT_EQ(result.readers[1], (LayerReader{original.id, refused.bootDiskLayers}));
    // The bundle without config.json is neither a reader nor unseen.
    EXPECT_EQ(result.warning, unseenWarning(invalid.string()));
}

TEST_F(DiskLayerReadersTest, UnseenLocationsAndAnUnreadableRegistryAreNamedInOrder) {
    const std::vector<VMLibraryLoadIssue> issues{
        {"/Volumes/Pending", std::nullopt, kPermissionPendingReason},
        {"/Volumes/Gone", std::nullopt, kLocationUnavailableReason},
    };
    EXPECT_EQ(linkedCloneReaders({}, issues).warning, unseenWarning("/Volumes/Pending, /Volumes/Gone"));

    const fs::path registry = StorageLocationStore::fileURL();
    fs::create_directories(registry.parent_path());
    std::ofstream(registry) << "{ not json";
    // The issues are the same as before; only the file on disk changed, and its path now comes
    // last.
    EXPECT_EQ(linkedCloneReaders({}, issues).warning,
              unseenWarning("/Volumes/Pending, /Volumes/Gone, " + registry.string()));
    // An unreadable registry is enough for a warning, even with no items and no issues.
    EXPECT_EQ(linkedCloneReaders({}, {}).warning, unseenWarning(registry.string()));
}

// The warning alone is the one the readers come with, for the same scan.
TEST_F(DiskLayerReadersTest, TheWarningAloneIsTheReadersWarning) {
    putBundle(root_, "a.corvane", writeVMConfigJSON(config("readable")));
    const fs::path invalid = putBundle(root_, "invalid.corvane", R"({"name":"no id"})");
    fs::create_directories(root_ / "empty.corvane");
    ::testing::internal::CaptureStderr();
    const auto scanned = scan();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(unseenStorageWarning(scanned.issues), unseenWarning(invalid.string()));
    EXPECT_EQ(unseenStorageWarning(scanned.issues), linkedCloneReaders(scanned.items, scanned.issues).warning);

    const std::vector<VMLibraryLoadIssue> issues{{"/Volumes/Gone", std::nullopt, kLocationUnavailableReason}};
    EXPECT_EQ(unseenStorageWarning(issues), unseenWarning("/Volumes/Gone"));
    // No registry file was written in this test, so nothing is left to name.
    EXPECT_EQ(unseenStorageWarning({}), std::nullopt);
}

}  // namespace
}  // namespace corvane::service
