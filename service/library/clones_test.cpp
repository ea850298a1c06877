/*
 * Runs full clones, linked clones, flattens and the start-up repairs against bundles on disk, then
 * reads back what they left: config.json, folder listings, disk bytes, operation records and log
 * lines. Tests set the scene through the fixture's shared state: `context_` is what the handlers
 * work with, `running_` and `installing_` hold the ids of busy VMs, and the filed records are read
 * back by kind. The flatten and repair tests mostly start from a fixture that has already forked
 * "Dev Box" into "Clone" and written to the clone. Tool overrides, copy failures, disk-image
 * failures and the clock are global hooks, so whatever sets one must also reset it or leave that
 * to the fixture's destructor.
 */
#include "service/library/clones.h"

#include <sys/stat.h>

#include <atomic>

#include "base/date_testing.h"
#include "models/disks/disk_image_service.h"
#include "models/disks/disk_layer_stack.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/tools.h"
#include "service/dispatch/operation_updates.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// Test data sits at whole multiples of this, because the flatten's record counts data by chunk: 10
// or 11 bytes written at 1 MiB and at 3 MiB are reported as 2 MiB.
constexpr std::uint64_t kMiB = 1ull << 20;

// Lists direct entries only, hidden files and folders included, so a comparison with an exact set
// also catches leftovers nobody thought to look for. The set makes the directory's own order
// irrelevant. A folder that can't be opened gives an empty set, since the error goes into `error`
// instead of being thrown.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// A view of the string's own bytes, not a copy, so the string must outlive the span. Passing a
// temporary straight into a write call works because the temporary lives until the end of that
// full expression; storing the span of a temporary would leave it dangling.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A clock a second further on at every reading, for the scope's life: two
// readings never give one time.
class SteppingClock {
public:
    // The hook takes a plain function, which is why `next` is static and its counter lives outside
    // the object.
    SteppingClock() { date_testing::setClock(&next); }
    // Runs even when a failed ASSERT returns early from the test, so later tests get the real
    // clock back.
    ~SteppingClock() { date_testing::setClock(nullptr); }
    // A copy's destructor would put the real clock back while the original was still in scope.
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

private:
    // The counter is shared by every instance and carries on from one test to the next, so times
    // don't repeat within a process. It is atomic so that readings from several threads stay
    // distinct. The first reading is 1,800,000,001 seconds, as the counter is raised before it is
    // used.
    static Date next() {
        static std::atomic<std::int64_t> seconds{1'800'000'000};
        return Date::fromMillisecondsSince1970(++seconds * 1000);
    }
};

// Fixture with one VM configuration, "Dev Box", that a test adjusts and then writes to the library
// with `putVM` or `putASIFVM`. Changing `source_` after that doesn't reach the bundle; use
// `editDocument` for that.
class ClonesTest : public LibraryTest {
protected:
    // Sends disk-image work to the tool inside the built app bundle in place of the system path,
    // so the app must be built before these tests run. It is set in the constructor because
    // derived fixtures create disks in theirs.
    ClonesTest() {
        platform::setToolOverride("/usr/sbin/diskutil", testing::builtAppBundle() / "Contents" / "Resources" /
                                                            "platform-tools" / "diskutil");
    }
    // Both hooks outlast the fixture object unless undone. The tests that inject a copy failure
    // don't clear it themselves, so without this reset the copies of later tests would fail too.
    ~ClonesTest() override {
        platform::setToolOverride("/usr/sbin/diskutil", {});
        platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    }

    // A stopped VM with a small ASIF boot disk holding `data` at 1 MiB.
    fs::path putASIFVM(VMConfig& config, const std::string& data = "source data") {
        // Changes the caller's configuration, and does so before `putVM` writes it, so config.json
        // and the disk made below agree on the format. A fork refuses a boot disk that config.json
        // doesn't call ASIF.
        config.diskFormat = DiskFormat::asif;
        const fs::path bundle = putVM(config);
        DiskImageService::createImage(bundle / "disk.asif", 8 * kMiB, DiskFormat::asif);
        // The opened image is a temporary that ends with this statement, so the helper keeps no
        // handle on the disk when a handler opens it later. An empty `data` leaves the disk with
        // no written chunk.
        if (!data.empty())
            platform::DiskImage::open(bundle / "disk.asif", platform::DiskImageAccess::readWrite)
                ->write(kMiB, bytesOf(data));
        return bundle;
    }

    // Works on the raw JSON rather than on a VMConfig, so a test can add keys the model doesn't
    // know, or drop ones the model would write. The whole file is replaced, which means an edit
    // that changes nothing still rewrites config.json.
    static void editDocument(const fs::path& bundle, const std::function<void(Json&)>& edit) {
        Json document = documentAt(bundle);
        edit(document);
        platform::writeFileAtomically(bundle / "config.json", writeJSON(document));
    }

    // Returns copies in the order they were filed. One operation appears once per change, not once
    // in total: a full clone gives a running entry and then a completed or failed one, both with
    // the same id.
    std::vector<DurableOperationRecord> recordsOf(DurableOperationKind kind) {
        std::vector<DurableOperationRecord> found;
        for (const auto& record : records())
            if (record.kind == kind) found.push_back(record);
        return found;
    }

