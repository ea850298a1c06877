// The fast reader and wire writer against the JSON library they stand in for:
// whatever the library reads, the reader reads into the same tree or leaves
// to the library; whatever the library writes, the writer writes the same
// bytes (with "/" escaped).
#include "base/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "base/json_text_checks.h"

namespace corvane {
namespace {

using testing::libraryWireText;
using testing::sameJSONTree;

// What the library makes of `text`: its tree, or nothing when it refuses it.
std::optional<Json> libraryParse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The reader may decline anything, but what it reads must be what the library reads.
void expectReadLikeTheLibrary(std::string_view text) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    Json tree;
    const auto reading = detail::readJSONText(text, kMaxJSONDepth, tree);
    const std::optional<Json> expected = libraryParse(text);
    if (reading == detail::FastJSONReading::malformed) {
        EXPECT_FALSE(expected.has_value()) << "called malformed what the library reads";
    }
    if (reading != detail::FastJSONReading::read) return;
    ASSERT_TRUE(expected.has_value()) << "read what the library refuses";
    EXPECT_TRUE(sameJSONTree(tree, *expected)) << tree.dump() << " vs " << expected->dump();
}

void expectWrittenLikeTheLibrary(const Json& json) {
    std::string out;
    detail::appendCompactJSON(out, json);
    EXPECT_EQ(out, libraryWireText(json)) << ::testing::PrintToString(json.dump(-1, ' ', true,
                                                                               Json::error_handler_t::replace));
}

TEST(JSONText, ReadsWellFormedDocumentsIntoTheLibrarysTree) {
    const char* documents[] = {
        // Every number kind: unsigned without a sign, signed with one, double
        // with a fraction or exponent or past both integer ranges.
        R"([0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,
            -9223372036854775809,9223372036854775807,1.5,-0.0,1e3,1E-3,2.5e+10,
            123456789012345678901234567890,0.1,5e-324,1.7976931348623157e308])",
        // Escapes, surrogate pairs, UTF-8 of every length, and keys out of order
        // or given twice (the last wins).
        R"({"b":"\"\\\/\b\f\n\r\t","a":"\u00e9\u20AC\ud83d\ude00\u0000","é€😀":1,"a":2})",
        " \t\r\n{ \"k\" : [ true , false , null , { } , [ ] ] } \n",
        R"("top level text")", "42", "-7", "3.25", "true", "null", "{}", "[]",
        R"({"vms":[{"id":"x","cpuCount":4,"config":{"list":[1,"a",null]}}],"skipped":0})",
    };
    for (const char* text : documents) {
        Json tree;
        EXPECT_TRUE(detail::readWellFormedJSON(text, kMaxJSONDepth, tree)) << text;
        expectReadLikeTheLibrary(text);
    }
    // Numbers that underflow the library's reader takes as they come; this
    // reader may read them too, to the same value, or leave them to it.
    expectReadLikeTheLibrary("[1e-400,-1e-400,4.9e-324,2.4703282292062328e-324]");
}

TEST(JSONText, LeavesEverythingElseToTheLibrary) {
    const std::string documents[] = {
        "", " ", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "01", "1.", ".5", "-", "+1",
        "1e", "1e+", "tru", "nul", "[", "\"open", "\"a\\x\"", "\"\\u12\"", "\"\\ud800\"",
        "\"\\ud800\\u0041\"", "\"\\udc00\"", std::string("\"a\x01\""), "1e400", "-1e400",
        "\xef\xbb\xbf{}", "\xef{}", "[1] x", std::string("[1]\0", 4),
        // Ill-formed UTF-8: a stray continuation byte, an overlong form, a
        // surrogate, past U+10FFFF, a sequence cut short.
        "\"\x80\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"",
        std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
    };
    for (const auto& text : documents) {
        Json tree;
        EXPECT_FALSE(detail::readWellFormedJSON(text, kMaxJSONDepth, tree))
            << ::testing::PrintToString(text);
    }
    // As deep as allowed is still read.
    const std::string deepest = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
    Json tree;
    EXPECT_TRUE(detail::readWellFormedJSON(deepest, kMaxJSONDepth, tree));
}

