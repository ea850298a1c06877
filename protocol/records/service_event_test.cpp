/*
 * Checks how service events and transfer reports are written and read, and the two factories that
 * pack a record into an event's detail. Expected JSON is compared as exact text, so a stray key, a
 * changed key order or another number format fails a test. For events with a detail, the tests
 * decode that inner text again and compare it with the value it was made from.
 */
#include "protocol/records/service_event.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane {
namespace {

// A failed operation with a VM, an error message and three dates one millisecond apart. The tests
// below change single members of it to reach their special cases.
DurableOperationRecord sampleRecord() {
    DurableOperationRecord r;
    r.id = *UUID::parse("8f0c2a4e-1b2d-4c3e-9f10-aabbccddeeff");
    r.vmID = "11111111-2222-3333-4444-555555555555";
    r.kind = DurableOperationKind::clone;
    r.state = DurableOperationState::failed;
    r.title = "Clone";
    r.errorMessage = "The disk is full. Free some space and try again.";
    r.createdAt = Date::fromMillisecondsSince1970(1741064767890);
    r.updatedAt = Date::fromMillisecondsSince1970(1741064767891);
    r.completedAt = Date::fromMillisecondsSince1970(1741064767892);
    r.origin = TaskOrigin::gui;
    r.subject = "Builder";
    return r;
}

// Absent optionals leave no trace in the text, not even a null.
TEST(ServiceEventTest, AKindOnlyEventWritesOneKey) {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::firewallChanged);
    EXPECT_EQ(encodeJSON(event), R"({"kind":"firewallChanged"})");
    EXPECT_EQ(decodeJSON<ServiceEvent>(R"({"kind":"firewallChanged"})"), event);
}

TEST(ServiceEventTest, RoundTripsEveryFieldAndKeepsTextsUnparsed) {
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = "11111111-2222-3333-4444-555555555555";
    event.state = "error";
    event.detail = R"({"x":1})";
    // The largest 64-bit unsigned value; it would lose digits if the number passed through a
    // double or a signed integer on its way.
    event.sequence = 18446744073709551615ULL;
    // Not a date on purpose: the round trip must return the text as it came.
    event.generatedAt = "not a date at all";
    event.reason = "The VM crashed.";
    event.vmName = "Builder";
    event.runnerPID = 4242;
    event.runnerStartedAt = "2025-01-31T09:41:07.123Z";
    event.runnerVersion = "1.4.2 build 812";
    // The detail is a string that happens to hold JSON, so its quotes appear escaped in the outer
    // text.
    EXPECT_EQ(encodeJSON(event),
              R"({"detail":"{\"x\":1}","generatedAt":"not a date at all","kind":"vmStateChanged",)"
              R"("reason":"The VM crashed.","runnerPID":4242,"runnerStartedAt":"2025-01-31T09:41:07.123Z",)"
              R"("runnerVersion":"1.4.2 build 812","sequence":18446744073709551615,"state":"error",)"
              R"("vmID":"11111111-2222-3333-4444-555555555555","vmName":"Builder"})");
    EXPECT_EQ(decodeJSON<ServiceEvent>(encodeJSON(event)), event);

    // Nulls read as absent, unknown keys and unknown kinds are kept out of
    // the way rather than refused.
    const auto read = decodeJSON<ServiceEvent>(
        R"({"kind":"somethingNew","vmID":null,"state":null,"sequence":null,"extra":[1]})");
    EXPECT_EQ(read.kind, "somethingNew");
    EXPECT_FALSE(read.vmID || read.state || read.sequence);
    // The nulls and the unknown key are gone after reading, so writing the event again gives the
    // kind alone.
    EXPECT_EQ(encodeJSON(read), R"({"kind":"somethingNew"})");
}

TEST(ServiceEventTest, ReadingFailsNamingTheKey) {
    struct Case {
        const char* json;
        const char* path;
    };
    // The required kind fails alike when absent, null or a number. Optional members still have
    // their type checked: a negative sequence, a quoted number and a numeric date text are each
    // refused under their own key.
    const Case cases[] = {
        {R"({})", "kind"},
        {R"({"kind":null})", "kind"},
        {R"({"kind":1})", "kind"},
        {R"({"kind":"k","sequence":-1})", "sequence"},
        {R"({"kind":"k","sequence":"5"})", "sequence"},
        {R"({"kind":"k","generatedAt":1.5})", "generatedAt"},
        {R"({"kind":"k","vmName":false})", "vmName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            decodeJSON<ServiceEvent>(c.json);
            FAIL() << "decoded";
        } catch (const DecodingError& e) {
            // The path holds just the key, as these members sit at the top level of the object.
            EXPECT_EQ(e.path().text(), c.path);
        }
    }
}

