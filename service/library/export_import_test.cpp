// exportVM and importVM over the library's context: the export's names,
// contents and task record; the import's four modes, refusals, identity,
// warnings, base checks and task record.
#include "service/library/export_import.h"

#include <gtest/gtest.h>

#include <future>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/file_copy.h"
#include "service/core/library_scan.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// Tests search raw file text for this value, so it must stay a string that JSON writes without
// escapes. A quote or backslash in it would be stored differently, and a leaked password would go
// unnoticed.
constexpr const char* kPassword = "s3cret-setup";

// A configuration document with the set-up password and, when booted, hasBootedOnce.
Json provisionedDocument(const VMConfig& config, bool booted) {
    // Works on a copy, so the caller's config keeps its state and can be written again without a
    // password.
    VMConfig provisioned = config;
    provisioned.macProvisioning = MacProvisioningConfig{"Admin", "admin", kPassword, false, false};
    provisioned.hasBootedOnce = booted;
    // Goes through the config writer and back, so the document has the shape the program puts on
    // disk, and tests can nest it in a snapshot's metadata or write it out as it is.
    return parseJSON(writeVMConfigJSON(provisioned));
}

std::string read(const fs::path& file) { return platform::readFile(file); }

// One task can leave several records, one for each state it passed through, oldest first.
// Searching from the back gives the latest state of the newest task of that kind. Tests also use
// the empty answer to show that no task was filed.
std::optional<DurableOperationRecord> lastOfKind(const std::vector<DurableOperationRecord>& records,
                                                 DurableOperationKind kind) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->kind == kind) return *it;
    return std::nullopt;
}

// Sets up one stopped library VM, "Dev", with a secret in its bundle, and an export folder that
// doesn't exist yet. The helpers put configurations that hold the password into the places an
// export has to look.
class ExportTest : public LibraryTest {
protected:
    ExportTest() {
        config_ = configNamed("Dev");
        bundle_ = putVM(config_, {"disk.img", "efi-vars.bin", "machineId.bin"});
        fs::create_directories(bundle_ / ".secrets");
        std::ofstream(bundle_ / ".secrets/token") << "guest-token";
    }
    // Replaces the config.json that putVM wrote. config_ doesn't change with it, so its id still
    // matches the bundle, but its other fields may differ from the file.
    void writeDocument(const Json& document) {
        platform::writeFileAtomically(bundle_ / "config.json", writeJSON(document, JSONStyle::pretty));
    }
    // A saved session and a snapshot, each keeping the configuration with the password.
    void putPasswordCopies(const Json& document) {
        platform::writeFileAtomically(bundle_ / "state.config.json", writeJSON(document, JSONStyle::pretty));
        const fs::path snapshot = bundle_ / "snapshots" / UUID::random().string();
        fs::create_directories(snapshot);
        // The password sits one level deeper here, under "capturedConfig", than in the two
        // state.config.json files, where the configuration is the whole document. An export that
        // cleared just the top level would miss this one.
        platform::writeFileAtomically(snapshot / "meta.json",
                                      writeJSON(Json{{"name", "before"}, {"capturedConfig", document}}));
        platform::writeFileAtomically(snapshot / "state.config.json", writeJSON(document));
    }
    // Selects the VM by name, so a test that writes another document must keep the name "Dev".
    VMMutationPayload exportTo(const fs::path& folder) { return handleExportVM(context_, "Dev", folder.string()); }

    VMConfig config_;
    fs::path bundle_;
    // Neither this folder nor its parent is created here. An export has to make both, and the
    // refusal test takes their absence as proof that nothing was written. The initializer runs
    // before the constructor's body and needs home_ from the base class.
    fs::path out_ = home_.home() / "Exports" / "nested";
};

// The first export takes the plain name, the next ones count from 2: Dev, Dev-2, Dev-3. The bundle
// path in the reply must name the folder really used, because the caller can't work out the
// number.
TEST_F(ExportTest, ExportsToTheSameFolderGetTheNameThenNumberedNamesInAFolderMadeWithItsParents) {
    const std::vector<std::string> expected{"Dev.corvane", "Dev-2.corvane", "Dev-3.corvane"};
    for (const auto& name : expected) {
        const VMMutationPayload reply = exportTo(out_);
        EXPECT_EQ(reply.state, "exported");
        EXPECT_EQ(reply.vmID, config_.id.string());
        EXPECT_EQ(reply.bundlePath, (out_ / name).string());
        EXPECT_FALSE(reply.warnings);
        EXPECT_TRUE(fs::exists(out_ / name / "disk.img"));
    }
    // Three exports must leave exactly three entries; a work folder that was left behind would
    // make it more.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 3);
}