    VMConfig source_ = configNamed("Dev Box");
};

// ----- Full clones -------------------------------------------------------------------

TEST_F(ClonesTest, TwoCopiesOfOneNameKeepHolesTimesUnknownKeysAndHiddenFiles) {
    const fs::path bundle = putVM(source_);
    editDocument(bundle, [](Json& document) { document["futureKey"] = {{"kept", true}}; });
    // A sparse 64 MiB disk holding 4 KiB, two weeks old.
    {
        // Seeking past the end before the only write leaves a hole of 16 MiB in front of the 4 KiB
        // of data. The resize after this block adds a second hole up to 64 MiB, so a copy that
        // fills holes would take up far more space than the source.
        std::ofstream disk(bundle / "disk.img", std::ios::binary);
        disk.seekp(16 * kMiB);
        disk << std::string(4096, 'x');
    }
    fs::resize_file(bundle / "disk.img", 64 * kMiB);
    const auto twoWeeksAgo = fs::last_write_time(bundle / "disk.img") - std::chrono::hours(24 * 14);
    // Must come after the write and the resize, since both renew the modification time.
    fs::last_write_time(bundle / "disk.img", twoWeeksAgo);
    // Of these files only ".hidden" and "efi-vars.bin" may reach the copy. The machine identity,
    // seed, provisioning data, host keys and saved session belong to the source, and a copy
    // carrying them would share its identity or resume its session.
    for (const char* file : {".hidden", "efi-vars.bin", "machineId.bin", "seed.iso", "provisioning.json",
                             "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub", "state.vzsave",
                             "state.screenshot.png", "state.config.json"})
        std::ofstream(bundle / file) << "x";
    fs::create_directories(bundle / ".secrets");
    fs::create_directories(bundle / "snapshots" / "one");
    fs::create_directories(bundle / "extras" / "deep");
    std::ofstream(bundle / "extras" / "deep" / "file") << "deep";

    const VMMutationPayload first = handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt);
    // The same name again: the bundle gets a "-2" suffix because "Copy.corvane" is taken, while
    // the name stored in config.json stays "Copy". Names may repeat, ids may not.
    const VMMutationPayload second = handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt);
    EXPECT_EQ(first.state, "cloned");
    EXPECT_EQ(fs::path(*first.bundlePath), root_ / "Copy.corvane");
    EXPECT_EQ(fs::path(*second.bundlePath), root_ / "Copy-2.corvane");
    EXPECT_FALSE(first.warnings);
    EXPECT_NE(first.vmID, second.vmID);
    for (const auto* payload : {&first, &second}) {
        const fs::path copy = *payload->bundlePath;
        EXPECT_EQ(configAt(copy).name, "Copy");
        EXPECT_EQ(configAt(copy).id.string(), *payload->vmID);
        // The copy's config.json has to be made by editing the source's document, because a key
        // the model doesn't know would be lost in a trip through VMConfig.
        EXPECT_EQ(documentAt(copy)["futureKey"], (Json{{"kept", true}}));
        // An exact set, so it also shows that ".secrets" and "snapshots" stay behind while an
        // unknown folder such as "extras" is copied with its contents.
        EXPECT_EQ(filesIn(copy), (std::set<std::string>{".hidden", "config.json", "disk.img", "efi-vars.bin", "extras"}));
        EXPECT_EQ(platform::readFile(copy / "extras" / "deep" / "file"), "deep");
        EXPECT_EQ(fs::file_size(copy / "disk.img"), 64 * kMiB);
        EXPECT_EQ(fs::last_write_time(copy / "disk.img"), twoWeeksAgo);
        // The file is 64 MiB long with 4 KiB of data, so the bound leaves room for file-system
        // overhead and still fails if the holes were written out as zeros.
        EXPECT_LT(platform::allocatedSize(copy / "disk.img"), 4 * kMiB);
    }
    EXPECT_EQ(filesIn(bundle).count("state.vzsave"), 1u);  // the source keeps its session
    EXPECT_FALSE(fs::exists(root_ / "Copy.corvane.tmp"));

    const auto clones = recordsOf(DurableOperationKind::clone);
    // Two clones with two entries each: 0 and 1 belong to "Copy", 2 and 3 to "Copy-2". The running
    // entry has no fraction, so a full clone shows no measured progress, and the completed one
    // reports 1.0.
    ASSERT_EQ(clones.size(), 4u);
    EXPECT_EQ(clones[0].state, DurableOperationState::running);
    EXPECT_EQ(clones[0].title, "Clone \"Dev Box\"");
    EXPECT_EQ(clones[0].detail, "To \"Copy\"");
    EXPECT_FALSE(clones[0].fractionCompleted);
    EXPECT_EQ(clones[1].id, clones[0].id);
    EXPECT_EQ(clones[1].state, DurableOperationState::completed);
    EXPECT_EQ(clones[1].detail, "To \"Copy\"");
    EXPECT_EQ(clones[1].fractionCompleted, 1.0);
    EXPECT_TRUE(clones[1].completedAt);
    EXPECT_FALSE(clones[1].resultID);
    // The record is filed under the source's id, not the copy's. The copy's id is found in the
    // reply, as `resultID` stays unset.
    EXPECT_EQ(clones[1].vmID, source_.id.string());
}

TEST_F(ClonesTest, ATemplateStaysATemplateUnlessAsVM) {
    source_.isTemplate = true;
    source_.autoStart = true;
    PortForwardConfig web;
    web.hostPort = 8080;
    web.guestPort = 80;
    web.enabled = true;
    source_.portForwards = {web};
    const fs::path bundle = putVM(source_, {"disk.img"}, root_ / "Templates");
    // Another VM uses the port.
    VMConfig other = configNamed("Other");
    other.portForwards = {web};
    putVM(other);

    const auto copy = handleCloneVM(context_, "Dev Box", "Tmpl", std::nullopt, false, std::nullopt);
    EXPECT_EQ(fs::path(*copy.bundlePath), root_ / "Templates" / "Tmpl.corvane");
    // A template copied as a template keeps its forward on 8080 switched on although "Other" uses
    // that port, and so gives no warning. The conflict is settled when a VM is made from it, as
    // below.
    EXPECT_FALSE(copy.warnings);
    EXPECT_TRUE(configAt(*copy.bundlePath).isTemplate);
    EXPECT_TRUE(configAt(*copy.bundlePath).portForwards.front().enabled);

    const auto vm = handleCloneVM(context_, "Dev Box", "Web", std::nullopt, true, "globe");
    // With `asVM` the copy leaves the "Templates" folder its source lives in and goes to the
    // library's root, where a plain copy would have stayed beside the source.
    EXPECT_EQ(fs::path(*vm.bundlePath), root_ / "Web.corvane");
    const VMConfig made = configAt(*vm.bundlePath);
    EXPECT_FALSE(made.isTemplate);
    // Start at login carries over when the source is a template, and the single warning below
    // doesn't mention it. A copy of a VM has it turned off instead, as the next test shows.
    EXPECT_TRUE(made.autoStart);
    EXPECT_EQ(documentAt(*vm.bundlePath)["iconName"], "globe");
    EXPECT_FALSE(made.portForwards.front().enabled);
    ASSERT_TRUE(vm.warnings);
    EXPECT_EQ(*vm.warnings, (std::vector<std::string>{"Turned off the port forward on host port 8080, which another VM "
                                                      "uses; pick a free port in Settings → Network."}));
    EXPECT_TRUE(configAt(bundle).isTemplate);
}

