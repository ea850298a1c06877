/*
 * Checks that a virtual machine's configuration record is read from JSON, normalised and written
 * back without loss. The tests start from two fixtures: a document with just the required keys,
 * which the decoding tests extend with the keys under study, and a fully populated record used for
 * encoding and round trips. Some tests call the decoder on a parsed document, while others go
 * through the text reader and writer, which adds parsing, the size limit and the layout to what is
 * checked. Several fields are derived while decoding, so the expected values are often not the
 * stored ones. The two key sets serve both the null handling test and the check of what is
 * written, and have to follow the record whenever a key is added or removed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/unicode.h"

namespace corvane {
namespace {

// The letters are upper case because the encoding test compares the written id with this text
// exactly, so it must already be in the form the writer produces.
constexpr const char* kID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// A configuration holding only the seven required keys.
Json minimalDocument() {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array of arrays. Tests that count or compare keys rely on nothing beyond the required
    // ones being here.
    return Json{{"id", kID},          {"name", "x"},         {"os", "linux"},
                {"cpuCount", 1},      {"memoryMB", 1024},    {"diskSizeGB", 8},
                {"macAddress", "aa:bb:cc:dd:ee:ff"}};
}

// Overlays the extra keys on the minimal document, replacing a key that is already there. A null
// in the extra keys is stored as null and does not remove the key, which matters because a
// required key that is null and one that is missing give different errors.
Json minimalWith(const Json& extra) {
    Json doc = minimalDocument();
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    return doc;
}

// Decodes an already parsed document, bypassing the text reader. The path starts out empty, so the
// paths in errors begin at the top-level key, as in "guestTools.attachInstallerOnBoot".
VMConfig decode(const Json& doc) { return VMConfig::fromJSON(doc, CodingPath{}); }

// Collects top-level names only. A set loses the order of the keys, so their order in the text
// needs a test of its own.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// The keys written for every record; the eight optional ones are added when
// they hold a value.
const std::set<std::string> kAlwaysWrittenKeys = {
    "id", "name", "os", "cpuCount", "memoryMB", "diskSizeGB", "macAddress", "additionalDisks",
    "storageImages", "additionalNICs", "nestedVirtualization", "secureBoot", "bootDiskBus",
    "diskFormat", "bootDiskCachingPolicy", "bootDiskSynchronizationPolicy", "displayWidth",
    "displayHeight", "displayPPI", "gpuAcceleration", "primaryNetworkMode", "bridgedNetworking",
    "memoryBallooning", "entropyDevice", "audioOutputDevice", "audioInputDevice",
    "independentAudioDevices", "trackpadDevice", "macKeyboard", "sharedFolders", "rosettaShare",
    "serialConsole", "virtioSocket", "dynamicResolution", "additionalDisplays", "headlessMode",
    "usbPassthroughDevices", "guestTools", "trustPolicy", "windowPolicy", "remoteAccess",
    "portForwards", "autoForwardPorts", "isTemplate", "autoStart", "notes", "createdAt",
    "hasBootedOnce"};
// A decoded minimal record has no value for these, so its output must lack them; the full record
// has to set every one of them for the complete key set to appear. No name may be in both sets, or
// the total of 48 + 8 = 56 keys would not add up.
const std::set<std::string> kOptionalKeys = {"installerPath", "bootDiskLayers",
                                             "bridgedInterface", "primaryNetworkID",
                                             "macProvisioning", "cloudInit", "cloudImage",
                                             "iconName"};

// The text must be a well-formed UUID, because the parse result is dereferenced without a check.
// Here it is given constants from the tests.
UUID uuid(const char* text) { return *UUID::parse(text); }

// A record in which every field differs from its default.
VMConfig fullRecord() {
    // The record must already be in the form decoding produces, because the round trip compares it
    // with what is read back. A derived field set to a value the decoder would not compute makes
    // that comparison fail even when the coding is right.
    VMConfig c;
    c.id = uuid(kID);
    c.name = "Dev Box";
    c.os = OSKind::macOS;
    c.cpuCount = 6;
    c.memoryMB = 16384;
    c.diskSizeGB = 128;
    c.macAddress = "6a:1f:03:9c:e2:41";
    c.installerPath = "/Users/me/Downloads/installer.iso";
    c.additionalDisks = {DiskAttachment{uuid("11111111-1111-4111-8111-111111111111"), "data.asif",
                                        20, true, DiskCachingPolicy::cached,
                                        DiskSynchronizationPolicy::fsync, DiskFormat::asif}};
    c.storageImages = {StorageImageAttachment{uuid("22222222-2222-4222-8222-222222222222"),
                                              "/tmp/tools.iso", true, StorageBus::usb}};
    c.additionalNICs = {NICConfig{uuid("33333333-3333-4333-8333-333333333333"),
                                  "6a:00:00:00:00:02", NICConfig::Mode::bridged, "en1",
                                  std::nullopt}};
    c.nestedVirtualization = true;
    c.secureBoot = true;
    c.bootDiskBus = "nvme";
    c.diskFormat = DiskFormat::asif;
    DiskLayerStack stack;
    // The fraction .25 is exact in binary, and 1700000000.25 fits easily in a double, so the time
    // can be compared for equality after a round trip without rounding.
    stack.bases = {DiskLayerRef{uuid("44444444-4444-4444-8444-444444444444"), "disk.asif",
                                LayerSeal{1024, 1700000000.25}}};
    stack.overlayFileName = "overlay-abcdef01.asif";
    stack.parentVMID = uuid("44444444-4444-4444-8444-444444444444");
    stack.overlayUntouched = true;
    c.bootDiskLayers = stack;
    c.bootDiskCachingPolicy = DiskCachingPolicy::uncached;
    c.bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::none;
    c.displayWidth = 2560;
    c.displayHeight = 1600;
    c.displayPPI = 220;
    c.gpuAcceleration = true;  // macOS and not headless
    c.primaryNetworkMode = NICConfig::Mode::vmnet;
    // Follows from the vmnet mode set above: the decoder sets this flag from the mode, and true
    // would come back as false.
    c.bridgedNetworking = false;
    c.bridgedInterface = "en0";
    c.primaryNetworkID = uuid("D3E7A11C-0DE5-4A7E-9C1D-000000000D01");
    c.memoryBallooning = true;
    c.entropyDevice = false;
    c.audioOutputDevice = true;
    c.audioInputDevice = true;
    // Decoding yields true here whatever the document says, so false would not survive the round
    // trip.
    c.independentAudioDevices = true;
    c.trackpadDevice = true;
    c.macKeyboard = true;
    c.macProvisioning = MacProvisioningConfig{"Jo Doe", "jo", "", true, true};
    CloudInitConfig cloud;
    cloud.instanceID = "i-0123456789abcdef0123456789abcdef";
    cloud.hostname = "dev-box";
    cloud.username = "jo";
    cloud.uid = 501;
    cloud.sshAuthorizedKeys = {"ssh-ed25519 AAAA jo@host"};
    cloud.installGuestAgent = true;
    cloud.containerRuntime = ContainerRuntime::docker;
    c.cloudInit = cloud;
    CloudImageSource source;
    source.digest = std::string(64, 'a');
    source.sourceFileName = "noble.img";
    source.virtualSize = 1 << 30;
    c.cloudImage = source;
    c.sharedFolders = {SharedFolder{uuid("55555555-5555-4555-8555-555555555555"), "home",
                                    "/Users/me", true, "/mnt/home"}};
    c.rosettaShare = true;
    c.serialConsole = true;
    c.virtioSocket = false;
    c.dynamicResolution = true;
    c.additionalDisplays = {DisplayConfig{uuid("66666666-6666-4666-8666-666666666666"), 1280, 800,
                                          110}};
    // Has to stay false while gpuAcceleration is true, since a headless record decodes with
    // acceleration off.
    c.headlessMode = false;
    c.usbPassthroughDevices = {USBDeviceConfig{uuid("77777777-7777-4777-8777-777777777777"),
                                               0x05ac, 0x1234, "SN1", "Stick"}};
    c.guestTools = GuestToolsConfig{false, false, false, GuestTransportKind::vsock};
    c.trustPolicy = VMTrustPolicy{false, false, false, false, ClipboardSharing::toGuest};
    c.windowPolicy = VMWindowPolicy{VMWindowPolicy::CloseAction::ask, false, false,
                                    VMWindowPolicy::ReleaseShortcut::controlOption};
    c.remoteAccess = RemoteAccessConfig{false, true, "0.0.0.0", 5900};
    PortForwardConfig forward;
    forward.id = uuid("88888888-8888-4888-8888-888888888888");
    forward.name = "ssh";
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = 2222;
    forward.guestPort = 22;
    forward.enabled = true;
    forward.source = PortForwardConfig::Source::automatic;
    forward.proto = PortForwardConfig::PortProtocol::udp;
    c.portForwards = {forward};
    c.autoForwardPorts = true;
    c.isTemplate = true;
    c.autoStart = true;
    c.iconName = "penguin";
    // Holds a letter outside ASCII and a slash, two things a JSON writer may escape; whichever way
    // they are written, reading must restore the same text.
    c.notes = "café / notes";
    c.createdAt = Date::fromMillisecondsSince1970(1700000000123);
    // An absent key reads as true, so only a written false shows that the key is really stored.
    c.hasBootedOnce = false;
    return c;
}

// ----- Defaults ----------------------------------------------------------------

TEST(VMConfigDecoding, RequiredKeysOnlyGiveEveryDefault) {
    // With no createdAt in the document the decoder uses the current time, which can't be
    // predicted. Taking the clock on both sides of the call gives a range the value must fall in.
    const Date before = Date::now();
    const VMConfig c = decode(minimalDocument());
    const Date after = Date::now();

    EXPECT_EQ(c.id, uuid(kID));
    EXPECT_EQ(c.name, "x");
    EXPECT_EQ(c.os, OSKind::linux);
    EXPECT_EQ(c.cpuCount, 1);
    EXPECT_EQ(c.memoryMB, 1024u);
    EXPECT_EQ(c.diskSizeGB, 8u);
    EXPECT_EQ(c.macAddress, "aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(c.installerPath);
    EXPECT_TRUE(c.additionalDisks.empty());
    EXPECT_TRUE(c.storageImages.empty());
    EXPECT_TRUE(c.additionalNICs.empty());
    EXPECT_FALSE(c.nestedVirtualization);
    EXPECT_FALSE(c.secureBoot);
    EXPECT_EQ(c.bootDiskBus, "virtio");
    EXPECT_EQ(c.diskFormat, DiskFormat::raw);
    EXPECT_FALSE(c.bootDiskLayers);
    EXPECT_EQ(c.bootDiskCachingPolicy, DiskCachingPolicy::automatic);
    EXPECT_EQ(c.bootDiskSynchronizationPolicy, DiskSynchronizationPolicy::full);
    EXPECT_EQ(c.displayWidth, 1920);
    EXPECT_EQ(c.displayHeight, 1200);
    EXPECT_EQ(c.displayPPI, 80);
    EXPECT_FALSE(c.gpuAcceleration);
    EXPECT_EQ(c.primaryNetworkMode, NICConfig::Mode::nat);
    EXPECT_FALSE(c.bridgedNetworking);
    EXPECT_FALSE(c.bridgedInterface);
    EXPECT_FALSE(c.primaryNetworkID);
    EXPECT_FALSE(c.memoryBallooning);
    EXPECT_TRUE(c.entropyDevice);
    EXPECT_FALSE(c.audioOutputDevice);
    EXPECT_FALSE(c.audioInputDevice);  // true AND false
    // This is true although the key is absent. An absent flag means that input follows output, and
    // the decoder applies that rule once, giving input = true AND output = false above; it then
    // marks the devices as independent so that the rule is not applied again to the saved record.
    EXPECT_TRUE(c.independentAudioDevices);
    EXPECT_FALSE(c.trackpadDevice);
    EXPECT_FALSE(c.macKeyboard);
    EXPECT_FALSE(c.macProvisioning);
    EXPECT_FALSE(c.cloudInit);
    EXPECT_FALSE(c.cloudImage);
    EXPECT_TRUE(c.sharedFolders.empty());
    EXPECT_FALSE(c.rosettaShare);
    EXPECT_FALSE(c.serialConsole);
    EXPECT_TRUE(c.virtioSocket);
    EXPECT_FALSE(c.dynamicResolution);
    EXPECT_TRUE(c.additionalDisplays.empty());
    EXPECT_FALSE(c.headlessMode);
    EXPECT_TRUE(c.usbPassthroughDevices.empty());
    EXPECT_TRUE(c.guestTools.enabled);
    EXPECT_TRUE(c.guestTools.attachInstallerOnBoot);
    EXPECT_TRUE(c.guestTools.allowRuntimeUSBAttach);
    EXPECT_EQ(c.guestTools.preferredTransport, GuestTransportKind::automatic);
    EXPECT_TRUE(c.trustPolicy.clipboardSyncEnabledByDefault);
    EXPECT_TRUE(c.trustPolicy.requireApprovalForGuestFiles);
    EXPECT_TRUE(c.trustPolicy.requireApprovalForGuestURLs);
    EXPECT_TRUE(c.trustPolicy.requireApprovalForAutoPortForwarding);
    EXPECT_FALSE(c.trustPolicy.clipboardSharing);
    EXPECT_EQ(c.windowPolicy.closeAction, VMWindowPolicy::CloseAction::hide);
    EXPECT_TRUE(c.windowPolicy.openInSeparateWindowByDefault);
    EXPECT_TRUE(c.windowPolicy.captureSystemKeys);
    EXPECT_EQ(c.windowPolicy.releaseInputShortcut, VMWindowPolicy::ReleaseShortcut::controlCommand);
    EXPECT_TRUE(c.remoteAccess.reserved);
    EXPECT_FALSE(c.remoteAccess.noVNCWebSocketEnabled);
    EXPECT_EQ(c.remoteAccess.bindAddress, "127.0.0.1");
    EXPECT_FALSE(c.remoteAccess.port);
    EXPECT_TRUE(c.portForwards.empty());
    EXPECT_FALSE(c.autoForwardPorts);
    EXPECT_FALSE(c.isTemplate);
    EXPECT_FALSE(c.autoStart);
    EXPECT_FALSE(c.iconName);
    EXPECT_EQ(c.notes, "");
    EXPECT_GE(c.createdAt, before);
    EXPECT_LE(c.createdAt, after);
    EXPECT_TRUE(c.hasBootedOnce);

    // A default-constructed record is the same apart from the creation time.
    VMConfig expected;
    // The os is deliberately not assigned, so the final equality also needs a new record to start
    // as linux. Comparing whole records catches a default that differs between the struct and the
    // decoder even if the list of checks above has no line for that field.
    expected.id = c.id;
    expected.name = "x";
    expected.cpuCount = 1;
    expected.memoryMB = 1024;
    expected.diskSizeGB = 8;
    expected.macAddress = "aa:bb:cc:dd:ee:ff";
    expected.createdAt = c.createdAt;
    EXPECT_EQ(c, expected);
}

// Fills every key that may be absent with null and expects the same record as from the minimal
// document. Required keys keep their values, since null is an error for them. The legacy
// audioDevice key is added by hand because it is in neither key set.
TEST(VMConfigDecoding, NullReadsAsAbsentForDefaultedKeys) {
    Json doc = minimalDocument();
    for (const auto& key : kAlwaysWrittenKeys)
        if (!doc.contains(key)) doc[key] = nullptr;
    for (const auto& key : kOptionalKeys) doc[key] = nullptr;
    doc["audioDevice"] = nullptr;
    VMConfig c = decode(doc);
    VMConfig fromMinimal = decode(minimalDocument());
    // The two decodes happen at different moments and each takes its own time, so the times are
    // made equal before the records are compared.
    c.createdAt = fromMinimal.createdAt;
    EXPECT_EQ(c, fromMinimal);
    EXPECT_EQ(c.bootDiskBus, "virtio");
}

// ----- Encoding ----------------------------------------------------------------

TEST(VMConfigEncoding, WritesExactlyTheListedKeys) {
    const Json minimal = decode(minimalDocument()).toJSON();
    EXPECT_EQ(keysOf(minimal), kAlwaysWrittenKeys);
    // The literal count backs up the set comparison: a name listed twice would vanish in the set,
    // and a key dropped from both the list and the writer would otherwise go unnoticed.
    EXPECT_EQ(minimal.size(), 48u);
    // Empty lists and notes are written, not left out.
    EXPECT_EQ(minimal["additionalDisks"], Json::array());
    EXPECT_EQ(minimal["notes"], "");
    EXPECT_EQ(minimal["primaryNetworkMode"], "nat");

    std::set<std::string> all = kAlwaysWrittenKeys;
    all.insert(kOptionalKeys.begin(), kOptionalKeys.end());
    const Json full = fullRecord().toJSON();
    EXPECT_EQ(keysOf(full), all);
    EXPECT_EQ(full.size(), 56u);
    EXPECT_EQ(full["id"], kID);
    // 1700000000123 milliseconds since 1970 is this moment in UTC, with the last 123 written as
    // the fraction. Losing the milliseconds here would also break equality after a round trip.
    EXPECT_EQ(full["createdAt"], "2023-11-14T22:13:20.123Z");
}

TEST(VMConfigEncoding, DocumentIsPrettyWithSortedKeys) {
    const std::string text = writeVMConfigJSON(decode(minimalDocument()));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It fixes the two-space indent, the spaces around the colon, an empty list kept on one
    // line and the first key in the order.
    ASSERT_EQ(text.rfind("{\n  \"additionalDisks\" : []", 0), 0u) << text;
    // Top-level keys appear in byte order.
    std::vector<std::string> order;
    // A line break, exactly two spaces and a quote mark a top-level key. Keys of nested records
    // are indented further, so the character after two spaces is another space and they do not
    // match; line breaks inside strings are escaped in JSON.
    const std::string marker = "\n  \"";
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) {
        const auto start = pos + marker.size();
        order.push_back(text.substr(start, text.find('"', start) - start));
    }
    // Shows that the scan found every top-level key. Without it, a change of indent would leave
    // the list empty, and an empty list counts as sorted.
    EXPECT_EQ(order.size(), 48u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_NE(text.find("\"bootDiskBus\" : \"virtio\""), std::string::npos);
}

TEST(VMConfigEncoding, EveryFieldSurvivesADocumentRoundTrip) {
    const VMConfig original = fullRecord();
    const VMConfig back = readVMConfigJSON(writeVMConfigJSON(original));
    EXPECT_EQ(back, original);
    // Equal records must have equal hashes for hashed containers to find them, so the hash may not
    // depend on anything that the equality ignores.
    EXPECT_EQ(std::hash<VMConfig>{}(back), std::hash<VMConfig>{}(original));
    // And the text is stable once normalised.
    EXPECT_EQ(writeVMConfigJSON(back), writeVMConfigJSON(original));
}

TEST(VMConfigEquality, RecordsDifferingOnlyInNotesAreUnequal) {
    VMConfig a = fullRecord();
    VMConfig b = a;
    // The id stays the same, so an equality that looked only at identity would fail here. The
    // round-trip tests depend on equality seeing every field.
    b.notes = "other";
    EXPECT_NE(a, b);
}

// ----- Legacy and lenient keys -------------------------------------------------

TEST(VMConfigDecoding, LegacyAudioKeyIsReadAndNeverWritten) {
    const VMConfig c = decode(minimalWith({{"audioDevice", true}}));
    EXPECT_TRUE(c.audioOutputDevice);
    EXPECT_TRUE(c.audioInputDevice);
    const Json written = c.toJSON();
    EXPECT_FALSE(written.contains("audioDevice"));
    EXPECT_EQ(written["audioOutputDevice"], true);
    EXPECT_EQ(written["independentAudioDevices"], true);
}

// Output is audioOutputDevice if it is present and not null, otherwise audioDevice, otherwise
// false. Input is audioInputDevice, or true when absent, and is kept only if the devices are
// independent or output is on. So output false with input true gives no input, unless
// independentAudioDevices is true.
TEST(VMConfigDecoding, AudioRules) {
    struct Case {
        Json keys;
        bool output, input;
    };
    const std::vector<Case> cases = {
        {{{"audioDevice", true}}, true, true},
        {{{"audioOutputDevice", false}, {"audioDevice", true}}, false, false},
        {{{"audioOutputDevice", nullptr}, {"audioDevice", true}}, true, true},
        {{{"audioOutputDevice", false}, {"audioInputDevice", true}}, false, false},
        {{{"audioOutputDevice", false},
          {"audioInputDevice", true},
          {"independentAudioDevices", true}},
         false,
         true},
        {{{"audioOutputDevice", false},
          {"audioInputDevice", true},
          {"independentAudioDevices", false}},
         false,
         false},
        {{{"audioOutputDevice", true}}, true, true},
        {{{"audioOutputDevice", true}, {"audioInputDevice", false}}, true, false},
        // A present output flag makes the legacy key unread, even a bad one.
        {{{"audioOutputDevice", true}, {"audioDevice", "yes"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        const VMConfig config = decode(minimalWith(c.keys));
        EXPECT_EQ(config.audioOutputDevice, c.output);
        EXPECT_EQ(config.audioInputDevice, c.input);
        EXPECT_TRUE(config.independentAudioDevices);
    }
}

// The mode text is matched without regard to case, "logical" is another name for vmnet, and
// unknown or empty text means nat. The old bridgedNetworking flag chooses the mode only when the
// mode is absent or null: "shared" with the flag true gives nat, not bridged. The flag in the
// record is then set from the mode, so the two can't disagree.
TEST(VMConfigDecoding, PrimaryNetworkModeIsLenientAndDecidesTheBridgeFlag) {
    struct Case {
        Json keys;
        NICConfig::Mode mode;
        bool bridged;
    };
    using M = NICConfig::Mode;
    const std::vector<Case> cases = {
        {{{"primaryNetworkMode", "Bridged"}, {"bridgedNetworking", false}}, M::bridged, true},
        {{{"primaryNetworkMode", "BRIDGED"}}, M::bridged, true},
        {{{"primaryNetworkMode", "LOGICAL"}}, M::vmnet, false},
        {{{"primaryNetworkMode", "vmnet"}, {"bridgedNetworking", true}}, M::vmnet, false},
        {{{"primaryNetworkMode", "shared"}, {"bridgedNetworking", true}}, M::nat, false},
        {{{"primaryNetworkMode", ""}}, M::nat, false},
        {{{"primaryNetworkMode", "nat"}}, M::nat, false},
        {{{"bridgedNetworking", true}}, M::bridged, true},
        {{{"primaryNetworkMode", nullptr}, {"bridgedNetworking", true}}, M::bridged, true},
        {{{"primaryNetworkMode", nullptr}, {"bridgedNetworking", nullptr}}, M::nat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        const VMConfig config = decode(minimalWith(c.keys));
        EXPECT_EQ(config.primaryNetworkMode, c.mode);
        EXPECT_EQ(config.bridgedNetworking, c.bridged);
    }
    // The interface and network are kept whatever the mode.
    const VMConfig kept = decode(minimalWith(
        {{"primaryNetworkMode", "nat"}, {"bridgedInterface", "en0"}, {"primaryNetworkID", kID}}));
    // Switching to nat does not discard the bridge interface or the network id, so a later switch
    // back finds them again.
    EXPECT_EQ(kept.bridgedInterface, "en0");
    EXPECT_EQ(kept.primaryNetworkID, uuid(kID));
    // Written back as the lower-case raw text.
    EXPECT_EQ(decode(minimalWith({{"primaryNetworkMode", "Logical"}})).toJSON()["primaryNetworkMode"],
              "vmnet");
}

// The result is true exactly when the os is macOS and the machine is not headless. The stored
// value has no influence: true on linux gives false, and false on macOS gives true. It must still
// be a boolean or null, as a text there is an error.
TEST(VMConfigDecoding, GraphicsAccelerationIsDerived) {
    struct Case {
        Json keys;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {{{"gpuAcceleration", true}}, false},
        {{{"os", "macOS"}, {"gpuAcceleration", false}}, true},
        {{{"os", "macOS"}}, true},
        {{{"os", "macOS"}, {"gpuAcceleration", true}, {"headlessMode", true}}, false},
        {{{"os", "macOS"}, {"headlessMode", nullptr}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        EXPECT_EQ(decode(minimalWith(c.keys)).gpuAcceleration, c.gpu);
    }
}

// ----- Notes -------------------------------------------------------------------

TEST(VMConfigDecoding, NotesAreCutToUserPerceivedCharacters) {
    const std::string thumbsUp = "\U0001F44D\U0001F3FD";  // emoji with a skin-tone modifier
    // Seven code points and 25 bytes in UTF-8, yet one character to the user. Cutting by bytes or
    // code points would split it into separate people or leave a joiner at the end.
    const std::string family =
        "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // joined by ZWJ
    const std::string accented = "e\u0301";                            // combining acute
    // Regional indicators form flags in pairs counted from the left. In a long run of them the cut
    // has to fall after an even number, or the last flag would be half a pair.
    const std::string flag = "\U0001F1EB\U0001F1F7";                   // regional indicators

    struct Case {
        std::string notes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::string(300, 'a'), std::string(256, 'a')},
        {std::string(256, 'a'), std::string(256, 'a')},
        {"", ""},
        // 255 letters, then one cluster of two code points, then more: the
        // cluster is kept whole and the rest goes.
        {std::string(255, 'a') + accented + "bcd", std::string(255, 'a') + accented},
        {std::string(255, 'a') + family + "b", std::string(255, 'a') + family},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes.size());
        EXPECT_EQ(decode(minimalWith({{"notes", c.notes}})).notes, c.expected);
    }

    for (const std::string& cluster : {thumbsUp, family, accented, flag}) {
        std::string notes;
        for (int i = 0; i < 300; ++i) notes += cluster;
        const VMConfig c = decode(minimalWith({{"notes", notes}}));
        EXPECT_EQ(platform::graphemeCount(c.notes), 256u);
        // The count alone is not enough, because a truncated last cluster still counts as one
        // character. The byte size shows that it is whole: for the family, 256 * 25 = 6400 bytes
        // remain of 7500.
        EXPECT_EQ(c.notes.size(), 256 * cluster.size());
    }

    // Long notes written by this program read back unchanged.
    VMConfig record = decode(minimalWith({{"notes", std::string(1000, 'z')}}));
    // The limit is applied on decoding, so the record already holds 256 letters before it is
    // written, and the second read has nothing left to cut.
    EXPECT_EQ(readVMConfigJSON(writeVMConfigJSON(record)).notes, std::string(256, 'z'));
}

// ----- Creation time -----------------------------------------------------------

// A bad creation time never fails the decode: it becomes the time of
// decoding. A number of seconds counts as bad too when its date can't be
// written back as a text that reads again (a year beyond four digits or
// before year 0): kept, it would turn the next save of the configuration
// into a file whose creation time no reader takes, so it is treated as
// absent rather than carried along.
TEST(VMConfigDecoding, CreationTimeFallsBackInsteadOfFailing) {
    // This is 2001-01-01T00:00:00Z, the moment from which a numeric createdAt counts its seconds.
    // Texts carry their own date and do not use it.
    const Date reference = Date::fromMillisecondsSince1970(978307200000);
    struct Case {
        Json value;
        std::optional<Date> expected;  // none: the time of decoding
    };
    // For example, 12.5 becomes 2001-01-01T00:00:12.500Z. 1e12 seconds is about 31,700 years and
    // lands beyond year 9999, while -1e11 goes back more than 3,000 years, to before year 0.
    // Midnight at the start of year 0 with offset +01:00 is 23:00 UTC on the day before, so it is
    // out of range too, while the same text with Z is the earliest date shown to be kept.
    const std::vector<Case> cases = {
        {0, reference},
        {0.0, reference},
        {12.5, reference.addingSeconds(12.5)},
        {-86400, reference.addingSeconds(-86400)},
        {"2024-05-06T07:08:09.123Z", Date::fromMillisecondsSince1970(1714979289123)},
        {"2024-05-06T07:08:09Z", Date::fromMillisecondsSince1970(1714979289000)},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {true, std::nullopt},
        {Json::object(), std::nullopt},
        {Json::array({1, 2}), std::nullopt},
        {1e300, std::nullopt},
        // Dates whose text would not read back (years beyond four digits or
        // before year 0) are not kept, so a rewritten file stays stable.
        {1e12, std::nullopt},
        {-1e11, std::nullopt},
        {"0000-01-01T00:00:00+01:00", std::nullopt},
        {"0000-01-01T00:00:00Z", Date::fromMillisecondsSince1970(-62167219200000)},
        {"9999-12-31T23:59:59.999Z", Date::fromMillisecondsSince1970(253402300799999)},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const Date before = Date::now();
        const VMConfig config = decode(minimalWith({{"createdAt", c.value}}));
        const Date after = Date::now();
        if (c.expected) {
            EXPECT_EQ(config.createdAt, *c.expected);
            // A date that is kept must also come back from the text exactly, which is the reason
            // for the limits on the year.
            EXPECT_EQ(readVMConfigJSON(writeVMConfigJSON(config)).createdAt, *c.expected);
        } else {
            EXPECT_GE(config.createdAt, before);
            EXPECT_LE(config.createdAt, after);
        }
    }
}

// ----- Errors ------------------------------------------------------------------

TEST(VMConfigDecoding, BadKeysFailWithAnErrorNamingTheKey) {
    using K = DecodingError::Kind;
    struct Case {
        std::string description;
        Json doc;
        K kind;
        std::string path;
    };
    // Removes the key altogether, which for a required key is reported as keyNotFound; setting it
    // to null gives valueNotFound instead.
    auto without = [](const char* key) {
        Json doc = minimalDocument();
        doc.erase(key);
        return doc;
    };
    // The kinds split by cause: typeMismatch is for the wrong JSON type, such as "1" for cpuCount,
    // and dataCorrupted is for the right type with a value that can't be used, such as 1.5 for
    // memoryMB. The paths name nested keys with dots and list elements with an index from 0. The
    // last two cases fix the reading order, so moving a field in the decoder can change which
    // error is reported.
    const std::vector<Case> cases = {
        {"missing id", without("id"), K::keyNotFound, "id"},
        {"missing macAddress", without("macAddress"), K::keyNotFound, "macAddress"},
        {"null name", minimalWith({{"name", nullptr}}), K::valueNotFound, "name"},
        {"text cpu count", minimalWith({{"cpuCount", "1"}}), K::typeMismatch, "cpuCount"},
        {"fractional memory", minimalWith({{"memoryMB", 1.5}}), K::dataCorrupted, "memoryMB"},
        {"negative disk size", minimalWith({{"diskSizeGB", -1}}), K::dataCorrupted, "diskSizeGB"},
        {"os in another case", minimalWith({{"os", "Linux"}}), K::dataCorrupted, "os"},
        {"id not a UUID", minimalWith({{"id", "abc"}}), K::dataCorrupted, "id"},
        {"text gpu flag", minimalWith({{"gpuAcceleration", "yes"}}), K::typeMismatch,
         "gpuAcceleration"},
        {"numeric bridge flag", minimalWith({{"bridgedNetworking", 1}}), K::typeMismatch,
         "bridgedNetworking"},
        {"numeric network mode", minimalWith({{"primaryNetworkMode", 3}}), K::typeMismatch,
         "primaryNetworkMode"},
        {"bad legacy audio key", minimalWith({{"audioDevice", "yes"}}), K::typeMismatch,
         "audioDevice"},
        {"text notes", minimalWith({{"notes", 5}}), K::typeMismatch, "notes"},
        {"unknown disk format", minimalWith({{"diskFormat", "qcow2"}}), K::dataCorrupted,
         "diskFormat"},
        {"list that is an object", minimalWith({{"sharedFolders", Json::object()}}),
         K::typeMismatch, "sharedFolders"},
        {"bad network id", minimalWith({{"primaryNetworkID", "nope"}}), K::dataCorrupted,
         "primaryNetworkID"},
        {"incomplete nested record", minimalWith({{"guestTools", {{"enabled", true}}}}),
         K::keyNotFound, "guestTools.attachInstallerOnBoot"},
        {"bad list element",
         minimalWith({{"additionalNICs", Json::array({{{"id", kID}}})}}), K::keyNotFound,
         "additionalNICs[0].macAddress"},
        // The first failing key in reading order is reported.
        {"two bad keys", minimalWith({{"name", 1}, {"cpuCount", "x"}}), K::typeMismatch, "name"},
        {"bridge flag read before mode",
         minimalWith({{"primaryNetworkMode", 1}, {"bridgedNetworking", "x"}}), K::typeMismatch,
         "bridgedNetworking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            decode(c.doc);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.path().text(), c.path) << error.what();
            // Takes the part after the last dot or bracket, so "additionalNICs[0].macAddress"
            // gives "macAddress". For a plain key nothing is found, and npos + 1 wraps round to 0,
            // which keeps the whole path.
            const std::string leaf = c.path.substr(c.path.find_last_of(".]") + 1);
            EXPECT_NE(std::string(error.what()).find(leaf), std::string::npos) << error.what();
        }
    }
}

TEST(VMConfigDocument, BadBytesGiveAClearErrorAndNeverCrash) {
    const std::string good = writeVMConfigJSON(fullRecord());
    // Every truncation of a real document fails cleanly.
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_THROW(readVMConfigJSON(std::string_view(good).substr(0, length)), DecodingError)
            << length;
    }

    // Some of these documents also lack required keys, so the point is not which error comes but
    // that it is a DecodingError; another exception type would escape the catch below and fail the
    // test. 1e400 is above the largest double, about 1.8e308. The 100000 nested brackets would
    // exhaust the stack of a parser that recursed into each one without a limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "config"},
        {"array", "[]"},
        {"string", "\"x\""},
        {"null", "null"},
        {"trailing garbage", good + "}"},
        {"invalid UTF-8", "{\"name\":\"\xff\"}"},
        {"number too large for a double", "{\"cpuCount\":1e400}"},
        {"huge exponent in a nested record",
         "{\"bootDiskLayers\":{\"bases\":[{\"fileName\":\"a\",\"seal\":{\"bytes\":1,"
         "\"modified\":-1e999}}]}}"},
        {"deep nesting", "{\"notes\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& [description, bytes] : cases) {
        SCOPED_TRACE(description);
        try {
            readVMConfigJSON(bytes);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
}

TEST(VMConfigDocument, HugeDocumentsAreRefusedOrCut) {
    // Past the reader's size limit the bytes are refused before parsing.
    std::string huge = "{\"notes\":\"";
    // The filler alone reaches the limit, and the 12 bytes of JSON around it push the document
    // past it.
    huge.append(kMaxJSONDocumentBytes, 'a');
    huge += "\"}";
    try {
        readVMConfigJSON(huge);
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        // Other faults share the dataCorrupted kind, so the message is checked to show that it was
        // the size that caused the refusal.
        EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos);
    }
    huge.clear();
    // Clearing a string keeps its buffer, so this asks for the memory back before the next large
    // document is built.
    huge.shrink_to_fit();

    // Below it, a large but valid document reads, its notes cut.
    Json doc = minimalWith({{"notes", std::string(1u << 20, 'n')}});
    doc["additionalDisplays"] = Json::array();
    // All the displays share one id and the first has a width of 0. The final count of 10000 shows
    // that decoding neither rejects nor merges such entries.
    for (int i = 0; i < 10000; ++i)
        doc["additionalDisplays"].push_back(
            {{"id", kID}, {"widthInPixels", i}, {"heightInPixels", 1}, {"pixelsPerInch", 1}});
    // The notes alone take 1 MiB here, so the reader's size limit has to stay above this document,
    // displays included, for the test to hold.
    const VMConfig c = readVMConfigJSON(writeJSON(doc));
    EXPECT_EQ(c.notes.size(), 256u);
    EXPECT_EQ(c.additionalDisplays.size(), 10000u);
}

TEST(OSKindCoding, RawTextsAndCases) {
    EXPECT_EQ(toJSON(OSKind::linux), "linux");
    EXPECT_EQ(toJSON(OSKind::macOS), "macOS");
    EXPECT_EQ(enumFromName<OSKind>("macOS"), OSKind::macOS);
    // The os name must match in case, unlike the network mode, so "macos" gives no value instead
    // of being corrected.
    EXPECT_FALSE(enumFromName<OSKind>("macos"));
    EXPECT_EQ(allOSKinds, (std::array<OSKind, 2>{OSKind::linux, OSKind::macOS}));
}

}  // namespace
}  // namespace corvane