TEST_F(ExportTest, AStaleTemporaryFolderIsReplacedAndTheCopyHasNoSecrets) {
    fs::create_directories(out_ / "Dev.corvane.tmp");
    // A file the bundle doesn't have. If the export copied into the old work folder instead of
    // replacing it, this file would end up in the finished copy.
    std::ofstream(out_ / "Dev.corvane.tmp" / "leftover") << "x";
    EXPECT_EQ(exportTo(out_).bundlePath, (out_ / "Dev.corvane").string());
    EXPECT_FALSE(fs::exists(out_ / "Dev.corvane.tmp"));
    EXPECT_FALSE(fs::exists(out_ / "Dev.corvane" / "leftover"));
    EXPECT_FALSE(fs::exists(out_ / "Dev.corvane" / ".secrets"));
    EXPECT_TRUE(fs::exists(out_ / "Dev.corvane" / "machineId.bin"));
    // The secrets are left out of the copy, not deleted from the library's bundle.
    EXPECT_TRUE(fs::exists(bundle_ / ".secrets/token"));
}

// The password is in four files: config.json, the saved session's configuration, and the
// snapshot's metadata and configuration. The test parses the first and searches the text of the
// others, since it sits at different depths in them.
TEST_F(ExportTest, AfterTheFirstBootThePasswordLeavesEveryCopiedConfigurationButTheLibraryKeepsIt) {
    const Json document = provisionedDocument(config_, true);
    writeDocument(document);
    putPasswordCopies(document);
    const fs::path copy = fs::path(*exportTo(out_).bundlePath);

    EXPECT_EQ(documentAt(copy)["macProvisioning"]["password"], "");
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        const std::string name = entry.path().filename().string();
        if (name != "meta.json" && name != "state.config.json") continue;
        EXPECT_EQ(read(entry.path()).find(kPassword), std::string::npos) << entry.path();
    }
    // Clearing must happen in the copy. Doing it in the source before copying would give the same
    // export but change the library's VM.
    EXPECT_EQ(documentAt(bundle_)["macProvisioning"]["password"], kPassword);
    EXPECT_NE(read(bundle_ / "state.config.json").find(kPassword), std::string::npos);
}

TEST_F(ExportTest, AVMThatNeverBootedIsCopiedUnchanged) {
    const Json document = provisionedDocument(config_, false);
    writeDocument(document);
    putPasswordCopies(document);
    const fs::path copy = fs::path(*exportTo(out_).bundlePath);
    // Compares bytes, not parsed values, so an export that rewrote the file with the same content
    // in another layout would fail here as well.
    EXPECT_EQ(read(copy / "config.json"), read(bundle_ / "config.json"));
    EXPECT_EQ(read(copy / "state.config.json"), read(bundle_ / "state.config.json"));
}

TEST_F(ExportTest, ALinkedCloneAndARunningVMAreRefusedWordForWordBeforeAnythingIsWritten) {
    VMConfig parent = configNamed("Parent");
    putVM(parent);
    VMConfig clone = configNamed("Clone");
    // The layer names the parent's id and a file in the parent's bundle, while the clone's own
    // bundle holds just the overlay. A copy of that bundle alone couldn't be read without the
    // parent, which is why export refuses it.
    clone.bootDiskLayers = DiskLayerStack{{DiskLayerRef{parent.id, "disk.img", {}}}, "overlay-00000001.asif", parent.id, {}};
    putVM(clone);
    // Makes Dev count as running from here on. Clone and Parent stay stopped, so each refusal has
    // a single cause.
    running_.insert(config_.id.string());

    EXPECT_EQ(errorOf([&] { handleExportVM(context_, "Clone", out_.string()); }),
              "Exporting isn't available for \"Clone\" because it's a linked clone — part of its disk lives in the VM "
              "it was forked from.");
    EXPECT_EQ(errorOf([&] { exportTo(out_); }),
              "Stop \"Dev\" before exporting it; an export of a running VM would copy a disk that is still being "
              "written.");
    // The export folder is still absent and no task is filed, so both checks come before the first
    // side effect. An export that made the folder first would leave an empty one behind after a
    // refusal.
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_TRUE(records().empty());
    // The VM the clone was forked from exports normally.
    EXPECT_EQ(handleExportVM(context_, "Parent", out_.string()).state, "exported");
}

