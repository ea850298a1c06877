/*
 * Checks how a macOS installer id, or a request for the newest release, becomes a catalogue entry,
 * and covers restore image inspection, template summaries and the recognition of Oracle Linux
 * images. The installer tests pass the resolver its collaborators as callables: a loader for the
 * catalogue, a query that reports the newest release through a callback, and a look-up. That way
 * each answer, error or silence is chosen by the test. The remaining tests build real files and
 * library items under temporary folders or in memory.
 */
#include "service/core/installer_catalogue.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CloudImageCatalogEntry entry(std::string id, std::optional<std::string> os, std::string url,
                             std::optional<std::vector<std::string>> aliases = std::nullopt) {
    CloudImageCatalogEntry e;
    e.id = std::move(id);
    e.name = e.id;
    e.os = std::move(os);
    e.url = std::move(url);
    e.aliases = std::move(aliases);
    // Lets a test tell a catalogue entry from one built out of a query's answer, which carries no
    // digest.
    e.digest = "sha256:00";
    return e;
}

// The Linux entry holds the alias "sonoma" on purpose: a look-up that ignored the operating system
// would return it for a macOS request. The last entry has no aliases at all, so look-ups also meet
// an empty optional.
CloudImageCatalog catalogue() {
    CloudImageCatalog c;
    c.version = 1;
    c.images = {entry("ubuntu-24.04", std::nullopt, "https://x/ubuntu.img", {{"sonoma"}}),
                entry("macos-sonoma", "macos", "https://x/UniversalMac_14.6_23G80_Restore.ipsw", {{"14"}}),
                entry("macos-15", "macos", "https://x/UniversalMac_15.3.1_24D70_Restore.ipsw")};
    return c;
}

LatestRestoreImageQuery answering(LatestRestoreImage image) {
    // The answer comes from another thread, so the resolver really has to wait for it. The thread
    // is detached and may outlive this call, hence the copies of both the callback and the image.
    return [image](auto done) { std::thread([done, image] { done(image); }).detach(); };
}

