// Table-driven checks that every reply payload follows the shared record
// rules: exact keys, required versus optional keys, null handling, and that
// hostile or damaged input fails with a decoding error instead of a crash.
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "protocol/payloads/payload_coding_cases.h"
#include "protocol/payloads/payload_test_samples.h"

namespace corvane::payload_coding {

// Keys and their required/optional split as the record definitions fix them.
std::vector<PayloadCase> vmSnapshotAndInstallCases() {
    using namespace samples;
    // Keys shared between entries matter, because each sample is also read as every other payload.
    // LibraryPayload carries "vms", the one key VMListPayload requires, so its bytes must read as
    // a VMListPayload with its five other keys dropped.
    return {
        makeCase("VMSummaryPayload", vmSummary(),
                 {"id", "name", "os", "state", "cpuCount", "memoryMB", "diskSizeGB", "bundlePath",
                  "portForwards"},
                 {"runner", "config", "snapshots", "isTemplate", "provisioning", "autoForwards",
                  "isCloudImage", "restoreFailure", "diskLayers", "reclaimableLayerBytes"}),
        makeCase("VMListPayload", VMListPayload{{vmSummary(), vmSummary()}}, {"vms"}, {}),
        makeCase("LibraryPayload", library(),
                 {"vms", "vmRoot", "generatedAt", "durationMS", "loadErrors", "skippedCount"}, {}),
        makeCase("VMMutationPayload", vmMutation(), {"state"},
                 {"vmID", "bundlePath", "diskID", "fileName", "newSizeGB", "portForwards",
                  "configImpact", "config", "warnings"}),
        makeCase("StartPreflightPayload", StartPreflightPayload{samples::kVMID, {"Disk missing."}},
                 {"vmID", "issues"}, {}),
        makeCase("GuestIPAddressPayload", GuestIPAddressPayload{"10.0.0.2", 8}, {"address"},
                 {"prefixLength"}),
        makeCase("GuestNICPayload", guestNIC(), {"name", "ipv4", "ipv6"}, {"macAddress", "isUp"}),
        makeCase("GuestEnvironmentPayload", guestEnvironment(), {"osName", "osVersion", "nics"},
                 {"kernelVersion", "hostname", "userName"}),
        makeCase("VMGuestNetworkPayload", guestNetwork(), {"vmID", "vmName", "state", "live", "nics"},
                 {"toolsConnected", "environment", "agentBuild", "agentOutdated"}),
        makeCase("SnapshotSummaryPayload", snapshotSummary(),
                 {"id", "vmID", "name", "notes", "createdAt", "includesMemoryState", "sizeBytes"},
                 {"privateSizeBytes", "capturedConfig"}),
        makeCase("SnapshotsListPayload", SnapshotsListPayload{{snapshotSummary()}}, {"snapshots"}, {}),
        makeCase("SnapshotMutationPayload",
                 SnapshotMutationPayload{"snapshotted", "op-1", "snap-1", snapshotSummary(), "/x",
                                         runnerRecord(), runnerEnvelope(), "careful"},
                 {"state"},
                 {"operationID", "snapshotID", "snapshot", "path", "runner", "runnerResponse",
                  "warning"}),
        makeCase("RestoreFailurePayload", restoreFailure(), {"at", "reason", "attempts"},
                 {"detail", "sessionLocked", "incompatible"}),
        makeCase("NVRAMVariable", NVRAMVariable{"boot-args", "-v"}, {"name", "value"}, {}),
        makeCase("NVRAMVariablesPayload",
                 NVRAMVariablesPayload{samples::kVMID, {NVRAMVariable{"boot-args", "-v"}}},
                 {"vmID", "variables"}, {}),
        makeCase("FirewallNetworkStatus", firewallNetwork(),
                 {"networkID", "name", "state", "skippedRules"}, {"subnet", "detail"}),
        makeCase("FirewallStatusPayload", FirewallStatusPayload{{firewallNetwork()}}, {"networks"}, {}),
        makeCase("InstallStartedPayload",
                 InstallStartedPayload{"installing", samples::kVMID, 999, "/s/installs/x.json",
                                       "/s/x-install.log"},
                 {"state", "vmID", "pid", "progressPath", "logPath"}, {}),
        makeCase("InstallStatusPayload", installStatus(),
                 {"vmID", "phase", "fractionCompleted", "isComplete"},
                 {"vmName", "state", "errorMessage", "updatedAt", "logPath"}),
        makeCase("CaptureFramePayload", captureFrame(), {"state"},
                 {"frameData", "runner", "runnerResponse"}),
    };
}

namespace {

// The fixture holds no state; everything a test needs comes from GetParam, and each TEST_P below
// runs once for each entry of allCases.
class PayloadCodingTest : public ::testing::TestWithParam<PayloadCase> {};

using samples::keysOf;

// Runs a decode that must either succeed or fail with the coding layer's
// error; anything else (another exception type, an empty message) is a fault.
void expectDecodesOrFailsCleanly(const std::function<void()>& decode, const std::string& what) {
    // EXPECT_THROW would not do here, since a decode that returns normally is also a pass. The
    // caller uses this where the value put in may happen to suit the field.
    try {
        decode();
    } catch (const DecodingError& error) {
        EXPECT_FALSE(std::string(error.what()).empty()) << what;
    } catch (const std::exception& error) {
        ADD_FAILURE() << what << ": unexpected exception " << error.what();
    }
}

TEST_P(PayloadCodingTest, RoundTripsWithExactlyItsKeys) {
    const PayloadCase& c = GetParam();
    const RoundTrip trip = c.roundTrips();
    // The comparison is between texts, so a changed key order or number format fails too, not just
    // a changed value.
    EXPECT_EQ(trip.compact, trip.sample);
    EXPECT_EQ(trip.pretty, trip.sample);
    // Equal texts are not enough: a field that the coding leaves out altogether would give the
    // same text each time, yet the value read back would differ from the sample.
    EXPECT_TRUE(trip.equal) << "read back unequal to the sample " << trip.sample;
    // Values that compare equal must hash alike, or lookups in unordered containers would miss
    // them.
    EXPECT_TRUE(trip.hashesAlike) << "read back hashing unlike the sample " << trip.sample;
    std::set<std::string> all = c.required;
    all.insert(c.optional.begin(), c.optional.end());
    // Set equality works in both directions. A key the record writes but the case does not list
    // fails, and so does a listed optional key whose field the sample leaves empty.
    EXPECT_EQ(keysOf(c.sample), all);
    // Keys the record does not name are ignored and not written back.
    Json extended = c.sample;
    // The value is an array, so skipping the unknown key means skipping a nested value as well.
    extended["someFutureKey"] = Json::array({1, 2});
    EXPECT_EQ(c.reencode(extended), c.sample);
}

TEST_P(PayloadCodingTest, RequiredKeysMustBePresentAndNonNull) {
    const PayloadCase& c = GetParam();
    // Each key is taken out of a fresh copy, so the failure can be put down to that one key. A
    // case with no required keys passes through the loop without a check.
    for (const auto& key : c.required) {
        Json missing = c.sample;
        missing.erase(key);
        // The error is caught by hand because its kind and text are examined, which EXPECT_THROW
        // cannot do.
        try {
            c.reencode(missing);
            ADD_FAILURE() << c.name << " decoded without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
            // The message must name the key in double quotes, as in "pid", so that a reader of the
            // error learns which key was absent.
            EXPECT_NE(std::string(error.what()).find("\"" + key + "\""), std::string::npos)
                << error.what();
        }
        Json null = c.sample;
        null[key] = nullptr;
        // For null any DecodingError will do; its kind is left open, unlike that for an absent
        // key.
        EXPECT_THROW(c.reencode(null), DecodingError) << c.name << "." << key << " = null";
    }
}

TEST_P(PayloadCodingTest, OptionalKeysReadAbsentOrNullAsNoValue) {
    const PayloadCase& c = GetParam();
    // With all optional keys gone at once, the result must equal the input exactly, so no field
    // may come back as null or as a filled-in default.
    Json minimal = c.sample;
    for (const auto& key : c.optional) minimal.erase(key);
    EXPECT_EQ(c.reencode(minimal), minimal) << c.name;
    for (const auto& key : c.optional) {
        // Here one key at a time is null while the others keep their values. The null must not be
        // written back: a RunnerEnvelope read with "error": null is written with "ok" and "result"
        // alone.
        Json null = c.sample;
        null[key] = nullptr;
        Json expected = c.sample;
        expected.erase(key);
        EXPECT_EQ(c.reencode(null), expected) << c.name << "." << key;
    }
}

TEST_P(PayloadCodingTest, WrongKindsFailCleanly) {
    const PayloadCase& c = GetParam();
    // Besides one value or more of each JSON kind, the list has numbers at the edges: 65536 is one
    // above the 16-bit range, 1e300 exceeds every integer type, and the last two are the least
    // signed and greatest unsigned 64-bit integers. The least one is written as a subtraction
    // because its digits without the sign do not fit a long long.
    const std::vector<Json> strangers = {
        "text", 7, -1, 1.5, true, Json::array(), Json::object(), Json::array({nullptr}),
        65536, 1e300, -9223372036854775807LL - 1, 18446744073709551615ull};
    for (const auto& [key, original] : c.sample.items()) {
        // Some of these values suit the field, such as "text" for a name, so either outcome is
        // accepted as long as a refusal is a DecodingError.
        for (const Json& stranger : strangers) {
            Json changed = c.sample;
            changed[key] = stranger;
            expectDecodesOrFailsCleanly([&] { c.reencode(changed); },
                                        c.name + "." + key + " = " + stranger.dump());
        }
    }
    // A value of a different kind than the sample's always fails, except for
    // open JSON values, which accept every kind.
    for (const auto& [key, original] : c.sample.items()) {
        // Wrapping the string in an array keeps its content but changes its kind. A sample must
        // therefore not fill an open JSON field with a bare string, since that field would accept
        // the array and fail this check.
        if (original.is_string()) {
            Json changed = c.sample;
            changed[key] = Json::array({original});
            EXPECT_THROW(c.reencode(changed), DecodingError) << c.name << "." << key;
        }
    }
    // A record without required keys must refuse these as well: an empty array is not taken for an
    // empty object.
    for (const Json& notAnObject : {Json(nullptr), Json("x"), Json(1), Json::array()})
        EXPECT_THROW(c.reencode(notAnObject), DecodingError) << c.name;
}

TEST_P(PayloadCodingTest, TruncatedBytesFail) {
    const PayloadCase& c = GetParam();
    const std::string bytes = writeJSON(c.sample);
    // The lengths run from 0, the empty text, to one byte short of the whole. Each cut lacks at
    // least the object's closing brace, which holds only while writeJSON puts nothing after that
    // brace.
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_THROW(c.reencodeBytes(std::string_view(bytes).substr(0, length)), DecodingError)
            << c.name << " cut to " << length << " bytes";
    // The whole text must still read; otherwise the refusals above would prove nothing about the
    // cuts.
    EXPECT_EQ(c.reencodeBytes(bytes), c.sample);
}

// Another payload's bytes read as a payload exactly when they carry every key
// it requires and every key it names holds a value of the kind it reads; the
// keys it does not name are dropped. Wherever the other carries every
// required key, a key both name has the same type in both, except in the
// pairs below.
struct KindClash {
    // The payload the bytes are read as. This and the source must match PayloadCase names exactly.
    const char* target;
    const char* source;
    const char* why;
};
// The pairs have a direction. The reverse of an entry needs its own line only if that payload also
// carries every required key of the other.
constexpr KindClash kKindClashes[] = {
    {"SnapshotsListPayload", "VMSummaryPayload",
     "a VM summary's snapshots are open JSON values, not snapshot summaries"},
};

bool clashes(const std::string& target, const std::string& source) {
    // Comparing a std::string with a char pointer compares the characters, not the addresses.
    for (const auto& clash : kKindClashes)
        if (target == clash.target && source == clash.source) return true;
    return false;
}

TEST_P(PayloadCodingTest, BytesOfOtherPayloadsReadOnlyWhenTheyCarryItsKeys) {
    const PayloadCase& c = GetParam();
    // The list is built anew in each instance, so the work grows with the square of the number of
    // cases.
    for (const PayloadCase& other : allCases()) {
        if (other.name == c.name) continue;
        SCOPED_TRACE(other.name + " read as " + c.name);
        const std::string bytes = writeJSON(other.sample);
        std::vector<std::string> missing;
        for (const auto& key : c.required)
            if (!other.sample.contains(key)) missing.push_back(key);
        // Either reason is enough for a refusal. A pair listed as a clash has nothing missing, so
        // the message then speaks of the kind instead of indexing the empty list.
        if (!missing.empty() || clashes(c.name, other.name)) {
            EXPECT_THROW(c.reencodeBytes(bytes), DecodingError)
                << (missing.empty() ? "a key of another kind" : "without \"" + missing[0] + "\"");
            continue;
        }
        // The expected result is the other sample cut down to the keys this record names, required
        // or optional. Comparing it whole also shows that nested values survive unchanged.
        Json expected = Json::object();
        for (const auto& [key, value] : other.sample.items())
            if (c.required.contains(key) || c.optional.contains(key)) expected[key] = value;
        // An exception that left the test body would end the test at the first refused payload;
        // catching it lets the remaining ones be tried and reports the reason.
        try {
            EXPECT_EQ(c.reencodeBytes(bytes), expected);
        } catch (const DecodingError& error) {
            ADD_FAILURE() << "refused: " << error.what();
        }
    }
}

// An entry is only needed where every required key is there.
TEST(PayloadCrossDecoding, KindClashesAreBetweenPayloadsThatShareTheRequiredKeys) {
    const auto cases = allCases();
    // The lambda returns a reference into the local list, so that list must outlive target and
    // source. A name that matches no case throws, which fails the test and exposes a misspelled
    // entry.
    const auto find = [&](const char* name) -> const PayloadCase& {
        for (const auto& c : cases)
            if (c.name == name) return c;
        throw std::logic_error(std::string("no payload case ") + name);
    };
    for (const auto& clash : kKindClashes) {
        SCOPED_TRACE(clash.why);
        const PayloadCase& target = find(clash.target);
        const PayloadCase& source = find(clash.source);
        // If the source lacked one of these keys, the cross-reading test would expect a refusal
        // anyway and the entry would be needless. That the kinds really differ is checked there,
        // by the expected exception.
        for (const auto& key : target.required) EXPECT_TRUE(source.sample.contains(key)) << key;
    }
}

// The cases are copied into the test registry, so the temporary list need not last. The name
// function replaces the default numeric suffix, giving instances such as
// TruncatedBytesFail/RunnerEnvelope; GoogleTest accepts letters, digits and underscores there and
// requires names to be unique.
INSTANTIATE_TEST_SUITE_P(AllPayloads, PayloadCodingTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<PayloadCase>& info) {
                             return info.param.name;
                         });

// A few pairs that must fail for certain: the payloads share no required keys.
TEST(PayloadCrossDecoding, UnrelatedPayloadsAreRefused) {
    using namespace samples;
    // The snapshot summary has "id" and "name" but none of the other keys a VM summary requires,
    // such as "os" and "bundlePath".
    EXPECT_THROW(decodeJSON<VMSummaryPayload>(encodeJSON(snapshotSummary())), DecodingError);
    // Having "vms" is not enough: the library also requires "vmRoot", "generatedAt" and others.
    EXPECT_THROW(decodeJSON<LibraryPayload>(encodeJSON(VMListPayload{{vmSummary()}})),
                 DecodingError);
    // A default-constructed record still writes its required keys, but "phase",
    // "fractionCompleted" and "isComplete" are not among them.
    EXPECT_THROW(decodeJSON<InstallStatusPayload>(encodeJSON(InstallStartedPayload{})),
                 DecodingError);
    // A lifecycle reply may hold an envelope under "runnerResponse", but it has no "ok" at the top
    // level, which is where it is looked for.
    EXPECT_THROW(decodeJSON<RunnerEnvelope>(encodeJSON(lifecycle())), DecodingError);
    EXPECT_THROW(decodeJSON<CloudImageCatalog>(encodeJSON(cloudImages())), DecodingError);
}

}  // namespace
}  // namespace corvane::payload_coding