TEST_F(ExportTest, TheTaskRecordRunsThenCompletes) {
    exportTo(out_);
    const auto all = records();
    // One export files two records: the task as it starts and as it ends. They share an id and a
    // creation time, and the higher sequence tells which is newer.
    ASSERT_EQ(all.size(), 2u);
    const DurableOperationRecord& running = all[0];
    const DurableOperationRecord& completed = all[1];
    EXPECT_EQ(running.kind, DurableOperationKind::exportVM);
    EXPECT_EQ(running.state, DurableOperationState::running);
    EXPECT_EQ(running.title, "Export \"Dev\"");
    EXPECT_EQ(running.detail, "Dev.corvane");
    EXPECT_EQ(running.vmID, config_.id.string());
    EXPECT_EQ(running.vmName, "Dev");
    EXPECT_EQ(running.origin, TaskOrigin::gui);
    EXPECT_FALSE(running.isInstantaneous);
    // No fraction is known while the copy runs. It is unset rather than 0, and becomes 1.0 on
    // completion.
    EXPECT_FALSE(running.fractionCompleted);
    EXPECT_FALSE(running.completedAt);
    // Written as "not earlier" because the two times may be equal in a record that was just
    // created.
    EXPECT_FALSE(running.updatedAt < running.createdAt);

    EXPECT_EQ(completed.id, running.id);
    EXPECT_EQ(completed.state, DurableOperationState::completed);
    EXPECT_EQ(completed.detail, "Dev.corvane");
    EXPECT_EQ(completed.fractionCompleted, 1.0);
    EXPECT_EQ(completed.completedAt, completed.updatedAt);
    EXPECT_EQ(completed.createdAt, running.createdAt);
    EXPECT_GT(completed.sequence, running.sequence);
    EXPECT_FALSE(completed.errorMessage);
}

TEST_F(ExportTest, AFailedCopyRemovesTheTemporaryFolderAndFailsTheRecordWithItsError) {
    // 1 MiB, far above the 4096 bytes allowed below, so the copy breaks off in the middle of the
    // disk, when the work folder already holds data.
    std::ofstream(bundle_ / "disk.img") << std::string(1 << 20, 'x');
    platform::file_copy_testing::failCopiesAfterBytes(4096);
    const std::string error = errorOf([&] { exportTo(out_); });
    // The limit lasts until it is cleared, so it goes before the first assertion: a failed ASSERT
    // returns from the test at once and would leave later copies failing.
    platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(out_ / "Dev.corvane.tmp"));
    EXPECT_FALSE(fs::exists(out_ / "Dev.corvane"));
    const auto failed = lastOfKind(records(), DurableOperationKind::exportVM);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, DurableOperationState::failed);
    EXPECT_EQ(failed->detail, "Failed");
    ASSERT_TRUE(failed->errorMessage);
    EXPECT_FALSE(failed->errorMessage->empty());
    // The thrown text may say more than the record does, so the record's message just has to be
    // part of it.
    EXPECT_NE(error.find(*failed->errorMessage), std::string::npos);
    EXPECT_TRUE(failed->completedAt);
}

// ----- Import ----------------------------------------------------------------------

class ImportTest : public LibraryTest {
protected:
    // The source lies in a folder that is no storage location, so a plain import copies it in. It
    // comes with the files an import must drop: machine identity, seed image, provisioning data,
    // host keys and secrets.
    ImportTest() {
        source_ = configNamed("Name");
        sourceBundle_ = putVM(source_, {"disk.img", "machineId.bin", "seed.iso", "provisioning.json",
                                        "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"},
                              outside_);
        fs::create_directories(sourceBundle_ / ".secrets");
        std::ofstream(sourceBundle_ / ".secrets/token") << "guest-token";
    }
    VMMutationPayload import(const fs::path& path, bool move = false, std::optional<std::string> location = {}) {
        return handleImportVM(context_, path.string(), location, move);
    }
    // Lists what belongs to the original VM and must not reach the imported one. The disk check at
    // the end keeps an empty or missing bundle from passing.
    void expectFreshIdentity(const fs::path& bundle) {
        for (const char* entry : {"machineId.bin", ".secrets", "seed.iso", "provisioning.json", "ssh_host_ed25519_key",
                                  "ssh_host_ed25519_key.pub", "state.vzsave"})
            EXPECT_FALSE(platform::itemExists(bundle / entry)) << entry;
        EXPECT_TRUE(fs::exists(bundle / "disk.img"));
    }
    // Makes the folder before registering it, then adds the location at the end of the registry.
    // That position matters where a test depends on the order in which the locations are scanned.
    StorageLocation addLocation(const std::string& name) {
        StorageLocation location;
        location.id = UUID::random();
        location.name = name;
        location.url = home_.home() / name;
        fs::create_directories(location.url);
        StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(location); });
        return location;
    }

    fs::path outside_ = home_.home() / "Downloads";
    VMConfig source_;
    fs::path sourceBundle_;
};

