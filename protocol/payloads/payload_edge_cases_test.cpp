// The edge cases of the cloud image, macOS, runner and service payloads: exact
// texts, optional keys left out and integer ranges. Those of the VM, guest,
// snapshot, NVRAM, firewall and installation payloads are in
// vm_payload_edge_cases_test.cpp.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "protocol/payloads/payload_test_samples.h"

namespace corvane {
namespace {

using samples::decode;
using samples::keysOf;

// ----- Cloud images ----------------------------------------------------------

TEST(CloudImagePayloads, CatalogEntryNeedsItsSixRequiredKeys) {
    // The line break inside the raw string is part of the text; between JSON members it is plain
    // whitespace.
    const char* six = R"({"id":"ubuntu-24.04","name":"Ubuntu","family":"ubuntu","version":"24.04",
                         "arch":"arm64","url":"https://example.invalid/u.img"})";
    const auto entry = decode<CloudImageCatalogEntry>(six);
    // Each operand tests whether the field holds a value, so the whole is false only when all five
    // are empty.
    EXPECT_FALSE(entry.digest || entry.aliases || entry.os || entry.checksumURL || entry.note);
    // Six keys on the way out show that the empty fields are omitted rather than written as null.
    EXPECT_EQ(keysOf(entry.toJSON()).size(), 6u);
    // The same kind of entry, this time without "url".
    EXPECT_THROW(decode<CloudImageCatalogEntry>(
                     R"({"id":"u","name":"U","family":"u","version":"1","arch":"arm64"})"),
                 DecodingError);
}

TEST(CloudImagePayloads, OnlyOsExactlyMacosMarksAnInstaller) {
    // The sample has its os filled with something else, so this first check covers a present but
    // different value, not an absent one.
    const auto entry = samples::catalogEntry();
    EXPECT_FALSE(entry.isMacOSInstaller());
    CloudImageCatalogEntry mac = entry;
    mac.os = "macos";
    EXPECT_TRUE(mac.isMacOSInstaller());
    // The comparison is case-sensitive: a capital S is enough for the entry not to count as an
    // installer.
    mac.os = "macOS";
    EXPECT_FALSE(mac.isMacOSInstaller());
}

TEST(CloudImagePayloads, CatalogDateIsTextWithoutFraction) {
    // Swaps one value in an otherwise complete catalogue and goes through text, so a refusal can
    // only come from the date.
    auto catalogWith = [](const Json& generatedAt) {
        Json json = samples::catalog().toJSON();
        json["generatedAt"] = generatedAt;
        return writeJSON(json);
    };
    const auto plain = decodeJSON<CloudImageCatalog>(catalogWith("2025-01-31T09:41:07Z"));
    // 1738316467000 milliseconds is 20119 days and 9:41:07 after the start of 1970, in UTC.
    EXPECT_EQ(plain.generatedAt, Date::fromMillisecondsSince1970(1738316467000));
    EXPECT_EQ(plain.toJSON()["generatedAt"], "2025-01-31T09:41:07Z");
    // In turn: a fraction, a missing time zone, a number and text that is no date. The first and
    // third are forms that the shared date coding accepts in other payloads, so the catalogue's
    // date must keep its own, stricter rule.
    for (const Json& bad : {Json("2025-01-31T09:41:07.123Z"), Json("2025-01-31T09:41:07"),
                            Json(759923667.0), Json("yesterday")})
        EXPECT_THROW(decodeJSON<CloudImageCatalog>(catalogWith(bad)), DecodingError) << bad;
}

TEST(CloudImagePayloads, ReplyWithoutCatalogCarriesTheEarliestDate) {
    CloudImagesPayload reply;
    reply.catalogSource = std::string(kCatalogSourceNone);
    // The date is a required key, so a reply with no catalogue still has to carry one; this
    // constant fills the place.
    reply.catalogDate = kNoCatalogDate;
    const Json json = reply.toJSON();
    EXPECT_EQ(json["catalogDate"], "0001-01-01T00:00:00.000Z");
    EXPECT_EQ(json["catalogSource"], "none");
    EXPECT_EQ(json["catalog"], Json::array());
    // The year 1 lies far before 1970, so this also checks that a date with a large negative
    // offset survives writing and reading.
    EXPECT_EQ(fromJSON<CloudImagesPayload>(json), reply);
    // The reply's date is the shared coding: fractions, plain text and numbers.
    Json plain = json;
    plain["catalogDate"] = "2025-01-31T09:41:07Z";
    EXPECT_EQ(fromJSON<CloudImagesPayload>(plain).catalogDate,
              Date::fromMillisecondsSince1970(1738316467000));
}

