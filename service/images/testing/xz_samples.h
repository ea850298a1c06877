// xz archives made in-process for tests and benchmarks (liblzma's encoder).
#pragma once

#include <string>
#include <string_view>

namespace corvane::service::testing {

// One xz stream (one block, CRC64 check) holding `content`.
std::string xzCompress(std::string_view content, unsigned preset = 1);

}  // namespace corvane::service::testing
