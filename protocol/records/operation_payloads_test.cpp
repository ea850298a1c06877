/*
 * Checks the reply forms of durable operations in both directions: what operationPayload yields
 * for a sparse and for a full record, and what the decoders accept or refuse. Most tests start
 * from bareRecord and compare key sets, or whole values after a trip through JSON text. Refusals
 * are checked by the path in the DecodingError as well, since that path tells which key was at
 * fault.
 */
#include "protocol/records/operation_payloads.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane {
namespace {

// Sets subject although the payload has no such member, so the key sets below show that it is
// dropped. The two dates lie one millisecond apart, so swapped or truncated dates show up.
DurableOperationRecord bareRecord() {
    DurableOperationRecord r;
    r.id = *UUID::parse("8f0c2a4e-1b2d-4c3e-9f10-aabbccddeeff");
    r.kind = DurableOperationKind::snapshotRevert;
    r.state = DurableOperationState::cancelling;
    r.title = "Restore";
    r.createdAt = Date::fromMillisecondsSince1970(1741064767890);
    r.updatedAt = Date::fromMillisecondsSince1970(1741064767891);
    r.origin = TaskOrigin::automatic;
    r.subject = "never carried";
    r.sequence = 7;
    return r;
}

std::set<std::string> keysOf(const Json& json) {
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    return keys;
}

TEST(OperationPayloadTest, ABareRecordYieldsOnlyItsPresentFields) {
    const DurableOperationPayload p = operationPayload(bareRecord());
    EXPECT_EQ(p.id, "8F0C2A4E-1B2D-4C3E-9F10-AABBCCDDEEFF");
    EXPECT_EQ(p.kind, "snapshotRevert");
    EXPECT_EQ(p.state, "cancelling");
    EXPECT_EQ(p.origin, "automatic");
    EXPECT_EQ(p.createdAt, "2025-03-04T05:06:07.890Z");
    EXPECT_EQ(p.updatedAt, "2025-03-04T05:06:07.891Z");
    // bareRecord never sets this flag, yet the payload's optional holds false rather than being
    // empty, so the key is written.
    EXPECT_EQ(p.isInstantaneous, false);
    // Comparing the whole set catches extra keys as well as missing ones: vmID, completedAt and
    // the other empty optionals must be absent, not null.
    EXPECT_EQ(keysOf(p.toJSON()),
              (std::set<std::string>{"id", "kind", "state", "title", "createdAt", "updatedAt",
                                     "origin", "isInstantaneous", "sequence"}));
}

TEST(OperationPayloadTest, EveryFieldButSubjectIsCarried) {
    DurableOperationRecord r = bareRecord();
    r.vmID = "vm";
    r.detail = "d";
    r.mode = "m";
    r.fractionCompleted = 0.5;
    r.runnerPID = 9;
    r.errorMessage = "e";
    r.resultID = "res";
    r.completedAt = Date::fromMillisecondsSince1970(1741064768000);
    r.vmName = "n";
    r.isInstantaneous = true;
    r.completedBytes = 10;
    r.totalBytes = 20;
    const DurableOperationPayload p = operationPayload(r);
    // A whole second still gets its three fraction digits.
    EXPECT_EQ(p.completedAt, "2025-03-04T05:06:08.000Z");
    // Twenty is the number of entries in the payload's field table, so a new field that is always
    // set changes this count.
    EXPECT_EQ(keysOf(p.toJSON()).size(), 20u);
    EXPECT_FALSE(p.toJSON().contains("subject"));
    EXPECT_EQ(p.fractionCompleted, 0.5);
    EXPECT_EQ(p.runnerPID, 9);
    EXPECT_EQ(p.totalBytes, 20);
    EXPECT_EQ(p.isInstantaneous, true);
    EXPECT_EQ(decodeJSON<DurableOperationPayload>(encodeJSON(p)), p);
}

// Unknown kinds, a malformed id and an unreadable date all pass, because these members are plain
// strings. An unknown key is ignored and does not come back on writing.
TEST(OperationPayloadTest, TextsAreTakenAsTheyCome) {
    const auto p = decodeJSON<DurableOperationPayload>(
        R"({"id":"not even a uuid","kind":"teleport","state":"paused","title":"",
            "origin":"martian","createdAt":"whenever","extra":1})");
    EXPECT_EQ(p.kind, "teleport");
    EXPECT_EQ(p.state, "paused");
    EXPECT_EQ(p.origin, "martian");
    EXPECT_EQ(p.createdAt, "whenever");
    EXPECT_FALSE(p.toJSON().contains("extra"));
}

