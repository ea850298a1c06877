/*
 * Exercises the JSON coding layer from whole records down to single bytes of base64. A small
 * record type with its own toJSON and fromJSON stands in for a model, and many tests start from
 * one valid document, which they use whole or damage in one place. Failures are checked by error
 * kind, key path and often the exact sentence, so wording changes in the coder show up here. The
 * base64 tests compare the coder with a slow bit-by-bit reference instead of with stored output.
 * The last tests cover the text writer and the two readers, one that throws and one that returns a
 * status.
 */
#include "base/json_coding.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

enum class Colour { red, green, unknown };
enum class Shape { circle, square };

}  // namespace

// This enum is read leniently because its traits name a fallback: "green" reads as green, while
// "purple" reads as unknown instead of failing.
template <>
struct EnumTraits<Colour> {
    static constexpr std::array<std::pair<Colour, std::string_view>, 3> names{
        {{Colour::red, "red"}, {Colour::green, "green"}, {Colour::unknown, "unknown"}}};
    // The fallback applies to unknown text only. A value of another kind, such as the number 2,
    // still throws.
    static constexpr Colour fallback = Colour::unknown;
};

// With no fallback member, reading is strict and case-sensitive: "square" decodes, while "Square"
// is reported as corrupted data.
template <>
struct EnumTraits<Shape> {
    static constexpr std::array<std::pair<Shape, std::string_view>, 2> names{
        {{Shape::circle, "circle"}, {Shape::square, "square"}}};
};

namespace {

// A record of the shape every model follows.
struct Sample {
    std::string name;
    std::int64_t count = 0;
    std::optional<std::string> note;
    std::vector<std::uint16_t> ports;
    Colour colour = Colour::red;
    Shape shape = Shape::circle;
    Bytes blob;
    bool enabled = true;

    // The round-trip tests rest on this comparison. Being defaulted it covers each member, so a
    // field added to the record but forgotten in toJSON or fromJSON fails them once the sample
    // gives it a value other than its default.
    friend bool operator==(const Sample&, const Sample&) = default;

    // The keys must match those in fromJSON exactly. An empty note produces no key at all, rather
    // than a null.
    Json toJSON() const {
        return ObjectWriter()
            .set("name", name)
            .set("count", count)
            .set("note", note)
            .set("ports", ports)
            .set("colour", colour)
            .set("shape", shape)
            .set("blob", blob)
            .set("enabled", enabled)
            .take();
    }
    // The path says where this record sits in the whole document. Handing it to the reader is what
    // lets an error inside a list say "items[0]". Fields are read in the order written here, so
    // with several keys missing the first one read is the one reported.
    static Sample fromJSON(const Json& json, const CodingPath& path) {
        ObjectReader r(json, path);
        Sample s;
        s.name = r.required<std::string>("name");
        s.count = r.required<std::int64_t>("count");
        s.note = r.optional<std::string>("note");
        // The default covers an absent key only in the sense of missing data: a value of the wrong
        // type still fails, as the "enabled" case with the text "yes" shows.
        s.ports = r.value<std::vector<std::uint16_t>>("ports", {});
        s.colour = r.required<Colour>("colour");
        s.shape = r.required<Shape>("shape");
        s.blob = r.required<Bytes>("blob");
        s.enabled = r.value<bool>("enabled", true);
        return s;
    }
};

// Apart from the absent note, each field differs from the record's default (green not red, square
// not circle, false not true), so a field that is silently skipped cannot pass for one that was
// read. Two ports are needed because a damage case below overwrites ports[1].
Json sampleJSON() {
    return Json::parse(R"({"name":"vm","count":3,"ports":[22,80],"colour":"green","shape":"square",
                           "blob":"AAEC","enabled":false})");
}

TEST(JSONCodingTest, RecordRoundTripsAndLeavesAbsentOptionalsOut) {
    const Sample s = fromJSON<Sample>(sampleJSON());
    // "AAEC" is the symbols 0, 0, 4, 2, which make the bytes 00 01 02. The explicit length 3
    // matters: the literal starts with a zero byte, and without the length the string would end
    // there.
    EXPECT_EQ(s.blob.data, std::string("\x00\x01\x02", 3));
    EXPECT_FALSE(s.note);
    const Json written = toJSON(s);
    EXPECT_FALSE(written.contains("note"));
    // The record goes round twice, once through the tree and once through encoded text.
    EXPECT_EQ(fromJSON<Sample>(written), s);
    EXPECT_EQ(decodeJSON<Sample>(encodeJSON(s)), s);
}