// The source itself counts as the other VM.
TEST_F(ClonesTest, TheFourFixesOfACopyOfAVM) {
    source_.autoStart = true;
    PortForwardConfig web;
    web.hostPort = 8080;
    web.guestPort = 80;
    web.enabled = true;
    // A control: this forward is already off, so it must come through unchanged on port 9090 and
    // add no warning. The read-only image further down plays the same part for storage.
    PortForwardConfig off = web;
    off.hostPort = 9090;
    off.enabled = false;
    source_.portForwards = {web, off};
    StorageImageAttachment shared;
    shared.path = "/data/shared.img";
    StorageImageAttachment readOnly;
    readOnly.path = "/data/ro.img";
    readOnly.readOnly = true;
    source_.storageImages = {shared, readOnly};
    USBDeviceConfig key;
    key.vendorID = 1452;
    key.productID = 4102;
    key.serialNumber = "ABC";
    source_.usbPassthroughDevices = {key};
    const fs::path bundle = putVM(source_, {"disk.img"});
    // A forward without "proto" counts as TCP.
    editDocument(bundle, [](Json& document) { document["portForwards"][0].erase("proto"); });
    const auto copy = handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt);
    ASSERT_TRUE(copy.warnings);
    // The vectors are compared whole, so the order of the fixes matters as well as their text:
    // start at login, ports, images, USB. The four conflicts arise with no third VM in the
    // library.
    EXPECT_EQ(*copy.warnings,
              (std::vector<std::string>{
                  "Start at login is off for the copy.",
                  "Turned off the port forward on host port 8080, which another VM uses; pick a free port in "
                  "Settings → Network.",
                  "Attached shared.img read-only: another VM writes to it, and two writers corrupt a disk image.",
                  "Dropped the USB device another VM captures at start."}));
    const Json document = documentAt(*copy.bundlePath);
    EXPECT_EQ(document["autoStart"], false);
    EXPECT_EQ(document["portForwards"][0]["enabled"], false);
    EXPECT_EQ(document["portForwards"][1]["enabled"], false);
    EXPECT_EQ(document["portForwards"][1]["hostPort"], 9090);
    EXPECT_EQ(document["storageImages"][0]["readOnly"], true);
    EXPECT_EQ(document["storageImages"][1]["readOnly"], true);
    // The device is removed from the list rather than disabled, unlike the port forward, which
    // stays in place with `enabled` off so that its settings can be reused.
    EXPECT_TRUE(document["usbPassthroughDevices"].empty());
}

TEST_F(ClonesTest, RefusalsOfAFullClone) {
    VMConfig parent = configNamed("Parent");
    putASIFVM(parent);
    VMConfig clone = configNamed("Child");
    clone.diskFormat = DiskFormat::asif;
    // A stack written by hand: the child's own "overlay-1.asif" over the parent's "disk.asif",
    // with no seal on the base. Refusing a clone of it needs only what the configuration says, so
    // the overlay doesn't have to be a real disk image.
    clone.bootDiskLayers = DiskLayerStack{{DiskLayerRef{parent.id, "disk.asif", std::nullopt}}, "overlay-1.asif",
                                          parent.id, std::nullopt};
    putVM(clone, {"overlay-1.asif"});
    EXPECT_EQ(errorOf([&] { handleCloneVM(context_, "Child", "C", std::nullopt, false, std::nullopt); }),
              "Cloning isn't available for \"Child\" because it's a linked clone — part of its disk lives in the VM "
              "it was forked from.");
    running_.insert(parent.id.string());
    EXPECT_EQ(errorOf([&] { handleCloneVM(context_, "Parent", "P", std::nullopt, false, std::nullopt); }),
              "Stop \"Parent\" before cloning it.");
    // Both refusals come before a record is opened, so a request that never started leaves no
    // failed entry in the history.
    EXPECT_TRUE(recordsOf(DurableOperationKind::clone).empty());

    // A linked clone of a template is cloned: the copy reads the same bases.
    running_.clear();
    // The same child is refused while its parent is a VM and accepted once the parent is a
    // template. The flag is changed in the parent's config.json, so the check has to look up the
    // VM the child was forked from.
    editDocument(root_ / parent.bundleName(), [](Json& document) { document["isTemplate"] = true; });
    const auto copy = handleCloneVM(context_, "Child", "C", std::nullopt, false, std::nullopt);
    // The copy still names the parent as the owner of its base and gets its own copy of the
    // overlay, so it depends on the template just as the first child does.
    EXPECT_EQ(configAt(*copy.bundlePath).bootDiskLayers->bases.front().vmID, parent.id);
    EXPECT_TRUE(fs::exists(fs::path(*copy.bundlePath) / "overlay-1.asif"));
}

TEST_F(ClonesTest, AFailedCopyLeavesNothingAndAFailedRecord) {
    const fs::path bundle = putVM(source_);
    platform::writeFileAtomically(bundle / "disk.img", std::string(4 * kMiB, 'd'));
    // The disk is 4 MiB and the copy stops after 1 MiB, so a partly written bundle exists at the
    // moment of failure and the clean-up has something to remove.
    platform::file_copy_testing::failCopiesAfterBytes(kMiB);
    const std::string error = errorOf([&] { handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt); });
    EXPECT_FALSE(error.empty());
    // Neither "Copy.corvane" nor its ".tmp" work folder may remain. A work folder left behind
    // would show up here as a second entry.
    EXPECT_EQ(filesIn(root_), (std::set<std::string>{source_.bundleName()}));
    const auto clones = recordsOf(DurableOperationKind::clone);
    ASSERT_EQ(clones.size(), 2u);
    EXPECT_EQ(clones[1].state, DurableOperationState::failed);
    EXPECT_EQ(clones[1].detail, "Failed");
    EXPECT_FALSE(clones[1].fractionCompleted);
    ASSERT_TRUE(clones[1].errorMessage);
    EXPECT_NE(clones[1].errorMessage->find(strerror(ENOSPC)), std::string::npos);
}

