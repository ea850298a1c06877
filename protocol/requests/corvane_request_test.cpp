// The request enumeration on the wire: one table of every case with its
// exact argument object, and how a request names its case and gives its
// arguments.
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "protocol/payloads/payload_test_samples.h"
#include "protocol/requests/corvane_request.h"

namespace corvane {
namespace {

using namespace requests;
using K = RequestKind;

// Any case, named by its kind; the cases of a shared record are built this way.
template <RequestKind Kind>
CorvaneRequest make(RequestArguments<Kind> arguments) {
    // Several kinds can share one record type, so the record alone can't tell which case is meant.
    // The kind is therefore a template argument, and `make<K::stop>({"dev"})` and
    // `make<K::powerOff>({"dev"})` differ only there.
    return CorvaneRequest::make<Kind>(std::move(arguments));
}

// Returns the same fixed values on each call. The runnerEvent row calls it twice, once for the
// request and once for the expected JSON, so a value that varied between calls would make the two
// sides disagree.
ServiceEvent sampleEvent() {
    ServiceEvent e;
    e.kind = "vmStateChanged";
    e.vmID = samples::kVMID;
    e.state = "running";
    // A string that happens to hold JSON text, not a nested object; its quotes have to survive
    // escaping on the way out and back.
    e.detail = "{\"x\":1}";
    // The largest unsigned 64-bit value, 2^64 - 1. Passing it through a double or a signed 64-bit
    // integer would change it, so the round trip notices either.
    e.sequence = 18446744073709551615ull;
    e.generatedAt = "2025-01-31T09:41:07.123Z";
    e.reason = "booted";
    e.vmName = "Dev";
    return e;
}

// The activityHistory row spells both instants out as text. Between them they cover a fraction of
// .123 and a whole second, which must still be written as .000.
const Date kSince = Date::fromMillisecondsSince1970(1738316467123);  // 2025-01-31T09:41:07.123Z
const Date kUntil = Date::fromMillisecondsSince1970(1738320000000);  // 2025-01-31T10:40:00.000Z

// One table row. `optional` has to be a subset of the labels in `arguments`, and a label left out
// of it is taken as required, so a new argument must be entered in both places when it may be
// absent. The tests parse `arguments` before comparing, so spacing and label order in it don't
// matter.
struct RequestCase {
    CorvaneRequest request;  // every optional argument filled
    std::string arguments;   // the exact argument object it writes
    std::set<std::string> optional;  // labels that may be absent
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestCase. It makes a failing row print as its case name.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.request.caseName(); }

// Gives the argument object of a case whose single argument has no label: a record R is written as
// `{"_0":R}`. The rows using it build R with the record's own toJSON(), so they check the wrapping
// and not the record's fields.
std::string wrapped(const Json& record) { return Json{{"_0", record}}.dump(); }

// One row per case, with argument objects written out by hand so that a label
// or a value form that drifts from the protocol shows up here.
std::vector<RequestCase> allCases() {
    // Rows must stand in the order of the RequestKind enumerators, since a later test compares
    // each index with the kind. Several values are chosen as edges: -1 and -5 for signed numbers,
    // 2^64 - 1 for targetMemoryMB, an empty `notes` that must still be written. The byte arguments
    // cover the base64 paddings: 12 bytes need none, "ab" ends in one `=`, "a" in two. The bytes
    // 00 ff are built with an explicit length, because a plain C string would stop at the leading
    // zero.
    return {
        {make<K::ping>({}), "{}", {}},
        {make<K::status>({}), "{}", {}},
        {Shutdown{true}, R"({"restart":true})", {"restart"}},
        {make<K::installAgent>({}), "{}", {}},
        {make<K::uninstallAgent>({}), "{}", {}},
        {make<K::agentStatus>({}), "{}", {}},
        {make<K::xpcServiceName>({}), "{}", {}},
        {Library{true}, R"({"includeSnapshots":true})", {}},
        {make<K::list>({}), "{}", {}},
        {make<K::show>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::checkStart>({"dev"}), R"({"selector":"dev"})", {}},
        {Start{"dev", true, false}, R"({"selector":"dev","headless":true,"recovery":false})", {}},
        {make<K::stop>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::powerOff>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::suspend>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::pause>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::resume>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::restart>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::showWindow>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::hideWindow>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::captureFrame>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::guestInfo>({"dev"}), R"({"selector":"dev"})", {}},
        {TransferFiles{"dev", {"/a", "/b c"}, "OP-1"},
         R"({"selector":"dev","paths":["/a","/b c"],"operationID":"OP-1"})",
         {"operationID"}},
        {make<K::cancelTransfer>({"dev", "OP-1"}), R"({"selector":"dev","operationID":"OP-1"})",
         {"operationID"}},
        {make<K::attachAgentImage>({"dev"}), R"({"selector":"dev"})", {}},
        {AttachUSBMassStorage{"dev", "/x.img"}, R"({"selector":"dev","path":"/x.img"})", {}},
        {make<K::listUSB>({"dev"}), R"({"selector":"dev"})", {}},
        {DetachUSB{"dev", "U-1"}, R"({"selector":"dev","uuid":"U-1"})", {}},
        {SetNetworkAttachment{"dev", -1, "bridged", "en0", "N-1"},
         R"({"selector":"dev","nicIndex":-1,"mode":"bridged","bridgedInterface":"en0","networkID":"N-1"})",
         {"mode", "bridgedInterface", "networkID"}},
        {make<K::networkAttachmentStates>({"dev"}), R"({"selector":"dev"})", {}},
        {make<K::memoryBalloonStatus>({"dev"}), R"({"selector":"dev"})", {}},
        {SetMemoryBalloonTarget{"dev", 18446744073709551615ull},
         R"({"selector":"dev","targetMemoryMB":18446744073709551615})", {}},
        {make<K::trimDisk>({"dev"}), R"({"selector":"dev"})", {}},
        {RecordActivity{"snapshot", "Took it", "fine", "V-1", "Dev", "disk full"},
         R"({"kind":"snapshot","title":"Took it","detail":"fine","vmID":"V-1","vmName":"Dev","failed":"disk full"})",
         {"detail", "vmID", "vmName", "failed"}},
        {make<K::purgeTaskHistory>({}), "{}", {}},
        {ListOperations{"dev"}, R"({"selector":"dev"})", {"selector"}},
        {ActivityHistory{"disk", kSince, kUntil, std::vector<std::string>{"snapshot"},
                         std::vector<std::string>{"failed", "completed"}, -5},
         R"({"query":"disk","since":"2025-01-31T09:41:07.123Z","until":"2025-01-31T10:40:00.000Z",
             "kinds":["snapshot"],"states":["failed","completed"],"limit":-5})",
         {"query", "since", "until", "kinds", "states"}},
        {make<K::operationStatus>({"OP-1"}), R"({"operationID":"OP-1"})", {}},
        {make<K::cancelOperation>({"OP-1"}), R"({"operationID":"OP-1"})", {}},
        {AddPortForward{"dev", R"({"hostPort":2222})"},
         R"({"selector":"dev","forwardJSON":"{\"hostPort\":2222}"})", {}},
        {RemovePortForward{"dev", "2222"}, R"({"selector":"dev","forwardSelector":"2222"})", {}},
        {make<K::listSnapshots>({"dev"}), R"({"selector":"dev"})", {}},
        {TakeSnapshot{"dev", "Before", "", SnapshotCaptureMode::diskAndMemory, "OP-1"},
         R"({"selector":"dev","name":"Before","notes":"","mode":"diskAndMemory","operationID":"OP-1"})",
         {"operationID"}},
        {make<K::cancelSnapshot>({"dev", "OP-1"}), R"({"selector":"dev","operationID":"OP-1"})",
         {"operationID"}},
        {DeleteSnapshot{"dev", "S-1"}, R"({"selector":"dev","snapshotID":"S-1"})", {}},
        {RevertSnapshot{"dev", "S-1", true}, R"({"selector":"dev","snapshotID":"S-1","resume":true})", {}},
        {ExportSnapshot{"dev", "S-1", "/out"},
         R"({"selector":"dev","snapshotID":"S-1","destinationFolder":"/out"})", {}},
        {CreateVM{Bytes("{\"name\":\"x\"}"), "L-1"}, R"({"configData":"eyJuYW1lIjoieCJ9","locationID":"L-1"})",
         {"locationID"}},
        {CreateVMFromCloudImage{samples::cloudVMRequest()}, wrapped(samples::cloudVMRequest().toJSON()), {}},
        {make<K::cloudImages>({}), "{}", {}},
        {PullCloudImage{"ubuntu-24.04", "L-1"}, R"({"source":"ubuntu-24.04","locationID":"L-1"})",
         {"locationID"}},
        {FetchMacOSInstaller{"latest"}, R"({"catalogID":"latest"})", {}},
        {ImportMacOSInstaller{"/x.ipsw"}, R"({"path":"/x.ipsw"})", {}},
        {DeleteMacOSInstaller{"x.ipsw"}, R"({"fileName":"x.ipsw"})", {}},
        {UpdateNetwork{"N-1", "{}"}, R"({"id":"N-1","patchJSON":"{}"})", {"id"}},
        {DeleteNetwork{"N-1"}, R"({"id":"N-1"})", {}},
        {FirewallStatus{false}, R"({"enforce":false})", {}},
        {make<K::nvramVariables>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {SetNVRAMVariable{"V-1", "boot-args", "-v"}, R"({"vmID":"V-1","name":"boot-args","value":"-v"})",
         {"value"}},
        {CreateMacOSVM{samples::macOSVMRequest()}, wrapped(samples::macOSVMRequest().toJSON()), {}},
        {make<K::flattenDisk>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {UpdateConfig{"V-1", Bytes(std::string("\x00\xff", 2))}, R"({"vmID":"V-1","configData":"AP8="})", {}},
        {UpdateConfigMerge{"V-1", Bytes("a"), Bytes("ab")},
         R"({"vmID":"V-1","baseConfigData":"YQ==","newConfigData":"YWI="})", {}},
        {SetUSBPassthroughDevices{"V-1", "[]"}, R"({"vmID":"V-1","devicesJSON":"[]"})", {}},
        {CloneVM{"V-1", "Copy", "L-1", true, "star"},
         R"({"sourceID":"V-1","newName":"Copy","locationID":"L-1","asVM":true,"iconName":"star"})",
         {"locationID", "asVM", "iconName"}},
        {LinkedCloneVM{"V-1", "Copy", "L-1"}, R"({"sourceID":"V-1","newName":"Copy","locationID":"L-1"})",
         {"locationID"}},
        {CloneFromSnapshot{"V-1", "S-1", "Copy", "L-1"},
         R"({"vmID":"V-1","snapshotID":"S-1","newName":"Copy","locationID":"L-1"})", {"locationID"}},
        {make<K::discardSavedState>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {AddDisk{"V-1", 0, "raw"}, R"({"vmID":"V-1","sizeGB":0,"format":"raw"})", {}},
        {RemoveDisk{"V-1", "D-1"}, R"({"vmID":"V-1","diskID":"D-1"})", {}},
        {ExpandDisk{"V-1", "disk.img", 128}, R"({"vmID":"V-1","fileName":"disk.img","newSizeGB":128})", {}},
        {ConvertDiskToASIF{"V-1", "disk.img"}, R"({"vmID":"V-1","fileName":"disk.img"})", {}},
        {AttachISO{"V-1", "/x.iso"}, R"({"vmID":"V-1","path":"/x.iso"})", {}},
        {make<K::detachISO>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {make<K::markBootedOnce>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {make<K::setIsTemplate>({"V-1", true}), R"({"vmID":"V-1","value":true})", {}},
        {make<K::setAutoStart>({"V-1", false}), R"({"vmID":"V-1","value":false})", {}},
        {make<K::addNIC>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {RemoveNIC{"V-1", "NIC-1"}, R"({"vmID":"V-1","nicID":"NIC-1"})", {}},
        {make<K::moveToTrash>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {ExportVM{"V-1", "/out"}, R"({"vmID":"V-1","destinationFolder":"/out"})", {}},
        {ImportVM{"/in/Dev.corvane", "L-1", true},
         R"({"sourcePath":"/in/Dev.corvane","locationID":"L-1","move":true})", {"locationID"}},
        {MigrateVM{"V-1", "L-2", true}, R"({"vmID":"V-1","destinationLocationID":"L-2","warm":true})", {}},
        {InstallMacOS{"V-1", "/x.ipsw"}, R"({"vmID":"V-1","ipswPath":"/x.ipsw"})", {}},
        {make<K::installStatus>({"V-1"}), R"({"vmID":"V-1"})", {}},
        {RunnerEvent{"V-1", sampleEvent()},
         Json{{"vmID", "V-1"}, {"event", sampleEvent().toJSON()}}.dump(), {}},
    };
}

// Starts from a JSON value rather than bytes, so tests can alter single members before decoding.
CorvaneRequest decode(const Json& json) { return fromJSON<CorvaneRequest>(json); }

// Each TEST_P below runs once per table row, with the row as its parameter.
class EveryCase : public ::testing::TestWithParam<RequestCase> {};

TEST_P(EveryCase, WritesItsCaseNameAndExactArguments) {
    const RequestCase& c = GetParam();
    // A request is an object with one member, the case name, holding the arguments:
    // `{"stop":{"selector":"dev"}}`. The name comes from the request itself here, so it is the
    // table test further down that ties names to the declared list.
    const Json expected{{std::string(c.request.caseName()), Json::parse(c.arguments)}};
    EXPECT_EQ(c.request.toJSON(), expected);
}

TEST_P(EveryCase, ReadsBackEqualFromItsWireBytes) {
    const RequestCase& c = GetParam();
    // Goes through real bytes, unlike decode(), so number text, string escapes and base64 are all
    // read back as well.
    EXPECT_EQ(decodeJSON<CorvaneRequest>(encodeJSON(c.request)), c.request);
}

// Required labels fail when missing or null; optional labels read as absent
// either way and are then left out when written again.
TEST_P(EveryCase, RequiredAndOptionalArguments) {
    const RequestCase& c = GetParam();
    const std::string name(c.request.caseName());
    const Json arguments = Json::parse(c.arguments);
    // Changes one label at a time and leaves the others in place, so a failure points at that
    // label. A case without arguments, such as ping, has nothing to loop over and passes.
    for (const auto& [label, value] : arguments.items()) {
        SCOPED_TRACE(label);
        Json missing = arguments;
        missing.erase(label);
        Json null = arguments;
        // The key stays and only its value becomes null, which is a different input from the
        // erased key above.
        null[label] = nullptr;
        if (c.optional.count(label)) {
            // Compares what is written back, not just that decoding succeeds. For cancelTransfer,
            // both `{"selector":"dev"}` and `{"selector":"dev","operationID":null}` must come out
            // as `{"selector":"dev"}`.
            EXPECT_EQ(decode({{name, missing}}).toJSON(), Json({{name, missing}}));
            EXPECT_EQ(decode({{name, null}}).toJSON(), Json({{name, missing}}));
        } else {
            try {
                decode({{name, missing}});
                // Reached only if decoding did not throw. ADD_FAILURE doesn't end the test, so the
                // remaining labels are still tried.
                ADD_FAILURE() << "decoded without " << label;
            } catch (const DecodingError& e) {
                EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
                // The path runs from the case name to the label, for example `stop.selector`.
                EXPECT_EQ(e.path().text(), name + "." + label);
            }
            try {
                decode({{name, null}});
                ADD_FAILURE() << "decoded with null " << label;
            } catch (const DecodingError& e) {
                // Null must be reported differently from a missing key, so callers can tell the
                // two apart by kind.
                EXPECT_EQ(e.kind(), DecodingError::Kind::valueNotFound);
            }
        }
    }
    // The loop above looks only at labels found in `arguments`. Without this check, a misspelt
    // entry in `optional` would go unnoticed there.
    for (const auto& label : c.optional) EXPECT_TRUE(arguments.contains(label)) << label;
}

TEST_P(EveryCase, IgnoresLabelsAndMembersItDoesNotName) {
    const RequestCase& c = GetParam();
    const std::string name(c.request.caseName());
    Json arguments = Json::parse(c.arguments);
    arguments["notAnArgument"] = Json::array({1, 2});
    // "PING" differs from a real case only in letter case, so names must match exactly. The two
    // extra members must neither be chosen as the case nor make decoding fail.
    const Json outer{{name, arguments}, {"alsoNoCase", nullptr}, {"PING", Json::object()}};
    EXPECT_EQ(decode(outer), c.request);
}

// The case name becomes the test name's suffix, so one case can be run by filter. GoogleTest
// requires these suffixes to be unique and made of letters, digits and underscores, so a case can
// have only one row.
INSTANTIATE_TEST_SUITE_P(Requests, EveryCase, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return std::string(info.param.request.caseName()); });

TEST(RequestCases, TheTableCoversEveryCaseInDeclaredOrder) {
    // These views are compared after the loop, when the temporary table is already destroyed.
    // caseName() must therefore return text that doesn't live inside the request.
    std::vector<std::string_view> tableNames;
    for (const auto& c : allCases()) {
        // The kind's enumerator stands at the case's place in the declared order.
        EXPECT_EQ(static_cast<std::size_t>(c.request.kind()), tableNames.size()) << c.request.caseName();
        EXPECT_EQ(caseName(c.request.kind()), c.request.caseName());
        tableNames.push_back(c.request.caseName());
    }
    const auto declared = CorvaneRequest::caseNames();
    // Comparing whole lists catches a missing, extra or swapped row. A case added to the
    // enumeration needs its row at the same place.
    EXPECT_EQ(tableNames, std::vector<std::string_view>(declared.begin(), declared.end()));
    // Literal names at both ends pin the declared list to fixed text, not just to the table.
    EXPECT_EQ(declared.front(), "ping");
    EXPECT_EQ(declared.back(), "runnerEvent");
}

TEST(RequestCaseName, NamesTheCaseWithoutArguments) {
    EXPECT_EQ(CorvaneRequest(TakeSnapshot{"dev", "n", "", SnapshotCaptureMode::diskOnly, {}}).caseName(),
              "takeSnapshot");
    EXPECT_EQ(make<K::ping>({}).caseName(), "ping");
    // Equal arguments under different kinds are still different requests, so equality has to
    // include the kind; the next line checks that it includes the arguments too.
    EXPECT_NE(make<K::stop>({"a"}), make<K::powerOff>({"a"}));
    EXPECT_NE(make<K::stop>({"a"}), make<K::stop>({"b"}));
}

// A record shared by several cases is read under each case's own kind, or as
// the record of the whole family.
TEST(RequestAccess, ArgumentsReadUnderTheirOwnKind) {
    const CorvaneRequest stop = make<K::stop>({"dev"});
    EXPECT_EQ(stop.kind(), K::stop);
    EXPECT_EQ(stop.as<K::stop>().selector, "dev");
    // An ASSERT, because the next line dereferences the pointer from get(), which is null when the
    // request holds another record.
    ASSERT_TRUE(stop.is<SelectorArguments>());
    EXPECT_EQ(stop.get<SelectorArguments>()->selector, "dev");
    EXPECT_FALSE(stop.is<VMIDArguments>());
    EXPECT_EQ(stop.get<Start>(), nullptr);
    // Both kinds take a selector, yet as() goes by the exact kind and throws, where get() on a
    // wrong record returns null.
    try {
        (void)stop.as<K::powerOff>();
        ADD_FAILURE() << "read a stop request as powerOff";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "The request is the case \"stop\", not \"powerOff\"; read the arguments under "
                     "the request's own kind.");
    }

    // A record of one case alone names its case.
    const CorvaneRequest start = Start{"dev", true, false};
    EXPECT_EQ(start.kind(), K::start);
    EXPECT_TRUE(start.as<K::start>().headless);
    // Start also has a selector but is a record of its own, so it doesn't count as
    // SelectorArguments.
    EXPECT_FALSE(start.is<SelectorArguments>());
}

TEST(RequestAccess, CopiesAndMovedFromRequestsKeepTheirCase) {
    CorvaneRequest original = make<K::setIsTemplate>({"V-1", true});
    const CorvaneRequest copy = original;
    const CorvaneRequest moved = std::move(original);
    EXPECT_EQ(copy, moved);
    // The source of a move must still hold its case and arguments. A plain memberwise move would
    // usually leave `vmID` empty and fail here. This compares dumped text, so member order
    // matters: `value` comes before `vmID`.
    EXPECT_EQ(original.toJSON().dump(), R"({"setIsTemplate":{"value":true,"vmID":"V-1"}})");
    CorvaneRequest assigned = make<K::ping>({});
    // The target starts as ping, so assignment has to replace the kind together with the
    // arguments.
    assigned = moved;
    EXPECT_EQ(assigned, copy);
    EXPECT_EQ(assigned.as<K::setIsTemplate>().vmID, "V-1");
}

}  // namespace
}  // namespace corvane