TEST(ActivityChangedEventTest, CarriesTheRecordAndNothingElse) {
    const DurableOperationRecord record = sampleRecord();
    const ServiceEvent event = ServiceEvent::makeActivityChanged(record);
    EXPECT_EQ(event.kind, "activityChanged");
    EXPECT_EQ(event.vmID, record.vmID);
    EXPECT_EQ(event.state, "failed");
    // The record has an error message, but it travels inside detail only; reason stays empty, and
    // the publisher's two stamps are not set yet.
    EXPECT_FALSE(event.sequence || event.generatedAt || event.reason || event.vmName);
    ASSERT_TRUE(event.detail.has_value());
    // Compact JSON holds no line breaks, so the detail stays on one line.
    EXPECT_EQ(event.detail->find('\n'), std::string::npos);
    // The detail holds the full record, not the reply form made by operationPayload, and so
    // decodes as DurableOperationRecord.
    EXPECT_EQ(decodeJSON<DurableOperationRecord>(*event.detail), record);
    EXPECT_NE(event.detail->find("\"createdAt\":\"2025-03-04T05:06:07.890Z\""),
              std::string::npos);
}

TEST(ActivityChangedEventTest, ARecordWithoutAVMGivesNoVMID) {
    DurableOperationRecord record = sampleRecord();
    record.vmID.reset();
    record.state = DurableOperationState::queued;
    const ServiceEvent event = ServiceEvent::makeActivityChanged(record);
    EXPECT_FALSE(event.vmID.has_value());
    EXPECT_EQ(event.state, "queued");
    // The empty optional must leave the key out altogether.
    EXPECT_FALSE(event.toJSON().contains("vmID"));
}

TEST(ActivityChangedEventTest, AnUnwritableRecordLeavesDetailOut) {
    DurableOperationRecord record = sampleRecord();
    // JSON has no form for NaN, so encoding this record throws inside makeActivityChanged, which
    // must still return the event with its kind and state.
    record.fractionCompleted = std::numeric_limits<double>::quiet_NaN();
    const ServiceEvent event = ServiceEvent::makeActivityChanged(record);
    EXPECT_EQ(event.kind, "activityChanged");
    EXPECT_EQ(event.state, "failed");
    EXPECT_FALSE(event.detail.has_value());
}

TEST(TransferProgressTest, EachPhaseWritesItsKeys) {
    struct Case {
        TransferProgressDetail detail;
        const char* json;
    };
    // Each expected text lists all keys of its phase, so a member set in the wrong phase fails the
    // comparison. An empty operationID drops its key, and a fraction of 1.0 keeps its decimal
    // point.
    const Case cases[] = {
        {TransferProgressDetail::started("a.txt", TransferDirection::hostToGuest, "OP"),
         R"({"direction":"hostToGuest","name":"a.txt","operationID":"OP","state":"started"})"},
        {TransferProgressDetail::progress("a.txt", 0.5, 5, 10, std::nullopt),
         R"({"completedBytes":5,"fraction":0.5,"name":"a.txt","state":"progress","totalBytes":10})"},
        {TransferProgressDetail::finished("a.txt", 1.0, true, "OP"),
         R"({"fraction":1.0,"name":"a.txt","operationID":"OP","state":"completed","success":true})"},
        {TransferProgressDetail::finished("b", 0.25, false, std::nullopt),
         R"({"fraction":0.25,"name":"b","state":"failed","success":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(encodeJSON(c.detail), c.json);
        // Reading the expected text back must give an equal detail, with the members of the other
        // phases still empty.
        EXPECT_EQ(decodeJSON<TransferProgressDetail>(c.json), c.detail);
    }
}

TEST(TransferProgressTest, EventCarriesTheDetailAsText) {
    const auto detail = TransferProgressDetail::started("x", TransferDirection::guestToHost, "OP");
    const ServiceEvent event = detail.makeEvent("VM-1");
    EXPECT_EQ(event.kind, "transferProgress");
    EXPECT_EQ(event.vmID, "VM-1");
    // The phase is found only in the detail; the event's own state stays empty, as that member is
    // not used for transfers.
    EXPECT_FALSE(event.state.has_value());
    ASSERT_TRUE(event.detail.has_value());
    EXPECT_EQ(decodeJSON<TransferProgressDetail>(*event.detail), detail);
    // A re-published event keeps the runner's detail text unchanged.
    ServiceEvent republished = decodeJSON<ServiceEvent>(encodeJSON(event));
    // Stamping touches only these two members, so the detail must come through the extra encode
    // and decode byte for byte.
    republished.sequence = 1;
    republished.generatedAt = "2025-03-04T05:06:07.890Z";
    EXPECT_EQ(republished.detail, event.detail);
}

// Either missing text is refused, and so is a direction outside the two named in EnumTraits, even
// though direction itself may be left out.
TEST(TransferProgressTest, ReadingRequiresStateAndNameAndAKnownDirection) {
    EXPECT_THROW(decodeJSON<TransferProgressDetail>(R"({"name":"x"})"), DecodingError);
    EXPECT_THROW(decodeJSON<TransferProgressDetail>(R"({"state":"started"})"), DecodingError);
    EXPECT_THROW(
        decodeJSON<TransferProgressDetail>(R"({"state":"started","name":"x","direction":"up"})"),
        DecodingError);
}

}  // namespace
}  // namespace corvane
