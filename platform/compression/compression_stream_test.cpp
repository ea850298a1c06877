/*
 * Runs the xz decoder over archives made in memory and checks both the bytes and the status it
 * ends with. Small cases go through decode, which offers the input piece by piece and takes the
 * output in tiny portions, so a stream has to keep its state across many calls. Multi-block cases
 * use content from varied and compare the result with liblzma's single-call decoder. The last test
 * recomputes the threading memory limit for the machine it runs on.
 */
#include "platform/compression/compression_stream.h"

#include "platform/compression/testing/xz_encoding.h"

#include <lzma.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    // Drops the unused tail of the worst-case buffer. With it left in, the truncation test would
    // cut five padding bytes instead of the end of the stream.
    out.resize(position);
    return out;
}

// Feeds `input` in pieces of `piece` bytes, the last one finalized; the output and the last status.
std::pair<std::string, CompressionStatus> decode(std::string_view input, std::size_t piece) {
    auto stream = CompressionStream::makeXZDecoder();
    EXPECT_TRUE(stream.has_value());
    std::string output;
    // Smaller than the contents decoded here, so output fills up while the decoder still holds
    // more: 59 bytes of text need at least nine steps.
    char buffer[7];
    CompressionStatus status = CompressionStatus::ok;
    for (std::size_t at = 0;;) {
        // Input a step did not consume is offered again, because `at` moves only by step.consumed.
        // Empty input is last at once, with size 0.
        const std::size_t size = std::min(piece, input.size() - at);
        const bool last = at + size == input.size();
        const auto step = stream->process(input.data() + at, size, buffer, sizeof buffer, last);
        output.append(buffer, step.produced);
        at += step.consumed;
        status = step.status;
        if (status != CompressionStatus::ok) break;
        // liblzma answers the first call without progress with LZMA_OK and only the next one with
        // LZMA_BUF_ERROR, which process turns into an error when finalizing. Empty input takes
        // this path.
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
    // Pieces of 1 and 3 bytes spread the 14 bytes the decoder collects first over several calls;
    // at 3, the fifth call completes them and passes one byte on.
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
    // The cut falls inside the 12-byte stream footer, so the content may all have come out before
    // the error; only the status is checked.
    EXPECT_EQ(decode(archive.substr(0, archive.size() - 5), 4096).second, CompressionStatus::error);
    EXPECT_EQ(decode("", 4096).second, CompressionStatus::error);
    EXPECT_EQ(decode("plain text, no xz magic", 4096).second, CompressionStatus::error);
}

// Several blocks with their sizes in their headers, as `xz -T` writes
// them: the kind the decoder spreads over threads.
std::string xzInBlocks(std::string_view content, std::uint64_t blockSize) {
    // Inside this namespace `testing` names corvane::platform::testing, not gtest's namespace.
    return testing::xzInBlocks(content, blockSize, 0);
}

// The one-thread reference: liblzma's buffer decoder over the whole file.
std::string decodedInOneThread(std::string_view archive, std::size_t size) {
    std::string out(size, '\0');
    std::uint64_t limit = UINT64_MAX;
    std::size_t in = 0, produced = 0;
    // The output buffer must hold the whole content, or this call fails with LZMA_BUF_ERROR.
    EXPECT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(archive.data()),
                                        &in, archive.size(), reinterpret_cast<std::uint8_t*>(out.data()), &produced,
                                        out.size()),
              LZMA_OK);
    out.resize(produced);
    return out;
}

std::string varied(std::size_t size) {
    std::string content(size, '\0');
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < size; ++i) {
        // The fixed seed and unsigned wraparound give the same bytes on each run. The top byte is
        // used below because the low bits of such a generator repeat quickly.
        state = state * 1103515245u + 12345u;
        // Runs of text, of zeros and of noise, as a disk image has.
        const std::size_t run = i / 8192 % 3;
        // Bytes 0 to 8191 are text, the next 8192 zeros, the next 8192 noise, then text again. The
        // phrase has 15 characters, so the index never reaches its terminator.
        content[i] = run == 0 ? "multi-block xz "[i % 15] : run == 1 ? '\0' : static_cast<char>(state >> 24);
    }
    return content;
}

TEST(CompressionStreams, AMultiBlockFileDecodesAsTheOneThreadDecoderDecodesIt) {
    const std::string content = varied(3u << 20);
    // 3 MiB in blocks of 256 KiB makes 12 blocks.
    const std::string archive = xzInBlocks(content, 256 * 1024);
    const std::string reference = decodedInOneThread(archive, content.size());
    ASSERT_EQ(reference, content);
    for (std::size_t piece : {4096u, 1u << 20}) {
        SCOPED_TRACE(piece);
        auto stream = CompressionStream::makeXZDecoder();
        ASSERT_TRUE(stream);
        std::string output;
        std::string buffer(64 * 1024, '\0');
        CompressionStatus status = CompressionStatus::ok;
        for (std::size_t at = 0; status == CompressionStatus::ok;) {
            const std::size_t size = std::min(piece, archive.size() - at);
            const auto step = stream->process(archive.data() + at, size, buffer.data(), buffer.size(),
                                              at + size == archive.size());
            output.append(buffer.data(), step.produced);
            at += step.consumed;
            status = step.status;
        }
        EXPECT_EQ(status, CompressionStatus::end);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than megabytes of
        // binary data.
        EXPECT_TRUE(output == reference) << output.size() << " bytes, not " << reference.size();
    }
    // The second stream after the first is still never read.
    const auto [first, status] = decode(xzInBlocks("first", 4096) + xz("second"), 4096);
    EXPECT_EQ(status, CompressionStatus::end);
    EXPECT_EQ(first, "first");
}

TEST(CompressionStreams, ADamagedOrCutMultiBlockFileIsAnError) {
    const std::string archive = xzInBlocks(varied(1u << 20), 128 * 1024);
    std::string damaged = archive;
    // XOR with a nonzero value changes the byte whatever it was; the block's CRC64 catches damage
    // that still decodes.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    EXPECT_EQ(decode(damaged, 65536).second, CompressionStatus::error);
    EXPECT_EQ(decode(archive.substr(0, archive.size() * 3 / 4), 65536).second, CompressionStatus::error);
}

TEST(CompressionStreams, TheThreadingMemoryLimitIsAQuarterOfMemoryBetween64MiBAnd1GiB) {
    const std::uint64_t limit = xzDecoderThreadingMemoryLimit();
    EXPECT_GE(limit, kXZThreadingMemoryFloor);
    EXPECT_LE(limit, kXZThreadingMemoryLimit);
    // Literals instead of the header's constants, so changing either bound fails here. With 2 GiB
    // of memory the limit is 512 MiB.
    EXPECT_EQ(limit, std::clamp<std::uint64_t>(lzma_physmem() / 4, 64ull << 20, 1ull << 30));
}

}  // namespace
}  // namespace corvane::platform
