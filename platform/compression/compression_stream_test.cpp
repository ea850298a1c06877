#include "platform/compression/compression_stream.h"

#include <lzma.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::platform {
namespace {

std::string xz(std::string_view content) {
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    std::size_t position = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size(), reinterpret_cast<std::uint8_t*>(out.data()), &position,
                                      out.size()),
              LZMA_OK);
    out.resize(position);
    return out;
}

// Feeds `input` in pieces of `piece` bytes, the last one finalized; the output and the last status.
std::pair<std::string, CompressionStatus> decode(std::string_view input, std::size_t piece) {
    auto stream = CompressionStream::makeXZDecoder();
    EXPECT_TRUE(stream.has_value());
    std::string output;
    char buffer[7];
    CompressionStatus status = CompressionStatus::ok;
    for (std::size_t at = 0;;) {
        const std::size_t size = std::min(piece, input.size() - at);
        const bool last = at + size == input.size();
        const auto step = stream->process(input.data() + at, size, buffer, sizeof buffer, last);
        output.append(buffer, step.produced);
        at += step.consumed;
        status = step.status;
        if (status != CompressionStatus::ok) break;
        if (last && step.consumed == 0 && step.produced == 0) {
            // No progress with the input finished: one more step must say how it ends.
            const auto final = stream->process(nullptr, 0, buffer, sizeof buffer, true);
            output.append(buffer, final.produced);
            status = final.status;
            if (status != CompressionStatus::ok) break;
        }
    }
    return {output, status};
}

TEST(CompressionStreams, AnXZStreamDecodesInPiecesOfAnySizeAndEnds) {
    const std::string content = "a small disk image, repeated; a small disk image, repeated.";
    for (std::size_t piece : {1u, 3u, 64u, 4096u}) {
        SCOPED_TRACE(piece);
        const auto [output, status] = decode(xz(content), piece);
        EXPECT_EQ(status, CompressionStatus::end);
        EXPECT_EQ(output, content);
    }
    // Decoding ends at the first stream; a second one is never read.
    const auto [output, status] = decode(xz("first") + xz("second"), 4096);
    EXPECT_EQ(status, CompressionStatus::end);
    EXPECT_EQ(output, "first");
}

TEST(CompressionStreams, TruncatedEmptyOrForeignInputIsAnError) {
    const std::string archive = xz("some content that is cut short");
    EXPECT_EQ(decode(archive.substr(0, archive.size() - 5), 4096).second, CompressionStatus::error);
    EXPECT_EQ(decode("", 4096).second, CompressionStatus::error);
    EXPECT_EQ(decode("plain text, no xz magic", 4096).second, CompressionStatus::error);
}

}  // namespace
}  // namespace corvane::platform