// Importing one source twice must give two independent VMs. The name clash is settled in the
// folder name alone: the second bundle is Name-2.corvane, but its VM is still called "Name".
TEST_F(ImportTest, TwoCopiesOfOneBundleGetTwoNamesAndTwoNewIdsAndTheSourceStays) {
    const std::string sourceConfig = read(sourceBundle_ / "config.json");
    const VMMutationPayload first = import(sourceBundle_);
    const VMMutationPayload second = import(sourceBundle_);
    EXPECT_EQ(first.state, "imported");
    EXPECT_EQ(first.bundlePath, (root_ / "Name.corvane").string());
    EXPECT_EQ(second.bundlePath, (root_ / "Name-2.corvane").string());
    // Both ids are dereferenced below, so the test must stop here if either is missing.
    ASSERT_TRUE(first.vmID && second.vmID);
    EXPECT_NE(*first.vmID, *second.vmID);
    EXPECT_NE(*first.vmID, source_.id.string());
    EXPECT_FALSE(first.warnings);
    EXPECT_EQ(configAt(root_ / "Name.corvane").id.string(), *first.vmID);
    EXPECT_EQ(configAt(root_ / "Name-2.corvane").name, "Name");
    expectFreshIdentity(root_ / "Name.corvane");
    EXPECT_FALSE(fs::exists(root_ / "Name.corvane.tmp"));
    // A copy leaves its source as it was.
    EXPECT_EQ(read(sourceBundle_ / "config.json"), sourceConfig);
    EXPECT_TRUE(fs::exists(sourceBundle_ / ".secrets/token"));
    // The scan lists one bundle per id, so two items also confirm that the ids differ.
    EXPECT_EQ(scanLibrary({root_}).items.size(), 2u);
}

TEST_F(ImportTest, ImportsOfOneSourceAtOnceEachGetTheirOwnBundle) {
    // 4 MiB gives each copy enough work for the two imports to overlap, so that both look for a
    // free name while neither is finished.
    std::ofstream(sourceBundle_ / "disk.img") << std::string(4 << 20, 'x');
    // The launch policy matters: with the default one the library may put off the call until
    // get(), and the imports would run one after the other.
    auto first = std::async(std::launch::async, [&] { return import(sourceBundle_); });
    auto second = std::async(std::launch::async, [&] { return import(sourceBundle_); });
    // Either thread may win the plain name, so the paths are compared as a set. Two equal paths
    // would shrink it to one entry and fail.
    const std::set<std::optional<std::string>> paths{first.get().bundlePath, second.get().bundlePath};
    EXPECT_EQ(paths, (std::set<std::optional<std::string>>{(root_ / "Name.corvane").string(),
                                                           (root_ / "Name-2.corvane").string()}));
    const LibraryScanResult scan = scanLibrary({root_});
    ASSERT_EQ(scan.items.size(), 2u);
    EXPECT_NE(scan.items[0].config.id, scan.items[1].config.id);
    EXPECT_TRUE(scan.issues.empty());
    // Full size in both bundles shows that neither import truncated or took over the other's
    // files.
    for (const auto& item : scan.items) EXPECT_EQ(fs::file_size(item.bundleURL / "disk.img"), 4u << 20);
}

