/*
 * Runs the four disk handlers against real bundles in a temporary library and checks replies,
 * error texts, images, config.json and filed records. DisksTest supplies a stopped VM with an ASIF
 * boot disk; ConvertTest builds on it with a raw one and its own diskutil setting. Many tests walk
 * one VM through a list of cases in order, so a later case can depend on what an earlier one left
 * behind. Overrides for the Trash, the volume capacity and diskutil outlive a single test and are
 * cleared in the destructor.
 */
#include "service/library/disks.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "models/disks/disk_image_service.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/volume_capacity.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

constexpr std::uint64_t kGiB = 1ull << 30;

// Makes an empty file and stretches it to the wanted length, which reads as zeros. Where the file
// system supports sparse files, even a 100 GiB image takes up next to no space.
void makeRawFile(const fs::path& file, std::uint64_t size) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
}

// Asks the image for the size of the disk it holds. The length of the file won't do, because an
// ASIF file is far smaller than its disk until data is written.
std::uint64_t imageSize(const fs::path& file) {
    return platform::DiskImage::open(file, platform::DiskImageAccess::readOnly)->size();
}

// Backdates a file so that the sweep of old conversions can be tested without waiting.
void setModificationTime(const fs::path& file, double secondsAgo) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    const time_t then = now.tv_sec - static_cast<time_t>(secondsAgo);
    // utimes takes the access time first and the modification time second; the sweep looks at the
    // second.
    const struct timeval times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

class DisksTest : public LibraryTest {
protected:
    // These overrides are global to the process. Without the reset, a test that ends early on a
    // failed ASSERT would pass its settings on to the next one.
    ~DisksTest() override {
        platform::trash_testing::setTrashFailure(std::nullopt);
        platform::volume_testing::setCapacityOverride(std::nullopt);
        platform::setToolOverride("/usr/sbin/diskutil", {});
    }

    // A stopped Linux VM with an ASIF boot disk.
    fs::path putStoppedVM(VMConfig& config) {
        // Set before putVM so that config.json records it too. The caller's config is changed as
        // well, as it is passed by reference.
        config.diskFormat = DiskFormat::asif;
        const fs::path bundle = putVM(config);
        DiskImageService::createImage(bundle / "disk.asif", config.diskSizeGB * kGiB, DiskFormat::asif);
        return bundle;
    }

    // Follows the freedesktop layout below the fixture's home folder, so the user's own Trash
    // isn't involved.
    fs::path trashFolder() const { return home_.home() / ".local/share/Trash/files"; }

    // Not in the library until a test puts it there, which leaves time to adjust its fields first.
    VMConfig vm_ = configNamed("Disks");
};

// ----- addDisk and removeDisk ----------------------------------------------------------

TEST_F(DisksTest, AddDiskChecksTheSizeBeforeItLooksForTheVM) {
    // No VM exists yet, so getting the size error, and not one about the VM, proves which check
    // runs first. 0 and 16385 lie just outside the range.
    for (const std::uint64_t size : {0ull, 16385ull})
        EXPECT_EQ(errorOf([&] { handleAddDisk(context_, "no such VM", size, "asif"); }), "A disk can be 1 to 16384 GB.");
    putStoppedVM(vm_);
    const auto reply = handleAddDisk(context_, "Disks", 16384, "asif");
    // The upper limit itself is accepted: 16384 * 2^30 = 2^44 = 17,592,186,044,416 bytes.
    EXPECT_EQ(imageSize(root_ / "Disks.corvane" / *reply.fileName), 17'592'186'044'416ull);
}

