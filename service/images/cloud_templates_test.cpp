/*
 * Checks how a cloud image turns into a VM template and how finished templates are found again.
 * The first tests call the pure helpers for the config, disk size, icon and dated name with fixed
 * records and dates. The fixture tests then write small disk images under a home folder, run
 * makeCloudImageTemplate into one of the fixture's location folders, and inspect the bundle, the
 * progress reports, the log and whatever a failure leaves behind. The last two build templates
 * first and use their digests to exercise lookup and placement, so the order of calls inside those
 * tests matters.
 */
#include "service/images/cloud_templates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "service/core/service_error.h"
#include "service/images/image_import_error.h"
#include "service/images/testing/template_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

// Typed as 64 bits so that products such as 10 * kGiB are worked out in 64 bits and can't overflow
// an int.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The digests are fixed filler of plausible length, so a test can tell a value carried over from
// the record from one computed from the disk. The catalogue ID and guest OS stay unset unless a
// test fills them in, which matters for the icon choice.
CloudImageSource recordFor(const std::string& fileName, const std::string& digest = std::string(64, 'a')) {
    CloudImageSource record;
    record.digest = digest;
    record.sourceFileName = fileName;
    record.sha512 = std::string(128, 'b');
    return record;
}

TEST(CloudTemplateConfig, EveryFieldOfANewTemplate) {
    CloudImageSource record = recordFor("noble-server-cloudimg-arm64.img");
    record.catalogID = "ubuntu-24.04";
    const Date now = Date::fromMillisecondsSince1970(1'780'000'000'000);
    // One byte over 3 GiB, so the diskSizeGB of 4 expected below also proves that a started GiB is
    // counted whole.
    const VMConfig config = cloudImageTemplateConfig("Ubuntu 24.04", record, 3 * kGiB + 1, now);
    const Json document = Json::parse(writeVMConfigJSON(config));

    const Json expected = Json::parse(R"({
      "name": "Ubuntu 24.04", "os": "linux", "cpuCount": 4, "memoryMB": 4096, "diskSizeGB": 4,
      "additionalDisks": [], "storageImages": [], "additionalNICs": [],
      "nestedVirtualization": false, "secureBoot": false, "bootDiskBus": "virtio", "diskFormat": "asif",
      "bootDiskCachingPolicy": "automatic", "bootDiskSynchronizationPolicy": "full",
      "displayWidth": 1920, "displayHeight": 1080, "displayPPI": 80, "gpuAcceleration": false,
      "primaryNetworkMode": "nat", "bridgedNetworking": false, "memoryBallooning": false,
      "entropyDevice": true, "audioOutputDevice": true, "audioInputDevice": false,
      "independentAudioDevices": true, "trackpadDevice": false, "macKeyboard": true,
      "sharedFolders": [], "rosettaShare": false, "serialConsole": false, "virtioSocket": true,
      "dynamicResolution": false, "additionalDisplays": [], "headlessMode": false,
      "usbPassthroughDevices": [],
      "guestTools": {"enabled": true, "attachInstallerOnBoot": true, "allowRuntimeUSBAttach": true,
                     "preferredTransport": "automatic"},
      "trustPolicy": {"clipboardSyncEnabledByDefault": true, "requireApprovalForGuestFiles": true,
                      "requireApprovalForGuestURLs": true, "requireApprovalForAutoPortForwarding": true},
      "windowPolicy": {"closeAction": "hide", "openInSeparateWindowByDefault": true,
                       "captureSystemKeys": true, "releaseInputShortcut": "controlCommand"},
      "remoteAccess": {"reserved": true, "noVNCWebSocketEnabled": false, "bindAddress": "127.0.0.1"},
      "portForwards": [], "autoForwardPorts": false, "isTemplate": true, "autoStart": false,
      "iconName": "ubuntu", "notes": "", "hasBootedOnce": true
    })");
    // Walks the expected keys only, so extra keys in the document go unnoticed here. That is why
    // values that differ per template, and keys that must be missing, have their own checks below.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(document.at(key), value) << key;
    // Unset optional fields must be left out of the JSON altogether; a null or empty value under
    // one of these keys would fail too.
    for (const char* absent : {"installerPath", "bootDiskLayers", "bridgedInterface", "primaryNetworkID",
                               "macProvisioning", "cloudInit"})
        EXPECT_FALSE(document.contains(absent)) << absent;
    EXPECT_FALSE(document.at("trustPolicy").contains("clipboardSharing"));
    EXPECT_FALSE(document.at("remoteAccess").contains("port"));
    // A round trip through the written JSON, which shows that the source record survives being
    // saved and read back.
    EXPECT_EQ(decodeJSON<CloudImageSource>(document.at("cloudImage").dump()), record);
    EXPECT_EQ(config.createdAt, now);
    // Six two-digit hex bytes and five separators: 12 + 5 = 17 characters.
    EXPECT_EQ(config.macAddress.size(), 17u);
    const unsigned first = std::stoul(config.macAddress.substr(0, 2), nullptr, 16);
    // The two lowest bits of the first byte decide: 0x02 set means locally administered, 0x01
    // clear means unicast. A first byte of 0x52 passes, 0x53 doesn't.
    EXPECT_EQ(first & 0x03u, 0x02u);  // locally administered, unicast
    // Equal name, record and date must still give a new id on each call, as the id is what tells
    // templates apart.
    EXPECT_NE(cloudImageTemplateConfig("Ubuntu 24.04", record, kGiB, now).id, config.id);
}

