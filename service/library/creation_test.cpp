/*
 * Runs createVM against a library folder of its own and compares the reply with what is then on
 * disk. The refusals also check that no bundle was left behind, because an error message alone
 * would not show that. Further cases cover the bundle's name and place, the repair of networks,
 * the task-history record, a disk that fails on purpose and several creations at the same moment.
 */
#include "service/library/creation.h"

#include <sys/stat.h>

#include <thread>

#include "models/networks/custom_network_library.h"
#include "platform/diskimages/disk_image.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// Sends configurations as the JSON bytes a client would send, and lists folders so that tests can
// compare their whole content.
class CreateVMTest : public LibraryTest {
protected:
    VMMutationPayload create(const VMConfig& config, std::optional<std::string> location = {}) {
        return handleCreateVM(context_, Bytes(writeVMConfigJSON(config)), location);
    }
    // A directory is iterated in no particular order, so the names are sorted to make them
    // comparable with a fixed list.
    std::vector<std::string> entries(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CreateVMTest, DiskSizesOutsideOneTo16384AreRefusedBeforeAnythingIsWritten) {
    // Both ends of the range and the first value beyond each: 1 and 16384 pass, 0 and 16385 are
    // refused.
    const struct {
        std::uint64_t size;
        const char* error;
    } cases[] = {{16384, ""}, {1, ""}, {0, "A disk can be 1 to 16384 GB."}, {16385, "A disk can be 1 to 16384 GB."}};
    for (const auto& c : cases) {
        VMConfig config = configNamed("Size " + std::to_string(c.size));
        config.diskSizeGB = c.size;
        EXPECT_EQ(errorOf([&] { create(config); }), c.error) << c.size;
        // The bundle must exist exactly when no error was expected, which ties the message to its
        // effect on disk.
        EXPECT_EQ(fs::exists(root_ / config.bundleName()), std::string(c.error).empty()) << c.size;
    }
    const auto image = platform::DiskImage::open(root_ / "Size-16384.corvane" / "disk.asif",
                                                 platform::DiskImageAccess::readOnly);
    // 16384 GB are 16384 × 2^30 = 17,592,186,044,416 bytes, which shows that the shift in
    // handleCreateVM loses nothing at the upper limit.
    EXPECT_EQ(image->size(), 17'592'186'044'416ull);
    EXPECT_EQ(image->blockSize(), 4096u);
}

TEST_F(CreateVMTest, ANameOfOnlyWhiteSpaceIsRefused) {
    EXPECT_EQ(errorOf([&] { create(configNamed(" \n\t ")); }), "createVM requires a name.");
    EXPECT_TRUE(entries(root_).empty());
}

TEST_F(CreateVMTest, BundleNamesFollowTheNameAndTakeTheNextFreeSuffix) {
    const auto first = create(configNamed("Dev Box"));
    const auto second = create(configNamed("Dev Box"));
    // Nothing in "!!!" can be used for a folder name, so the bundle falls back to "VM".
    const auto punctuation = create(configNamed("!!!"));
    EXPECT_EQ(fs::path(*first.bundlePath).filename(), "Dev-Box.corvane");
    EXPECT_EQ(fs::path(*second.bundlePath).filename(), "Dev-Box-2.corvane");
    EXPECT_EQ(fs::path(*punctuation.bundlePath).filename(), "VM.corvane");
    // "Dev-Box-2.corvane" sorts first because "-" comes before "." in ASCII.
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"Dev-Box-2.corvane", "Dev-Box.corvane", "VM.corvane"}));
}

TEST_F(CreateVMTest, TheConfigurationIsStoredAsSentWithAnASIFBootDisk) {
    VMConfig config = configNamed("  Spaced");
    // Asks for a raw disk to show that the format sent is overruled, in the stored document as
    // well as in the image's file name.
    config.diskFormat = DiskFormat::raw;
    config.notes = "a/b";
    const auto reply = create(config);
    const fs::path bundle = *reply.bundlePath;
    // The exact list also proves that nothing from the work folder was left in the bundle.
    EXPECT_EQ(entries(bundle), (std::vector<std::string>{"config.json", "disk.asif"}));
    const VMConfig stored = configAt(bundle);
    EXPECT_EQ(stored.name, "  Spaced");
    EXPECT_EQ(stored.diskFormat, DiskFormat::asif);
    EXPECT_EQ(documentAt(bundle)["diskFormat"], "asif");
    EXPECT_EQ(*reply.vmID, stored.id.string());
    EXPECT_EQ(reply.state, "created");
    EXPECT_NE(platform::readFile(bundle / "config.json").find(R"("a\/b")"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits: the owner has full access,
    // everyone else none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CreateVMTest, ATemplateGoesIntoATemplatesFolderThatDidNotExist) {
    VMConfig config = configNamed("Base");
    config.isTemplate = true;
    const auto reply = create(config);
    EXPECT_EQ(fs::path(*reply.bundlePath), root_ / "Templates" / "Base.corvane");
}

TEST_F(CreateVMTest, AnUnknownOrMalformedLocationGivesTheDefaultLocation) {
    // An unknown id, a text that isn't an id and an empty one. None is an error, and the VM lands
    // in the default location. Only the parent folder is compared, as the three bundles of one
    // name get different suffixes.
    for (const std::string& location : {UUID::random().string(), std::string("not-a-uuid"), std::string("")}) {
        const auto reply = create(configNamed("Loc"), location);
        EXPECT_EQ(fs::path(*reply.bundlePath).parent_path(), root_) << location;
    }
}

TEST_F(CreateVMTest, AMissingNetworkIsRepairedAndLogged) {
    VMConfig config = configNamed("Net");
    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    // A network is chosen, so the request isn't refused, but no network has this random id and the
    // repair has to step in.
    config.primaryNetworkID = UUID::random();
    const auto reply = create(config);
    const VMConfig stored = configAt(*reply.bundlePath);
    // The network host isn't built yet, so the default network can't run: NAT.
    EXPECT_EQ(stored.primaryNetworkMode, NICConfig::Mode::nat);
    EXPECT_FALSE(stored.primaryNetworkID);
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests whether the line begins with the text. "New VM" is the label
    // handleCreateVM passes to the repair.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("New VM: ", 0) == 0; }),
              lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("Dev network unavailable (", 0) == 0; }),
              lines.end());
}

