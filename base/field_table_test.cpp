#include "base/field_table.h"

#include <limits>
#include <map>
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

TEST(FieldTable, ReadsItsKeysAmongOthers) {
    // Keys the record does not name, before, between and after its own.
    EXPECT_EQ(decode(R"({"a":1,"cpuCount":5,"labelsX":0,"labels":["old"],"name":"a","notes":2,"zz":0})"),
              (Sample{"a", std::nullopt, 5, {"old"}}));
    // An object of far more keys than the record has.
    std::string many = R"({"name":"b","note":"n","tags":["t"])";
    for (int i = 0; i < 200; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    many += "}";
    EXPECT_EQ(decode(many), (Sample{"b", "n", 2, {"t"}}));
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

// The wire writer goes from a table straight to text; what it writes must be
// byte for byte the text of the record's tree, for every kind of member.
enum class Tint { red, blueGreen };

template <>
struct EnumTraits<Tint> {
    static constexpr std::array<std::pair<Tint, std::string_view>, 2> names{
        {{Tint::red, "red"}, {Tint::blueGreen, "blue/green"}}};
};

struct Everything {
    bool flag = false;
    double ratio = 0;
    std::int8_t small = 0;
    std::uint64_t big = 0;
    Bytes blob;
    Date when;
    UUID id;
    Tint tint = Tint::red;
    std::vector<Sample> samples;
    std::map<std::string, std::int32_t> counts;
    std::optional<Sample> extra;
    std::optional<std::vector<std::string>> paths;
    std::string zeta;
    CORVANE_RECORD(Everything)
};

// Keys out of byte order in the table.
CORVANE_DEFINE_RECORD(Everything,
    field("zeta", &Everything::zeta),
    field("flag", &Everything::flag),
    field("ratio", &Everything::ratio),
    field("small", &Everything::small).orDefault(-1),
    field("big", &Everything::big),
    field("blob", &Everything::blob),
    field("when", &Everything::when),
    field("id", &Everything::id),
    field("tint", &Everything::tint),
    field("samples", &Everything::samples),
    field("counts", &Everything::counts),
    field("extra", &Everything::extra).alsoReadAs("Zeta"),
    field("paths", &Everything::paths))

// A field with a writer of its own, which the direct writer writes through a
// tree of that field alone.
struct Custom {
    std::string name;
    std::int64_t size = 0;
    CORVANE_RECORD(Custom)
};

void writeSizeAsText(ObjectWriter& object, std::string_view key, const std::int64_t& value) {
    object.set(key, std::to_string(value) + " bytes");
}

CORVANE_DEFINE_RECORD(Custom,
    field("name", &Custom::name),
    field("size", &Custom::size).writeWith(&writeSizeAsText))

// Keys whose table order is not their byte order, one with a writer of its
// own and one holding a record.
struct Listed {
    std::int64_t size = 0;
    std::optional<Sample> inner;
    std::string name;
    CORVANE_RECORD(Listed)
};

CORVANE_DEFINE_RECORD(Listed,
    field("size", &Listed::size).writeWith(&writeSizeAsText),
    field("inner", &Listed::inner),
    field("name", &Listed::name))

namespace {

template <class Record>
std::string inTableOrder(const Record& record) {
    std::string out;
    fields::writeCompact<fields::KeyOrder::table>(fieldsOf(std::type_identity<Record>{}), record, out);
    return out;
}

// The record's own keys in the order of its table, with the values (records
// inside it too) as the wire writes them; the wire itself keeps byte order.
TEST(FieldTable, TheTableOrderWriterKeepsTheFieldsOrder) {
    struct Case {
        const char* name;
        std::string written, expected;
    };
    const Case cases[] = {
        {"direct", inTableOrder(Sample{"dev", "hello", 4, {"a", "b"}}),
         R"({"name":"dev","note":"hello","cpuCount":4,"tags":["a","b"]})"},
        {"direct, an optional left out", inTableOrder(Sample{"dev", std::nullopt, 4, {}}),
         R"({"name":"dev","cpuCount":4,"tags":[]})"},
        {"through the tree", inTableOrder(Listed{12, Sample{"x", std::nullopt, 1, {"t"}}, "disk"}),
         R"({"size":"12 bytes","inner":{"cpuCount":1,"name":"x","tags":["t"]},"name":"disk"})"},
        {"through the tree, an optional left out", inTableOrder(Listed{12, std::nullopt, "disk"}),
         R"({"size":"12 bytes","name":"disk"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
    EXPECT_EQ(encodeJSON(Listed{12, std::nullopt, "disk"}), R"({"name":"disk","size":"12 bytes"})");
}

TEST(FieldTable, TheWireWriterWritesTheTreesText) {
    Everything e;
    e.flag = true;
    e.ratio = -0.1;
    e.small = -128;
    e.big = std::numeric_limits<std::uint64_t>::max();
    e.blob = Bytes(std::string("\xff\xfe\x00?", 4));
    e.when = Date::fromMillisecondsSince1970(1738316467123);
    e.id = UUID::random();
    e.tint = Tint::blueGreen;
    e.samples = {{"a/b", "n\"\n\x01", 3, {"é", "\xc3("}}, {"", std::nullopt, 0, {}}};
    e.counts = {{"b", -1}, {"a", 2}, {"\xe2\x82", 0}};
    e.extra = Sample{"x", std::nullopt, 1, {}};
    e.paths = std::vector<std::string>{"/Users/me", ""};
    e.zeta = "last";
    // The table's writer is in place from the start, so the text below is its own.
    ASSERT_NE(detail::CompactWriter<Everything>::function, nullptr);
    const auto treeText = [](const auto& value) { return writeJSON(value.toJSON()); };
    EXPECT_EQ(encodeJSON(e), treeText(e));
    EXPECT_EQ(encodeJSON(Everything{}), treeText(Everything{}));
    EXPECT_EQ(encodeJSON(std::vector<Everything>{e, Everything{}}),
              writeJSON(toJSON(std::vector<Everything>{e, Everything{}})));
    EXPECT_EQ(encodeJSON(Custom{"disk", 12}), R"({"name":"disk","size":"12 bytes"})");

    e.ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeJSON(e), std::invalid_argument);
    EXPECT_THROW(e.toJSON(), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