TEST(CloudImagePayloads, InstallerListsAreOptionalTemplatesAreNot) {
    // The reply has its four required keys and nothing else; its empty lists are present, which is
    // all that is asked of them.
    const auto reply = decode<CloudImagesPayload>(
        R"({"catalog":[],"catalogSource":"bundled","catalogDate":"2025-01-31T09:41:07.000Z",
            "templates":[]})");
    EXPECT_FALSE(reply.installers.has_value());
    EXPECT_FALSE(reply.downloadedInstallers.has_value());
    EXPECT_TRUE(reply.templates.empty());
    // A list that was absent when read stays absent when written, so that a reader can tell "not
    // given" from "none".
    EXPECT_FALSE(reply.toJSON().contains("installers"));
    EXPECT_THROW(decode<CloudImagesPayload>(
                     R"({"catalog":[],"catalogSource":"bundled",
                         "catalogDate":"2025-01-31T09:41:07.000Z"})"),
                 DecodingError);
    // Filled but empty lists are written.
    CloudImagesPayload filled = reply;
    // emplace without arguments makes the optional hold an empty list, which differs from holding
    // nothing.
    filled.installers.emplace();
    filled.downloadedInstallers.emplace();
    EXPECT_EQ(filled.toJSON()["installers"], Json::array());
}

TEST(CloudImagePayloads, TemplateAlwaysWritesUsedBy) {
    // The sample is emptied here to show that a required list is written as [] and not dropped.
    auto t = samples::cloudTemplate();
    t.usedBy.clear();
    EXPECT_EQ(t.toJSON()["usedBy"], Json::array());
    Json json = t.toJSON();
    // The byte count is unsigned; a negative number is refused instead of wrapping round to a huge
    // one.
    json["bytesOnDisk"] = -1;
    EXPECT_THROW(fromJSON<CloudImageTemplatePayload>(json), DecodingError);
    json["source"] = Json::object();
    // The count is made valid again, so the refusal that follows can only be due to the source
    // being an empty object.
    json["bytesOnDisk"] = 1;
    EXPECT_THROW(fromJSON<CloudImageTemplatePayload>(json), DecodingError);
}

TEST(CloudImagePayloads, VMRequestKeysAndRuntime) {
    Json json = samples::cloudVMRequest().toJSON();
    // No keys at all is a valid request, but it has to be said with an empty list; leaving the key
    // out is an error.
    json["sshAuthorizedKeys"] = Json::array();
    EXPECT_TRUE(fromJSON<CloudImageVMRequest>(json).sshAuthorizedKeys.empty());
    Json noKeys = json;
    noKeys.erase("sshAuthorizedKeys");
    EXPECT_THROW(fromJSON<CloudImageVMRequest>(noKeys), DecodingError);

    for (const char* runtime : {"containerd", "docker", "podman", "k3s"}) {
        json["containerRuntime"] = runtime;
        // Going from text to enumerator and back to its name proves that each name maps to its own
        // enumerator.
        EXPECT_EQ(enumName(*fromJSON<CloudImageVMRequest>(json).containerRuntime), runtime);
    }
    // Names match exactly, capitals included, and an empty string is an unknown name rather than a
    // way of saying "no runtime".
    for (const char* runtime : {"Docker", "lxc", ""}) {
        json["containerRuntime"] = runtime;
        EXPECT_THROW(fromJSON<CloudImageVMRequest>(json), DecodingError) << runtime;
    }

    // json still holds the empty runtime from the last pass of the loop above, so
    // "containerRuntime" must be erased along with the others or the decode would throw.
    Json minimal = json;
    for (const char* key : {"rosetta", "nestedVirtualization", "memoryBallooning", "containerRuntime"})
        minimal.erase(key);
    const auto request = fromJSON<CloudImageVMRequest>(minimal);
    // An absent switch reads as no value, not as false, so the code that uses the request can tell
    // the two apart.
    EXPECT_FALSE(request.rosetta.has_value());
    EXPECT_FALSE(request.nestedVirtualization.has_value());
    EXPECT_FALSE(request.memoryBallooning.has_value());
    EXPECT_FALSE(request.toJSON().contains("rosetta"));
}

