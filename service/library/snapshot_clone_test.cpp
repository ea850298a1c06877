/*
 * Clones snapshots of a VM named "Source" and checks the new bundle, the reply, the log and what
 * is left in the storage location. The snapshots are written by hand as folders with a meta.json,
 * and each file's text says which snapshot it belongs to, so a test can tell a copy from the
 * snapshot apart from one out of the bundle. Most refusals are checked twice: by the exact
 * message, and by the location's entries, which would show a work folder left behind.
 */
#include "service/library/snapshot_clone.h"

#include "models/storage/storage_location_store.h"
#include "platform/foundation/file_copy.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// The name of the snapshot's folder as well as the id in its meta.json; the two have to agree for
// the files to be found.
constexpr const char* kSnapshotID = "5A5A5A5A-0000-4000-8000-000000000001";
// Ends in the source's name, so it fits only clones of the fixture's VM.
constexpr const char* kMemoryNotice =
    "The clone starts from the snapshot's disk, like a Mac after a power cut; the running session in the snapshot "
    "stays with Source.";

// Enabled from the start, so a test that finds it off knows that cloning turned it off.
PortForwardConfig forwardOn(std::uint16_t hostPort) {
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = hostPort;
    forward.guestPort = 22;
    forward.enabled = true;
    return forward;
}

class SnapshotCloneTest : public LibraryTest {
protected:
    SnapshotCloneTest() {
        source_ = configNamed("Source");
        // Differs from the 2 CPUs of the captured configuration, which shows whose settings a
        // clone received.
        source_.cpuCount = 8;
        bundle_ = putVM(source_, {"disk.img"});
        // Text that no snapshot file has, so a boot disk taken from the bundle by mistake would
        // show.
        writeText(bundle_ / "disk.img", "current disk");
    }

    void writeText(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the next step reads it.
        std::ofstream(file, std::ios::binary) << text;
    }

    // A snapshot folder with meta.json (capturing `captured` when given) and
    // the files named, each holding "<file> of <id>".
    fs::path putSnapshot(const std::string& id, const std::string& name, const std::optional<Json>& captured,
                         const std::vector<std::string>& files,
                         const std::string& createdAt = "2026-05-03T10:20:30.125Z") {
        const fs::path folder = bundle_ / "snapshots" / id;
        // The memory flag stays false even when a test adds a saved session: the clone goes by the
        // presence of state.vzsave, not by this field.
        Json meta = {{"id", id},          {"vmID", source_.id.string()}, {"name", name},
                     {"notes", ""},       {"createdAt", createdAt},      {"includesMemoryState", false},
                     {"sizeBytes", 1024}};
        // Without this key the clone falls back to the VM's current configuration.
        if (captured) meta["capturedConfig"] = *captured;
        writeText(folder / "meta.json", writeJSON(meta, JSONStyle::pretty));
        for (const auto& file : files) writeText(folder / file, file + " of " + id);
        return folder;
    }

    // Keeps the source's id, name and MAC address, as a real capture would, so the clone has to
    // replace them itself.
    VMConfig capturedAsIt() {
        VMConfig captured = source_;
        captured.cpuCount = 2;
        captured.notes = "as it was";
        return captured;
    }

    // Gives no location, so the new bundle goes beside the source.
    VMMutationPayload clone(const std::string& snapshot = kSnapshotID, const std::string& newName = "Copy") {
        return handleCloneFromSnapshot(context_, "Source", snapshot, newName, std::nullopt);
    }

    // The entries of the default location, bundles and work folders alike.
    std::set<std::string> rootEntries() {
        // Compared as a whole set, so an unexpected extra entry fails a test just like a missing
        // one.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
        return names;
    }

    VMConfig source_;
    fs::path bundle_;
};

