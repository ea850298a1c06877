// Sample content for tests and benchmarks: pseudo-random bytes, and xz
// archives made in-process (liblzma's encoder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::service::testing {

// `size` bytes from a fixed seed, each below `alphabet` (256: any byte;
// fewer compress a little).
std::string pseudoRandomBytes(std::size_t size, unsigned seed, unsigned alphabet = 256);

// One xz stream (one block, CRC64 check) holding `content`. Made in one go,
// its block states its sizes in its header.
std::string xzCompress(std::string_view content, unsigned preset = 1);

}  // namespace corvane::service::testing
