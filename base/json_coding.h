// The one JSON coding layer that every record of every program goes through.
//
// A record is a JSON object keyed by its field names. Required fields must be
// present, non-null and of their kind; optional fields may be absent or null
// (both mean "no value") and are written only when they hold one; keys a
// record does not name are ignored. Bytes travel as base64, dates through the
// shared date coding, enumerations as their raw text.
//
// A record type opts in by giving itself
//     Json toJSON() const;
//     static T fromJSON(const Json&, const CodingPath&);
// and an enumeration by specialising EnumTraits. Everything else (lists,
// optionals, maps, integers of every width, bytes, dates, UUIDs) is handled
// here, so every program reads and writes a record identically.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/json_instantiation.h"
#include "base/json_text.h"
#include "base/uuid.h"

namespace corvane {

// ----- The coding of one type ------------------------------------------------

// A coding may also give `static void write(std::string& out, const T&)`,
// which appends the compact text of the value directly, byte for byte what
// writing its encode() tree gives, without building the tree. Every coding
// of this header does; any other is written through its tree.
template <class T>
struct JSONCoding;

namespace detail {

// Appends the JSON string of the base64 text of `bytes`, as appendJSONString
// would write it (each '/' escaped), without the text in between.
void appendJSONBase64(std::string& out, std::string_view bytes);
// The bytes of base64 text as it stands between the quotes of such a JSON
// string: '/' either escaped or not, no other escape; none when the text is
// anything else (which a full JSON reading then judges).
std::optional<std::string> decodeJSONBase64(std::string_view body);

// The direct writer of a record type, set while the program starts by the
// source that defines the record's coding (a field table's, see
// base/field_table.h); null leaves the record to be written through its tree.
template <class T>
struct CompactWriter {
    static inline void (*function)(std::string& out, const T& value) = nullptr;
};

}  // namespace detail

// Appends the compact text of `value`.
template <class T>
void writeCompact(std::string& out, const T& value);

template <class T>
concept RecordType = requires(const T& value, const Json& json, const CodingPath& path) {
    { value.toJSON() } -> std::convertible_to<Json>;
    { T::fromJSON(json, path) } -> std::convertible_to<T>;
};

template <class T>
concept JSONCodable = requires(const T& value, const Json& json, const CodingPath& path) {
    { JSONCoding<T>::encode(value) } -> std::convertible_to<Json>;
    { JSONCoding<T>::decode(json, path) } -> std::convertible_to<T>;
};

template <class T>
Json toJSON(const T& value) {
    return JSONCoding<T>::encode(value);
}

template <class T>
T fromJSON(const Json& json, const CodingPath& path = {}) {
    return JSONCoding<T>::decode(json, path);
}

template <RecordType T>
struct JSONCoding<T> {
    static Json encode(const T& value) { return value.toJSON(); }
    static T decode(const Json& json, const CodingPath& path) { return T::fromJSON(json, path); }
    static void write(std::string& out, const T& value) {
        if (const auto direct = detail::CompactWriter<T>::function) direct(out, value);
        else detail::appendCompactJSON(out, value.toJSON());
    }
};

template <>
struct JSONCoding<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <>
struct JSONCoding<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, const std::string& value) {
        detail::appendJSONString(out, value);
    }
};

template <>
struct JSONCoding<double> {
    static Json encode(double value);
    static double decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, double value) { detail::appendJSONDouble(out, value); }
};

// Reads any JSON number whose value is a whole number inside the range of
// the field's kind (so 12.0 and 1e3 read as 12 and 1000); anything else fails.
std::int64_t decodeSignedInteger(const Json& json, const CodingPath& path, std::int64_t min,
                                 std::int64_t max, std::string_view kindName);
std::uint64_t decodeUnsignedInteger(const Json& json, const CodingPath& path, std::uint64_t max,
                                    std::string_view kindName);

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct JSONCoding<I> {
    static Json encode(I value) { return value; }
    static void write(std::string& out, I value) {
        if constexpr (std::is_signed_v<I>) detail::appendJSONInteger(out, static_cast<std::int64_t>(value));
        else detail::appendJSONInteger(out, static_cast<std::uint64_t>(value));
    }
    static I decode(const Json& json, const CodingPath& path) {
        if constexpr (std::is_signed_v<I>) {
            return static_cast<I>(decodeSignedInteger(json, path, std::numeric_limits<I>::min(),
                                                      std::numeric_limits<I>::max(), kindName()));
        } else {
            return static_cast<I>(
                decodeUnsignedInteger(json, path, std::numeric_limits<I>::max(), kindName()));
        }
    }
    static std::string kindName() {
        return (std::is_signed_v<I> ? "a signed " : "an unsigned ") +
               std::to_string(sizeof(I) * 8) + "-bit integer";
    }
};

