// The edge cases of each group of payloads: exact texts, optional keys left
// out, integer ranges, and the one stored file among them.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/payload_test_samples.h"

namespace corvane {
namespace {

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.insert(k);
    return keys;
}

template <class T>
T decode(const char* text) {
    return decodeJSON<T>(text);
}

// ----- Cloud images ----------------------------------------------------------

TEST(CloudImagePayloads, CatalogEntryNeedsItsSixRequiredKeys) {
    const char* six = R"({"id":"ubuntu-24.04","name":"Ubuntu","family":"ubuntu","version":"24.04",
                         "arch":"arm64","url":"https://example.invalid/u.img"})";
    const auto entry = decode<CloudImageCatalogEntry>(six);
    EXPECT_FALSE(entry.digest || entry.aliases || entry.os || entry.checksumURL || entry.note);
    EXPECT_EQ(keysOf(entry.toJSON()).size(), 6u);
    EXPECT_THROW(decode<CloudImageCatalogEntry>(
                     R"({"id":"u","name":"U","family":"u","version":"1","arch":"arm64"})"),
                 DecodingError);
}

TEST(CloudImagePayloads, OnlyOsExactlyMacosMarksAnInstaller) {
    const auto entry = samples::catalogEntry();
    EXPECT_FALSE(entry.isMacOSInstaller());
    CloudImageCatalogEntry mac = entry;
    mac.os = "macos";
    EXPECT_TRUE(mac.isMacOSInstaller());
    mac.os = "macOS";
    EXPECT_FALSE(mac.isMacOSInstaller());
}

TEST(CloudImagePayloads, CatalogDateIsTextWithoutFraction) {
    auto catalogWith = [](const Json& generatedAt) {
        Json json = samples::catalog().toJSON();
        json["generatedAt"] = generatedAt;
        return writeJSON(json);
    };
    const auto plain = decodeJSON<CloudImageCatalog>(catalogWith("2025-01-31T09:41:07Z"));
    EXPECT_EQ(plain.generatedAt, Date::fromMillisecondsSince1970(1738316467000));
    EXPECT_EQ(plain.toJSON()["generatedAt"], "2025-01-31T09:41:07Z");
    for (const Json& bad : {Json("2025-01-31T09:41:07.123Z"), Json("2025-01-31T09:41:07"),
                            Json(759923667.0), Json("yesterday")})
        EXPECT_THROW(decodeJSON<CloudImageCatalog>(catalogWith(bad)), DecodingError) << bad;
}

TEST(CloudImagePayloads, ReplyWithoutCatalogCarriesTheEarliestDate) {
    CloudImagesPayload reply;
    reply.catalogSource = std::string(kCatalogSourceNone);
    reply.catalogDate = kNoCatalogDate;
    const Json json = reply.toJSON();
    EXPECT_EQ(json["catalogDate"], "0001-01-01T00:00:00.000Z");
    EXPECT_EQ(json["catalogSource"], "none");
    EXPECT_EQ(json["catalog"], Json::array());
    EXPECT_EQ(fromJSON<CloudImagesPayload>(json), reply);
    // The reply's date is the shared coding: fractions, plain text and numbers.
    Json plain = json;
    plain["catalogDate"] = "2025-01-31T09:41:07Z";
    EXPECT_EQ(fromJSON<CloudImagesPayload>(plain).catalogDate,
              Date::fromMillisecondsSince1970(1738316467000));
}

TEST(CloudImagePayloads, InstallerListsAreOptionalTemplatesAreNot) {
    const auto reply = decode<CloudImagesPayload>(
        R"({"catalog":[],"catalogSource":"bundled","catalogDate":"2025-01-31T09:41:07.000Z",
            "templates":[]})");
    EXPECT_FALSE(reply.installers.has_value());
    EXPECT_FALSE(reply.downloadedInstallers.has_value());
    EXPECT_TRUE(reply.templates.empty());
    EXPECT_FALSE(reply.toJSON().contains("installers"));
    EXPECT_THROW(decode<CloudImagesPayload>(
                     R"({"catalog":[],"catalogSource":"bundled",
                         "catalogDate":"2025-01-31T09:41:07.000Z"})"),
                 DecodingError);
    // Filled but empty lists are written.
    CloudImagesPayload filled = reply;
    filled.installers.emplace();
    filled.downloadedInstallers.emplace();
    EXPECT_EQ(filled.toJSON()["installers"], Json::array());
}

