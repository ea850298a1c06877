#include "base/json_coding.h"

#include "base/json_text.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane {

// ----- Paths and errors ------------------------------------------------------

// Every field read builds its path, so these build it with one allocation.
CodingPath CodingPath::key(std::string_view name) const {
    if (text_.empty()) return CodingPath(std::string(name));
    std::string text;
    text.reserve(text_.size() + 1 + name.size());
    text.append(text_).append(1, '.').append(name);
    return CodingPath(std::move(text));
}

CodingPath CodingPath::index(std::size_t i) const {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    std::string text;
    text.reserve(text_.size() + 2 + static_cast<std::size_t>(end - digits));
    text.append(text_).append(1, '[').append(digits, end).append(1, ']');
    return CodingPath(std::move(text));
}

std::string CodingPath::describe() const {
    if (text_.empty()) return "at the top level";
    return "at \"" + text_ + "\"";
}

namespace {

std::string sentenceFor(DecodingError::Kind kind, const CodingPath& path,
                        const std::string& description) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound:
    case DecodingError::Kind::typeMismatch:
        return description;
    case DecodingError::Kind::dataCorrupted:
        if (path.empty()) return description;
        // The location goes into the sentence, before its full stop, so the
        // message stays one sentence: "The text is not valid base64 at "blob"."
        if (description.ends_with('.'))
            return description.substr(0, description.size() - 1) + " " + path.describe() + ".";
        // A text without a full stop is one whose exact wording readers rely
        // on ("Unrecognised date: <text>"); it is kept whole and the location
        // follows it.
        return description + " (" + path.describe() + ")";
    }
    return description;
}

}  // namespace

DecodingError::DecodingError(Kind kind, CodingPath path, std::string description)
    : std::runtime_error(sentenceFor(kind, path, description)),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

DecodingError DecodingError::keyNotFound(const CodingPath& parent, std::string_view key) {
    std::string where = parent.empty() ? "" : " in \"" + parent.text() + "\"";
    return DecodingError(Kind::keyNotFound, parent.key(key),
                         fmt::format("The required key \"{}\" is missing{}.", key, where));
}

DecodingError DecodingError::valueNotFound(const CodingPath& path, std::string_view expected) {
    return DecodingError(Kind::valueNotFound, path,
                         fmt::format("The value {} is null, but {} is required.", path.describe(),
                                     expected));
}

DecodingError DecodingError::typeMismatch(const CodingPath& path, std::string_view expected,
                                          const Json& found) {
    return DecodingError(Kind::typeMismatch, path,
                         fmt::format("The value {} is {}, but {} is required.", path.describe(),
                                     describeJSONKind(found), expected));
}

DecodingError DecodingError::dataCorrupted(const CodingPath& path, std::string description) {
    return DecodingError(Kind::dataCorrupted, path, std::move(description));
}

std::string describeJSONKind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "a discarded value";
    }
    return "a value";
}

bool sameJSONTree(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        const auto& x = a.get_ref<const Json::object_t&>();
        const auto& y = b.get_ref<const Json::object_t&>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k)
            if (i->first != k->first || !sameJSONTree(i->second, k->second)) return false;
        return true;
    }
    case Json::value_t::array: {
        const auto& x = a.get_ref<const Json::array_t&>();
        const auto& y = b.get_ref<const Json::array_t&>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameJSONTree(x[i], y[i])) return false;
        return true;
    }
    case Json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
    }
}

// ----- Base64 ----------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace {

// Each byte's value as a base64 symbol: 64 for the padding '=', 255 for a
// byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(255);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
    values['='] = 64;
    return values;
}();