TEST_F(SnapshotCloneTest, ANewVMTakesTheSnapshotsDisksAndConfigurationWithAnIdentityOfItsOwn) {
    running_.insert(source_.id.string());  // a running source may be cloned
    // The snapshot has efi-vars.bin but no aux.bin, and the bundle has both; one comes from each
    // place. The machineId.bin in both must reach the clone from neither.
    putSnapshot(kSnapshotID, "before", toJSON(capturedAsIt()), {"disk.img", "efi-vars.bin", "machineId.bin"});
    writeText(bundle_ / "aux.bin", "aux of the bundle");
    writeText(bundle_ / "efi-vars.bin", "efi of the bundle");
    writeText(bundle_ / "machineId.bin", "machine of the bundle");
    // Kept as text to prove later that the source's file wasn't rewritten.
    const std::string sourceConfig = platform::readFile(bundle_ / "config.json");

    const auto reply = clone("BEFORE");  // by name, in another letter case

    EXPECT_EQ(reply.state, "cloned");
    const fs::path made = root_ / "Copy.corvane";
    EXPECT_EQ(reply.bundlePath, made.string());
    // Unset, not an empty list: without a saved session there is nothing to tell.
    EXPECT_FALSE(reply.warnings);
    EXPECT_FALSE(reply.diskID);
    EXPECT_FALSE(reply.config);

    const VMConfig config = configAt(made);
    EXPECT_EQ(reply.vmID, config.id.string());
    EXPECT_NE(config.id, source_.id);
    EXPECT_EQ(config.name, "Copy");
    // The captured 2, not the source's current 8.
    EXPECT_EQ(config.cpuCount, 2);
    EXPECT_EQ(config.notes, "as it was");
    EXPECT_NE(config.macAddress, source_.macAddress);

    EXPECT_EQ(platform::readFile(made / "disk.img"), std::string("disk.img of ") + kSnapshotID);
    // The snapshot's copy wins over the bundle's.
    EXPECT_EQ(platform::readFile(made / "efi-vars.bin"), std::string("efi-vars.bin of ") + kSnapshotID);
    // The snapshot has none, so the bundle's is used.
    EXPECT_EQ(platform::readFile(made / "aux.bin"), "aux of the bundle");
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(made)) files.insert(entry.path().filename().string());
    // The exact contents: machineId.bin is left behind, and hardwareModel.bin, which neither place
    // has, is skipped without an error.
    EXPECT_EQ(files, (std::set<std::string>{"aux.bin", "config.json", "disk.img", "efi-vars.bin"}));

    // The source is as it was, and nothing else was left in the location.
    EXPECT_EQ(platform::readFile(bundle_ / "disk.img"), "current disk");
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), sourceConfig);
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Copy.corvane", "Source.corvane"}));
    // No task-history record: the dispatch files the settings activity.
    EXPECT_TRUE(records().empty());
}

TEST_F(SnapshotCloneTest, ASnapshotWithItsSessionGivesOnlyItsDisksAndOneWarning) {
    // All five files lie in the snapshot folder, but only the disk is named by the configuration;
    // the session file merely triggers the notice.
    putSnapshot(kSnapshotID, "live", toJSON(capturedAsIt()),
                {"disk.img", "state.vzsave", "state.manifest.json", "state.config.json", "screenshot.png"});
    const auto reply = clone();
    ASSERT_TRUE(reply.warnings);
    EXPECT_EQ(*reply.warnings, std::vector<std::string>{kMemoryNotice});
    const fs::path made(*reply.bundlePath);
    // The list ends with the snapshots folder, since a clone starts without the source's
    // snapshots.
    for (const char* file : {"state.vzsave", "state.manifest.json", "state.config.json", "screenshot.png", "snapshots"})
        EXPECT_FALSE(fs::exists(made / file)) << file;
}