// Whatever format is asked for, the result is the same ASIF entry; the one difference is a log
// line for "raw".
TEST_F(DisksTest, AddedDisksAreASIFEntriesOfExactlyFourKeysInTheOrderAdded) {
    const fs::path bundle = putStoppedVM(vm_);
    const struct {
        const char* format;
        bool logged;
    } cases[] = {{"raw", true}, {"", false}, {"asif", false}};
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        const auto before = logLines().size();
        const auto reply = handleAddDisk(context_, "Disks", 2, c.format);
        EXPECT_EQ(reply.state, "diskAdded");
        EXPECT_EQ(reply.fileName, "disk-" + *reply.diskID + ".asif");
        // Parsing and printing the id again must give the same text, which shows that it is a UUID
        // in the standard spelling.
        EXPECT_EQ(*reply.diskID, UUID::parse(*reply.diskID)->string());
        EXPECT_EQ(imageSize(bundle / *reply.fileName), 2 * kGiB);
        // Compares the growth of the log, not its length, because the cases share one log.
        EXPECT_EQ(logLines().size() - before, c.logged ? 1u : 0u) << c.format;
        ids.push_back(*reply.diskID);
    }
    EXPECT_EQ(logLines().front(), "addDisk: ignoring requested format 'raw'; new disks are ASIF.");
    const Json disks = documentAt(bundle)["additionalDisks"];
    ASSERT_EQ(disks.size(), 3u);
    for (std::size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i]["id"], ids[i]);
        std::vector<std::string> keys;
        for (const auto& [key, value] : disks[i].items()) keys.push_back(key);
        // Compares the whole list of keys, so an extra key in the entry fails the test just as a
        // missing one does.
        EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "format", "id", "sizeGB"}));
        EXPECT_EQ(disks[i]["format"], "asif");
        EXPECT_EQ(disks[i]["sizeGB"], 2);
    }
}

// All three obstacles hold in the first case and one is lifted at a time, so the message shows
// which check comes first.
TEST_F(DisksTest, DiskRequestsAreRefusedWhileRunningInstallingOrSuspendedInThatOrder) {
    const fs::path bundle = putStoppedVM(vm_);
    // An empty file is enough: its presence in the bundle marks the session as saved. It stays for
    // all the cases.
    std::ofstream(bundle / "state.vzsave") << "";
    const std::string id = vm_.id.string();
    const struct {
        bool running, installing;
        const char* addError;
        const char* removeError;
    } cases[] = {
        {true, true, "Adding a disk needs \"Disks\" to be shut down first.",
         "Removing a disk needs \"Disks\" to be shut down first."},
        {false, true, "Adding a disk has to wait until macOS finishes installing on \"Disks\".",
         "Removing a disk has to wait until macOS finishes installing on \"Disks\"."},
        {false, false,
         "\"Disks\" has a suspended session. Resume and shut it down, or discard the saved state, before adding a "
         "disk.",
         "\"Disks\" has a suspended session. Resume and shut it down, or discard the saved state, before removing "
         "a disk."},
    };
    const std::string before = platform::readFile(bundle / "config.json");
    for (const auto& c : cases) {
        running_.clear();
        installing_.clear();
        if (c.running) running_.insert(id);
        if (c.installing) installing_.insert(id);
        EXPECT_EQ(errorOf([&] { handleAddDisk(context_, id, 1, "asif"); }), c.addError);
        // "X" is no disk of this VM, yet the refusal is about the VM's state, so these checks come
        // before the entry is looked up.
        EXPECT_EQ(errorOf([&] { handleRemoveDisk(context_, id, "X"); }), c.removeError);
    }
    // Compares the raw text, so even a rewrite with equal contents but different formatting would
    // show.
    EXPECT_EQ(platform::readFile(bundle / "config.json"), before);
}