// Gives the text of what `work` throws. Work that succeeds gives "(no failure)", so a comparison
// with an expected message then fails with a readable difference.
std::string failure(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

// The images library's look-up as the fixture's catalogue needs it: a macOS
// entry by id, then by alias.
std::optional<CloudImageCatalogEntry> findMacOS(std::string_view query, const CloudImageCatalog& catalogue) {
    // The ids are searched to the end before any alias, so an exact id wins even over an earlier
    // entry that has the same text as an alias.
    for (const auto& entry : catalogue.images)
        if (entry.isMacOSInstaller() && entry.id == query) return entry;
    for (const auto& entry : catalogue.images)
        if (entry.isMacOSInstaller() && entry.aliases &&
            std::find(entry.aliases->begin(), entry.aliases->end(), query) != entry.aliases->end())
            return entry;
    return std::nullopt;
}

// The look-up compares text exactly, so "MACOS-SONOMA" is found only because the resolver lowers
// the id before asking. The error message still quotes the id as it was typed, which "Nothing"
// with its capital letter shows.
TEST(InstallerCatalogueTest, IdsNameMacOSEntriesByIdOrAliasLowerCased) {
    const CatalogueLoader loader = [] { return catalogue(); };
    // Drops the callback without calling it. An id that names a catalogue entry has to resolve
    // without this query's answer.
    const LatestRestoreImageQuery never = [](auto) {};
    EXPECT_EQ(resolveCatalogInstaller("macos-sonoma", loader, never, findMacOS).id, "macos-sonoma");
    EXPECT_EQ(resolveCatalogInstaller("MACOS-SONOMA", loader, never, findMacOS).id, "macos-sonoma");
    EXPECT_EQ(resolveCatalogInstaller("14", loader, never, findMacOS).id, "macos-sonoma");
    // A cloud image's id or alias never names an installer.
    for (const char* id : {"ubuntu-24.04", "sonoma", "Nothing"})
        EXPECT_EQ(failure([&] { resolveCatalogInstaller(id, loader, never, findMacOS); }),
                  "\"" + std::string(id) + "\" isn't a macOS installer in the catalogue (see: tarn images).");
    // No verified catalogue: every id is unknown, the newest release still works.
    const CatalogueLoader none = [] { return CloudImageCatalog{1, {}, {}}; };
    EXPECT_EQ(failure([&] { resolveCatalogInstaller("macos-15", none, never, findMacOS); }),
              "\"macos-15\" isn't a macOS installer in the catalogue (see: tarn images).");
    // With an empty catalogue the entry is built from the answer alone: 15, 3 and 1 become
    // "macos-15.3.1", and the build joins the version in the name. The mixed case of
    // "MacOS-Latest" must not matter here either.
    const auto made = resolveCatalogInstaller(
        "MacOS-Latest", none, answering({"https://y/UniversalMac_15.3.1_24D70_Restore.ipsw", 15, 3, 1, "24D70"}), findMacOS);
    EXPECT_EQ(made.id, "macos-15.3.1");
    EXPECT_EQ(made.name, "macOS 15.3.1 (24D70)");
    EXPECT_EQ(made.family, "macos");
    EXPECT_EQ(made.arch, "arm64");
    EXPECT_EQ(made.os, "macos");
    EXPECT_EQ(made.url, "https://y/UniversalMac_15.3.1_24D70_Restore.ipsw");
    // The answer brings no checksum, so the entry must say that it has none.
    EXPECT_EQ(made.digest, std::nullopt);
}

TEST(InstallerCatalogueTest, TheNewestReleaseIsTheCatalogueEntryForItsFile) {
    // The answer's address has another host than the catalogue's, but the same file name,
    // UniversalMac_15.3.1_24D70_Restore.ipsw. That is enough to pick "macos-15", whose digest then
    // comes along.
    const auto found = resolveCatalogInstaller(
        "latest", [] { return catalogue(); },
        answering({"https://updates/UniversalMac_15.3.1_24D70_Restore.ipsw", 15, 3, 1, "24D70"}), findMacOS);
    EXPECT_EQ(found.id, "macos-15");
    EXPECT_EQ(found.digest, "sha256:00");
    // A patch number of zero is left out while a minor number of zero stays: 15, 0, 0 gives
    // "15.0", where 15, 3, 1 gave "15.3.1".
    EXPECT_EQ(entryForRestoreImage({"u", 15, 0, 0, "24A335"}).version, "15.0");
    EXPECT_EQ(entryForRestoreImage({"u", 15, 0, 0, "24A335"}).id, "macos-15.0");
    // The platform's error passes through; silence ends the wait.
    const LatestRestoreImageQuery failing = [](auto done) {
        // Calls back before the query itself returns, on the caller's thread, so the resolver must
        // cope with an answer that is there before it starts to wait.
        done(platform::Error("VZErrorDomain", 1, "The network is offline."));
    };
    EXPECT_EQ(failure([&] { resolveLatestMacOSInstaller(catalogue(), failing); }), "The network is offline.");
    // The callback is dropped, so only the 50 ms limit can end this wait.
    EXPECT_EQ(failure([&] { resolveLatestMacOSInstaller(catalogue(), [](auto) {}, 50ms); }),
              "Apple's software update service didn't answer.");
}

// A zip archive holding one file, stored uncompressed.
std::string storedZip(const std::string& member, const std::string& data) {
    // The checksum goes into both the local and the central header; unzip compares the extracted
    // data with it.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())));
    std::string out;
    // Zip numbers are little-endian. The signature 0x04034b50 is split into 0x4b50 and 0x0403 and
    // so goes out as the bytes 50 4b 03 04, which begin with "PK".
    auto u16 = [&](std::uint32_t v) { out += char(v & 0xff), out += char((v >> 8) & 0xff); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto nameSize = static_cast<std::uint32_t>(member.size());
    // Local header. Method 0 means stored, so the compressed and the uncompressed size are the
    // same number.
    u32(0x04034b50), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size), u16(nameSize), u16(0);
    out += member + data;
    // The end record needs the offset of the central directory, so it is taken after the member's
    // data and before the directory is written.
    const auto central = static_cast<std::uint32_t>(out.size());
    // The final zero is the offset of the local header: the only member starts at the very
    // beginning of the archive.
    u32(0x02014b50), u16(20), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size),
        u16(nameSize), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
    out += member;
    // Measured before the end record is appended, which doesn't count towards the directory's
    // size.
    const auto centralSize = static_cast<std::uint32_t>(out.size()) - central;
    u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(centralSize), u32(central), u16(0);
    return out;
}

// `version` is a complete key and string pair, not a bare number, so an empty argument leaves
// ProductVersion out of the plist altogether. `types` likewise holds ready-made string elements.
std::string restorePlist(const std::string& version, const std::string& types) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + version +
           "<key>ProductBuildVersion</key><string>24D70</string>\n<key>SupportedProductTypes</key><array>" + types +
           "</array>\n</dict>\n</plist>\n";
}

