// Hashing for reply payloads. Two payloads are equal exactly when their JSON
// trees are equal (every field is written, lists keep their order, absent
// optionals are left out), so hashing the tree hashes over all fields and
// keeps equal values hashing alike.
#pragma once

#include <cstddef>
#include <functional>

#include "base/json_coding.h"

namespace corvane {

template <RecordType T>
std::size_t payloadHash(const T& value) noexcept {
    try {
        return std::hash<Json>{}(value.toJSON());
    } catch (...) {
        // Only a non-finite number cannot be written; such a value is not
        // even equal to itself, so any hash is consistent.
        return 0;
    }
}

}  // namespace corvane

// Gives a payload type its std::hash, for use as a key of unordered containers.
#define CORVANE_PAYLOAD_HASH(Type)                                                   \
    template <>                                                                      \
    struct std::hash<Type> {                                                         \
        std::size_t operator()(const Type& value) const noexcept {                   \
            return ::corvane::payloadHash(value);                                    \
        }                                                                            \
    }
