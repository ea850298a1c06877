/*
 * Checks how a service payload becomes a snapshot value: which fields carry over, which bad texts
 * reject it and which are replaced. Each test starts from a fresh, fully valid payload and damages
 * only what it examines, so a failure points at that field. The conversion gets a fixed current
 * time instead of the real clock, which makes the fallback date exactly comparable.
 */
#include "app/library/snapshot_conversion.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane::app {
namespace {

const char* const kSnapshot = "5A1B2C3D-0000-4000-8000-00000000AA01";
const char* const kConvertedVM = "5A1B2C3D-0000-4000-8000-00000000BB02";
// The odd 123 milliseconds show up if the fallback is cut to whole seconds.
const Date kNow = Date::fromMillisecondsSince1970(1'760'000'000'123);

SnapshotSummaryPayload payload()
{
    SnapshotSummaryPayload summary;
    summary.id = kSnapshot;
    summary.vmID = kConvertedVM;
    summary.name = "Before update";
    summary.notes = "kernel 6.12";
    summary.createdAt = "2025-03-02T14:05:07.250Z";
    summary.includesMemoryState = true;
    summary.sizeBytes = 8'589'934'592;
    summary.privateSizeBytes = 1'048'576;
    return summary;
}

TEST(SnapshotConversion, EveryFieldIsTakenOverWithTypedIdentifiersAndADate)
{
    const auto snapshot = snapshotFromServicePayload(payload(), kNow);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->id, *UUID::parse(kSnapshot));
    EXPECT_EQ(snapshot->vmID, *UUID::parse(kConvertedVM));
    EXPECT_EQ(snapshot->name, "Before update");
    EXPECT_EQ(snapshot->notes, "kernel 6.12");
    EXPECT_EQ(snapshot->createdAt, Date::fromMillisecondsSince1970(1'740'924'307'250));
    EXPECT_TRUE(snapshot->includesMemoryState);
    // This is 2^33, so a size squeezed through 32 bits would arrive as 0.
    EXPECT_EQ(snapshot->sizeBytes, 8'589'934'592u);
    EXPECT_EQ(snapshot->privateSizeBytes, 1'048'576u);
    EXPECT_FALSE(snapshot->capturedConfig);
}

TEST(SnapshotConversion, AnIdentifierThatIsNoUUIDGivesNoSnapshot)
{
    struct Case {
        const char* id;
        const char* vmID;
    };
    // Each row spoils one identifier and keeps the other valid, so both checks are reached; empty
    // text counts as malformed too.
    for (const Case& row : {Case{"not-a-uuid", kConvertedVM}, Case{"", kConvertedVM}, Case{kSnapshot, "5A1B2C3D-0000"},
                            Case{kSnapshot, ""}}) {
        SCOPED_TRACE(std::string(row.id) + " / " + row.vmID);
        auto summary = payload();
        summary.id = row.id;
        summary.vmID = row.vmID;
        EXPECT_FALSE(snapshotFromServicePayload(summary, kNow));
    }
}

TEST(SnapshotConversion, CreationTimesReadWithOrWithoutFractionsElseTheCurrentTime)
{
    struct Case {
        const char* text;
        Date expected;
    };
    const Case cases[] = {
        {"2025-03-02T14:05:07.250Z", Date::fromMillisecondsSince1970(1'740'924'307'250)},
        {"2025-03-02T14:05:07Z", Date::fromMillisecondsSince1970(1'740'924'307'000)},
        {"2025-03-02T15:05:07+01:00", Date::fromMillisecondsSince1970(1'740'924'307'000)},
        {"2025-03-02 14:05:07Z", kNow},
        {"", kNow},
        {"yesterday", kNow},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        auto summary = payload();
        summary.createdAt = row.text;
        const auto snapshot = snapshotFromServicePayload(summary, kNow);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->createdAt, row.expected);
    }
}

TEST(SnapshotConversion, AnAbsentPrivateSizeStaysAbsentAndACapturedConfigurationIsDropped)
{
    auto summary = payload();
    summary.privateSizeBytes.reset();
    // The payload must really carry a configuration here, or the last check would prove nothing.
    summary.capturedConfig = std::map<std::string, JSONValue>{{"name", JSONValue::makeString("dev")}};
    const auto snapshot = snapshotFromServicePayload(summary, kNow);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->privateSizeBytes, std::nullopt);
    EXPECT_FALSE(snapshot->capturedConfig);
}

}  // namespace
}  // namespace corvane::app
