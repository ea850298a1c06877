// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The length of the well-formed UTF-8 sequence that starts at `text[i]`, or 0
// when the bytes there are not one.
std::size_t validUTF8SequenceLength(std::string_view text, std::size_t i);

bool isValidUTF8(std::string_view text);

// The bytes as UTF-8 text, every byte that starts no well-formed sequence
// replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes);

}  // namespace corvane