TEST(CloudImagePayloads, VMRequestSizesAreUnsigned) {
    Json json = samples::cloudVMRequest().toJSON();
    // The greatest 64-bit unsigned value has to come back exactly; passing through a double would
    // round it to 18446744073709551616.
    json["memoryMB"] = 18446744073709551615ull;
    EXPECT_EQ(fromJSON<CloudImageVMRequest>(json).memoryMB, 18446744073709551615ull);
    // 1e20 is a whole number but lies above the 64-bit limit of about 1.8e19, and "8" shows that
    // numeric text is not converted.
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
    // Without the key the request is still valid and holds no provisioning.
    EXPECT_FALSE(fromJSON<MacOSVMRequest>(without).provisioning.has_value());

    for (const char* key :
         {"fullName", "username", "password", "logsInAutomatically", "enablesRemoteLogin"}) {
        // A fresh copy each time, so exactly one key is gone. The optional marker on the outer
        // field does not soften the inner record: a partial object is an error and is not read as
        // absent.
        Json incomplete = json;
        incomplete["provisioning"].erase(key);
        EXPECT_THROW(fromJSON<MacOSVMRequest>(incomplete), DecodingError) << key;
    }
    // Present but empty satisfies the requirement; the coding checks that the key is there and is
    // text, not what it says.
    json["provisioning"]["password"] = "";
    EXPECT_EQ(fromJSON<MacOSVMRequest>(json).provisioning->password, "");
}

TEST(MacOSPayloads, InstallerPayloads) {
    EXPECT_THROW(decode<MacOSInstallerPayload>(R"({"catalogID":"macos-15.2"})"), DecodingError);

    // An imported file that matches no catalogue entry.
    const auto file = decode<MacOSInstallerFilePayload>(
        R"({"fileName":"mine.ipsw","path":"/x/mine.ipsw","bytes":12,"name":"mine"})");
    // Both fields read as no value, so a file without a catalogue match is still a valid payload.
    EXPECT_FALSE(file.catalogID.has_value());
    EXPECT_FALSE(file.downloadedAt.has_value());

    // downloadedAt uses the shared date coding: written with milliseconds,
    // read also without them or as seconds since 2001.
    auto dated = samples::installerFile();
    EXPECT_EQ(dated.toJSON()["downloadedAt"], "2025-01-31T09:41:07.123Z");
    Json json = dated.toJSON();
    json["downloadedAt"] = 0;
    // Zero seconds since the start of 2001 is 978307200 seconds after the start of 1970, hence
    // 978307200000 milliseconds.
    EXPECT_EQ(fromJSON<MacOSInstallerFilePayload>(json).downloadedAt,
              Date::fromMillisecondsSince1970(978307200000));
    // Text that is not a date is an error even though the key is optional; only absence or null
    // reads as no value.
    json["downloadedAt"] = "31 January";
    EXPECT_THROW(fromJSON<MacOSInstallerFilePayload>(json), DecodingError);
}

// ----- Runner ----------------------------------------------------------------

TEST(RunnerPayloads, RecordWithoutOptionalsHasThreeKeys) {
    // The two trailing empty values are the optional "startedAt" and "version".
    const RunnerRecordPayload record{samples::kVMID, 77, "/tmp/r.sock", std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(record.toJSON()), (std::set<std::string>{"vmID", "pid", "socketPath"}));
    EXPECT_EQ(fromJSON<RunnerRecordPayload>(record.toJSON()), record);
    // startedAt is plain text, never parsed.
    Json json = record.toJSON();
    // Because the text is kept as it came, a malformed time cannot make a runner record
    // unreadable.
    json["startedAt"] = "not a date";
    EXPECT_EQ(fromJSON<RunnerRecordPayload>(json).startedAt, "not a date");
}

