/*
 * Pins how ServiceSnapshotStore::select resolves a typed query to one snapshot and how it words
 * its refusals. Successful lookups read a field of the returned snapshot, while failing ones go
 * through a helper that turns the thrown ServiceError into a code and text to compare. Most cases
 * share one constant list whose ids and names collide on purpose, so the order of its entries
 * matters to the expected messages.
 */
#include <gtest/gtest.h>

#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

ServiceSnapshot snapshot(std::string id, std::string name) {
    ServiceSnapshot s;
    s.id = std::move(id);
    s.name = std::move(name);
    return s;
}

struct Refusal {
    ServiceErrorCode code;
    std::string text;
};

// If select returns instead of throwing, this records a non-fatal failure and hands back an empty
// Refusal, so the calling test carries on to its own comparisons. An exception of a type other
// than ServiceError passes through.
Refusal refusal(const std::string& query, const std::vector<ServiceSnapshot>& list) {
    try {
        ServiceSnapshotStore::select(query, list, "Dev");
    } catch (const ServiceError& error) {
        return {error.kind(), error.what()};
    }
    ADD_FAILURE() << "\"" << query << "\" selected a snapshot";
    return {};
}

// Newest first, as listings give them.
const std::vector<ServiceSnapshot> kList = {
    snapshot("C3D4E5F6-0000-0000-0000-000000000003", "Before update"),
    snapshot("A1B2C3D4-0000-0000-0000-000000000002", "a1b2c3d4-0000-0000-0000-000000000001"),
    snapshot("A1B2C3D4-0000-0000-0000-000000000001", "Clean install"),
    snapshot("BEEF0000-0000-0000-0000-000000000004", "c3d4"),
    snapshot("99990000-0000-0000-0000-000000000005", "before UPDATE"),
};

TEST(SnapshotSelectTest, AWholeIdWinsOverANameInAnyCase) {
    // The query is both the name of the second entry and the id of the third; the id has to win
    // although the named entry comes earlier.
    EXPECT_EQ(ServiceSnapshotStore::select("a1b2c3d4-0000-0000-0000-000000000001", kList, "Dev").name,
              "Clean install");
    EXPECT_EQ(ServiceSnapshotStore::select("  A1B2C3D4-0000-0000-0000-000000000001\n", kList, "Dev").name,
              "Clean install");
}

TEST(SnapshotSelectTest, ANameOrAnIdPrefixPicksOne) {
    EXPECT_EQ(ServiceSnapshotStore::select("clean INSTALL", kList, "Dev").id, "A1B2C3D4-0000-0000-0000-000000000001");
    EXPECT_EQ(ServiceSnapshotStore::select("beef", kList, "Dev").name, "c3d4");
    EXPECT_EQ(ServiceSnapshotStore::select("9999", kList, "Dev").name, "before UPDATE");
}

TEST(SnapshotSelectTest, SameNamesDifferingInCaseAreAmbiguousNewestFirst) {
    const auto r = refusal("Before Update", kList);
    EXPECT_EQ(r.code, ServiceErrorCode::usage);
    EXPECT_EQ(r.text,
              "\"Before Update\" matches 2 snapshots of \"Dev\"; use an id:\n"
              "  c3d4e5f6  Before update\n"
              "  99990000  before UPDATE");
}

TEST(SnapshotSelectTest, ANameThatBeginsAnotherIdListsTheNamedSnapshotFirst) {
    // "C3D4" is the whole name of the fourth entry and the start of the first entry's id. The
    // expected text puts the name match first, against list order.
    const auto r = refusal("C3D4", kList);
    EXPECT_EQ(r.code, ServiceErrorCode::usage);
    EXPECT_EQ(r.text,
              "\"C3D4\" matches 2 snapshots of \"Dev\"; use an id:\n"
              "  beef0000  c3d4\n"
              "  c3d4e5f6  Before update");
}

TEST(SnapshotSelectTest, ShortPrefixesAndUnknownQueries) {
    // "a1b" begins two ids, yet the refusal is about its three characters and not about ambiguity.
    auto r = refusal("a1b", kList);
    EXPECT_EQ(r.code, ServiceErrorCode::usage);
    EXPECT_EQ(r.text,
              "\"a1b\" is too short to pick a snapshot of \"Dev\"; use at least 4 characters of its id, or its name.");
    // Equally short, but it begins no id, so the answer is notFound instead of the length advice.
    r = refusal("zzz", kList);
    EXPECT_EQ(r.code, ServiceErrorCode::notFound);
    EXPECT_EQ(r.text, "No snapshot of \"Dev\" matches \"zzz\".");
    // The message quotes the query as typed, trailing space included.
    r = refusal("Nightly ", kList);
    EXPECT_EQ(r.code, ServiceErrorCode::notFound);
    EXPECT_EQ(r.text, "No snapshot of \"Dev\" matches \"Nightly \".");
    r = refusal("zzz", {});
    EXPECT_EQ(r.code, ServiceErrorCode::notFound);
}

TEST(SnapshotSelectTest, AnEmptyQueryAsksForAnIdOrName) {
    for (const char* query : {"", "   ", " \n\t "}) {
        const auto r = refusal(query, kList);
        EXPECT_EQ(r.code, ServiceErrorCode::usage);
        EXPECT_EQ(r.text, "Name a snapshot of \"Dev\" by its id or its name.");
    }
}

TEST(SnapshotSelectTest, SevenMatchesShowFiveLines) {
    std::vector<ServiceSnapshot> list;
    // Builds ids ABCD0000-XYZ to ABCD0006-XYZ. The heading still counts all 7 while the lines stop
    // after n4.
    for (int i = 0; i < 7; ++i) list.push_back(snapshot("ABCD000" + std::to_string(i) + "-XYZ", "n" + std::to_string(i)));
    const auto r = refusal("abcd", list);
    EXPECT_EQ(r.code, ServiceErrorCode::usage);
    EXPECT_EQ(r.text,
              "\"abcd\" matches 7 snapshots of \"Dev\"; use an id:\n"
              "  abcd0000  n0\n"
              "  abcd0001  n1\n"
              "  abcd0002  n2\n"
              "  abcd0003  n3\n"
              "  abcd0004  n4");
}

}  // namespace
}  // namespace corvane::service