template <>
struct JSONCoding<Bytes> {
    static Json encode(const Bytes& value) { return base64Encode(value.data); }
    static Bytes decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, const Bytes& value) {
        detail::appendJSONBase64(out, value.data);
    }
};

template <>
struct JSONCoding<Date> {
    static Json encode(const Date& value);
    static Date decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, const Date& value) {
        detail::appendJSONString(out, formatISO8601Fractional(value));
    }
};

template <>
struct JSONCoding<UUID> {
    static Json encode(const UUID& value) { return value.string(); }
    static UUID decode(const Json& json, const CodingPath& path);
    static void write(std::string& out, const UUID& value) {
        detail::appendJSONString(out, value.string());
    }
};

template <CodedEnum E>
struct JSONCoding<E> {
    static Json encode(E value) { return std::string(enumName(value)); }
    static void write(std::string& out, E value) { detail::appendJSONString(out, enumName(value)); }
    static E decode(const Json& json, const CodingPath& path) {
        const std::string text = JSONCoding<std::string>::decode(json, path);
        if (auto value = enumFromName<E>(text)) return *value;
        if constexpr (LenientEnum<E>) {
            return EnumTraits<E>::fallback;
        } else {
            throw DecodingError::dataCorrupted(
                path, "Cannot initialize from invalid value \"" + text + "\".");
        }
    }
};

template <class T>
struct JSONCoding<std::vector<T>> {
    static Json encode(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& v : values) array.push_back(JSONCoding<T>::encode(v));
        return array;
    }
    static std::vector<T> decode(const Json& json, const CodingPath& path) {
        if (json.is_null()) throw DecodingError::valueNotFound(path, "an array");
        if (!json.is_array()) throw DecodingError::typeMismatch(path, "an array", json);
        std::vector<T> values;
        values.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i)
            values.push_back(JSONCoding<T>::decode(json[i], path.index(i)));
        return values;
    }
    static void write(std::string& out, const std::vector<T>& values) {
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) out += ',';
            writeCompact(out, values[i]);
        }
        out += ']';
    }
};

template <class T>
struct JSONCoding<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values) {
        Json object = Json::object();
        for (const auto& [k, v] : values) object[k] = JSONCoding<T>::encode(v);
        return object;
    }
    static std::map<std::string, T> decode(const Json& json, const CodingPath& path) {
        if (json.is_null()) throw DecodingError::valueNotFound(path, "an object");
        if (!json.is_object()) throw DecodingError::typeMismatch(path, "an object", json);
        std::map<std::string, T> values;
        for (const auto& [k, v] : json.items())
            values.emplace(k, JSONCoding<T>::decode(v, path.key(k)));
        return values;
    }
    // A std::map is in the byte order of its keys, the order of the tree's.
    static void write(std::string& out, const std::map<std::string, T>& values) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : values) {
            if (!first) out += ',';
            first = false;
            detail::appendJSONString(out, k);
            out += ':';
            writeCompact(out, v);
        }
        out += '}';
    }
};

template <class T>
void writeCompact(std::string& out, const T& value) {
    if constexpr (requires { JSONCoding<T>::write(out, value); }) {
        JSONCoding<T>::write(out, value);
    } else {
        detail::appendCompactJSON(out, JSONCoding<T>::encode(value));
    }
}

// ----- Records ---------------------------------------------------------------

namespace detail {

// Texts, Booleans and integers of exactly their kind, read without the path
// that only an error shows: building a path for every field read is most of
// a large document's decoding cost. Any other value gives none and goes the
// full way, which reads it the same or fails naming where it sits.
template <class T>
concept PlainReadable = std::same_as<T, std::string> || std::same_as<T, bool> || std::integral<T>;

template <PlainReadable T>
std::optional<T> readPlainValue(const Json& json) {
    if constexpr (std::same_as<T, std::string>) {
        if (json.is_string()) return json.get_ref<const std::string&>();
    } else if constexpr (std::same_as<T, bool>) {
        if (json.is_boolean()) return json.get<bool>();
    } else {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (json.is_number_unsigned()) {
            const auto v = json.get<std::uint64_t>();
            if (v <= max) return static_cast<T>(v);
        } else if (json.is_number_integer()) {
            const auto v = json.get<std::int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    (v < 0 || static_cast<std::uint64_t>(v) <= max))
                    return static_cast<T>(v);
            } else {
                if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<T>(v);
            }
        }
    }
    return std::nullopt;
}

}  // namespace detail

