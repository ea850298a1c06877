// Where the system keeps its files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeDirectory();

// The path with a leading "~" (alone or before "/") put as the home folder;
// any other text unchanged.
std::string expandingTilde(const std::string& path);

// "$HOME/Library/Application Support": the per-user support folder root.
std::filesystem::path applicationSupportDirectory();

// "$HOME/Library/Application Support/Corvane".
std::filesystem::path corvaneSupportDirectory();

// Where the per-user model files live: "<corvaneSupportDirectory()>/<name>".
// Never fails and creates nothing.
std::filesystem::path applicationSupportFileURL(std::string_view fileName);

// The root under which system-wide locations live: "/" on a real install,
// the folder named by CORVANE_SYSTEM_ROOT in tests.
std::filesystem::path systemRoot();

// A system-wide absolute location such as "/Library/Application Support/Corvane"
// or "/etc/resolver", resolved under systemRoot(). "/private/tmp" maps to "tmp".
std::filesystem::path systemPath(std::string_view absolutePath);

// The longest Unix-socket path the system accepts, in bytes, as the platform
// the product ships on limits it (its sockaddr_un holds 104 bytes with the
// terminator). Enforced explicitly so behaviour is the same here.
inline constexpr std::size_t kMaxUnixSocketPathBytes = 103;

}  // namespace corvane::platform
