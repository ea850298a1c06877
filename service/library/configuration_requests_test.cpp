/*
 * Tests two layers of a settings change: the store functions that rewrite config.json, and the
 * request handlers above them. Most cases put a VM bundle on disk, build a base and an edited
 * configuration from it, send them as JSON, then read the file back to see which side won for each
 * key. The first fixture calls mergeConfigFile and updateConfigFile directly, and one of its cases
 * kills a child process in the middle of its writes. The second goes through the handlers with a
 * library context, so it can also check replies, pushes to the runner and task-history records.
 */
#include "service/library/configuration_requests.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "models/config/stored_password.h"
#include "service/core/config_store.h"
#include "service/library/config_store_updates.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// Drives the store functions on one bundle, without the request handlers. The bundle is written by
// the constructor, so each test starts with a config.json that holds fixture_.
class ConfigStoreUpdateTest : public LibraryTest {
protected:
    ConfigStoreUpdateTest() : bundle_(putVM(fixture_)), file_(bundle_ / "config.json") {}

    // Puts a raw JSON document in place of the file, which lets a test store keys or omissions
    // that a VMConfig could not express.
    void writeDocument(const Json& document) { platform::writeFileAtomically(file_, writeJSON(document)); }
    ConfigUpdateResult merge(const VMConfig& base, const VMConfig& edited) {
        return mergeConfigFile(ConfigStore::shared(), file_, writeVMConfigJSON(base), writeVMConfigJSON(edited));
    }

    // Members are initialised in the order of declaration, and the constructor builds bundle_ from
    // fixture_ and file_ from bundle_. Moving fixture_ below them would hand putVM a configuration
    // that isn't constructed yet.
    VMConfig fixture_ = configNamed("Store");
    fs::path bundle_;
    fs::path file_;
};

TEST_F(ConfigStoreUpdateTest, AMergeKeepsWhatAnotherWriterChangedMeanwhile) {
    VMConfig concurrent = fixture_;
    USBDeviceConfig dongle;
    dongle.id = UUID::random();
    dongle.vendorID = 1;
    dongle.productID = 2;
    dongle.name = "Concurrent Dongle";
    concurrent.usbPassthroughDevices = {dongle};
    concurrent.cpuCount = 8;
    // Saved after the editor's base was taken: the file now holds 8 CPUs and a USB device that
    // neither the base nor the edit knows of.
    ConfigStore::shared().save(concurrent, file_);

    VMConfig edited = fixture_;
    edited.name = "renamed";
    edited.memoryMB = 8192;
    // Base and edit differ in name and memory alone, so only these two keys may be written. The
    // edit's older CPU count equals the base's and therefore must not undo the 8 in the file.
    const auto result = merge(fixture_, edited);
    const VMConfig onDisk = configAt(bundle_);
    // The result has to be the merged configuration as stored, not the edit that was sent.
    EXPECT_EQ(onDisk, result.config);
    EXPECT_EQ(onDisk.name, "renamed");
    EXPECT_EQ(onDisk.memoryMB, 8192u);
    EXPECT_EQ(onDisk.cpuCount, 8);
    EXPECT_EQ(onDisk.usbPassthroughDevices, concurrent.usbPassthroughDevices);
    // The impact covers what this merge changed in the file. The CPU count differs between the
    // edit and the file, yet it isn't listed, because the merge left it alone.
    EXPECT_EQ(result.impact.restartRequiredFields, (std::vector<std::string>{"Memory size"}));
    EXPECT_EQ(result.impact.liveAppliedFields, (std::vector<std::string>{"Name"}));
}

TEST_F(ConfigStoreUpdateTest, AKeyTheUserRemovedIsRemovedEvenWhenChangedMeanwhile) {
    // Three different states of one key: "old" in the base, another text in the file, absent in
    // the edit. The removal is the user's change, so it wins over the text written meanwhile.
    VMConfig base = fixture_;
    base.iconName = "old";
    VMConfig concurrent = fixture_;
    concurrent.iconName = "someone else's";
    ConfigStore::shared().save(concurrent, file_);
    VMConfig edited = base;
    edited.iconName.reset();
    merge(base, edited);
    EXPECT_FALSE(documentAt(bundle_).contains("iconName"));
}

