/*
 * Tests how a durable operation record is written to JSON, read back, compared and hashed, and how
 * its kind, state and origin treat text they do not know. Two builders give the extremes, a record
 * with each field set and one with only the necessary ones, and the encoding tests start from
 * these. The decoding tests start from the smallest JSON object that reads, alter some of its keys
 * and pass it to a helper that lets DecodingError through. Failures are mostly checked by error
 * kind and path, so the key names spelled out here are part of what is tested.
 */
#include "protocol/records/durable_operation.h"

#include <functional>
#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane {
namespace {

// Sets each field, with values that a narrowed or lossy encoding would damage: completedBytes is
// negative, totalBytes is 2^40 and so needs more than 32 bits, and sequence is 2^64 - 1, which a
// signed 64-bit integer cannot hold. The three dates differ, so mixing up two of them would show.
DurableOperationRecord fullRecord() {
    DurableOperationRecord r;
    r.id = *UUID::parse("8f0c2a4e-1b2d-4c3e-9f10-aabbccddeeff");
    r.vmID = "11111111-2222-3333-4444-555555555555";
    r.kind = DurableOperationKind::fileTransfer;
    r.state = DurableOperationState::running;
    r.title = "Copy files";
    r.detail = "3 of 5";
    r.mode = "warm";
    r.fractionCompleted = 0.6;
    r.runnerPID = 4242;
    r.errorMessage = "Nothing went wrong.";
    r.resultID = "result";
    r.createdAt = Date::fromMillisecondsSince1970(1741064767890);
    r.updatedAt = Date::fromMillisecondsSince1970(1741064768000);
    r.completedAt = Date::fromMillisecondsSince1970(1741064769001);
    r.origin = TaskOrigin::cli;
    r.vmName = "Builder";
    r.isInstantaneous = true;
    r.completedBytes = -1;
    r.totalBytes = 1LL << 40;
    r.subject = "notes.txt";
    r.sequence = 18446744073709551615ULL;
    return r;
}

// Leaves the optional fields unset and origin and isInstantaneous at their defaults, which the key
// test below relies on.
DurableOperationRecord minimalRecord() {
    DurableOperationRecord r;
    r.id = *UUID::parse("8F0C2A4E-1B2D-4C3E-9F10-AABBCCDDEEFF");
    r.kind = DurableOperationKind::snapshot;
    r.state = DurableOperationState::queued;
    r.title = "Snapshot";
    r.createdAt = Date::fromMillisecondsSince1970(0);
    r.updatedAt = Date::fromMillisecondsSince1970(0);
    return r;
}

// Holds the six required keys and no others, so erasing one of them must make decoding fail.
// createdAt has a fraction of a second and updatedAt has none, so each decode reads both text
// forms.
Json minimalJSON() {
    return parseJSON(R"({"id":"8f0c2a4e-1b2d-4c3e-9f10-aabbccddeeff","kind":"snapshot",
        "state":"queued","title":"Snapshot","createdAt":"2025-03-04T05:06:07.890Z",
        "updatedAt":"2025-03-04T05:06:07Z"})");
}

// Starts from an empty path, so the path in an error is the bare key, such as "createdAt", with
// nothing before it.
DurableOperationRecord decode(const Json& json) {
    return DurableOperationRecord::fromJSON(json, CodingPath());
}

TEST(DurableOperationRecordTest, RoundTripsInEveryForm) {
    for (const auto& record : {fullRecord(), minimalRecord()}) {
        EXPECT_EQ(decodeJSON<DurableOperationRecord>(encodeJSON(record)), record);
        EXPECT_EQ(decodeJSON<DurableOperationRecord>(encodeJSON(record, JSONStyle::pretty)),
                  record);
    }
}

