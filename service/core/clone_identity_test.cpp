/*
 * Checks the identity and conflict edits on JSON documents written out in the tests, and the file
 * steps on temporary folders. The conflict cases form a table of documents, expected results and
 * exact warnings, so a changed sentence fails here too. The library they clash with is built in
 * memory through other(), without a scan of the disk. Expected documents are compared whole, which
 * shows that keys the code doesn't name come through unchanged.
 */
#include "service/core/clone_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

TEST(CloneIdentity, MACAddressesAreLocallyAdministeredUnicast) {
    const std::regex form("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
    // The bytes are random, and one address in four would have the right two bits by luck; 64 of
    // them make a wrong rule all but sure to show.
    for (int i = 0; i < 64; ++i) {
        const auto mac = randomMACAddress();
        ASSERT_TRUE(std::regex_match(mac, form)) << mac;
        const auto first = std::stoi(mac.substr(0, 2), nullptr, 16);
        // Of the two lowest bits, bit 1 must be set and bit 0 clear.
        EXPECT_EQ(first & 0x03, 0x02) << mac;
    }
}

TEST(CloneIdentity, ReidentifyGivesANewIdentityAndKeepsTheRest) {
    const std::string source = "AAAAAAAA-1111-4111-8111-111111111111";
    const std::string third = "BBBBBBBB-2222-4222-8222-222222222222";
    struct Case {
        const char* name;
        std::optional<std::string> newName;
        bool booted;
    };
    // The first case has a new name and a booted VM, the second has neither, so both sides of the
    // name rule and of the password rule are seen.
    for (const auto& c : std::vector<Case>{{"clone", "Copy of Web", true}, {"import", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        // The document's id is in lower case while the first base names it in capitals, which
        // tests the match without regard to case. The bases cover three kinds: the source, a third
        // VM and no owner.
        auto document = Json::parse(R"({
            "id": "aaaaaaaa-1111-4111-8111-111111111111", "name": "Web", "macAddress": "02:00:00:00:00:01",
            "createdAt": "2020-01-01T00:00:00.000Z", "installerPath": "/tmp/x.ipsw", "keep": [1, 2],
            "additionalNICs": [{"macAddress": "02:00:00:00:00:02", "mode": "nat"}, {"mode": "bridged"}],
            "bootDiskLayers": {"overlayFileName": "o.asif", "bases": [
                {"vmID": "AAAAAAAA-1111-4111-8111-111111111111", "fileName": "a"},
                {"vmID": "bbbbbbbb-2222-4222-8222-222222222222", "fileName": "b"}, {"fileName": "c"}]},
            "cloudInit": {"hostname": "web", "instanceID": "i-old", "username": "dev"},
            "macProvisioning": {"password": "secret", "username": "admin"}})");
        document["id"] = "aaaaaaaa-1111-4111-8111-111111111111";  // the source's id in lower case
        document["hasBootedOnce"] = c.booted;
        const auto id = reidentifyClonedConfig(document, c.newName);
        EXPECT_EQ(document["id"], id);
        EXPECT_TRUE(UUID::parse(id));
        // Parsing the id and writing it again gives the same text, so it is already in the form
        // UUID::string() writes.
        EXPECT_EQ(id, UUID::parse(id)->string());
        EXPECT_NE(id, source);
        EXPECT_EQ(document["name"], c.newName.value_or("Web"));
        // The host name follows a new name only; without one the guest keeps its own.
        EXPECT_EQ(document["cloudInit"]["hostname"], c.newName ? "copy-of-web" : "web");
        EXPECT_TRUE(std::regex_match(document["cloudInit"]["instanceID"].get<std::string>(),
                                     std::regex("i-[0-9a-f]{32}")));
        EXPECT_EQ(document["cloudInit"]["username"], "dev");
        EXPECT_NE(document["createdAt"], "2020-01-01T00:00:00.000Z");
        EXPECT_NE(document["macAddress"], "02:00:00:00:00:01");
        EXPECT_NE(document["additionalNICs"][0]["macAddress"], "02:00:00:00:00:02");
        // This card came without an address and must get one.
        EXPECT_TRUE(document["additionalNICs"][1].contains("macAddress"));
        // Two cards of one VM mustn't share an address, so each needs a draw of its own.
        EXPECT_NE(document["additionalNICs"][0]["macAddress"], document["additionalNICs"][1]["macAddress"]);
        EXPECT_FALSE(document.contains("installerPath"));
        // Only the vmID of the first base goes; its file name and the order of the bases stay.
        EXPECT_EQ(document["bootDiskLayers"]["bases"], Json::parse(R"([{"fileName":"a"},
            {"vmID":"bbbbbbbb-2222-4222-8222-222222222222","fileName":"b"},{"fileName":"c"}])"));
        EXPECT_EQ(document["macProvisioning"]["password"], c.booted ? "" : "secret");
        EXPECT_EQ(document["keep"], Json::parse("[1,2]"));
        (void)third;
    }
}

// Builds a library entry with a fresh id; `edit` sets just what a case is about, and the rest
// keeps its default.
LibraryItem other(std::function<void(VMConfig&)> edit) {
    LibraryItem item;
    item.config.id = UUID::random();
    edit(item.config);
    return item;
}

TEST(CloneIdentity, ConflictsWithOtherVMs) {
    PortForwardConfig tcp8080;
    tcp8080.hostPort = 8080;
    tcp8080.enabled = true;
    PortForwardConfig udp53 = tcp8080;
    udp53.hostPort = 53;
    udp53.proto = PortForwardConfig::PortProtocol::udp;
    // A forward that is off takes no port: this one, in the first VM, mustn't clash with the
    // document's 2222.
    PortForwardConfig off2222 = tcp8080;
    off2222.hostPort = 2222;
    off2222.enabled = false;
    // The same port switched on, but used only by the template below, which mustn't count either.
    PortForwardConfig tcp2222 = off2222;
    tcp2222.enabled = true;
    // readOnly isn't set here, and the image case relies on its default to mean that the VM writes
    // to the file.
    StorageImageAttachment written;
    written.path = "/data/shared.img";
    StorageImageAttachment readOnly;
    readOnly.path = "/data/ro.img";
    readOnly.readOnly = true;
    USBDeviceConfig key;
    key.vendorID = 1452;
    key.productID = 4102;
    key.serialNumber = "ABC123";
    // Without a serial number the key is "1:2:", which must match a document entry that has none
    // either.
    USBDeviceConfig noSerial;
    noSerial.vendorID = 1;
    noSerial.productID = 2;
    // Two VMs and a template: ports in the first, images and devices in the second, so clashes
    // have to be gathered over the whole library.
    const std::vector<LibraryItem> library = {
        other([&](VMConfig& c) { c.portForwards = {tcp8080, udp53, off2222}; }),
        other([&](VMConfig& c) {
            c.storageImages = {written, readOnly};
            c.usbPassthroughDevices = {key, noSerial};
        }),
        other([&](VMConfig& c) {
            c.isTemplate = true;
            c.portForwards = {tcp2222};
        }),
    };
    const LibraryScan scan = [&] { return std::optional(library); };
    struct Case {
        const char* name;
        const char* document;
        // Makes a difference only for start at login.
        bool sourceIsTemplate;
        const char* expected;
        std::vector<std::string> warnings;
    };
    // In the one-port case the udp forward on 8080 stays, as only tcp/8080 is taken. In the
    // two-port case "enabled":"yes" counts as on and becomes false, while the last forward,
    // already off, isn't named in the warning. In the image case only the first entry changes: the
    // other VM has ro.img read-only, and the third entry is read-only already.
    const std::vector<Case> cases = {
        {"template copy keeps everything", R"({"isTemplate":true,"autoStart":true,"portForwards":[{"hostPort":8080}]})",
         false, R"({"isTemplate":true,"autoStart":true,"portForwards":[{"hostPort":8080}]})", {}},
        {"copy of a VM loses start at login", R"({"autoStart":true})", false, R"({"autoStart":false})",
         {"Start at login is off for the copy."}},
        {"VM from a template keeps it", R"({"autoStart":true})", true, R"({"autoStart":true})", {}},
        {"one port", R"({"portForwards":[{"hostPort":8080,"proto":"tcp","enabled":true},{"hostPort":8080,"proto":"udp"}]})",
         false, R"({"portForwards":[{"hostPort":8080,"proto":"tcp","enabled":false},{"hostPort":8080,"proto":"udp"}]})",
         {"Turned off the port forward on host port 8080, which another VM uses; pick a free port in Settings → "
          "Network."}},
        {"two ports; disabled and template forwards don't count",
         R"({"portForwards":[{"hostPort":2222},{"hostPort":53,"proto":"udp","hostAddress":"0.0.0.0"},{"hostPort":8080,"enabled":"yes"},{"hostPort":8080,"enabled":false}]})",
         false,
         R"({"portForwards":[{"hostPort":2222},{"hostPort":53,"proto":"udp","hostAddress":"0.0.0.0","enabled":false},{"hostPort":8080,"enabled":false},{"hostPort":8080,"enabled":false}]})",
         {"Turned off the port forwards on host port 53, 8080, which another VM uses; pick a free port in Settings → "
          "Network."}},
        {"images", R"({"storageImages":[{"path":"/data/./shared.img","readOnly":false},{"path":"/data/ro.img","readOnly":false},{"path":"/data/shared.img","readOnly":true}]})",
         false,
         R"({"storageImages":[{"path":"/data/./shared.img","readOnly":true},{"path":"/data/ro.img","readOnly":false},{"path":"/data/shared.img","readOnly":true}]})",
         {"Attached shared.img read-only: another VM writes to it, and two writers corrupt a disk image."}},
        {"one USB device", R"({"usbPassthroughDevices":[{"vendorID":1452,"productID":4102,"serialNumber":"ABC123"},{"vendorID":1452,"productID":4102}]})",
         false, R"({"usbPassthroughDevices":[{"vendorID":1452,"productID":4102}]})",
         {"Dropped the USB device another VM captures at start."}},
        {"two USB devices", R"({"usbPassthroughDevices":[{"vendorID":1452,"productID":4102,"serialNumber":"ABC123"},{"vendorID":1,"productID":2}]})",
         false, R"({"usbPassthroughDevices":[]})", {"Dropped the USB devices another VM captures at start."}},
    };
    for (const auto& c : cases) {
        // Puts the case's name into a failure message, since all cases share these lines.
        SCOPED_TRACE(c.name);
        auto document = Json::parse(c.document);
        EXPECT_EQ(resolveCloneConflicts(document, c.sourceIsTemplate, scan), c.warnings);
        // Compares parsed values, so key order and spacing in the texts above don't matter.
        EXPECT_EQ(document, Json::parse(c.expected));
    }
    // A failed scan gives nullopt: the call goes on as if there were no other VM, and no warning
    // comes back.
    auto document = Json::parse(R"({"portForwards":[{"hostPort":8080}]})");
    EXPECT_TRUE(resolveCloneConflicts(document, false, [] { return std::optional<std::vector<LibraryItem>>(); }).empty());
}

TEST(CloneIdentity, CopyBundleSkipsStateAndRefusesAnExistingDestination) {
    testing::TempHome home;
    const auto source = home.supportDirectory() / "A.corvanevm";
    fs::create_directories(source / "snapshots" / "s1");
    fs::create_directories(source / ".secrets");
    fs::create_directories(source / "logs");
    // state.manifest.json stands beside the skipped state files to show that names are matched
    // whole, not by the "state." in front.
    for (const char* file : {"config.json", "state.vzsave", "state.screenshot.png", "state.config.json",
                             "state.manifest.json", "disk.img", ".hidden", "logs/runner.log", "machineId.bin"})
        std::ofstream(source / file) << file;
    // `copies` doesn't exist yet, so the copy has to make the parent folder too.
    const auto destination = home.supportDirectory() / "copies" / "B.corvanevm";
    copyBundleContents(source, destination);
    std::set<std::string> copied;
    // Goes into subfolders, to see that `logs` came with its content.
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        copied.insert(fs::relative(entry.path(), destination).string());
    // machineId.bin is copied like a disk; taking it out is left to removeIdentityFiles below.
    EXPECT_EQ(copied, (std::set<std::string>{"state.manifest.json", "disk.img", ".hidden", "logs", "logs/runner.log",
                                             "machineId.bin"}));
    // The destination is there from the first copy, so this one must throw; ADD_FAILURE reports
    // the case where it returns instead.
    try {
        copyBundleContents(source, destination);
        ADD_FAILURE() << "copied over an existing VM";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.localizedDescription(), "Destination VM already exists: B.corvanevm");
    }

    // Of the identity files only machineId.bin is there at this point, so this call also shows
    // that missing ones do no harm. The second call meets the others, among them a .secrets folder
    // with a file in it.
    removeIdentityFiles(destination);
    fs::create_directories(destination / ".secrets");
    std::ofstream(destination / ".secrets" / "token.txt") << "t";
    for (const char* file : {"seed.iso", "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub", "provisioning.json"})
        std::ofstream(destination / file) << file;
    removeIdentityFiles(destination);
    // The set still holds the names from the copy check and must be emptied first.
    copied.clear();
    for (const auto& entry : fs::directory_iterator(destination)) copied.insert(entry.path().filename().string());
    EXPECT_EQ(copied, (std::set<std::string>{"state.manifest.json", "disk.img", ".hidden", "logs"}));
}

TEST(CloneIdentity, SnapshotMemoryNotice) {
    // Makes an adoptForImport that touches no bundle and gives back fixed names, so the path "/b"
    // needn't exist.
    const auto adopt = [](std::vector<std::string> names) {
        return [names](const fs::path&, const Json&) { return names; };
    };
    const Json document = Json::object();
    // No names must give an empty list, not a warning with nothing in it.
    EXPECT_TRUE(discardSnapshotMemoryOnImport("/b", document, adopt({})).empty());
    EXPECT_EQ(discardSnapshotMemoryOnImport("/b", document, adopt({"Before update"})),
              std::vector<std::string>{"Discarded the saved memory of snapshot \"Before update\": it resumes only as "
                                       "the original VM. Reverting restores the disk."});
    // Several names share one warning: "snapshot" gains an s, and the rest of the sentence stays
    // the same.
    EXPECT_EQ(discardSnapshotMemoryOnImport("/b", document, adopt({"One", "Two"})),
              std::vector<std::string>{"Discarded the saved memory of snapshots \"One\", \"Two\": it resumes only as "
                                       "the original VM. Reverting restores the disk."});
}

}  // namespace
}  // namespace corvane::service