TEST(CloudImagePayloads, TemplateAlwaysWritesUsedBy) {
    auto t = samples::cloudTemplate();
    t.usedBy.clear();
    EXPECT_EQ(t.toJSON()["usedBy"], Json::array());
    Json json = t.toJSON();
    json["bytesOnDisk"] = -1;
    EXPECT_THROW(fromJSON<CloudImageTemplatePayload>(json), DecodingError);
    json["source"] = Json::object();
    json["bytesOnDisk"] = 1;
    EXPECT_THROW(fromJSON<CloudImageTemplatePayload>(json), DecodingError);
}

TEST(CloudImagePayloads, VMRequestKeysAndRuntime) {
    Json json = samples::cloudVMRequest().toJSON();
    json["sshAuthorizedKeys"] = Json::array();
    EXPECT_TRUE(fromJSON<CloudImageVMRequest>(json).sshAuthorizedKeys.empty());
    Json noKeys = json;
    noKeys.erase("sshAuthorizedKeys");
    EXPECT_THROW(fromJSON<CloudImageVMRequest>(noKeys), DecodingError);

    for (const char* runtime : {"containerd", "docker", "podman", "k3s"}) {
        json["containerRuntime"] = runtime;
        EXPECT_EQ(enumName(*fromJSON<CloudImageVMRequest>(json).containerRuntime), runtime);
    }
    for (const char* runtime : {"Docker", "lxc", ""}) {
        json["containerRuntime"] = runtime;
        EXPECT_THROW(fromJSON<CloudImageVMRequest>(json), DecodingError) << runtime;
    }

    Json minimal = json;
    for (const char* key : {"rosetta", "nestedVirtualization", "memoryBallooning", "containerRuntime"})
        minimal.erase(key);
    const auto request = fromJSON<CloudImageVMRequest>(minimal);
    EXPECT_FALSE(request.rosetta.has_value());
    EXPECT_FALSE(request.nestedVirtualization.has_value());
    EXPECT_FALSE(request.memoryBallooning.has_value());
    EXPECT_FALSE(request.toJSON().contains("rosetta"));
}

TEST(CloudImagePayloads, VMRequestSizesAreUnsigned) {
    Json json = samples::cloudVMRequest().toJSON();
    json["memoryMB"] = 18446744073709551615ull;
    EXPECT_EQ(fromJSON<CloudImageVMRequest>(json).memoryMB, 18446744073709551615ull);
    for (const Json& bad : {Json(-1), Json(1.5), Json(1e20), Json("8")}) {
        json["diskSizeGB"] = bad;
        EXPECT_THROW(fromJSON<CloudImageVMRequest>(json), DecodingError) << bad;
    }
}

// ----- macOS -----------------------------------------------------------------

TEST(MacOSPayloads, ProvisioningIsOptionalButWholeWhenPresent) {
    Json json = samples::macOSVMRequest().toJSON();
    Json without = json;
    without.erase("provisioning");
    EXPECT_FALSE(fromJSON<MacOSVMRequest>(without).provisioning.has_value());

    for (const char* key :
         {"fullName", "username", "password", "logsInAutomatically", "enablesRemoteLogin"}) {
        Json incomplete = json;
        incomplete["provisioning"].erase(key);
        EXPECT_THROW(fromJSON<MacOSVMRequest>(incomplete), DecodingError) << key;
    }
    json["provisioning"]["password"] = "";
    EXPECT_EQ(fromJSON<MacOSVMRequest>(json).provisioning->password, "");
}