TEST_F(SnapshotCloneTest, AnASIFConfigurationTakesDiskAsifAndEachDataDisk) {
    VMConfig captured = capturedAsIt();
    captured.diskFormat = DiskFormat::asif;
    DiskAttachment data;
    data.id = UUID::random();
    data.fileName = "disk-data.asif";
    data.sizeGB = 4;
    captured.additionalDisks.push_back(data);
    // The disk.img is a decoy: the captured format asks for disk.asif, so the other file must stay
    // behind though it exists.
    putSnapshot(kSnapshotID, "two disks", toJSON(captured), {"disk.asif", "disk-data.asif", "disk.img"});
    const fs::path made(*clone().bundlePath);
    EXPECT_EQ(platform::readFile(made / "disk.asif"), std::string("disk.asif of ") + kSnapshotID);
    EXPECT_EQ(platform::readFile(made / "disk-data.asif"), std::string("disk-data.asif of ") + kSnapshotID);
    EXPECT_FALSE(fs::exists(made / "disk.img"));
}

TEST_F(SnapshotCloneTest, WithoutACapturedConfigurationADiskAddedSinceIsAskedOfTheSnapshot) {
    // The disk is added to the bundle's configuration only; the snapshot knows nothing of it.
    VMConfig current = source_;
    DiskAttachment data;
    data.id = UUID::random();
    data.fileName = "disk-later.img";
    data.sizeGB = 1;
    data.format = DiskFormat::raw;
    current.additionalDisks.push_back(data);
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(current));
    // With no captured configuration the current one is used, and it names disk-later.img, which
    // this snapshot lacks.
    putSnapshot(kSnapshotID, "old", std::nullopt, {"disk.img"});

    const std::string error = errorOf([&] { clone(); });
    EXPECT_EQ(error, std::string("Snapshot is missing disk-later.img: ") + kSnapshotID);
    // disk.img was copied before the missing file was noticed, so this also shows that a
    // half-filled work folder is removed.
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Source.corvane"}));
}

TEST_F(SnapshotCloneTest, AMissingBootDiskIsNotFoundAndLeavesNothing) {
    // A platform file alone isn't enough; the boot disk is always required.
    putSnapshot(kSnapshotID, "empty", toJSON(capturedAsIt()), {"efi-vars.bin"});
    try {
        clone();
        FAIL() << "cloned without a disk";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_EQ(error.localizedDescription(), std::string("Snapshot is missing disk.img: ") + kSnapshotID);
    }
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Source.corvane"}));
}

TEST_F(SnapshotCloneTest, ALayeredSourceIsRefusedEvenForASnapshotFromBeforeTheFork) {
    // The captured settings have no layers and the disk is there, so nothing in the snapshot
    // itself stands in the way.
    putSnapshot(kSnapshotID, "before the fork", toJSON(capturedAsIt()), {"disk.img"});
    VMConfig forked = source_;
    forked.diskFormat = DiskFormat::asif;
    forked.bootDiskLayers = DiskLayerStack{{}, "overlay-0000000a.asif", source_.id, std::nullopt};
    // Only the VM's present configuration is layered, and that alone must cause the refusal.
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(forked));
    try {
        clone();
        FAIL() << "cloned a layered VM";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
        EXPECT_EQ(error.localizedDescription(),
                  "\"Source\" has a layered boot disk (it is, or has been forked into, a linked clone). Revert to "
                  "the snapshot and clone the VM instead.");
    }
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Source.corvane"}));
}

