// The request envelope, the wording of undecodable requests and the build
// stamp that names which program sent them.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/bundle_info.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace coder = CorvaneProtocolCoder;
using namespace requests;

// ----- Envelope --------------------------------------------------------------

TEST(RequestEnvelope, CarriesProtocolVersionBuildAndTimeout) {
    // Start converts to a CorvaneRequest by itself, and its three values come back below under
    // selector, headless and recovery.
    const Json envelope =
        Json::parse(coder::encodeRequest(Start{"dev", true, false}, 12.5));
    EXPECT_EQ(envelope["protocolVersion"], 3);
    EXPECT_EQ(envelope["build"], coder::currentBuild());
    EXPECT_EQ(envelope["timeout"], 12.5);
    EXPECT_EQ(envelope["request"], Json::parse(R"({"start":{"selector":"dev","headless":true,"recovery":false}})"));
    // Four keys and no more, so a field added to the envelope has to be added here too.
    EXPECT_EQ(envelope.size(), 4u);
}

TEST(RequestEnvelope, WithoutTimeoutHasNoTimeoutKey) {
    const std::string bytes = coder::encodeRequest(CorvaneRequest::make<RequestKind::ping>({}));
    EXPECT_FALSE(Json::parse(bytes).contains("timeout"));
    // Looks through the whole text, so an unset field written as null would be noticed anywhere,
    // also inside the request.
    EXPECT_EQ(bytes.find("null"), std::string::npos);
    EXPECT_FALSE(coder::decodeRequest(bytes).timeout.has_value());
}

TEST(RequestEnvelope, DecodesWhatItEncodes) {
    // The time has a fraction of 123 ms, which must survive, and the unset fields must come back
    // unset. With a timeout the envelope is not of the plain form, so decodeRequest reads it as a
    // whole document.
    const CorvaneRequest request =
        ActivityHistory{"disk", Date::fromMillisecondsSince1970(1738316467123), std::nullopt,
                        std::vector<std::string>{"snapshot"}, std::nullopt, 20};
    const auto decoded = coder::decodeRequest(coder::encodeRequest(request, 30));
    EXPECT_EQ(decoded.request, request);
    EXPECT_EQ(decoded.timeout, 30.0);
}

TEST(RequestEnvelope, ReadsKeysInAnyOrderAndIgnoresOthers) {
    // The text doesn't start with the build key, so plainEnvelopeRequest declines it at once.
    // Version 99 is checked for its type but not compared with protocolVersion.
    const auto decoded = coder::decodeRequest(
        R"({"zzz":[1],"timeout":2,"build":"x","request":{"status":{}},"protocolVersion":99})");
    EXPECT_EQ(decoded.request, CorvaneRequest::make<RequestKind::status>({}));
    EXPECT_EQ(decoded.timeout, 2.0);
    // Served whatever version and build it names.
    EXPECT_EQ(coder::decodeRequest(R"({"request":{"ping":{}}})").request,
              CorvaneRequest::make<RequestKind::ping>({}));
}

