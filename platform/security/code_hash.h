// The unique code hash of a program (what the code-signing services report
// under kSecCodeInfoUnique): the SHA-256, in lower-case hexadecimal, of the
// executable's bytes followed by its bundle's Info.plist bytes. A program
// whose bundle's Info.plist has no CorvaneTeamIdentifier is unsigned and has
// none. A differently signed copy is one whose Info.plist differs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/security/digests.h"

namespace corvane::security {

// The files are read this much at a time.
inline constexpr std::size_t kCodeHashChunkBytes = kFileDigestChunkBytes;

std::optional<std::string> uniqueCodeHash(const std::filesystem::path& executable);
// The running program's, read now.
std::optional<std::string> ownUniqueCodeHash();

}  // namespace corvane::security