TEST(CloudTemplateConfig, DiskSizesRoundUpToWholeGiB) {
    struct Case {
        std::uint64_t bytes, gb;
    };
    // Covers both sides of a boundary: exactly 1 GiB stays 1, one byte more gives 2, and zero
    // stays 0. The largest 64-bit value guards against overflow: adding kGiB - 1 before dividing
    // would wrap round and give 0, while the expected result is 2^34 - 1 = 17,179,869,183.
    for (const Case& c : std::vector<Case>{{kGiB, 1},
                                           {kGiB + 1, 2},
                                           {1, 1},
                                           {0, 0},
                                           {10 * kGiB - 1, 10},
                                           {~std::uint64_t{0}, (~std::uint64_t{0} - kGiB + 1) / kGiB}})
        EXPECT_EQ(templateDiskSizeGB(c.bytes), c.gb) << c.bytes;
}

TEST(CloudTemplateConfig, IconNamesFollowTheFirstPresentField) {
    // All three hints are present and disagree, so the result shows that the guest OS outranks the
    // catalogue ID and the file name.
    CloudImageSource freebsd = recordFor("ubuntu-noble.img");
    freebsd.guestOS = "freebsd";
    freebsd.catalogID = "ubuntu-24.04";
    CloudImageSource byCatalogue = recordFor("mystery.img");
    // The capital letter is deliberate input: the match has to ignore case to give "debian". The
    // file name holds no known distribution, so it can't be the source of the answer.
    byCatalogue.catalogID = "Debian-12";
    EXPECT_EQ(templateIconName(freebsd), *guestOSFamily("freebsd"));
    EXPECT_EQ(templateIconName(byCatalogue), "debian");
    EXPECT_EQ(templateIconName(recordFor("Fedora-Cloud-Base.qcow2")), "fedora");
    // With no hint in any field the icon falls back to the generic "linux".
    EXPECT_EQ(templateIconName(recordFor("my-own-disk.img")), "linux");
}

TEST(CloudTemplateConfig, TheDatedNameUsesTheUTCDay) {
    // 23:59:59 UTC on 20 June 2026. Any zone ahead of UTC already has the 21st at that moment, so
    // formatting in local time would show up there; the epoch below does the same for zones behind
    // UTC.
    EXPECT_EQ(datedTemplateName("Ubuntu", Date::fromMillisecondsSince1970(1'781'999'999'000)),
              "Ubuntu (2026-06-20)");
    EXPECT_EQ(datedTemplateName("Ubuntu", Date::fromMillisecondsSince1970(0)), "Ubuntu (1970-01-01)");
}

// Adds source images to the shared template fixture. They live in the home folder's "images"
// directory, apart from the location folders, so checks of what a build leaves in a location don't
// see them.
class CloudTemplatesTest : public TemplateFixture {
protected:
    fs::path image(const std::string& name, const std::string& bytes) {
        const fs::path file = home_.folder() / "images" / name;
        writeFile(file, bytes);
        return file;
    }
};