TEST(MacOSPayloads, InstallerPayloads) {
    EXPECT_THROW(decode<MacOSInstallerPayload>(R"({"catalogID":"macos-15.2"})"), DecodingError);

    // An imported file that matches no catalogue entry.
    const auto file = decode<MacOSInstallerFilePayload>(
        R"({"fileName":"mine.ipsw","path":"/x/mine.ipsw","bytes":12,"name":"mine"})");
    EXPECT_FALSE(file.catalogID.has_value());
    EXPECT_FALSE(file.downloadedAt.has_value());

    // downloadedAt uses the shared date coding: written with milliseconds,
    // read also without them or as seconds since 2001.
    auto dated = samples::installerFile();
    EXPECT_EQ(dated.toJSON()["downloadedAt"], "2025-01-31T09:41:07.123Z");
    Json json = dated.toJSON();
    json["downloadedAt"] = 0;
    EXPECT_EQ(fromJSON<MacOSInstallerFilePayload>(json).downloadedAt,
              Date::fromMillisecondsSince1970(978307200000));
    json["downloadedAt"] = "31 January";
    EXPECT_THROW(fromJSON<MacOSInstallerFilePayload>(json), DecodingError);
}

// ----- Runner ----------------------------------------------------------------

TEST(RunnerPayloads, RecordWithoutOptionalsHasThreeKeys) {
    const RunnerRecordPayload record{samples::kVMID, 77, "/tmp/r.sock", std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(record.toJSON()), (std::set<std::string>{"vmID", "pid", "socketPath"}));
    EXPECT_EQ(fromJSON<RunnerRecordPayload>(record.toJSON()), record);
    // startedAt is plain text, never parsed.
    Json json = record.toJSON();
    json["startedAt"] = "not a date";
    EXPECT_EQ(fromJSON<RunnerRecordPayload>(json).startedAt, "not a date");
}

TEST(RunnerPayloads, EnvelopeNullResultReadsAsNone) {
    const auto bare = decode<RunnerEnvelope>(R"({"ok":false})");
    EXPECT_FALSE(bare.ok);
    EXPECT_FALSE(bare.result.has_value());
    EXPECT_FALSE(bare.error.has_value());
    EXPECT_THROW(decode<RunnerEnvelope>(R"({"result":{"state":"running"}})"), DecodingError);
    EXPECT_THROW(decode<RunnerEnvelope>(R"({"ok":1})"), DecodingError);

    const auto nullResult = decode<RunnerEnvelope>(R"({"ok":true,"result":null})");
    EXPECT_FALSE(nullResult.result.has_value());
    // A null inside the result stays the null case.
    const auto nested = decode<RunnerEnvelope>(R"({"ok":true,"result":[null,1,"a",1.5,true]})");
    ASSERT_TRUE(nested.result && nested.result->asArray());
    const auto& items = *nested.result->asArray();
    EXPECT_TRUE(items[0].isNull());
    EXPECT_EQ(*items[1].asInt(), 1);
    EXPECT_EQ(*items[2].asString(), "a");
    EXPECT_EQ(*items[3].asDouble(), 1.5);
    EXPECT_EQ(*items[4].asBool(), true);
    // A present value of the null case is written as JSON null.
    const RunnerEnvelope withNull{true, JSONValue::makeNull(), std::nullopt};
    EXPECT_TRUE(withNull.toJSON().contains("result"));
    EXPECT_TRUE(withNull.toJSON()["result"].is_null());
}

TEST(RunnerPayloads, LifecycleStateComesFromTheRunnerWhenItNamesOne) {
    EXPECT_EQ(decode<LifecyclePayload>(R"({"state":"stopped"})").state, "stopped");
    EXPECT_THROW(decode<LifecyclePayload>(R"({"runner":null})"), DecodingError);

    const RunnerEnvelope reports{true, JSONValue::makeObject({{"state", JSONValue::makeString("paused")}}),
                                 std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, reports).state, "paused");
    const RunnerEnvelope odd{true, JSONValue::makeObject({{"state", JSONValue::makeInt(3)}}),
                             std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, odd).state, "running");
    const RunnerEnvelope list{true, JSONValue::makeArray({}), std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, list).state, "running");
    const auto plain = LifecyclePayload::make("stopped", samples::runnerRecord(), std::nullopt);
    EXPECT_EQ(plain.state, "stopped");
    EXPECT_EQ(plain.runner, samples::runnerRecord());
}

TEST(RunnerPayloads, ProvisioningErrorsListKeptWhenEmpty) {
    AgentProvisioningStatus status{"done", std::nullopt, std::vector<std::string>{}, std::nullopt};
    EXPECT_EQ(status.toJSON()["errors"], Json::array());
    EXPECT_EQ(fromJSON<AgentProvisioningStatus>(status.toJSON()), status);
    status.errors.reset();
    EXPECT_FALSE(status.toJSON().contains("errors"));
    EXPECT_FALSE(decode<AgentProvisioningStatus>(R"({"state":"absent"})").errors.has_value());
}

