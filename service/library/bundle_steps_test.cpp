/*
 * Runs the bundle steps on real folders and judges them by what is left on disk. One helper builds
 * a macOS VM whose configuration, password included, is written in four places, and the export
 * tests read those places back from the delivered copy and from the source. The failure tests
 * break the scrub, the copy and the move in turn and expect the temporary folder to be gone each
 * time. The remaining tests take the id check, the snapshot configuration and the clone file
 * removal through their fallbacks.
 */
#include "service/library/bundle_steps.h"

#include "platform/foundation/file_copy.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// `booted` ends up as the document's `hasBootedOnce`, the key that decides whether an export
// scrubs the snapshots, so this one flag selects which of the two export outcomes a test sees.
Json macDocument(bool booted, const std::string& password) {
    VMConfig config = configNamed("Mac");
    config.os = OSKind::macOS;
    config.hasBootedOnce = booted;
    MacProvisioningConfig account;
    account.fullName = "Ada";
    account.username = "ada";
    account.password = password;
    config.macProvisioning = account;
    return toJSON(config);
}

// Both lookups use `at`, which throws on a missing key: a scrub that dropped the password or the
// whole account instead of blanking it would fail the test rather than pass as empty.
std::string passwordIn(const Json& document) {
    return document.at("macProvisioning").at("password").get<std::string>();
}

class BundleStepsTest : public LibraryTest {
protected:
    // Makes the parent folders first, so a test can name a file deep inside a snapshot that
    // doesn't exist yet.
    void writeText(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static Json read(const fs::path& file) { return parseJSON(platform::readFile(file)); }

    // A macOS VM in the library with a saved session, one snapshot holding
    // a saved session too, a snapshot folder without meta.json and the
    // guest's secrets; each configuration holds the set-up password.
    VMItem macVM(bool booted) {
        // The same document goes into config.json, the saved session's configuration, the
        // snapshot's `capturedConfig` and the snapshot's own saved session, so a place the scrub
        // misses still reads "hunter2".
        const Json document = macDocument(booted, "hunter2");
        const fs::path bundle = root_ / "Mac.corvane";
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeJSON(document, JSONStyle::pretty));
        writeText(bundle / "disk.img", "disk");
        writeText(bundle / "state.config.json", writeJSON(document, JSONStyle::pretty));
        writeText(bundle / ".secrets/agent-token", "secret");
        const fs::path snapshot = bundle / "snapshots/AAAA0000-0000-4000-8000-000000000001";
        Json meta = {{"id", "AAAA0000-0000-4000-8000-000000000001"},
                     {"name", "before"},
                     {"vmID", document.at("id")},
                     {"capturedConfig", document}};
        writeText(snapshot / "meta.json", writeJSON(meta, JSONStyle::pretty));
        writeText(snapshot / "state.config.json", writeJSON(document, JSONStyle::pretty));
        writeText(snapshot / "disk.img", "old disk");
        writeText(bundle / "snapshots/BBBB0000-0000-4000-8000-000000000002/disk.img", "no meta");
        // Resolved only after the files are written, so the item carries what the library reads
        // from disk, not the values built above.
        return context_.resolve("Mac");
    }

    // The temporary folder and the destination are siblings, so the export's last step is a move
    // within one folder.
    fs::path temporary() const { return home_.home() / "Export/Mac.corvane.tmp"; }
    fs::path destination() const { return home_.home() / "Export/Mac.corvane"; }
    // Makes the parent alone. The export creates the temporary folder with `mkdir`, which fails
    // when the parent is missing or the folder is already there, and the destination has to be
    // absent for the move.
    void makeExportFolder() { fs::create_directories(destination().parent_path()); }
};

TEST_F(BundleStepsTest, AVMThatNeverBootedExportsWithItsPasswordAndWithoutItsSecrets) {
    const VMItem vm = macVM(false);
    makeExportFolder();
    exportBundleCopy(vm, temporary(), destination());

    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(destination() / ".secrets"));
    // The edit of config.json runs for a VM that never booted too; it has to leave the password in
    // place there, since the guest's set-up still needs it.
    EXPECT_EQ(passwordIn(read(destination() / "config.json")), "hunter2");
    EXPECT_EQ(passwordIn(read(destination() / "state.config.json")), "hunter2");
    const fs::path snapshot = destination() / "snapshots/AAAA0000-0000-4000-8000-000000000001";
    EXPECT_EQ(passwordIn(read(snapshot / "meta.json").at("capturedConfig")), "hunter2");
    EXPECT_EQ(passwordIn(read(snapshot / "state.config.json")), "hunter2");
    EXPECT_EQ(platform::readFile(destination() / "disk.img"), "disk");
    EXPECT_EQ(platform::readFile(snapshot / "disk.img"), "old disk");
    EXPECT_TRUE(fs::exists(vm.bundleURL / ".secrets/agent-token"));
}