// A finished record's end is its last change: one reading of the clock.
TEST_F(ClonesTest, AFinishedCloneEndsWhenItsRecordLastChanged) {
    const fs::path bundle = putVM(source_);
    platform::writeFileAtomically(bundle / "disk.img", std::string(4 * kMiB, 'd'));
    // Each reading is a second later than the last, so a record that read the clock once for its
    // end and again for its last change would differ by at least a second and fail the comparison
    // below.
    const SteppingClock clock;
    handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt);
    // Set only after the first clone has succeeded, so one test yields both endings: entry 1
    // completed and entry 3 failed.
    platform::file_copy_testing::failCopiesAfterBytes(kMiB);
    EXPECT_FALSE(errorOf([&] { handleCloneVM(context_, "Dev Box", "Copy", std::nullopt, false, std::nullopt); }).empty());
    const auto clones = recordsOf(DurableOperationKind::clone);
    ASSERT_EQ(clones.size(), 4u);
    for (const auto& clone : {clones[1], clones[3]}) {
        ASSERT_TRUE(clone.completedAt);
        EXPECT_EQ(*clone.completedAt, clone.updatedAt) << static_cast<int>(clone.state);
        EXPECT_GT(clone.updatedAt, clone.createdAt);
    }
    EXPECT_EQ(clones[1].state, DurableOperationState::completed);
    EXPECT_EQ(clones[3].state, DurableOperationState::failed);
    // The history holds the same times.
    const std::string history = platform::readFile(OperationStore::historyPath());
    for (const auto& clone : {clones[1], clones[3]})
        EXPECT_NE(history.find("\"completedAt\":\"" + formatISO8601Fractional(clone.updatedAt) + "\""),
                  std::string::npos)
            << history;
}

TEST_F(ClonesTest, AnEmptyNameIsCopied) {
    putVM(source_, {"disk.img"});
    // An empty name is accepted, not replaced by the source's. The bundle takes whatever file name
    // the configuration derives from an empty name, and the stored name stays empty.
    const auto copy = handleCloneVM(context_, "Dev Box", "", std::nullopt, false, std::nullopt);
    VMConfig unnamed = configNamed("");
    EXPECT_EQ(fs::path(*copy.bundlePath), root_ / unnamed.bundleName());
    EXPECT_EQ(configAt(*copy.bundlePath).name, "");
}

// ----- Linked clones ------------------------------------------------------------------

TEST_F(ClonesTest, AForkOfASingleFileDiskSealsItAndGivesBothAnOverlay) {
    const fs::path bundle = putASIFVM(source_);
    for (const char* file : {"efi-vars.bin", "aux.bin", "machineId.bin", ".hidden"}) std::ofstream(bundle / file) << "x";
    editDocument(bundle, [](Json& document) { document["futureKey"] = 1; });
    // Taken before the fork so that it can be compared with the seal the fork records. Equal size
    // and modification time show that the disk was frozen where it is, neither rewritten nor
    // touched.
    const auto seal = LayerSeal::initFromFile(bundle / "disk.asif");

    // A location that isn't a valid id is no error: the clone lands in the library's root, beside
    // its source.
    const auto reply = handleLinkedCloneVM(context_, "Dev Box", "Fork", "not-a-uuid");
    EXPECT_EQ(reply.state, "linkedCloned");
    EXPECT_FALSE(reply.warnings);
    const fs::path clone = *reply.bundlePath;
    EXPECT_EQ(clone, root_ / "Fork.corvane");

    const VMConfig source = configAt(bundle);
    ASSERT_TRUE(source.bootDiskLayers);
    const DiskLayerStack& sourceStack = *source.bootDiskLayers;
    ASSERT_EQ(sourceStack.bases.size(), 1u);
    // The source names itself as the owner of its base and as its own parent. Its former disk is
    // now a shared layer like one borrowed from another VM, and both stacks can list identical
    // bases.
    EXPECT_EQ(sourceStack.bases[0].vmID, source_.id);
    EXPECT_EQ(sourceStack.bases[0].fileName, "disk.asif");
    ASSERT_TRUE(sourceStack.bases[0].seal);
    EXPECT_EQ(sourceStack.bases[0].seal->bytes, seal->bytes);
    EXPECT_EQ(sourceStack.bases[0].seal->modified, seal->modified);
    EXPECT_EQ(sourceStack.parentVMID, source_.id);
    // Marks the source's new overlay as still empty, which lets the next fork reuse the same
    // bases. The clone's stack doesn't carry the mark.
    EXPECT_EQ(sourceStack.overlayUntouched, true);
    EXPECT_TRUE(fs::exists(bundle / sourceStack.overlayFileName));
    EXPECT_EQ(documentAt(bundle)["futureKey"], 1);

    const VMConfig made = configAt(clone);
    ASSERT_TRUE(made.bootDiskLayers);
    EXPECT_EQ(made.bootDiskLayers->bases, sourceStack.bases);
    EXPECT_EQ(made.bootDiskLayers->parentVMID, source_.id);
    EXPECT_FALSE(made.bootDiskLayers->overlayUntouched);
    EXPECT_NE(made.bootDiskLayers->overlayFileName, sourceStack.overlayFileName);
    EXPECT_FALSE(made.isTemplate);
    EXPECT_EQ(made.name, "Fork");
    // A linked clone takes fewer files than a full one: the firmware variables and "aux.bin" come
    // along, but ".hidden" stays behind, as does the machine identity. There is no disk.asif
    // either, since the base is read from the source's bundle.
    EXPECT_EQ(filesIn(clone), (std::set<std::string>{"config.json", "efi-vars.bin", "aux.bin",
                                                     made.bootDiskLayers->overlayFileName}));
    // The clone reads the source's data through its overlay.
    auto stack = platform::DiskImageStack::open({bundle / "disk.asif", clone / made.bootDiskLayers->overlayFileName},
                                                false);
    // Eleven bytes, the length of "source data". The layers were opened base first and overlay
    // last, and the overlay is empty, so the bytes must come from the source's disk.
    std::string read(11, '\0');
    stack.read(kMiB, {reinterpret_cast<std::uint8_t*>(read.data()), read.size()});
    EXPECT_EQ(read, "source data");

    const auto forks = recordsOf(DurableOperationKind::linkedClone);
    // A fork files a single entry that is already completed, with no running one before it,
    // because no disk data is copied.
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_EQ(forks[0].title, "Linked clone \"Fork\"");
    EXPECT_EQ(forks[0].detail, "Forked from \"Dev Box\" · chain depth 1");
    EXPECT_EQ(forks[0].state, DurableOperationState::completed);
    EXPECT_TRUE(forks[0].isInstantaneous);
    EXPECT_EQ(forks[0].vmID, source_.id.string());
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Linked clone " + *reply.vmID + " forked from " + source_.id.string() + " (chain depth 1)."),
              lines.end());

    // A second fork before the source runs leaves it byte for byte.
    const std::string before = platform::readFile(bundle / "config.json");
    const auto second = handleLinkedCloneVM(context_, "Dev Box", "Fork", std::nullopt);
    EXPECT_EQ(fs::path(*second.bundlePath), root_ / "Fork-2.corvane");
    // While the overlay is marked untouched it holds nothing a clone would miss. The second fork
    // therefore shares the existing bases, and the source's config.json isn't written at all.
    // Adding the empty overlay as a base would only make the chain deeper.
    EXPECT_EQ(platform::readFile(bundle / "config.json"), before);
    EXPECT_EQ(configAt(*second.bundlePath).bootDiskLayers->bases, sourceStack.bases);
    EXPECT_EQ(configAt(*second.bundlePath).name, "Fork");

    // Once the source has run, its overlay becomes the second base.
    editDocument(bundle, [](Json& document) { document["bootDiskLayers"].erase("overlayUntouched"); });
    const auto third = handleLinkedCloneVM(context_, "Dev Box", "Deep", std::nullopt);
    const auto deep = configAt(*third.bundlePath).bootDiskLayers;
    // Bases run from the oldest up: disk.asif first, then the overlay the source wrote to after
    // the first fork. The source moves on to a fresh overlay with a new name, because the old one
    // is now read by "Deep".
    ASSERT_EQ(deep->bases.size(), 2u);
    EXPECT_EQ(deep->bases[1].fileName, sourceStack.overlayFileName);
    EXPECT_EQ(deep->bases[1].vmID, source_.id);
    const auto moved = configAt(bundle).bootDiskLayers;
    EXPECT_EQ(moved->bases, deep->bases);
    EXPECT_NE(moved->overlayFileName, sourceStack.overlayFileName);
    EXPECT_EQ(moved->overlayUntouched, true);
    EXPECT_EQ(recordsOf(DurableOperationKind::linkedClone).back().detail, "Forked from \"Dev Box\" · chain depth 2");

    // A fork of a clone reads the first VM's disk and the clone's former overlay.
    const auto grandchild = handleLinkedCloneVM(context_, *reply.vmID, "Grandchild", std::nullopt);
    const auto chain = configAt(*grandchild.bundlePath).bootDiskLayers;
    // The two bases belong to different VMs, so each layer is found by owner and file name
    // together. The parent, in contrast, is the VM that was forked last, not the one that owns the
    // lowest disk.
    ASSERT_EQ(chain->bases.size(), 2u);
    EXPECT_EQ(chain->bases[0].vmID, source_.id);
    EXPECT_EQ(chain->bases[0].fileName, "disk.asif");
    EXPECT_EQ(chain->bases[1].vmID->string(), *reply.vmID);
    EXPECT_EQ(chain->bases[1].fileName, made.bootDiskLayers->overlayFileName);
    EXPECT_EQ(chain->parentVMID.string(), *reply.vmID);
}