// Reads the fields of one JSON object by the rules above.
class ObjectReader {
public:
    // Fails unless `json` is an object.
    ObjectReader(const Json& json, CodingPath path);

    // Present, non-null and of its kind, or the read fails.
    template <class T>
    T required(std::string_view key) const {
        return requiredFound<T>(key, find(key));
    }

    // Absent and null read as no value; a value of the wrong kind still fails.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        return optionalFound<T>(key, find(key));
    }

    // required() and optional() for a value already looked up: what find(key)
    // gave, nullptr when the key is absent.
    template <class T>
    T requiredFound(std::string_view key, const Json* value) const {
        if (value == nullptr) throw DecodingError::keyNotFound(path_, key);
        if constexpr (detail::PlainReadable<T>)
            if (auto plain = detail::readPlainValue<T>(*value)) return std::move(*plain);
        return JSONCoding<T>::decode(*value, path_.key(key));
    }
    template <class T>
    std::optional<T> optionalFound(std::string_view key, const Json* value) const {
        if (value == nullptr || value->is_null()) return std::nullopt;
        if constexpr (detail::PlainReadable<T>)
            if (auto plain = detail::readPlainValue<T>(*value)) return plain;
        return JSONCoding<T>::decode(*value, path_.key(key));
    }

    // For the records whose definition names a default for an absent key:
    // absent or null give the default, a wrong-typed value still fails.
    template <class T>
    T value(std::string_view key, T defaultValue) const {
        auto v = optional<T>(key);
        return v ? std::move(*v) : std::move(defaultValue);
    }

    // True when the key is present with a non-null value.
    bool has(std::string_view key) const;
    // The raw value under a key, or nullptr when the key is absent.
    const Json* find(std::string_view key) const;
    const CodingPath& path() const { return path_; }
    const Json& json() const { return json_; }

private:
    const Json& json_;
    CodingPath path_;
};

// Builds the JSON object of one record. Optional fields without a value are
// left out, never written as null.
class ObjectWriter {
public:
    ObjectWriter() : json_(Json::object()) {}

    template <class T>
    ObjectWriter& set(std::string_view key, const T& value) {
        json_[std::string(key)] = JSONCoding<T>::encode(value);
        return *this;
    }

    template <class T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) json_[std::string(key)] = JSONCoding<T>::encode(*value);
        return *this;
    }

    ObjectWriter& setRaw(std::string_view key, Json value) {
        json_[std::string(key)] = std::move(value);
        return *this;
    }

    Json take() { return std::move(json_); }
    operator Json() && { return std::move(json_); }

private:
    Json json_;
};

// ----- Documents -------------------------------------------------------------

// Limits that keep a hostile or damaged document from exhausting the stack or
// memory of a reader. Real documents stay far below both.
inline constexpr std::size_t kMaxJSONDepth = 256;
inline constexpr std::size_t kMaxJSONDocumentBytes = 256u * 1024u * 1024u;

// Parses bytes into a JSON tree. Fails with dataCorrupted for text that is not
// JSON, nesting deeper than kMaxJSONDepth or a document larger than the limit.
Json parseJSON(std::string_view bytes);

// parseJSON without an exception, for a reader to which a damaged document is
// routine (a line of a peer's to pass over): the tree in `out` when it was
// read, else why not. The same limits, the same trees.
enum class JSONReading { read, notJSON, overLimits };
JSONReading readJSON(std::string_view bytes, Json& out);

enum class JSONStyle {
    compact,  // the wire form
    pretty,   // stored files: two-space indent, "key" : value
};

// Writes a tree the way every program of the system writes JSON: object keys
// sorted by byte order, forward slashes escaped as \/, non-ASCII kept as UTF-8.
// Non-finite numbers cannot be written and throw std::invalid_argument.
std::string writeJSON(const Json& json, JSONStyle style = JSONStyle::compact);

template <class T>
std::string encodeJSON(const T& value, JSONStyle style = JSONStyle::compact) {
    if (style == JSONStyle::pretty) return writeJSON(JSONCoding<T>::encode(value), style);
    // The wire form goes straight to text: the same bytes as through the tree.
    std::string out;
    writeCompact(out, value);
    return out;
}

template <class T>
T decodeJSON(std::string_view bytes) {
    return JSONCoding<T>::decode(parseJSON(bytes), CodingPath{});
}

}  // namespace corvane
