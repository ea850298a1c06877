// The edge cases of the VM, guest, snapshot, NVRAM, firewall and installation
// payloads: exact texts, optional keys left out, integer ranges, and the one
// stored file among them.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/payload_test_samples.h"

namespace corvane {
namespace {

using samples::decode;
using samples::keysOf;

// ----- VM list, library and mutations -------------------------------------------

VMSummaryPayload minimalSummary() {
    // Sets the eight required scalar and text fields. portForwards stays an empty list and the
    // optionals stay absent.
    VMSummaryPayload s;
    s.id = samples::kVMID;
    s.name = "Dev";
    s.os = "linux";
    s.state = "stopped";
    s.cpuCount = 2;
    s.memoryMB = 4096;
    s.diskSizeGB = 16384;
    s.bundlePath = "/VMs/Dev.corvane";
    return s;
}

TEST(VMPayloads, MinimalSummaryHasNineKeys) {
    const VMSummaryPayload s = minimalSummary();
    // Eight assigned fields plus portForwards make nine: a plain list is written even when empty,
    // whereas an absent optional leaves no key.
    EXPECT_EQ(keysOf(s.toJSON()),
              (std::set<std::string>{"id", "name", "os", "state", "cpuCount", "memoryMB",
                                     "diskSizeGB", "bundlePath", "portForwards"}));
    EXPECT_EQ(s.toJSON()["portForwards"], Json::array());
    EXPECT_EQ(fromJSON<VMSummaryPayload>(s.toJSON()), s);

    // A list that may be empty is still required: a lost key is an error and is not read as an
    // empty list.
    Json json = s.toJSON();
    json.erase("portForwards");
    EXPECT_THROW(fromJSON<VMSummaryPayload>(json), DecodingError);
    json["portForwards"] = Json::array();
    // Null counts as absent for an optional field, and the key then disappears on writing instead
    // of coming back as null.
    json["isTemplate"] = nullptr;
    json["runner"] = nullptr;
    const auto decoded = fromJSON<VMSummaryPayload>(json);
    EXPECT_FALSE(decoded.isTemplate.has_value());
    EXPECT_FALSE(decoded.toJSON().contains("isTemplate"));
}

TEST(VMPayloads, UnsignedCountsAcceptTheWholeRange) {
    Json summary = minimalSummary().toJSON();
    // 2^63, one more than the largest signed 64-bit integer, so it fits only if the field is read
    // as unsigned all the way.
    summary["reclaimableLayerBytes"] = 9223372036854775808ull;
    EXPECT_EQ(*fromJSON<VMSummaryPayload>(summary).reclaimableLayerBytes, 9223372036854775808ull);
    summary["reclaimableLayerBytes"] = -1;
    EXPECT_THROW(fromJSON<VMSummaryPayload>(summary), DecodingError);
    // Clears the -1 left from the step before. Otherwise the next check would throw because of
    // that value and prove nothing about cpuCount.
    summary["reclaimableLayerBytes"] = nullptr;
    summary["cpuCount"] = 9223372036854775808ull;  // signed field
    EXPECT_THROW(fromJSON<VMSummaryPayload>(summary), DecodingError);

    EXPECT_EQ(*decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":18446744073709551615})")
                   .newSizeGB,
              18446744073709551615ull);
    EXPECT_THROW(decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":-5})"), DecodingError);
    // 2^64, one past the largest unsigned value. It must be refused, not wrapped to 0 or rounded
    // by way of a double.
    EXPECT_THROW(decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":18446744073709551616})"),
                 DecodingError);
}

TEST(VMPayloads, PortForwardOrderCounts) {
    VMSummaryPayload a = samples::vmSummary();
    VMSummaryPayload b = a;
    // The same two forwards in another order are a different value, since lists compare element by
    // element.
    std::swap(b.portForwards[0], b.portForwards[1]);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, samples::vmSummary());
    // The two values are built separately, so the hash has to come from the content. Nothing is
    // asserted about the hashes of a and b, because unequal values may collide.
    EXPECT_EQ(std::hash<VMSummaryPayload>{}(a), std::hash<VMSummaryPayload>{}(samples::vmSummary()));
}

