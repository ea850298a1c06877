// Raw bytes and their base64 text form.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Raw bytes (a disk serialization, a config document, a reply payload). A
// distinct type so that a byte field is never confused with a text field.
struct Bytes {
    std::string data;

    Bytes() = default;
    explicit Bytes(std::string d) : data(std::move(d)) {}
    bool empty() const { return data.empty(); }
    std::size_t size() const { return data.size(); }
    friend bool operator==(const Bytes&, const Bytes&) = default;
    friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; none when the text is not exactly that.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvane
