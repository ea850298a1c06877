// The reply record and how the service builds it.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/requests/corvane_response.h"

namespace corvane {
namespace {

// Neither reply opens with kSuccessHead, so both pass by the in-place reader and are read by
// decodeJSON.
TEST(CorvaneResponseReading, OptionalFieldsMayBeMissingOrNull) {
    const CorvaneResponse failed = decodeResponse(R"({"ok":false})");
    EXPECT_EQ(failed, (CorvaneResponse{false, std::nullopt, std::nullopt}));

    // An explicit null and a missing key both give nullopt, and the unknown key x is skipped
    // rather than refused. ok without data still decodes here; only decodeResult would answer it
    // with missingPayload.
    const CorvaneResponse empty = decodeResponse(R"({"ok":true,"error":null,"resultData":null,"x":1})");
    EXPECT_EQ(empty, (CorvaneResponse{true, std::nullopt, std::nullopt}));
}

// "not base64!" fits the usual head and tail, so the in-place reader tries it first, gets nothing
// and leaves it to decodeJSON, which throws. The others don't match the head and go to decodeJSON
// directly.
TEST(CorvaneResponseReading, OkMustBeABooleanAndResultDataBase64) {
    for (const char* bytes : {R"({})", R"({"ok":"true"})", R"({"ok":1})", R"({"ok":null})",
                              R"({"ok":true,"resultData":"not base64!"})",
                              R"({"ok":true,"resultData":{"state":"accepted"}})", R"([true])"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(decodeResponse(bytes), DecodingError);
    }
}

TEST(CorvaneResponseWriting, AbsentFieldsAreLeftOut) {
    EXPECT_EQ(encodeResponse({true, std::nullopt, std::nullopt}), R"({"ok":true})");
    // Keys come out in alphabetical order, error before ok, not in the order of the field table.
    // kSuccessHead depends on this, as it expects ok directly before resultData.
    EXPECT_EQ(encodeResponse(CorvaneResponse::failure("No VM named \"x\".")),
              R"({"error":"No VM named \"x\".","ok":false})");
}

TEST(CorvaneResponseBuilding, AcknowledgementsTravelAsBase64Payloads) {
    const CorvaneResponse accepted = CorvaneResponse::encoding(AckPayload::accepted("V-1"));
    // Parsed as plain JSON, so that the wire form itself is checked and not just that
    // encodeResponse and decodeResponse agree with each other.
    const Json wire = Json::parse(encodeResponse(accepted));
    EXPECT_EQ(wire["ok"], true);
    EXPECT_FALSE(wire.contains("error"));
    const auto payload = base64Decode(wire["resultData"].get<std::string>());
    ASSERT_TRUE(payload);
    EXPECT_EQ(Json::parse(*payload), Json::parse(R"({"state":"accepted","vmID":"V-1"})"));
    // decodeResponse has already undone the base64, so resultData holds the payload's own JSON
    // text.
    EXPECT_EQ(decodeJSON<AckPayload>(decodeResponse(encodeResponse(accepted)).resultData->data),
              AckPayload::accepted("V-1"));

    EXPECT_EQ(CorvaneResponse::encoding(AckPayload::purged()).resultData->data, R"({"state":"purged"})");
    EXPECT_EQ(encodeJSON(AckPayload::trashed()), R"({"state":"trashed"})");
    EXPECT_EQ(encodeJSON(AckPayload::recorded(std::nullopt)), R"({"state":"recorded"})");
    EXPECT_EQ(encodeJSON(AckPayload::recorded("V-2")), R"({"state":"recorded","vmID":"V-2"})");
}

// A payload that no JSON can hold.
struct UnwritablePayload {
    // JSON has no NaN, so encodeJSON throws for this payload, inside the try block of
    // CorvaneResponse::encoding.
    Json toJSON() const { return ObjectWriter().set("fraction", std::nan("")).take(); }
    static UnwritablePayload fromJSON(const Json&, const CodingPath&) { return {}; }
};

TEST(CorvaneResponseBuilding, APayloadThatCantBeEncodedBecomesAFailure) {
    const CorvaneResponse response = CorvaneResponse::encoding(UnwritablePayload{});
    EXPECT_FALSE(response.ok);
    EXPECT_FALSE(response.resultData);
    ASSERT_TRUE(response.error);
    // The text is kResponseEncodingFailurePrefix followed by the what() of the caught exception.
    EXPECT_EQ(*response.error,
              "CorvaneService failed to encode response: A number that is not finite cannot be "
              "written as JSON.");
}

TEST(CorvaneResponseBuilding, FailuresCarryNoPayload) {
    const CorvaneResponse failure = CorvaneResponse::failure("The VM is busy.");
    EXPECT_FALSE(failure.ok);
    EXPECT_FALSE(failure.resultData);
    EXPECT_EQ(failure.error, "The VM is busy.");
    const CorvaneResponse success = CorvaneResponse::success(Bytes("{}"));
    EXPECT_TRUE(success.ok);
    EXPECT_FALSE(success.error);
}

// Payloads whose base64 has every padding length and both '+' and '/'
// (which the wire escapes), read back whole.
TEST(CorvaneResponseReading, PayloadsReadBackByteForByte) {
    // 256 bytes leave one over after groups of three and end in "==", 257 end in "=", and 258 need
    // no padding. Of the short ones, fb ff becomes "+/8=" and fb ef be becomes "++++". The 300000
    // bytes of ff become 400000 slashes, each escaped, so the text outgrows the one extra symbol
    // in sixteen that encodeResponse reserves and the string has to grow while it is written.
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    for (const std::string& payload : {std::string(), std::string("\xff"), std::string("\xfb\xff"),
                                       std::string("\xfb\xef\xbe"), all, all + all.substr(0, 1),
                                       all + all.substr(0, 2), std::string(300000, '\xff')}) {
        SCOPED_TRACE(payload.size());
        const std::string wire = encodeResponse(CorvaneResponse::success(Bytes(payload)));
        // What writing the record's tree gives.
        EXPECT_EQ(wire, writeJSON(Json{{"ok", true}, {"resultData", base64Encode(payload)}}, JSONStyle::compact));
        const Json tree = Json::parse(wire);
        EXPECT_EQ(base64Decode(tree["resultData"].get<std::string>()), payload);
        // The empty payload makes a wire exactly as long as head and tail together, the shortest
        // that decodeResponse takes apart in place. It comes back as present but empty data, not
        // as nullopt.
        EXPECT_EQ(decodeResponse(wire), CorvaneResponse::success(Bytes(payload)));
    }
}

// A reply that only looks like the usual one is judged as any document.
TEST(CorvaneResponseReading, NearlyUsualRepliesAreReadAsDocuments) {
    // This one does begin and end like the usual reply, but the text between is QUJD","error":"x,
    // whose quotes are not base64. The in-place reader gives up and the error field is not lost.
    EXPECT_EQ(decodeResponse(R"({"ok":true,"resultData":"QUJD","error":"x"})"),
              (CorvaneResponse{true, Bytes("ABC"), std::string("x")}));
    // The JSON escape stands for Q, so the base64 is QUJD, which is ABC. The next two show that a
    // slash reads the same escaped or bare.
    EXPECT_EQ(decodeResponse(R"({"ok":true,"resultData":"\u0051UJD"})"), CorvaneResponse::success(Bytes("ABC")));
    EXPECT_EQ(decodeResponse(R"({"ok":true,"resultData":"\/w=="})"), CorvaneResponse::success(Bytes("\xff")));
    EXPECT_EQ(decodeResponse(R"({"ok":true,"resultData":"/w=="})"), CorvaneResponse::success(Bytes("\xff")));
    // In turn: a length that is no multiple of four, padding in the middle, a single symbol that
    // can't fill a byte, data after padding, a backslash that escapes the closing quote and leaves
    // the string open, and an escaped newline.
    for (const char* bytes : {R"({"ok":true,"resultData":"QUJ"})", R"({"ok":true,"resultData":"QU=D"})",
                              R"({"ok":true,"resultData":"Q==="})", R"({"ok":true,"resultData":"QQ==QUJD"})",
                              R"({"ok":true,"resultData":"QUJ\"})", R"({"ok":true,"resultData":"QUJ\n"})"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(decodeResponse(bytes), DecodingError);
    }
}

TEST(AckPayloadReading, StateIsRequired) {
    EXPECT_THROW(decodeJSON<AckPayload>(R"({"vmID":"V-1"})"), DecodingError);
    EXPECT_THROW(decodeJSON<AckPayload>(R"({"state":null})"), DecodingError);
    EXPECT_EQ(decodeJSON<AckPayload>(R"({"state":"purged","vmID":null})"), AckPayload::purged());
}

TEST(CorvaneResponseDecodeResult, ReadsThePayloadOfASuccessfulReply) {
    const auto response = CorvaneResponse::encoding(AckPayload::recorded(std::string("V-1")));
    EXPECT_EQ(response.decodeResult<AckPayload>(), AckPayload::recorded(std::string("V-1")));
}

TEST(CorvaneResponseDecodeResult, RethrowsTheDecodingErrorOfABrokenPayload) {
    // The reply itself is fine and only its payload is broken, so the error is a DecodingError and
    // not a CorvaneResponseError. This payload is valid JSON that lacks state; the next is no JSON
    // at all.
    EXPECT_THROW(CorvaneResponse::success(Bytes(R"({"vmID":"V"})")).decodeResult<AckPayload>(), DecodingError);
    EXPECT_THROW(CorvaneResponse::success(Bytes("not json")).decodeResult<AckPayload>(), DecodingError);
}

// One reply without a usable payload and the error decodeResult must throw for it. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct FailedDecodeCase {
    const char* name;
    CorvaneResponse response;
    CorvaneResponseError::Kind kind;
    const char* message;
};

class CorvaneResponseDecodeFailure : public ::testing::TestWithParam<FailedDecodeCase> {};

TEST_P(CorvaneResponseDecodeFailure, ThrowsItsKindAndText) {
    const auto& c = GetParam();
    // Only CorvaneResponseError is caught; any other exception leaves the body and fails the test.
    try {
        (void)c.response.decodeResult<AckPayload>();
        ADD_FAILURE() << "no error thrown";
    } catch (const CorvaneResponseError& error) {
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_STREQ(error.what(), c.message);
    }
}

// The last row carries data that would decode as an AckPayload, yet must fail: resultBytesOrThrow
// looks at ok before it looks at resultData.
INSTANTIATE_TEST_SUITE_P(
    Replies, CorvaneResponseDecodeFailure,
    ::testing::Values(
        FailedDecodeCase{"okWithoutData", CorvaneResponse{true, std::nullopt, std::nullopt},
                         CorvaneResponseError::Kind::missingPayload,
                         "CorvaneService returned an empty response payload."},
        FailedDecodeCase{"failureWithText", CorvaneResponse::failure("No VM named web."),
                         CorvaneResponseError::Kind::serviceError, "No VM named web."},
        FailedDecodeCase{"failureWithoutText", CorvaneResponse{false, std::nullopt, std::nullopt},
                         CorvaneResponseError::Kind::serviceError, "CorvaneService returned an error."},
        FailedDecodeCase{"failureWithDataStillFails",
                         CorvaneResponse{false, Bytes(R"({"state":"x"})"), std::string("Refused.")},
                         CorvaneResponseError::Kind::serviceError, "Refused."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