TEST_F(CloudTemplatesTest, ARawDiskBecomesATemplateBundle) {
    // The `false` asks for a disk without the FreeBSD partition type, which is why the guest OS is
    // expected to stay unset further down.
    const std::string disk = rawGPTDisk(2 * 1024 * 1024, false);
    std::vector<std::pair<std::string, double>> reports;
    const VMItem made = makeCloudImageTemplate(image("noble.img", disk), "Noble", recordFor("noble.img"), folders_[1],
                                               [&](const std::string& text, double f) { reports.emplace_back(text, f); });
    EXPECT_EQ(made.bundleURL, folders_[1] / "Templates" / "Noble.corvane");
    EXPECT_EQ(made.config.name, "Noble");
    EXPECT_TRUE(made.config.isTemplate);
    ASSERT_TRUE(made.config.cloudImage);
    EXPECT_EQ(made.config.cloudImage->virtualSize, disk.size());
    // The content digest is computed from the disk's bytes, while the record's own digest is
    // carried over untouched, as the next check shows.
    EXPECT_EQ(made.config.cloudImage->contentDigest, "sha256:" + sha256Hex(disk));
    EXPECT_EQ(made.config.cloudImage->digest, std::string(64, 'a'));
    EXPECT_FALSE(made.config.cloudImage->guestOS);
    // 2 MiB still counts as one whole GiB in the config, yet the image content compared below is
    // exactly the 2 MiB of the source.
    EXPECT_EQ(made.config.diskSizeGB, 1u);
    EXPECT_EQ(imageContent({made.bundleURL / "disk.asif"}), disk);
    struct stat info {};
    ASSERT_EQ(::stat(made.bundleURL.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the bundle is open to its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The build's work folder carries the bundle name plus ".tmp" and must be gone once the
    // template is made.
    EXPECT_FALSE(fs::exists(folders_[1] / "Templates" / "Noble.corvane.tmp"));
    ASSERT_FALSE(reports.empty());
    for (const auto& [text, fraction] : reports) EXPECT_EQ(text, "Converting Noble");
    // Compared exactly: the last report has to be a full 1.0, not a fraction close to it.
    EXPECT_EQ(reports.back().second, 1.0);
    const auto lines = logLines("Cloud-image template ");
    ASSERT_EQ(lines.size(), 1u);
    // The log shortens the digest to its first 12 characters.
    EXPECT_EQ(lines[0], "Cloud-image template \"Noble\" (aaaaaaaaaaaa) made in " + folders_[1].string() + ".");
}

TEST_F(CloudTemplatesTest, AFreeBSDPartitionTypeGivesTheGuestOSAndIcon) {
    // The name "disk.raw" hints at no system and the record has no guest OS, so the answer can
    // only come from the partition table.
    const VMItem made = makeCloudImageTemplate(image("disk.raw", rawGPTDisk(1024 * 1024, true)), "BSD",
                                               recordFor("disk.raw"), folders_[0], {});
    ASSERT_TRUE(made.config.cloudImage);
    EXPECT_EQ(made.config.cloudImage->guestOS, "freebsd");
    EXPECT_EQ(made.config.iconName, guestOSFamily("freebsd").value_or("?"));
}

TEST_F(CloudTemplatesTest, AQCOW2ImageIsSizedByItsVirtualSize) {
    const fs::path raw = image("source.raw", rawGPTDisk(3 * 1024 * 1024, false, 7));
    const fs::path qcow2 = home_.folder() / "images" / "jammy.qcow2";
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", raw.string(), qcow2.string()});
    // Grows the virtual size to 5,243,392 bytes, which matches neither the 3 MiB source nor the
    // qcow2 file's own length. A template sized by either of those would fail.
    qemuImg({"resize", "-f", "qcow2", qcow2.string(), std::to_string(5 * 1024 * 1024 + 512)});
    const VMItem made = makeCloudImageTemplate(qcow2, "Jammy", recordFor("jammy.qcow2"), folders_[0], {});
    EXPECT_EQ(made.config.cloudImage->virtualSize, 5u * 1024 * 1024 + 512);
    EXPECT_EQ(made.config.diskSizeGB, 1u);
    const std::string content = readWholeFile(raw);
    // Only the first 3 MiB are compared, since the resized disk continues past the end of the
    // source.
    EXPECT_EQ(imageContent({made.bundleURL / "disk.asif"}).substr(0, content.size()), content);
}

TEST_F(CloudTemplatesTest, AFileThatIsNoDiskImageLeavesOnlyTheTemplatesFolder) {
    const fs::path file = image("notes.img", std::string(100'000, 'x'));
    EXPECT_EQ(errorText([&] { makeCloudImageTemplate(file, "Notes", recordFor("notes.img"), folders_[2], {}); }),
              "notes.img isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw (.raw, "
              "optionally .xz) disk images.");
    // Walks recursively, so a forgotten work folder or a partial bundle inside Templates would be
    // listed as well.
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(folders_[2])) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{folders_[2] / "Templates"});
}

TEST_F(CloudTemplatesTest, ATakenNameGetsTheDateAndALeftoverWorkFolderIsNeverReused) {
    const fs::path disk = image("a.img", rawGPTDisk(1024 * 1024, false));
    // Takes "Dev" in the first location. The later builds go to the second one and still get the
    // dated name, so a name counts as taken across locations.
    const VMItem first = makeCloudImageTemplate(disk, "Dev", recordFor("a.img"), folders_[0], {});
    // A leftover of an interrupted build under the name the next build takes.
    const std::string dated = datedTemplateName("Dev", Date::now());
    // Only used to derive the bundle's folder name from the dated name, as the build does.
    VMConfig named;
    named.name = dated;
    const fs::path leftover = folders_[1] / "Templates" / (named.bundleName() + ".tmp");
    writeFile(leftover / "disk.asif", "stale");

    const VMItem second = makeCloudImageTemplate(disk, "Dev", recordFor("a.img"), folders_[1], {});
    const VMItem third = makeCloudImageTemplate(disk, "Dev", recordFor("a.img"), folders_[1], {});
    EXPECT_EQ(first.config.name, "Dev");
    EXPECT_EQ(second.config.name, dated);
    EXPECT_EQ(third.config.name, dated);
    // Both carry the same dated name, so the bundle folders have to differ or the third build
    // would collide with the second.
    EXPECT_NE(second.bundleURL, third.bundleURL);
    // The stale file must be neither overwritten nor moved into a finished bundle; the next check
    // proves that the second template holds the real disk.
    EXPECT_EQ(readWholeFile(leftover / "disk.asif"), "stale");
    EXPECT_EQ(imageContent({second.bundleURL / "disk.asif"}), readWholeFile(disk));
}

TEST_F(CloudTemplatesTest, AFailedConversionLeavesNoBundle) {
    // Replaces diskutil with a script that fails at once, so the build breaks off during
    // conversion, after the image itself has been accepted.
    home_.useDiskutilScript("echo 'hdiutil: attach failed - no luck' >&2\nexit 1\n");
    const fs::path disk = image("a.img", rawGPTDisk(1024 * 1024, false));
    EXPECT_NE(errorText([&] { makeCloudImageTemplate(disk, "Dev", recordFor("a.img"), folders_[0], {}); }),
              "(no failure)");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folders_[0] / "Templates")) left.push_back(entry.path());
    // The streamed text is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(CloudTemplatesTest, LookupsWalkTheScanAndTheirLocation) {
    const fs::path disk = image("a.img", rawGPTDisk(1024 * 1024, false));
    const VMItem two = makeCloudImageTemplate(disk, "A", recordFor("a.img", "d1"), folders_[1], {});
    const VMItem three = makeCloudImageTemplate(disk, "B", recordFor("a.img", "d1"), folders_[2], {});
    // Both templates share digest "d1". Without a location the first one in scan order wins, and
    // the second location comes before the third.
    EXPECT_EQ(templateForDigest(std::nullopt, "d1")->config.id, two.config.id);
    EXPECT_EQ(templateForDigest(folders_[2], "d1")->config.id, three.config.id);
    EXPECT_FALSE(templateForDigest(folders_[0], "d1"));
    // Digests are compared with case, so "D1" finds nothing.
    EXPECT_FALSE(templateForDigest(std::nullopt, "D1"));
    // The same folder reached through "..": the lookup must compare locations by where they lead,
    // not by spelling.
    EXPECT_EQ(templateMatching(folders_[2] / ".." / "Three", [](const CloudImageSource& record) {
                  return record.sourceFileName == "a.img";
              })->config.id,
              three.config.id);
    // A template outside every location lies in none.
    const fs::path outside = home_.folder() / "Elsewhere";
    fs::create_directories(outside);
    fs::rename(three.bundleURL, outside / "B.corvane");
    EXPECT_FALSE(templateForDigest(folders_[2], "d1"));
}