TEST(VMPayloads, LibraryNeedsEveryKey) {
    Json json = samples::library().toJSON();
    json.erase("skippedCount");
    EXPECT_THROW(fromJSON<LibraryPayload>(json), DecodingError);
    // generatedAt is plain text.
    json = samples::library().toJSON();
    json["generatedAt"] = "whenever";
    EXPECT_EQ(fromJSON<LibraryPayload>(json).generatedAt, "whenever");
    // One bad summary fails the whole reply.
    json["vms"][0].erase("name");
    // The changed generatedAt is still in place but was just shown to decode, so the lost name
    // alone causes this failure.
    EXPECT_THROW(fromJSON<LibraryPayload>(json), DecodingError);
}

TEST(VMPayloads, MutationCarriesTheImpactRecord) {
    // The state of a mutation is free text, so a word this side does not know is kept as it is and
    // raises no error.
    EXPECT_EQ(decode<VMMutationPayload>(R"({"state":"someNewWord"})").state, "someNewWord");
    EXPECT_THROW(decode<VMMutationPayload>(R"({"vmID":"x"})"), DecodingError);

    VMMutationPayload updated{"updated"};
    // A default-made impact still writes its five keys, with false and empty lists spelled out,
    // because none of them is optional.
    updated.configImpact = ConfigMutationImpact{};
    EXPECT_EQ(updated.toJSON()["configImpact"],
              Json::parse(R"({"applyMode":"live","invalidatesSavedState":false,
                              "liveAppliedFields":[],"restartRequiredFields":[],
                              "savedStateFields":[]})"));
    Json json = updated.toJSON();
    // Mode names are matched with their case. The field configImpact may be absent, but once
    // present it must decode; a bad one is not quietly taken as absent.
    json["configImpact"]["applyMode"] = "Live";
    EXPECT_THROW(fromJSON<VMMutationPayload>(json), DecodingError);
    // Puts the valid mode back first, so that the erased list is the only thing wrong in the next
    // check.
    json["configImpact"]["applyMode"] = "live";
    json["configImpact"].erase("savedStateFields");
    EXPECT_THROW(fromJSON<VMMutationPayload>(json), DecodingError);
}

TEST(VMPayloads, PreflightIssuesMayBeEmpty) {
    // An empty list is the way to say that nothing was found; leaving out the key is an error, and
    // so is an element that is not an issue object.
    const auto p = decode<StartPreflightPayload>(R"({"vmID":"x","issues":[]})");
    EXPECT_TRUE(p.issues.empty());
    EXPECT_THROW(decode<StartPreflightPayload>(R"({"vmID":"x"})"), DecodingError);
    EXPECT_THROW(decode<StartPreflightPayload>(R"({"vmID":"x","issues":[1]})"), DecodingError);
}

// ----- Guest information --------------------------------------------------------

TEST(GuestPayloads, NICIdentityIsTheHardwareAddressElseTheName) {
    GuestNICPayload nic = samples::guestNIC();
    EXPECT_EQ(nic.id(), "52:54:00:12:34:56");
    // Without a hardware address the interface name is the only identity left.
    nic.macAddress.reset();
    EXPECT_EQ(nic.id(), "en0");
}

TEST(GuestPayloads, AddressListsAreRequired) {
    // ipv4 is there, though empty, so the failure comes from the lacking ipv6 key.
    EXPECT_THROW(decode<GuestNICPayload>(R"({"name":"en0","ipv4":[]})"), DecodingError);
    const auto nic = decode<GuestNICPayload>(R"({"name":"en0","ipv4":[],"ipv6":[]})");
    EXPECT_TRUE(nic.ipv6.empty());
    // Just the address is given, so the prefix length stays absent and adds no key.
    EXPECT_EQ(GuestIPAddressPayload{"10.0.0.1"}.toJSON(), Json::parse(R"({"address":"10.0.0.1"})"));
}

TEST(GuestPayloads, StoppedVMHasNoAgentKeys) {
    // The four values fill the leading fields. nics is a plain list and is written although empty,
    // which makes five keys; the agent's optional fields add none.
    const VMGuestNetworkPayload stopped{samples::kVMID, "Dev", "stopped", false};
    EXPECT_EQ(keysOf(stopped.toJSON()),
              (std::set<std::string>{"vmID", "vmName", "state", "live", "nics"}));
    EXPECT_EQ(stopped.toJSON()["live"], false);
}

TEST(GuestPayloads, EnvironmentIgnoresExtraKeys) {
    const auto env = decode<GuestEnvironmentPayload>(
        R"({"osName":"Ubuntu","osVersion":"24.04","nics":[],"uptime":12,"cpu":{"cores":4}})");
    EXPECT_EQ(env.osName, "Ubuntu");
    // Unknown keys are dropped on reading, not stored, so decoding and encoding again does not
    // pass them on.
    EXPECT_FALSE(env.toJSON().contains("uptime"));
    EXPECT_THROW(decode<GuestEnvironmentPayload>(R"({"osName":"Ubuntu","osVersion":"24.04"})"),
                 DecodingError);
}

