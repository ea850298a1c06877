// The reading rules of a request: exactly one case key, objects all the
// way down, required and typed arguments, and what the reader leaves to the
// handlers.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "protocol/payloads/payload_test_samples.h"
#include "protocol/requests/corvane_request.h"

namespace corvane {
namespace {

using namespace requests;
using K = RequestKind;

// The tests build JSON values in memory, pass them through decode and check either the resulting
// request or the DecodingError, by kind, path or wording where a test pins these down. Expected
// requests are built with CorvaneRequest::make or straight from a record and compared by value.
// Nothing mutable is shared between tests, so they can run in any order. Where a catch block
// inspects the error, an ADD_FAILURE after the call reports input that decoded without throwing.
const Date kSince = Date::fromMillisecondsSince1970(1738316467123);  // 2025-01-31T09:41:07.123Z

CorvaneRequest decode(const Json& json) { return fromJSON<CorvaneRequest>(json); }

// Pins the exact wording as well as the kind, so rewording the reader's message breaks these
// tests. The trace adds the offending JSON to a failure, since several inputs share this helper.
void expectInvalidNumberOfKeys(const Json& json) {
    SCOPED_TRACE(json.dump());
    try {
        decode(json);
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
}

TEST(RequestReading, NeedsExactlyOneCaseKey) {
    expectInvalidNumberOfKeys(Json::object());
    // An unknown name does not count as a case key, so this object has zero keys and fails like
    // the empty one; the next has two and gets the same message.
    expectInvalidNumberOfKeys({{"teleport", Json::object()}});
    expectInvalidNumberOfKeys({{"ping", Json::object()}, {"status", Json::object()}});
    // Case names compare exactly.
    expectInvalidNumberOfKeys({{"Ping", Json::object()}});
    expectInvalidNumberOfKeys({{"ping ", Json::object()}});
    // With `teleport` skipped, one known key remains. Its value 1 is not an object either, which
    // shows that values under unknown names are not checked.
    EXPECT_EQ(decode({{"ping", Json::object()}, {"teleport", 1}}), CorvaneRequest::make<K::ping>({}));
}

TEST(RequestReading, TheOuterValueAndTheCaseValueMustBeObjects) {
    for (const Json& outer : {Json(nullptr), Json::array({"ping"}), Json("ping"), Json(1)}) {
        SCOPED_TRACE(outer.dump());
        // The inner catch checks the kind and then rethrows, because EXPECT_THROW must still see
        // the exception leave the statement.
        EXPECT_THROW(
            try { decode(outer); } catch (const DecodingError& e) {
                EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
                throw;
            },
            DecodingError);
    }
    for (const Json& value : {Json(nullptr), Json(true), Json::array(), Json("x"), Json(0)}) {
        SCOPED_TRACE(value.dump());
        try {
            decode({{"ping", value}});
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
            // The path names the case key, so the error points at the value under `ping` and not
            // at the outer object.
            EXPECT_EQ(e.path().text(), "ping");
        }
    }
    // A case without arguments ignores whatever its object holds.
    EXPECT_EQ(decode({{"status", {{"verbose", true}}}}), CorvaneRequest::make<K::status>({}));
}

TEST(RequestReading, BooleansHaveNoDefaults) {
    EXPECT_THROW(decode({{"library", Json::object()}}), DecodingError);
    // Here only `recovery` is missing and in the next line only `headless`; the last one has both,
    // but `headless` is a text. Each input thus has a single reason to fail.
    EXPECT_THROW(decode({{"start", {{"selector", "dev"}, {"headless", true}}}}), DecodingError);
    EXPECT_THROW(decode({{"start", {{"selector", "dev"}, {"recovery", true}}}}), DecodingError);
    EXPECT_THROW(decode({{"start", {{"selector", "dev"}, {"headless", "true"}, {"recovery", false}}}}),
                 DecodingError);
}

TEST(RequestReading, ShutdownWithoutRestartKeepsItAbsent) {
    const CorvaneRequest shutdown = decode({{"shutdown", Json::object()}});
    ASSERT_TRUE(shutdown.is<Shutdown>());
    EXPECT_FALSE(shutdown.get<Shutdown>()->restart.has_value());
    // An absent optional is left out when written, not written as null, so the case object stays
    // empty.
    EXPECT_EQ(shutdown.toJSON().dump(), R"({"shutdown":{}})");
    EXPECT_EQ(CorvaneRequest::make<K::ping>({}).toJSON().dump(), R"({"ping":{}})");
}

TEST(RequestReading, RecordCasesNeedTheirRecordUnderUnderscoreZero) {
    const Json fields = samples::cloudVMRequest().toJSON();
    // The fields sit directly under the case name here, without the `_0` level, and are not
    // accepted as a shorthand.
    EXPECT_THROW(decode({{"createVMFromCloudImage", fields}}), DecodingError);
    EXPECT_THROW(decode({{"createMacOSVM", samples::macOSVMRequest().toJSON()}}), DecodingError);
    // A broken nested record fails the request.
    Json broken = fields;
    broken.erase("image");
    EXPECT_THROW(decode({{"createVMFromCloudImage", {{"_0", broken}}}}), DecodingError);
    // The outer `vmID` is present, so the failure comes from the nested event, which holds nothing
    // but its own `vmID`.
    EXPECT_THROW(decode({{"runnerEvent", {{"vmID", "V"}, {"event", {{"vmID", "V"}}}}}}), DecodingError);
}

TEST(RequestReading, ValueFormsAreChecked) {
    const auto fails = [](const Json& json) {
        SCOPED_TRACE(json.dump());
        EXPECT_THROW(decode(json), DecodingError);
    };
    // Unsigned arguments refuse negative and fractional numbers.
    fails({{"setMemoryBalloonTarget", {{"selector", "dev"}, {"targetMemoryMB", -1}}}});
    fails({{"addDisk", {{"vmID", "V"}, {"sizeGB", -1}, {"format", "raw"}}}});
    fails({{"expandDisk", {{"vmID", "V"}, {"fileName", "d"}, {"newSizeGB", 1.5}}}});
    fails({{"activityHistory", {{"limit", 2.5}}}});
    // The value is 2^63, while the largest signed 64-bit number is 2^63 - 1. It must be refused,
    // not wrapped to a negative limit.
    fails({{"activityHistory", {{"limit", 9223372036854775808ull}}}});  // one past the signed range
    // The lowest signed value still decodes, so the reader checks only that a limit fits its type
    // and leaves negative limits alone.
    EXPECT_EQ(decode({{"activityHistory", {{"limit", INT64_MIN}}}}).get<ActivityHistory>()->limit, INT64_MIN);
    fails({{"activityHistory", Json::object()}});  // limit is required
    // Texts are texts: `failed` is no Boolean, `selector` no number.
    fails({{"recordActivity", {{"kind", "k"}, {"title", "t"}, {"failed", true}}}});
    fails({{"show", {{"selector", 7}}}});
    fails({{"transferFiles", {{"selector", "dev"}, {"paths", "/a"}}}});
    // One element of the wrong kind fails the whole list; it is not dropped.
    fails({{"transferFiles", {{"selector", "dev"}, {"paths", {"/a", 1}}}}});
    // Bytes must be base64: the JSON text itself is not.
    fails({{"createVM", {{"configData", R"({"name":"x"})"}}}});
    // A lone `a` encodes as `YQ==`, so this text is one padding character short and is refused.
    fails({{"updateConfig", {{"vmID", "V"}, {"configData", "YQ="}}}});
}

TEST(RequestReading, SnapshotModeIsOneOfTwoTexts) {
    const auto take = [](const char* mode) {
        return decode({{"takeSnapshot", {{"selector", "d"}, {"name", "n"}, {"notes", ""}, {"mode", mode}}}});
    };
    EXPECT_EQ(take("diskOnly").get<TakeSnapshot>()->mode, SnapshotCaptureMode::diskOnly);
    EXPECT_EQ(take("diskAndMemory").get<TakeSnapshot>()->mode, SnapshotCaptureMode::diskAndMemory);
    // The JSON kind is right but the text names no mode, hence dataCorrupted and not typeMismatch.
    // The first text differs from a valid one only in case.
    for (const char* bad : {"diskonly", "memory", ""}) {
        SCOPED_TRACE(bad);
        try {
            take(bad);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
    EXPECT_EQ(enumFromName<SnapshotCaptureMode>("diskAndMemory"), SnapshotCaptureMode::diskAndMemory);
    // The name lookup itself reports an unknown name with an empty result; the exception above
    // comes from decoding.
    EXPECT_FALSE(enumFromName<SnapshotCaptureMode>("DiskOnly"));
}

TEST(RequestReading, DatesReadInEveryProtocolForm) {
    const auto since = [](const Json& value) {
        // Both dereferences rely on the JSON always naming `activityHistory` and carrying `since`.
        // The date is returned by value because the decoded request is a temporary that ends with
        // this statement.
        return *decode({{"activityHistory", {{"since", value}, {"limit", 1}}}}).get<ActivityHistory>()->since;
    };
    EXPECT_EQ(since("2025-01-31T09:41:07Z"), Date::fromMillisecondsSince1970(1738316467000));
    EXPECT_EQ(since("2025-01-31T09:41:07.123Z"), kSince);
    // A number counts from the reference date, not from 1970, so 0 gives the reference date
    // itself; the factor 1000 turns its seconds into milliseconds.
    EXPECT_EQ(since(0), Date::fromMillisecondsSince1970(kReferenceDateSecondsSince1970 * 1000));
    try {
        since("last tuesday");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.description(), "Unrecognised date: last tuesday");
    }
}

TEST(RequestReading, ContentIsNotChecked) {
    // The handlers judge content; the reader only checks JSON kinds.
    EXPECT_EQ(decode({{"show", {{"selector", ""}}}}), CorvaneRequest::make<K::show>({""}));
    EXPECT_EQ(decode({{"addPortForward", {{"selector", "dev"}, {"forwardJSON", "{not json"}}}}),
              CorvaneRequest(AddPortForward{"dev", "{not json"}));
    // An empty list satisfies the required `paths`, and the omitted `operationID` reads as
    // nullopt.
    EXPECT_EQ(decode({{"transferFiles", {{"selector", "dev"}, {"paths", Json::array()}}}}),
              CorvaneRequest(TransferFiles{"dev", {}, std::nullopt}));
}

}  // namespace
}  // namespace corvane