// Appends the base64 text of `bytes`; with `escapeSlash`, each '/' as the
// JSON string escape "\/". Written through a small buffer, so that `out`
// (when reserved) is written once, without being zeroed first.
void appendBase64(std::string& out, std::string_view bytes, bool escapeSlash) {
    char chunk[4096];
    std::size_t used = 0;
    const auto put = [&](unsigned value) {
        const char c = kBase64Alphabet[value];
        if (escapeSlash && c == '/') chunk[used++] = '\\';
        chunk[used++] = c;
    };
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned a = in[i], b = in[i + 1], c = in[i + 2];
        put(a >> 2);
        put(((a & 0x03) << 4) | (b >> 4));
        put(((b & 0x0f) << 2) | (c >> 6));
        put(c & 0x3f);
        if (used > sizeof chunk - 8) {
            out.append(chunk, used);
            used = 0;
        }
    }
    const std::size_t rest = size - i;
    if (rest == 1) {
        const unsigned a = in[i];
        put(a >> 2);
        put((a & 0x03) << 4);
        chunk[used++] = '=';
        chunk[used++] = '=';
    } else if (rest == 2) {
        const unsigned a = in[i], b = in[i + 1];
        put(a >> 2);
        put(((a & 0x03) << 4) | (b >> 4));
        put((b & 0x0f) << 2);
        chunk[used++] = '=';
    }
    out.append(chunk, used);
}

std::size_t base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

#if defined(__x86_64__)
// Sixteen symbols at a time with SSSE3's byte shuffles: each block of plain
// symbols (the alphabet alone, no padding, no escape) becomes 12 bytes at
// `out`, which takes 16 (the last four are overwritten by the next block or
// left past the end). Returns how many of the `blocks` blocks at `in` it
// decoded: it stops before the first that isn't plain, for the symbol-wise
// reading to judge.
//
// A symbol's high and low nibbles each pick a class mask; only bytes of the
// alphabet have masks without a common bit. Its value is the symbol plus an
// offset picked by its high nibble ('/' apart from the other symbols of
// nibble 2, '+'). Four values of six bits then pack into three bytes by two
// multiply-adds, reordered into big-endian order by a last shuffle.
__attribute__((target("ssse3"))) std::size_t decodePlainBlocks(const unsigned char* in, std::size_t blocks,
                                                              char* out) {
    const __m128i lowClasses = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                             0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highClasses = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x2F);  // '/' too
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs = _mm_set1_epi32(0x01400140);
    const __m128i triples = _mm_set1_epi32(0x00011000);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    for (; done < blocks; ++done) {
        const __m128i symbols = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done * 16));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(symbols, 4), nibble);
        const __m128i low = _mm_and_si128(symbols, nibble);
        const __m128i classes =
            _mm_and_si128(_mm_shuffle_epi8(lowClasses, low), _mm_shuffle_epi8(highClasses, high));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(classes, zero)) != 0xFFFF) break;
        const __m128i slash = _mm_cmpeq_epi8(symbols, nibble);
        const __m128i values = _mm_add_epi8(symbols, _mm_shuffle_epi8(offsets, _mm_add_epi8(slash, high)));
        const __m128i packed = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), triples);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 12), _mm_shuffle_epi8(packed, order));
    }
    return done;
}

bool hasBlockDecoder() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}
#else
std::size_t decodePlainBlocks(const unsigned char*, std::size_t, char*) { return 0; }
bool hasBlockDecoder() { return false; }
#endif