TEST(InstallerCatalogueTest, OnlyRestoreImagesForVirtualMacsPass) {
    // Machines without an executable unzip at this path skip the test instead of failing it.
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed";
    testing::TempDir folder;
    // An empty `failure` means that the file must be accepted.
    struct Case {
        const char* file;
        std::string bytes;
        std::string failure;
    };
    const std::string version = "<key>ProductVersion</key><string>15.3.1</string>\n";
    // The plist without a ProductVersion shows up as "macOS ?" in its message. An archive without
    // the member, a file that is no archive and a member that is no plist all share one message.
    const Case cases[] = {
        {"virtual.ipsw",
         storedZip("Restore.plist", restorePlist(version, "<string>Mac14,2</string><string>VirtualMac2,1</string>")),
         ""},
        {"physical.ipsw", storedZip("Restore.plist", restorePlist("", "<string>Mac14,2</string>")),
         "physical.ipsw is macOS ? (24D70) for physical Macs only; virtual machines need a restore image that lists "
         "VirtualMac2,1."},
        {"other.zip", storedZip("README", "hello"), "other.zip isn't a macOS restore image (no Restore.plist inside)."},
        {"plain.ipsw", "not a zip at all", "plain.ipsw isn't a macOS restore image (no Restore.plist inside)."},
        {"text.ipsw", storedZip("Restore.plist", "just text"),
         "text.ipsw isn't a macOS restore image (no Restore.plist inside)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = folder.path() / c.file;
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the inspection opens the file.
        std::ofstream(file, std::ios::binary) << c.bytes;
        if (c.failure.empty()) {
            EXPECT_NO_THROW(inspectRestoreImage(file));
        } else {
            // Both the error's kind and its text matter, so it is caught by hand. The explicit
            // failure after the call reports an image that was wrongly accepted.
            try {
                inspectRestoreImage(file);
                ADD_FAILURE() << "accepted";
            } catch (const ServiceError& error) {
                EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
                EXPECT_EQ(error.localizedDescription(), c.failure);
            }
        }
    }
}

TEST(InstallerCatalogueTest, TemplatesAreSummarisedWithTheVMsThatReadThem) {
    testing::TempHome home;
    // Makes an item whose bundle folder really exists under "Lib", so that sizes and locations can
    // be read from the disk.
    auto vm = [&](const std::string& name) {
        LibraryItem item;
        item.config.id = UUID::random();
        item.config.name = name;
        item.bundle = home.home() / "Lib" / (name + ".corvanevm");
        fs::create_directories(item.bundle);
        return item;
    };
    LibraryItem base = vm("ubuntu-base");
    base.config.isTemplate = true;
    CloudImageSource source;
    source.sourceFileName = "noble.img";
    base.config.cloudImage = source;
    std::ofstream(base.bundle / "disk.img") << std::string(10000, 'x');
    // Builds a VM whose disk stack refers to the base `layers` times and ends with a layer of its
    // own, which names no other VM.
    auto reader = [&](const std::string& name, int layers) {
        LibraryItem item = vm(name);
        DiskLayerStack stack;
        for (int i = 0; i < layers; ++i) stack.bases.push_back(DiskLayerRef{base.config.id, "layer.img", {}});
        stack.bases.push_back(DiskLayerRef{std::nullopt, "own.img", {}});
        item.config.bootDiskLayers = stack;
        return item;
    };
    // "zeta" stands before "alpha" and reads the base twice, yet the expected list is sorted and
    // names each reader once.
    const std::vector<LibraryItem> library{base, reader("zeta", 2), vm("alone"), reader("alpha", 1)};
    const auto payload = cloudImageTemplatePayload(base, library);
    EXPECT_EQ(payload.id, base.config.id.string());
    EXPECT_EQ(payload.name, "ubuntu-base");
    EXPECT_EQ(payload.source.sourceFileName, "noble.img");
    // Only a lower bound, because space on disk depends on the file system's block size.
    EXPECT_GE(payload.bytesOnDisk, 10000u);
    EXPECT_EQ(payload.location, (home.home() / "Lib").string());
    EXPECT_EQ(payload.usedBy, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(cloudImageTemplatePayload(library[2], library).usedBy.empty());
}

// The table fixes which hint counts. A catalogue id outranks the file name, so "ubuntu-24.04" with
// oraclelinux-9.img is not Oracle Linux. The VM's own name still counts beside a catalogue id that
// says otherwise, as "oraclelinux-db" shows. The word "oracle" in the middle of a file name is not
// enough.
TEST(InstallerCatalogueTest, OracleLinuxIsToldByIdFileOrName) {
    struct Case {
        std::optional<std::string> catalogID;
        std::string fileName;
        std::string name;
        bool oracle;
    };
    const Case cases[] = {{"oraclelinux-9", "x.img", "web", true},
                          {std::nullopt, "OracleLinux-9-cloud.qcow2", "web", true},
                          // The guest family of the name, not the text before its first "-".
                          {std::nullopt, "oraclelinux.img", "web", true},
                          {std::nullopt, "OL9U4_aarch64-kvm-b90.qcow2", "web", true},
                          {std::nullopt, "ubuntu-oracle-tools.img", "web", false},
                          {"ubuntu-24.04", "oraclelinux-9.img", "web", false},
                          {"ubuntu-24.04", "x.img", "oraclelinux-db", true},
                          {std::nullopt, "", "oraclelinux-db", true}};
    for (const Case& c : cases) {
        LibraryItem item;
        item.config.name = c.name;
        CloudImageSource source;
        source.catalogID = c.catalogID;
        source.sourceFileName = c.fileName;
        item.config.cloudImage = source;
        EXPECT_EQ(isOracleLinuxImage(item), c.oracle) << c.fileName << " " << c.name;
    }
}

}  // namespace
}  // namespace corvane::service