TEST(JSONCodingTest, NullAndAbsentOptionalsReadAsNoValueAndExtraKeysAreIgnored) {
    Json j = sampleJSON();
    // Null here and an absent key in the test above must give the same result, an empty optional.
    j["note"] = nullptr;
    j["somethingNew"] = {{"nested", true}};
    j.erase("ports");
    const Sample s = fromJSON<Sample>(j);
    EXPECT_FALSE(s.note);
    EXPECT_TRUE(s.ports.empty());
    EXPECT_FALSE(toJSON(s).contains("somethingNew"));
}

TEST(JSONCodingTest, BrokenRulesFailWithASentenceNamingTheKey) {
    // One way to spoil the valid sample, with the error it must cause.
    struct Case {
        const char* name;
        std::function<void(Json&)> damage;
        DecodingError::Kind kind;
        std::string path;
        // Left empty, the sentence is not compared; kind and path still are.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing", [](Json& j) { j.erase("name"); }, DecodingError::Kind::keyNotFound, "name",
         "The required key \"name\" is missing."},
        {"null required", [](Json& j) { j["count"] = nullptr; }, DecodingError::Kind::valueNotFound,
         "count", "The value at \"count\" is null, but a signed 64-bit integer is required."},
        {"wrong kind", [](Json& j) { j["count"] = "3"; }, DecodingError::Kind::typeMismatch, "count",
         "The value at \"count\" is a string, but a signed 64-bit integer is required."},
        {"wrong kind in list", [](Json& j) { j["ports"][1] = "http"; },
         DecodingError::Kind::typeMismatch, "ports[1]",
         "The value at \"ports[1]\" is a string, but an unsigned 16-bit integer is required."},
        {"port out of range", [](Json& j) { j["ports"][0] = 65536; },
         DecodingError::Kind::dataCorrupted, "ports[0]",
         "The number 65536 does not fit an unsigned 16-bit integer at \"ports[0]\"."},
        {"fraction for integer", [](Json& j) { j["count"] = 1.5; },
         DecodingError::Kind::dataCorrupted, "count", ""},
        {"strict enum", [](Json& j) { j["shape"] = "Square"; }, DecodingError::Kind::dataCorrupted,
         "shape", "Cannot initialize from invalid value \"Square\" at \"shape\"."},
        {"bad base64", [](Json& j) { j["blob"] = "AAE"; }, DecodingError::Kind::dataCorrupted, "blob",
         "The text is not valid base64 at \"blob\"."},
        {"wrong-typed optional", [](Json& j) { j["note"] = 5; }, DecodingError::Kind::typeMismatch,
         "note", ""},
        {"wrong-typed defaulted", [](Json& j) { j["enabled"] = "yes"; },
         DecodingError::Kind::typeMismatch, "enabled", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case's damage from reaching the next.
        Json j = sampleJSON();
        c.damage(j);
        try {
            fromJSON<Sample>(j);
            // This failure is not fatal, so the remaining cases still run. The case name in each
            // message tells which row went wrong.
            ADD_FAILURE() << c.name << " decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.path().text(), c.path) << c.name;
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message) << c.name;
            }
        }
    }
}

TEST(JSONCodingTest, NestedPathsAreNamedInMessages) {
    // The item has a name but nothing else, so "count", the second field read, is the first one
    // found missing.
    const Json j = Json::parse(R"({"items":[{"name":"a"}]})");
    try {
        ObjectReader r(j, {});
        r.required<std::vector<Sample>>("items");
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_STREQ(error.what(), "The required key \"count\" is missing in \"items[0]\".");
    }
}

TEST(JSONCodingTest, LenientEnumReadsUnknownTextAsFallbackButNotOtherKinds) {
    EXPECT_EQ(fromJSON<Colour>(Json("purple")), Colour::unknown);
    EXPECT_EQ(fromJSON<Colour>(Json("")), Colour::unknown);
    EXPECT_EQ(fromJSON<Colour>(Json("green")), Colour::green);
    EXPECT_THROW(fromJSON<Colour>(Json(2)), DecodingError);
}

