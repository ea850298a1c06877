// Hashes that agree with the records' field-by-field equality.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/coding/json_coding.h"

namespace corvane::detail {

// The shifted seed makes the result depend on order, so the same values in another order normally
// hash differently. Overflow wraps, as the arithmetic is unsigned.
inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

inline void hashInto(std::size_t& seed, const Bytes& bytes) {
    hashCombine(seed, std::hash<std::string>{}(bytes.data));
}

// Declared ahead so that nested types, such as a list inside an optional, find these overloads;
// argument lookup on std types doesn't search this namespace.
template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value);
template <class T>
void hashInto(std::size_t& seed, const std::vector<T>& values);

template <class T>
void hashInto(std::size_t& seed, const T& value) {
    if constexpr (CodedEnum<T>) {
        // Enumerations hash as their raw text.
        hashCombine(seed, std::hash<std::string_view>{}(enumName(value)));
    } else {
        hashCombine(seed, std::hash<T>{}(value));
    }
}

template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value) {
    // Hashing the presence first separates an absent value from a present zero.
    hashCombine(seed, value.has_value() ? 1 : 0);
    if (value) hashInto(seed, *value);
}

template <class T>
void hashInto(std::size_t& seed, const std::vector<T>& values) {
    // The count marks where a list ends: {a}, {b, c} and {a, b}, {c} feed different sequences.
    hashCombine(seed, values.size());
    for (const auto& v : values) hashInto(seed, v);
}

template <class... T>
std::size_t hashAll(const T&... values) {
    // Values are mixed in from left to right, so equal records must pass their fields in the same
    // order.
    std::size_t seed = 0;
    (hashInto(seed, values), ...);
    return seed;
}

}  // namespace corvane::detail
