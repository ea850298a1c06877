// Generated disc images keep a fixed size, so that a saved machine state
// made with the disc attached stays restorable after the disc is rebuilt.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::provisioning {

inline constexpr std::uint64_t kGuestToolsImageSize = 67108864;  // 64 MiB
inline constexpr std::uint64_t kSeedImageSize = 4194304;         // 4 MiB

// Extends the file with zero bytes to `fixedSize` bytes; a file already
// larger is extended to the next multiple of it, with a logged warning that
// saved sessions made with the smaller size won't restore. Throws the file
// system's error.
void padImageToFixedSize(const std::filesystem::path& file, std::uint64_t fixedSize);

}  // namespace corvane::provisioning