TEST_F(BundleStepsTest, AfterTheFirstBootTheExportCarriesAnEmptyPasswordAndTheSourceKeepsIt) {
    const VMItem vm = macVM(true);
    makeExportFolder();
    exportBundleCopy(vm, temporary(), destination());

    EXPECT_FALSE(fs::exists(destination() / ".secrets"));
    EXPECT_EQ(passwordIn(read(destination() / "config.json")), "");
    EXPECT_EQ(passwordIn(read(destination() / "state.config.json")), "");
    const fs::path snapshot = destination() / "snapshots/AAAA0000-0000-4000-8000-000000000001";
    const Json meta = read(snapshot / "meta.json");
    EXPECT_EQ(passwordIn(meta.at("capturedConfig")), "");
    // The scrub rewrites meta.json, so a key beside the captured configuration is checked to have
    // survived the rewrite.
    EXPECT_EQ(meta.at("name"), "before");
    EXPECT_EQ(passwordIn(read(snapshot / "state.config.json")), "");
    // The folder without meta.json is passed over and still exported.
    EXPECT_EQ(platform::readFile(destination() / "snapshots/BBBB0000-0000-4000-8000-000000000002/disk.img"),
              "no meta");

    // The scrub works on the copy's paths only; these reads would show an edit that reached the
    // source's files.
    EXPECT_EQ(passwordIn(read(vm.bundleURL / "config.json")), "hunter2");
    EXPECT_EQ(passwordIn(read(vm.bundleURL / "state.config.json")), "hunter2");
    EXPECT_EQ(passwordIn(read(vm.bundleURL / "snapshots/AAAA0000-0000-4000-8000-000000000001/meta.json")
                             .at("capturedConfig")),
              "hunter2");
    EXPECT_TRUE(fs::exists(vm.bundleURL / ".secrets/agent-token"));
}

