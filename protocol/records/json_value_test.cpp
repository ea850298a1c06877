/*
 * Tests the open JSON value on its ways in from a JSON tree and back out to text. fromJSON,
 * reached through the decode helper, reads a whole number inside the signed 64-bit range as an int
 * and throws on raw binary, while initFromAny keeps the number kind the parser stored and turns
 * binary into null. Further tests cover values that carry their compact text, either written from
 * the value or taken from a parser's tree that becomes a value only when read. Some checks compare
 * pointers, not contents, because copies are meant to share what was made once.
 */
#include "protocol/records/json_value.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane {
namespace {

using Kind = JSONValue::Kind;

// Goes through fromJSON, so 2.0 arrives as an int. Tests that need a whole double or -0.0 have to
// build it with makeDouble or initFromAny.
JSONValue decode(std::string_view text) { return decodeJSON<JSONValue>(text); }

// Each JSON text and the case it must read as: the cases never bleed into
// one another, and whole numbers read as int however they are written.
TEST(JSONValueTest, DecodingPicksTheCaseByTheFixedOrder) {
    struct Case {
        const char* json;
        JSONValue expected;
    };
    // The edges lie at 2^63. 9223372036854775807 is the largest int; one more is still an unsigned
    // integer to the parser but too large for int64, so it becomes a double. 18446744073709551616
    // is 2^64, past unsigned as well, so the parser already yields a float, and that is not below
    // 2^63 and stays a double. -0.0 is whole and inside the range, so it turns into int 0 and
    // loses its sign.
    const Case cases[] = {
        {"true", JSONValue::makeBool(true)},
        {"false", JSONValue::makeBool(false)},
        {"1", JSONValue::makeInt(1)},
        {"0", JSONValue::makeInt(0)},
        {"-7", JSONValue::makeInt(-7)},
        {"12", JSONValue::makeInt(12)},
        {"12.0", JSONValue::makeInt(12)},
        {"1e3", JSONValue::makeInt(1000)},
        {"-0.0", JSONValue::makeInt(0)},
        {"12.5", JSONValue::makeDouble(12.5)},
        {"1.5", JSONValue::makeDouble(1.5)},
        {"1e-3", JSONValue::makeDouble(0.001)},
        {"9223372036854775807", JSONValue::makeInt(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", JSONValue::makeInt(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", JSONValue::makeDouble(9223372036854775808.0)},
        {"18446744073709551616", JSONValue::makeDouble(18446744073709551616.0)},
        {"1e19", JSONValue::makeDouble(1e19)},
        {"\"1\"", JSONValue::makeString("1")},
        {"\"true\"", JSONValue::makeString("true")},
        {"\"\"", JSONValue::makeString("")},
        {"null", JSONValue::makeNull()},
        {"[]", JSONValue::makeArray({})},
        {"{}", JSONValue::makeObject({})},
        {"[1, \"a\", null]", JSONValue::makeArray({JSONValue::makeInt(1), JSONValue::makeString("a"),
                                                   JSONValue::makeNull()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const JSONValue value = decode(c.json);
        EXPECT_EQ(value.kind(), c.expected.kind());
        EXPECT_EQ(value, c.expected);
    }
}

// Equality compares the kinds before the payloads, so int 1, double 1.0 and true are three
// different values, and an empty array, an empty object and null are as well.
TEST(JSONValueTest, CasesNeverCompareEqualAcrossKinds) {
    const JSONValue one = JSONValue::makeInt(1);
    EXPECT_NE(one, JSONValue::makeDouble(1.0));
    EXPECT_NE(one, JSONValue::makeBool(true));
    EXPECT_NE(JSONValue::makeDouble(1.0), JSONValue::makeBool(true));
    EXPECT_NE(JSONValue::makeString("1"), one);
    EXPECT_NE(JSONValue::makeInt(0), JSONValue::makeNull());
    EXPECT_NE(JSONValue::makeArray({}), JSONValue::makeObject({}));
    EXPECT_NE(JSONValue::makeArray({}), JSONValue::makeNull());
}

TEST(JSONValueTest, NestedNullsStayNullMembers) {
    const JSONValue value = decode(R"({"a": null, "b": [null, {"c": null}]})");
    ASSERT_NE(value.asObject(), nullptr);
    // member gives nullptr only for a missing key or a value that is no object. A key holding null
    // gives a pointer to a null value, and the two must stay distinguishable.
    ASSERT_NE(value.member("a"), nullptr);
    EXPECT_TRUE(value.member("a")->isNull());
    EXPECT_EQ(value.member("missing"), nullptr);
    const auto* b = value.member("b")->asArray();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_TRUE((*b)[0].isNull());
    EXPECT_TRUE((*b)[1].member("c")->isNull());

    // Written back, the null members are still there as JSON null.
    const Json written = value.toJSON();
    // Reading a key with [] on a const Json requires that the key exists, so its presence is
    // asserted first.
    ASSERT_TRUE(written.contains("a"));
    EXPECT_TRUE(written["a"].is_null());
    EXPECT_TRUE(written["b"][0].is_null());
    EXPECT_TRUE(written["b"][1]["c"].is_null());
}

TEST(JSONValueTest, ReEncodingKeepsMembersAndTheIntegerForm) {
    const std::string text =
        R"({"state":"running","pid":12,"ratio":0.25,"ok":true,"list":[1,2.5,"x"],"none":null})";
    const JSONValue value = decode(text);
    // The parser stores 12 as unsigned and toJSON writes it as signed; Json compares numbers by
    // value across these kinds, so the trees still match.
    EXPECT_EQ(value.toJSON(), parseJSON(text));
    EXPECT_EQ(writeJSON(JSONValue::makeInt(12).toJSON()), "12");
    EXPECT_EQ(decode(writeJSON(value.toJSON())), value);
    EXPECT_EQ(*value.member("state")->asString(), "running");
    // Asking for the wrong case gives nullptr, not a conversion to "12".
    EXPECT_EQ(value.member("pid")->asString(), nullptr);
}

TEST(JSONValueTest, ObjectsCompareRegardlessOfMemberOrder) {
    // Members live in a map sorted by key, so the order in the text is lost on reading. Array
    // elements keep theirs, which is why [1,2] and [2,1] differ below.
    EXPECT_EQ(decode(R"({"a":1,"b":[true]})"), decode(R"({"b":[true],"a":1})"));
    EXPECT_NE(decode(R"({"a":1})"), decode(R"({"a":1,"b":2})"));
    EXPECT_NE(decode("[1,2]"), decode("[2,1]"));
}

TEST(JSONValueTest, HashingFollowsEquality) {
    std::hash<JSONValue> hash;
    EXPECT_EQ(hash(decode(R"({"a":1,"b":[true]})")), hash(decode(R"({"b":[true],"a":1})")));
    // Built directly because decoding "-0.0" would give int 0. The two doubles are equal but
    // differ in their bits, so hashValue has to fold them together to keep equal values hashing
    // alike.
    EXPECT_EQ(JSONValue::makeDouble(-0.0), JSONValue::makeDouble(0.0));
    EXPECT_EQ(hash(JSONValue::makeDouble(-0.0)), hash(JSONValue::makeDouble(0.0)));

    std::unordered_set<JSONValue> set{JSONValue::makeInt(1), JSONValue::makeDouble(1.0),
                                      JSONValue::makeBool(true), JSONValue::makeString("1")};
    // Four entries remain because the kind takes part in equality; if 1, 1.0 and true were equal,
    // the set would hold fewer.
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.contains(decode("1")));
    EXPECT_TRUE(set.contains(decode("1.5")) == false);
}

TEST(JSONValueTest, CopiesAreIndependentValues) {
    JSONValue a = decode(R"({"k":[1,2]})");
    JSONValue b = a;
    // Copies share the array and object storage, which is immutable. Assigning to a replaces only
    // what a points to, so b keeps the old object.
    a = JSONValue::makeString("changed");
    EXPECT_EQ(b, decode(R"({"k":[1,2]})"));
}

// A record field holding a JSONValue: absent and null both mean "no value",
// while a null inside the value stays the null case.
struct Holder {
    std::optional<JSONValue> result;
    // An empty optional leaves the key out, so a default Holder is written as {}, not as
    // {"result":null}.
    Json toJSON() const { return ObjectWriter().set("result", result).take(); }
    static Holder fromJSON(const Json& json, const CodingPath& path) {
        return Holder{ObjectReader(json, path).optional<JSONValue>("result")};
    }
};

// A value kept with its text writes exactly what it would have written
// without it, stays equal to (and hashes like) the plain value, and shares
// the text with its copies.
TEST(JSONValueTest, AValueKeptWithItsTextWritesTheSameText) {
    // One text for each way the writer can go: nested containers with an escaped slash and a
    // newline, an empty container, and a bare string, number and null.
    for (const char* text : {R"({"a":[1,2.5,"x/y"],"b":{"c":null,"d":true},"e":"line\nnext"})", "[]", "\"w\"", "7",
                             "null"}) {
        const JSONValue plain = decode(text);
        const JSONValue kept = plain.withCompactText();
        ASSERT_NE(kept.compactText(), nullptr) << text;
        // withCompactText returns a new value and leaves the one it is called on without text.
        EXPECT_EQ(plain.compactText(), nullptr);
        EXPECT_EQ(*kept.compactText(), encodeJSON(plain)) << text;
        EXPECT_EQ(encodeJSON(kept), encodeJSON(plain)) << text;
        EXPECT_EQ(kept, plain);
        EXPECT_EQ(kept.hashValue(), plain.hashValue());
        const JSONValue copy = kept;
        // Compares addresses: a copy must hold the same string, not an equal one. The next check
        // asks the same of a second withCompactText call, which must keep the existing text and
        // not write it again.
        EXPECT_EQ(copy.compactText(), kept.compactText());
        EXPECT_EQ(kept.withCompactText().compactText(), kept.compactText());
    }
    // Inside a record, through the wire writer.
    EXPECT_EQ(encodeJSON(std::vector<JSONValue>{decode(R"({"k":"v/w"})").withCompactText(), JSONValue()}),
              R"([{"k":"v\/w"},null])");
}

// A deferred value of a parser's tree carries the text initFromAny's value
// writes, and reads as that value: its case, members, equality and hash;
// copies read the one value made.
TEST(JSONValueTest, ADeferredValueIsInitFromAnysValueWithItsText) {
    const std::uint64_t pastSigned = 18'446'744'073'709'551'615ULL;
    struct Case {
        const char* name;
        Json node;
    };
    // The value is later rebuilt by parsing its own text, so each node must survive that trip with
    // its kind. Json(3.0) has to be written so that it reads back as a double, and the largest
    // signed value comes back from the parser as unsigned but still fits an int.
    const Case cases[] = {
        {"nested object", parseJSON(R"({"b":{"d":[1,-2,2.5,"x/y",null,true,false]},"a":"caf\u00e9 \"q\"\n"})")},
        {"whole double stays double", Json(3.0)},
        {"negative zero", Json(-0.0)},
        {"large double", Json(1e300)},
        {"unsigned past the signed range is a double", Json(pastSigned)},
        {"largest signed", Json(std::numeric_limits<std::int64_t>::max())},
        {"smallest signed", Json(std::numeric_limits<std::int64_t>::min())},
        {"control character and emoji", Json(std::string("\x01 \xF0\x9F\x98\x80"))},
        {"empty object", Json::object()},
        {"empty array", Json::array()},
        {"null", Json()},
        {"array of objects", parseJSON(R"([{"k":1},{"k":[{}]}])")},
    };
    for (const Case& c : cases) {
        const JSONValue plain = JSONValue::initFromAny(c.node);
        const JSONValue deferred = JSONValue::deferredFromAny(c.node);
        ASSERT_NE(deferred.compactText(), nullptr) << c.name;
        EXPECT_EQ(*deferred.compactText(), encodeJSON(plain)) << c.name;
        EXPECT_EQ(encodeJSON(deferred), encodeJSON(plain)) << c.name;
        // Copied before anything has read the value; the checks above use only its text. The kind
        // check below is the first read, and what it makes then also serves the original in the
        // hash and toJSON checks.
        const JSONValue copy = deferred;
        EXPECT_EQ(copy.kind(), plain.kind()) << c.name;
        EXPECT_EQ(copy, plain) << c.name;
        EXPECT_EQ(deferred.hashValue(), plain.hashValue()) << c.name;
        EXPECT_EQ(deferred.toJSON(), plain.toJSON()) << c.name;
    }
    // Kept in a named variable because asDouble returns a pointer into storage that the value
    // owns.
    const JSONValue pastRange = JSONValue::deferredFromAny(Json(pastSigned));
    ASSERT_NE(pastRange.asDouble(), nullptr);
    EXPECT_EQ(*pastRange.asDouble(), static_cast<double>(pastSigned));
    // fromJSON would make this an int; the deferred path follows initFromAny and keeps the double.
    EXPECT_EQ(JSONValue::deferredFromAny(Json(3.0)).kind(), Kind::double_);

    const JSONValue document = JSONValue::deferredFromAny(cases[0].node);
    const JSONValue copy = document;
    ASSERT_NE(copy.member("b"), nullptr);
    EXPECT_EQ(copy.member("a")->asString() != nullptr ? *copy.member("a")->asString() : "", "caf\u00e9 \"q\"\n");
    // Both copies read the one tree made for them.
    EXPECT_EQ(copy.asObject(), document.asObject());
    // A deferred value already has its text, so asking for it again hands back the same string.
    EXPECT_EQ(copy.withCompactText().compactText(), document.compactText());
}

TEST(JSONValueTest, AsAnOptionalFieldNullMeansNoValue) {
    EXPECT_FALSE(decodeJSON<Holder>(R"({"result":null})").result.has_value());
    EXPECT_FALSE(decodeJSON<Holder>(R"({})").result.has_value());
    // Only a null directly under the key means no value. Here the key holds an array, so the
    // optional is filled and the null inside it survives as an element.
    const Holder h = decodeJSON<Holder>(R"({"result":[null]})");
    ASSERT_TRUE(h.result.has_value());
    EXPECT_EQ(*h.result, JSONValue::makeArray({JSONValue::makeNull()}));
    EXPECT_EQ(encodeJSON(Holder{}), "{}");
}

TEST(JSONValueTest, InitFromAnyFollowsTheParsersStorageKinds) {
    const auto i64max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        Json node;
        JSONValue expected;
    };
    // The stored kind decides, not the numeric value: 2.0 stays a double, and 1 and 0 do not turn
    // into booleans. Unsigned nodes are ints up to 2^63 - 1 and doubles from 2^63 on. Raw binary
    // has no JSON form and becomes null.
    const Case cases[] = {
        {"boolean node", Json(true), JSONValue::makeBool(true)},
        {"integer 1 stays a number", Json(std::int64_t{1}), JSONValue::makeInt(1)},
        {"unsigned 0 stays a number", Json(std::uint64_t{0}), JSONValue::makeInt(0)},
        {"float node with a whole value", Json(2.0), JSONValue::makeDouble(2.0)},
        {"unsigned at the signed maximum", Json(static_cast<std::uint64_t>(i64max)),
         JSONValue::makeInt(i64max)},
        {"unsigned one past the signed maximum", Json(static_cast<std::uint64_t>(i64max) + 1),
         JSONValue::makeDouble(9223372036854775808.0)},
        {"negative integer", Json(std::int64_t{-5}), JSONValue::makeInt(-5)},
        {"string", Json("x"), JSONValue::makeString("x")},
        {"null marker", Json(nullptr), JSONValue::makeNull()},
        {"raw data", Json::binary({1, 2, 3}), JSONValue::makeNull()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JSONValue value = JSONValue::initFromAny(c.node);
        EXPECT_EQ(value.kind(), c.expected.kind());
        EXPECT_EQ(value, c.expected);
    }
}

TEST(JSONValueTest, InitFromAnyTurnsOnlyTheOddMemberIntoNull) {
    Json tree = parseJSON(R"({"n": 3, "f": 2.0, "list": [true, 1]})");
    // JSON text cannot express raw binary, so this member is added to the tree after parsing.
    tree["data"] = Json::binary({0xde, 0xad});
    const JSONValue value = JSONValue::initFromAny(tree);
    EXPECT_EQ(*value.member("n"), JSONValue::makeInt(3));
    EXPECT_EQ(*value.member("f"), JSONValue::makeDouble(2.0));
    EXPECT_EQ(*value.member("list"),
              JSONValue::makeArray({JSONValue::makeBool(true), JSONValue::makeInt(1)}));
    // The odd member keeps its key and only its value becomes null, while its siblings are
    // converted as usual.
    ASSERT_NE(value.member("data"), nullptr);
    EXPECT_TRUE(value.member("data")->isNull());
}

TEST(JSONValueTest, DecodingRawDataFailsWithTheObjectMismatch) {
    // The same kind of node that initFromAny turns into null must make fromJSON throw.
    const Json node = Json::binary({1});
    try {
        JSONValue::fromJSON(node, CodingPath("result"));
        FAIL() << "raw data decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        // The unreadable node is the root, so the error carries the path passed in, with no index
        // or key added.
        EXPECT_EQ(e.path().text(), "result");
    }
}

}  // namespace
}  // namespace corvane
