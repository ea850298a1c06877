// Appending to a log-like file that several programs write.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::platform {

// Appends `bytes` to `path` (created with `mode`, subject to umask) in one
// write, so lines that several programs append never mix; the descriptor is
// close-on-exec. Throws FileError.
void appendToFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace corvane::platform