TEST_F(ImportTest, AMoveLeavesNoSourceAndAMoveFromAnotherLocationLandsInTheOneChosen) {
    const VMMutationPayload moved = import(sourceBundle_, true);
    EXPECT_FALSE(fs::exists(sourceBundle_));
    EXPECT_EQ(moved.bundlePath, (root_ / "Name.corvane").string());
    expectFreshIdentity(root_ / "Name.corvane");
    EXPECT_FALSE(fs::exists(root_ / (std::string("Name.corvane") + kImportMoveSuffix)));

    // A bundle already in a location, moved into another one.
    const StorageLocation fast = addLocation("Fast");
    // The source now lies inside a location, where a plain import would leave it in place. With
    // move set it goes to the chosen location and gets another new id, although no second bundle
    // has its old one.
    const VMMutationPayload relocated = import(root_ / "Name.corvane", true, fast.id.string());
    EXPECT_EQ(relocated.bundlePath, (fast.url / "Name.corvane").string());
    EXPECT_FALSE(fs::exists(root_ / "Name.corvane"));
    EXPECT_NE(relocated.vmID, moved.vmID);
}

// What a crash leaves of a move: the bundle beside its destination, and the
// journal written before it moved. The next start brings it into the library.
TEST_F(ImportTest, AMoveACrashCutShortIsFinishedWithItsJournalsIdentityOrANewOne) {
    // Journals written at or after this time count as this run's and are skipped. A start one
    // minute ahead makes the ones written below look like an earlier run's.
    const Date started = Date::now().addingSeconds(60);
    // With its journal: the identity the import chose, under the first free name.
    Json prepared = parseJSON(read(sourceBundle_ / "config.json"));
    const std::string chosen = UUID::random().string();
    // The journal carries the finished configuration, while the bundle itself still has the old
    // id. Finishing the import must use the journal's id, not make another.
    prepared["id"] = chosen;
    const fs::path work = root_ / (std::string("Name.corvane") + kImportMoveSuffix);
    // The journal is Name.corvane.importing.json, beside the folder and not in it. Its
    // "configuration" is a whole JSON document stored as a string.
    platform::writeFileAtomically(
        work.string() + ".json",
        writeJSON(Json{{"source", sourceBundle_.string()}, {"configuration", writeJSON(prepared)}}));
    // The rename comes after the journal, the order the import itself keeps. It also empties the
    // path the journal names as source, which sets this case apart from a move that left both
    // places filled.
    fs::rename(sourceBundle_, work);
    putVM(configNamed("Name"), {"disk.img"});  // another VM holds the name meanwhile
    // Without one (left by an earlier build): a new identity now.
    VMConfig old = configNamed("Old");
    const fs::path legacy = putVM(old, {"disk.img", "machineId.bin"}, outside_);
    fs::rename(legacy, root_ / (std::string("Old.corvane") + kImportMoveSuffix));
    // A journal whose bundle never moved goes; one of this run stays.
    platform::writeFileAtomically(root_ / (std::string("Gone.corvane") + kImportMoveSuffix + ".json"), "{}");

    // Two, for Name and Old. The journal without a folder is removed but brings no VM, so it
    // doesn't count.
    EXPECT_EQ(finishInterruptedImports(context_, {root_}, started), 2);
    // The plain name was taken while the import lay unfinished, so the VM enters as Name-2, still
    // with the id the journal chose.
    EXPECT_EQ(configAt(root_ / "Name-2.corvane").id.string(), chosen);
    expectFreshIdentity(root_ / "Name-2.corvane");
    const VMConfig renewed = configAt(root_ / "Old.corvane");
    EXPECT_NE(renewed.id, old.id);
    EXPECT_EQ(renewed.name, "Old");
    EXPECT_FALSE(fs::exists(root_ / "Old.corvane/machineId.bin"));
    // Searches for the suffix anywhere in the name, so it finds work folders and journals alike,
    // Gone.corvane.importing.json included.
    for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(kImportMoveSuffix), std::string::npos) << name;
    }
    const auto lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("Finished the import of \"") &&
                                       line.find("\" that an earlier run left unfinished; the VM is in the library "
                                                 "at ") != std::string::npos;
                            }),
              2);
    // Three: the VM that took the name, Name-2 and Old.
    EXPECT_EQ(scanLibrary({root_}).items.size(), 3u);
}