// readJSON stops at the reader's syntax errors without the library; what the
// reader can't settle still goes to the library, which reads an underflowing
// number as zero and refuses an overflowing one.
TEST(JSONText, SyntaxErrorsAreMalformedAndBoundsAndRangesAreTheLibrarys) {
    struct Case {
        std::string text;
        detail::FastJSONReading reading;
        JSONReading readJSON;
    };
    const std::vector<Case> cases = {
        {R"({"a":})", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {R"([1,2)", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {R"({"return": {}} x)", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {"\"\x01\"", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {"tru", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {"", detail::FastJSONReading::malformed, JSONReading::notJSON},
        {"1e-400", detail::FastJSONReading::undecided, JSONReading::read},
        {std::string("6\0\0x", 4), detail::FastJSONReading::undecided, JSONReading::read},
        {"1e400", detail::FastJSONReading::undecided, JSONReading::notJSON},
        {"\xef\xbb\xbf{}", detail::FastJSONReading::undecided, JSONReading::read},
        {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
         detail::FastJSONReading::undecided, JSONReading::overLimits},
        {R"({"return": [1, "two", null]})", detail::FastJSONReading::read, JSONReading::read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        Json tree;
        EXPECT_EQ(detail::readJSONText(c.text, kMaxJSONDepth, tree), c.reading);
        Json read;
        EXPECT_EQ(readJSON(c.text, read), c.readJSON);
    }
}

TEST(JSONText, ReadsRandomTextLikeTheLibrary) {
    // Fragments that make mostly-valid documents, mangled at random.
    const char* pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\"k\"", "\"\\u00e9\"", "\"\\ud83d",
                            "\\ude00\"", "\"\xc3\xa9\"", "\"\xe2\x82\xac\"", "\xf0\x9f", "0", "-",
                            "1", "9", ".", "e", "+", "true", "null", "\"", "\\", "\x80"};
    std::mt19937 random(20261217);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
        expectReadLikeTheLibrary(text);
    }
}

TEST(JSONText, WritesStringsLikeTheLibrary) {
    const std::string texts[] = {
        "", "plain", "a/b", "\"\\\b\f\n\r\t", std::string("\x00\x01\x1f\x7f", 4), "é€😀",
        // Ill-formed UTF-8 of every shape: each maximal broken part becomes
        // one U+FFFD and the byte that broke it is read again.
        "a\xff" "b", "\x80\x80", "\xc3", "\xc3(", "\xe2\x82", "\xe2\x82(", "\xe2(\xa1",
        "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x9f\x98", "\xf0\x9f\x98(", "\xf4\x90\x80\x80",
        "\xf5\x80", "\xc0\xaf/", "x\xf0\x9f",
    };
    for (const auto& text : texts) expectWrittenLikeTheLibrary(Json(text));

    // Random bytes, weighted towards the ones that need care.
    std::mt19937 random(17122026);
    const unsigned char bytes[] = {'a', '/', '"', '\\', 0x01, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                   0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 8);
        for (int k = 0; k < count; ++k) text += static_cast<char>(bytes[random() % std::size(bytes)]);
        expectWrittenLikeTheLibrary(Json(text));
    }
}

TEST(JSONText, WritesNumbersAndStructureLikeTheLibrary) {
    expectWrittenLikeTheLibrary(Json::parse(
        R"({"b":[1,-2,18446744073709551615,-9223372036854775808,0.1,-0.0,1e300,5e-324,2.5,{}],
            "a":{"x/y":[[],{"k":null}],"t":true,"f":false}})"));
    std::mt19937_64 random(42);
    for (int round = 0; round < 2000; ++round) {
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        expectWrittenLikeTheLibrary(Json(value));
    }
    std::string out;
    EXPECT_THROW(detail::appendCompactJSON(out, Json::array({1, std::numeric_limits<double>::infinity()})),
                 std::invalid_argument);
}

}  // namespace
}  // namespace corvane