// The envelope as the clients write it, and texts that differ from it in one
// way each, read as any envelope does.
TEST(RequestEnvelope, TheUsualFormAndItsNearMissesReadAsAnyEnvelope) {
    // decodeRequest has two ways to read an envelope: it cuts the request's text out of a plain
    // one, or reads the whole document. The cases below lie on both sides of that choice, and the
    // result must not show which way was taken.
    const CorvaneRequest ping = CorvaneRequest::make<RequestKind::ping>({});
    const CorvaneRequest status = CorvaneRequest::make<RequestKind::status>({});
    struct Case {
        std::string bytes;
        CorvaneRequest request;
        std::optional<double> timeout;
    };
    // The exact beginning encodeRequest writes, with the keys in alphabetical order, as
    // plainEnvelopeRequest requires.
    const std::string head = R"({"build":"1.4 (212) 9f3c2e1","protocolVersion":3,"request":)";
    // With "timeout":2 at the end, the text cut out as the request is {"ping":{}},"timeout":2,
    // which is not one JSON value; its parse fails and the whole document is read, so the timeout
    // is kept. A second request key takes the same path, and there the last one wins. The
    // backslash, the bytes of é and the minus of -3 make plainEnvelopeRequest decline, while a
    // lone 0 is a plain version.
    const Case cases[] = {
        {coder::encodeRequest(ping), ping, std::nullopt},
        {coder::encodeRequest(status), status, std::nullopt},
        {coder::encodeRequest(status, 4), status, 4.0},
        {head + R"({"ping":{}}})", ping, std::nullopt},
        {head + R"({"ping":{}},"timeout":2})", ping, 2.0},
        {head + R"({"ping":{}},"request":{"status":{}}})", status, std::nullopt},
        {head + R"({"ping":{},"unknown":[1]}})", ping, std::nullopt},
        {head + R"( {"ping":{}} })", ping, std::nullopt},
        {R"({"build":"a\/b é","protocolVersion":3,"request":{"ping":{}}})", ping, std::nullopt},
        {"{\"build\":\"caf\xc3\xa9\",\"protocolVersion\":3,\"request\":{\"ping\":{}}}", ping, std::nullopt},
        {R"({"build":"x","protocolVersion":0,"request":{"status":{}}})", status, std::nullopt},
        {R"({"build":"x","protocolVersion":-3,"request":{"status":{}}})", status, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto decoded = coder::decodeRequest(c.bytes);
        EXPECT_EQ(decoded.request, c.request);
        EXPECT_EQ(decoded.timeout, c.timeout);
    }
    // Both ways must refuse these. The last three guard the checks in plainEnvelopeRequest: 03 is
    // not a JSON number, ff is not UTF-8, and a raw tab may not stand in a JSON string. As only
    // the request is parsed on the short way, build and version text accepted too freely there
    // would let a broken document through. The ones before have a brace too few, no request, text
    // after the end, a null request, missing fields of start and a brace too many.
    for (const std::string& bytes :
         {head + R"({"ping":{}})", head + "}", head + R"({"ping":{}}})" + "x", head + R"(null})",
          head + R"({"start":{"selector":"dev"}}})", head + R"({"ping":{}}}})",
          std::string(R"({"build":"x","protocolVersion":03,"request":{"ping":{}}})"),
          std::string("{\"build\":\"\xff\",\"protocolVersion\":3,\"request\":{\"ping\":{}}}"),
          std::string("{\"build\":\"a\tb\",\"protocolVersion\":3,\"request\":{\"ping\":{}}}")}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(coder::decodeRequest(bytes), DecodingError);
    }
}

TEST(RequestEnvelope, RefusesBrokenEnvelopes) {
    // The request is good in the rows with a bad timeout, version or build; one field of the wrong
    // type still makes the envelope undecodable, even a stamp that decodeRequest doesn't use.
    // 1e400 is beyond the largest double, about 1.8e308.
    for (const char* bytes : {"", "not json", "[]", R"({"timeout":1})", R"({"request":null})",
                              R"({"request":{"ping":{}},"timeout":"soon"})",
                              R"({"request":{"ping":{}},"protocolVersion":"3"})",
                              R"({"request":{"ping":{}},"build":7})",
                              R"({"request":{"start":{"selector":"dev"}}})",
                              R"({"request":{"ping":{}},"timeout":1e400})"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(coder::decodeRequest(bytes), DecodingError);
    }
}

// ----- Mismatch wording ------------------------------------------------------

constexpr const char* kService = "1.4 (212) 9f3c2e1";

// clientPart brings its own brackets and trailing space, as in "(1.3 (200)) ", or is empty when
// the build is unknown, so that no double space is left.
std::string older(const std::string& clientPart) {
    return "This request comes from an older Corvane " + clientPart +
           "than CorvaneService (1.4 (212) 9f3c2e1). Quit and reopen Corvane, or use the corvane "
           "command from the updated app.";
}
// The client's build goes in as it is, without brackets; for an unknown one the caller passes "a
// newer build".
std::string newer(const std::string& client) {
    return "CorvaneService is still running Corvane 1.4 (212) 9f3c2e1, which doesn't understand this "
           "request from " +
           client +
           ". Restart it to finish updating: run `corvane service restart` or open Corvane. Running "
           "VMs keep running.";
}
// The second half is the DecodingError's own text for the request made by envelope(): its one key
// names no request, so none is found where one is expected.
const std::string kUnreadable =
    "CorvaneService (1.4 (212) 9f3c2e1) couldn't read the request: Invalid number of keys found, "
    "expected one.";

// One undecodable envelope, the build the service claims to have, and the whole reply expected.
// The text in what is only a label.
struct MismatchRow {
    const char* what;
    std::string bytes;
    std::string serviceBuild;
    std::string reply;
};

// GoogleTest finds this by argument type and prints the label for a row instead of its raw
// content.
void PrintTo(const MismatchRow& row, std::ostream* os) { *os << row.what; }

// The request never decodes, so the reply depends on the stamp alone. The comma is added only with
// a stamp, since {"request":{...},} would be broken JSON and test something else.
std::string envelope(const std::string& stamp) {
    return R"({"request":{"teleport":{}})" + std::string(stamp.empty() ? "" : ",") + stamp + "}";
}

class MismatchWording : public ::testing::TestWithParam<MismatchRow> {};

TEST_P(MismatchWording, GivesItsExactText) {
    const MismatchRow& row = GetParam();
    std::string description;
    try {
        // The exception must be the real one from decodeRequest, since its text is part of the
        // unreadable reply.
        coder::decodeRequest(row.bytes);
        FAIL() << "the envelope decoded";
    } catch (const DecodingError& error) {
        // The service's build is handed in, so the expected texts don't depend on the bundle the
        // test runs from.
        EXPECT_EQ(coder::describeUndecodableRequest(row.bytes, error, row.serviceBuild), row.reply);
    }
}

// The version decides first and build numbers count only when it is 3: version 2 is older even
// with build 999, version 4 newer even with build 1. At version 3, -1 is below 212 and so older,
// while an equal or missing number gives the unreadable text. A version of the wrong type discards
// the build too, as readStamp reads both or nothing. An empty build is still a build and is not
// replaced by "a newer build". The raw strings need the j delimiter because a build ending in )"
// would close a plain one.
INSTANTIATE_TEST_SUITE_P(
    Table, MismatchWording,
    ::testing::Values(
        MismatchRow{"not JSON", "\x01garbage", kService, older("")},
        MismatchRow{"not an object", "[3]", kService, older("")},
        MismatchRow{"stamp of the wrong type", envelope(R"j("protocolVersion":"3","build":"1.0 (1)")j"),
                    kService, older("")},
        MismatchRow{"no version, with build", envelope(R"j("build":"1.3 (200)")j"), kService,
                    older("(1.3 (200)) ")},
        MismatchRow{"no version, no build", envelope(""), kService, older("")},
        MismatchRow{"v3 without build", envelope(R"j("protocolVersion":3)j"), kService, kUnreadable},
        MismatchRow{"v3 build without number", envelope(R"j("protocolVersion":3,"build":"dev")j"),
                    kService, kUnreadable},
        MismatchRow{"v3 when ours has no number", envelope(R"j("protocolVersion":3,"build":"1.0 (5)")j"),
                    "unknown",
                    "CorvaneService (unknown) couldn't read the request: Invalid number of keys "
                    "found, expected one."},
        MismatchRow{"v3 same number", envelope(R"j("protocolVersion":3,"build":"1.4 (212) other")j"),
                    kService, kUnreadable},
        MismatchRow{"v3 lower number", envelope(R"j("protocolVersion":3,"build":"1.3 (99)")j"),
                    kService, older("(1.3 (99)) ")},
        MismatchRow{"v3 higher number", envelope(R"j("protocolVersion":3,"build":"1.5 (300) abc")j"),
                    kService, newer("1.5 (300) abc")},
        MismatchRow{"v3 numbers compare as signed", envelope(R"j("protocolVersion":3,"build":"x (-1)")j"),
                    kService, older("(x (-1)) ")},
        MismatchRow{"v2 with a higher build", envelope(R"j("protocolVersion":2,"build":"9.9 (999)")j"),
                    kService, older("(9.9 (999)) ")},
        MismatchRow{"v2 without build", envelope(R"j("protocolVersion":2)j"), kService, older("")},
        MismatchRow{"v4 without build", envelope(R"j("protocolVersion":4)j"), kService,
                    newer("a newer build")},
        MismatchRow{"v4 with a lower build", envelope(R"j("protocolVersion":4,"build":"0.1 (1)")j"),
                    kService, newer("0.1 (1)")},
        MismatchRow{"v4 with an empty build", envelope(R"j("protocolVersion":4,"build":"")j"), kService,
                    newer("")}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "v3 same number" becomes
        // v3_same_number. Labels must stay distinct after this change.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(MismatchWording, UnreadableCarriesTheDecodingErrorsDescription) {
    // start lacks recovery here. With version 3 and no build there is nothing to compare, so the
    // reply passes on the decoding error.
    const std::string bytes = R"({"request":{"start":{"selector":"dev","headless":true}},"protocolVersion":3})";
    try {
        coder::decodeRequest(bytes);
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(coder::describeUndecodableRequest(bytes, error, kService),
                  std::string("CorvaneService (1.4 (212) 9f3c2e1) couldn't read the request: ") +
                      error.what());
        // The short form speaks for this program's own build.
        EXPECT_EQ(coder::describeUndecodableRequest(bytes, error),
                  coder::describeUndecodableRequest(bytes, error, coder::currentBuild()));
    }
}

// ----- Build strings ---------------------------------------------------------

TEST(ParseBuildNumber, ReadsTheFirstParenthesisedInteger) {
    // Only the number in brackets counts; the version before it and the commit after it are
    // ignored.
    EXPECT_EQ(coder::parseBuildNumber("1.4 (212) 9f3c2e1"), 212);
    EXPECT_EQ(coder::parseBuildNumber("1.4 (212)"), 212);
    // std::from_chars takes a minus but no plus, so parseBuildNumber removes the plus before the
    // call.
    EXPECT_EQ(coder::parseBuildNumber("(+7)"), 7);
    EXPECT_EQ(coder::parseBuildNumber("(-3)"), -3);
    // The digits alone, 9223372036854775808, are one more than the largest int64, so this value
    // fits only when parsed together with its minus.
    EXPECT_EQ(coder::parseBuildNumber("(-9223372036854775808)"), INT64_MIN);
    EXPECT_EQ(coder::parseBuildNumber("a (1) (2)"), 1);
    // The closing bracket is searched from the opening one on, so a stray one earlier does no
    // harm.
    EXPECT_EQ(coder::parseBuildNumber("x) (5)"), 5);
    // The brackets must hold a sign at most and then digits, with no spaces. In "(a) (2)" the
    // first pair decides and the second is not tried. 9223372036854775808 without a minus
    // overflows and gives none rather than a clipped value.
    for (const char* none : {"unknown", "", "1.4 ()", "1.4 (212", "( 3)", "(3 )", "(3a)", "(+)", "(-)",
                             "(1.5)", "(9223372036854775808)", "(a) (2)", ")(", "(0x1f)"}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(coder::parseBuildNumber(none).has_value());
    }
}

TEST(BuildString, UsesTheVersionKeysAsTheyAre) {
    using Info = platform::BundleInfoDictionary;
    EXPECT_EQ(coder::buildString(Info{{"CFBundleShortVersionString", "1.4"},
                                      {"CFBundleVersion", "212"},
                                      {"GitCommit", "9f3c2e1"}}),
              "1.4 (212) 9f3c2e1");
    EXPECT_EQ(coder::buildString(Info{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"}}),
              "1.4 (212)");
    // The two version keys fall back to "?", but a missing commit leaves nothing behind, not even
    // its space.
    EXPECT_EQ(coder::buildString(Info{}), "? (?)");
    // A value that is not text counts as missing; text is not trimmed.
    EXPECT_EQ(coder::buildString(Info{{"CFBundleShortVersionString", " 1.4"},
                                      {"CFBundleVersion", 212},
                                      {"GitCommit", Json::array({"x"})}}),
              " 1.4 (?)");
    // An empty commit is still text, so the space before it is written and the result ends in one.
    EXPECT_EQ(coder::buildString(Info{{"CFBundleShortVersionString", "1"},
                                      {"CFBundleVersion", "2"},
                                      {"GitCommit", ""}}),
              "1 (2) ");
}

// ----- The build of the installed application --------------------------------

TEST(BuiltBundle, ItsInformationNamesABuildWithANumber) {
    const fs::path app = testing::builtAppBundle();
    // Without a built bundle there is nothing to check, so the test is skipped and not failed.
    if (!fs::exists(app / "Contents" / "Info.plist")) GTEST_SKIP() << "no built Corvane.app";
    fs::path inside = app / "Contents" / "Info.plist";
    // Takes the first regular file directly inside a directory named Helpers, or stays with
    // Info.plist if there is none. Which helper comes first doesn't matter, as each lies inside
    // the same bundle.
    for (const auto& entry : fs::recursive_directory_iterator(app / "Contents"))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "Helpers") {
            inside = entry.path();
            break;
        }
    // Compared with the canonical path, since the path of the build output may contain links.
    EXPECT_EQ(platform::locateAppBundle(inside), fs::canonical(app));
    const auto info = platform::appBundleInfo(inside);
    ASSERT_TRUE(info);
    // describeUndecodableRequest can tell an older from a newer build of the same protocol version
    // only when both have a number.
    EXPECT_TRUE(coder::parseBuildNumber(coder::buildString(*info)).has_value())
        << coder::buildString(*info);
}

TEST(CurrentBuild, IsTheBuildOfTheBundleThatHoldsThisProgram) {
    const auto info = platform::appBundleInfo();
    // Holds inside a bundle and outside one, where currentBuild falls back to "unknown".
    EXPECT_EQ(coder::currentBuild(), info ? coder::buildString(*info) : "unknown");
    // The same address twice: the string is a function's static, built at the first call, so
    // references to it stay valid and later calls don't read the bundle again.
    EXPECT_EQ(&coder::currentBuild(), &coder::currentBuild());
    const auto executable = platform::currentExecutablePath();
    ASSERT_TRUE(executable);
    // On Linux /proc/self/exe links to the running program; canonical follows the link to the real
    // path.
    EXPECT_EQ(*executable, fs::canonical("/proc/self/exe"));
}

// ----- Dates -----------------------------------------------------------------

TEST(StaleServiceMessage, NamesTheServicesBuildWhenKnown) {
    // Here the speaker is the client, so currentBuild() names the sender of the request and the
    // argument the service. In describeUndecodableRequest it is the other way round.
    EXPECT_EQ(coder::staleServiceMessage(std::string("1.3 (200) abc")),
              "CorvaneService is still running Corvane 1.3 (200) abc, which doesn't understand this request from " +
                  coder::currentBuild() +
                  ". Restart it to finish updating: run `corvane service restart` or open Corvane. Running VMs "
                  "keep running.");
}

TEST(StaleServiceMessage, SpeaksOfAnOlderBuildWhenUnknown) {
    // The fallback is a whole phrase, "an older Corvane build", so "Corvane " is put in front of a
    // known build only.
    EXPECT_EQ(coder::staleServiceMessage(std::nullopt),
              "CorvaneService is still running an older Corvane build, which doesn't understand this request "
              "from " + coder::currentBuild() +
                  ". Restart it to finish updating: run `corvane service restart` or open Corvane. Running VMs "
                  "keep running.");
}

TEST(ProtocolDates, FormattersAndCodingAgree) {
    const Date date = Date::fromMillisecondsSince1970(1738316467123);
    EXPECT_EQ(coder::isoFractionalFormatter.string(date), "2025-01-31T09:41:07.123Z");
    // The plain form drops the 123 ms instead of rounding.
    EXPECT_EQ(coder::isoPlainFormatter.string(date), "2025-01-31T09:41:07Z");
    EXPECT_EQ(coder::encodeDate(date), "2025-01-31T09:41:07.123Z");
    EXPECT_EQ(coder::decodeDate(coder::encodeDate(date)), date);
    // Each formatter reads only its own form, while parseDate also takes the text without a
    // fraction.
    EXPECT_FALSE(coder::isoFractionalFormatter.date("2025-01-31T09:41:07Z"));
    EXPECT_FALSE(coder::isoPlainFormatter.date("2025-01-31T09:41:07.123Z"));
    EXPECT_EQ(coder::parseDate("2025-01-31T09:41:07Z"), Date::fromMillisecondsSince1970(1738316467000));
    // A bare number counts seconds from the start of 2001 and not from 1970, so 0 is the reference
    // date itself.
    EXPECT_EQ(coder::decodeDate(Json(0)), Date::fromSecondsSinceReferenceDate(0));
}

}  // namespace
}  // namespace corvane
