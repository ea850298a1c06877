// xz files made in-process for tests, in the two kinds of block the decoder
// tells apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform::testing {

// One xz stream in blocks of `blockSize` bytes that state their sizes in
// their headers, made side by side on four threads as `xz -T` makes them
// (CRC64 check).
std::string xzInBlocks(std::string_view content, std::uint64_t blockSize, unsigned preset);

// One xz stream made as a stream, as single-threaded `xz` writes it: one
// block whose header states no sizes (CRC64 check).
std::string xzStreamed(std::string_view content, unsigned preset);

}  // namespace corvane::platform::testing