TEST(OperationPayloadTest, MissingOrWrongKeysFailNamingTheKey) {
    const Json good = parseJSON(R"({"id":"x","kind":"k","state":"s","title":"t"})");
    for (const char* key : {"id", "kind", "state", "title"}) {
        SCOPED_TRACE(key);
        // A fresh copy each round, so that exactly one required key is missing at a time.
        Json json = good;
        json.erase(key);
        try {
            DurableOperationPayload::fromJSON(json, CodingPath());
            // FAIL returns from the test, so a decode that wrongly succeeds cannot pass unnoticed.
            FAIL();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
            EXPECT_EQ(e.path().text(), key);
        }
    }
    // An optional member may be absent but not of the wrong type: the text "yes" is not converted
    // to a bool.
    Json json = good;
    json["isInstantaneous"] = "yes";
    try {
        DurableOperationPayload::fromJSON(json, CodingPath());
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.path().text(), "isInstantaneous");
    }
}

TEST(OperationWrappersTest, RoundTripAndRequireTheirKeys) {
    const DurableOperationPayload p = operationPayload(bareRecord());

    const OperationListPayload list{{p, p}};
    EXPECT_EQ(decodeJSON<OperationListPayload>(encodeJSON(list)), list);
    EXPECT_THROW(decodeJSON<OperationListPayload>("{}"), DecodingError);

    const TaskHistoryPayload empty{};
    // Keys are written in alphabetical order, not in table order, so hasMore comes before tasks.
    // An empty vector is written as [] and not left out like an empty optional.
    EXPECT_EQ(encodeJSON(empty), R"({"hasMore":false,"tasks":[]})");
    const TaskHistoryPayload history{{p}, true};
    EXPECT_EQ(decodeJSON<TaskHistoryPayload>(encodeJSON(history)), history);
    EXPECT_THROW(decodeJSON<TaskHistoryPayload>(R"({"tasks":[]})"), DecodingError);
    EXPECT_THROW(decodeJSON<TaskHistoryPayload>(R"({"hasMore":false})"), DecodingError);

    const OperationStatusPayload status{p};
    EXPECT_EQ(decodeJSON<OperationStatusPayload>(encodeJSON(status)), status);
    // For a required member null is refused just like a missing key.
    EXPECT_THROW(decodeJSON<OperationStatusPayload>(R"({"operation":null})"), DecodingError);

    // One bad element fails the whole list, with its position in the error.
    try {
        decodeJSON<TaskHistoryPayload>(
            R"({"hasMore":false,"tasks":[{"id":"a","kind":"k","state":"s","title":"t"},{"id":"b"}]})");
        FAIL();
    } catch (const DecodingError& e) {
        // The index counts from zero, so the second element is tasks[1]. It lacks kind, state and
        // title, and kind, the first of these in the field table, is the one reported.
        EXPECT_EQ(e.path().text(), "tasks[1].kind");
    }
}

// Covers zero, a negative number, both bounds themselves and a value beyond the upper one.
TEST(OperationWrappersTest, HistoryLimitIsClamped) {
    EXPECT_EQ(clampedHistoryLimit(0), 1);
    EXPECT_EQ(clampedHistoryLimit(-3), 1);
    EXPECT_EQ(clampedHistoryLimit(1), 1);
    EXPECT_EQ(clampedHistoryLimit(50), 50);
    EXPECT_EQ(clampedHistoryLimit(2000), 2000);
    EXPECT_EQ(clampedHistoryLimit(5000), 2000);
}

}  // namespace
}  // namespace corvane