TEST(RunnerPayloads, EnvelopeNullResultReadsAsNone) {
    const auto bare = decode<RunnerEnvelope>(R"({"ok":false})");
    EXPECT_FALSE(bare.ok);
    EXPECT_FALSE(bare.result.has_value());
    // A failed reply need not explain itself: "error" may be missing even when "ok" is false.
    EXPECT_FALSE(bare.error.has_value());
    EXPECT_THROW(decode<RunnerEnvelope>(R"({"result":{"state":"running"}})"), DecodingError);
    // A number does not stand in for a boolean, not even 1.
    EXPECT_THROW(decode<RunnerEnvelope>(R"({"ok":1})"), DecodingError);

    const auto nullResult = decode<RunnerEnvelope>(R"({"ok":true,"result":null})");
    // Null for the whole result is taken as an absent key, before the open JSON type gets to see
    // it.
    EXPECT_FALSE(nullResult.result.has_value());
    // A null inside the result stays the null case.
    const auto nested = decode<RunnerEnvelope>(R"({"ok":true,"result":[null,1,"a",1.5,true]})");
    // An ASSERT and not an EXPECT, because the next line dereferences the result and must not run
    // if it is missing.
    ASSERT_TRUE(nested.result && nested.result->asArray());
    const auto& items = *nested.result->asArray();
    EXPECT_TRUE(items[0].isNull());
    // Integers and fractions remain separate cases of the open type: 1 is read as an integer and
    // 1.5 as a double.
    EXPECT_EQ(*items[1].asInt(), 1);
    EXPECT_EQ(*items[2].asString(), "a");
    EXPECT_EQ(*items[3].asDouble(), 1.5);
    EXPECT_EQ(*items[4].asBool(), true);
    // A present value of the null case is written as JSON null.
    const RunnerEnvelope withNull{true, JSONValue::makeNull(), std::nullopt};
    // This form does not survive a round trip: it is written as "result": null, which reads back
    // as no result at all.
    EXPECT_TRUE(withNull.toJSON().contains("result"));
    EXPECT_TRUE(withNull.toJSON()["result"].is_null());
}

TEST(RunnerPayloads, LifecycleStateComesFromTheRunnerWhenItNamesOne) {
    EXPECT_EQ(decode<LifecyclePayload>(R"({"state":"stopped"})").state, "stopped");
    // A null runner is acceptable for an optional key; the refusal comes from the missing "state".
    EXPECT_THROW(decode<LifecyclePayload>(R"({"runner":null})"), DecodingError);

    // The runner's own word wins over the state passed in: "running" is given, the reply says
    // "paused", and the payload says "paused".
    const RunnerEnvelope reports{true, JSONValue::makeObject({{"state", JSONValue::makeString("paused")}}),
                                 std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, reports).state, "paused");
    // A state that is not text is passed over, and the given one stands; no error is raised.
    const RunnerEnvelope odd{true, JSONValue::makeObject({{"state", JSONValue::makeInt(3)}}),
                             std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, odd).state, "running");
    // A result that is not an object has no state to look up, so the given one stands here too.
    const RunnerEnvelope list{true, JSONValue::makeArray({}), std::nullopt};
    EXPECT_EQ(LifecyclePayload::make("running", std::nullopt, list).state, "running");
    // With no runner reply the given state is used, and the runner record is passed on unchanged.
    const auto plain = LifecyclePayload::make("stopped", samples::runnerRecord(), std::nullopt);
    EXPECT_EQ(plain.state, "stopped");
    EXPECT_EQ(plain.runner, samples::runnerRecord());
}

TEST(RunnerPayloads, ProvisioningErrorsListKeptWhenEmpty) {
    // The third value is the errors list, present but empty; the empty values on either side are
    // the detail and the log tail.
    AgentProvisioningStatus status{"done", std::nullopt, std::vector<std::string>{}, std::nullopt};
    EXPECT_EQ(status.toJSON()["errors"], Json::array());
    EXPECT_EQ(fromJSON<AgentProvisioningStatus>(status.toJSON()), status);
    // reset removes the list itself, which is what makes the key disappear from the output.
    status.errors.reset();
    EXPECT_FALSE(status.toJSON().contains("errors"));
    EXPECT_FALSE(decode<AgentProvisioningStatus>(R"({"state":"absent"})").errors.has_value());
}

