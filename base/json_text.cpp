/*
 * Reads JSON text into a tree of the JSON library in one forward pass, and writes trees and single
 * values back as compact text appended to a string. The reader descends recursively over a shared
 * position and sorts its failures in two: text that is malformed, and text on which only the
 * library can decide. Reading and writing judge UTF-8 by the same function, but the reader refuses
 * a broken sequence while the writer puts a replacement character in its place. A read or write
 * that fails part way leaves what it had built so far in the output.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace corvane::detail {

using Json = nlohmann::json;

namespace {

// ----- UTF-8 -----------------------------------------------------------------

struct Sequence {
    bool wellFormed;
    // A well-formed sequence's length; otherwise the bytes one replacement
    // character stands for: the lead and the continuation bytes that still
    // fitted it, so the byte that broke the sequence is read again on its own.
    std::size_t length;
};

// The sequence starting with the non-ASCII byte at `p`, by the well-formed
// forms of the Unicode standard (no overlong forms, surrogates or code
// points past U+10FFFF), which are the forms the JSON library accepts.
Sequence utf8Sequence(const unsigned char* p, const unsigned char* end) {
    // The caller has checked that p is before end.
    const unsigned char lead = *p;
    std::size_t continuations = 0;
    // Only four leads narrow this range. E0 80 to E0 9F and F0 80 to F0 8F would be overlong, ED
    // A0 and up would be surrogates (ED A0 80 is U+D800), and F4 90 and up would pass U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;  // the range of the first continuation byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        continuations = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        continuations = 2;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        continuations = 3;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        // A continuation byte without a lead, C0 and C1, which could only begin overlong forms,
        // and F5 and above.
        return {false, 1};
    }
    for (std::size_t k = 1; k <= continuations; ++k) {
        // k counts the lead and the continuation bytes accepted so far. E2 82 at the end of the
        // text gives length 2; E2 followed by the letter A gives length 1, and the A is then read
        // as itself.
        if (p + k == end) return {false, k};
        const unsigned char c = p[k];
        if (c < low || c > high) return {false, k};
        // The narrowed range applies to the first continuation byte only.
        low = 0x80;
        high = 0xbf;
    }
    return {true, continuations + 1};
}

// cp must be a code point up to U+10FFFF and no surrogate, which escape() sees to. U+20AC takes
// the three-byte branch: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c give E2 82 AC.
void appendCodePoint(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// ----- Reading ---------------------------------------------------------------

class Reader {
public:
    // The reader keeps pointers into bytes and copies nothing, so the text must outlive it.
    // Neither the position nor the undecided flag is reset, so one reader reads one document.
    Reader(std::string_view bytes, std::size_t maxDepth)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())),
          end_(p_ + bytes.size()),
          maxDepth_(maxDepth) {}

    // Whether the last false of `document` is the library's to settle (a
    // byte order mark, nesting past the bound, a number out of range) rather
    // than a syntax error the library refuses as well.
    bool undecided() const { return undecided_; }

    bool document(Json& out) {
        // A byte order mark, whole or broken, is the library's to judge.
        if (p_ != end_ && *p_ == 0xef) return giveUp();
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        // Anything but white space after the value is refused.
        return p_ == end_;
    }

private:
    bool giveUp() {
        // Returning false lets the callers unwind as for a syntax error; the flag alone tells the
        // two apart afterwards.
        undecided_ = true;
        return false;
    }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view text) {
        // With the length checked here, the loop needs no test for the end. After a mismatch the
        // position is not restored, since any failure ends the whole read.
        if (static_cast<std::size_t>(end_ - p_) < text.size()) return false;
        for (const char c : text)
            if (*p_++ != static_cast<unsigned char>(c)) return false;
        return true;
    }

    // depth is the number of containers open around this value, and a container passes on its own
    // depth. With a bound of 1, [1] is read at depth 1, while the inner array of [[1]] would be at
    // depth 2 and is given up. A bound of 0 admits scalars only.
    bool value(Json& out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't':
            // The value is set before the word is checked, so out means nothing once this returns
            // false. For "truex" the word matches and the caller trips over the x.
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default: return number(out);
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return giveUp();
        ++p_;
        out = Json::object();
        // The reference stays good through the loop because out is not assigned again; nested
        // values are written into the members.
        auto& members = out.get_ref<Json::object_t&>();
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string key;
        for (;;) {
            skipSpace();
            // This also runs after a comma, so {"a":1,} is refused: a quote must follow.
            if (p_ == end_ || *p_ != '"' || !string(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            // Writers sort their keys, so the end is nearly always the place.
            // A key given twice keeps its last value, as with the library.
            auto member = members.try_emplace(members.end(), std::move(key));
            // string() appends and needs an empty key. try_emplace leaves the key untouched when
            // it is already a member, and a moved-from string has no promised content, so it is
            // cleared in both cases.
            key.clear();
            // For a repeated key this assigns over the earlier value and does not merge:
            // {"a":{"x":1},"a":{"y":2}} ends with only y under a.
            if (!value(member->second, depth)) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            return true;
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return giveUp();
        ++p_;
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            elements.emplace_back();
            // The reference from back() holds during the call, since nested values do not grow
            // this vector. After a comma a closing bracket is no value, so [1,] is refused here.
            if (!value(elements.back(), depth)) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    bool hex4(std::uint32_t& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = *p_++;
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            // Each digit shifts the earlier ones up four bits: 00e9 goes through 0, 0, 0xe and
            // 0xe9.
            value = (value << 4) | digit;
        }
        return true;
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a low surrogate alone
            if (cp >= 0xd800 && cp <= 0xdbff) {
                std::uint32_t low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3d << 10) + 0x200,
                // which is U+1F600.
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            appendCodePoint(out, cp);
            return true;
        }
        default: return false;
        }
    }

    // At the opening quote; `out` is empty.
    bool string(std::string& out) {
        ++p_;
        // run marks the first byte not yet copied. Plain ASCII and well-formed UTF-8 just extend
        // the run; it is copied at an escape or the closing quote, and starts again after the
        // escape.
        const unsigned char* run = p_;
        while (p_ != end_) {
            const unsigned char c = *p_;
            if (c == '"') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
                ++p_;
                return true;
            }
            if (c >= 0x20 && c < 0x80 && c != '\\') {
                ++p_;
            } else if (c == '\\') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
                ++p_;
                if (!escape(out)) return false;
                run = p_;
            } else if (c >= 0x80) {
                const Sequence sequence = utf8Sequence(p_, end_);
                if (!sequence.wellFormed) return false;
                p_ += sequence.length;
            } else {
                return false;  // a control character
            }
        }
        return false;  // no closing quote
    }

    bool number(Json& out) {
        const unsigned char* start = p_;
        // value() has checked that a byte is there. After a minus the end has to be tested again,
        // for a lone "-".
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const unsigned char* digits = p_;
        if (p_ == end_) return false;
        // A leading zero stands alone: for "01" only the 0 is taken, and the caller refuses the 1
        // that follows.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const std::size_t integerDigits = static_cast<std::size_t>(p_ - digits);
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            const unsigned char* fraction = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            // At least one digit must follow the point, and likewise the exponent mark, so "1."
            // and "1e+" are refused.
            if (p_ == fraction) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const unsigned char* exponent = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == exponent) return false;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        // Integers read as the library reads them: unsigned without a sign,
        // signed with one, and as a double once they fit neither.
        if (integral && integerDigits <= 20) {
            std::uint64_t magnitude = 0;
            const auto [end, status] =
                std::from_chars(reinterpret_cast<const char*>(digits), last, magnitude);
            if (status == std::errc() && end == last) {
                constexpr auto kMinMagnitude =
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (!negative) {
                    out = magnitude;
                    return true;
                }
                if (magnitude < kMinMagnitude) {
                    out = -static_cast<std::int64_t>(magnitude);
                    return true;
                }
                // The magnitude 2^63 belongs to the smallest int64_t but does not itself fit in
                // one, so it cannot be negated like the others. One more, -9223372036854775809,
                // becomes a double.
                if (magnitude == kMinMagnitude) {
                    out = std::numeric_limits<std::int64_t>::min();
                    return true;
                }
            }
        }
        double d = 0;
        // This starts at the sign, so -0.0 keeps it, whereas the integer -0 has been stored as 0
        // above. from_chars ignores the locale.
        const auto [end, status] = std::from_chars(first, last, d);
        // Overflow and underflow are the library's to settle and to word.
        if (status != std::errc() || end != last || !std::isfinite(d)) return giveUp();
        out = d;
        return true;
    }

    // The next unread byte, shared by all the methods. It never passes end_, and each read through
    // it comes after a test against end_.
    const unsigned char* p_;
    const unsigned char* end_;
    std::size_t maxDepth_;
    bool undecided_ = false;
};

// ----- Writing ---------------------------------------------------------------

// ASCII bytes written escaped: the control characters, the quote, the
// backslash and the slash.
constexpr bool escapedASCII(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

void appendEscapedASCII(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '/': out += "\\/"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char text[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(text, sizeof text);
    }
    }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    out += '"';
    // Runs that need nothing done are copied whole.
    const unsigned char* run = s;
    for (const unsigned char* p = s; p != end;) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (!escapedASCII(c)) {
                ++p;
                continue;
            }
            // The run before the escaped byte goes out first, to keep the order; the new run
            // starts just past that byte.
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            appendEscapedASCII(out, c);
            run = ++p;
            continue;
        }
        const Sequence sequence = utf8Sequence(p, end);
        if (!sequence.wellFormed) {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            // U+FFFD in UTF-8, once for the whole broken stretch: a, E2 82, b comes out as a, one
            // replacement character, b. Text that is not valid UTF-8 is thus written with a loss
            // instead of refused.
            out += "\xef\xbf\xbd";
            run = p + sequence.length;
        }
        p += sequence.length;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
}

namespace {

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
    // The longest values, the smallest int64_t with its sign and the largest uint64_t, both take
    // 20 characters. to_chars adds no terminator, so the end pointer sets the length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

// The two overloads match their types exactly; a plain int converts equally well to either, so
// such a call is ambiguous and does not compile.
void appendJSONInteger(std::string& out, std::int64_t value) { appendDecimal(out, value); }
void appendJSONInteger(std::string& out, std::uint64_t value) { appendDecimal(out, value); }

void appendJSONDouble(std::string& out, double value) {
    // JSON has no form for NaN or infinity. The check comes before anything is appended here, but
    // inside a larger write out already holds the text before this number.
    if (!std::isfinite(value))
        throw std::invalid_argument("A number that is not finite cannot be written as JSON.");
    // The library's own shortest form, so a double reads back the same.
    char digits[64];
    // A whole number keeps a fraction, so 1.0 is written as "1.0" and the reader makes it a double
    // again, not an integer.
    char* end = ::nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

FastJSONReading readJSONText(std::string_view bytes, std::size_t maxDepth, Json& out) {
    Reader reader(bytes, maxDepth);
    // out holds a whole document only on this result; on the other two it may hold part of a tree.
    if (reader.document(out)) return FastJSONReading::read;
    // The library takes a NUL byte outside a string for the end of the
    // input, so text it would read may go on with anything after one.
    if (reader.undecided() || std::memchr(bytes.data(), 0, bytes.size()) != nullptr)
        return FastJSONReading::undecided;
    return FastJSONReading::malformed;
}

// False covers both malformed and undecided text, so it does not prove that the library would
// refuse it; a caller that needs the difference uses readJSONText.
bool readWellFormedJSON(std::string_view bytes, std::size_t maxDepth, Json& out) {
    return readJSONText(bytes, maxDepth, out) == FastJSONReading::read;
}

// Calls itself once for each nested value, so the stack grows with the depth of the tree, and no
// bound is applied here.
void appendCompactJSON(std::string& out, const Json& json, CompactForm form) {
    switch (json.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        // get_ref reads the members in place without copying them. They come in the order of the
        // map, sorted by key, so equal trees give equal text.
        for (const auto& [key, value] : json.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            appendJSONString(out, key);
            out += ':';
            appendCompactJSON(out, value, form);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& value : json.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            appendCompactJSON(out, value, form);
        }
        out += ']';
        return;
    }
    case Json::value_t::string: appendJSONString(out, json.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: appendJSONInteger(out, json.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // In the openValue form an unsigned value beyond the int64_t range is written as a double
        // and may lose its low digits: 9223372036854775807 stays an integer, while
        // 9223372036854775809 is rounded to 2^63.
        if (form == CompactForm::openValue && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            appendJSONDouble(out, static_cast<double>(value));
        else
            appendJSONInteger(out, value);
        return;
    }
    case Json::value_t::number_float: appendJSONDouble(out, json.get<double>()); return;
    case Json::value_t::boolean: out += json.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        if (form == CompactForm::openValue) {
            out += "null";
            return;
        }
        // Never in a tree of ours; the library's form has no slash to escape.
        out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

}  // namespace corvane::detail
