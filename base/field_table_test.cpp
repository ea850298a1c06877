#include "base/field_table.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A record of every policy: a required key, an optional one, a defaulted one
// and one that older documents spell differently.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t cpuCount = 0;
    std::vector<std::string> tags;
    CORVANE_RECORD(Sample)
};

CORVANE_DEFINE_RECORD(Sample,
    field("name", &Sample::name),
    field("note", &Sample::note),
    field("cpuCount", &Sample::cpuCount).orDefault(2),
    field("tags", &Sample::tags).alsoReadAs("labels"))

Sample decode(std::string_view text) { return decodeJSON<Sample>(text); }

TEST(FieldTable, WritesEveryFieldUnderItsOneKey) {
    Sample s{"dev", "hello", 4, {"a", "b"}};
    EXPECT_EQ(encodeJSON(s), R"({"cpuCount":4,"name":"dev","note":"hello","tags":["a","b"]})");
    // An optional without a value is left out, never written as null.
    s.note.reset();
    EXPECT_EQ(encodeJSON(s), R"({"cpuCount":4,"name":"dev","tags":["a","b"]})");
}

TEST(FieldTable, ReadsBackWhatItWrites) {
    const Sample s{"dev", std::nullopt, 7, {"x"}};
    EXPECT_EQ(decode(encodeJSON(s)), s);
}

TEST(FieldTable, PoliciesOnRead) {
    struct Case {
        const char* json;
        Sample expected;
    };
    const Case cases[] = {
        // Absent and null defaulted keys give the default; absent optional none.
        {R"({"name":"a","tags":[]})", {"a", std::nullopt, 2, {}}},
        {R"({"name":"a","cpuCount":null,"note":null,"tags":[]})", {"a", std::nullopt, 2, {}}},
        // The older key is read when the current one is absent...
        {R"({"name":"a","labels":["old"]})", {"a", std::nullopt, 2, {"old"}}},
        // ...and the current one wins when both are present.
        {R"({"name":"a","labels":["old"],"tags":["new"]})", {"a", std::nullopt, 2, {"new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decode(c.json), c.expected);
    }
}

TEST(FieldTable, ALegacyDocumentIsRewrittenUnderTheCurrentKey) {
    EXPECT_EQ(encodeJSON(decode(R"({"name":"a","labels":["old"]})")),
              R"({"cpuCount":2,"name":"a","tags":["old"]})");
}

TEST(FieldTable, FailuresNameTheKey) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"tags":[]})", "The required key \"name\" is missing."},
        // With neither spelling present the current key is the one named.
        {R"({"name":"a"})", "The required key \"tags\" is missing."},
        {R"({"name":"a","tags":[],"cpuCount":"four"})",
         "The value at \"cpuCount\" is a string, but an unsigned 32-bit integer is required."},
        {R"({"name":"a","labels":[1]})",
         "The value at \"labels[0]\" is a number, but a string is required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            decode(c.json);
            ADD_FAILURE() << "decoding succeeded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(FieldTable, EqualityAndHashCoverEveryField) {
    const Sample base{"dev", "n", 2, {"a"}};
    std::vector<Sample> variants(4, base);
    variants[0].name = "other";
    variants[1].note.reset();
    variants[2].cpuCount = 3;
    variants[3].tags.push_back("b");
    std::unordered_set<Sample> set{base};
    EXPECT_EQ(std::hash<Sample>{}(base), std::hash<Sample>{}(Sample(base)));
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        EXPECT_FALSE(set.contains(v));
    }
    EXPECT_TRUE(set.contains(Sample(base)));
}

}  // namespace

// Outside the anonymous namespace: only its encoder is used.
struct Doubled {
    std::string a;
    std::string b;
    CORVANE_RECORD(Doubled)
};

CORVANE_DEFINE_RECORD(Doubled, field("a", &Doubled::a), field("b", &Doubled::b).alsoReadAs("a"))

namespace {

TEST(FieldTable, ATableThatNamesAKeyTwiceIsRefused) {
    try {
        (void)Doubled{}.toJSON();
        ADD_FAILURE() << "the table was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The field table names the key \"a\" twice; give every field its own key.");
    }
}

}  // namespace
}  // namespace corvane