TEST_F(ConfigStoreUpdateTest, TheNineServiceOwnedKeysAreNeverTakenFromTheClient) {
    Json stored = parseJSON(writeVMConfigJSON(fixture_));
    // With cloudImage absent from the file and isTemplate spelled out as false, the comparison
    // below catches both a key that gets added and a value that gets flipped.
    stored.erase("cloudImage");
    stored["isTemplate"] = false;
    writeDocument(stored);
    // Both sides of the comparison go through the same writer, so a difference in the text is a
    // difference in content and not in layout.
    const std::string before = writeConfigDocument(stored);

    VMConfig edited = fixture_;
    edited.id = UUID::random();  // the store keeps the file's id whatever it is sent
    edited.os = OSKind::macOS;
    edited.createdAt = Date::fromSecondsSince1970(5);
    edited.hasBootedOnce = !fixture_.hasBootedOnce;
    edited.isTemplate = true;
    edited.diskFormat = DiskFormat::asif;
    edited.bootDiskLayers = DiskLayerStack{{}, "overlay-00000000.asif", fixture_.id, std::nullopt};
    edited.diskSizeGB = 999;
    edited.cloudImage = CloudImageSource{};
    // The merge and the whole replace must both ignore these keys. The file is reset on each pass,
    // so that the second can't profit from or suffer under what the first wrote.
    for (const bool useMerge : {true, false}) {
        writeDocument(stored);
        const auto result = useMerge ? merge(fixture_, edited) : updateConfigFile(ConfigStore::shared(), file_, edited);
        EXPECT_EQ(writeConfigDocument(documentAt(bundle_)), before) << useMerge;
        // An ignored change must not be reported either: asking for a restart over a disk size
        // that was never stored would mislead the client.
        EXPECT_TRUE(result.impact.restartRequiredFields.empty()) << useMerge;
        EXPECT_TRUE(result.impact.liveAppliedFields.empty()) << useMerge;
    }
}

TEST_F(ConfigStoreUpdateTest, UnknownKeysSurviveAMergeButNotAWholeReplace) {
    Json stored = parseJSON(writeVMConfigJSON(fixture_));
    // A key that VMConfig has no field for. The merge works on the JSON document and leaves it
    // there; the whole replace writes what a VMConfig can hold, so the key is lost.
    stored["futureSetting"] = Json::object({{"path", "/a/b"}});
    writeDocument(stored);
    VMConfig edited = fixture_;
    edited.name = "renamed";
    merge(fixture_, edited);
    EXPECT_EQ(documentAt(bundle_)["futureSetting"]["path"], "/a/b");
    // Looks at the raw text, since parsing would turn "\/" back into "/": slashes are stored
    // escaped, also in a key the program doesn't know.
    EXPECT_NE(platform::readFile(file_).find(R"("\/a\/b")"), std::string::npos);
    updateConfigFile(ConfigStore::shared(), file_, edited);
    EXPECT_FALSE(documentAt(bundle_).contains("futureSetting"));
}