// A move across volumes copies, then removes the source: cut in between,
// both places hold something and only the user can tell which is whole.
TEST_F(ImportTest, AnInterruptedMoveWhoseSourceIsStillThereIsLeftAloneAndLogged) {
    const fs::path work = root_ / (std::string("Name.corvane") + kImportMoveSuffix);
    // A copy instead of a rename leaves the source in place, which is the one difference from a
    // move that can be finished.
    fs::copy(sourceBundle_, work, fs::copy_options::recursive);
    platform::writeFileAtomically(work.string() + ".json",
                                  writeJSON(Json{{"source", sourceBundle_.string()},
                                                 {"configuration", read(sourceBundle_ / "config.json")}}));
    EXPECT_EQ(finishInterruptedImports(context_, {root_}, Date::now().addingSeconds(60)), 0);
    EXPECT_TRUE(fs::exists(work / "machineId.bin"));
    EXPECT_TRUE(fs::exists(work.string() + ".json"));
    // The work folder holds a config.json with a valid id, yet the scan must not list it as a VM.
    EXPECT_TRUE(scanLibrary({root_}).items.empty());
    EXPECT_EQ(logLines().back(), "An import an earlier run left unfinished left the VM both at " +
                                     sourceBundle_.string() + " and in " + work.string() +
                                     ". Keep the one that is whole, then import it again.");
    // A journal written by this run belongs to an import in progress.
    fs::remove_all(sourceBundle_);
    // Now the start lies a minute before the journal was written. The source is gone, so the
    // journal's age is the one thing that keeps the folder from being imported.
    EXPECT_EQ(finishInterruptedImports(context_, {root_}, Date::now().addingSeconds(-60)), 0);
    EXPECT_TRUE(fs::exists(work));
}

TEST_F(ImportTest, AnUnknownLocationMeansTheDefaultOneAndATemplateGoesToItsTemplatesFolder) {
    // A random id matches no registered location. The import falls back to the default one instead
    // of failing, for example when a location has since been removed.
    EXPECT_EQ(import(sourceBundle_, false, UUID::random().string()).bundlePath, (root_ / "Name.corvane").string());
    VMConfig golden = configNamed("Golden");
    golden.isTemplate = true;
    const fs::path templateBundle = putVM(golden, {"disk.img"}, outside_);
    const VMMutationPayload reply = import(templateBundle);
    EXPECT_EQ(reply.bundlePath, (root_ / "Templates" / "Golden.corvane").string());
    EXPECT_FALSE(reply.warnings);
}

TEST_F(ImportTest, AFolderWithoutAConfigurationObjectIsNoBundleWhateverPathWasSent) {
    const fs::path empty = outside_ / "Empty.corvane";
    fs::create_directories(empty);
    const fs::path list = outside_ / "List.corvane";
    fs::create_directories(list);
    // Valid JSON, but an array. Having a config.json isn't enough; it must hold an object.
    std::ofstream(list / "config.json") << "[1, 2]";
    // A trailing slash, a "." component and a path that doesn't exist. The error must repeat the
    // path as it was sent, so building the message from a normalized path would fail.
    for (const std::string& sent : {empty.string() + "/", (outside_ / "." / "List.corvane").string(),
                                    (outside_ / "Nothing.corvane").string()})
        EXPECT_EQ(errorOf([&] { handleImportVM(context_, sent, std::nullopt, false); }),
                  "Not a Corvane bundle (missing config.json): " + sent);
    EXPECT_FALSE(fs::exists(root_ / "Empty.corvane"));
}

TEST_F(ImportTest, ABundleOfARunningVMIsRefused) {
    // The running VM is recognized by the id in the bundle's configuration: this bundle lies
    // outside the library, so its path says nothing.
    running_.insert(source_.id.string());
    EXPECT_EQ(errorOf([&] { import(sourceBundle_); }),
              "This VM is currently running. Stop it before importing or re-identifying its bundle.");
    EXPECT_TRUE(scanLibrary({root_}).items.empty());
}

TEST_F(ImportTest, TheSavedSessionAndSnapshotMemoryGoWithTheirWarningsAndTheRecordNamesThem) {
    std::ofstream(sourceBundle_ / "state.vzsave") << "memory";
    const fs::path snapshot = sourceBundle_ / "snapshots" / UUID::random().string();
    fs::create_directories(snapshot);
    std::ofstream(snapshot / "state.vzsave") << "memory";
    // The warning quotes the snapshot's name from this file. The snapshot's folder has a random
    // UUID for a name, which would mean nothing to the user.
    platform::writeFileAtomically(snapshot / "meta.json",
                                  writeJSON(Json{{"name", "before"}, {"includesMemoryState", true}}));

    const VMMutationPayload reply = import(sourceBundle_);
    const std::vector<std::string> expected{
        "Discarded its saved session: an imported VM gets a new identity and starts from its disk.",
        "Discarded the saved memory of snapshot \"before\": it resumes only as the original VM. Reverting restores "
        "the disk."};
    EXPECT_EQ(reply.warnings, expected);
    const fs::path bundle = root_ / "Name.corvane";
    EXPECT_FALSE(fs::exists(bundle / "state.vzsave"));
    EXPECT_FALSE(fs::exists(bundle / "snapshots" / snapshot.filename() / "state.vzsave"));
    // The memory is dropped from the copy; the source can still resume.
    EXPECT_TRUE(fs::exists(sourceBundle_ / "state.vzsave"));

    const auto record = lastOfKind(records(), DurableOperationKind::importVM);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, DurableOperationState::completed);
    EXPECT_EQ(record->title, "Imported \"Name\"");
    EXPECT_EQ(record->vmID, reply.vmID);
    EXPECT_EQ(record->vmName, "Name");
    // The detail is the bundle's name, then the warnings in the reply's order, joined by single
    // spaces, so the task list tells what was lost after the reply is gone.
    EXPECT_EQ(record->detail, "Name.corvane " + expected[0] + " " + expected[1]);
    // An import is filed as a finished event, with equal creation and completion times, unlike an
    // export, which first files a running record.
    EXPECT_TRUE(record->isInstantaneous);
    EXPECT_EQ(record->origin, TaskOrigin::gui);
    EXPECT_EQ(record->completedAt, record->createdAt);
    EXPECT_FALSE(record->errorMessage);
}

TEST_F(ImportTest, ALinkedCloneImportsWhileItsBasesAreIntactOrItsOwnerIsMissingButNotOnceTheyChanged) {
    // The owner writes the very file the clone reads through: the base changed.
    VMConfig owner = configNamed("Base");
    // With a raw disk and no layers, the owner writes straight into disk.img, the file the clone's
    // overlay is based on. The overlay no longer fits that base, so the import must refuse.
    owner.diskFormat = DiskFormat::raw;
    putVM(owner, {"disk.img"});
    VMConfig clone = configNamed("Clone");
    clone.bootDiskLayers = DiskLayerStack{{DiskLayerRef{owner.id, "disk.img", {}}}, "overlay-00000001.asif", owner.id, {}};
    const fs::path changed = putVM(clone, {"overlay-00000001.asif"}, outside_);
    const std::string refusal = errorOf([&] { import(changed); });
    EXPECT_EQ(refusal.rfind("\"Clone\" can't be imported. The shared base disk ", 0), 0u) << refusal;
    EXPECT_FALSE(fs::exists(root_ / "Clone.corvane"));

    // A base the owner keeps read-only under its own overlay.
    VMConfig sealed = configNamed("Sealed");
    // An unset owner means the layer lies in the VM's own bundle. Sealed writes to its overlay and
    // leaves base.asif as it was, so another clone can still read through it.
    sealed.bootDiskLayers = DiskLayerStack{{DiskLayerRef{std::nullopt, "base.asif", {}}}, "overlay-00000002.asif",
                                           sealed.id, {}};
    putVM(sealed, {"base.asif", "overlay-00000002.asif"});
    VMConfig intact = configNamed("Intact");
    intact.bootDiskLayers = DiskLayerStack{{DiskLayerRef{sealed.id, "base.asif", {}}}, "overlay-00000003.asif", sealed.id, {}};
    EXPECT_EQ(import(putVM(intact, {"overlay-00000003.asif"}, outside_)).state, "imported");

    VMConfig orphan = configNamed("Orphan");
    // These ids match no library VM, so there is no base to compare. A missing owner doesn't block
    // the import, while a changed one does.
    orphan.bootDiskLayers =
        DiskLayerStack{{DiskLayerRef{UUID::random(), "disk.img", {}}}, "overlay-00000004.asif", UUID::random(), {}};
    EXPECT_EQ(import(putVM(orphan, {"overlay-00000004.asif"}, outside_)).state, "imported");
}

// No other bundle has this id, so there is nothing to re-identify. The machine identity and saved
// session must survive, since dropping them would cost the user a working VM's state. No import
// task is filed either.
TEST_F(ImportTest, InPlaceAUniqueBundleStaysByteForByteAndReplyWithItsOwnId) {
    VMConfig config = configNamed("Placed");
    const fs::path bundle = putVM(config, {"disk.img", "machineId.bin"});
    std::ofstream(bundle / "state.vzsave") << "memory";
    const std::string before = read(bundle / "config.json");
    const VMMutationPayload reply = import(bundle);
    EXPECT_EQ(reply.state, "imported");
    EXPECT_EQ(reply.vmID, config.id.string());
    EXPECT_EQ(reply.bundlePath, bundle.string());
    EXPECT_FALSE(reply.warnings);
    EXPECT_EQ(read(bundle / "config.json"), before);
    EXPECT_TRUE(fs::exists(bundle / "machineId.bin"));
    EXPECT_TRUE(fs::exists(bundle / "state.vzsave"));
    EXPECT_FALSE(lastOfKind(records(), DurableOperationKind::importVM));
}

