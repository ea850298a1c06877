#include "protocol/records/vm_selector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace VMSelector;

// Shaped like a library entry: the configuration carries id and name.
struct FakeConfig {
    UUID id;
    std::string name;
};
struct FakeItem {
    FakeConfig config;
    int tag;
};

UUID uuid(const char* text) { return *UUID::parse(text); }

const std::vector<FakeItem> kLibrary = {
    {{uuid("ABCD1111-0000-4000-8000-000000000001"), "Builder"}, 0},
    {{uuid("ABCD2222-0000-4000-8000-000000000002"), "builder"}, 1},
    {{uuid("F00D0000-0000-4000-8000-000000000003"), "Web Server"}, 2},
    {{uuid("BEEF0000-0000-4000-8000-000000000004"), "Web"}, 3},
    {{uuid("C0DE0000-0000-4000-8000-000000000005"), "Db Server"}, 4},
    {{uuid("ABC00000-0000-4000-8000-000000000006"), "abcd"}, 5},
    {{uuid("DADA0000-0000-4000-8000-000000000007"), "Ärger"}, 6},
};

// The verdict reduced to something a table can state.
struct Verdict {
    enum { found, ambiguous, noMatch, empty } kind;
    std::vector<int> tags;
    Match match = Match::id;
};

Verdict verdictOf(std::string_view selector, const std::vector<FakeItem>& items = kLibrary) {
    auto outcome = matchItems(selector, items);
    if (auto* f = std::get_if<Found<FakeItem>>(&outcome))
        return {Verdict::found, {f->item.tag}, f->match};
    if (auto* a = std::get_if<Ambiguous<FakeItem>>(&outcome)) {
        Verdict v{Verdict::ambiguous, {}};
        for (const auto& item : a->items) v.tags.push_back(item.tag);
        return v;
    }
    if (std::holds_alternative<Empty>(outcome)) return {Verdict::empty, {}};
    return {Verdict::noMatch, {}};
}

TEST(VMSelectorTest, PassesRunInOrderWithAmbiguityPerPass) {
    struct Case {
        const char* selector;
        Verdict expected;
    };
    const Case cases[] = {
        // Emptiness is judged after trimming.
        {"", {Verdict::empty, {}}},
        {"   ", {Verdict::empty, {}}},
        {" \n\t", {Verdict::empty, {}}},
        // The whole identifier, in either letter case.
        {"abcd1111-0000-4000-8000-000000000001", {Verdict::found, {0}, Match::id}},
        {"ABCD1111-0000-4000-8000-000000000001", {Verdict::found, {0}, Match::id}},
        // Names that differ only in letter case are both hit by the name pass.
        {"BUILDER", {Verdict::ambiguous, {0, 1}}},
        // A whole name wins over the prefix pass ("abcd" also begins two ids)
        // and over the partial pass.
        {"abcd", {Verdict::found, {5}, Match::name}},
        {"Web", {Verdict::found, {3}, Match::name}},
        // A prefix needs four characters; several hits are ambiguous.
        {"abcd1", {Verdict::found, {0}, Match::idPrefix}},
        {"ABCD2", {Verdict::found, {1}, Match::idPrefix}},
        {"abc0", {Verdict::found, {5}, Match::idPrefix}},
        {"beef", {Verdict::found, {3}, Match::idPrefix}},
        // Three characters never match by prefix: "f00" falls through to names.
        {"f00", {Verdict::noMatch, {}}},
        {"dad", {Verdict::noMatch, {}}},
        // Part of a name.
        {"server", {Verdict::ambiguous, {2, 4}}},
        {"db ", {Verdict::found, {4}, Match::partialName}},
        {"uild", {Verdict::ambiguous, {0, 1}}},
        // A leading blank is kept: " Server" is inside two names, " Web" in none.
        {" server", {Verdict::ambiguous, {2, 4}}},
        {" web", {Verdict::noMatch, {}}},
        // Lower-casing is Unicode-aware.
        {"ÄRGER", {Verdict::found, {6}, Match::name}},
        {"rger", {Verdict::found, {6}, Match::partialName}},
        {"nothing", {Verdict::noMatch, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("selector \"") + c.selector + "\"");
        const Verdict v = verdictOf(c.selector);
        EXPECT_EQ(v.kind, c.expected.kind);
        EXPECT_EQ(v.tags, c.expected.tags);
        if (c.expected.kind == Verdict::found) {
            EXPECT_EQ(v.match, c.expected.match);
        }
    }
}

TEST(VMSelectorTest, AnEmptyLibraryMatchesNothing) {
    EXPECT_EQ(verdictOf("anything", {}).kind, Verdict::noMatch);
    EXPECT_EQ(verdictOf("  ", {}).kind, Verdict::empty);
}

TEST(VMSelectorTest, AmbiguousPrefixListsItemsInInputOrder) {
    const std::vector<FakeItem> items = {
        {{uuid("ABCD2222-0000-4000-8000-000000000002"), "second"}, 1},
        {{uuid("ABCD1111-0000-4000-8000-000000000001"), "first"}, 0},
    };
    const Verdict v = verdictOf("abcd", items);
    EXPECT_EQ(v.kind, Verdict::ambiguous);
    EXPECT_EQ(v.tags, (std::vector<int>{1, 0}));
}

TEST(VMSelectorTest, CandidateIndicesAreReported) {
    const std::vector<Candidate> candidates = {
        {uuid("ABCD1111-0000-4000-8000-000000000001"), "one"},
        {uuid("ABCD2222-0000-4000-8000-000000000002"), "two"},
    };
    auto outcome = matchCandidates("two", candidates);
    auto* found = std::get_if<Found<std::size_t>>(&outcome);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->item, 1u);
    EXPECT_EQ(found->match, Match::name);
}

TEST(VMSelectorTest, PartialNameRefusalQuotesTheSelectorExactly) {
    EXPECT_EQ(explainPartialName("BUILD", "Builder", "ABCD1111-0000-4000-8000-000000000001"),
              "\"BUILD\" is only part of the name \"Builder\" (abcd1111). Commands that change a "
              "VM need its full name or id.");
    EXPECT_EQ(explainPartialName(" web", "My Web", "F00D0000-0000-4000-8000-000000000003"),
              "\" web\" is only part of the name \"My Web\" (f00d0000). Commands that change a VM "
              "need its full name or id.");
}

}  // namespace
}  // namespace corvane
