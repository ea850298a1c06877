// The one hashing of records: every field of a record's table contributes,
// in table order, so that equal records hash alike. An optional field
// contributes whether it holds a value and then the value; a list or map its
// length and then each element in order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

template <class T>
void hashCombine(std::size_t& seed, const T& value);

namespace detail {

template <class T>
std::size_t hashOf(const T& value) {
    if constexpr (std::same_as<T, Bytes>) {
        return std::hash<std::string>{}(value.data);
    } else if constexpr (std::same_as<T, Date>) {
        return std::hash<std::int64_t>{}(value.millisecondsSince1970());
    } else if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return std::hash<T>{}(value);
    }
}

inline void mix(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
struct Hasher {
    static void combine(std::size_t& seed, const T& value) { mix(seed, hashOf(value)); }
};

template <class T>
struct Hasher<std::optional<T>> {
    static void combine(std::size_t& seed, const std::optional<T>& value) {
        mix(seed, value.has_value() ? 1u : 0u);
        if (value) hashCombine(seed, *value);
    }
};

template <class T>
struct Hasher<std::vector<T>> {
    static void combine(std::size_t& seed, const std::vector<T>& values) {
        mix(seed, values.size());
        for (const auto& v : values) hashCombine(seed, v);
    }
};

template <class K, class V>
struct Hasher<std::map<K, V>> {
    static void combine(std::size_t& seed, const std::map<K, V>& values) {
        mix(seed, values.size());
        for (const auto& [k, v] : values) {
            hashCombine(seed, k);
            hashCombine(seed, v);
        }
    }
};

}  // namespace detail

template <class T>
void hashCombine(std::size_t& seed, const T& value) {
    detail::Hasher<T>::combine(seed, value);
}

template <class... Ts>
std::size_t hashFields(const Ts&... values) {
    std::size_t seed = 0;
    (hashCombine(seed, values), ...);
    return seed;
}

}  // namespace corvane