TEST_F(ImportTest, InPlaceAHandMadeDuplicateIsReidentifiedWhicheverOfTheTwoTheScanShows) {
    // The scan keeps the first bundle of an id it finds, locations in their
    // order: a copy in the default location hides the original in the other
    // one, and a copy in the other location is hidden by the original.
    const StorageLocation second = addLocation("Second");
    // Both rounds use the same two folders and leave their bundles there, so each has its own VM
    // name and id. In the first the copy is in the default location, in the second it is in the
    // other.
    for (const bool copyFirst : {true, false}) {
        const fs::path originalFolder = copyFirst ? second.url : root_;
        const fs::path copyFolder = copyFirst ? root_ : second.url;
        VMConfig config = configNamed(copyFirst ? "Original" : "Other");
        const fs::path original = putVM(config, {"disk.img", "machineId.bin"}, originalFolder);
        const fs::path copy = copyFolder / ("Copy of " + config.name + ".corvane");
        // Copies config.json too, so both bundles now have the same id, as after a copy made by
        // hand.
        fs::copy(original, copy, fs::copy_options::recursive);
        // Written after the copy was made, so just the duplicate has a session, and the warning
        // can come from nowhere else.
        std::ofstream(copy / "state.vzsave") << "memory";
        const std::string originalConfig = read(original / "config.json");
        const LibraryScanResult before = scanLibrary(StorageLocationStore::rootURLs());
        std::vector<fs::path> shown;
        for (const auto& item : before.items)
            if (item.config.id == config.id) shown.push_back(item.bundleURL);
        // Confirms the setup: one of the two is hidden, and which one changes with the round. An
        // import that looked for duplicates only among the scan's items would miss the hidden one.
        ASSERT_EQ(shown, std::vector<fs::path>{copyFirst ? copy : original});

        const VMMutationPayload reply = import(copy);
        ASSERT_TRUE(reply.vmID) << copyFirst;
        EXPECT_NE(*reply.vmID, config.id.string()) << copyFirst;
        EXPECT_EQ(reply.bundlePath, copy.string());
        EXPECT_EQ(reply.warnings,
                  (std::vector<std::string>{
                      "Discarded its saved session: the copy gets a new identity and starts from its disk."}));
        EXPECT_EQ(configAt(copy).id.string(), *reply.vmID);
        EXPECT_FALSE(fs::exists(copy / "machineId.bin"));
        EXPECT_FALSE(fs::exists(copy / "state.vzsave"));
        // The bundle the user named gets the new identity; the other keeps its bytes and machine
        // identity, even in the round where the scan had hidden it.
        EXPECT_EQ(read(original / "config.json"), originalConfig);
        EXPECT_TRUE(fs::exists(original / "machineId.bin"));
        for (const auto& issue : scanLibrary(StorageLocationStore::rootURLs()).issues)
            ADD_FAILURE() << issue.bundlePath << ": " << issue.reason;
        EXPECT_FALSE(lastOfKind(records(), DurableOperationKind::importVM));
    }
}

TEST_F(ImportTest, AFailedCopyLeavesNothingInTheLibrary) {
    std::ofstream(sourceBundle_ / "disk.img") << std::string(1 << 20, 'x');
    platform::file_copy_testing::failCopiesAfterBytes(4096);
    const std::string error = errorOf([&] { import(sourceBundle_); });
    platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    EXPECT_FALSE(error.empty());
    // Neither the final name nor the work folder may remain: a partial bundle under the final name
    // could be taken for a VM, and the source must still be there for another try.
    EXPECT_FALSE(fs::exists(root_ / "Name.corvane"));
    EXPECT_FALSE(fs::exists(root_ / "Name.corvane.tmp"));
    EXPECT_TRUE(scanLibrary({root_}).items.empty());
    EXPECT_TRUE(fs::exists(sourceBundle_ / "config.json"));
}

}  // namespace
}  // namespace corvane::service
