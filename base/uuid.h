// Identifiers of VMs, networks, locations and operations.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class UUID {
public:
    UUID() = default;  // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) identifier.
    static UUID random();
    // 36 characters, hyphenated 8-4-4-4-12, hexadecimal digits in either case.
    static std::optional<UUID> parse(std::string_view text);

    // Upper-case hyphenated text, the form every file and message uses.
    std::string string() const;
    // Lower-case hyphenated text, for the places that want it.
    std::string lowercaseString() const;
    bool isNil() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace corvane

template <>
struct std::hash<corvane::UUID> {
    std::size_t operator()(const corvane::UUID& id) const noexcept;
};