TEST(RunnerPayloads, PortsAreUnsigned16Bit) {
    auto withGuestPort = [](const Json& port) {
        Json json = samples::autoForward().toJSON();
        json["guestPort"] = port;
        return fromJSON<AutoPortForward>(json);
    };
    EXPECT_EQ(withGuestPort(0).guestPort, 0);
    EXPECT_EQ(withGuestPort(65535).guestPort, 65535);
    for (const Json& bad : {Json(65536), Json(70000), Json(-1), Json(80.5), Json("80"),
                            Json(18446744073709551615ull)})
        EXPECT_THROW(withGuestPort(bad), DecodingError) << bad;
    EXPECT_THROW(decode<AutoPortForward>(R"({"guestPort":22,"hostPort":22})"), DecodingError);
    const auto bare = decode<AutoPortForward>(R"({"guestPort":22,"hostPort":22,"active":false})");
    EXPECT_FALSE(bare.process || bare.error || bare.transport);
    Json json = samples::autoForward().toJSON();
    json["hostPort"] = 65536;
    EXPECT_THROW(fromJSON<AutoPortForward>(json), DecodingError);
}

// ----- Service information -----------------------------------------------------

TEST(ServiceInfoPayloads, OnlyServiceAndPidAreRequired) {
    const auto info = decode<ServiceInfoPayload>(R"({"service":"CorvaneService","pid":12})");
    EXPECT_EQ(info.toJSON(), Json::parse(R"({"service":"CorvaneService","pid":12})"));
    EXPECT_THROW(decode<ServiceInfoPayload>(R"({"service":"CorvaneService"})"), DecodingError);
}

TEST(ServiceInfoPayloads, ShutdownReply) {
    const Json idle = ServiceInfoPayload::shutdownReply(12, 0).toJSON();
    EXPECT_EQ(idle, Json::parse(
                        R"({"service":"CorvaneService","pid":12,"state":"stopping","activeRequests":0})"));
    const Json busy = ServiceInfoPayload::shutdownReply(12, 3).toJSON();
    EXPECT_EQ(busy["state"], "draining");
    EXPECT_EQ(busy["activeRequests"], 3);
}

TEST(ServiceInfoPayloads, EmptyPendingRootsAreLeftOut) {
    ServiceInfoPayload info = samples::serviceInfo();
    info.pendingStorageRoots = std::vector<std::string>{};
    EXPECT_FALSE(info.toJSON().contains("pendingStorageRoots"));
    // The wire's writer, which writes the record straight to text, the same.
    EXPECT_EQ(encodeJSON(info).find("pendingStorageRoots"), std::string::npos);
    EXPECT_EQ(encodeJSON(info), writeJSON(info.toJSON()));
    info.pendingStorageRoots = std::vector<std::string>{"/Volumes/A"};
    EXPECT_EQ(info.toJSON()["pendingStorageRoots"], Json::array({"/Volumes/A"}));
    EXPECT_EQ(encodeJSON(info), writeJSON(info.toJSON()));
    EXPECT_NE(encodeJSON(info).find(R"("pendingStorageRoots":[)"), std::string::npos);
}

TEST(ServiceInfoPayloads, SmallPayloads) {
    EXPECT_EQ(decode<AgentManagementPayload>("{}"), AgentManagementPayload{});
    EXPECT_EQ(AgentManagementPayload{}.toJSON(), Json::object());
    EXPECT_THROW(decode<XPCServiceNamePayload>("{}"), DecodingError);
    EXPECT_FALSE(
        decode<LibraryLoadIssuePayload>(R"({"bundlePath":"/b","reason":"bad"})").configPath);
    EXPECT_THROW(decode<LibraryLoadIssuePayload>(R"({"bundlePath":"/b","configPath":"/c"})"),
                 DecodingError);
}

// ----- VM list, library and mutations -------------------------------------------

