/*
 * Checks the classification by editing a copy of a fixed base configuration and comparing the
 * whole impact, not just the label of interest. Most tests are tables of cases: runCases copies
 * the base, applies the change to the copy, classifies the pair and hands the result to
 * expectImpact. The clipboard test has its own loop because its rows must prepare the old side
 * too. The last tests turn to the JSON form of the impact record: its keys, its round trip and the
 * errors for broken documents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "models/config/config_classification.h"

namespace corvane {
namespace {

using Labels = std::vector<std::string>;
using Change = std::function<void(VMConfig&)>;

// The parse result is dereferenced without a check, so callers must pass well-formed UUID text.
UUID uuid(const char* text) { return *UUID::parse(text); }

// The common starting point of the cases. It has two port forwards and two shared folders, so that
// a case can edit or swap existing entries. A case must choose a value that differs from the one
// here: setting cpuCount to 2 would change nothing, and the expected label would be missing.
VMConfig baseConfig() {
    VMConfig c;
    c.id = uuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    c.name = "Dev Box";
    c.cpuCount = 2;
    c.memoryMB = 4096;
    c.diskSizeGB = 64;
    c.macAddress = "6a:1f:03:9c:e2:41";
    // The optional needs a value before the next line can write through it. The cases that clear
    // cloud-init or edit its host name also rely on it being present.
    c.cloudInit = CloudInitConfig{};
    c.cloudInit->hostname = "dev-box";
    c.portForwards = {
        PortForwardConfig{uuid("11111111-1111-4111-8111-111111111111"), std::nullopt, "127.0.0.1",
                          2222, 22, true, PortForwardConfig::Source::manual, std::nullopt},
        PortForwardConfig{uuid("22222222-2222-4222-8222-222222222222"), std::nullopt, "127.0.0.1",
                          8080, 80, true, PortForwardConfig::Source::manual, std::nullopt}};
    c.sharedFolders = {
        SharedFolder{uuid("33333333-3333-4333-8333-333333333333"), "a", "/a", false, std::nullopt},
        SharedFolder{uuid("44444444-4444-4444-8444-444444444444"), "b", "/b", true, std::nullopt}};
    return c;
}

// Expected labels per list. They must be written in byte order, because expectImpact compares the
// vectors element by element. The mode and the saved-state flag are not listed, since they follow
// from these lists.
struct Expected {
    Labels live, restart, saved;
};

void expectImpact(const ConfigMutationImpact& impact, const Expected& e) {
    EXPECT_EQ(impact.liveAppliedFields, e.live);
    EXPECT_EQ(impact.restartRequiredFields, e.restart);
    EXPECT_EQ(impact.savedStateFields, e.saved);
    // The expected mode comes from the expected list, not from the returned one, so an error in
    // the returned list cannot make a wrong mode look right. One label in e.restart demands
    // restartRequired, whatever e.live holds.
    EXPECT_EQ(impact.applyMode, e.restart.empty() ? ConfigMutationApplyMode::live
                                                  : ConfigMutationApplyMode::restartRequired);
    EXPECT_EQ(impact.invalidatesSavedState, !e.saved.empty());
}

// change edits the updated configuration in place. That copy starts out equal to the old one, so
// the expected labels describe exactly the edits made.
struct Case {
    std::string description;
    Change change;
    Expected expected;
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Attaches the description to failures raised in this round. Without it, a mismatch inside
        // expectImpact would not tell which row caused it.
        SCOPED_TRACE(c.description);
        const VMConfig old = baseConfig();
        VMConfig updated = old;
        c.change(updated);
        expectImpact(ConfigMutationImpact::classify(old, updated), c.expected);
    }
}

const Labels none;
Labels one(const char* label) { return {label}; }

TEST(ConfigClassification, EqualConfigurationsChangeNothing) {
    const VMConfig c = baseConfig();
    const ConfigMutationImpact impact = ConfigMutationImpact::classify(c, c);
    // No change yields a default-constructed impact: mode live, saved state kept, three empty
    // lists. The live mode therefore also covers the case where there is nothing to apply.
    EXPECT_EQ(impact, ConfigMutationImpact{});
    expectImpact(impact, {none, none, none});
}

// One row per check: the field it watches, its label and where it lands.
TEST(ConfigClassification, EachSettingHasItsLabelAndClasses) {
    // These three helpers cover the class combinations used in the table. Each expects exactly one
    // label per filled list, so a row also fails if its edit sets off a second check.
    const auto liveOnly = [](const char* l) { return Expected{one(l), none, none}; };
    const auto restartOnly = [](const char* l) { return Expected{none, one(l), none}; };
    const auto restartAndSaved = [](const char* l) { return Expected{none, one(l), one(l)}; };
    const std::vector<Case> cases = {
        {"name", [](VMConfig& c) { c.name = "Other"; }, liveOnly("Name")},
        {"notes", [](VMConfig& c) { c.notes = "n"; }, liveOnly("Notes")},
        {"window policy",
         [](VMConfig& c) { c.windowPolicy.closeAction = VMWindowPolicy::CloseAction::stop; },
         liveOnly("Window policy")},
        {"trust policy", [](VMConfig& c) { c.trustPolicy.requireApprovalForGuestURLs = false; },
         liveOnly("Trust policy")},
        {"port forwards", [](VMConfig& c) { c.portForwards[0].hostPort = 2223; },
         liveOnly("Port forwards")},
        {"automatic port forwarding", [](VMConfig& c) { c.autoForwardPorts = true; },
         restartOnly("Automatic port forwarding")},
        {"auto-start", [](VMConfig& c) { c.autoStart = true; }, liveOnly("Auto-start")},
        {"cpu count", [](VMConfig& c) { c.cpuCount = 4; }, restartAndSaved("CPU count")},
        {"memory", [](VMConfig& c) { c.memoryMB = 8192; }, restartAndSaved("Memory size")},
        {"disk grows", [](VMConfig& c) { c.diskSizeGB = 128; }, restartOnly("Boot disk size")},
        {"disk shrinks", [](VMConfig& c) { c.diskSizeGB = 32; }, restartOnly("Boot disk size")},
        {"bus", [](VMConfig& c) { c.bootDiskBus = "nvme"; }, restartAndSaved("Boot disk bus")},
        {"format", [](VMConfig& c) { c.diskFormat = DiskFormat::asif; },
         restartAndSaved("Boot disk format")},
        {"caching", [](VMConfig& c) { c.bootDiskCachingPolicy = DiskCachingPolicy::cached; },
         restartAndSaved("Boot disk caching")},
        {"synchronization",
         [](VMConfig& c) { c.bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::none; },
         restartAndSaved("Boot disk synchronization")},
        {"additional disks",
         [](VMConfig& c) {
             // One appended entry is enough to make the lists unequal, whatever the base holds.
             // The other push_back rows in this table rest on the same point.
             c.additionalDisks.push_back(
                 DiskAttachment{uuid("55555555-5555-4555-8555-555555555555"), "d.asif", 1});
         },
         restartAndSaved("Additional disks")},
        {"disk images",
         [](VMConfig& c) {
             c.storageImages.push_back(StorageImageAttachment{
                 uuid("66666666-6666-4666-8666-666666666666"), "/x.iso", true, StorageBus::usb});
         },
         restartAndSaved("Disk images")},
        {"installer", [](VMConfig& c) { c.installerPath = "/x.iso"; },
         restartAndSaved("Installer ISO")},
        {"network mode", [](VMConfig& c) { c.primaryNetworkMode = NICConfig::Mode::vmnet; },
         restartAndSaved("Network topology")},
        {"bridge flag", [](VMConfig& c) { c.bridgedNetworking = true; },
         restartAndSaved("Network topology")},
        {"bridge interface while in NAT mode", [](VMConfig& c) { c.bridgedInterface = "en0"; },
         restartAndSaved("Network topology")},
        {"primary network",
         [](VMConfig& c) { c.primaryNetworkID = uuid("77777777-7777-4777-8777-777777777777"); },
         restartAndSaved("Network topology")},
        {"additional adapters",
         [](VMConfig& c) {
             // Six rows share "Network topology", and each edits one of the six fields behind that
             // label. Together they show that any single field is enough, even an interface name
             // set while bridging is off.
             c.additionalNICs.push_back(NICConfig{uuid("88888888-8888-4888-8888-888888888888"),
                                                  "6a:00:00:00:00:01"});
         },
         restartAndSaved("Network topology")},
        {"MAC address", [](VMConfig& c) { c.macAddress = "6a:1f:03:9c:e2:42"; },
         restartAndSaved("Network topology")},
        {"display width", [](VMConfig& c) { c.displayWidth = 1024; },
         restartAndSaved("Display topology")},
        {"display height", [](VMConfig& c) { c.displayHeight = 768; },
         restartAndSaved("Display topology")},
        {"display density", [](VMConfig& c) { c.displayPPI = 144; },
         restartAndSaved("Display topology")},
        {"acceleration", [](VMConfig& c) { c.gpuAcceleration = true; },
         restartAndSaved("Display topology")},
        {"dynamic resolution", [](VMConfig& c) { c.dynamicResolution = true; },
         restartAndSaved("Display topology")},
        {"additional displays",
         [](VMConfig& c) {
             // The seven display rows do the same for "Display topology". If a field were dropped
             // from the joined comparison in classify, its row would come back with empty lists
             // and fail.
             c.additionalDisplays.push_back(
                 DisplayConfig{uuid("99999999-9999-4999-8999-999999999999"), 800, 600, 72});
         },
         restartAndSaved("Display topology")},
        {"headless", [](VMConfig& c) { c.headlessMode = true; },
         restartAndSaved("Display topology")},
        {"balloon", [](VMConfig& c) { c.memoryBallooning = true; },
         restartAndSaved("Memory balloon device")},
        {"nested", [](VMConfig& c) { c.nestedVirtualization = true; },
         restartAndSaved("Nested virtualization")},
        {"secure boot", [](VMConfig& c) { c.secureBoot = true; }, restartOnly("Secure Boot")},
        {"entropy", [](VMConfig& c) { c.entropyDevice = false; },
         restartAndSaved("Entropy device")},
        {"audio output", [](VMConfig& c) { c.audioOutputDevice = true; },
         restartAndSaved("Audio output device")},
        {"microphone", [](VMConfig& c) { c.audioInputDevice = true; },
         restartAndSaved("Microphone device")},
        {"trackpad", [](VMConfig& c) { c.trackpadDevice = true; },
         restartAndSaved("Trackpad device")},
        {"keyboard", [](VMConfig& c) { c.macKeyboard = true; }, restartAndSaved("Mac keyboard")},
        {"provisioning set",
         [](VMConfig& c) { c.macProvisioning = MacProvisioningConfig{"A", "a", "p", true, true}; },
         restartOnly("macOS automatic setup")},
        {"cloud-init cleared", [](VMConfig& c) { c.cloudInit.reset(); },
         restartAndSaved("cloud-init")},
        {"cloud-init host name", [](VMConfig& c) { c.cloudInit->hostname = "other"; },
         restartOnly("cloud-init")},
        {"serial console", [](VMConfig& c) { c.serialConsole = true; },
         restartAndSaved("Serial console")},
        {"virtio socket", [](VMConfig& c) { c.virtioSocket = false; },
         restartAndSaved("Virtio socket")},
        {"rosetta", [](VMConfig& c) { c.rosettaShare = true; }, restartAndSaved("Rosetta share")},
        {"shared folders", [](VMConfig& c) { c.sharedFolders[1].readOnly = false; },
         restartAndSaved("Shared folders")},
        {"usb devices",
         [](VMConfig& c) {
             c.usbPassthroughDevices.push_back(USBDeviceConfig{
                 uuid("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"), 1, 2, std::nullopt, "Key"});
         },
         restartAndSaved("USB auto-capture devices")},
        {"guest tools", [](VMConfig& c) { c.guestTools.preferredTransport = GuestTransportKind::vsock; },
         restartAndSaved("Guest tools boot attachment")},
        {"remote access", [](VMConfig& c) { c.remoteAccess.port = 5900; },
         restartOnly("Remote access")},
    };
    // Growing and shrinking the disk give the same result, because the check looks for a
    // difference and not for a direction. The cloud-init rows reach both of its checks: clearing
    // the block lands in two lists, editing the host name in the restart list only. Setting a
    // block where there was none is tested with the combined changes below.
    runCases(cases);
}

// The empty braces expect three empty lists, the live mode and a kept saved state. Giving one of
// these fields a check in classify makes its row fail, and the row then belongs in the table
// above. The os row does run through the clipboard check, which returns early because the new
// system is not Linux.
TEST(ConfigClassification, FieldsThatNoCheckCompares) {
    const std::vector<Case> cases = {
        {"id", [](VMConfig& c) { c.id = uuid("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB"); }, {}},
        {"os", [](VMConfig& c) { c.os = OSKind::macOS; }, {}},
        {"layers", [](VMConfig& c) { c.bootDiskLayers = DiskLayerStack{}; }, {}},
        {"independent audio", [](VMConfig& c) { c.independentAudioDevices = false; }, {}},
        {"cloud image", [](VMConfig& c) { c.cloudImage = CloudImageSource{}; }, {}},
        {"template", [](VMConfig& c) { c.isTemplate = true; }, {}},
        {"icon", [](VMConfig& c) { c.iconName = "penguin"; }, {}},
        {"created", [](VMConfig& c) { c.createdAt = Date::fromMillisecondsSince1970(5); }, {}},
        {"booted", [](VMConfig& c) { c.hasBootedOnce = false; }, {}},
    };
    runCases(cases);
}

TEST(ConfigClassification, CombinedChangesAreSortedByteWise) {
    const std::vector<Case> cases = {
        {"name and notes",
         [](VMConfig& c) {
             c.notes = "x";
             c.name = "y";
         },
         {{"Name", "Notes"}, none, none}},
        {"every class at once",
         [](VMConfig& c) {
             // Five edits give six labels, since the memory size lands in two lists. "Auto-start"
             // is checked after "Name" in classify but must come first here, which shows the sort
             // at work. Byte order also puts capitals before small letters: 'S' is 83 and 'm' is
             // 109, so "Secure Boot" precedes "macOS automatic setup".
             c.name = "n";
             c.secureBoot = true;
             c.macProvisioning = MacProvisioningConfig{};
             c.memoryMB = 1;
             c.autoStart = true;
         },
         {{"Auto-start", "Name"},
          {"Memory size", "Secure Boot", "macOS automatic setup"},
          {"Memory size"}}},
    };
    runCases(cases);

    // Starting without cloud-init and setting one.
    VMConfig old = baseConfig();
    // The base has a cloud-init block, so runCases cannot produce this start. The block is cleared
    // before the copy is taken, so that both sides begin without one.
    old.cloudInit.reset();
    VMConfig updated = old;
    updated.cpuCount = 8;
    updated.macKeyboard = true;
    updated.virtioSocket = false;
    // Even a default block changes has_value from false to true. That sets off the first
    // cloud-init check and holds back the second, so the label appears once in each list.
    updated.cloudInit = CloudInitConfig{};
    // One vector serves for both lists because all four edits carry both classes. classify checks
    // cloud-init before the virtio socket, but 'c' (99) sorts after 'V' (86), so it ends up last.
    const Labels expected = {"CPU count", "Mac keyboard", "Virtio socket", "cloud-init"};
    expectImpact(ConfigMutationImpact::classify(old, updated), {none, expected, expected});
}

// Lists are compared position by position, so two swapped entries count as a change although the
// same entries are present. Within an entry the id counts as well, and an absent protocol is not
// equal to an explicit tcp. A caller that only rearranges shared folders is therefore told that a
// restart is needed.
TEST(ConfigClassification, ReorderedListsHaveChanged) {
    const std::vector<Case> cases = {
        {"port forwards swapped",
         [](VMConfig& c) { std::swap(c.portForwards[0], c.portForwards[1]); },
         {one("Port forwards"), none, none}},
        {"shared folders swapped",
         [](VMConfig& c) { std::swap(c.sharedFolders[0], c.sharedFolders[1]); },
         {none, one("Shared folders"), one("Shared folders")}},
        {"same forward with a new id",
         [](VMConfig& c) { c.portForwards[0].id = uuid("CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC"); },
         {one("Port forwards"), none, none}},
        {"absent protocol replaced by tcp",
         [](VMConfig& c) { c.portForwards[0].proto = PortForwardConfig::PortProtocol::tcp; },
         {one("Port forwards"), none, none}},
    };
    runCases(cases);
}

TEST(ConfigClassification, ClipboardDirectionOfLinuxGuests) {
    using S = ClipboardSharing;
    // syncByDefault decides the direction where before or after is empty. In these rows true makes
    // an unset direction count as both, and false makes it count as something other than both.
    struct ClipCase {
        std::string description;
        OSKind os;
        bool syncByDefault;
        std::optional<S> before, after;
        bool restart;
    };
    const std::vector<ClipCase> cases = {
        {"both to toGuest", OSKind::linux, true, std::nullopt, S::toGuest, true},
        {"both to toGuest on macOS", OSKind::macOS, true, std::nullopt, S::toGuest, false},
        {"toGuest to off", OSKind::linux, true, S::toGuest, S::off, false},
        {"fromGuest to both", OSKind::linux, false, S::fromGuest, S::both, true},
        {"off by default to both", OSKind::linux, false, std::nullopt, S::both, true},
        {"same effective direction made explicit", OSKind::linux, true, std::nullopt, S::both,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        VMConfig old = baseConfig();
        // The old side is completed before it is copied. The two configurations then agree on the
        // system and the default, and the stored direction is the only difference.
        old.os = c.os;
        old.trustPolicy.clipboardSyncEnabledByDefault = c.syncByDefault;
        old.trustPolicy.clipboardSharing = c.before;
        VMConfig updated = old;
        updated.trustPolicy.clipboardSharing = c.after;
        // "Trust policy" is expected in each row, also where the effective direction stays the
        // same: an unset direction and an explicit both are different stored values. Only the
        // restart label depends on the effective one.
        expectImpact(ConfigMutationImpact::classify(old, updated),
                     {one("Trust policy"),
                      c.restart ? one("Clipboard for guests using spice-vdagent") : none, none});
    }

    // The guest family is taken from the new configuration only.
    VMConfig old = baseConfig();
    // With macOS before and Linux after, the restart label must still appear; a check that also
    // asked for Linux on the old side would fail here. The move to off counts because the base
    // policy's effective direction is both. The change of system adds no label of its own.
    old.os = OSKind::macOS;
    VMConfig updated = old;
    updated.os = OSKind::linux;
    updated.trustPolicy.clipboardSharing = S::off;
    expectImpact(ConfigMutationImpact::classify(old, updated),
                 {one("Trust policy"), one("Clipboard for guests using spice-vdagent"), none});
}

// ----- The impact record's coding ----------------------------------------------

TEST(ConfigMutationImpactCoding, UnchangedImpactWritesAllFiveKeys) {
    // Empty lists and a false flag are written out, not left off. Reading depends on that, since a
    // record without any one of the five keys is refused further down.
    EXPECT_EQ(ConfigMutationImpact{}.toJSON(),
              Json::parse(R"({"applyMode":"live","invalidatesSavedState":false,
                              "liveAppliedFields":[],"restartRequiredFields":[],
                              "savedStateFields":[]})"));
}

// The lists here are unsorted and hold repeated labels, a form classify does not return. Coding
// has to keep them as they are: sorting or merging labels on the way would make the records
// unequal.
TEST(ConfigMutationImpactCoding, RoundTripKeepsDuplicatesAndOrder) {
    ConfigMutationImpact impact;
    impact.applyMode = ConfigMutationApplyMode::restartRequired;
    impact.invalidatesSavedState = true;
    impact.liveAppliedFields = {"Notes", "Name", "Notes"};
    impact.restartRequiredFields = {"CPU count"};
    impact.savedStateFields = {"CPU count", "CPU count"};
    const auto back = decodeJSON<ConfigMutationImpact>(encodeJSON(impact));
    EXPECT_EQ(back, impact);
    // Equal records must have equal hashes, or a hashed container could fail to find an entry it
    // holds.
    EXPECT_EQ(std::hash<ConfigMutationImpact>{}(back), std::hash<ConfigMutationImpact>{}(impact));
    // The same three labels in another order make a different record, because equality follows the
    // sequence of each list.
    ConfigMutationImpact reordered = impact;
    reordered.liveAppliedFields = {"Name", "Notes", "Notes"};
    EXPECT_NE(reordered, impact);
}

TEST(ConfigMutationImpactCoding, IncompleteOrMalformedRecordsFail) {
    // Each broken document starts as a copy of this valid one and differs in one place, so the
    // failure can only come from that place.
    const Json good = ConfigMutationImpact{}.toJSON();
    struct Bad {
        std::string description;
        Json doc;
        // Where the error must point: a key, or a key with a zero-based index for a list element.
        std::string path;
    };
    std::vector<Bad> cases;
    for (const char* key : {"applyMode", "invalidatesSavedState", "liveAppliedFields",
                            "restartRequiredFields", "savedStateFields"}) {
        // A fresh copy for each key. Erasing from a shared document would pile up missing keys,
        // and the reported path could then belong to an earlier one.
        Json doc = good;
        doc.erase(key);
        cases.push_back({std::string("without ") + key, doc, key});
    }
    Json mode = good;
    // Mode names are matched with their letter case: "live" is accepted, "Live" is not.
    mode["applyMode"] = "Live";
    cases.push_back({"unknown mode", mode, "applyMode"});
    Json element = good;
    // The first element is valid, so the path must name index 1 and not just the list.
    element["savedStateFields"] = Json::array({"CPU count", 3});
    cases.push_back({"non-text label", element, "savedStateFields[1]"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The error is caught by hand because its path is examined; EXPECT_THROW would only
        // confirm the type.
        try {
            fromJSON<ConfigMutationImpact>(c.doc);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path().text(), c.path);
        }
    }
}

}  // namespace
}  // namespace corvane