TEST_F(ClonesTest, RefusalsOfAForkInOrder) {
    source_.diskFormat = DiskFormat::raw;
    const fs::path bundle = putVM(source_, {"disk.img", "state.vzsave"});
    // The disk format, the running state and the saved session all stand in the way at once, and
    // are cleared one at a time. Each message therefore shows which check comes first, not merely
    // that the check exists.
    running_.insert(source_.id.string());
    EXPECT_EQ(errorOf([&] { handleLinkedCloneVM(context_, "Dev Box", "F", std::nullopt); }),
              "\"Dev Box\": Linked clones need an ASIF boot disk. Convert this VM's disk in Settings → Storage first.");
    // Only the document changes and the file is still "disk.img". That is enough because the
    // running and session checks come before the disk is opened.
    editDocument(bundle, [](Json& document) { document["diskFormat"] = "asif"; });
    EXPECT_EQ(errorOf([&] { handleLinkedCloneVM(context_, "Dev Box", "F", std::nullopt); }),
              "Stop \"Dev Box\" before making a linked clone of it.");
    running_.clear();
    EXPECT_EQ(errorOf([&] { handleLinkedCloneVM(context_, "Dev Box", "F", std::nullopt); }),
              "\"Dev Box\" has a suspended session. Resume and shut it down, or discard the saved state, before "
              "making a linked clone.");
    EXPECT_EQ(filesIn(root_), (std::set<std::string>{source_.bundleName()}));
}

TEST_F(ClonesTest, ATemplatesForkIsAVMBesideIt) {
    source_.isTemplate = true;
    source_.diskFormat = DiskFormat::asif;
    const fs::path bundle = putVM(source_, {}, root_ / "Templates");
    DiskImageService::createImage(bundle / "disk.asif", 8 * kMiB, DiskFormat::asif);
    // A well-formed id that matches no location also falls back to the root. The clone of a
    // template is a VM, so it doesn't go into "Templates" with its source.
    const auto reply = handleLinkedCloneVM(context_, "Dev Box", "From template", UUID::random().string());
    EXPECT_EQ(fs::path(*reply.bundlePath), root_ / "From-template.corvane");
    EXPECT_FALSE(configAt(*reply.bundlePath).isTemplate);
    EXPECT_TRUE(configAt(bundle).isTemplate);
}

// Each disk-image step of a fork failing in turn, until one fork gets
// through: every failed one leaves the source as before and no clone.
TEST_F(ClonesTest, AFailedOverlayLeavesTheSourceAsBefore) {
    const fs::path bundle = putASIFVM(source_);
    const std::string before = platform::readFile(bundle / "config.json");
    unsigned failures = 0;
    // Each round lets `skip` steps through and fails the next one. The bound keeps a fork that
    // can't succeed from looping for ever; in that case the last check finds no completed record
    // and fails.
    for (unsigned skip = 0; skip < 20; ++skip) {
        SCOPED_TRACE(skip);
        platform::diskimage_testing::injectResourceExhaustion(skip);
        const std::string error = errorOf([&] { handleLinkedCloneVM(context_, "Dev Box", "F", std::nullopt); });
        // Cleared before anything else happens, whether the fork failed or not, so an unused
        // failure can't hit a later disk operation.
        platform::diskimage_testing::clearInjectedFailure();
        if (error.empty()) break;
        ++failures;
        EXPECT_EQ(platform::readFile(bundle / "config.json"), before);
        // Both overlays may already exist when the second one's step fails, so this also covers
        // removal of the source's own new overlay. The unchanged config.json shows that the source
        // still writes to disk.asif.
        EXPECT_EQ(filesIn(bundle), (std::set<std::string>{"config.json", "disk.asif"}));
        EXPECT_EQ(filesIn(root_), (std::set<std::string>{source_.bundleName()}));
        EXPECT_TRUE(recordsOf(DurableOperationKind::linkedClone).empty());
    }
    EXPECT_GE(failures, 2u);  // the source's overlay and the clone's
    EXPECT_EQ(recordsOf(DurableOperationKind::linkedClone).size(), 1u);
}