TEST(DurableOperationRecordTest, EncodingWritesDefaultsAndLeavesOutAbsentKeys) {
    const Json json = minimalRecord().toJSON();
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    // The two fields with defaults are written even though minimalRecord never sets them, while an
    // unset optional such as vmID leaves no key at all, not a null.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "kind", "state", "title", "createdAt",
                                           "updatedAt", "origin", "isInstantaneous"}));
    EXPECT_EQ(json["origin"], "unknown");
    EXPECT_EQ(json["isInstantaneous"], false);
    EXPECT_EQ(json["id"], "8F0C2A4E-1B2D-4C3E-9F10-AABBCCDDEEFF");
    // The three fraction digits are written even when they are zero.
    EXPECT_EQ(json["createdAt"], "1970-01-01T00:00:00.000Z");
}

// Every stored field is written, and a record that differs in any one of
// them is a different record that does not hash into the other's place.
TEST(DurableOperationRecordTest, EveryFieldIsWrittenComparedAndHashed) {
    const DurableOperationRecord full = fullRecord();
    const Json json = full.toJSON();
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    // A new stored field has to be set in fullRecord and named here, and it also needs a row in
    // the table below, because the loop tests only the rows it is given.
    EXPECT_EQ(keys, (std::set<std::string>{
                        "id", "vmID", "kind", "state", "title", "detail", "mode",
                        "fractionCompleted", "runnerPID", "errorMessage", "resultID", "createdAt",
                        "updatedAt", "completedAt", "origin", "vmName", "isInstantaneous",
                        "completedBytes", "totalBytes", "subject", "sequence"}));

    using Change = std::function<void(DurableOperationRecord&)>;
    // Each row changes one field to a value unlike the one fullRecord gives it; a row that
    // repeated the old value would fail the inequality checks. An optional field is either cleared
    // or given another value.
    const std::pair<const char*, Change> changes[] = {
        {"id", [](auto& r) { r.id = *UUID::parse("00000000-0000-0000-0000-000000000001"); }},
        {"vmID", [](auto& r) { r.vmID.reset(); }},
        {"kind", [](auto& r) { r.kind = DurableOperationKind::clone; }},
        {"state", [](auto& r) { r.state = DurableOperationState::failed; }},
        {"title", [](auto& r) { r.title = "Other"; }},
        {"detail", [](auto& r) { r.detail = "4 of 5"; }},
        {"mode", [](auto& r) { r.mode.reset(); }},
        {"fractionCompleted", [](auto& r) { r.fractionCompleted = 0.7; }},
        {"runnerPID", [](auto& r) { r.runnerPID = 4243; }},
        {"errorMessage", [](auto& r) { r.errorMessage.reset(); }},
        {"resultID", [](auto& r) { r.resultID = "other"; }},
        {"createdAt", [](auto& r) { r.createdAt = Date::fromMillisecondsSince1970(1); }},
        {"updatedAt", [](auto& r) { r.updatedAt = Date::fromMillisecondsSince1970(1); }},
        {"completedAt", [](auto& r) { r.completedAt.reset(); }},
        {"origin", [](auto& r) { r.origin = TaskOrigin::gui; }},
        {"vmName", [](auto& r) { r.vmName = "Runner"; }},
        {"isInstantaneous", [](auto& r) { r.isInstantaneous = false; }},
        {"completedBytes", [](auto& r) { r.completedBytes = 0; }},
        {"totalBytes", [](auto& r) { r.totalBytes.reset(); }},
        {"subject", [](auto& r) { r.subject = "other.txt"; }},
        {"sequence", [](auto& r) { r.sequence = 0; }},
    };
    const std::unordered_set<DurableOperationRecord> set{full};
    // fullRecord() builds a second, separate object, so it is found by value, which works only if
    // equal records hash alike.
    EXPECT_TRUE(set.contains(fullRecord()));
    EXPECT_EQ(std::hash<DurableOperationRecord>{}(full),
              std::hash<DurableOperationRecord>{}(fullRecord()));
    for (const auto& [key, change] : changes) {
        SCOPED_TRACE(key);
        // A fresh record for each row keeps changes from piling up; otherwise an earlier
        // difference would hide a field that is not compared.
        DurableOperationRecord changed = fullRecord();
        change(changed);
        EXPECT_NE(changed, full);
        EXPECT_FALSE(set.contains(changed));
        EXPECT_NE(changed.toJSON(), full.toJSON());
    }
}

