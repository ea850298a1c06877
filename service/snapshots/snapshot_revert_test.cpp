/*
 * Checks planning, running, undoing and finishing a revert against a bundle on disk, comparing
 * refusal texts, file contents, step names, progress and log lines with literals. A test usually
 * lays the bundle's configuration with item, its present files with putOldFiles and the snapshot
 * folder with writeSnapshot, then calls planRevert or revert on the fixture's store. Failures and
 * observations come in through hooks on that store: injectFault receives the name of the step
 * about to run, and the functions in fm stand in for file operations. Results are read back from
 * the disk, while the process-wide registry of running reverts is read under its lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/snapshots/revert_test_support.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace revert_test;

// The text and case of the ServiceError the call throws.
template <typename Call>
std::pair<std::optional<ServiceErrorCode>, std::string> refusalOf(Call&& call) {
    // Three outcomes stay distinguishable: a ServiceError gives its case and text, another
    // std::exception gives no case but its text, and a normal return gives "(no error)". The last
    // makes a missing refusal fail the text comparison instead of passing unnoticed.
    try {
        call();
    } catch (const ServiceError& error) {
        return {error.kind(), error.localizedDescription()};
    } catch (const std::exception& error) {
        return {std::nullopt, error.what()};
    }
    return {std::nullopt, "(no error)"};
}

// GoogleTest builds a new fixture object for each test, so hooks set on store_ don't reach the
// next test. Within one test they stay until assigned again, which matters in the tests that loop
// over cases with the same store.
class SnapshotRevertTest : public RevertFixture {
protected:
    // Reads the log file anew on each call, so it shows what was written up to that moment. The
    // tests search it for a fragment rather than compare the whole text.
    std::string logText() const { return readText(serviceLog().fileURL()); }
    ServiceSnapshotStore store_;
};

// ----- Planning -------------------------------------------------------------------

TEST_F(SnapshotRevertTest, MissingSnapshotFilesAreNamed) {
    const VMItem vm = item(baseDocument());
    // The empty file map leaves a snapshot folder with meta.json and no disk. The test then
    // removes meta.json and at last the folder, while the earlier gaps stay open. Each refusal
    // therefore also fixes the order of the checks: folder first, then meta.json, then the boot
    // disk.
    ServiceSnapshot snapshot = writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {});
    const fs::path folder = bundle() / "snapshots" / kSnapshotID;

    auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::notFound);
    EXPECT_EQ(refusal.second, "Snapshot is missing disk.img: " + (folder / "disk.img").string());

    fs::remove(folder / "meta.json");
    refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::notFound);
    EXPECT_EQ(refusal.second, "Snapshot is missing meta.json: " + (folder / "meta.json").string());

    fs::remove_all(folder);
    refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::notFound);
    EXPECT_EQ(refusal.second, "Snapshot files are missing: " + folder.string());
}

// Without a captured configuration there is no id to compare, and the plan counts that as the VM's
// own identity. That differs from a captured configuration that lacks an id, which is foreign.
TEST_F(SnapshotRevertTest, AMetaWithoutCapturedConfigurationPlansTheDisksOnly) {
    const VMItem vm = item(baseDocument());
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", std::nullopt, false, {{"disk.img", "old"}});
    const RevertPlan plan = store_.planRevert(snapshot, vm);
    EXPECT_EQ(plan.snapDir, bundle() / "snapshots" / kSnapshotID);
    EXPECT_EQ(plan.capturedConfig, nullptr);
    EXPECT_EQ(plan.capturedStack, std::nullopt);
    EXPECT_EQ(plan.bootName, "disk.img");
    EXPECT_EQ(plan.additionalDisks, nullptr);
    EXPECT_FALSE(plan.foreignIdentity);
    EXPECT_EQ(plan.diskNames(), std::vector<std::string>{"disk.img"});
}

TEST_F(SnapshotRevertTest, IdentityIsForeignOnlyWhenTheIDDiffersOrIsMissing) {
    Json current = baseDocument();
    current["macAddress"] = "52:54:00:aa:bb:cc";
    const VMItem vm = item(current);
    struct Case {
        const char* label;
        std::optional<Json> id;  // none: no id member
        bool foreign;
    };
    // Letter case doesn't make an id different, but an id that is absent or not text can't prove
    // the snapshot belongs to this VM and counts as foreign.
    const Case cases[] = {
        {"the same id", Json(kVMID), false},
        {"the same id in lower case", Json(lowercase(kVMID)), false},
        {"another id", Json("99999999-2222-3333-4444-555555555555"), true},
        {"no id", std::nullopt, true},
        {"an id that isn't text", Json(7), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json captured = baseDocument();
        captured["name"] = "Captured";
        captured["macAddress"] = "52:54:00:00:00:99";
        // Rewriting the id on each round is what sets the cases apart; the name and the captured
        // MAC address stay the same, so a change in the plan can come from nothing else.
        if (c.id) captured["id"] = *c.id;
        else captured.erase("id");
        const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"disk.img", "d"}});
        const RevertPlan plan = store_.planRevert(snapshot, vm);
        EXPECT_EQ(plan.foreignIdentity, c.foreign);
        ASSERT_NE(plan.capturedConfig, nullptr);
        EXPECT_EQ((*plan.capturedConfig)["name"], "Captured");
        // A foreign configuration gets the VM's present MAC address, ending in aa:bb:cc, while one
        // of the same identity keeps the captured address ending in 00:00:99. The captured name
        // survives in both cases, so just the identity is replaced.
        EXPECT_EQ((*plan.capturedConfig)["macAddress"], c.foreign ? "52:54:00:aa:bb:cc" : "52:54:00:00:00:99");
        // The id is compared for foreign captures alone. In the lower-case case the captured
        // spelling differs from kVMID although the VM is the same, and this test leaves open which
        // spelling the plan keeps.
        if (c.foreign) {
            EXPECT_EQ((*plan.capturedConfig)["id"], kVMID);
        }
    }
}

TEST_F(SnapshotRevertTest, DiskNamesThatLeaveTheBundleAreRefusedBeforeTheBootDiskIsLookedFor) {
    const VMItem vm = item(baseDocument());
    struct Case {
        const char* label;
        std::string overlay;                  // "" : no layer stack
        std::vector<std::string> additional;  // fileNames
        std::string reported;
    };
    // The reported name has to come back unchanged, even when it is empty or contains a NUL. The
    // explicit length 3 is needed there, because a string built from the bare literal would end at
    // the NUL and hold just "a".
    const Case cases[] = {
        {"two dots", "", {"data.img", ".."}, ".."},
        {"one dot", "", {"."}, "."},
        {"a slash", "", {"../../etc/passwd"}, "../../etc/passwd"},
        {"a slash inside", "", {"sub/disk.img"}, "sub/disk.img"},
        {"a backslash", "", {"a\\b.img"}, "a\\b.img"},
        {"a NUL", "", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
        {"an empty name", "", {""}, ""},
        {"the overlay first", "../overlay.asif", {"../other.img"}, "../overlay.asif"},
        {"only the first", "", {"ok.img", "../one", "../two"}, "../one"},
    };
    // The names are checked with the overlay first and then the additional disks in order,
    // stopping at the first bad one. With "ok.img", "../one", "../two" the first passes, "../one"
    // is reported and "../two" isn't mentioned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json captured = baseDocument();
        Json disks = Json::array();
        for (const auto& name : c.additional) disks.push_back({{"fileName", name}});
        captured["additionalDisks"] = disks;
        // The layer stack is added just for the case that has an overlay; an empty overlay here
        // means no stack at all, not a stack with an empty name.
        if (!c.overlay.empty())
            captured["bootDiskLayers"] = {{"bases", Json::array()}, {"overlayFileName", c.overlay},
                                          {"parentVMID", kVMID}};
        // No boot disk in the snapshot: the name check comes first.
        const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {});
        const auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
        EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
        EXPECT_EQ(refusal.second, "\"Before\" can't be restored: its saved settings name a disk file outside the VM (" +
                                      c.reported + "). Nothing was changed.");
    }
}

TEST_F(SnapshotRevertTest, DiskNamesOfTheBundlesOwnEntriesAreRefused) {
    const VMItem vm = item(baseDocument());
    // This file stands for the other snapshots of the VM. Accepting "snapshots" as a disk name
    // would mean replacing the folder that holds them, so its text is read again after each
    // refusal.
    writeText(bundle() / "snapshots" / "OTHER" / "meta.json", "another snapshot");
    for (const char* name : {"snapshots", "config.json", ".restore-tmp", ".restore-aside", ".restore-in-progress"}) {
        SCOPED_TRACE(name);
        Json captured = baseDocument();
        captured["additionalDisks"] = Json::array({{{"fileName", name}}});
        // The snapshot really holds a file under the reserved name, so the refusal can't be
        // explained by a missing file. These are plain names without separators, which the check
        // for names outside the bundle would let through.
        const auto snapshot =
            writeSnapshot(kSnapshotID, "Before", captured, false, {{"disk.img", "old"}, {name, "crafted"}});
        // Calls revert rather than planRevert, so that the check of the other snapshot's file
        // afterwards covers the path that could have changed the bundle.
        const auto refusal = refusalOf([&] { store_.revert(snapshot, vm); });
        EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
        EXPECT_EQ(refusal.second, "\"Before\" can't be restored: its saved settings name one of the VM's own files "
                                  "as a disk (" + std::string(name) + "). Nothing was changed.");
        EXPECT_EQ(readText(bundle() / "snapshots" / "OTHER" / "meta.json"), "another snapshot");
    }
}

TEST_F(SnapshotRevertTest, AForeignConfigurationIsSanitizedBeforeItsNamesAreChecked) {
    const VMItem vm = item(baseDocument());
    Json captured = baseDocument();
    // Another id makes the configuration foreign, and that sends it through the import sanitizer.
    // The expected text is the sanitizer's own; under the VM's own id the same disk name would
    // give the "can't be restored" wording, so the message shows which check ran first.
    captured["id"] = "99999999-2222-3333-4444-555555555555";
    captured["additionalDisks"] = Json::array({{{"fileName", "../escape.img"}}});
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"disk.img", "d"}});
    const auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
    EXPECT_EQ(refusal.second,
              "This bundle's config names a file outside the bundle (../escape.img), so Corvane won't import it.");
}

TEST_F(SnapshotRevertTest, ABaseWrittenAgainSinceTheLinkedClonesWentIsRefused) {
    // The VM has no layered boot disk any more: every base the snapshot read
    // through is written again. Its snapshots are never listed for that.
    const VMItem vm = item(baseDocument());
    // The captured stack reads disk.img and mid.asif, but the VM's current configuration has no
    // stack, so neither is a read-only base now. Restoring the overlay alone would place it over
    // bases that may have changed since, and the refusal names both bases in stack order.
    Json captured = baseDocument();
    captured["bootDiskLayers"] = {{"bases", Json::array({{{"fileName", "disk.img"}}, {{"fileName", "mid.asif"}}})},
                                  {"overlayFileName", "overlay-1.asif"},
                                  {"parentVMID", kVMID}};
    // The overlay is present in the snapshot, so the boot disk isn't missing and the refusal has
    // to come from the check of the bases.
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"overlay-1.asif", "o"}});
    const auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
    EXPECT_EQ(refusal.second,
              "\"Before\" can't be restored: it was taken while \"Dev\" had a linked clone and reads through "
              "disk.img, mid.asif, which is no longer read-only (the VM writes to it again since its linked clones "
              "were deleted). Nothing was changed. Delete this snapshot; it can't bring that disk back.");
}

TEST_F(SnapshotRevertTest, ReadOnlyLayersOtherSnapshotsReadAreNotOverwritten) {
    // The VM now writes overlay-c over its own read-only bases base-b and
    // base-a; the snapshot would bring back base-b as its boot disk and
    // base-a as a data disk.
    Json current = baseDocument();
    current["bootDiskLayers"] = {{"bases", Json::array({{{"fileName", "base-b.asif"}}, {{"fileName", "base-a.asif"}}})},
                                 {"overlayFileName", "overlay-c.asif"},
                                 {"parentVMID", kVMID}};
    const VMItem vm = item(current);
    const auto stackReading = [](const std::string& base) {
        Json captured = baseDocument();
        captured["bootDiskLayers"] = {{"bases", Json::array({{{"fileName", base}}})},
                                      {"overlayFileName", "overlay-x.asif"},
                                      {"parentVMID", kVMID}};
        return captured;
    };
    // The snapshot being reverted would write both read-only bases: base-b.asif as its overlay and
    // base-a.asif as an additional disk. It also reads base-a.asif through its own stack, so
    // counting it as a reader would make it block itself.
    Json own = stackReading("base-a.asif");  // the reverted one reads base-a itself
    own["bootDiskLayers"]["overlayFileName"] = "base-b.asif";
    own["additionalDisks"] = Json::array({{{"fileName", "base-a.asif"}}});
    ServiceSnapshot snapshot =
        writeSnapshot(kSnapshotID, "Before", own, false, {{"base-b.asif", "b"}}, "2026-01-01T00:00:00.000Z");
    snapshot.id = lowercase(kSnapshotID);  // asked for in another case, it is still not its own reader

    // Three snapshots that must not count as readers: one whose stack doesn't decode, one without
    // a stack and one without a configuration. A broken neighbour must neither stop the plan with
    // an error nor be named in the refusal.
    Json broken = baseDocument();
    broken["bootDiskLayers"] = {{"bases", "not a list"}};
    writeSnapshot("S-BROKEN", "Broken", broken, false, {}, "2026-01-05T00:00:00.000Z");
    writeSnapshot("S-NONE", "Plain", baseDocument(), false, {}, "2026-01-04T00:00:00.000Z");
    writeSnapshot("S-NOCONFIG", "Bare", std::nullopt, false, {}, "2026-01-06T00:00:00.000Z");
    // The base has the same file name, base-a.asif, but carries the id of another VM. It is that
    // VM's layer and not this bundle's file, so overwriting base-a.asif here doesn't touch what
    // this snapshot reads.
    writeSnapshot("S-OTHEROWNER", "Foreign layer",
                  [&] {
                      Json c = stackReading("base-a.asif");
                      c["bootDiskLayers"]["bases"][0]["vmID"] = "99999999-2222-3333-4444-555555555555";
                      return c;
                  }(),
                  false, {}, "2026-01-07T00:00:00.000Z");
    writeSnapshot("S-READS-A", "Reads A", stackReading("base-a.asif"), false, {}, "2026-01-03T00:00:00.000Z");
    writeSnapshot("S-READS-B", "Reads B", stackReading("base-b.asif"), false, {}, "2026-01-02T00:00:00.000Z");

    // The files are listed as base-a.asif, base-b.asif although the plan's disk order is
    // base-b.asif, base-a.asif. Whoever changes the message shouldn't expect it to follow
    // diskNames().
    auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
    EXPECT_EQ(refusal.second,
              "\"Before\" can't be restored: it would overwrite base-a.asif, base-b.asif, a read-only disk layer of "
              "\"Dev\" that snapshots \"Reads A\", \"Reads B\" read through. Nothing was changed. Delete those "
              "snapshots first to restore this one.");

    // With one reader left the sentence turns singular. Both files are still named although "Reads
    // B" reads base-b.asif alone: the list holds the read-only layers that would be overwritten,
    // not those the remaining snapshots use.
    fs::remove_all(bundle() / "snapshots" / "S-READS-A");
    refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
    EXPECT_EQ(refusal.first, ServiceErrorCode::usage);
    EXPECT_EQ(refusal.second,
              "\"Before\" can't be restored: it would overwrite base-a.asif, base-b.asif, a read-only disk layer of "
              "\"Dev\" that snapshot \"Reads B\" reads through. Nothing was changed. Delete that snapshot first to "
              "restore this one.");

    // Once both real readers are gone the plan succeeds, although the broken, plain, bare and
    // foreign-layer snapshots are still there and the reverted snapshot still reads base-a.asif.
    // That proves none of them was counted.
    fs::remove_all(bundle() / "snapshots" / "S-READS-B");
    const RevertPlan plan = store_.planRevert(snapshot, vm);
    EXPECT_EQ(plan.diskNames(), (std::vector<std::string>{"base-b.asif", "base-a.asif"}));
    ASSERT_TRUE(plan.capturedStack);
    EXPECT_EQ(plan.capturedStack->overlayFileName, "base-b.asif");
}

TEST_F(SnapshotRevertTest, OtherSnapshotsThatCannotBeListedRefuseTheOverwrite) {
    Json current = baseDocument();
    // base-b.asif is a read-only base of the VM now and the overlay the snapshot would bring back.
    // This overlap is what makes the plan look at the other snapshots at all.
    current["bootDiskLayers"] = {{"bases", Json::array({{{"fileName", "base-b.asif"}}})},
                                 {"overlayFileName", "overlay-c.asif"},
                                 {"parentVMID", kVMID}};
    const VMItem vm = item(current);
    Json captured = baseDocument();
    captured["bootDiskLayers"] = {{"bases", Json::array()}, {"overlayFileName", "base-b.asif"}, {"parentVMID", kVMID}};
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"base-b.asif", "b"}});

    // The snapshots folder can be passed through but not listed; a process
    // without root's rights meets that (root lists every folder).
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod(bundle().c_str(), 0755);
    ::chmod((bundle() / "snapshots").c_str(), 0311);
    // The call runs in a child process because giving up root's rights can't be taken back in this
    // one. What the child learns in memory is lost to the parent, so it sends its answer through
    // this pipe.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The group has to change before the user, since a process that has given up root may no
        // longer set its group. A run without root skips both calls. Exit status 3 tells the
        // parent that the rights couldn't be dropped, as opposed to a wrong answer.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const auto refusal = refusalOf([&] { store_.planRevert(snapshot, vm); });
        // The prefix carries the error's case along with its text, so one string comparison in the
        // parent checks both.
        const std::string text = (refusal.first == ServiceErrorCode::usage ? "usage: " : "other: ") + refusal.second;
        (void)!::write(channel[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    // Reading ends when no write end is open any more, which is why the parent has closed its own
    // copy first; otherwise read would wait forever. The pipe is emptied before waitpid, so a long
    // answer can't leave the child blocked on a full pipe.
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod((bundle() / "snapshots").c_str(), 0755);
    // The folder's mode is put back before this line because a failing ASSERT leaves the test at
    // once, and a folder that can't be listed would then be left for the cleanup.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child couldn't drop its rights";
    EXPECT_EQ(answer,
              "usage: \"Before\" can't be restored right now: it would overwrite base-b.asif, a read-only disk layer "
              "of \"Dev\", and its other snapshots couldn't be read to check that none reads through it. Nothing was "
              "changed.");
}

TEST_F(SnapshotRevertTest, AStackThatDoesNotDecodeIsAnError) {
    const VMItem vm = item(baseDocument());
    Json captured = baseDocument();
    // A number where the list of bases belongs. The plan passes the DecodingError on rather than
    // treat the VM as having no layers, which would restore the wrong boot disk.
    captured["bootDiskLayers"] = {{"bases", 3}, {"overlayFileName", "o.asif"}};
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"o.asif", "o"}});
    EXPECT_THROW(store_.planRevert(snapshot, vm), DecodingError);
    // A missing member and a null one both mean that there is no stack; neither is a decoding
    // error.
    EXPECT_EQ(ServiceSnapshotStore::decodeBootDiskLayers(Json::object()), std::nullopt);
    EXPECT_EQ(ServiceSnapshotStore::decodeBootDiskLayers(Json{{"bootDiskLayers", nullptr}}), std::nullopt);
}

// ----- The revert ------------------------------------------------------------------

TEST_F(SnapshotRevertTest, ARevertBringsBackDisksMachineFilesAndConfiguration) {
    Json current = baseDocument();
    current["notes"] = "now";
    const VMItem vm = item(current);
    // The files cover the different fates: those the snapshot also holds are replaced, disk-9.img
    // isn't named by the captured configuration and goes to the trash, the state files go because
    // this is a disk-only snapshot, and notes.txt isn't the revert's concern and stays. disk-2.img
    // is missing on purpose, so that it is the one file the journal lists as added.
    putOldFiles({{"disk.img", "new boot"}, {"disk-1.img", "new data"}, {"disk-9.img", "unlisted"},
                 {"efi-vars.bin", "new efi"}, {"aux.bin", "new aux"}, {"machineId.bin", "new id"},
                 {"hardwareModel.bin", "new model"}, {"state.restore-failed.json", "{}"}, {"notes.txt", "mine"},
                 {"state.vzsave", "new memory"}, {"state.config.json", "new state config"}});
    Json captured = baseDocument();
    captured["notes"] = "then";
    captured["additionalDisks"] = Json::array({{{"fileName", "disk-1.img"}}, {{"fileName", "disk-2.img"}}});
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false,
                                        {{"disk.img", "old boot"}, {"disk-1.img", "old data"},
                                         {"disk-2.img", "old second"}, {"efi-vars.bin", "old efi"},
                                         {"aux.bin", "old aux"}, {"machineId.bin", "old id"},
                                         {"hardwareModel.bin", "old model"}});
    writeText(bundle() / "snapshots" / "OTHER" / "meta.json", "other snapshot");

    std::vector<std::string> steps;
    std::optional<RevertJournal> journalAtCommit;
    std::string journalTextAtCommit;
    // The hook runs before the step it names, so at "commit" the files are in place but the
    // journal still says committed false. It has to be read here, since the journal is gone by the
    // time revert returns.
    store_.injectFault = [&](std::string_view step) {
        steps.emplace_back(step);
        if (step != "commit") return;
        journalAtCommit = ServiceSnapshotStore::readRevertJournal(journal());
        journalTextAtCommit = readText(journal());
    };
    std::vector<std::pair<double, std::string>> progress;
    const bool resumed =
        store_.revert(snapshot, vm, [&](double fraction, const std::string& text) {
            progress.emplace_back(fraction, text);
        });

    EXPECT_FALSE(resumed);
    EXPECT_EQ(topLevel(), (std::map<std::string, std::string>{
                              {"aux.bin", "old aux"},
                              {"config.json", writeJSON(captured, JSONStyle::pretty)},
                              {"disk-1.img", "old data"},
                              {"disk-2.img", "old second"},
                              {"disk.img", "old boot"},
                              {"efi-vars.bin", "old efi"},
                              {"hardwareModel.bin", "old model"},
                              {"machineId.bin", "old id"},
                              {"notes.txt", "mine"},
                              {"snapshots", "<folder>"},
                          }));
    EXPECT_EQ(readText(bundle() / "snapshots" / "OTHER" / "meta.json"), "other snapshot");
    EXPECT_EQ(readText(trash() / "disk-9.img"), "unlisted");
    // This order is what an undo relies on: config.json is set aside before the first file changes
    // and written again after the last swap, and the replaced files are discarded after the
    // commit. Disks come first in plan order, then the machine files.
    EXPECT_EQ(steps, (std::vector<std::string>{"backup config.json", "swap disk.img", "swap disk-1.img",
                                               "swap disk-2.img", "swap efi-vars.bin", "swap aux.bin",
                                               "swap machineId.bin", "swap hardwareModel.bin", "write config.json",
                                               "commit", "discard"}));
    ASSERT_TRUE(journalAtCommit);
    EXPECT_EQ(journalAtCommit->pid, ::getpid());
    // Just disk-2.img had nothing standing in its place. The other six replaced a file, which an
    // undo moves back from the aside folder instead of deleting.
    EXPECT_EQ(journalAtCommit->added, std::vector<std::string>{"disk-2.img"});
    EXPECT_FALSE(journalAtCommit->committed);
    EXPECT_EQ(journalTextAtCommit,
              R"({"added":["disk-2.img"],"committed":false,"pid":)" + std::to_string(::getpid()) + "}")
        << "the journal is written compact";
    // Copying takes the first 0.75 of the progress, shared equally by the seven files and reported
    // before each copy starts. The fourth file, efi-vars.bin, is thus announced at 3 * 0.75 / 7,
    // about 0.321.
    const double step = 0.75 / 7;
    const std::vector<std::pair<double, std::string>> expected{
        {0 * step, "Copying disk.img"},     {1 * step, "Copying disk-1.img"},
        {2 * step, "Copying disk-2.img"},   {3 * step, "Copying efi-vars.bin"},
        {4 * step, "Copying aux.bin"},      {5 * step, "Copying machineId.bin"},
        {6 * step, "Copying hardwareModel.bin"}, {0.75, "Swapping files into place"},
        {0.92, "Restoring configuration"},  {1.0, "Restored"}};
    // The sizes must match before the loop, because it indexes progress by the length of the
    // expected list.
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(progress[i].first, expected[i].first, 1e-9) << i;
        EXPECT_EQ(progress[i].second, expected[i].second);
    }
    EXPECT_NE(logText().find("[Service] Restored \"Dev\" to snapshot " + std::string(kSnapshotID) + " (7 file(s))."),
              std::string::npos)
        << logText();
    // A finished revert has to take its bundle out of the registry; an entry left behind would
    // make the next revert of this VM fail as already running.
    const std::lock_guard guard(revertsInProgressLock());
    EXPECT_TRUE(revertsInProgress().empty());
}

TEST_F(SnapshotRevertTest, TheMemoryDecision) {
    struct Case {
        const char* label;
        bool includesMemory;
        bool foreign;
        bool vzsaveInSnapshot;
        bool resumed;
    };
    // Memory comes back when three things hold together: the snapshot is marked as including it,
    // the identity is the VM's own and state.vzsave exists. Each later row breaks exactly one of
    // them.
    const Case cases[] = {
        {"memory, same VM, state present", true, false, true, true},
        {"memory, foreign identity", true, true, true, false},
        {"memory marked but no state.vzsave", true, false, false, false},
        {"disk only, state present", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(bundle());
        const VMItem vm = item(baseDocument());
        putOldFiles({{"disk.img", "new boot"}, {"machineId.bin", "new id"}, {"state.vzsave", "new memory"},
                     {"state.config.json", "new state config"}, {"state.manifest.json", "new manifest"}});
        Json captured = baseDocument();
        if (c.foreign) captured["id"] = "99999999-2222-3333-4444-555555555555";
        // The snapshot holds state.config.json and state.manifest.json in every case, even the
        // disk-only one. Their absence from the bundle afterwards is therefore due to the
        // decision, not to the snapshot lacking them.
        std::map<std::string, std::string> files{{"disk.img", "old boot"},
                                                 {"machineId.bin", "old id"},
                                                 {"state.config.json", "old state config"},
                                                 {"state.manifest.json", "old manifest"}};
        if (c.vzsaveInSnapshot) files["state.vzsave"] = "old memory";
        const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, c.includesMemory, files);
        EXPECT_EQ(store_.revert(snapshot, vm), c.resumed);
        auto left = topLevel();
        EXPECT_EQ(left["disk.img"], "old boot");
        // A foreign snapshot brings its disk back but not its machineId.bin; the VM keeps the
        // machine identity it has now.
        EXPECT_EQ(left["machineId.bin"], c.foreign ? "new id" : "old id");
        if (c.resumed) {
            EXPECT_EQ(left["state.vzsave"], "old memory");
            EXPECT_EQ(left["state.config.json"], "old state config");
            EXPECT_EQ(left["state.manifest.json"], "old manifest");
        } else {
            // Without a resume the bundle's newer state files must go too. Memory saved with the
            // replaced disk doesn't fit the restored one.
            for (const char* file : {"state.vzsave", "state.config.json", "state.manifest.json"})
                EXPECT_FALSE(present(bundle() / file)) << file;
        }
        EXPECT_FALSE(present(aside()));
        EXPECT_FALSE(present(staging()));
        EXPECT_FALSE(present(journal()));
    }
}

TEST_F(SnapshotRevertTest, WithMemoryTheMissingStateFilesAreMadeOrDropped) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new"}, {"state.vzsave", "new memory"}, {"state.config.json", "new state config"},
                 {"state.manifest.json", "new manifest"}});
    Json captured = baseDocument();
    captured["notes"] = "captured";
    // The snapshot has the memory but neither companion file. state.config.json can be made from
    // the captured configuration, while a manifest can't, so the bundle's newer one is dropped
    // rather than paired with older memory.
    const auto snapshot =
        writeSnapshot(kSnapshotID, "Before", captured, true, {{"disk.img", "old"}, {"state.vzsave", "old memory"}});
    EXPECT_TRUE(store_.revert(snapshot, vm));
    EXPECT_EQ(readText(bundle() / "state.config.json"), writeJSON(captured, JSONStyle::pretty));
    EXPECT_FALSE(present(bundle() / "state.manifest.json"));
    EXPECT_EQ(readText(bundle() / "state.vzsave"), "old memory");
}

TEST_F(SnapshotRevertTest, WithoutCapturedConfigurationTheDocumentAndExtraDisksStay) {
    const VMItem vm = item(baseDocument());
    const std::string configBefore = readText(bundle() / "config.json");
    putOldFiles({{"disk.img", "new"}, {"disk-9.img", "extra"}, {"state.vzsave", "new memory"},
                 {"state.config.json", "new state config"}, {"state.manifest.json", "new manifest"}});
    // With no configuration captured, nothing says which disks belong, so disk-9.img stays. There
    // is also nothing to write state.config.json from, so the newer one is removed, while the
    // snapshot's own manifest is used.
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", std::nullopt, true,
                                        {{"disk.img", "old"}, {"state.vzsave", "old memory"},
                                         {"state.manifest.json", "old manifest"}});
    EXPECT_TRUE(store_.revert(snapshot, vm));
    EXPECT_EQ(readText(bundle() / "config.json"), configBefore);
    EXPECT_EQ(readText(bundle() / "disk-9.img"), "extra");
    EXPECT_FALSE(present(bundle() / "state.config.json"));
    EXPECT_EQ(readText(bundle() / "state.manifest.json"), "old manifest");
}

TEST_F(SnapshotRevertTest, AnAdditionalDiskMissingFromTheSnapshotKeepsTheBundlesFile) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new"}, {"disk-1.img", "current data"}});
    Json captured = baseDocument();
    captured["additionalDisks"] = Json::array({{{"fileName", "disk-1.img"}}});
    // The configuration names disk-1.img but the snapshot has no copy of it. The file is still
    // listed, so it is neither replaced nor moved to the trash, and disk.img is the one file
    // copied.
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"disk.img", "old"}});
    std::vector<std::pair<double, std::string>> progress;
    store_.revert(snapshot, vm, [&](double f, const std::string& t) { progress.emplace_back(f, t); });
    EXPECT_EQ(readText(bundle() / "disk-1.img"), "current data");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Copying disk.img"}));
    EXPECT_EQ(progress[1].second, "Swapping files into place") << "only files the snapshot holds are copied";
}

TEST_F(SnapshotRevertTest, TheOldBootDiskLeavesWhenTheRestoredConfigurationNoLongerNamesIt) {
    Json current = baseDocument();
    // With this format the VM boots from disk.asif, while the captured configuration boots from
    // disk.img. After the revert nothing names disk.asif, and it goes to the trash instead of
    // being deleted for good.
    current["diskFormat"] = "asif";
    const VMItem vm = item(current);
    putOldFiles({{"disk.asif", "asif boot"}});
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {{"disk.img", "raw boot"}});
    store_.revert(snapshot, vm);
    EXPECT_EQ(readText(bundle() / "disk.img"), "raw boot");
    EXPECT_FALSE(present(bundle() / "disk.asif"));
    EXPECT_EQ(readText(trash() / "disk.asif"), "asif boot");
}

TEST_F(SnapshotRevertTest, AFailingStepBeforeTheCommitPutsEverythingBack) {
    // The points chosen cover the first step, a swap that replaces a file, a swap that adds one
    // where nothing stood, the writing of the configuration, and the last moment at which an undo
    // is still right.
    for (const char* failingStep : {"backup config.json", "swap disk.img", "swap disk-2.img", "write config.json",
                                    "commit"}) {
        SCOPED_TRACE(failingStep);
        fs::remove_all(bundle());
        Json current = baseDocument();
        current["notes"] = "now";
        const VMItem vm = item(current);
        putOldFiles({{"disk.img", "new boot"}, {"aux.bin", "new aux"}, {"state.vzsave", "new memory"},
                     {"state.restore-failed.json", "{}"}});
        Json captured = baseDocument();
        captured["additionalDisks"] = Json::array({{{"fileName", "disk-2.img"}}});
        const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false,
                                            {{"disk.img", "old boot"}, {"disk-2.img", "added"}, {"aux.bin", "a"}});
        // Taken after the snapshot is written, so the snapshots folder is part of the comparison.
        // Equality afterwards means disk-2.img was deleted again, and the state files and the
        // replaced ones are back with their contents.
        const auto before = topLevel();
        store_.injectFault = [&](std::string_view step) {
            if (step == failingStep) throw std::runtime_error("the step hook failed");
        };
        // The caller gets the error that stopped the revert, not one about the undo; the log line
        // carries the same text.
        const auto refusal = refusalOf([&] { store_.revert(snapshot, vm); });
        EXPECT_EQ(refusal.second, "the step hook failed");
        EXPECT_EQ(topLevel(), before) << "no .restore-* entry and every original back";
        EXPECT_NE(logText().find("[Service] Revert of \"Dev\" to snapshot " + std::string(kSnapshotID) +
                                 " failed (the step hook failed); putting the original files back."),
                  std::string::npos);
        const std::lock_guard guard(revertsInProgressLock());
        EXPECT_TRUE(revertsInProgress().empty());
    }
}

TEST_F(SnapshotRevertTest, AFailedCopyLeavesTheBundleAsItWas) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new boot"}});
    const auto snapshot =
        writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {{"disk.img", "old"}, {"aux.bin", "a"}});
    const auto before = topLevel();
    // disk.img comes before aux.bin in the copy order, so the failure strikes with copying under
    // way but before a swap. The hook makes no copies itself, which is enough because the revert
    // ends here.
    store_.fm.copyItem = [](const fs::path& from, const fs::path&) {
        if (from.filename() == "aux.bin") throw std::runtime_error("the disk is full");
    };
    EXPECT_EQ(refusalOf([&] { store_.revert(snapshot, vm); }).second, "the disk is full");
    EXPECT_EQ(topLevel(), before);
    const std::lock_guard guard(revertsInProgressLock());
    EXPECT_TRUE(revertsInProgress().empty());
}

TEST_F(SnapshotRevertTest, AnAsideFolderThatStaysAfterTheCommitStillReturns) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new boot"}});
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {{"disk.img", "old"}});
    // The aside folder can't leave the bundle, and can't be removed in it.
    store_.injectFault = [](std::string_view step) {
        // EXDEV is what a rename across file systems gives. It is thrown at "discard", which comes
        // after the commit, so the move out of the bundle fails when the revert can no longer be
        // undone.
        if (step == "discard") throw platform::FileError::fromErrno(EXDEV, ".restore-aside", "move");
    };
    // Closes the second way out as well: removing the aside folder where it stands. Other items
    // are still removed for real, so nothing but this folder holds up the cleanup.
    store_.fm.removeItem = [](const fs::path& item) {
        if (item.filename() == ".restore-aside")
            throw platform::FileError::fromErrno(EBUSY, item, "remove");
        fs::remove_all(item);
    };
    // The new files are committed by now, so trouble with the old ones must not be reported as a
    // failed revert. The call returns normally and leaves a log line instead.
    EXPECT_FALSE(store_.revert(snapshot, vm));
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
    EXPECT_EQ(readText(aside() / "disk.img"), "new boot");
    const auto journalLeft = ServiceSnapshotStore::readRevertJournal(journal());
    // The journal has to stay as long as the aside folder does, and with committed true. Recovery
    // reads that as "finish"; otherwise it would undo the revert and put "new boot" back over the
    // restored disk.
    ASSERT_TRUE(journalLeft);
    EXPECT_TRUE(journalLeft->committed);
    EXPECT_NE(logText().find("[Service] Reverted \"Dev\", but its pre-revert files couldn't all be removed ("),
              std::string::npos);
    EXPECT_NE(logText().find("); the next library scan finishes that."), std::string::npos);
    // The next recovery finishes it.
    {
        // Recovery is called with the registry lock held by the caller. It is a static function,
        // so the hooks of store_ that refuse the removal don't apply to it and the folder can go
        // this time.
        const std::lock_guard guard(revertsInProgressLock());
        EXPECT_TRUE(ServiceSnapshotStore::recoverInterruptedRevert(bundle()));
    }
    EXPECT_FALSE(present(aside()));
    EXPECT_FALSE(present(journal()));
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
}

TEST_F(SnapshotRevertTest, TheReplacedDiskLeavesTheBundleByOneRenameAndGoesOnlyAfterTheRevertReturns) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new boot"}, {"aux.bin", "new aux"}});
    const auto snapshot =
        writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {{"disk.img", "old"}, {"aux.bin", "old aux"}});
    std::vector<fs::path> held;
    std::vector<fs::path> removedInside;
    // Takes the place of the background removal and merely notes the folder, which keeps the
    // replaced files on disk for the checks below.
    store_.removeLater = [&](const fs::path& folder) { held.push_back(folder); };
    // Records removals made while the revert runs. The list must stay empty: deleting a large disk
    // inside the call would delay the answer, whereas a rename doesn't depend on the file's size.
    store_.fm.removeItem = [&](const fs::path& item) {
        removedInside.push_back(item);
        fs::remove_all(item);
    };
    EXPECT_FALSE(store_.revert(snapshot, vm));

    // Answered with the snapshot's files in place, the bundle clear of the
    // revert's entries, and nothing removed yet.
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
    EXPECT_EQ(readText(bundle() / "aux.bin"), "old aux");
    for (const auto& entry : {aside(), staging(), journal()}) EXPECT_FALSE(present(entry)) << entry;
    EXPECT_TRUE(removedInside.empty());
    ASSERT_EQ(held.size(), 1u);
    // The replaced files wait beside the bundle, in a work folder no scan
    // takes for a bundle.
    EXPECT_EQ(held[0].parent_path(), platform::standardizedPath(folder_.path()));
    const std::string name = held[0].filename().string();
    EXPECT_TRUE(name.starts_with(".Dev-replaced-")) << name;
    EXPECT_TRUE(name.ends_with(".corvane.tmp")) << name;
    EXPECT_EQ(readText(held[0] / "disk.img"), "new boot");
    EXPECT_EQ(readText(held[0] / "aux.bin"), "new aux");
    // A scan of the library folder must find the one VM and raise no issue, although the work
    // folder with a disk.img in it lies right beside the bundle.
    LibraryScanner scanner;
    const auto scan = scanner.scan({folder_.path()});
    ASSERT_EQ(scan.items.size(), 1u);
    EXPECT_EQ(scan.items[0].bundleURL.filename(), "Dev.corvane");
    EXPECT_TRUE(scan.issues.empty());

    // Without a hook of its own the store removes them in the background.
    putOldFiles({{"disk.img", "newer boot"}});
    // A second store is needed because store_ still has its removeLater hook. The same snapshot
    // serves again, since a revert copies its files and doesn't use them up.
    ServiceSnapshotStore standard;
    EXPECT_FALSE(standard.revert(snapshot, item(baseDocument())));
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
    const auto workFolders = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            if (entry.path().filename().string().ends_with(".corvane.tmp")) ++count;
        return count;
    };
    // The removal happens at some time after revert returns, so the test polls for it with a limit
    // of 30 seconds. It waits for a count of 1 rather than 0, because the folder held by the first
    // store's hook isn't removed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (workFolders() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(workFolders(), 1u);  // the first one, held above
    EXPECT_TRUE(present(held[0]));
}

TEST_F(SnapshotRevertTest, TheConfigurationKeepsItsPermissionsWhetherRevertedOrPutBack) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "undone" : "reverted");
        fs::remove_all(bundle());
        const VMItem vm = item(baseDocument());
        ::chmod((bundle() / "config.json").c_str(), 0600);
        putOldFiles({{"disk.img", "new"}});
        Json captured = baseDocument();
        captured["notes"] = "then";
        const auto snapshot = writeSnapshot(kSnapshotID, "Before", captured, false, {{"disk.img", "old"}});
        // Stopping at "commit" means config.json has already been rewritten, so the undo has to
        // bring back the file's permissions along with its text.
        store_.injectFault = [fail](std::string_view step) {
            if (fail && step == "commit") throw std::runtime_error("stop");
        };
        if (fail) {
            EXPECT_THROW(store_.revert(snapshot, vm), std::runtime_error);
        } else store_.revert(snapshot, vm);
        struct stat info {};
        ASSERT_EQ(::stat((bundle() / "config.json").c_str(), &info), 0);
        // The mask drops the file type from st_mode and keeps the permission bits. A mode of 0600
        // is narrower than a newly made file usually gets, so a configuration written without
        // carrying the mode over would show here.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // Compares two truths: the captured note "then" must be in the file exactly when the
        // revert wasn't made to fail.
        EXPECT_EQ(readText(bundle() / "config.json").find("then") != std::string::npos, !fail);
    }
}

TEST_F(SnapshotRevertTest, ASecondRevertOfTheBundleIsRefusedWhileOneRuns) {
    const VMItem vm = item(baseDocument());
    putOldFiles({{"disk.img", "new"}});
    const auto snapshot = writeSnapshot(kSnapshotID, "Before", baseDocument(), false, {{"disk.img", "old"}});
    // The same bundle with a trailing separator in its path. Both spellings have to give one
    // registry key, or the second revert would be let in.
    VMItem sameWithSlash = vm;
    sameWithSlash.bundleURL = bundle() / "";
    std::pair<std::optional<ServiceErrorCode>, std::string> second;
    store_.injectFault = [&](std::string_view step) {
        // The second revert starts on the same thread, inside the first one's "commit" step, so it
        // must be refused at once; waiting for the first to end would hang. It uses a store of its
        // own, which shows that the registry belongs to the process and not to a store.
        if (step == "commit") second = refusalOf([&] { ServiceSnapshotStore{}.revert(snapshot, sameWithSlash); });
    };
    store_.revert(snapshot, vm);
    EXPECT_EQ(second.first, ServiceErrorCode::usage);
    EXPECT_EQ(second.second, "\"Dev\" is already being reverted.");
    // The refused call must leave the running revert alone, so the first one still ends with the
    // snapshot's disk in place.
    EXPECT_EQ(readText(bundle() / "disk.img"), "old");
}

}  // namespace
}  // namespace corvane::service