// An adapter with nothing chosen is refused, as a settings change refuses it
// and with the words a start would use, instead of being moved or dropped
// without a word to the client.
TEST_F(CreateVMTest, AnAdapterWithNothingChosenIsRefusedAndNothingIsMade) {
    VMConfig bridged = configNamed("Bridged");
    bridged.primaryNetworkMode = NICConfig::Mode::bridged;
    bridged.bridgedInterface = "";
    EXPECT_EQ(errorOf([&] { create(bridged); }),
              "Primary NIC uses bridged networking but no interface is selected. Pick one in VM Settings → Network.");
    // A missing interface and an empty one mean the same: nothing chosen.
    bridged.bridgedInterface.reset();
    EXPECT_EQ(errorOf([&] { create(bridged); }),
              "Primary NIC uses bridged networking but no interface is selected. Pick one in VM Settings → Network.");

    VMConfig second = configNamed("Second");
    NICConfig nic;
    nic.id = UUID::random();
    nic.macAddress = "02:00:00:00:00:02";
    nic.mode = NICConfig::Mode::vmnet;
    second.additionalNICs = {nic};
    EXPECT_EQ(errorOf([&] { create(second); }),
              "NIC 2 uses a Custom Network but none is selected. Pick one in VM Settings → Network.");
    // Covers all three refusals at once: no bundle, no "Templates" or work folder, and no entry in
    // the history.
    EXPECT_TRUE(entries(root_).empty());
    EXPECT_TRUE(records().empty());

    // Chosen, the same adapter is kept as sent.
    nic.mode = NICConfig::Mode::nat;
    // The list holds a copy of nic, so it has to be filled again after the mode was changed.
    second.additionalNICs = {nic};
    const auto reply = create(second);
    ASSERT_EQ(configAt(*reply.bundlePath).additionalNICs.size(), 1u);
}

TEST_F(CreateVMTest, TheTaskHistoryGetsOneFinishedRecord) {
    VMConfig config = configNamed("Mac");
    config.os = OSKind::macOS;
    create(config);
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    const auto& record = all.front();
    EXPECT_EQ(record.kind, DurableOperationKind::createVM);
    EXPECT_EQ(record.state, DurableOperationState::completed);
    EXPECT_EQ(record.title, "Created \"Mac\"");
    EXPECT_EQ(record.detail, "macOS");
    EXPECT_TRUE(record.isInstantaneous);
    // The record of a creation names the VM in its title only; its vmID and vmName stay unset.
    EXPECT_FALSE(record.vmID);
    EXPECT_FALSE(record.vmName);
    EXPECT_EQ(record.origin, TaskOrigin::gui);
    // Beginning and end are the same instant, as fits a record filed in one go once the work is
    // done.
    EXPECT_EQ(record.createdAt, *record.completedAt);
}

TEST_F(CreateVMTest, AnIDAnotherVMHasIsRefusedNamingThatVM) {
    const VMConfig existing = configNamed("Original");
    putVM(existing);
    // The name differs, so the folders would not collide and the shared id is the only ground for
    // refusal.
    VMConfig copy = configNamed("Copy", existing.id);
    EXPECT_EQ(errorOf([&] { create(copy); }),
              "\"Original\" already has the id " + existing.id.string() +
                  ", so Corvane didn't create another VM with it. Send the new VM's configuration with an id of "
                  "its own.");
    EXPECT_FALSE(fs::exists(root_ / "Copy.corvane"));
}

TEST_F(CreateVMTest, AFailedDiskLeavesNothingInTheLibrary) {
    // The injected failure makes creating the disk image fail. It outlives the call and has to be
    // cleared again, or later disks in this process would be affected too.
    platform::diskimage_testing::injectResourceExhaustion();
    EXPECT_NE(errorOf([&] { create(configNamed("Broken")); }), "");
    platform::diskimage_testing::clearInjectedFailure();
    EXPECT_TRUE(entries(root_).empty());
}

TEST_F(CreateVMTest, TwoCreationsOfOneNameAtOnceGetTwoBundles) {
    constexpr int kCount = 4;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed.
    std::vector<std::string> paths(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] { paths[i] = *create(configNamed("Same")).bundlePath; });
    for (auto& thread : threads) thread.join();
    std::sort(paths.begin(), paths.end());
    // After sorting, equal paths would be neighbours, so unique finding none to drop means four
    // different bundles were reported.
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"Same-2.corvane", "Same-3.corvane", "Same-4.corvane",
                                                        "Same.corvane"}));
    // The scan hides a second bundle with the same id, so four items also show that each VM has an
    // id of its own.
    EXPECT_EQ(context_.scanLibrary().items.size(), 4u);
}

}  // namespace
}  // namespace corvane::service