// Standard alphabet with padding, nothing else; with `escapedSlash`, a '/'
// may also stand as "\/" and no other backslash may appear. Decoded through
// a small buffer, so that `out` is written once, without being zeroed first.
std::optional<std::string> decodeBase64(std::string_view text, bool escapedSlash) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    char chunk[12 * 1024 + 16];
    std::size_t used = 0;
    // Room for one more block's 16 bytes of output at any time.
    const auto flushWhenFull = [&] {
        if (used > sizeof chunk - 16) {
            out.append(chunk, used);
            used = 0;
        }
    };
    const bool blockwise = hasBlockDecoder();
    unsigned group[4];
    int have = 0;
    int padding = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        // Whole groups of plain symbols, the bulk of any text: sixteen
        // symbols at a time where the processor can, four otherwise.
        if (have == 0) {
            const auto* in = reinterpret_cast<const unsigned char*>(at);
            if (blockwise) {
                const std::size_t blocks =
                    std::min(static_cast<std::size_t>(end - at) / 16, (sizeof chunk - 4 - used) / 12);
                if (blocks > 0) {
                    const std::size_t done = decodePlainBlocks(in, blocks, chunk + used);
                    used += done * 12;
                    at += done * 16;
                    flushWhenFull();
                    if (done == blocks) continue;
                    in = reinterpret_cast<const unsigned char*>(at);
                }
            }
            if (end - at >= 4) {
                const unsigned a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                               d = kBase64Values[in[3]];
                if ((a | b | c | d) < 64) {
                    const unsigned triple = (a << 18) | (b << 12) | (c << 6) | d;
                    chunk[used++] = static_cast<char>((triple >> 16) & 0xff);
                    chunk[used++] = static_cast<char>((triple >> 8) & 0xff);
                    chunk[used++] = static_cast<char>(triple & 0xff);
                    at += 4;
                    flushWhenFull();
                    continue;
                }
            }
        }
        auto c = static_cast<unsigned char>(*at++);
        if (escapedSlash && c == '\\') {
            if (at == end || *at != '/') return std::nullopt;
            c = static_cast<unsigned char>(*at++);
        }
        const unsigned value = kBase64Values[c];
        if (value == 255) return std::nullopt;
        if (value == 64) {
            if (have < 2) return std::nullopt;  // padding stands only for a group's last two symbols
            ++padding;
            group[have++] = 0;
        } else {
            if (padding > 0) return std::nullopt;  // data after padding
            group[have++] = value;
        }
        if (have < 4) continue;
        if (padding > 0 && at != end) return std::nullopt;  // padding only in the last group
        const unsigned triple = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        chunk[used++] = static_cast<char>((triple >> 16) & 0xff);
        if (padding < 2) chunk[used++] = static_cast<char>((triple >> 8) & 0xff);
        if (padding < 1) chunk[used++] = static_cast<char>(triple & 0xff);
        have = 0;
        flushWhenFull();
    }
    if (have != 0) return std::nullopt;  // not a whole number of groups
    out.append(chunk, used);
    return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve(base64Length(bytes.size()));
    appendBase64(out, bytes, /*escapeSlash=*/false);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) { return decodeBase64(text, /*escapedSlash=*/false); }

namespace detail {

void appendJSONBase64(std::string& out, std::string_view bytes) {
    out += '"';
    appendBase64(out, bytes, /*escapeSlash=*/true);
    out += '"';
}

std::optional<std::string> decodeJSONBase64(std::string_view body) { return decodeBase64(body, /*escapedSlash=*/true); }

}  // namespace detail

// ----- Scalars ---------------------------------------------------------------

bool JSONCoding<bool>::decode(const Json& json, const CodingPath& path) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, "a boolean");
    if (!json.is_boolean()) throw DecodingError::typeMismatch(path, "a boolean", json);
    return json.get<bool>();
}

std::string JSONCoding<std::string>::decode(const Json& json, const CodingPath& path) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, "a string");
    if (!json.is_string()) throw DecodingError::typeMismatch(path, "a string", json);
    return json.get<std::string>();
}

Json JSONCoding<double>::encode(double value) {
    if (!std::isfinite(value))
        throw std::invalid_argument("A number that is not finite cannot be written as JSON.");
    return value;
}

double JSONCoding<double>::decode(const Json& json, const CodingPath& path) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, "a number");
    if (!json.is_number()) throw DecodingError::typeMismatch(path, "a number", json);
    return json.get<double>();
}

namespace {

DecodingError outOfRange(const CodingPath& path, const Json& json, std::string_view kindName) {
    return DecodingError::dataCorrupted(
        path, fmt::format("The number {} does not fit {}.", json.dump(), kindName));
}

}  // namespace

std::int64_t decodeSignedInteger(const Json& json, const CodingPath& path, std::int64_t min,
                                 std::int64_t max, std::string_view kindName) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, kindName);
    if (!json.is_number()) throw DecodingError::typeMismatch(path, kindName, json);
    if (json.is_number_integer() && !json.is_number_unsigned()) {
        const auto v = json.get<std::int64_t>();
        if (v < min || v > max) throw outOfRange(path, json, kindName);
        return v;
    }
    if (json.is_number_unsigned()) {
        const auto v = json.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) throw outOfRange(path, json, kindName);
        return static_cast<std::int64_t>(v);
    }
    const double d = json.get<double>();
    // 2^63 itself is out of range, so compare against it exclusively.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
        throw outOfRange(path, json, kindName);
    const auto v = static_cast<std::int64_t>(d);
    if (v < min || v > max) throw outOfRange(path, json, kindName);
    return v;
}

std::uint64_t decodeUnsignedInteger(const Json& json, const CodingPath& path, std::uint64_t max,
                                    std::string_view kindName) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, kindName);
    if (!json.is_number()) throw DecodingError::typeMismatch(path, kindName, json);
    if (json.is_number_unsigned()) {
        const auto v = json.get<std::uint64_t>();
        if (v > max) throw outOfRange(path, json, kindName);
        return v;
    }
    if (json.is_number_integer()) {
        const auto v = json.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) throw outOfRange(path, json, kindName);
        return static_cast<std::uint64_t>(v);
    }
    const double d = json.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0)
        throw outOfRange(path, json, kindName);
    const auto v = static_cast<std::uint64_t>(d);
    if (v > max) throw outOfRange(path, json, kindName);
    return v;
}

Bytes JSONCoding<Bytes>::decode(const Json& json, const CodingPath& path) {
    if (json.is_null()) throw DecodingError::valueNotFound(path, "base64 text");
    if (!json.is_string()) throw DecodingError::typeMismatch(path, "base64 text", json);
    auto bytes = base64Decode(json.get_ref<const std::string&>());
    if (!bytes) throw DecodingError::dataCorrupted(path, "The text is not valid base64.");
    return Bytes(std::move(*bytes));
}

Json JSONCoding<Date>::encode(const Date& value) { return formatISO8601Fractional(value); }

Date JSONCoding<Date>::decode(const Json& json, const CodingPath& path) {
    if (json.is_string()) {
        const auto& text = json.get_ref<const std::string&>();
        if (auto date = parseDate(text)) return *date;
        throw DecodingError::dataCorrupted(path, "Unrecognised date: " + text);
    }
    if (json.is_null()) throw DecodingError::valueNotFound(path, "a date");
    if (!json.is_number()) throw DecodingError::typeMismatch(path, "a date", json);
    const double seconds = json.get<double>();
    // Only years 0000 to 9999 have a text form that reads back, so a number
    // outside them would be written as a date no reader accepts.
    constexpr double kEarliest =
        kEarliestWritableMilliseconds / 1000.0 - kReferenceDateSecondsSince1970;
    constexpr double kLatest = kLatestWritableMilliseconds / 1000.0 - kReferenceDateSecondsSince1970;
    if (!std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest)
        throw DecodingError::dataCorrupted(path, "Unrecognised date: " + json.dump());
    return Date::fromSecondsSinceReferenceDate(seconds);
}

UUID JSONCoding<UUID>::decode(const Json& json, const CodingPath& path) {
    const std::string text = JSONCoding<std::string>::decode(json, path);
    if (auto id = UUID::parse(text)) return *id;
    throw DecodingError::dataCorrupted(path, "Attempted to decode UUID from invalid UUID string.");
}

// ----- Records ---------------------------------------------------------------

ObjectReader::ObjectReader(const Json& json, CodingPath path) : json_(json), path_(std::move(path)) {
    if (json.is_null()) throw DecodingError::valueNotFound(path_, "an object");
    if (!json.is_object()) throw DecodingError::typeMismatch(path_, "an object", json);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = json_.find(key);
    if (it == json_.end()) return nullptr;
    return &*it;
}

bool ObjectReader::has(std::string_view key) const {
    const Json* value = find(key);
    return value != nullptr && !value->is_null();
}

// ----- Documents -------------------------------------------------------------

namespace {

// Measures nesting without recursion, before the tree is built, so that a
// document of a million brackets is refused instead of crashing a reader.
std::size_t maximumDepth(std::string_view bytes) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > deepest) deepest = depth;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}

}  // namespace