// Covers the four ways a removal can end for the file: moved to the Trash, deleted, already
// missing, or left alone because its name leads out of the bundle.
TEST_F(DisksTest, RemovingADiskEditsTheDocumentAndDisposesOfOnlyItsOwnFile) {
    const fs::path bundle = putStoppedVM(vm_);
    const fs::path victim = home_.home() / "victim.img";
    std::ofstream(victim) << "outside the bundle";
    const std::string trashed = UUID::random().string(), deleted = UUID::random().string(),
                      gone = UUID::random().string(), escape = UUID::random().string();
    Json document = documentAt(bundle);
    const auto disk = [](const std::string& id, const std::string& name) {
        return Json::object({{"id", id}, {"fileName", name}, {"sizeGB", 1}, {"format", "asif"}});
    };
    document["additionalDisks"] = Json::array({disk(trashed, "a.asif"), disk(deleted, "b.asif"),
                                               disk(gone, "never-there.asif"), disk(escape, "../../victim.img")});
    // Written straight to config.json, since handleAddDisk picks its own file names and couldn't
    // produce these entries.
    platform::writeFileAtomically(bundle / "config.json", writeJSON(document));
    std::ofstream(bundle / "a.asif") << "a";
    std::ofstream(bundle / "b.asif") << "b";

    EXPECT_EQ(errorOf([&] { handleRemoveDisk(context_, "Disks", "absent"); }), "Disk not found: absent");
    EXPECT_EQ(handleRemoveDisk(context_, "Disks", trashed).state, "diskRemoved");
    EXPECT_TRUE(fs::exists(trashFolder() / "a.asif"));
    // With the Trash failing, the file must be deleted instead, so it ends up neither in the
    // bundle nor in the Trash.
    platform::trash_testing::setTrashFailure(EXDEV);
    handleRemoveDisk(context_, "Disks", deleted);
    EXPECT_FALSE(fs::exists(bundle / "b.asif"));
    EXPECT_FALSE(fs::exists(trashFolder() / "b.asif"));
    platform::trash_testing::setTrashFailure(std::nullopt);
    // Neither entry has a file to dispose of, but both must still leave the document without an
    // error.
    for (const std::string& id : {gone, escape}) EXPECT_NO_THROW(handleRemoveDisk(context_, "Disks", id));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_EQ(documentAt(bundle)["additionalDisks"], Json::array());
}

// ----- expandDisk ----------------------------------------------------------------------

TEST_F(DisksTest, ExpandDiskPicksTheTargetAndRefusesNamesOutsideTheBundle) {
    const fs::path bundle = putStoppedVM(vm_);
    Json document = documentAt(bundle);
    // An entry whose file doesn't exist, to tell "Disk file not found" apart from the "Disk not
    // found" of an unknown name.
    document["additionalDisks"] = Json::array({Json::object(
        {{"id", UUID::random().string()}, {"fileName", "lost.img"}, {"sizeGB", 1}, {"format", "raw"}})});
    platform::writeFileAtomically(bundle / "config.json", writeJSON(document));
    const struct {
        std::string fileName;
        std::uint64_t size;
        std::string error;
    } cases[] = {
        {"disk.asif", 0, "A disk can be 1 to 16384 GB."},
        {"disk.asif", 16385, "A disk can be 1 to 16384 GB."},
        {"other.asif", 40, "Disk not found: other.asif"},
        {"../Disks.corvane/disk.asif", 40, "Disk not found: ../Disks.corvane/disk.asif"},
        {"..", 40, "Disk not found: .."},
        {"lost.img", 2, "Disk file not found: lost.img"},
        {"disk.img", 40, "Disk file not found: disk.img"},
        {"disk.asif", 40, ""},
        {"disk.asif", 40, ""},
    };
    // The cases run in order on one VM. The last two both ask for 40 GB, so resizing a disk to the
    // size it already has must succeed as well.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { handleExpandDisk(context_, "Disks", c.fileName, c.size); }), c.error) << c.fileName;
    EXPECT_EQ(imageSize(bundle / "disk.asif"), 40 * kGiB);
    EXPECT_EQ(configAt(bundle).diskSizeGB, 40u);
    const auto all = records();
    // Nine requests but two records: the seven refused ones leave none.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].title, "Resized disk.asif");
    EXPECT_EQ(all[0].detail, "40 GB");
    EXPECT_EQ(all[0].kind, DurableOperationKind::diskResize);
    EXPECT_TRUE(all[0].isInstantaneous);
}

// Three VMs set the limits of shrinking: ASIF with macOS may go from 100 to 60 GB, while ASIF on
// another system and a raw disk may not.
TEST_F(DisksTest, OnlyAnASIFDiskOfAMacOSVMShrinks) {
    VMConfig mac = configNamed("Mac");
    mac.os = OSKind::macOS;
    mac.diskSizeGB = 100;
    const fs::path macBundle = putStoppedVM(mac);
    VMConfig linux = configNamed("Tux");
    linux.diskSizeGB = 100;
    putStoppedVM(linux);
    VMConfig old = configNamed("Old");
    const fs::path oldBundle = putVM(old);
    // One byte over 100 GiB, so the error has to round up and say 101 GB.
    makeRawFile(oldBundle / "disk.img", 100 * kGiB + 1);

    EXPECT_EQ(handleExpandDisk(context_, "Mac", "disk.asif", 60).newSizeGB, 60u);
    EXPECT_EQ(imageSize(macBundle / "disk.asif"), 60 * kGiB);
    EXPECT_EQ(errorOf([&] { handleExpandDisk(context_, "Tux", "disk.asif", 60); }),
              "Could not resize disk image: this disk can only grow (it is 100 GB)");
    EXPECT_EQ(errorOf([&] { handleExpandDisk(context_, "Old", "disk.img", 60); }),
              "Could not resize disk image: this disk can only grow (it is 101 GB)");
    EXPECT_EQ(handleExpandDisk(context_, "Old", "disk.img", 120).state, "expanded");
    // A raw file is the disk byte for byte, so here the file's length is the disk's size.
    EXPECT_EQ(fs::file_size(oldBundle / "disk.img"), 120 * kGiB);
    EXPECT_EQ(configAt(oldBundle).diskSizeGB, 120u);
}

// Builds a template and a clone whose overlay reads the template's disk, then resizes both: the
// template is refused, the clone grows alone.
TEST_F(DisksTest, ALinkedCloneGrowsItsOverlayAndATemplateWithReadersIsRefused) {
    VMConfig base = configNamed("Tmpl");
    base.isTemplate = true;
    base.diskSizeGB = 1;
    const fs::path templateBundle = putStoppedVM(base);
    VMConfig clone = configNamed("Clone");
    clone.diskFormat = DiskFormat::asif;
    DiskLayerRef layer;
    // This id and the file name below are the pair the refusal looks for among the clones' bases.
    layer.vmID = base.id;
    layer.fileName = "disk.asif";
    clone.bootDiskLayers = DiskLayerStack{{layer}, "overlay-0000000b.asif", base.id, std::nullopt};
    clone.diskSizeGB = 1;
    const fs::path cloneBundle = putVM(clone);
    // The overlay must really be stacked on the template's image, because growing it works on the
    // files and not just on the configuration.
    DiskImageService::createOverlay(cloneBundle / "overlay-0000000b.asif", {templateBundle / "disk.asif"});

    EXPECT_EQ(errorOf([&] { handleExpandDisk(context_, "Tmpl", "disk.asif", 2); }),
              "\"Clone\" was made from \"Tmpl\" and read its disk, so it can't be resized. Flatten or delete it "
              "first.");
    // The clone's bundle was given no "disk.asif"; the name stands for its boot disk and leads to
    // the overlay.
    EXPECT_EQ(handleExpandDisk(context_, "Clone", "disk.asif", 3).state, "expanded");
    EXPECT_EQ(imageSize(cloneBundle / "overlay-0000000b.asif"), 3 * kGiB);
    // Still 1 GiB: growing the clone must not write to the base it shares.
    EXPECT_EQ(imageSize(templateBundle / "disk.asif"), kGiB);
    EXPECT_EQ(configAt(cloneBundle).diskSizeGB, 3u);
    // Uses the overlay's own name this time and reaches the same code. Going from 3 back to 1 GB
    // is refused, with the VM's name put in front of the reason.
    EXPECT_EQ(errorOf([&] { handleExpandDisk(context_, "Clone", "overlay-0000000b.asif", 1); }),
              "Couldn't resize the disk of \"Clone\": Could not resize disk image: a layered disk can only grow (it "
              "is 3 GiB)");
    EXPECT_EQ(records().back().title, "Resized the disk of \"Clone\"");
}