TEST_F(ConfigStoreUpdateTest, InputsThatAreNotObjectsOrDoNotDecodeLeaveTheFileAsItWas) {
    const std::string before = platform::readFile(file_);
    const std::string good = writeVMConfigJSON(fixture_);
    // Valid JSON and an object, but with a text where a number belongs, so it passes the check for
    // objects and fails in decoding.
    Json badEdit = parseJSON(good);
    badEdit["memoryMB"] = "lots";
    const struct {
        std::string base, edited, error;
    } cases[] = {
        {"[1]", good, "Invalid control service request."},
        {good, "\"text\"", "Invalid control service request."},
        {good, badEdit.dump(), ""},
    };
    // An empty expected error marks the decoding case. Its full wording isn't fixed here; it only
    // has to name the offending key.
    for (const auto& c : cases) {
        const std::string error = errorOf([&] { mergeConfigFile(ConfigStore::shared(), file_, c.base, c.edited); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_NE(error.find("memoryMB"), std::string::npos) << error;
        }
        EXPECT_EQ(platform::readFile(file_), before);
    }
    // The same refusal applies when the stored file, rather than the input, isn't an object.
    platform::writeFileAtomically(file_, "[]");
    EXPECT_EQ(errorOf([&] { merge(fixture_, fixture_); }), "Invalid control service request.");
}

// An edit without changes still succeeds. With nothing that needs a restart the apply mode is
// live, and the list of live fields is empty as well.
TEST_F(ConfigStoreUpdateTest, EqualBaseAndEditRewriteTheSameContent) {
    const auto before = documentAt(bundle_);
    const auto result = merge(fixture_, fixture_);
    EXPECT_EQ(documentAt(bundle_), before);
    EXPECT_EQ(result.impact.applyMode, ConfigMutationApplyMode::live);
    EXPECT_TRUE(result.impact.liveAppliedFields.empty());
}

TEST_F(ConfigStoreUpdateTest, ACallIntoTheStoreFromItsOwnActionFailsAtOnce) {
    const std::string before = platform::readFile(file_);
    VMConfig edited = fixture_;
    edited.name = "renamed";
    // A nested call that waited for the store would be waiting for its own caller. The time limit
    // tells an immediate refusal from one that comes only after a long wait.
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] {
        // The last argument is an action that mergeConfigFile runs while it is still at work in
        // the store; calling editDocument from there is the forbidden step. Its error comes out of
        // the outer call, and the rename isn't kept.
        mergeConfigFile(ConfigStore::shared(), file_, writeVMConfigJSON(fixture_), writeVMConfigJSON(edited), {},
                        [&](const VMConfig&) { ConfigStore::shared().editDocument(file_, [](Json&) {}); });
    });
    EXPECT_NE(error.find("configuration store was called from inside"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(platform::readFile(file_), before);
}

// Killed at any moment of a stream of updates, the writer leaves
// config.json holding one whole configuration that decodes: the last update
// it finished or the one it was writing, never a mix or a cut.
TEST_F(ConfigStoreUpdateTest, KillingTheWriterAmidAStreamOfUpdatesNeverLeavesAnUnreadableFile) {
    const VMConfig before = configAt(bundle_);
    const std::string kMark = "update ";
    // Update i: its number in the notes, padded so that the file's length
    // changes from one update to the next.
    const auto updateNumber = [&](std::uint64_t i) {
        // Update 205, for example, has 1024 + 205 = 1229 MB and the notes "update 205" followed by
        // 205 % 200 = 5 letters n. Memory, number and padding all follow from i, so the number
        // read back is enough to rebuild the whole expected configuration.
        VMConfig edited = before;
        edited.memoryMB = 1024 + i % 4096;
        edited.notes = kMark + std::to_string(i) + std::string(i % 200, 'n');
        return edited;
    };
    // The child sends one byte through this pipe for each update it has finished, which tells the
    // parent when writing is well under way.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(done[0]);
        // The loop has no end of its own; the child leaves it by the kill or by _exit. It must
        // never return from here, or a second copy of the test run would go on in the child.
        for (std::uint64_t i = 0;; ++i) {
            // An exception that escaped would carry the child back into the test framework. Exit
            // code 3 stands for a failed update and 4 for a failed write to the pipe.
            try {
                mergeConfigFile(ConfigStore::shared(), file_, writeVMConfigJSON(before),
                                writeVMConfigJSON(updateNumber(i)));
            } catch (...) {
                ::_exit(3);
            }
            const char one = 1;
            // Sent only after mergeConfigFile has returned, so a byte the parent has read vouches
            // for an update that was complete.
            if (::write(done[1], &one, 1) != 1) ::_exit(4);
        }
    }
    ::close(done[1]);
    // The kill falls somewhere inside the updates after the first few.
    char reported[16];
    // Waits for 16 bytes, which may arrive in several reads. The parent has closed its own writing
    // end, so a child that dies early shows up as a read of 0 bytes instead of a wait without end.
    std::size_t got = 0;
    while (got < sizeof reported) {
        const ssize_t n = ::read(done[0], reported + got, sizeof reported - got);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "the writer stopped before its first updates";
        got += static_cast<std::size_t>(n);
    }
    // SIGKILL can't be caught, so the child gets no chance to finish or tidy up a write.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(done[0]);
    // If the child had already exited with 3 or 4, the kill could still succeed on the process not
    // yet waited for. Only the status shows that the signal was what ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    const std::string text = platform::readFile(file_);
    VMConfig onDisk;
    ASSERT_NO_THROW(onDisk = readVMConfigJSON(text)) << text;
    ASSERT_EQ(onDisk.notes.substr(0, kMark.size()), kMark) << text;
    // stoull stops at the first character that isn't a digit, so the padding is skipped: "update
    // 205nnnnn" gives 205.
    const std::uint64_t i = std::stoull(onDisk.notes.substr(kMark.size()));
    // Sixteen bytes report updates 0 to 15, so the file must hold number 15 or a later one.
    EXPECT_GE(i, sizeof reported - 1) << "an update the writer had finished was lost";
    // Compares every field, so a file with the notes of one update and the memory size of another
    // fails here although it decodes.
    EXPECT_EQ(onDisk, updateNumber(i)) << text;
}