TEST(DurableOperationRecordTest, MissingOriginAndInstantFlagTakeTheirDefaults) {
    Json json = minimalJSON();
    DurableOperationRecord r = decode(json);
    EXPECT_EQ(r.origin, TaskOrigin::unknown);
    EXPECT_FALSE(r.isInstantaneous);
    // The JSON spells this id in lower case, so reading a UUID must ignore the case of its
    // letters.
    EXPECT_EQ(r.id, *UUID::parse("8F0C2A4E-1B2D-4C3E-9F10-AABBCCDDEEFF"));

    // An explicit null must read like a missing key: the default for origin and isInstantaneous,
    // no value for the optional vmID.
    json["origin"] = nullptr;
    json["isInstantaneous"] = nullptr;
    json["vmID"] = nullptr;
    r = decode(json);
    EXPECT_EQ(r.origin, TaskOrigin::unknown);
    EXPECT_FALSE(r.vmID.has_value());

    json["origin"] = "gui";
    json["isInstantaneous"] = true;
    r = decode(json);
    EXPECT_EQ(r.origin, TaskOrigin::gui);
    EXPECT_TRUE(r.isInstantaneous);
}

TEST(DurableOperationRecordTest, DatesReadInEveryAcceptedForm) {
    Json json = minimalJSON();
    DurableOperationRecord r = decode(json);
    EXPECT_EQ(r.createdAt.millisecondsSince1970(), 1741064767890);
    EXPECT_EQ(r.updatedAt.millisecondsSince1970(), 1741064767000);

    // A date given as a number counts from the start of 2001, not from 1970, so 0 is 2001-01-01.
    json["createdAt"] = 0;
    EXPECT_EQ(formatISO8601Fractional(decode(json).createdAt), "2001-01-01T00:00:00.000Z");
    // The offset is taken off to reach UTC: 07:06:07.890 at +02:00 is 05:06:07.890Z, the instant
    // minimalJSON already holds.
    json["createdAt"] = "2025-03-04T07:06:07.890+02:00";
    EXPECT_EQ(decode(json).createdAt.millisecondsSince1970(), 1741064767890);

    json["createdAt"] = "yesterday";
    try {
        decode(json);
        // Without this, a decode that wrongly succeeds would skip the catch block and the test
        // would pass.
        FAIL() << "an unreadable date was accepted";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.description(), "Unrecognised date: yesterday");
        EXPECT_EQ(e.path().text(), "createdAt");
    }
}

TEST(DurableOperationRecordTest, MissingOrWrongRequiredKeysFailNamingTheKey) {
    for (const char* key : {"id", "kind", "state", "title", "createdAt", "updatedAt"}) {
        SCOPED_TRACE(key);
        Json json = minimalJSON();
        json.erase(key);
        try {
            decode(json);
            FAIL() << "decoded without " << key;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
        // A required key that is present but null must fail too. Only the exception type is fixed
        // here, not its kind.
        json[key] = nullptr;
        EXPECT_THROW(decode(json), DecodingError);
    }

    struct Wrong {
        const char* key;
        Json value;
    };
    // Near misses are refused, not converted: 1 is no boolean, "12" is no number, and -1 does not
    // fit the unsigned sequence. A key that may be absent, such as completedAt, still fails when
    // its value has the wrong type, and so does origin, although it accepts unknown text.
    const Wrong wrongs[] = {
        {"title", 5},           {"kind", 3},           {"origin", 1},
        {"isInstantaneous", 1}, {"runnerPID", "12"},   {"sequence", -1},
        {"id", "not-a-uuid"},   {"completedAt", true}, {"fractionCompleted", "half"},
    };
    for (const auto& w : wrongs) {
        SCOPED_TRACE(w.key);
        Json json = minimalJSON();
        // Replaces a required key or adds one that minimalJSON lacks, such as runnerPID, so that
        // this value is the only thing wrong with the input.
        json[w.key] = w.value;
        try {
            decode(json);
            FAIL() << "decoded with a wrong " << w.key;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.path().text(), w.key);
        }
    }
}

