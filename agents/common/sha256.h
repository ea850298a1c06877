// A streaming SHA-256, kept here so the static guest build needs no crypto
// library. Checksums on the wire are "sha256:" and 64 lower-case hex digits.
//
// Where the processor has the Armv8 SHA-256 instructions (checked at run
// time), the blocks go through them: a guest that runs under emulation
// hashes several times faster with them than with the portable code, which
// stays for every other processor.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::agent {

class SHA256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    // Compresses `count` whole 64-byte blocks at `data` into `state`.
    using Blocks = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t count);

    // The portable compression.
    static Blocks portableBlocks();
    // The processor's SHA-256 instructions; nullptr where it has none.
    static Blocks hardwareBlocks();

    // With the fastest compression the processor has.
    SHA256();
    explicit SHA256(Blocks blocks);
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finish();
    // The digest of `data` in one call.
    static Digest of(std::string_view data);
    static std::string hex(const Digest& digest);

private:
    Blocks blocks_;
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

// A digest taken on a thread of its own, for a copy loop that writes one
// buffer while the digest takes the one before. `update` waits until the
// bytes of the previous call are hashed, then returns while these are: the
// caller leaves them untouched until its next call, so two buffers used in
// turn suffice. Where no thread can be started the bytes are hashed at once.
class SHA256Pipeline {
public:
    SHA256Pipeline() = default;
    // Waits for the bytes in hand.
    ~SHA256Pipeline();
    SHA256Pipeline(const SHA256Pipeline&) = delete;
    SHA256Pipeline& operator=(const SHA256Pipeline&) = delete;

    void update(const void* data, std::size_t size);
    SHA256::Digest finish();

private:
    void wait(std::unique_lock<std::mutex>& lock);

    SHA256 hash_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace corvane::agent