// ----- Snapshots -------------------------------------------------------------------

TEST(SnapshotPayloads, SummaryWithoutOptionalsHasSevenKeys) {
    SnapshotSummaryPayload s = samples::snapshotSummary();
    // The record has nine fields and these two are its only optionals, hence seven keys.
    s.privateSizeBytes.reset();
    s.capturedConfig.reset();
    EXPECT_EQ(keysOf(s.toJSON()).size(), 7u);
    EXPECT_EQ(fromJSON<SnapshotSummaryPayload>(s.toJSON()), s);

    Json json = s.toJSON();
    json["sizeBytes"] = 9223372036854775808ull;
    EXPECT_EQ(fromJSON<SnapshotSummaryPayload>(json).sizeBytes, 9223372036854775808ull);
    json["sizeBytes"] = -1;
    EXPECT_THROW(fromJSON<SnapshotSummaryPayload>(json), DecodingError);
    json["sizeBytes"] = 1;
    // Any text passes, since the date is a plain string here, unlike the "at" of a restore
    // failure.
    json["createdAt"] = "not a date at all";
    EXPECT_EQ(fromJSON<SnapshotSummaryPayload>(json).createdAt, "not a date at all");
}

TEST(SnapshotPayloads, CapturedConfigKeepsEveryJSONShape) {
    const char* text = R"({"id":"s","vmID":"v","name":"n","notes":"","createdAt":"c",
        "includesMemoryState":false,"sizeBytes":0,
        "capturedConfig":{"cpuCount":4,"ratio":0.5,"big":1e300,"name":"Dev","none":null,
                          "disks":[{"fileName":"a.img"},[],{}],"flag":true}})";
    const auto s = decode<SnapshotSummaryPayload>(text);
    ASSERT_TRUE(s.capturedConfig.has_value());
    const auto& config = *s.capturedConfig;
    // Whole numbers and fractions are kept apart by kind: 4 becomes an integer, 0.5 a double.
    // 1e300 is far beyond any 64-bit integer and has to be a double.
    EXPECT_EQ(config.at("cpuCount").kind(), JSONValue::Kind::int_);
    EXPECT_EQ(config.at("ratio").kind(), JSONValue::Kind::double_);
    EXPECT_EQ(config.at("big").kind(), JSONValue::Kind::double_);
    // Inside a free-form document null is a value of its own and keeps its key. This differs from
    // an optional field of a record, where null means absent.
    EXPECT_TRUE(config.at("none").isNull());
    EXPECT_EQ(config.at("disks").asArray()->size(), 3u);
    EXPECT_EQ(*config.at("flag").asBool(), true);
    // Compares with a fresh parse of the same text, so a changed or dropped member at any depth
    // shows up.
    EXPECT_EQ(s.toJSON()["capturedConfig"], Json::parse(text)["capturedConfig"]);
    EXPECT_THROW(decode<SnapshotSummaryPayload>(R"({"id":"s","vmID":"v","name":"n","notes":"",
        "createdAt":"c","includesMemoryState":false,"sizeBytes":0,"capturedConfig":[1]})"),
                 DecodingError);
}

