#include "platform/compression/compression_stream.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvane::platform {

namespace {

// The stream header (12 bytes) and the first two bytes of the first block's
// header: its size and its flags.
constexpr std::size_t kSniffedBytes = 14;
constexpr std::uint8_t kStreamMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// Block flags: the compressed and the uncompressed size are in the header.
constexpr std::uint8_t kBlockSizesPresent = 0xC0;

// Whether the file starts with a block that states its sizes, as the blocks
// of a file written in several blocks at once do (`xz -T`): those can be
// decoded side by side. A single-block file written in one go states none.
bool blocksStateTheirSizes(const std::array<std::uint8_t, kSniffedBytes>& head) {
    return std::memcmp(head.data(), kStreamMagic, sizeof kStreamMagic) == 0 && head[12] != 0 &&
           (head[13] & kBlockSizesPresent) == kBlockSizesPresent;
}

bool startSingleThreaded(lzma_stream& stream) { return lzma_stream_decoder(&stream, UINT64_MAX, 0) == LZMA_OK; }

bool startMultiThreaded(lzma_stream& stream) {
    lzma_mt options{};
    options.flags = 0;
    options.threads = std::max<std::uint32_t>(lzma_cputhreads(), 1);
    options.timeout = 0;
    options.memlimit_threading = xzDecoderThreadingMemoryLimit();
    options.memlimit_stop = UINT64_MAX;
    return lzma_stream_decoder_mt(&stream, &options) == LZMA_OK;
}

CompressionStatus statusOf(lzma_ret result, bool finalize) {
    switch (result) {
    case LZMA_OK: return CompressionStatus::ok;
    case LZMA_STREAM_END: return CompressionStatus::end;
    case LZMA_BUF_ERROR:
        // No progress possible: with the input finished that is a truncated
        // stream; otherwise the caller simply supplies more.
        return finalize ? CompressionStatus::error : CompressionStatus::ok;
    default: return CompressionStatus::error;
    }
}

}  // namespace

std::uint64_t xzDecoderThreadingMemoryLimit() {
    const std::uint64_t quarter = lzma_physmem() / 4;
    return std::clamp<std::uint64_t>(quarter, kXZThreadingMemoryFloor, kXZThreadingMemoryLimit);
}

struct CompressionStream::Impl {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The first bytes, kept until they tell which decoder the file needs.
    bool decoding = false;
    std::array<std::uint8_t, kSniffedBytes> head{};
    std::size_t headSize = 0;
    ~Impl() { lzma_end(&stream); }
};

CompressionStream::CompressionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressionStream::CompressionStream(CompressionStream&&) noexcept = default;
CompressionStream& CompressionStream::operator=(CompressionStream&&) noexcept = default;
CompressionStream::~CompressionStream() = default;

std::optional<CompressionStream> CompressionStream::makeXZDecoder() {
    auto impl = std::make_unique<Impl>();
    // No memory limit, no flags: no LZMA_CONCATENATED, so decoding ends at
    // the first end of stream, and whatever follows it is never read. A
    // file whose blocks state their sizes gets the multi-threaded decoder
    // in its place once its first bytes are in (see process).
    if (!startSingleThreaded(impl->stream)) return std::nullopt;
    return CompressionStream(std::move(impl));
}

CompressionStream::Step CompressionStream::process(const void* input, std::size_t inputSize, void* output,
                                                   std::size_t outputSize, bool finalize) {
    Impl& impl = *impl_;
    lzma_stream& s = impl.stream;
    const auto* in = static_cast<const std::uint8_t*>(input);
    Step step;
    if (!impl.decoding) {
        // The first bytes are kept (and count as consumed) until the block
        // header's flags are in; then they go to the chosen decoder.
        const std::size_t take = std::min(kSniffedBytes - impl.headSize, inputSize);
        if (take > 0) std::memcpy(impl.head.data() + impl.headSize, in, take);
        impl.headSize += take;
        in += take;
        inputSize -= take;
        step.consumed = take;
        if (impl.headSize < kSniffedBytes && !finalize) {
            step.status = CompressionStatus::ok;
            return step;
        }
        impl.decoding = true;
        if (impl.headSize == kSniffedBytes && blocksStateTheirSizes(impl.head) && !startMultiThreaded(s) &&
            !startSingleThreaded(s))
            return step;  // error: no decoder at all
        if (impl.headSize > 0) {
            // Headers only: nothing comes out of these bytes, and the
            // decoder keeps them.
            s.next_in = impl.head.data();
            s.avail_in = impl.headSize;
            s.next_out = static_cast<std::uint8_t*>(output);
            s.avail_out = outputSize;
            const lzma_ret result = lzma_code(&s, LZMA_RUN);
            const std::size_t produced = outputSize - s.avail_out;
            output = static_cast<std::uint8_t*>(output) + produced;
            outputSize -= produced;
            step.produced = produced;
            if ((result != LZMA_OK && result != LZMA_BUF_ERROR) || s.avail_in != 0) {
                step.status = result == LZMA_STREAM_END ? CompressionStatus::end : CompressionStatus::error;
                return step;
            }
        }
        if (inputSize == 0 && !finalize) {
            step.status = CompressionStatus::ok;
            return step;
        }
    }
    s.next_in = in;
    s.avail_in = inputSize;
    s.next_out = static_cast<std::uint8_t*>(output);
    s.avail_out = outputSize;
    const lzma_ret result = lzma_code(&s, finalize ? LZMA_FINISH : LZMA_RUN);
    step.consumed += inputSize - s.avail_in;
    step.produced += outputSize - s.avail_out;
    step.status = statusOf(result, finalize);
    return step;
}

}  // namespace corvane::platform