VMSummaryPayload minimalSummary() {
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
    EXPECT_EQ(keysOf(s.toJSON()),
              (std::set<std::string>{"id", "name", "os", "state", "cpuCount", "memoryMB",
                                     "diskSizeGB", "bundlePath", "portForwards"}));
    EXPECT_EQ(s.toJSON()["portForwards"], Json::array());
    EXPECT_EQ(fromJSON<VMSummaryPayload>(s.toJSON()), s);

    Json json = s.toJSON();
    json.erase("portForwards");
    EXPECT_THROW(fromJSON<VMSummaryPayload>(json), DecodingError);
    json["portForwards"] = Json::array();
    json["isTemplate"] = nullptr;
    json["runner"] = nullptr;
    const auto decoded = fromJSON<VMSummaryPayload>(json);
    EXPECT_FALSE(decoded.isTemplate.has_value());
    EXPECT_FALSE(decoded.toJSON().contains("isTemplate"));
}

TEST(VMPayloads, UnsignedCountsAcceptTheWholeRange) {
    Json summary = minimalSummary().toJSON();
    summary["reclaimableLayerBytes"] = 9223372036854775808ull;
    EXPECT_EQ(*fromJSON<VMSummaryPayload>(summary).reclaimableLayerBytes, 9223372036854775808ull);
    summary["reclaimableLayerBytes"] = -1;
    EXPECT_THROW(fromJSON<VMSummaryPayload>(summary), DecodingError);
    summary["reclaimableLayerBytes"] = nullptr;
    summary["cpuCount"] = 9223372036854775808ull;  // signed field
    EXPECT_THROW(fromJSON<VMSummaryPayload>(summary), DecodingError);

    EXPECT_EQ(*decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":18446744073709551615})")
                   .newSizeGB,
              18446744073709551615ull);
    EXPECT_THROW(decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":-5})"), DecodingError);
    EXPECT_THROW(decode<VMMutationPayload>(R"({"state":"expanded","newSizeGB":18446744073709551616})"),
                 DecodingError);
}

TEST(VMPayloads, PortForwardOrderCounts) {
    VMSummaryPayload a = samples::vmSummary();
    VMSummaryPayload b = a;
    std::swap(b.portForwards[0], b.portForwards[1]);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, samples::vmSummary());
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
    EXPECT_THROW(fromJSON<LibraryPayload>(json), DecodingError);
}

TEST(VMPayloads, MutationCarriesTheImpactRecord) {
    EXPECT_EQ(decode<VMMutationPayload>(R"({"state":"someNewWord"})").state, "someNewWord");
    EXPECT_THROW(decode<VMMutationPayload>(R"({"vmID":"x"})"), DecodingError);

    VMMutationPayload updated{"updated"};
    updated.configImpact = ConfigMutationImpact{};
    EXPECT_EQ(updated.toJSON()["configImpact"],
              Json::parse(R"({"applyMode":"live","invalidatesSavedState":false,
                              "liveAppliedFields":[],"restartRequiredFields":[],
                              "savedStateFields":[]})"));
    Json json = updated.toJSON();
    json["configImpact"]["applyMode"] = "Live";
    EXPECT_THROW(fromJSON<VMMutationPayload>(json), DecodingError);
    json["configImpact"]["applyMode"] = "live";
    json["configImpact"].erase("savedStateFields");
    EXPECT_THROW(fromJSON<VMMutationPayload>(json), DecodingError);
}

TEST(VMPayloads, PreflightIssuesMayBeEmpty) {
    const auto p = decode<StartPreflightPayload>(R"({"vmID":"x","issues":[]})");
    EXPECT_TRUE(p.issues.empty());
    EXPECT_THROW(decode<StartPreflightPayload>(R"({"vmID":"x"})"), DecodingError);
    EXPECT_THROW(decode<StartPreflightPayload>(R"({"vmID":"x","issues":[1]})"), DecodingError);
}

// ----- Guest information --------------------------------------------------------

TEST(GuestPayloads, NICIdentityIsTheHardwareAddressElseTheName) {
    GuestNICPayload nic = samples::guestNIC();
    EXPECT_EQ(nic.id(), "52:54:00:12:34:56");
    nic.macAddress.reset();
    EXPECT_EQ(nic.id(), "en0");
}