TEST_F(BundleStepsTest, ASnapshotRecordThatIsNotJSONFailsTheExportAndLeavesNothing) {
    const VMItem vm = macVM(true);
    // Added after the VM was resolved, in a folder of its own. The copy carries it along as plain
    // bytes, and only the scrub, which parses the record, fails on it.
    writeText(vm.bundleURL / "snapshots/CCCC0000-0000-4000-8000-000000000003/meta.json", "{ not json");
    makeExportFolder();
    EXPECT_ANY_THROW(exportBundleCopy(vm, temporary(), destination()));
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(BundleStepsTest, ABrokenSnapshotRecordDoesNotMatterBeforeTheFirstBoot) {
    const VMItem vm = macVM(false);
    // With `hasBootedOnce` false the export never opens the snapshot folders, so the same broken
    // record that stops a booted VM's export travels through unchanged.
    writeText(vm.bundleURL / "snapshots/CCCC0000-0000-4000-8000-000000000003/meta.json", "{ not json");
    makeExportFolder();
    exportBundleCopy(vm, temporary(), destination());
    EXPECT_EQ(platform::readFile(destination() / "snapshots/CCCC0000-0000-4000-8000-000000000003/meta.json"),
              "{ not json");
}

TEST_F(BundleStepsTest, AFailingCopyRemovesTheTemporaryFolderAndPassesTheErrorOn) {
    const VMItem vm = macVM(true);
    // At 256 KiB this file is far larger than the 4096 bytes after which copying is made to fail,
    // so the failure comes while the bundle is being copied, before any scrub or move.
    writeText(vm.bundleURL / "disk-large.img", std::string(256 * 1024, 'x'));
    makeExportFolder();
    platform::file_copy_testing::failCopiesAfterBytes(4096);
    const std::string error = errorOf([&] { exportBundleCopy(vm, temporary(), destination()); });
    // The limit is a process-wide switch, so it is lifted before anything else is copied.
    // `errorOf` hands the error back as text instead of letting it through, which is why this line
    // is reached.
    platform::file_copy_testing::failCopiesAfterBytes(std::nullopt);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_EQ(platform::readFile(vm.bundleURL / "disk-large.img").size(), 256u * 1024u);
}

TEST_F(BundleStepsTest, AFailingMoveRemovesTheTemporaryFolderAndLeavesTheDestinationAlone) {
    const VMItem vm = macVM(false);
    // Puts a folder with a file at the destination, and makes the export folder on the way. The
    // copy itself succeeds, so the error comes from the final move.
    writeText(destination() / "keep.txt", "mine");
    EXPECT_ANY_THROW(exportBundleCopy(vm, temporary(), destination()));
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_EQ(platform::readFile(destination() / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(destination() / "config.json"));
}

TEST_F(BundleStepsTest, AnIDIsTakenElsewhereOnlyByAnotherBundle) {
    const VMConfig vm = configNamed("Only");
    const fs::path bundle = putVM(vm);
    const std::string id = vm.id.string();

    EXPECT_FALSE(isVMIDTakenElsewhere(context_, id, bundle));
    // A trailing slash names the same folder: both sides are standardized before they are
    // compared, so the VM's own bundle isn't mistaken for another one.
    EXPECT_FALSE(isVMIDTakenElsewhere(context_, id, bundle.string() + "/"));
    EXPECT_FALSE(isVMIDTakenElsewhere(context_, UUID::random().string(), bundle));

    // The same id in a bundle outside the library that asks to come in.
    const fs::path incoming = home_.home() / "Downloads/Only.corvane";
    // Nothing is created at `incoming`. The check compares paths, and the library's bundle with
    // this id has a different one.
    EXPECT_TRUE(isVMIDTakenElsewhere(context_, id, incoming));
    // The comparison is of the upper-case text, exactly.
    EXPECT_FALSE(isVMIDTakenElsewhere(context_, vm.id.lowercaseString(), incoming));

    // The same question was answered true above. Now the scan throws, and because the function is
    // `noexcept` the error has to be swallowed inside it, which turns the answer into false.
    context_.roots = []() -> std::vector<fs::path> { throw std::runtime_error("no locations"); };
    EXPECT_FALSE(isVMIDTakenElsewhere(context_, id, incoming));
}

TEST_F(BundleStepsTest, ACloneFromASnapshotStartsWithItsCapturedConfiguration) {
    VMConfig current = configNamed("Source");
    current.cpuCount = 8;
    const fs::path bundle = putVM(current);
    const VMItem source = context_.resolve("Source");

    VMConfig captured = current;
    // 2 against the source's 8 shows which of the two configurations was used.
    captured.cpuCount = 2;
    captured.notes = "as it was";
    const fs::path folder = bundle / "snapshots/S1";
    writeText(folder / "meta.json", writeJSON(Json{{"id", "S1"}, {"capturedConfig", toJSON(captured)}}));
    const VMConfig config = configForCloneFromSnapshot(folder, source);
    EXPECT_EQ(config.cpuCount, 2);
    EXPECT_EQ(config.notes, "as it was");
}

TEST_F(BundleStepsTest, ACloneFromAnUnusableSnapshotRecordStartsWithTheCurrentConfiguration) {
    VMConfig current = configNamed("Source");
    current.cpuCount = 8;
    const fs::path bundle = putVM(current);
    const VMItem source = context_.resolve("Source");
    // Still a JSON object, so it passes every check on the record's shape and fails only when the
    // configuration is decoded, the last of the fallbacks.
    Json undecodable = toJSON(current);
    undecodable["cpuCount"] = "many";

    // Each row ends at a different point of the reading, from the missing file to the failed
    // decoding, and all have to give the source's 8 processors and its id.
    const struct {
        const char* what;
        std::optional<std::string> meta;
    } cases[] = {
        {"no meta.json", std::nullopt},
        {"not JSON", "{ nope"},
        {"not an object", "[1, 2]"},
        {"no capturedConfig", R"({"id": "S1", "name": "x"})"},
        {"capturedConfig not an object", R"({"capturedConfig": "config"})"},
        {"capturedConfig null", R"({"capturedConfig": null})"},
        {"capturedConfig undecodable", writeJSON(Json{{"capturedConfig", undecodable}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = bundle / "snapshots" / c.what;
        fs::create_directories(folder);
        if (c.meta) writeText(folder / "meta.json", *c.meta);
        const VMConfig config = configForCloneFromSnapshot(folder, source);
        EXPECT_EQ(config.cpuCount, 8);
        EXPECT_EQ(config.id, current.id);
    }
}

TEST_F(BundleStepsTest, AnUnfinishedCloneFileGoesOnlyWhenItWasMadeAndNotCommitted) {
    // Only made and not committed together lead to removal. The second row does it with a folder
    // that has a file inside, which a plain single-file removal would leave behind.
    const struct {
        bool made, committed, folder, remains;
    } cases[] = {
        {true, false, false, false}, {true, false, true, false}, {true, true, false, true},
        {false, false, false, true}, {false, true, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // `n` goes up here, after the trace has taken it, so a failure's number matches both the
        // table row and the item's name.
        const fs::path item = root_ / ("item-" + std::to_string(n++));
        if (c.folder)
            writeText(item / "inside.asif", "x");
        else
            writeText(item, "x");
        removeUnfinishedCloneFile(c.made, c.committed, item);
        EXPECT_EQ(fs::exists(item), c.remains);
    }
    // Nothing there: nothing happens, nothing is thrown.
    removeUnfinishedCloneFile(true, false, root_ / "never-made.asif");
}

}  // namespace
}  // namespace corvane::service
