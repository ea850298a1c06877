/*
 * Tests how snapshot configuration is stripped of passwords, given another identity, exported as a
 * package and adopted by an imported bundle. The pure JSON functions are fed literal documents,
 * while the fixtures build small snapshot folders in a temporary directory and compare the files
 * afterwards. Many checks are about what must stay: unknown keys, the source of an export, and
 * files that needed no change.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/clone_identity.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a test can lay out a whole bundle just by writing its files.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A missing file reads as empty text, so a comparison with non-empty text also proves that the
// file exists.
std::string readText(const fs::path& file) { return platform::tryReadFile(file).value_or(""); }
Json readJSON(const fs::path& file) { return parseJSON(readText(file)); }

// Accepts six lower-case hexadecimal pairs whose first byte marks a unicast, locally administered
// address.
bool isLocalUnicastMAC(const Json& value) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    if (!std::regex_match(text, std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5}"))) return false;
    const int first = std::stoi(text.substr(0, 2), nullptr, 16);
    // Bit 0 of the first byte means multicast and bit 1 locally administered. "02" passes, "03"
    // fails the first test and "00" the second.
    return (first & 1) == 0 && (first & 2) == 2;
}

// ----- Boot disk name and password removal ---------------------------------------

TEST(CapturedConfigTest, BootDiskFileName) {
    // Covers the order of choice (overlay, then format, then "disk.img") and values of the wrong
    // type at each level, which have to act like missing ones.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "disk.img"},
        {R"({"diskFormat":"asif"})", "disk.asif"},
        {R"({"diskFormat":"raw"})", "disk.img"},
        {R"({"diskFormat":"qcow2"})", "disk.img"},
        {R"({"diskFormat":7})", "disk.img"},
        {R"({"diskFormat":"asif","bootDiskLayers":{"overlayFileName":"overlay-1.asif"}})", "overlay-1.asif"},
        {R"({"diskFormat":"asif","bootDiskLayers":{"overlayFileName":""}})", "disk.asif"},
        {R"({"bootDiskLayers":{"overlayFileName":""}})", "disk.img"},
        {R"({"diskFormat":"asif","bootDiskLayers":{"overlayFileName":3}})", "disk.asif"},
        {R"({"bootDiskLayers":"top.asif"})", "disk.img"},
        {R"([])", "disk.img"},
    };
    for (const auto& [document, expected] : cases) EXPECT_EQ(bootDiskFileName(parseJSON(document)), expected) << document;
}

TEST(CapturedConfigTest, StripEmptiesOnlyANonEmptyPassword) {
    // The other keys are there to show that only the password's value changes.
    Json document = parseJSON(R"({"name":"Mac","macProvisioning":{"username":"me","password":"hunter2"}})");
    EXPECT_TRUE(stripProvisioningPassword(document));
    EXPECT_EQ(document, parseJSON(R"({"name":"Mac","macProvisioning":{"username":"me","password":""}})"));
    // The password is empty by now, so a second run reports no change.
    EXPECT_FALSE(stripProvisioningPassword(document));
    // No section, no password, a section that is no object and a password that is no string: each
    // gives false and leaves the document equal to its input.
    for (const char* text : {R"({})", R"({"macProvisioning":{"username":"me"}})", R"({"macProvisioning":"x"})",
                             R"({"macProvisioning":{"password":5}})"}) {
        Json other = parseJSON(text);
        EXPECT_FALSE(stripProvisioningPassword(other)) << text;
        EXPECT_EQ(other, parseJSON(text));
    }
}

class SnapshotFolderTest : public ::testing::Test {
protected:
    // Not created by the fixture; the first writeText() into it does that.
    fs::path folder() const { return dir_.path() / "snapshot"; }
    testing::TempHome home_;
    testing::TempDir dir_;
};

TEST_F(SnapshotFolderTest, ScrubRewritesOnlyFilesThatHeldAPassword) {
    // Written in compact form on purpose, so that a rewrite shows in the formatting.
    const std::string meta =
        R"({"id":"A","name":"n","vmID":"v","capturedConfig":{"macProvisioning":{"password":"pw","username":"me"},"x":1}})";
    writeText(folder() / "meta.json", meta);
    // Its password is already empty, so this file must not be written again.
    writeText(folder() / "state.config.json", R"({"macProvisioning":{"password":""},"keep":"me"})");
    ServiceSnapshotStore::scrubProvisioningPassword(folder());
    const std::string rewritten = readText(folder() / "meta.json");
    // Parsing and writing again gives the same text only if the file is already in the pretty
    // style.
    EXPECT_EQ(rewritten, writeJSON(parseJSON(rewritten), JSONStyle::pretty));
    EXPECT_EQ(parseJSON(rewritten)["capturedConfig"],
              parseJSON(R"({"macProvisioning":{"password":"","username":"me"},"x":1})"));
    EXPECT_EQ(parseJSON(rewritten)["id"], "A");
    // Compared as text rather than as JSON, because a needless rewrite would change only the
    // layout.
    EXPECT_EQ(readText(folder() / "state.config.json"), R"({"macProvisioning":{"password":""},"keep":"me"})")
        << "a file without a password is left as it was";
}

TEST_F(SnapshotFolderTest, ScrubOfAnEmptyFolderWritesNothing) {
    // Created by hand, since no file is written here that would bring the folder along.
    fs::create_directories(folder());
    ServiceSnapshotStore::scrubProvisioningPassword(folder());
    EXPECT_TRUE(fs::is_empty(folder()));
}

// Pins the order of the two files: meta.json comes first, and when it can't be parsed the call
// throws with state.config.json still unchanged.
TEST_F(SnapshotFolderTest, InvalidMetaFailsBeforeTheStateConfigurationIsLookedAt) {
    writeText(folder() / "meta.json", "{not json");
    writeText(folder() / "state.config.json", R"({"macProvisioning":{"password":"pw"}})");
    EXPECT_THROW(ServiceSnapshotStore::scrubProvisioningPassword(folder()), std::exception);
    EXPECT_EQ(parseJSON(readText(folder() / "state.config.json"))["macProvisioning"]["password"], "pw");

    // With meta.json gone that step is skipped, so this exception can come only from
    // state.config.json.
    fs::remove(folder() / "meta.json");
    writeText(folder() / "state.config.json", "[broken");
    EXPECT_THROW(ServiceSnapshotStore::scrubProvisioningPassword(folder()), std::exception);
}

// ----- Identity rewrite ---------------------------------------------------------------

const char* const kOld = "aaaaaaaa-0000-0000-0000-000000000001";
const char* const kNew = "BBBBBBBB-0000-0000-0000-000000000002";
const char* const kOther = "CCCCCCCC-0000-0000-0000-000000000003";

// One document with every part the rewrite handles, next to keys it must carry over as they are,
// such as "futureKey".
TEST(ReidentifyTest, TakesTheCurrentIdentityAndKeepsEverythingElse) {
    // Of the three NICs, n1 is also in the current document, n2 isn't and the last has no id. Of
    // the three disk layers, one names the captured VM as owner, one another VM and one nobody.
    const Json captured = parseJSON(std::string(R"({"id":")") + kOld + R"(","name":"Dev","macAddress":"02:00:00:00:00:01",)" +
                                    R"("cpuCount":4,"autoStart":true,"futureKey":[1],)" +
                                    R"("cloudInit":{"instanceID":"i-old","hostname":"dev"},)" +
                                    R"("additionalNICs":[{"id":"n1","macAddress":"02:00:00:00:00:11"},)" +
                                    R"({"id":"n2","macAddress":"02:00:00:00:00:12"},{"macAddress":"02:00:00:00:00:13"}],)" +
                                    R"("bootDiskLayers":{"overlayFileName":"top.asif","bases":[)" +
                                    R"({"fileName":"own.asif","vmID":")" + std::string(kOld) + R"("},)" +
                                    R"({"fileName":"theirs.asif","vmID":")" + kOther + R"("},{"fileName":"plain.asif"}]}})");
    // The name differs too, to show that it isn't part of the identity: the result keeps "Dev".
    const Json current = parseJSON(std::string(R"({"id":")") + kNew + R"(","name":"Renamed","macAddress":"02:00:00:00:00:99",)" +
                                   R"("autoStart":false,"cloudInit":{"instanceID":"i-current"},)" +
                                   R"("additionalNICs":[{"id":"n1","macAddress":"02:00:00:00:00:91"}]})");
    const Json result = ServiceSnapshotStore::reidentifyCapturedConfig(current, captured);
    EXPECT_EQ(result["id"], kNew);
    EXPECT_EQ(result["macAddress"], "02:00:00:00:00:99");
    EXPECT_EQ(result["name"], "Dev");
    EXPECT_EQ(result["cpuCount"], 4);
    EXPECT_EQ(result["futureKey"], parseJSON("[1]"));
    // The captured value is true, so false can come only from the current document.
    EXPECT_EQ(result["autoStart"], false);
    // Only the instance ID is replaced; the captured host name stays.
    EXPECT_EQ(result["cloudInit"], parseJSON(R"({"instanceID":"i-current","hostname":"dev"})"));
    const Json& nics = result["additionalNICs"];
    // Stops the test here on a wrong size, since the next lines index the list.
    ASSERT_EQ(nics.size(), 3u);
    // n1 is matched by id and takes the current address ending in 91 instead of the captured one
    // ending in 11.
    EXPECT_EQ(nics[0]["macAddress"], "02:00:00:00:00:91");
    EXPECT_TRUE(isLocalUnicastMAC(nics[1]["macAddress"])) << nics[1];
    // n2 has no current counterpart, so its address is random and must not be the captured one.
    EXPECT_NE(nics[1]["macAddress"], "02:00:00:00:00:12");
    EXPECT_TRUE(isLocalUnicastMAC(nics[2]["macAddress"])) << nics[2];
    // The entry gets an address but no id is made up for it.
    EXPECT_FALSE(nics[2].contains("id"));
    const Json& bases = result["bootDiskLayers"]["bases"];
    EXPECT_EQ(bases[0], parseJSON(R"({"fileName":"own.asif"})")) << "matched ignoring case";
    // A layer that belongs to a third VM keeps its owner.
    EXPECT_EQ(bases[1]["vmID"], kOther);
    EXPECT_EQ(bases[2], parseJSON(R"({"fileName":"plain.asif"})"));
    EXPECT_EQ(result["bootDiskLayers"]["overlayFileName"], "top.asif");

    // Fresh addresses differ from call to call.
    const Json again = ServiceSnapshotStore::reidentifyCapturedConfig(current, captured);
    EXPECT_NE(again["additionalNICs"][1]["macAddress"], nics[1]["macAddress"]);
}

// The current document here has nothing but an "autoStart" of the wrong type, so each identity
// value has to be removed, generated or defaulted.
TEST(ReidentifyTest, MissingCurrentValuesRemoveOrDefault) {
    const Json captured = parseJSON(R"({"id":"X","macAddress":"02:00:00:00:00:01","autoStart":true,)"
                                    R"("cloudInit":{"instanceID":"i-old"}})");
    // The text "yes" isn't a boolean and counts as false, even though the captured value is true.
    const Json result = ServiceSnapshotStore::reidentifyCapturedConfig(parseJSON(R"({"autoStart":"yes"})"), captured);
    EXPECT_FALSE(result.contains("id"));
    EXPECT_FALSE(result.contains("macAddress"));
    EXPECT_EQ(result["autoStart"], false);
    const std::string instance = result["cloudInit"]["instanceID"].get<std::string>();
    EXPECT_TRUE(std::regex_match(instance, std::regex("i-[0-9a-f]{32}"))) << instance;
    // Another call without a current instance ID must generate a different one.
    EXPECT_NE(ServiceSnapshotStore::reidentifyCapturedConfig(Json::object(), captured)["cloudInit"]["instanceID"],
              instance);
}

TEST(ReidentifyTest, AbsentPartsStayAbsentAndWithoutAnOldIdBasesKeepTheirOwners) {
    // Has no "id", so nothing shows that the layer's owner is the captured VM.
    const Json captured = parseJSON(std::string(R"({"name":"Dev","bootDiskLayers":{"bases":[{"fileName":"a","vmID":")") +
                                    kOld + R"("}]}})");
    const Json result = ServiceSnapshotStore::reidentifyCapturedConfig(
        parseJSON(std::string(R"({"id":")") + kNew + R"(","cloudInit":{"instanceID":"i-1"},"autoStart":true})"), captured);
    // The current document does have a cloudInit section, yet it isn't copied into settings that
    // were captured without one.
    EXPECT_FALSE(result.contains("cloudInit"));
    EXPECT_FALSE(result.contains("additionalNICs"));
    // The owner stays because there is no old id to compare it with.
    EXPECT_EQ(result["bootDiskLayers"]["bases"][0]["vmID"], kOld);
    EXPECT_EQ(result["autoStart"], true);
    EXPECT_EQ(result["id"], kNew);
}

// ----- Export -------------------------------------------------------------------------

class ExportPackageTest : public ::testing::Test {
protected:
    // Puts a password in both documents that can hold one, plus a disk file that has to arrive
    // unchanged.
    ExportPackageTest() {
        writeText(source() / "meta.json",
                  R"({"id":"S1","name":"n","vmID":"v","capturedConfig":{"macProvisioning":{"password":"pw"}}})");
        writeText(source() / "state.config.json", R"({"macProvisioning":{"password":"pw"}})");
        writeText(source() / "disk.img", "disk");
    }
    fs::path bundle() const { return dir_.path() / "Dev.corvane"; }
    fs::path source() const { return bundle() / "snapshots" / "S1"; }
    // Neither "Exports" nor "deep" exists yet, so a successful export also shows that missing
    // parent folders are created.
    fs::path package() const { return dir_.path() / "Exports" / "deep" / "Dev - n.corvane-snapshot"; }
    // Must follow the naming in exportPackage. If the suffix there changed and this didn't, the
    // checks that no staging folder remains would pass without testing anything.
    fs::path staging() const { return fs::path(package().string() + ".tmp"); }

    testing::TempHome home_;
    testing::TempDir dir_;
    ServiceSnapshotStore store_;
};

TEST_F(ExportPackageTest, ThePackageIsACopyWithoutThePassword) {
    store_.exportPackage("S1", bundle(), package());
    EXPECT_EQ(readText(package() / "disk.img"), "disk");
    EXPECT_EQ(readJSON(package() / "meta.json")["capturedConfig"]["macProvisioning"]["password"], "");
    EXPECT_EQ(readJSON(package() / "state.config.json")["macProvisioning"]["password"], "");
    // The source must still have its password: only the copy is scrubbed.
    EXPECT_EQ(readJSON(source() / "meta.json")["capturedConfig"]["macProvisioning"]["password"], "pw");
    EXPECT_EQ(readJSON(source() / "state.config.json")["macProvisioning"]["password"], "pw");
    EXPECT_FALSE(fs::exists(staging()));
}

// An id that names no snapshot folder has to give notFound with the id in the message.
TEST_F(ExportPackageTest, MissingSnapshotFiles) {
    // The empty id matters most: it leads to the "snapshots" folder itself, which exists, so only
    // the check of the name refuses it.
    for (const char* id : {"S2", "../Dev.corvane", ""}) {
        try {
            store_.exportPackage(id, bundle(), package());
            ADD_FAILURE() << "exported " << id;
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
            EXPECT_EQ(std::string(error.what()), std::string("Snapshot files are missing: ") + id);
        }
    }
    // The refusal comes before the parent folders of the package are made.
    EXPECT_FALSE(fs::exists(package().parent_path()));
}

TEST_F(ExportPackageTest, SomethingAtThePackagePathIsLeftAlone) {
    // A plain file rather than a package: whatever is at that path blocks the export.
    writeText(package(), "the user's own file");
    try {
        store_.exportPackage("S1", bundle(), package());
        FAIL() << "exported";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
        EXPECT_EQ(std::string(error.what()), "Something already exists at " + package().string() + ".");
    }
    // The text is compared as well, so replacing the file before failing would be noticed.
    EXPECT_EQ(readText(package()), "the user's own file");
}

TEST_F(ExportPackageTest, ALeftoverStagingFolderIsReplaced) {
    // Writing this file creates the staging folder, as an interrupted export would leave it.
    writeText(staging() / "stale", "from a failed export");
    store_.exportPackage("S1", bundle(), package());
    // If the old folder were merged into instead of removed, this file would end up in the
    // package.
    EXPECT_FALSE(fs::exists(package() / "stale"));
    EXPECT_FALSE(fs::exists(staging()));
}

// Fails the export at two points, once while scrubbing a finished copy and once in the middle of
// copying. Both must clean up the same way.
TEST_F(ExportPackageTest, AFailedStepLeavesNoStagingAndNoPackage) {
    // The copy itself succeeds; scrubbing then throws when it parses this file in the staging
    // folder.
    writeText(source() / "state.config.json", "[not json");
    EXPECT_THROW(store_.exportPackage("S1", bundle(), package()), std::exception);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(package()));

    // Made valid again, so the second failure can come only from the copy.
    writeText(source() / "state.config.json", "{}");
    // Replaces the copy operation with one that leaves a partial folder behind and then reports a
    // full disk.
    store_.fm.copyItem = [](const fs::path&, const fs::path& to) {
        fs::create_directories(to);
        writeText(to / "partial", "x");
        throw platform::FileError::fromErrno(ENOSPC, to, "copy to");
    };
    // The type is checked because the cleanup has to pass the original error on, not replace it.
    EXPECT_THROW(store_.exportPackage("S1", bundle(), package()), platform::FileError);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(package()));
}

// ----- Import adoption --------------------------------------------------------------------

class AdoptForImportTest : public ::testing::Test {
protected:
    fs::path bundle() const { return dir_.path() / "Imported.corvane"; }
    fs::path snapshot(const std::string& name) const { return bundle() / "snapshots" / name; }
    // Has neither cloudInit nor autoStart, so adopted settings get the default for the latter.
    Json newDocument() const {
        return parseJSON(std::string(R"({"id":")") + kNew + R"(","name":"Imported","macAddress":"02:00:00:00:00:77"})");
    }

    testing::TempHome home_;
    testing::TempDir dir_;
};

TEST_F(AdoptForImportTest, ABundleWithoutSnapshotsGivesNothing) {
    fs::create_directories(bundle());
    EXPECT_TRUE(ServiceSnapshotStore::adoptForImport(bundle(), newDocument()).empty());
    // Adoption doesn't create a "snapshots" folder either.
    EXPECT_TRUE(fs::is_empty(bundle()));
}

// The list of discarded memory stays empty here, although files are removed and meta.json is
// rewritten.
TEST_F(AdoptForImportTest, ADiskOnlySnapshotLosesItsMachineIdAndTakesTheNewIdentity) {
    writeText(snapshot("S1") / "meta.json",
              std::string(R"({"id":"S1","name":"Clean","vmID":")") + kOld + R"(","includesMemoryState":false,"sizeBytes":5,)" +
                  R"("capturedConfig":{"id":")" + kOld + R"(","name":"Old","macAddress":"02:00:00:00:00:01"}})");
    writeText(snapshot("S1") / "machineId.bin", "id");
    writeText(snapshot("S1") / "disk.img", "disk");
    EXPECT_TRUE(ServiceSnapshotStore::adoptForImport(bundle(), newDocument()).empty());
    EXPECT_FALSE(fs::exists(snapshot("S1") / "machineId.bin"));
    EXPECT_TRUE(fs::exists(snapshot("S1") / "disk.img"));
    const std::string text = readText(snapshot("S1") / "meta.json");
    // Shows that meta.json was written anew in the pretty style.
    EXPECT_EQ(text, writeJSON(parseJSON(text), JSONStyle::pretty));
    const Json meta = parseJSON(text);
    EXPECT_EQ(meta["vmID"], kNew);
    // Keys of meta.json that adoption doesn't deal with are carried over.
    EXPECT_EQ(meta["sizeBytes"], 5);
    EXPECT_EQ(meta["capturedConfig"]["id"], kNew);
    EXPECT_EQ(meta["capturedConfig"]["macAddress"], "02:00:00:00:00:77");
    EXPECT_EQ(meta["capturedConfig"]["name"], "Old");
    // The captured settings had no such key; the rewrite always sets it.
    EXPECT_EQ(meta["capturedConfig"]["autoStart"], false);
}

// S1 to S3 each lose saved memory for a different reason and are reported. S4 to S6 have no usable
// meta.json and must be left exactly as they are.
TEST_F(AdoptForImportTest, SavedMemoryGoesAndItsSnapshotsAreNamed) {
    writeText(snapshot("S1") / "meta.json", R"({"id":"S1","name":"With memory","vmID":"v","includesMemoryState":true})");
    for (const char* file : {"state.vzsave", "state.config.json", "state.manifest.json"})
        writeText(snapshot("S1") / file, "x");
    // Says no memory, yet holds a saved state.
    writeText(snapshot("S2") / "meta.json", R"({"id":"S2","name":"Stray state","vmID":"v","includesMemoryState":false})");
    writeText(snapshot("S2") / "state.vzsave", "x");
    // No name: reported by its folder.
    writeText(snapshot("S3") / "meta.json", R"({"id":"S3","vmID":"v","includesMemoryState":true})");
    // Left alone: unreadable, not an object, no meta.json.
    writeText(snapshot("S4") / "meta.json", "{broken");
    writeText(snapshot("S4") / "state.vzsave", "x");
    writeText(snapshot("S5") / "meta.json", "[1]");
    writeText(snapshot("S6") / "state.vzsave", "x");

    // A directory lists its entries in no fixed order, and adoption reports them as listed. The
    // expected names are therefore gathered by the same kind of walk instead of being written out.
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(bundle() / "snapshots")) {
        const auto name = entry.path().filename().string();
        if (name == "S1") expected.push_back("With memory");
        if (name == "S2") expected.push_back("Stray state");
        if (name == "S3") expected.push_back("S3");
    }
    EXPECT_EQ(ServiceSnapshotStore::adoptForImport(bundle(), newDocument()), expected);
    for (const char* name : {"S1", "S2", "S3"}) {
        SCOPED_TRACE(name);
        for (const char* file : {"state.vzsave", "state.config.json", "state.manifest.json"})
            EXPECT_FALSE(fs::exists(snapshot(name) / file)) << file;
        // Also holds for S2, whose flag was false from the start.
        EXPECT_EQ(readJSON(snapshot(name) / "meta.json")["includesMemoryState"], false);
    }
    EXPECT_EQ(readText(snapshot("S4") / "meta.json"), "{broken");
    // The saved state remains because a folder with unreadable metadata is skipped before any file
    // is removed.
    EXPECT_TRUE(fs::exists(snapshot("S4") / "state.vzsave"));
    EXPECT_EQ(readText(snapshot("S5") / "meta.json"), "[1]");
    EXPECT_TRUE(fs::exists(snapshot("S6") / "state.vzsave"));

    // The import's warning names them.
    writeText(snapshot("S1") / "state.vzsave", "x");
    // S1's flag is false after the first adoption, so the new state file alone gets it reported.
    // S2 and S3 have no memory left and aren't named again.
    EXPECT_EQ(discardSnapshotMemoryOnImport(bundle(), newDocument(), ServiceSnapshotStore::adoptForImport),
              std::vector<std::string>{
                  "Discarded the saved memory of snapshot \"With memory\": it resumes only as the original VM. "
                  "Reverting restores the disk."});
}

// Two disk-only snapshots, one with settings the importer refuses and one with settings it
// accepts, adopted under a document that has no id.
TEST_F(AdoptForImportTest, ADocumentWithoutIdDropsTheOwnerAndRefusedSettingsGo) {
    writeText(snapshot("S1") / "meta.json",
              R"({"id":"S1","name":"n","vmID":"v","capturedConfig":{"additionalDisks":[{"fileName":"../../etc/passwd"}]}})");
    writeText(snapshot("S2") / "meta.json", R"({"id":"S2","name":"m","vmID":"v","capturedConfig":{"name":"ok"}})");
    EXPECT_TRUE(ServiceSnapshotStore::adoptForImport(bundle(), parseJSON(R"({"name":"No id"})")).empty());
    // The snapshot itself survives; only its captured settings are gone.
    const Json refused = readJSON(snapshot("S1") / "meta.json");
    EXPECT_FALSE(refused.contains("vmID"));
    EXPECT_FALSE(refused.contains("capturedConfig")) << "the importer refuses a disk outside the bundle";
    const Json kept = readJSON(snapshot("S2") / "meta.json");
    EXPECT_FALSE(kept.contains("vmID"));
    EXPECT_EQ(kept["capturedConfig"]["name"], "ok");
    // The captured settings had no id and neither has the new document, so none may appear.
    EXPECT_FALSE(kept["capturedConfig"].contains("id"));
}

}  // namespace
}  // namespace corvane::service