TEST(RunnerPayloads, PortsAreUnsigned16Bit) {
    // Changes one port in a complete sample, so the outcome depends on that value alone.
    auto withGuestPort = [](const Json& port) {
        Json json = samples::autoForward().toJSON();
        json["guestPort"] = port;
        return fromJSON<AutoPortForward>(json);
    };
    // Zero and 65535 are the ends of the 16-bit range; the coding accepts 0 although it is not a
    // usable port to connect to.
    EXPECT_EQ(withGuestPort(0).guestPort, 0);
    EXPECT_EQ(withGuestPort(65535).guestPort, 65535);
    // Values out of range are refused, not cut to 16 bits: otherwise 65536 would turn into port 0
    // and 70000 into port 4464.
    for (const Json& bad : {Json(65536), Json(70000), Json(-1), Json(80.5), Json("80"),
                            Json(18446744073709551615ull)})
        EXPECT_THROW(withGuestPort(bad), DecodingError) << bad;
    // "active" is required, so a forward that does not state it is refused rather than taken as
    // inactive.
    EXPECT_THROW(decode<AutoPortForward>(R"({"guestPort":22,"hostPort":22})"), DecodingError);
    const auto bare = decode<AutoPortForward>(R"({"guestPort":22,"hostPort":22,"active":false})");
    EXPECT_FALSE(bare.process || bare.error || bare.transport);
    Json json = samples::autoForward().toJSON();
    // The host port is a separate field and gets its own range check, on a fresh sample whose
    // guest port is valid.
    json["hostPort"] = 65536;
    EXPECT_THROW(fromJSON<AutoPortForward>(json), DecodingError);
}

// ----- Service information -----------------------------------------------------

TEST(ServiceInfoPayloads, OnlyServiceAndPidAreRequired) {
    const auto info = decode<ServiceInfoPayload>(R"({"service":"CorvaneService","pid":12})");
    // Comparing the whole object shows that none of the optional keys is written for a field
    // without a value.
    EXPECT_EQ(info.toJSON(), Json::parse(R"({"service":"CorvaneService","pid":12})"));
    EXPECT_THROW(decode<ServiceInfoPayload>(R"({"service":"CorvaneService"})"), DecodingError);
}

TEST(ServiceInfoPayloads, ShutdownReply) {
    // The arguments are the process id and the number of requests still active. With none left the
    // state is "stopping", and the count is written even though it is 0.
    const Json idle = ServiceInfoPayload::shutdownReply(12, 0).toJSON();
    EXPECT_EQ(idle, Json::parse(
                        R"({"service":"CorvaneService","pid":12,"state":"stopping","activeRequests":0})"));
    const Json busy = ServiceInfoPayload::shutdownReply(12, 3).toJSON();
    // One or more requests in progress is reported as "draining"; the example has three.
    EXPECT_EQ(busy["state"], "draining");
    EXPECT_EQ(busy["activeRequests"], 3);
}

TEST(ServiceInfoPayloads, EmptyPendingRootsAreLeftOut) {
    ServiceInfoPayload info = samples::serviceInfo();
    // The optional does hold a list here, but an empty one. Unlike the installer lists and
    // provisioning errors above, this field drops its key in that case, so an empty list reads
    // back as no value.
    info.pendingStorageRoots = std::vector<std::string>{};
    EXPECT_FALSE(info.toJSON().contains("pendingStorageRoots"));
    // The wire's writer, which writes the record straight to text, the same.
    EXPECT_EQ(encodeJSON(info).find("pendingStorageRoots"), std::string::npos);
    // The direct writer and the one that goes through a Json value must give the same bytes, or
    // the rule for empty lists could hold in one and not in the other.
    EXPECT_EQ(encodeJSON(info), writeJSON(info.toJSON()));
    info.pendingStorageRoots = std::vector<std::string>{"/Volumes/A"};
    EXPECT_EQ(info.toJSON()["pendingStorageRoots"], Json::array({"/Volumes/A"}));
    // The same agreement is checked with the key present, since the two writers could differ only
    // then.
    EXPECT_EQ(encodeJSON(info), writeJSON(info.toJSON()));
    EXPECT_NE(encodeJSON(info).find(R"("pendingStorageRoots":[)"), std::string::npos);
}

TEST(ServiceInfoPayloads, SmallPayloads) {
    // With no required keys, the empty object is a complete payload and equals a
    // default-constructed one.
    EXPECT_EQ(decode<AgentManagementPayload>("{}"), AgentManagementPayload{});
    EXPECT_EQ(AgentManagementPayload{}.toJSON(), Json::object());
    EXPECT_THROW(decode<XPCServiceNamePayload>("{}"), DecodingError);
    EXPECT_FALSE(
        decode<LibraryLoadIssuePayload>(R"({"bundlePath":"/b","reason":"bad"})").configPath);
    // An optional "configPath" does not make up for the missing "reason".
    EXPECT_THROW(decode<LibraryLoadIssuePayload>(R"({"bundlePath":"/b","configPath":"/c"})"),
                 DecodingError);
}

}  // namespace
}  // namespace corvane