TEST_F(SnapshotCloneTest, DiskNamesOutsideTheVMAreRefusedBeforeAnythingIsMade) {
    writeText(root_ / "outside.img", "not the snapshot's");
    // Covers a path leading upwards, the two special folder names, the empty name, and both kinds
    // of separator; the last name holds a single backslash.
    for (const std::string name : {"../../outside.img", "..", ".", "", "sub/disk.img", "back\\slash.img"}) {
        SCOPED_TRACE(name);
        VMConfig captured = capturedAsIt();
        DiskAttachment data;
        data.id = UUID::random();
        data.fileName = name;
        data.sizeGB = 1;
        captured.additionalDisks.push_back(data);
        // Writes over the same snapshot in each round, so only the disk name changes from one to
        // the next.
        putSnapshot(kSnapshotID, "odd", toJSON(captured), {"disk.img"});
        try {
            clone();
            FAIL() << "cloned";
        } catch (const ServiceError& error) {
            // A usage error, not "not found": the name is refused before anyone looks for the
            // file.
            EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
            EXPECT_EQ(error.localizedDescription(),
                      "Snapshot \"odd\" of \"Source\" can't be cloned: its saved settings name a disk file outside "
                      "the VM (" + name + "). Nothing was changed.");
        }
        // The file put there at the start is expected; a work folder would be an extra entry.
        EXPECT_EQ(rootEntries(), (std::set<std::string>{"Source.corvane", "outside.img"}));
    }
}

TEST_F(SnapshotCloneTest, ClashesWithOtherVMsAreFixedInTheCloneAndOnlyLogged) {
    source_.portForwards.push_back(forwardOn(2222));
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(source_));
    VMConfig captured = capturedAsIt();
    // The capture and the source both want host port 2222, so an unchanged clone would compete
    // with its own source.
    captured.portForwards = source_.portForwards;
    captured.autoStart = true;
    putSnapshot(kSnapshotID, "forwards", toJSON(captured), {"disk.img"});

    const auto reply = clone();
    // The fixes don't show in the reply; they are looked for in the log further down.
    EXPECT_FALSE(reply.warnings);
    const VMConfig config = configAt(fs::path(*reply.bundlePath));
    // The forward is kept and only switched off, so the user can give it another port.
    ASSERT_EQ(config.portForwards.size(), 1u);
    EXPECT_FALSE(config.portForwards[0].enabled);
    EXPECT_FALSE(config.autoStart);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Clone from snapshot \"Copy\": Turned off the port forward on host port 2222, which another "
                        "VM uses; pick a free port in Settings → Network."),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Clone from snapshot \"Copy\": Start at login is off for the copy."),
        lines.end());
    // The source keeps its forward.
    EXPECT_TRUE(configAt(bundle_).portForwards[0].enabled);
}

TEST_F(SnapshotCloneTest, ACapturedTemplateBecomesATemplateInTheTemplatesFolderWithoutFixes) {
    // The same clash on port 2222 as between two ordinary VMs, to show that a template is treated
    // differently.
    source_.portForwards.push_back(forwardOn(2222));
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(source_));
    VMConfig captured = capturedAsIt();
    captured.isTemplate = true;
    captured.portForwards = source_.portForwards;
    putSnapshot(kSnapshotID, "as template", toJSON(captured), {"disk.img"});

    const auto reply = clone();
    // The captured setting decides, though the source itself is no template.
    EXPECT_EQ(fs::path(*reply.bundlePath), root_ / "Templates/Copy.corvane");
    const VMConfig config = configAt(root_ / "Templates/Copy.corvane");
    EXPECT_TRUE(config.isTemplate);
    // Stays on even though the source uses the same host port.
    EXPECT_TRUE(config.portForwards[0].enabled);
}

