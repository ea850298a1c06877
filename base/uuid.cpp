/*
 * Draws, parses, prints and hashes 16-byte identifiers; parsing and printing agree on where the
 * hyphens stand, so text from either printing method parses back to the same bytes.
 */
#include "base/uuid.h"

#include <random>

#include <sys/random.h>

namespace corvane {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where `parse`
        // demands them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}
}  // namespace

UUID UUID::random() {
    std::array<std::uint8_t, 16> bytes{};
    // The kernel's generator: no crypto library, so static builds stay small.
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // A failed or short read lands here, and all 16 bytes are drawn again.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    // Version and variant bits overwrite random ones: 0xff becomes 0x4f here and 0xbf in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        // `i + 1` stays inside the 36 characters: every group has an even number of digits, and
        // the last pair starts at 34.
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[b++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::string() const { return format(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

bool UUID::isNil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace corvane

std::size_t std::hash<corvane::UUID>::operator()(const corvane::UUID& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // Multiplying after each xor makes byte order count; overflow wraps, as the type is unsigned.
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}
