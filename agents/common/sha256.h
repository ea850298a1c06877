// A streaming SHA-256, kept here so the static guest build needs no crypto
// library. Checksums on the wire are "sha256:" and 64 lower-case hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::agent {

class SHA256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    SHA256();
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finish();
    // The digest of `data` in one call.
    static Digest of(std::string_view data);
    static std::string hex(const Digest& digest);

private:
    void block(const std::uint8_t* chunk);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace corvane::agent