// ----- The requests ------------------------------------------------------------------

class ConfigRequestTest : public LibraryTest {
protected:
    // Stores vm_ under its name "Requests", by which the two helpers below address it. Tests that
    // rename the VM use id() from then on.
    ConfigRequestTest() { bundle_ = putVM(vm_); }

    // Goes through the handler, so errors, replies and pushes are those a client's request would
    // cause.
    VMMutationPayload update(const VMConfig& config) {
        return handleUpdateConfig(context_, vm_.name, Bytes(writeVMConfigJSON(config)));
    }
    VMMutationPayload merge(const VMConfig& base, const VMConfig& edited) {
        return handleUpdateConfigMerge(context_, vm_.name, Bytes(writeVMConfigJSON(base)),
                                       Bytes(writeVMConfigJSON(edited)));
    }
    std::string id() const { return vm_.id.string(); }

    VMConfig vm_ = configNamed("Requests");
    fs::path bundle_;
};

TEST_F(ConfigRequestTest, AChangedIDIsRefusedAndALetterCaseOneAccepted) {
    VMConfig other = vm_;
    other.id = UUID::random();
    EXPECT_EQ(errorOf([&] { update(other); }), "updateConfig cannot change VM id.");
    EXPECT_EQ(errorOf([&] { merge(vm_, other); }), "updateConfig cannot change VM id.");
    // Built as JSON because a VMConfig would write the id in its usual form. The same id in lower
    // case counts as unchanged, and the rename sent along with it is stored.
    Json lower = parseJSON(writeVMConfigJSON(vm_));
    lower["id"] = vm_.id.lowercaseString();
    lower["name"] = "Lower";
    // errorOf gives an empty string when nothing was thrown, so this expects success.
    EXPECT_EQ(errorOf([&] { handleUpdateConfig(context_, id(), Bytes(lower.dump())); }), "");
    EXPECT_EQ(configAt(bundle_).name, "Lower");
}

// The same rule as a creation's for an adapter with nothing chosen: refused
// with the start's words, nothing written; an adapter that was left so
// before doesn't hold up a change of something else.
TEST_F(ConfigRequestTest, AnAdapterWithNothingChosenIsRefusedUnlessItWasSoBefore) {
    const std::string before = platform::readFile(bundle_ / "config.json");
    VMConfig bridged = vm_;
    // Only the mode is set and no interface is named, which is the incomplete choice the rule is
    // about.
    bridged.primaryNetworkMode = NICConfig::Mode::bridged;
    const std::string noInterface =
        "Primary NIC uses bridged networking but no interface is selected. Pick one in VM Settings → Network.";
    EXPECT_EQ(errorOf([&] { update(bridged); }), noInterface);
    EXPECT_EQ(errorOf([&] { merge(vm_, bridged); }), noInterface);
    VMConfig custom = vm_;
    // The primary adapter counts as the first, so this first additional one is called "NIC 2" in
    // the message.
    NICConfig nic;
    nic.id = UUID::random();
    nic.macAddress = "02:00:00:00:00:02";
    nic.mode = NICConfig::Mode::vmnet;
    custom.additionalNICs = {nic};
    const std::string noNetwork = "NIC 2 uses a Custom Network but none is selected. Pick one in VM Settings → Network.";
    EXPECT_EQ(errorOf([&] { update(custom); }), noNetwork);
    EXPECT_EQ(errorOf([&] { merge(vm_, custom); }), noNetwork);
    // Four refusals, and the file is still the same byte for byte.
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);

    // A file that already holds such an adapter (written before this rule):
    // a rename goes through, by either path, and the adapter stays as it was.
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(custom));
    VMConfig renamed = custom;
    renamed.name = "Renamed";
    EXPECT_EQ(errorOf([&] { merge(custom, renamed); }), "");
    EXPECT_EQ(configAt(bundle_).name, "Renamed");
    renamed.name = "Renamed Again";
    // Addressed by id, since the stored name is no longer the one update() sends.
    EXPECT_EQ(errorOf([&] { handleUpdateConfig(context_, id(), Bytes(writeVMConfigJSON(renamed))); }), "");
    EXPECT_EQ(configAt(bundle_).name, "Renamed Again");
    EXPECT_EQ(configAt(bundle_).additionalNICs.size(), 1u);
}

TEST_F(ConfigRequestTest, TheReplyCarriesTheImpactAndTheStoredDocument) {
    VMConfig edited = vm_;
    edited.cpuCount = 6;
    const auto reply = merge(vm_, edited);
    EXPECT_EQ(reply.state, "updated");
    EXPECT_EQ(reply.vmID, id());
    ASSERT_TRUE(reply.configImpact);
    // The impact names fields by their labels for the user, "CPU count", while the document below
    // uses the JSON key cpuCount.
    EXPECT_EQ(reply.configImpact->restartRequiredFields, (std::vector<std::string>{"CPU count"}));
    ASSERT_TRUE(reply.config);
    EXPECT_EQ(*reply.config->member("cpuCount")->asInt(), 6);
}

TEST_F(ConfigRequestTest, DataDiskNamesOutsideTheBundleAreRefusedAndNothingIsWritten) {
    const std::string before = platform::readFile(bundle_ / "config.json");
    // A path into another bundle, an absolute path, the parent folder and no name at all: each
    // must be refused by the whole replace and by the merge alike.
    for (const std::string name : {"../other.corvane/disk.asif", "/etc/passwd", "..", ""}) {
        VMConfig edited = vm_;
        DiskAttachment disk;
        disk.id = UUID::random();
        disk.fileName = name;
        disk.sizeGB = 1;
        edited.additionalDisks = {disk};
        EXPECT_NE(errorOf([&] { update(edited); }).find("isn't a plain file name"), std::string::npos) << name;
        EXPECT_NE(errorOf([&] { merge(vm_, edited); }).find("isn't a plain file name"), std::string::npos) << name;
        EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before) << name;
    }
}

TEST_F(ConfigRequestTest, RunnerPushesFollowWhatChangedInTheOrderOfTheWrites) {
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.name = "web";
    forward.hostPort = 8080;
    forward.guestPort = 80;
    forward.hostAddress = "127.0.0.1";

    VMConfig renamed = vm_;
    renamed.name = "Renamed";
    // Changes nothing a runner is told about, so the list of pushes must stay empty before the
    // next steps add to it.
    merge(vm_, renamed);  // a name reaches no runner
    EXPECT_TRUE(push_->pushes.empty());

    VMConfig withForward = renamed;
    withForward.portForwards = {forward};
    // From here on by id, because the VM is now called "Renamed".
    handleUpdateConfig(context_, id(), Bytes(writeVMConfigJSON(withForward)));
    VMConfig stricter = withForward;
    // Flipped rather than set, so that the policy differs from the stored one whatever its default
    // is. The forwards stay the same and must not be pushed again.
    stricter.trustPolicy.requireApprovalForGuestFiles = !withForward.trustPolicy.requireApprovalForGuestFiles;
    handleUpdateConfig(context_, id(), Bytes(writeVMConfigJSON(stricter)));
    VMConfig noForwards = stricter;
    noForwards.portForwards.clear();
    handleUpdateConfigMerge(context_, id(), Bytes(writeVMConfigJSON(stricter)), Bytes(writeVMConfigJSON(noForwards)));

    Json forwards = Json::array({toJSON(forward)});
    // Four writes give three pushes: none for the rename, then one each for the added forward, the
    // policy and the cleared forwards.
    ASSERT_EQ(push_->pushes.size(), 3u);
    EXPECT_EQ(push_->pushes[0], "forwards " + id() + " " + forwards.dump());
    EXPECT_EQ(push_->pushes[1], "trust " + id() + " " + writeJSON(toJSON(stricter.trustPolicy)));
    // Clearing the forwards is a change too. The runner gets an empty list, without which it would
    // not learn that they are gone.
    EXPECT_EQ(push_->pushes[2], "forwards " + id() + " []");
    // Together with the exact match above, this pins the pushed forwards to compact JSON without
    // spaces.
    EXPECT_EQ(forwards.dump().find(' '), std::string::npos);
}