TEST(SnapshotPayloads, DeeplyNestedConfigIsRefusedNotFollowed) {
    // Builds depth arrays inside one another, within two objects: a depth of 2 gives {"x":[[]]} as
    // the captured configuration.
    auto withNesting = [](std::size_t depth) {
        return R"({"id":"s","vmID":"v","name":"n","notes":"","createdAt":"c",
                   "includesMemoryState":false,"sizeBytes":0,"capturedConfig":{"x":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    EXPECT_NO_THROW(decodeJSON<SnapshotSummaryPayload>(withNesting(200)));
    // The text is well formed, so only its depth can be the reason for refusal. It must end in a
    // DecodingError and not in an exhausted stack. The two depths leave the exact limit open.
    EXPECT_THROW(decodeJSON<SnapshotSummaryPayload>(withNesting(100000)), DecodingError);
}

TEST(SnapshotPayloads, MutationNeedsOnlyState) {
    EXPECT_EQ(decode<SnapshotMutationPayload>(R"({"state":"deleted"})").state, "deleted");
    EXPECT_THROW(decode<SnapshotMutationPayload>(R"({"snapshotID":"x"})"), DecodingError);
}

TEST(SnapshotPayloads, RestoreFailureKeys) {
    // attempts starts at 0 in the struct, but that default does not stand in for a key the text
    // lacks.
    EXPECT_THROW(decode<RestoreFailurePayload>(R"({"at":"2025-01-31T09:41:07Z","reason":"r"})"),
                 DecodingError);
    const auto f =
        decode<RestoreFailurePayload>(R"({"at":"2025-01-31T09:41:07Z","reason":"r","attempts":1})");
    EXPECT_FALSE(f.sessionLocked.has_value());
    EXPECT_FALSE(f.incompatible.has_value());
    // A time without a fraction is accepted and written back with three digits of milliseconds.
    EXPECT_EQ(f.toJSON()["at"], "2025-01-31T09:41:07.000Z");
    EXPECT_THROW(decode<RestoreFailurePayload>(R"({"at":"never","reason":"r","attempts":1})"),
                 DecodingError);
}

// The bundle store reads the file through the platform layer and decodes it
// here; every failure on the way means no restore failure.
TEST(SnapshotPayloads, RestoreFailureFileInABundle) {
    testing::TempDir bundle;
    const std::filesystem::path file = bundle.path() / kRestoreFailureFileName;
    // Mirrors the two steps of a reader: a read capped in size, then the decoding. Either one may
    // come back empty, and both cases end in the same answer.
    const auto readRestoreFailure = [&]() -> std::optional<RestoreFailurePayload> {
        const auto bytes = platform::tryReadFile(file, kMaxRestoreFailureBytes);
        if (!bytes) return std::nullopt;
        return decodeRestoreFailure(*bytes);
    };
    // Nothing has been written yet, so this is the ordinary case of a VM without a failed restore.
    EXPECT_FALSE(readRestoreFailure().has_value());

    const RestoreFailurePayload failure = samples::restoreFailure();
    platform::writeFileAtomically(file, encodeRestoreFailure(failure));
    EXPECT_EQ(readRestoreFailure(), failure);
    // Spells the name out instead of using the constant, so changing the constant makes this read
    // fail. The name is part of the stored format.
    const std::string stored = platform::readFile(bundle.path() / "state.restore-failed.json");
    EXPECT_EQ(stored, writeJSON(failure.toJSON(), JSONStyle::pretty));

    // An unreadable or undecodable record means no restore failure.
    for (const char* damaged : {"", "{", R"({"reason":"r","attempts":1})", "[]", "\xff\xfe"}) {
        // Replaces the content of the round before. The texts stand for an empty file, a cut one,
        // a record without "at", a list in place of an object, and bytes that are not UTF-8.
        platform::writeFileAtomically(bundle.path() / "state.restore-failed.json", damaged);
        EXPECT_FALSE(readRestoreFailure().has_value()) << damaged;
    }
    // The file has to go first, because a directory cannot be created under a name that is taken.
    // The path then exists but cannot be read as a file.
    std::filesystem::remove(bundle.path() / "state.restore-failed.json");
    std::filesystem::create_directory(bundle.path() / "state.restore-failed.json");
    EXPECT_FALSE(readRestoreFailure().has_value());
}

// ----- NVRAM and firewall -------------------------------------------------------------

TEST(FirewallPayloads, StateIsCodedByExactRawText) {
    FirewallNetworkStatus status = samples::firewallNetwork();
    status.state = FirewallNetworkStatus::State::notEnforced;
    EXPECT_EQ(status.toJSON()["state"], "notEnforced");
    EXPECT_EQ(enumFromName<FirewallNetworkStatus::State>("waiting"),
              FirewallNetworkStatus::State::waiting);
    EXPECT_FALSE(enumFromName<FirewallNetworkStatus::State>("Waiting").has_value());
    Json json = status.toJSON();
    // Near misses in case and spelling must fail, so that a reply never turns into a state that
    // was not sent.
    for (const char* bad : {"NotEnforced", "not_enforced", "notenforced", "ENFORCED", ""}) {
        json["state"] = bad;
        EXPECT_THROW(fromJSON<FirewallNetworkStatus>(json), DecodingError) << bad;
    }
}

TEST(FirewallPayloads, SkippedRulesRequiredSubnetOptional) {
    FirewallNetworkStatus status = samples::firewallNetwork();
    status.subnet.reset();
    status.detail.reset();
    // Six fields less the two cleared optionals leave id, name, state and skippedRules.
    EXPECT_EQ(keysOf(status.toJSON()).size(), 4u);
    Json json = status.toJSON();
    json["skippedRules"] = Json::array();
    EXPECT_TRUE(fromJSON<FirewallNetworkStatus>(json).skippedRules.empty());
    json.erase("skippedRules");
    EXPECT_THROW(fromJSON<FirewallNetworkStatus>(json), DecodingError);
}

TEST(NVRAMPayloads, ValuesAreTextOrLowerCaseHex) {
    // 0xff never occurs in UTF-8, so the value is shown as hex with two digits a byte, keeping the
    // leading zero of 01.
    EXPECT_EQ(NVRAMVariable::displayValue(std::string("\x01\xff", 2)), "01ff");
    EXPECT_EQ(NVRAMVariable::displayValue("-v keepsyms=1"), "-v keepsyms=1");
    // The two bytes c3 a9 are valid UTF-8 for one accented letter, so text beyond ASCII stays
    // text.
    EXPECT_EQ(NVRAMVariable::displayValue("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(NVRAMVariable::displayValue(""), "");
    // Overlong forms, surrogates and cut sequences are not UTF-8.
    EXPECT_EQ(NVRAMVariable::displayValue("\xc0\xaf"), "c0af");
    // These bytes would encode the surrogate U+D800, which UTF-8 forbids.
    EXPECT_EQ(NVRAMVariable::displayValue("\xed\xa0\x80"), "eda080");
    // One bad byte turns the whole value into hex: the letters a and b become 61 and 62 instead of
    // staying readable before the cut sequence.
    EXPECT_EQ(NVRAMVariable::displayValue("ab\xc3"), "6162c3");
    EXPECT_EQ(NVRAMVariable::fromStoredBytes("x", "\xAB\xCD").value, "abcd");

    const NVRAMVariablesPayload empty{samples::kVMID, {}};
    EXPECT_EQ(empty.toJSON()["variables"], Json::array());
}

// ----- Installation and frames -----------------------------------------------------------

TEST(InstallPayloads, NotInstallingAnswer) {
    const Json json = InstallStatusPayload::notInstalling(samples::kVMID, "Sonoma").toJSON();
    // Comparing whole trees also catches a key too many, so an optional field that was filled by
    // mistake would fail here.
    EXPECT_EQ(json, Json::parse(std::string(R"({"vmID":")") + samples::kVMID +
                                R"(","vmName":"Sonoma","phase":"Not installing",
                                   "fractionCompleted":0.0,"isComplete":false,
                                   "state":"notInstalling"})"));
    EXPECT_EQ(json["fractionCompleted"], 0.0);
}

TEST(InstallPayloads, FractionIsANumber) {
    Json json = samples::installStatus().toJSON();
    // A sender may write the finished fraction as the integer 1; it is widened to 1.0. A number
    // inside a string, as in the next step, is not converted.
    json["fractionCompleted"] = 1;
    EXPECT_EQ(fromJSON<InstallStatusPayload>(json).fractionCompleted, 1.0);
    json["fractionCompleted"] = "0.5";
    EXPECT_THROW(fromJSON<InstallStatusPayload>(json), DecodingError);
    json.erase("fractionCompleted");
    EXPECT_THROW(fromJSON<InstallStatusPayload>(json), DecodingError);
    EXPECT_THROW(decode<InstallStartedPayload>(
                     R"({"state":"installing","vmID":"v","progressPath":"p","logPath":"l"})"),
                 DecodingError);
}

TEST(InstallPayloads, FrameDataIsCarriedAsText) {
    EXPECT_FALSE(decode<CaptureFramePayload>(R"({"state":"captured"})").frameData.has_value());
    const CaptureFramePayload frame = samples::captureFrame();
    const auto decoded = fromJSON<CaptureFramePayload>(frame.toJSON());
    // The decoded record still holds base64 text; the bytes come back only when a caller asks for
    // them with base64Decode.
    EXPECT_EQ(base64Decode(*decoded.frameData), std::string("\x89PNG\r\n\x1a\n"));
    // The runner's text is not checked or re-coded.
    const auto odd = decode<CaptureFramePayload>(R"({"state":"captured","frameData":"not base64!"})");
    // Decoding the reply succeeds even for text that is not base64, so whoever turns it into bytes
    // has to deal with a failure there.
    EXPECT_EQ(odd.frameData, "not base64!");
}

}  // namespace
}  // namespace corvane