// ----- Flattening ---------------------------------------------------------------------

class FlattenTest : public ClonesTest {
protected:
    FlattenTest() {
        sourceBundle_ = putASIFVM(source_);
        const auto fork = handleLinkedCloneVM(context_, "Dev Box", "Clone", std::nullopt);
        cloneBundle_ = *fork.bundlePath;
        cloneID_ = *fork.vmID;
        const auto stack = configAt(cloneBundle_).bootDiskLayers;
        cloneOverlay_ = stack->overlayFileName;
        // Writes go to the last layer, so "clone data" ends up in the clone's overlay while the
        // base keeps "source data". A flatten that copied just one layer would lose one of the
        // two.
        auto layers = platform::DiskImageStack::open({sourceBundle_ / "disk.asif", cloneBundle_ / cloneOverlay_}, true);
        layers.write(3 * kMiB, bytesOf("clone data"));
        // The flatten opens the files afresh, so the overlay's data has to be written out before
        // this handle goes.
        layers.flush();
    }

    // Reads the first 4 MiB, which takes in the source's data at 1 MiB and the clone's at 3 MiB as
    // well as the empty ranges between them. Disks compared this way must be at least that large.
    std::string contentOf(const std::vector<fs::path>& layers) {
        auto stack = platform::DiskImageStack::open(layers, true);
        std::string bytes(4 * kMiB, '\0');
        stack.read(0, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
        return bytes;
    }

    fs::path sourceBundle_;
    fs::path cloneBundle_;
    std::string cloneID_;
    std::string cloneOverlay_;
};

TEST_F(FlattenTest, AClonesChainBecomesItsOwnDisk) {
    // Read before the flatten, which removes the overlay it comes from.
    const std::string expected = contentOf({sourceBundle_ / "disk.asif", cloneBundle_ / cloneOverlay_});
    const std::string sourceBefore = platform::readFile(sourceBundle_ / "config.json");
    const auto updates = std::make_shared<OperationUpdates>(operations_);
    const auto reply = handleFlattenDisk(context_, "Clone", updates);
    EXPECT_EQ(reply.state, "flattened");
    EXPECT_EQ(reply.vmID, cloneID_);
    const Json document = documentAt(cloneBundle_);
    EXPECT_FALSE(document.contains("bootDiskLayers"));
    EXPECT_EQ(document["diskFormat"], "asif");
    EXPECT_EQ(document["diskSizeGB"], 0);  // 8 MiB
    EXPECT_EQ(filesIn(cloneBundle_), (std::set<std::string>{"config.json", "disk.asif"}));
    EXPECT_EQ(contentOf({cloneBundle_ / "disk.asif"}), expected);
    // Flattening a clone must not alter the VM it reads from, even though that VM's disk is now
    // read by one clone fewer.
    EXPECT_EQ(platform::readFile(sourceBundle_ / "config.json"), sourceBefore);

    const auto flattens = recordsOf(DurableOperationKind::diskFlatten);
    // At least two, because progress entries may come between the first and the last. Only the two
    // ends have fixed contents.
    ASSERT_GE(flattens.size(), 2u);
    EXPECT_EQ(flattens.front().state, DurableOperationState::running);
    EXPECT_EQ(flattens.front().title, "Flatten \"Clone\"");
    EXPECT_EQ(flattens.front().detail, "2 layers");
    EXPECT_EQ(flattens.front().fractionCompleted, 0.0);
    EXPECT_EQ(flattens.back().state, DurableOperationState::completed);
    EXPECT_EQ(flattens.back().detail, "2 layers");
    EXPECT_EQ(flattens.back().fractionCompleted, 1.0);
    // A finished flatten files a second, instantaneous entry of another kind next to its progress
    // record, and that one states how much data was written.
    const auto changes = recordsOf(DurableOperationKind::storageChange);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].title, "Flattened the disk of \"Clone\"");
    EXPECT_EQ(changes[0].detail, "2 MiB of data in one file");  // the chunks at 1 and 3 MiB
    EXPECT_TRUE(changes[0].isInstantaneous);
}

TEST_F(FlattenTest, AFinishedFlattenEndsWhenItsRecordLastChanged) {
    const SteppingClock clock;
    handleFlattenDisk(context_, "Clone", nullptr);
    const auto flattens = recordsOf(DurableOperationKind::diskFlatten);
    ASSERT_GE(flattens.size(), 2u);
    const DurableOperationRecord& done = flattens.back();
    EXPECT_EQ(done.state, DurableOperationState::completed);
    ASSERT_TRUE(done.completedAt);
    EXPECT_EQ(*done.completedAt, done.updatedAt);
}

// The work and the entry follow the data, not the disk's size, and the size
// counts whole GiB only.
TEST_F(ClonesTest, AFlattenOfA64GiBStackCountsTheDataItWrote) {
    // Sizes round down to whole GiB: 64 GiB gives 64, while 4096 bytes less gives 63.
    const struct {
        std::uint64_t bytes;
        int sizeGB;
    } cases[] = {{64ull << 30, 64}, {(64ull << 30) - 4096, 63}};
    int round = 0;
    for (const auto& size : cases) {
        SCOPED_TRACE(size.bytes);
        VMConfig source = configNamed("Source " + std::to_string(++round));
        source.diskFormat = DiskFormat::asif;
        const fs::path bundle = putVM(source);
        DiskImageService::createImage(bundle / "disk.asif", size.bytes, DiskFormat::asif);
        {
            auto disk = platform::DiskImage::open(bundle / "disk.asif", platform::DiskImageAccess::readWrite);
            // Three separate pieces of 1 MiB, the last starting at 63 GiB so that it fits the
            // smaller disk too. The entry must therefore say 3 MiB, and a copy that walked through
            // the holes would show in the allocated size.
            for (std::uint64_t at : {0ull, 20ull << 30, 63ull << 30}) disk->write(at, bytesOf(std::string(kMiB, 'b')));
        }
        const std::string clone = "Big " + std::to_string(round);
        const auto fork = handleLinkedCloneVM(context_, source.name, clone, std::nullopt);
        handleFlattenDisk(context_, clone, nullptr);
        EXPECT_EQ(documentAt(*fork.bundlePath)["diskSizeGB"], size.sizeGB);
        EXPECT_EQ(recordsOf(DurableOperationKind::storageChange).back().detail, "3 MiB of data in one file");
        EXPECT_LT(platform::allocatedSize(fs::path(*fork.bundlePath) / "disk.asif"), 16 * kMiB);
    }
}

