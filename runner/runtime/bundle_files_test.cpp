/*
 * Checks, on real files in a temporary home, how a VM's bundle folder is listed, snapshotted,
 * suspended, restored and given its guest agent token. The BundleFiles tests share a fixture whose
 * store, config and bundle path belong together: a test plants files in the bundle, calls the
 * store or a saved-state function, then looks at what is left on disk. The token tests use a bare
 * temporary folder as the bundle, since those functions need only a path. Messages are compared as
 * whole strings in many places, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "runner/runtime/agent_token.h"
#include "runner/runtime/saved_state.h"
#include "runner/runtime/saved_state_manifest.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::sampleConfig;
using testing::writeFile;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits, which lets the result be compared with plain values such as 0600.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The members are built in the order they are declared and each later path needs an earlier
// member: root_ needs home_, store_ needs root_, bundle_ needs store_ and config_. Keep that
// order. GoogleTest builds a new fixture for each test, so no files carry over.
class BundleFiles : public ::testing::Test {
protected:
    corvane::testing::TempHome home_;
    fs::path root_ = home_.home() / "VMs";
    VMStore store_{root_};
    VMConfig config_ = sampleConfig();
    // Worked out once from the sample config. Tests that change config_ afterwards keep using this
    // path and count on the store still finding the same bundle.
    fs::path bundle_ = store_.bundleDirectory(config_);
};

TEST_F(BundleFiles, ListingKeepsOnlyReadableBundlesOldestFirst) {
    testing::CapturedLog log;
    VMConfig newer = sampleConfig("Newer");
    newer.id = UUID::random();
    newer.createdAt = Date::fromSecondsSince1970(1800000000);
    // The newer VM gets the folder that sorts first by name and the older one the last, so a
    // listing in name order would fail the checks below.
    writeFile(root_ / "a.corvane" / "config.json", writeVMConfigJSON(newer));
    writeFile(root_ / "z.corvane" / "config.json", writeVMConfigJSON(config_));
    // From here on come four entries that must not be listed: a folder without a config, a folder
    // with another extension, a plain file with the right extension, and a bundle whose config
    // isn't JSON.
    fs::create_directories(root_ / "b.corvane");
    writeFile(root_ / "c.other" / "config.json", writeVMConfigJSON(config_));
    writeFile(root_ / "d.corvane", "not a folder");
    writeFile(root_ / "e.corvane" / "config.json", "{not json");
    const auto configs = store_.listVMs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].name, "Test VM");
    EXPECT_EQ(configs[1].name, "Newer");
    // Only the bundle with the broken config is logged; the other three are passed over in
    // silence.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LogLevel::error);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The parser's own message after the colon is left open.
    EXPECT_EQ(log.lines()[0].text.rfind("Skipping invalid VM config at " +
                                            (root_ / "e.corvane" / "config.json").string() + ": ",
                                        0),
              0u);
}

TEST_F(BundleFiles, PinnedBundleHoldsItsVMsPathsWhateverItsName) {
    const fs::path pinnedFolder = home_.home() / "X" / "My VM.corvane";
    // No root is given, so the store takes the pinned folder's parent as its root, as the rootURL
    // check shows.
    VMStore pinned(std::nullopt, VMStore::Pinned{config_.id, pinnedFolder});
    VMConfig renamed = config_;
    renamed.name = "Other name";
    // The pin goes by id: a config with the same id keeps the pinned folder under any name, while
    // one with another id gets a folder named after itself beside it.
    EXPECT_EQ(pinned.savedStateURL(renamed), pinnedFolder / "state.vzsave");
    EXPECT_EQ(pinned.rootURL(), home_.home() / "X");
    VMConfig other = sampleConfig("Second");
    other.id = UUID::random();
    EXPECT_EQ(pinned.bundleDirectory(other), home_.home() / "X" / "Second.corvane");
}

TEST_F(BundleFiles, PartialSaveAloneIsNoSavedState) {
    writeFile(bundle_ / "state.vzsave.partial", "x");
    EXPECT_FALSE(store_.hasSavedState(config_));
    // Nothing but hasSavedState ran since the file was written, so asking is itself what clears a
    // left-over partial save. The order of these two checks matters.
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave.partial"));
    EXPECT_NO_THROW(store_.removeSavedState(config_));
}

TEST_F(BundleFiles, ManifestListsTheFilesThatExist) {
    config_.additionalDisks.push_back({});
    config_.additionalDisks.back().fileName = "data.img";
    writeFile(bundle_ / "disk.img", std::string(1024, 'a'));
    writeFile(bundle_ / "data.img", std::string(512, 'b'));
    writeFile(bundle_ / "hardwareModel.bin", "m");
    store_.writeSavedStateManifest(config_, bundle_, "host 1", "build 1");
    const auto manifest =
        SavedStateManifest::fromJSON(parseJSON(readText(bundle_ / "state.manifest.json")), {});
    // Vectors compare in order: the main disk comes first, then the additional one, with sizes in
    // bytes. hardwareModel.bin exists too but must not appear.
    const std::vector<SavedStateManifest::File> files{{"disk.img", 1024}, {"data.img", 512}};
    EXPECT_EQ(manifest.files, files);
    EXPECT_EQ(manifest.hostBuild, "host 1");
    EXPECT_EQ(manifest.corvaneBuild, "build 1");
    EXPECT_EQ(manifest.memoryMB, 4096u);
}

TEST_F(BundleFiles, SnapshotCopiesByGuestKindAndMemoryRule) {
    config_.os = OSKind::macOS;
    // Each file holds its own name as text, so a copy stored under the wrong name would show.
    for (const char* name : {"disk.img", "aux.bin", "hardwareModel.bin", "machineId.bin",
                             "efi-vars.bin", "state.vzsave", "state.manifest.json"})
        writeFile(bundle_ / name, name);
    const UUID diskOnly = UUID::random();
    store_.prepareSnapshotStaging(config_, diskOnly);
    // Captured without memory, so the saved state and its manifest stay behind. efi-vars.bin stays
    // behind as well, because the guest is macOS.
    store_.captureSnapshotFiles(config_, false, diskOnly, std::nullopt, {}, "h", "b");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_.snapshotStagingDirectory(config_, diskOnly)))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"disk.img", "aux.bin", "hardwareModel.bin", "machineId.bin"}));

    const UUID memory = UUID::random();
    // Unlike the first capture, this one has no prepareSnapshotStaging call before it: capturing
    // must work whether or not the staging folder was made beforehand.
    store_.captureSnapshotFiles(config_, true, memory, std::nullopt, {}, "h", "b");
    const fs::path staging = store_.snapshotStagingDirectory(config_, memory);
    EXPECT_EQ(readText(staging / "state.vzsave"), "state.vzsave");
    // The manifest in the bundle isn't real JSON here, so this also shows that it is copied byte
    // for byte and not written afresh.
    EXPECT_EQ(readText(staging / "state.manifest.json"), "state.manifest.json");
}

TEST_F(BundleFiles, CancelledSnapshotLeavesNoStagingFolder) {
    config_.additionalDisks.resize(2);
    config_.additionalDisks[0].fileName = "one.img";
    config_.additionalDisks[1].fileName = "two.img";
    for (const char* name : {"disk.img", "one.img", "two.img"}) writeFile(bundle_ / name, name);
    // The callback says yes on its third call only, so the cancel arrives after two checks have
    // let the copy go on. If the capture asked fewer than three times, nothing would be thrown and
    // the test would fail.
    int checks = 0;
    const UUID id = UUID::random();
    EXPECT_THROW(store_.captureSnapshotFiles(config_, false, id, std::nullopt,
                                             [&] { return ++checks == 3; }, "h", "b"),
                 SnapshotCancelled);
    EXPECT_FALSE(fs::exists(store_.snapshotStagingDirectory(config_, id)));
    EXPECT_EQ(VMStore::allocatedSize(home_.home() / "missing"), 0u);
}

TEST(SuspendBlocker, NeedsHalfTheMemoryFree) {
    // Half of 8192 MB is 4096 MB, and 4096 * 1048576 = 4294967296 bytes. Exactly that much free is
    // enough; one byte less blocks.
    EXPECT_EQ(suspendSpaceNeeded(8192), 4294967296u);
    EXPECT_EQ(suspendBlocker("Ubuntu", 8192, std::nullopt, 4294967296), std::nullopt);
    EXPECT_EQ(suspendBlocker("Ubuntu", 8192, std::nullopt, 4294967295),
              "Suspending Ubuntu needs about 4.29 GB free on its volume and 4.29 GB is free. Free "
              "some space and try again; the VM keeps running.");
    EXPECT_EQ(suspendBlocker("Ubuntu", 8192, std::nullopt, 512000000),
              "Suspending Ubuntu needs about 4.29 GB free on its volume and 512 MB is free. Free "
              "some space and try again; the VM keeps running.");
    // Free space that couldn't be found out doesn't block a suspend.
    EXPECT_EQ(suspendBlocker("Ubuntu", 8192, std::nullopt, std::nullopt), std::nullopt);
    // The device reason wins over the space check: no space is free here, yet the text speaks only
    // of the device.
    EXPECT_EQ(suspendBlocker("Ubuntu", 8192, std::string("a USB device is attached"), 0),
              "Ubuntu can't be suspended with its current devices (a USB device is attached). Shut "
              "it down instead.");
}

TEST(ByteCount, FileStyleTexts) {
    // Units step by 1000, not 1024, and a whole number is shown without decimals: 1000 gives 1 KB,
    // while 10700000000 / 1000000000 gives 10.7 GB.
    EXPECT_EQ(platform::formatByteCount(999), "999 bytes");
    EXPECT_EQ(platform::formatByteCount(1000), "1 KB");
    EXPECT_EQ(platform::formatByteCount(10'700'000'000), "10.7 GB");
    EXPECT_EQ(platform::formatByteCount(512'000), "512 KB");
}

TEST_F(BundleFiles, SaveLeavesTheStateWithItsCompanionsAndNoPassword) {
    config_.macProvisioning = MacProvisioningConfig{};
    config_.macProvisioning->password = "hunter2";
    writeFile(bundle_ / "disk.img", std::string(512, 'd'));
    writeFile(bundle_ / "state.vzsave.partial", "left over");
    // The lambda plays the platform's save. It writes to whatever path it is handed, and the
    // result must end up as state.vzsave with the old partial file gone.
    saveMachineStateFiles(store_, config_, [](const fs::path& file) { writeFile(file, "memory"); },
                          std::string("PNG"), "h", "b");
    EXPECT_EQ(readText(bundle_ / "state.vzsave"), "memory");
    EXPECT_EQ(readText(bundle_ / "state.screenshot.png"), "PNG");
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave.partial"));
    const VMConfig saved = readVMConfigJSON(readText(bundle_ / "state.config.json"));
    ASSERT_TRUE(saved.macProvisioning);
    EXPECT_EQ(saved.macProvisioning->password, "");
    // The raw text is searched too, since the parsed field alone wouldn't show a password kept
    // under some other key.
    EXPECT_EQ(readText(bundle_ / "state.config.json").find("hunter2"), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle_ / "state.manifest.json"));
}

TEST_F(BundleFiles, FailedPlatformSaveLeavesNoPartialFile) {
    // Writes some bytes before it throws, so there is a half-written file to clean up when the
    // error comes through.
    auto failing = [](const fs::path& file) {
        writeFile(file, "half");
        throw platform::Error("VZErrorDomain", 8, "The disk is full.");
    };
    EXPECT_THROW(saveMachineStateFiles(store_, config_, failing, std::nullopt, "h", "b"),
                 platform::Error);
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave.partial"));
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave"));
}

TEST_F(BundleFiles, CompanionThatFailsToWriteLeavesNoStateToRestore) {
    // A folder with something in it stands where the config companion belongs, so a file can't be
    // written there or renamed over it.
    fs::create_directories(bundle_ / "state.config.json" / "blocker");
    writeFile(bundle_ / "state.vzsave", "older state the guest ran past");
    EXPECT_THROW(saveMachineStateFiles(store_, config_,
                                       [](const fs::path& file) { writeFile(file, "memory"); },
                                       std::string("PNG"), "h", "b"),
                 platform::Error);
    // The older state has to go as well: its memory belongs to a disk the guest has since changed,
    // so restoring it after the failed save would pair the two wrongly.
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave"));
    EXPECT_FALSE(fs::exists(bundle_ / "state.vzsave.partial"));
    EXPECT_FALSE(fs::exists(bundle_ / "state.screenshot.png"));
    EXPECT_FALSE(store_.hasSavedState(config_));
}

TEST_F(BundleFiles, RestoredStateIsTakenAsideAndNeverRestoredAgain) {
    writeFile(bundle_ / "state.vzsave", "memory");
    takeRestoredState(store_, config_);
    EXPECT_FALSE(store_.hasSavedState(config_));
    // The first round's state was neither returned nor discarded, so this second take must also
    // work after one that was left unfinished.
    writeFile(bundle_ / "state.vzsave", "memory");
    takeRestoredState(store_, config_);
    returnRestoredState(store_, config_);
    EXPECT_TRUE(store_.hasSavedState(config_));
    writeFile(bundle_ / "state.config.json", "{}");
    takeRestoredState(store_, config_);
    discardRestoredState(store_, config_);
    // Discarding clears the companion config along with the state set aside; an empty bundle
    // proves that no round left anything behind.
    EXPECT_TRUE(fs::is_empty(bundle_));
}

// The description and the failure reason differ on purpose, so the tests can tell which of them a
// message was built from.
platform::Error restoreError() {
    return platform::Error("VZErrorDomain", 10002, "The state couldn't be restored.",
                           {.failureReason = std::string("The file is damaged.")});
}

TEST_F(BundleFiles, RestoreFailuresCountAttemptsAndKeepThemWhileLocked) {
    fs::create_directories(bundle_);
    std::vector<std::int64_t> attempts;
    // The count lives in the bundle's state.restore-failed.json between calls, so each call must
    // read the last record and add one.
    for (int i = 0; i < 3; ++i)
        attempts.push_back(recordRestoreFailure(store_, config_, restoreError(), std::nullopt, "h", "b").attempts);
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 3}));
    const auto locked = recordRestoreFailure(store_, config_, restoreError(),
                                             std::string("This Mac's screen is locked"), "h", "b");
    // A failure put down to the locked screen isn't counted: the total stays at 3 and doesn't
    // become 4.
    EXPECT_EQ(locked.attempts, 3);
    EXPECT_EQ(locked.sessionLocked, true);
    EXPECT_EQ(locked.reason,
              "This Mac's screen is locked. macOS only restores a saved session while you're logged "
              "in at the Mac and it's unlocked. Unlock it (or connect with Screen Sharing) and resume "
              "again; the saved session is intact.");
    const auto stored = RestoreFailurePayload::fromJSON(
        parseJSON(readText(bundle_ / "state.restore-failed.json")), {});
    EXPECT_EQ(stored, locked);

    // A record that can't be parsed counts as none, so the count starts again at 1 and the failure
    // is still recorded.
    writeFile(bundle_ / "state.restore-failed.json", "{damaged");
    const auto fresh = recordRestoreFailure(store_, config_, restoreError(), std::nullopt, "h", "b");
    EXPECT_EQ(fresh.attempts, 1);
    EXPECT_EQ(fresh.reason, "macOS couldn't restore the saved session (The file is damaged.).");
    EXPECT_EQ(fresh.detail, "The file is damaged.");
    // Without a manifest there is nothing to compare the host with, so this stays unset, which is
    // not the same as false.
    EXPECT_EQ(fresh.incompatible, std::nullopt);
}

TEST_F(BundleFiles, RestoreFailureReasonsFollowTheManifest) {
    writeFile(bundle_ / "disk.img", std::string(512, 'd'));
    store_.writeSavedStateManifest(config_, bundle_, "15.1", "b");
    const auto matching = classifyRestoreFailure(store_, config_, "x", "15.1", "b");
    EXPECT_EQ(matching.reason,
              "macOS couldn't restore the saved session (x). Try again; if it keeps failing, start "
              "the VM from its disk.");
    EXPECT_FALSE(matching.incompatible);
    // Only the host build differs from the manifest (15.1 against 15.2); the app build is the
    // same, so the macOS update alone makes the session incompatible.
    const auto updated = recordRestoreFailure(store_, config_, restoreError(), std::nullopt, "15.2", "b");
    EXPECT_EQ(updated.reason,
              "macOS was updated since this VM was suspended (15.1 \u2192 15.2); saved sessions "
              "don't survive that.");
    EXPECT_EQ(updated.incompatible, true);
    // Valid JSON, but a list and not an object. Such a manifest can't show a mismatch, so the same
    // 15.2 host is no longer reported as incompatible.
    writeFile(bundle_ / "state.manifest.json", "[1,2]");
    EXPECT_FALSE(classifyRestoreFailure(store_, config_, "x", "15.2", "b").incompatible);
}

TEST(RestoreFailureLog, NamesEveryPart) {
    EXPECT_EQ(restoreFailureLogText(restoreError()),
              "Restore FAILED:\n  localizedDescription: The state couldn't be restored.\n  domain: "
              "VZErrorDomain\n  code: 10002\n  failureReason: The file is damaged.\n  "
              "recoverySuggestion: <nil>\n  userInfo: {}");
}

TEST(AgentToken, WrittenOnceWithOwnerOnlyMode) {
    corvane::testing::TempDir bundle;
    const std::string token = loadOrCreateAgentToken(bundle.path());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readText(bundle.path() / ".secrets" / "token.txt"), token);
    EXPECT_EQ(modeOf(bundle.path() / ".secrets" / "token.txt"), 0600u);
    EXPECT_EQ(modeOf(bundle.path() / ".secrets"), 0700u);
    EXPECT_EQ(loadOrCreateAgentToken(bundle.path()), token);
    // Reading trims white space but checks neither length nor digits: the first kept character is
    // at 2 and the last at 4, so three characters are returned.
    writeFile(bundle.path() / ".secrets" / "token.txt", "  abc\n");
    EXPECT_EQ(loadOrCreateAgentToken(bundle.path()), "abc");
    // Only white space counts as no token, so a new one is made. The wider mode set next shows
    // that the new file doesn't inherit it.
    writeFile(bundle.path() / ".secrets" / "token.txt", "\n");
    ::chmod((bundle.path() / ".secrets" / "token.txt").c_str(), 0644);
    EXPECT_EQ(loadOrCreateAgentToken(bundle.path()).size(), 32u);
    EXPECT_EQ(modeOf(bundle.path() / ".secrets" / "token.txt"), 0600u);
}

TEST(AgentToken, WritingTheKeptTokenLeavesItsFileAndRemakesAnyOther) {
    corvane::testing::TempDir bundle;
    const fs::path file = bundle.path() / ".secrets" / "token.txt";
    const std::string token = "0123456789abcdef0123456789abcdef";
    const auto inodeOf = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    ASSERT_TRUE(writeAgentToken(bundle.path(), token));
    const auto first = inodeOf(file);
    ASSERT_TRUE(writeAgentToken(bundle.path(), token));
    // The same inode means the file was left alone and not replaced, which spares a start the disk
    // write.
    EXPECT_EQ(inodeOf(file), first) << "the file already held the token";

    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const fs::path elsewhere = bundle.path() / "elsewhere.txt";
    // Each case breaks one thing holdsToken asks for: the bytes, the exact bytes without trimming,
    // the mode, or a file that isn't a link. For the link, the read throws, holdsToken turns that
    // into false, and the link is removed and a file made in its place.
    const Case cases[] = {
        {"another token", [&] { writeFile(file, "ffffffffffffffffffffffffffffffff"); ::chmod(file.c_str(), 0600); }},
        {"the token with a line break", [&] { writeFile(file, token + "\n"); ::chmod(file.c_str(), 0600); }},
        {"the token readable by others", [&] { writeFile(file, token); ::chmod(file.c_str(), 0644); }},
        {"a link to a file holding the token",
         [&] {
             // The round before left a file here, and a link can't be created over an existing
             // name.
             fs::remove(file);
             writeFile(elsewhere, token);
             ::chmod(elsewhere.c_str(), 0600);
             fs::create_symlink(elsewhere, file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        ASSERT_TRUE(writeAgentToken(bundle.path(), token));
        // Looks at the name itself without following it. The text check below would read through a
        // link and pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(readText(file), token);
        EXPECT_EQ(modeOf(file), 0600u);
    }
    EXPECT_EQ(readText(elsewhere), token) << "a link is replaced, never written through";
}

TEST(AgentToken, ALinkOrAnotherKindOfFileIsRefusedNeverFollowed) {
    corvane::testing::TempDir bundle;
    const fs::path folder = bundle.path() / ".secrets";
    const fs::path file = folder / "token.txt";
    // What a link would lead the host to hand the guest as its token.
    const fs::path secret = bundle.path() / "private.txt";
    writeFile(secret, "the user's own private file");
    ::chmod(secret.c_str(), 0600);
    // Holds a well-formed token, so only the rule against following a linked folder can make that
    // case fail.
    const fs::path otherFolder = bundle.path() / "other";
    fs::create_directories(otherFolder);
    writeFile(otherFolder / "token.txt", "0123456789abcdef0123456789abcdef");

    struct Case {
        const char* what;
        std::function<void()> arrange;
        // The path the error must name. It is the folder when that is the link, because the folder
        // is opened and refused before the file is tried.
        fs::path refused;
    };
    // A link to a missing file must be refused too, not taken for an absent token. The FIFO and
    // the folder do open, the FIFO without waiting for a writer, and are then refused for not
    // being plain files.
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(secret, file); }, file},
        {"a link to a missing file", [&] { fs::create_symlink(bundle.path() / "missing", file); }, file},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file},
        {"a folder", [&] { fs::create_directory(file); }, file},
        {"the secrets folder a link to a folder holding a token",
         [&] {
             fs::remove_all(folder);
             fs::create_directory_symlink(otherFolder, folder);
         },
         folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the last case planted. Removing a link this way deletes the link and leaves
        // its target alone.
        fs::remove_all(folder);
        fs::create_directory(folder);
        c.arrange();
        try {
            readAgentToken(bundle.path());
            ADD_FAILURE() << "read through " << c.what;
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.path(), c.refused);
            EXPECT_EQ(error.localizedDescription(), "The guest agent's token \"" + c.refused.string() +
                                                        "\" wasn't read because it is a link or not a plain "
                                                        "file of this user's own.");
            EXPECT_EQ(error.recoverySuggestion(), "Remove it and start the VM again, which writes a new token there.");
        }
        // Creating reads first and lets the refusal through, so nothing is replaced here, whereas
        // writeAgentToken does replace a linked token file.
        EXPECT_THROW(loadOrCreateAgentToken(bundle.path()), platform::FileError);
    }
    EXPECT_EQ(readText(secret), "the user's own private file");

    // A plain file of our own is read as before; no folder, no token.
    fs::remove_all(folder);
    EXPECT_EQ(readAgentToken(bundle.path()), std::nullopt);
    fs::create_directory(folder);
    writeFile(file, " abc\n");
    // Reading doesn't look at the permission bits; only holdsToken insists on 0600.
    EXPECT_EQ(readAgentToken(bundle.path()), "abc");
}

}  // namespace
}  // namespace corvane::runtime
