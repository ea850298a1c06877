/*
 * Makes repeatable test bytes and packs them into xz archives wholly in memory.
 */
#include "service/images/testing/xz_samples.h"

#include <lzma.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace corvane::service::testing {

std::string pseudoRandomBytes(std::size_t size, unsigned seed, unsigned alphabet) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // mt19937's sequence is fixed by the C++ standard, so a seed gives the same bytes everywhere.
    // `alphabet` must not be 0.
    for (char& c : bytes) c = static_cast<char>(generator() % alphabet);
    return bytes;
}

std::string xzCompress(std::string_view content, unsigned preset) {
    // Sized for the worst case, as the encoder fails rather than grow its output; the unused tail
    // is cut off afterwards.
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    std::size_t position = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                                content.size(), reinterpret_cast<std::uint8_t*>(out.data()), &position,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    out.resize(position);
    return out;
}

}  // namespace corvane::service::testing
