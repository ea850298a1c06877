// The platform's streaming decoder: one decoding step at a time over input
// and output ranges the caller owns. The xz container (LZMA2 inside) is
// decoded by liblzma, stopping at the first end of stream.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::platform {

enum class CompressionStatus { ok, end, error };

class CompressionStream {
public:
    // An xz decoder; none when the library refuses to make one.
    static std::optional<CompressionStream> makeXZDecoder();
    CompressionStream(CompressionStream&&) noexcept;
    CompressionStream& operator=(CompressionStream&&) noexcept;
    ~CompressionStream();

    struct Step {
        CompressionStatus status = CompressionStatus::error;
        std::size_t consumed = 0;  // input bytes taken from the front
        std::size_t produced = 0;  // output bytes written from the front
    };
    // One step; `finalize` says no more input follows.
    Step process(const void* input, std::size_t inputSize, void* output, std::size_t outputSize, bool finalize);

    struct Impl;

private:
    explicit CompressionStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