TEST_F(SnapshotCloneTest, TheCloneGoesToTheLocationAskedForElseToTheOneHoldingTheSource) {
    StorageLocation fast;
    fast.id = UUID::random();
    fast.name = "Fast";
    fast.url = home_.home() / "Fast";
    fs::create_directories(fast.url);
    // The folder alone isn't enough; the location has to be registered before it can be asked for
    // by id.
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(fast); });
    putSnapshot(kSnapshotID, "before", toJSON(capturedAsIt()), {"disk.img"});

    // Asked for by id.
    auto reply = handleCloneFromSnapshot(context_, "Source", kSnapshotID, "Asked", fast.id.string());
    EXPECT_EQ(fs::path(*reply.bundlePath), fast.url / "Asked.corvane");

    // A VM stored in the other location: its clones stay there unless an
    // existing location is asked for.
    VMConfig remote = configNamed("Remote");
    const fs::path remoteBundle = putVM(remote, {}, fast.url);
    fs::create_directories(remoteBundle / "snapshots" / kSnapshotID);
    // The copied meta.json still holds the id of "Source", which doesn't keep the snapshot from
    // being used for "Remote".
    fs::copy(bundle_ / "snapshots" / kSnapshotID, remoteBundle / "snapshots" / kSnapshotID,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    reply = handleCloneFromSnapshot(context_, "Remote", kSnapshotID, "Beside", std::nullopt);
    EXPECT_EQ(fs::path(*reply.bundlePath), fast.url / "Beside.corvane");
    // A well-formed id that no location has falls back to the source's location instead of
    // failing.
    reply = handleCloneFromSnapshot(context_, "Remote", kSnapshotID, "Unknown", UUID::random().string());
    EXPECT_EQ(fs::path(*reply.bundlePath), fast.url / "Unknown.corvane");
    // Text that isn't an id at all gets the same treatment.
    reply = handleCloneFromSnapshot(context_, "Remote", kSnapshotID, "NoID", "not an id");
    EXPECT_EQ(fs::path(*reply.bundlePath), fast.url / "NoID.corvane");
}

TEST_F(SnapshotCloneTest, ATakenBundleNameGetsTheNextNumber) {
    // Takes the folder name "Copy.corvane" before the clone asks for it.
    putVM(configNamed("Copy"));
    putSnapshot(kSnapshotID, "before", toJSON(capturedAsIt()), {"disk.img"});
    const auto reply = clone();
    EXPECT_EQ(fs::path(*reply.bundlePath), root_ / "Copy-2.corvane");
    // Only the folder gets the number; the VM keeps the name it was given.
    EXPECT_EQ(configAt(root_ / "Copy-2.corvane").name, "Copy");
}

TEST_F(SnapshotCloneTest, TheSelectorsErrorsEndTheRequest) {
    putSnapshot(kSnapshotID, "same", toJSON(capturedAsIt()), {"disk.img"}, "2026-05-03T10:20:30.125Z");
    // The two ids differ in their last digit only, and the names are equal, so neither the name
    // nor the short form of the id can tell them apart.
    putSnapshot("5A5A5A5A-0000-4000-8000-000000000002", "same", toJSON(capturedAsIt()), {"disk.img"},
                "2026-05-04T10:20:30.125Z");
    // The short ids in the message come out the same, because both begin with the same eight
    // digits.
    EXPECT_EQ(errorOf([&] { clone("Same"); }),
              "\"Same\" matches 2 snapshots of \"Source\"; use an id:\n  5a5a5a5a  same\n  5a5a5a5a  same");
    EXPECT_EQ(errorOf([&] { clone("nothing"); }), "No snapshot of \"Source\" matches \"nothing\".");
    // A whole id picks one.
    EXPECT_EQ(clone("5a5a5a5a-0000-4000-8000-000000000002").state, "cloned");
    // Only the last request made something; the two refused ones left no trace.
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Copy.corvane", "Source.corvane"}));
}

TEST_F(SnapshotCloneTest, AFailingCopyRemovesTheWorkFolderAndPassesTheErrorOn) {
    // No files yet: the next line writes a disk large enough for the copy to be stopped midway,
    // 4096 bytes into 262144.
    putSnapshot(kSnapshotID, "big", toJSON(capturedAsIt()), {});
    writeText(bundle_ / "snapshots" / kSnapshotID / "disk.img", std::string(256 * 1024, 'd'));
    platform::file_copy_testing::failCopiesAfterBytes(4096);
    const std::string error = errorOf([&] { clone(); });
    // Switched off before the checks, since the setting isn't tied to this test and would break
    // copies made later.
    platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    // Any message will do; what counts is that the copy's error got through the cleanup.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(rootEntries(), (std::set<std::string>{"Source.corvane"}));
}

}  // namespace
}  // namespace corvane::service