TEST(GuestPayloads, AddressListsAreRequired) {
    EXPECT_THROW(decode<GuestNICPayload>(R"({"name":"en0","ipv4":[]})"), DecodingError);
    const auto nic = decode<GuestNICPayload>(R"({"name":"en0","ipv4":[],"ipv6":[]})");
    EXPECT_TRUE(nic.ipv6.empty());
    EXPECT_EQ(GuestIPAddressPayload{"10.0.0.1"}.toJSON(), Json::parse(R"({"address":"10.0.0.1"})"));
}

TEST(GuestPayloads, StoppedVMHasNoAgentKeys) {
    const VMGuestNetworkPayload stopped{samples::kVMID, "Dev", "stopped", false};
    EXPECT_EQ(keysOf(stopped.toJSON()),
              (std::set<std::string>{"vmID", "vmName", "state", "live", "nics"}));
    EXPECT_EQ(stopped.toJSON()["live"], false);
}

TEST(GuestPayloads, EnvironmentIgnoresExtraKeys) {
    const auto env = decode<GuestEnvironmentPayload>(
        R"({"osName":"Ubuntu","osVersion":"24.04","nics":[],"uptime":12,"cpu":{"cores":4}})");
    EXPECT_EQ(env.osName, "Ubuntu");
    EXPECT_FALSE(env.toJSON().contains("uptime"));
    EXPECT_THROW(decode<GuestEnvironmentPayload>(R"({"osName":"Ubuntu","osVersion":"24.04"})"),
                 DecodingError);
}

// ----- Snapshots -------------------------------------------------------------------

TEST(SnapshotPayloads, SummaryWithoutOptionalsHasSevenKeys) {
    SnapshotSummaryPayload s = samples::snapshotSummary();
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
    EXPECT_EQ(config.at("cpuCount").kind(), JSONValue::Kind::int_);
    EXPECT_EQ(config.at("ratio").kind(), JSONValue::Kind::double_);
    EXPECT_EQ(config.at("big").kind(), JSONValue::Kind::double_);
    EXPECT_TRUE(config.at("none").isNull());
    EXPECT_EQ(config.at("disks").asArray()->size(), 3u);
    EXPECT_EQ(*config.at("flag").asBool(), true);
    EXPECT_EQ(s.toJSON()["capturedConfig"], Json::parse(text)["capturedConfig"]);
    EXPECT_THROW(decode<SnapshotSummaryPayload>(R"({"id":"s","vmID":"v","name":"n","notes":"",
        "createdAt":"c","includesMemoryState":false,"sizeBytes":0,"capturedConfig":[1]})"),
                 DecodingError);
}