TEST_F(ConfigRequestTest, MarkBootedOnceEmptiesTheSetUpPasswordOnly) {
    VMConfig mac = configNamed("Mac");
    mac.os = OSKind::macOS;
    // Set explicitly so that the mark has something to change.
    mac.hasBootedOnce = false;
    MacProvisioningConfig provisioning;
    provisioning.fullName = "Ann";
    provisioning.username = "ann";
    provisioning.password = "secret";
    mac.macProvisioning = provisioning;
    const fs::path bundle = putVM(mac);
    const auto reply = handleMarkBootedOnce(context_, "Mac");
    EXPECT_EQ(reply.state, "markedBooted");
    const Json document = documentAt(bundle);
    EXPECT_EQ(document["hasBootedOnce"], true);
    // The key stays, with an empty text as its value; the account name beside it is untouched.
    EXPECT_EQ(document["macProvisioning"]["password"], "");
    EXPECT_EQ(document["macProvisioning"]["username"], "ann");
}

TEST_F(ConfigRequestTest, AWriteBackOfTheRepliesStandInKeepsTheStoredSetUpPassword) {
    VMConfig mac = configNamed("Mac");
    mac.os = OSKind::macOS;
    MacProvisioningConfig provisioning;
    provisioning.fullName = "Ann";
    provisioning.username = "ann";
    provisioning.password = "secret";
    mac.macProvisioning = provisioning;
    const fs::path bundle = putVM(mac);
    // The application edits what the reply gave it: the stand-in in the
    // password's place.
    VMConfig shown = mac;
    // What a client sees of a stored password: the fixed text kStoredPasswordStandIn in its place.
    shown.macProvisioning->password = std::string(kStoredPasswordStandIn);
    VMConfig edited = shown;
    edited.macProvisioning->fullName = "Ann Other";
    // Base and edit carry the same fixed text, so the full name is the only difference. Had that
    // text been stored as it came, the real password would be lost.
    handleUpdateConfigMerge(context_, "Mac", Bytes(writeVMConfigJSON(shown)), Bytes(writeVMConfigJSON(edited)));
    EXPECT_EQ(documentAt(bundle)["macProvisioning"]["fullName"], "Ann Other");
    EXPECT_EQ(documentAt(bundle)["macProvisioning"]["password"], "secret");
    // The reply carries the stored document with the stand-in, not the secret.
    const auto reply = handleUpdateConfigMerge(context_, "Mac", Bytes(writeVMConfigJSON(edited)),
                                               Bytes(writeVMConfigJSON(edited)));
    ASSERT_TRUE(reply.config);
    EXPECT_EQ(reply.config->toJSON()["macProvisioning"]["password"], std::string(kStoredPasswordStandIn));
    // Searches the whole reply, not only the password's own key, so a copy of it elsewhere would
    // be found too.
    EXPECT_EQ(reply.config->toJSON().dump().find("secret"), std::string::npos);
    // The whole configuration written back keeps it too.
    edited.macProvisioning->logsInAutomatically = true;
    // A whole replace has no base to compare with, so the fixed text itself has to be recognised
    // and the stored password kept.
    handleUpdateConfig(context_, "Mac", Bytes(writeVMConfigJSON(edited)));
    EXPECT_EQ(documentAt(bundle)["macProvisioning"]["logsInAutomatically"], true);
    EXPECT_EQ(documentAt(bundle)["macProvisioning"]["password"], "secret");
    // A password the user typed replaces it.
    VMConfig typed = edited;
    // Anything other than the fixed text is taken as a new password and written.
    typed.macProvisioning->password = "new secret";
    handleUpdateConfigMerge(context_, "Mac", Bytes(writeVMConfigJSON(edited)), Bytes(writeVMConfigJSON(typed)));
    EXPECT_EQ(documentAt(bundle)["macProvisioning"]["password"], "new secret");
}

TEST_F(ConfigRequestTest, SettingsActivityRecordsNameTheVMAndTheChange) {
    recordDiskAdded(context_, id(), 64);
    recordISOAttached(context_, id(), "/Users/me/Downloads/debian.iso");
    // An id no VM has: the call returns without an error and files nothing, which is why two
    // records are expected after three calls.
    recordSettingsActivity(context_, UUID::random().string(), "not recorded");
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].title, "Updated \"Requests\"");
    EXPECT_EQ(all[0].detail, "Added a 64 GB ASIF disk");
    // Only the file name of the path gets into the history, not the folders it was in.
    EXPECT_EQ(all[1].detail, "Attached debian.iso");
    EXPECT_EQ(all[0].kind, DurableOperationKind::configChange);
    EXPECT_EQ(all[0].vmID, id());
    EXPECT_EQ(all[0].vmName, "Requests");
    EXPECT_TRUE(all[0].isInstantaneous);
}

}  // namespace
}  // namespace corvane::service
