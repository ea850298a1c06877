/*
 * Encodes whole strings to xz with liblzma: each public function sets up its own kind of encoder,
 * and encodeAll runs it to the end and frees it.
 */
#include "platform/compression/testing/xz_encoding.h"

#include <lzma.h>

#include <stdexcept>

namespace corvane::platform::testing {

namespace {

// Runs the encoder made on `stream` over the whole of `content`, and ends it.
std::string encodeAll(lzma_stream& stream, std::string_view content) {
    // The bound is meant for single-call encoding; the extra 4096 bytes leave room for the headers
    // and index entries of further blocks. Running out ends in the exception below.
    std::string out(lzma_stream_buffer_bound(content.size()) + 4096, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
    stream.avail_in = content.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) result = lzma_code(&stream, LZMA_FINISH);
    out.resize(stream.total_out);
    // Before the check, so the encoder is freed on failure too.
    lzma_end(&stream);
    if (result != LZMA_STREAM_END) throw std::runtime_error("xz encoding failed");
    return out;
}

}  // namespace

std::string xzInBlocks(std::string_view content, std::uint64_t blockSize, unsigned preset) {
    lzma_mt options{};
    options.threads = 4;
    options.block_size = blockSize;
    options.preset = preset;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) throw std::runtime_error("xz encoding failed");
    return encodeAll(stream, content);
}

// This encoder writes the block header before the data is compressed, so the sizes can't be in it.
std::string xzStreamed(std::string_view content, unsigned preset) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz encoding failed");
    return encodeAll(stream, content);
}

}  // namespace corvane::platform::testing