// ----- convertDiskToASIF -----------------------------------------------------------------

class ConvertTest : public DisksTest {
protected:
    // Starts from a raw 8 MiB boot disk and points conversions at the diskutil built with the app.
    // The VM is put here because the tests below expect it in place.
    ConvertTest() {
        vm_.diskFormat = DiskFormat::raw;
        bundle_ = putVM(vm_);
        makeRawFile(bundle_ / "disk.img", 8 * 1024 * 1024);
        platform::setToolOverride("/usr/sbin/diskutil", testing::builtAppBundle() / "Contents" / "Resources" /
                                                            "platform-tools" / "diskutil");
    }
    // Makes conversion fail in a predictable way: the script writes a known text to stderr and
    // exits with 1, and the handler's error must repeat that text.
    void useFailingDiskutil() {
        const fs::path script = home_.home() / "diskutil-fails";
        std::ofstream(script) << "#!/bin/sh\necho 'boom: no luck' >&2\nexit 1\n";
        // The script needs the execute permission, which a newly written file doesn't have.
        fs::permissions(script, fs::perms::owner_all);
        platform::setToolOverride("/usr/sbin/diskutil", script);
    }
    std::vector<std::string> conversionLeftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle_)) {
            const auto name = entry.path().filename().string();
            if (name.rfind(".converting-", 0) == 0) names.push_back(name);
        }
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path bundle_;
};

// Follows a conversion that succeeds through all it changes: the new image, the trashed source,
// the format in the document and the records.
TEST_F(ConvertTest, TheRawBootDiskBecomesDiskASIFAndTheOldFileGoesToTheTrash) {
    const auto reply = handleConvertDiskToASIF(context_, "Disks", "disk.img");
    EXPECT_EQ(reply.state, "converted");
    EXPECT_EQ(reply.fileName, "disk.asif");
    EXPECT_EQ(imageSize(bundle_ / "disk.asif"), 8u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(bundle_ / "disk.img"));
    EXPECT_TRUE(fs::exists(trashFolder() / "disk.img"));
    EXPECT_EQ(documentAt(bundle_)["diskFormat"], "asif");
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, DurableOperationState::running);
    EXPECT_EQ(all[0].title, "Convert disk.img to ASIF");
    EXPECT_EQ(all[0].detail, "\"Disks\"");
    EXPECT_FALSE(all[0].isInstantaneous);
    EXPECT_EQ(all[1].state, DurableOperationState::completed);
    EXPECT_EQ(all[1].fractionCompleted, 1.0);
    // The shared id is what makes the two records one operation that went from running to
    // completed.
    EXPECT_EQ(all[1].id, all[0].id);
    EXPECT_TRUE(conversionLeftovers().empty());
}

// Only the file name and the format of the entry may change; id, sizeGB and readOnly have to
// survive.
TEST_F(ConvertTest, ARawDataDiskKeepsItsEntryUnderTheNewName) {
    Json document = documentAt(bundle_);
    const std::string id = UUID::random().string();
    document["additionalDisks"] = Json::array(
        {Json::object({{"id", id}, {"fileName", "data.raw"}, {"sizeGB", 3}, {"format", "raw"}, {"readOnly", true}})});
    platform::writeFileAtomically(bundle_ / "config.json", writeJSON(document));
    // 16 KiB, far from the 3 GB in the entry, so a conversion that recomputed sizeGB would be
    // noticed.
    makeRawFile(bundle_ / "data.raw", 4096 * 4);
    EXPECT_EQ(handleConvertDiskToASIF(context_, "Disks", "data.raw").fileName, "data.asif");
    const Json entry = documentAt(bundle_)["additionalDisks"][0];
    EXPECT_EQ(entry, Json::object({{"id", id}, {"fileName", "data.asif"}, {"sizeGB", 3}, {"format", "asif"},
                                   {"readOnly", true}}));
    // Converting a data disk must leave the boot disk's format alone.
    EXPECT_EQ(documentAt(bundle_)["diskFormat"], "raw");
}