TEST_F(FlattenTest, Refusals) {
    // The clone made by the fixture reads this VM's disk.asif, so replacing the file would change
    // the clone's data underneath it.
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Dev Box", nullptr); }),
              "VMs made from \"Dev Box\" read its disk.asif. Flatten or delete them first.");
    VMConfig flat = configNamed("Flat");
    putASIFVM(flat);
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Flat", nullptr); }),
              "\"Flat\" already has a single-file disk.");
    // From here on each obstacle is removed before the next one is set up, so every message is
    // caused by one condition alone. This shows that the checks exist but not their order.
    running_.insert(cloneID_);
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Clone", nullptr); }),
              "Flattening the disk needs \"Clone\" to be shut down first.");
    running_.clear();
    installing_.insert(cloneID_);
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Clone", nullptr); }),
              "Flattening the disk has to wait until macOS finishes installing on \"Clone\".");
    installing_.clear();
    std::ofstream(cloneBundle_ / "state.vzsave") << "x";
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Clone", nullptr); }),
              "\"Clone\" has a suspended session. Resume and shut it down, or discard the saved state, first.");
    fs::remove(cloneBundle_ / "state.vzsave");
    fs::create_directories(cloneBundle_ / "snapshots" / "11111111-2222-3333-4444-555555555555");
    // The folder's name and the "id" inside must agree with each other, and "vmID" with the clone,
    // for this to describe a snapshot of that VM.
    const Json meta = {{"id", "11111111-2222-3333-4444-555555555555"},
                       {"vmID", cloneID_},
                       {"name", "before the fork"},
                       {"notes", ""},
                       {"createdAt", "2026-05-03T10:20:30.125Z"},
                       {"includesMemoryState", false},
                       {"sizeBytes", 1024}};
    platform::writeFileAtomically(cloneBundle_ / "snapshots" / "11111111-2222-3333-4444-555555555555" / "meta.json",
                                  writeJSON(meta));
    EXPECT_EQ(errorOf([&] { handleFlattenDisk(context_, "Clone", nullptr); }),
              "\"Clone\" has snapshots, which are tied to its layered disk. Delete them before flattening.");
    EXPECT_TRUE(recordsOf(DurableOperationKind::diskFlatten).empty());
}

// B forked from A, then B forked into C: C reads B's former overlay.
TEST_F(FlattenTest, AMiddleCloneKeepsTheLayerItsCloneReads) {
    editDocument(cloneBundle_, [](Json& document) { document["bootDiskLayers"].erase("overlayUntouched"); });
    const auto grandchild = handleLinkedCloneVM(context_, "Clone", "C", std::nullopt);
    // Has to be read before the flatten, which drops the layers from config.json and with them the
    // only mention of this file.
    const auto newOverlay = configAt(cloneBundle_).bootDiskLayers->overlayFileName;
    handleFlattenDisk(context_, "Clone", nullptr);
    // The clone's stack had two overlays of its own. The newer one is read by nobody else and
    // goes, while the older one is a base of "C" and must stay in this bundle even though its
    // owner no longer names it.
    EXPECT_EQ(filesIn(cloneBundle_), (std::set<std::string>{"config.json", "disk.asif", cloneOverlay_}));
    EXPECT_FALSE(fs::exists(cloneBundle_ / newOverlay));
    EXPECT_FALSE(configAt(cloneBundle_).bootDiskLayers);
    EXPECT_EQ(configAt(*grandchild.bundlePath).bootDiskLayers->bases[1].fileName, cloneOverlay_);

    // The start-up repairs keep it while C reads it, and collect it once C is gone.
    repairInterruptedDiskWork(context_, Date::now());
    EXPECT_TRUE(fs::exists(cloneBundle_ / cloneOverlay_));
    fs::remove_all(*grandchild.bundlePath);
    // With "C" gone no stack names the old overlay, so it counts as a leftover. Passing the
    // current time matters: the file was made moments ago, and an earlier `startedAt` could
    // protect it.
    repairInterruptedDiskWork(context_, Date::now());
    EXPECT_FALSE(fs::exists(cloneBundle_ / cloneOverlay_));
    EXPECT_TRUE(fs::exists(cloneBundle_ / "disk.asif"));
}

// A flatten of a VM that owns disk.asif, whose configuration change fails:
// the previous disk.asif is back, no backup is left, and the record failed.
TEST_F(FlattenTest, AFailedEditPutsTheOldDiskBack) {
    // The source, with the clone gone, is a layered VM owning disk.asif.
    fs::remove_all(cloneBundle_);
    // Without the clone nothing else reads this disk, so the flatten is allowed. The new disk then
    // has to take the place of an existing disk.asif, which is the case where the old one must be
    // set aside and brought back on failure.
    const std::string diskBefore = platform::readFile(sourceBundle_ / "disk.asif");
    const auto updates = std::make_shared<OperationUpdates>(operations_);
    // Breaks config.json from inside the flatten, at the record that announces the copy, when the
    // refusals have already passed. An array is valid JSON but no configuration, so the later edit
    // fails. The callback also stores the records itself, under the lock, for `recordsOf` to read.
    operations_.setOnChange([this](const DurableOperationRecord& record) {
        if (record.detail == "Copying the disk")
            platform::writeFileAtomically(sourceBundle_ / "config.json", "[]");
        std::lock_guard guard(logLock_);
        records_.push_back(record);
    });
    EXPECT_FALSE(errorOf([&] { handleFlattenDisk(context_, "Dev Box", updates); }).empty());
    EXPECT_EQ(platform::readFile(sourceBundle_ / "disk.asif"), diskBefore);
    for (const auto& file : filesIn(sourceBundle_)) {
        // The backup and the flatten's temporary disks have names that start with a dot, so this
        // rules them out without listing each name.
        EXPECT_FALSE(file.starts_with(".")) << file;
    }
    const auto flattens = recordsOf(DurableOperationKind::diskFlatten);
    ASSERT_FALSE(flattens.empty());
    EXPECT_EQ(flattens.back().state, DurableOperationState::failed);
    EXPECT_EQ(flattens.back().detail, "Failed");
    // The entry about the changed storage belongs to a finished flatten only, so a failure after
    // the copy must not leave one.
    EXPECT_TRUE(recordsOf(DurableOperationKind::storageChange).empty());
}

// ----- Start-up repairs -----------------------------------------------------------------

