#include "platform/compression/compression_stream.h"

#include <lzma.h>

#include <cstdint>

namespace corvane::platform {

struct CompressionStream::Impl {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Impl() { lzma_end(&stream); }
};

CompressionStream::CompressionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressionStream::CompressionStream(CompressionStream&&) noexcept = default;
CompressionStream& CompressionStream::operator=(CompressionStream&&) noexcept = default;
CompressionStream::~CompressionStream() = default;

std::optional<CompressionStream> CompressionStream::makeXZDecoder() {
    auto impl = std::make_unique<Impl>();
    // No LZMA_CONCATENATED: decoding ends at the first end of stream, and
    // whatever follows it is never read.
    if (lzma_stream_decoder(&impl->stream, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
    return CompressionStream(std::move(impl));
}

CompressionStream::Step CompressionStream::process(const void* input, std::size_t inputSize, void* output,
                                                   std::size_t outputSize, bool finalize) {
    lzma_stream& s = impl_->stream;
    s.next_in = static_cast<const std::uint8_t*>(input);
    s.avail_in = inputSize;
    s.next_out = static_cast<std::uint8_t*>(output);
    s.avail_out = outputSize;
    const lzma_ret result = lzma_code(&s, finalize ? LZMA_FINISH : LZMA_RUN);
    Step step;
    step.consumed = inputSize - s.avail_in;
    step.produced = outputSize - s.avail_out;
    switch (result) {
    case LZMA_OK:
        step.status = CompressionStatus::ok;
        break;
    case LZMA_STREAM_END:
        step.status = CompressionStatus::end;
        break;
    case LZMA_BUF_ERROR:
        // No progress possible: with the input finished that is a truncated
        // stream; otherwise the caller simply supplies more.
        step.status = finalize ? CompressionStatus::error : CompressionStatus::ok;
        break;
    default:
        step.status = CompressionStatus::error;
        break;
    }
    return step;
}

}  // namespace corvane::platform