JSONReading readJSON(std::string_view bytes, Json& out) {
    if (bytes.size() > kMaxJSONDocumentBytes) return JSONReading::overLimits;
    if (detail::readWellFormedJSON(bytes, kMaxJSONDepth, out)) return JSONReading::read;
    if (maximumDepth(bytes) > kMaxJSONDepth) return JSONReading::overLimits;
    // Within the limits the library's parser decides; a syntax error, or a
    // number too large for any numeric kind, leaves it "discarded".
    out = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    return out.is_discarded() ? JSONReading::notJSON : JSONReading::read;
}

Json parseJSON(std::string_view bytes) {
    if (bytes.size() > kMaxJSONDocumentBytes)
        throw DecodingError::dataCorrupted(
            {}, fmt::format("The data couldn't be read because it is larger than {} MiB.",
                            kMaxJSONDocumentBytes / (1024 * 1024)));
    // Well-formed documents, nearly all of them, take the fast reader; it gives
    // up on anything else, which the checks and the library's parser below
    // then judge and word.
    Json tree;
    if (detail::readWellFormedJSON(bytes, kMaxJSONDepth, tree)) return tree;
    if (maximumDepth(bytes) > kMaxJSONDepth)
        throw DecodingError::dataCorrupted(
            {}, fmt::format("The data couldn't be read because it is nested more than {} levels "
                            "deep.",
                            kMaxJSONDepth));
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        // Syntax errors, and numbers too large for any numeric kind ("1e400"),
        // which the parser refuses with a range error instead.
        std::string detail = error.what();
        // nlohmann prefixes its own type tag; the user needs only the reason.
        for (const char* reason : {"parse error", "number overflow"})
            if (auto pos = detail.find(reason); pos != std::string::npos) {
                detail = detail.substr(pos);
                break;
            }
        throw DecodingError::dataCorrupted(
            {}, "The data couldn't be read because it isn't in the correct format (" + detail + ").");
    }
}

namespace {

// Appends the UTF-8 sequence at `text[i]` if it is well formed and returns its
// length; otherwise appends U+FFFD and returns 1.
std::size_t appendUTF8(std::string& out, std::string_view text, std::size_t i) {
    const std::size_t length = validUTF8SequenceLength(text, i);
    if (length == 0) {
        out += "\xef\xbf\xbd";
        return 1;
    }
    out.append(text.substr(i, length));
    return length;
}

void writeString(std::string& out, std::string_view text) {
    out += '"';
    // Runs of characters that need no escaping are copied whole.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/') {
            ++i;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        if (c >= 0x80) {
            i += appendUTF8(out, text, i);
            plain = i;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
        ++i;
        plain = i;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void writeValue(std::string& out, const Json& json, bool pretty, int indent) {
    const auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (json.type()) {
    case Json::value_t::object: {
        if (json.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : json.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            writeString(out, key);
            out += pretty ? " : " : ":";
            writeValue(out, value, pretty, indent + 1);
        }
        newline(indent);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (json.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& value : json.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            writeValue(out, value, pretty, indent + 1);
        }
        newline(indent);
        out += ']';
        return;
    }
    case Json::value_t::string: writeString(out, json.get_ref<const std::string&>()); return;
    case Json::value_t::number_float:
        if (!std::isfinite(json.get<double>()))
            throw std::invalid_argument("A number that is not finite cannot be written as JSON.");
        out += json.dump();
        return;
    // The scalars are written directly: a dump() per value costs a serializer each.
    case Json::value_t::number_integer: appendInteger(out, json.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: appendInteger(out, json.get<std::uint64_t>()); return;
    case Json::value_t::boolean: out += json.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    default: out += json.dump(); return;
    }
}

}  // namespace

std::string writeJSON(const Json& json, JSONStyle style) {
    std::string out;
    if (style == JSONStyle::pretty) {
        writeValue(out, json, true, 0);
        return out;
    }
    // The wire form: the JSON library's compact text with every slash escaped.
    detail::appendCompactJSON(out, json);
    return out;
}

}  // namespace corvane