TEST(JSONCodingTest, IntegerKindsCheckTheirRanges) {
    // Whole numbers written as floating point are accepted for integers, so 12.0 gives 12 and 1e3
    // gives 1000, whereas 1.5 is refused in the damage cases above.
    EXPECT_EQ(fromJSON<std::int64_t>(Json(12.0)), 12);
    EXPECT_EQ(fromJSON<std::int64_t>(Json::parse("1e3")), 1000);
    EXPECT_EQ(fromJSON<std::uint64_t>(Json::parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(fromJSON<std::int64_t>(Json::parse("-9223372036854775808")), INT64_MIN);
    // One more than the largest signed 64-bit value. It fits an unsigned 64-bit integer, so it
    // parses, and the range check has to refuse it.
    EXPECT_THROW(fromJSON<std::int64_t>(Json::parse("9223372036854775808")), DecodingError);
    EXPECT_THROW(fromJSON<std::uint64_t>(Json(-1)), DecodingError);
    // The exponent makes this a floating-point number, beyond the unsigned maximum of about
    // 1.8e19, so the range must be checked before converting.
    EXPECT_THROW(fromJSON<std::uint64_t>(Json::parse("1e20")), DecodingError);
    EXPECT_THROW(fromJSON<std::uint16_t>(Json(-1)), DecodingError);
    // Booleans and numbers do not stand in for each other in either direction.
    EXPECT_THROW(fromJSON<std::int64_t>(Json(true)), DecodingError);
    EXPECT_THROW(fromJSON<bool>(Json(1)), DecodingError);
}

TEST(JSONCodingTest, Base64FollowsTheStandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> pairs[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [raw, text] : pairs) {
        EXPECT_EQ(base64Encode(raw), text);
        EXPECT_EQ(base64Decode(text), raw);
    }
    // In turn: no padding, too little padding, a group with one symbol, data after padding, a
    // trailing newline, a symbol of the URL-safe alphabet, and padding at the front.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

// Long texts (read a group at a time) follow the same rules anywhere in them.
TEST(JSONCodingTest, LongBase64ReadsBackAndFailsWhereverItBreaks) {
    std::string raw;
    // Since 7 is odd, the sequence runs through all 256 byte values before it repeats.
    for (int i = 0; i < 5000; ++i) raw += static_cast<char>(i * 7 % 256);
    // The three sizes leave 2, 1 and 0 bytes after the last full group of three, so the texts end
    // in one "=", two and none.
    for (std::size_t size : {raw.size(), raw.size() - 1, raw.size() - 2}) {
        const std::string text = base64Encode(raw.substr(0, size));
        EXPECT_EQ(base64Decode(text), raw.substr(0, size));
        // The last position is the final symbol of the group before the last one. Even "=" is
        // wrong there, because padding belongs only in the final group.
        for (std::size_t at : {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size() - 5}) {
            for (const char bad : {'-', '=', '\\', '\n', '"'}) {
                std::string broken = text;
                broken[at] = bad;
                EXPECT_FALSE(base64Decode(broken)) << at << " " << bad;
            }
        }
    }
}

// The standard's definition taken literally, six bits at a time, to check
// the table-driven coder against at every length around its buffer sizes.
std::string referenceBase64(std::string_view raw, bool escapeSlash) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    std::size_t bits = 0;
    unsigned buffer = 0;
    for (const unsigned char byte : raw) {
        // Old bits run off the top of the unsigned buffer harmlessly, as only the lowest "bits"
        // bits are still to be written, at most 12 at this point.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            plain += alphabet[(buffer >> bits) & 63];
        }
    }
    // Fills the last symbol with zero bits on the right. For "f" (01100110) the loop writes
    // 011001, "Z", and leaves 10; shifted by 4 that is 100000, "g", and padding makes it "Zg==".
    if (bits > 0) plain += alphabet[(buffer << (6 - bits)) & 63];
    while (plain.size() % 4 != 0) plain += '=';
    // Slashes are escaped only after padding, since the added backslashes must not count towards
    // the groups of four.
    if (!escapeSlash) return plain;
    std::string escaped;
    for (const char c : plain) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

TEST(JSONCodingTest, Base64MatchesTheStandardAtEveryLengthInBothForms) {
    std::string raw;
    // A fixed seed makes the bytes the same on each run, so a failing size can be reproduced. The
    // top byte of the state is taken because the low bits of such a generator repeat after short
    // periods.
    std::uint32_t state = 12345;
    for (int i = 0; i < 9000; ++i) {
        state = state * 1103515245u + 12345u;
        raw += static_cast<char>(state >> 24);
    }
    // Around both coders' buffer sizes (1024 and 3072 bytes of input a run).
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size < 40; ++size) sizes.push_back(size);
    // Takes four sizes to either side of each boundary, capped at the 9000 bytes available.
    // Neighbouring ranges overlap, which only repeats some sizes.
    for (std::size_t around : {1020u, 1024u, 2048u, 3069u, 3072u, 3075u, 6144u, 8999u})
        for (std::size_t size = around - 4; size <= around + 4 && size <= raw.size(); ++size) sizes.push_back(size);
    for (const std::size_t size : sizes) {
        const std::string_view bytes(raw.data(), size);
        const std::string plain = referenceBase64(bytes, false);
        EXPECT_EQ(base64Encode(bytes), plain) << size;
        EXPECT_EQ(base64Decode(plain), std::string(bytes)) << size;
        std::string json;
        // The JSON form writes the surrounding quotes itself and escapes each slash; the matching
        // decoder takes the text between the quotes, hence the substr below.
        detail::appendJSONBase64(json, bytes);
        EXPECT_EQ(json, "\"" + referenceBase64(bytes, true) + "\"") << size;
        EXPECT_EQ(detail::decodeJSONBase64(json.substr(1, json.size() - 2)), std::string(bytes)) << size;
    }
}

// The bulk is read sixteen symbols at a time: every byte value at every
// place of such a block is judged as the symbol-wise reading judges it, and
// an escaped slash anywhere in the bulk reads as a slash.
TEST(JSONCodingTest, Base64BulkJudgesEveryByteAtEveryPlaceOfABlock) {
    // 300 bytes is a multiple of three, so the 400 symbols carry no padding, and replacing one
    // symbol cannot disturb the ending.
    std::string raw;
    for (int i = 0; i < 300; ++i) raw += static_cast<char>(i * 37 % 256);
    const std::string plain = referenceBase64(raw, false);
    // A string_view leaves out the literal's closing zero byte. With it included, the search below
    // would count byte 0 as a valid symbol.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // These 32 places cover each offset within a block of sixteen twice, well away from both ends
    // of the text.
    for (std::size_t at = 32; at < 64; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string text = plain;
            text[at] = static_cast<char>(byte);
            const bool symbol = alphabet.find(static_cast<char>(byte)) != std::string_view::npos;
            const auto decoded = base64Decode(text);
            ASSERT_EQ(decoded.has_value(), symbol) << at << " " << byte;
            if (symbol) {
                // Decodes the changed group of four on its own, too short for a sixteen-symbol
                // read, and joins it to the parts around it. For place 37 the cuts fall at 36 and
                // 40. Cutting at multiples of four keeps each part valid base64.
                EXPECT_EQ(*decoded, *base64Decode(text.substr(0, at / 4 * 4)) +
                                        *base64Decode(text.substr(at / 4 * 4, 4)) +
                                        *base64Decode(text.substr(at / 4 * 4 + 4)))
                    << at << " " << byte;
            }
        }
        std::string escaped = plain;
        escaped[at] = '/';
        const auto expected = base64Decode(escaped);
        ASSERT_TRUE(expected);
        escaped.insert(at, 1, '\\');
        EXPECT_EQ(detail::decodeJSONBase64(escaped), expected) << at;
        // The backslash is an escape of JSON text, so the plain decoder must refuse what the JSON
        // one accepts.
        EXPECT_FALSE(base64Decode(escaped)) << at;
        std::string lone = plain;
        // Puts a symbol other than a slash after the backslash, which even the JSON decoder must
        // refuse.
        lone[at] = 'A';
        lone.insert(at, 1, '\\');
        EXPECT_FALSE(detail::decodeJSONBase64(lone)) << at;
    }
}

