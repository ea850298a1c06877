// The round constants of SHA-256, shared by the portable compression and
// the one through the processor's instructions.
#pragma once

#include <cstdint>

namespace corvane::agent::detail {

extern const std::uint32_t kSHA256Rounds[64];

}  // namespace corvane::agent::detail