TEST(SnapshotPayloads, DeeplyNestedConfigIsRefusedNotFollowed) {
    auto withNesting = [](std::size_t depth) {
        return R"({"id":"s","vmID":"v","name":"n","notes":"","createdAt":"c",
                   "includesMemoryState":false,"sizeBytes":0,"capturedConfig":{"x":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    EXPECT_NO_THROW(decodeJSON<SnapshotSummaryPayload>(withNesting(200)));
    EXPECT_THROW(decodeJSON<SnapshotSummaryPayload>(withNesting(100000)), DecodingError);
}

TEST(SnapshotPayloads, MutationNeedsOnlyState) {
    EXPECT_EQ(decode<SnapshotMutationPayload>(R"({"state":"deleted"})").state, "deleted");
    EXPECT_THROW(decode<SnapshotMutationPayload>(R"({"snapshotID":"x"})"), DecodingError);
}

TEST(SnapshotPayloads, RestoreFailureKeys) {
    EXPECT_THROW(decode<RestoreFailurePayload>(R"({"at":"2025-01-31T09:41:07Z","reason":"r"})"),
                 DecodingError);
    const auto f =
        decode<RestoreFailurePayload>(R"({"at":"2025-01-31T09:41:07Z","reason":"r","attempts":1})");
    EXPECT_FALSE(f.sessionLocked.has_value());
    EXPECT_FALSE(f.incompatible.has_value());
    EXPECT_EQ(f.toJSON()["at"], "2025-01-31T09:41:07.000Z");
    EXPECT_THROW(decode<RestoreFailurePayload>(R"({"at":"never","reason":"r","attempts":1})"),
                 DecodingError);
}

// The bundle store reads the file through the platform layer and decodes it
// here; every failure on the way means no restore failure.
TEST(SnapshotPayloads, RestoreFailureFileInABundle) {
    testing::TempDir bundle;
    const std::filesystem::path file = bundle.path() / kRestoreFailureFileName;
    const auto readRestoreFailure = [&]() -> std::optional<RestoreFailurePayload> {
        const auto bytes = platform::tryReadFile(file, kMaxRestoreFailureBytes);
        if (!bytes) return std::nullopt;
        return decodeRestoreFailure(*bytes);
    };
    EXPECT_FALSE(readRestoreFailure().has_value());

    const RestoreFailurePayload failure = samples::restoreFailure();
    platform::writeFileAtomically(file, encodeRestoreFailure(failure));
    EXPECT_EQ(readRestoreFailure(), failure);
    const std::string stored = platform::readFile(bundle.path() / "state.restore-failed.json");
    EXPECT_EQ(stored, writeJSON(failure.toJSON(), JSONStyle::pretty));

    // An unreadable or undecodable record means no restore failure.
    for (const char* damaged : {"", "{", R"({"reason":"r","attempts":1})", "[]", "\xff\xfe"}) {
        platform::writeFileAtomically(bundle.path() / "state.restore-failed.json", damaged);
        EXPECT_FALSE(readRestoreFailure().has_value()) << damaged;
    }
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
    for (const char* bad : {"NotEnforced", "not_enforced", "notenforced", "ENFORCED", ""}) {
        json["state"] = bad;
        EXPECT_THROW(fromJSON<FirewallNetworkStatus>(json), DecodingError) << bad;
    }
}

TEST(FirewallPayloads, SkippedRulesRequiredSubnetOptional) {
    FirewallNetworkStatus status = samples::firewallNetwork();
    status.subnet.reset();
    status.detail.reset();
    EXPECT_EQ(keysOf(status.toJSON()).size(), 4u);
    Json json = status.toJSON();
    json["skippedRules"] = Json::array();
    EXPECT_TRUE(fromJSON<FirewallNetworkStatus>(json).skippedRules.empty());
    json.erase("skippedRules");
    EXPECT_THROW(fromJSON<FirewallNetworkStatus>(json), DecodingError);
}

TEST(NVRAMPayloads, ValuesAreTextOrLowerCaseHex) {
    EXPECT_EQ(NVRAMVariable::displayValue(std::string("\x01\xff", 2)), "01ff");
    EXPECT_EQ(NVRAMVariable::displayValue("-v keepsyms=1"), "-v keepsyms=1");
    EXPECT_EQ(NVRAMVariable::displayValue("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(NVRAMVariable::displayValue(""), "");
    // Overlong forms, surrogates and cut sequences are not UTF-8.
    EXPECT_EQ(NVRAMVariable::displayValue("\xc0\xaf"), "c0af");
    EXPECT_EQ(NVRAMVariable::displayValue("\xed\xa0\x80"), "eda080");
    EXPECT_EQ(NVRAMVariable::displayValue("ab\xc3"), "6162c3");
    EXPECT_EQ(NVRAMVariable::fromStoredBytes("x", "\xAB\xCD").value, "abcd");

    const NVRAMVariablesPayload empty{samples::kVMID, {}};
    EXPECT_EQ(empty.toJSON()["variables"], Json::array());
}

// ----- Installation and frames -----------------------------------------------------------

TEST(InstallPayloads, NotInstallingAnswer) {
    const Json json = InstallStatusPayload::notInstalling(samples::kVMID, "Sonoma").toJSON();
    EXPECT_EQ(json, Json::parse(std::string(R"({"vmID":")") + samples::kVMID +
                                R"(","vmName":"Sonoma","phase":"Not installing",
                                   "fractionCompleted":0.0,"isComplete":false,
                                   "state":"notInstalling"})"));
    EXPECT_EQ(json["fractionCompleted"], 0.0);
}

TEST(InstallPayloads, FractionIsANumber) {
    Json json = samples::installStatus().toJSON();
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
    EXPECT_EQ(base64Decode(*decoded.frameData), std::string("\x89PNG\r\n\x1a\n"));
    // The runner's text is not checked or re-coded.
    const auto odd = decode<CaptureFramePayload>(R"({"state":"captured","frameData":"not base64!"})");
    EXPECT_EQ(odd.frameData, "not base64!");
}

}  // namespace
}  // namespace corvane
