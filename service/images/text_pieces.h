// Splitting the texts the image files and headers are made of.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::service {

// The pieces between every `separator`, empty pieces dropped.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

}  // namespace corvane::service
