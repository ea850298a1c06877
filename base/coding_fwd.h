// What a record's header needs of the coding layer, and no more: the JSON
// type declared (not defined), where a value sits, the one decoding error,
// the enumeration traits, and the declarations every record gets from its
// field table. Sources that encode or decode include base/json_coding.h or
// base/field_table.h instead.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/date.h"
#include "base/uuid.h"

namespace corvane {

// Object keys are kept sorted, which is exactly what the stored files need;
// on the wire key order carries no meaning.
using Json = nlohmann::json;

// Where in a document a value sits, for error messages: "displays[0].width".
class CodingPath {
public:
    CodingPath() = default;
    explicit CodingPath(std::string text) : text_(std::move(text)) {}

    CodingPath key(std::string_view name) const;
    CodingPath index(std::size_t i) const;
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    // "at "displays[0]"" or "at the top level", for sentences.
    std::string describe() const;

private:
    std::string text_;
};

// The one error of the coding layer. Its message is a sentence that names
// the key and where it sits, so that a user looking at a broken file knows
// what to fix.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, CodingPath path, std::string description);

    Kind kind() const { return kind_; }
    const CodingPath& path() const { return path_; }
    // The sentence without the location, e.g. "Unrecognised date: x".
    const std::string& description() const { return description_; }

    static DecodingError keyNotFound(const CodingPath& parent, std::string_view key);
    static DecodingError valueNotFound(const CodingPath& path, std::string_view expected);
    static DecodingError typeMismatch(const CodingPath& path, std::string_view expected,
                                      const Json& found);
    static DecodingError dataCorrupted(const CodingPath& path, std::string description);

private:
    Kind kind_;
    CodingPath path_;
    std::string description_;
};

// The name of a JSON value's kind as a user reads it: "a string", "null", ...
std::string describeJSONKind(const Json& value);

// Equal values of the same kinds all the way down, doubles also in sign (so
// -0.0 and 0.0 stay apart); the JSON library's own == takes 1, 1u and 1.0
// for one another.
bool sameJSONTree(const Json& a, const Json& b);

// ----- Enumerations ----------------------------------------------------------

// Specialise for each enumeration coded as its raw text:
//     template <> struct EnumTraits<OSKind> {
//         static constexpr std::array<std::pair<OSKind, std::string_view>, 2>
//             names{{{OSKind::macOS, "macOS"}, {OSKind::linux, "linux"}}};
//     };
// An optional `static constexpr OSKind fallback = ...;` makes reading lenient:
// unknown text then reads as the fallback instead of failing.
template <class E>
struct EnumTraits;

template <class E>
concept CodedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

template <class E>
concept LenientEnum = CodedEnum<E> && requires { EnumTraits<E>::fallback; };

template <CodedEnum E>
std::string_view enumName(E value) {
    for (const auto& [v, name] : EnumTraits<E>::names)
        if (v == value) return name;
    return {};
}

// Exact, case-sensitive lookup.
template <CodedEnum E>
std::optional<E> enumFromName(std::string_view name) {
    for (const auto& [v, n] : EnumTraits<E>::names)
        if (n == name) return v;
    return std::nullopt;
}

// ----- Records ---------------------------------------------------------------

// Declares, inside a record, what its field table defines in the record's
// source (see base/field_table.h): the JSON form both ways, equality over the
// fields and a hash over the same fields.
#define CORVANE_RECORD(Type)                                                    \
    ::corvane::Json toJSON() const;                                             \
    static Type fromJSON(const ::corvane::Json& json, const ::corvane::CodingPath& path); \
    bool equals(const Type& other) const;                                       \
    std::size_t hashValue() const noexcept;                                     \
    friend bool operator==(const Type& a, const Type& b) { return a.equals(b); }

// A record whose field table gives its hash.
template <class T>
concept HashedRecord = requires(const T& value) {
    { value.hashValue() } -> std::same_as<std::size_t>;
};

}  // namespace corvane

// Every record with a field table can key an unordered container.
template <corvane::HashedRecord T>
struct std::hash<T> {
    std::size_t operator()(const T& value) const noexcept { return value.hashValue(); }
};