TEST(DurableOperationEnumTest, KindAndOriginAreLenientStateIsStrict) {
    Json json = minimalJSON();
    // Names match exactly, case included: "Snapshot" is not "snapshot" and reads as unknown, like
    // an invented word or empty text.
    for (const char* text : {"teleport", "", "Snapshot"}) {
        json["kind"] = text;
        json["origin"] = text;
        const auto r = decode(json);
        EXPECT_EQ(r.kind, DurableOperationKind::unknown) << text;
        EXPECT_EQ(r.origin, TaskOrigin::unknown) << text;
    }
    // Written again, the unknown text is not kept.
    EXPECT_EQ(decode(json).toJSON()["kind"], "unknown");

    // Starts again from valid JSON, so a failure below can only come from state.
    json = minimalJSON();
    for (const char* text : {"paused", "", "Queued"}) {
        json["state"] = text;
        try {
            decode(json);
            FAIL() << "state " << text << " was accepted";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(e.path().text(), "state");
        }
    }
}

TEST(DurableOperationEnumTest, EveryKindRoundTripsItsRawTextAndHasItsTitle) {
    // The loop indexes both lists with one counter, so unequal lengths must stop the test before
    // it reads past the shorter one.
    ASSERT_EQ(kAllDurableOperationKinds.size(), EnumTraits<DurableOperationKind>::names.size());
    for (std::size_t i = 0; i < kAllDurableOperationKinds.size(); ++i) {
        const auto kind = kAllDurableOperationKinds[i];
        // Both lists must also keep the same order; a kind inserted at different places fails
        // here.
        EXPECT_EQ(EnumTraits<DurableOperationKind>::names[i].first, kind);
        EXPECT_EQ(fromJSON<DurableOperationKind>(toJSON(kind)), kind);
        EXPECT_FALSE(displayTitle(kind).empty());
    }
    // Titles are display wording and need not resemble the raw name: migrate shows as "Move VM".
    // enumName, checked last, gives the raw name itself.
    EXPECT_EQ(displayTitle(DurableOperationKind::migrate), "Move VM");
    EXPECT_EQ(displayTitle(DurableOperationKind::imagePull), "Get Cloud Image");
    EXPECT_EQ(displayTitle(DurableOperationKind::cloneFromSnapshot), "Clone from Snapshot");
    EXPECT_EQ(displayTitle(DurableOperationKind::lifecycle), "Power");
    EXPECT_EQ(displayTitle(DurableOperationKind::unknown), "Task");
    EXPECT_EQ(enumName(DurableOperationKind::guestToolsBuild), "guestToolsBuild");
}

TEST(DurableOperationEnumTest, FinishedStatesAreTheLastThree) {
    using S = DurableOperationState;
    // cancelling still counts as unfinished; only cancelled ends the operation.
    for (S s : {S::queued, S::running, S::cancelling}) EXPECT_FALSE(isFinished(s));
    for (S s : {S::completed, S::failed, S::cancelled}) EXPECT_TRUE(isFinished(s));
}

TEST(DurableOperationRecordTest, ProtocolDateReaderTriesBothForms) {
    EXPECT_EQ(CorvaneProtocolCoder::parseDate("2025-03-04T05:06:07.890Z")
                  ->millisecondsSince1970(),
              1741064767890);
    // A missing fraction reads as zero milliseconds, hence the 000 at the end where the text above
    // gives 890.
    EXPECT_EQ(CorvaneProtocolCoder::parseDate("2025-03-04T05:06:07Z")->millisecondsSince1970(),
              1741064767000);
    // Unreadable text gives an empty optional here, not an exception; a day without a time is not
    // enough.
    EXPECT_FALSE(CorvaneProtocolCoder::parseDate("2025-03-04").has_value());
}

}  // namespace
}  // namespace corvane