TEST_F(CloudTemplatesTest, PlacingATemplateInALocation) {
    const fs::path disk = image("a.img", rawGPTDisk(1024 * 1024, false));
    const VMItem made = makeCloudImageTemplate(disk, "A", recordFor("a.img", "d1"), folders_[0], {});

    // Already there: itself, no copy.
    EXPECT_EQ(templateInLocation(made, folders_[0], copier()).bundleURL, made.bundleURL);
    // A folder that is no location: unchanged.
    EXPECT_EQ(templateInLocation(made, home_.folder() / "nowhere", copier()).bundleURL, made.bundleURL);
    // Covers both calls above; the copier counts its runs in copies_.
    EXPECT_EQ(copies_, 0);

    // Elsewhere: a copy in the location's Templates folder.
    const VMItem copy = templateInLocation(made, folders_[1], copier());
    EXPECT_EQ(copies_, 1);
    EXPECT_EQ(copy.bundleURL.parent_path(), folders_[1] / "Templates");
    // A copy is a template of its own with a new id, so the twin check below has to go by digest.
    EXPECT_NE(copy.config.id, made.config.id);
    EXPECT_EQ(copy.config.name, "A");

    // A twin of the same digest there: taken, no copy.
    EXPECT_EQ(templateInLocation(made, folders_[1], copier()).config.id, copy.config.id);
    EXPECT_EQ(copies_, 1);

    // A copy whose reply names no id.
    answerCopyID_ = false;
    // The third location holds no twin of "d1", so a copy is really requested and its reply is
    // read.
    EXPECT_EQ(errorText([&] { templateInLocation(made, folders_[2], copier()); }),
              "Invalid control service request.");
}

}  // namespace
}  // namespace corvane::service
