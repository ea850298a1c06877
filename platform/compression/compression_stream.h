// The platform's streaming decoder: one decoding step at a time over input
// and output ranges the caller owns. The xz container (LZMA2 inside) is
// decoded by liblzma, stopping at the first end of stream; the blocks of a
// multi-block file are decoded on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::platform {

// The memory the xz decoder may take for decoding blocks side by side: a
// quarter of the physical memory, at least 64 MiB and at most 1 GiB. Past it
// fewer threads decode (down to one, which needs no more than a
// single-threaded decoder); it never stops decoding.
inline constexpr std::uint64_t kXZThreadingMemoryFloor = 64ull << 20;
inline constexpr std::uint64_t kXZThreadingMemoryLimit = 1ull << 30;
std::uint64_t xzDecoderThreadingMemoryLimit();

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