TEST_F(ConvertTest, ChecksComeFirstAndLeaveNoRecord) {
    VMConfig asif = configNamed("Modern");
    asif.diskFormat = DiskFormat::asif;
    // This VM is suspended as well, so the "already ASIF" answer below shows that the format is
    // checked before the session.
    putVM(asif, {"disk.asif", "state.vzsave"});
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Modern", "disk.asif"); }), "disk.asif is already ASIF.");
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "../Modern.corvane/disk.asif"); }),
              "Disk not found: ../Modern.corvane/disk.asif");
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.asif"); }), "Disk not found: disk.asif");
    running_.insert(vm_.id.string());
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "Converting a disk needs \"Disks\" to be shut down first.");
    running_.clear();
    // Any file under the target name blocks the conversion, even one that isn't an image.
    std::ofstream(bundle_ / "disk.asif") << "leftover";
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "disk.asif already exists in the VM's folder; move it aside first.");
    // The leftover "disk.asif" is still there, so this also shows that a missing source is
    // reported before an occupied target.
    fs::remove(bundle_ / "disk.img");
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "Disk file not found: disk.img");
    // The running record is filed after the last check, so none of these refusals may show up in
    // the history.
    EXPECT_TRUE(records().empty());
}

TEST_F(ConvertTest, TheSourceNeedsItsLogicalSizePlusOneGiBOfFreeSpace) {
    makeRawFile(bundle_ / "disk.img", 10 * kGiB);  // sparse: takes almost nothing on disk
    // 10.5 GiB would hold the 10 GiB source but not the extra 1 GiB. The message counts in decimal
    // units: 10 GiB is 10,737,418,240 bytes, or 10.7 GB, and 10.5 GiB is 11.3 GB.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(10 * kGiB + kGiB / 2));
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "Converting disk.img needs 10.7 GB of free space (the new image is written in full before the old one "
              "is removed), and this volume has 11.3 GB.");
    EXPECT_TRUE(records().empty());
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(11 * kGiB + kGiB / 2));
    // With 11.5 GiB the space check passes. Failing at diskutil proves that point was reached
    // without converting 10 GiB.
    useFailingDiskutil();
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "Could not convert disk image: boom: no luck");
}

TEST_F(ConvertTest, AFailingDiskutilLeavesNoTemporaryFileAndAFailedRecord) {
    // One file on either side of the one-hour limit: 61 minutes old is swept, 59 minutes old is
    // kept.
    for (const auto& [name, age] : {std::pair{".converting-OLD00001.asif", 61 * 60.0},
                                    std::pair{".converting-NEW00001.asif", 59 * 60.0}}) {
        std::ofstream(bundle_ / name) << "partial";
        setModificationTime(bundle_ / name, age);
    }
    useFailingDiskutil();
    const std::string before = platform::readFile(bundle_ / "config.json");
    EXPECT_EQ(errorOf([&] { handleConvertDiskToASIF(context_, "Disks", "disk.img"); }),
              "Could not convert disk image: boom: no luck");
    // The single name left also proves that the failed conversion didn't leave a temporary file of
    // its own.
    EXPECT_EQ(conversionLeftovers(), (std::vector<std::string>{".converting-NEW00001.asif"}));
    EXPECT_TRUE(fs::exists(bundle_ / "disk.img"));
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].state, DurableOperationState::failed);
    EXPECT_EQ(all[1].detail, "Failed");
    EXPECT_EQ(all[1].errorMessage, "Could not convert disk image: boom: no luck");
    // A failed operation carries no progress value, unlike a completed one, which ends at 1.0.
    EXPECT_FALSE(all[1].fractionCompleted);
}

}  // namespace
}  // namespace corvane::service