TEST(JSONCodingTest, UUIDsReadInEitherCaseAndWriteUpperCase) {
    const auto id = fromJSON<UUID>(Json("d3e7a11c-0de5-4a7e-9c1d-000000000d01"));
    EXPECT_EQ(id.string(), "D3E7A11C-0DE5-4A7E-9C1D-000000000D01");
    EXPECT_EQ(toJSON(id), Json("D3E7A11C-0DE5-4A7E-9C1D-000000000D01"));
    // Missing hyphens, a digit that is not hexadecimal and surrounding braces are all refused.
    for (const char* bad : {"", "D3E7A11C0DE54A7E9C1D000000000D01", "D3E7A11C-0DE5-4A7E-9C1D-000000000D0G",
                            "{D3E7A11C-0DE5-4A7E-9C1D-000000000D01}"})
        EXPECT_THROW(fromJSON<UUID>(Json(bad)), DecodingError) << bad;
    EXPECT_NE(UUID::random(), UUID::random());
    // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen. It is the version digit, 4
    // for random UUIDs.
    EXPECT_EQ(UUID::random().string()[14], '4');
}

TEST(JSONCodingTest, WriterSortsKeysEscapesSlashesAndPrettyPrints) {
    const Json j = Json::parse(R"({"b":[1,{"z":null,"a":"x/y"}],"a":{},"c":[],"d":"line\nquote\"","e":0.5})");
    // Keys are sorted in nested objects too, while array order is kept.
    EXPECT_EQ(writeJSON(j),
              R"({"a":{},"b":[1,{"a":"x\/y","z":null}],"c":[],"d":"line\nquote\"","e":0.5})");
    EXPECT_EQ(writeJSON(Json::parse(R"({"b":[1,2],"a":"é"})"), JSONStyle::pretty),
              "{\n  \"a\" : \"é\",\n  \"b\" : [\n    1,\n    2\n  ]\n}");
    // Either slash form reads back the same.
    EXPECT_EQ(parseJSON(R"(["a\/b","a/b"])")[0], parseJSON(R"(["a\/b","a/b"])")[1]);
    // JSON has no form for NaN, and the writer throws rather than putting null in its place.
    EXPECT_THROW(writeJSON(Json(std::nan(""))), std::invalid_argument);
}

