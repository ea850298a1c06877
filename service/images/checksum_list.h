// Publishers' checksum lists (GNU "<hex>  <name>" and BSD
// "ALGO (<name>) = <hex>" lines, mixed freely): the expected digest of one
// file, told apart by the length of its hex digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::service {

// "sha256:<hex>" or "sha512:<hex>" (lower case) from the list at an https
// address. Throws ImageImportError checksumUnavailable. Blocks.
std::string vendorChecksum(const std::string& fileName, const std::string& listAddress);

// The digest the list gives for the file, or none. Never fails.
std::optional<std::string> parseChecksumList(std::string_view fileName, std::string_view listText);

}  // namespace corvane::service
