// Files that arrive in the guest: made exclusively, never replacing
// anything that is already there; and whole-file reads and writes whose
// descriptors a program the agent starts meanwhile never inherits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agent {

// Creates `name` in the open folder `dirFD` exclusively, or its first free
// variant "stem (N).ext"; never follows a link. The descriptor and the name
// used; throws SystemError ("no free file name" after 9,999 tries).
struct CreatedFile {
    int fd;
    std::string name;
};
CreatedFile createNonClobbering(int dirFD, const std::string& name);

// The whole file; none when it can't be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes`; false when that failed.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace corvane::agent