TEST(JSONCodingTest, WriterReplacesIllFormedUTF8) {
    // The stray byte becomes U+FFFD, the bytes ef bf bd. The literals are split before "b" because
    // a hex escape would otherwise take it in as another digit.
    EXPECT_EQ(writeJSON(Json(std::string("a\xff" "b"))), "\"a\xef\xbf\xbd" "b\"");
    EXPECT_EQ(writeJSON(Json(std::string("\x01"))), "\"\\u0001\"");
}

TEST(JSONCodingTest, ReadingWithoutExceptionsTellsDamageFromDocumentsOverTheLimits) {
    Json out;
    EXPECT_EQ(readJSON(std::string(100000, '[') + std::string(100000, ']'), out), JSONReading::overLimits);
    // These brackets are never closed, yet the depth limit is met before the end of the text, so
    // the answer is overLimits and not notJSON.
    EXPECT_EQ(readJSON(std::string(100000, '['), out), JSONReading::overLimits);
    // 257 levels is one too many; the 256 on the next line is the deepest nesting that reads.
    EXPECT_EQ(readJSON(std::string(257, '[') + std::string(257, ']'), out), JSONReading::overLimits);
    ASSERT_EQ(readJSON(std::string(256, '[') + std::string(256, ']'), out), JSONReading::read);
    ASSERT_EQ(readJSON("[\"" + std::string(1000, '[') + "\"]", out), JSONReading::read);
    EXPECT_EQ(out, Json::array({std::string(1000, '[')}));
    // Besides truncated and misspelt text, this includes half of a surrogate pair and a number too
    // large for a double.
    for (const char* bad : {"", "{", "{\"a\":", "[1,]", "nul", "{\"a\" 1}", "\"\\ud800\"", "[1e400]"}) {
        EXPECT_EQ(readJSON(bad, out), JSONReading::notJSON) << bad;
    }
    // The trees parseJSON gives, the last of duplicate keys winning.
    for (const char* good : {R"({"a":1,"a":[2,-3,4.5e1,"x\/y"]})", " true ", R"("\ud83d\ude00")", "18446744073709551615"}) {
        ASSERT_EQ(readJSON(good, out), JSONReading::read) << good;
        EXPECT_EQ(out, parseJSON(good)) << good;
    }
}

TEST(JSONCodingTest, HostileDocumentsGiveClearErrorsNotCrashes) {
    // The throwing reader must stop at the depth limit with an error, rather than recurse once per
    // bracket and exhaust the stack.
    const std::string deep(100000, '[');
    try {
        parseJSON(deep);
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_NE(std::string(error.what()).find("nested more than 256 levels"), std::string::npos);
    }
    // Brackets inside strings do not count towards the depth.
    EXPECT_NO_THROW(parseJSON("[\"" + std::string(1000, '[') + "\"]"));
    for (const char* bad : {"", "{", "{\"a\":", "[1,]", "nul", "{\"a\" 1}", "\"\\ud800\"", "[1e400]"}) {
        try {
            parseJSON(bad);
            ADD_FAILURE() << bad;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            // Searching backwards from position 0 can match only at the start, so this tests that
            // the message begins with the sentence and lets details follow.
            EXPECT_EQ(std::string(error.what()).rfind("The data couldn't be read because it isn't in the correct format", 0), 0u)
                << error.what();
        }
    }
    // Well-formed JSON of the wrong kind and text cut off midway both reach the caller as the same
    // exception type.
    EXPECT_THROW(decodeJSON<Sample>("[]"), DecodingError);
    EXPECT_THROW(decodeJSON<Sample>(R"({"name":"vm")"), DecodingError);
}

}  // namespace
}  // namespace corvane