TEST_F(FlattenTest, StartUpRepairsOfCutForksAndFlattens) {
    // A cut flatten of the source: the flattened disk in place, the old one
    // set aside, layers still named; and the writers' temporary files.
    editDocument(cloneBundle_, [](Json&) {});
    const std::string diskBefore = platform::readFile(sourceBundle_ / "disk.asif");
    std::ofstream(sourceBundle_ / ".disk-before-flatten.asif") << diskBefore;
    // Overwrites the disk in place, which gives the state between swapping the files and updating
    // config.json. The layers still named there are what tells the repair to prefer the backup.
    std::ofstream(sourceBundle_ / "disk.asif") << "flattened";
    // The source's stack still names disk.asif as a base: it goes back.
    std::ofstream(sourceBundle_ / ".flat-ABCDEF12.asif") << "x";
    std::ofstream(sourceBundle_ / ".flattening-abcdef12.asif") << "x";
    // A cut fork's overlay, named by nobody; a cut flatten's disk.asif in the
    // clone, whose stack reads the source's disk.
    std::ofstream(sourceBundle_ / "overlay-deadbeef.asif") << "x";
    // The clone's stack does name a "disk.asif", but the one owned by "Dev Box". The repair has to
    // compare owners as well as file names, or it would keep this leftover.
    std::ofstream(cloneBundle_ / "disk.asif") << "flattened";
    // A flattened VM whose configuration already changed keeps no backup.
    VMConfig flat = configNamed("Flat");
    const fs::path flatBundle = putASIFVM(flat);
    // The opposite case: config.json names no layers, so the flatten had finished and the new
    // disk.asif is the valid one. Restoring the backup here would bring back an outdated disk.
    std::ofstream(flatBundle / ".disk-before-flatten.asif") << "old";

    repairInterruptedDiskWork(context_, Date::now());
    EXPECT_EQ(platform::readFile(sourceBundle_ / "disk.asif"), diskBefore);
    const auto sourceStack = configAt(sourceBundle_).bootDiskLayers;
    // Three files remain: the disk restored from its backup, the overlay the stack names, and the
    // configuration. The stray overlay goes although its name has the usual form, since being
    // named by a stack is what counts.
    EXPECT_EQ(filesIn(sourceBundle_), (std::set<std::string>{"config.json", "disk.asif", sourceStack->overlayFileName}));
    EXPECT_EQ(filesIn(cloneBundle_), (std::set<std::string>{"config.json", cloneOverlay_}));
    EXPECT_EQ(filesIn(flatBundle), (std::set<std::string>{"config.json", "disk.asif"}));
}

// The repairs run beside the first requests of a new run: what a fork or
// flatten of this run has written or set aside is not a leftover.
TEST_F(FlattenTest, StartUpRepairsLeaveWhatThisRunBeganAlone) {
    editDocument(cloneBundle_, [](Json&) {});
    // One second back, so the files written below count as newer than the start of this run.
    const Date startedAt = Date::fromSecondsSince1970(Date::now().secondsSince1970() - 1);
    const std::string diskBefore = platform::readFile(sourceBundle_ / "disk.asif");
    // A flatten of this run, its old disk set aside (a rename keeps the
    // file's modification time, so the disk looks as old as it is).
    fs::rename(sourceBundle_ / "disk.asif", sourceBundle_ / ".disk-before-flatten.asif");
    std::ofstream(sourceBundle_ / "disk.asif") << "flattened";
    std::ofstream(sourceBundle_ / ".flattening-abcdef12.asif") << "x";
    std::ofstream(sourceBundle_ / ".flat-ABCDEF12.asif") << "x";
    std::ofstream(sourceBundle_ / "overlay-deadbeef.asif") << "x";
    // Compared as a whole after the repair, so neither a removal nor a restored backup goes
    // unnoticed.
    const auto before = filesIn(sourceBundle_);

    repairInterruptedDiskWork(context_, startedAt);
    EXPECT_EQ(filesIn(sourceBundle_), before);
    // The layers are still named in config.json, which would normally bring the backup back. Doing
    // so here would undo a flatten that is still going on.
    EXPECT_EQ(platform::readFile(sourceBundle_ / "disk.asif"), "flattened");
    EXPECT_EQ(platform::readFile(sourceBundle_ / ".disk-before-flatten.asif"), diskBefore);

    // The same files, once this run is over, are the leftovers of a cut flatten.
    repairInterruptedDiskWork(context_, Date::now());
    // Nothing changed but the start time passed in. With a start later than the files, the same
    // state is read as a cut flatten and the old disk returns.
    EXPECT_EQ(platform::readFile(sourceBundle_ / "disk.asif"), diskBefore);
    EXPECT_EQ(filesIn(sourceBundle_),
              (std::set<std::string>{"config.json", "disk.asif", configAt(sourceBundle_).bootDiskLayers->overlayFileName}));
}

TEST_F(FlattenTest, AVMThatLendsLayersWaitsForEveryLocation) {
    // Copies the current function first. The replacement calls that copy; if it called
    // `context_.roots` it would call itself without end.
    const auto roots = context_.roots;
    context_.roots = [roots, this] {
        auto all = roots();
        all.push_back(home_.home() / "Missing volume");
        return all;
    };
    // Whether other VMs read this disk can't be known while a location is missing, since a clone
    // might live there. The flatten therefore waits instead of assuming that there are no readers.
    const std::string refusal = errorOf([&] { handleFlattenDisk(context_, "Dev Box", nullptr); });
    // Only the beginning and the end are compared, as the part between them gives the reason,
    // which depends on the location.
    EXPECT_TRUE(refusal.starts_with("Flattening \"Dev Box\" has to wait: ")) << refusal;
    EXPECT_TRUE(refusal.ends_with(". Connect the storage (or remove it in Settings → Storage) and try again."))
        << refusal;
    EXPECT_TRUE(recordsOf(DurableOperationKind::diskFlatten).empty());
}

TEST_F(FlattenTest, StartUpRepairsWaitForEveryLocation) {
    // A file the repair would collect if it could read every location, as the tests above show.
    // With one location missing, a stack stored there might still name it.
    std::ofstream(sourceBundle_ / "overlay-deadbeef.asif") << "x";
    const auto roots = context_.roots;
    context_.roots = [roots, this] {
        auto all = roots();
        all.push_back(home_.home() / "Missing volume");
        return all;
    };
    repairInterruptedDiskWork(context_, Date::now());
    // The repair returns without throwing and leaves the file for a later start, when all
    // locations can be read.
    EXPECT_TRUE(fs::exists(sourceBundle_ / "overlay-deadbeef.asif"));
}

}  // namespace
}  // namespace corvane::service
