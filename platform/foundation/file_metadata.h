// What the file manager tells of a file beyond its plain attributes: named
// extended attributes, the creation date and the volume it lies on (the
// space a file takes is file_copy.h's allocatedSize).
//
// On Linux an attribute name of the platform lives in the user namespace
// ("user." followed by the name); a file system that refuses user
// attributes makes the calls fail. The creation date is statx's birth time
// when the file system reports one. A volume is told by the st_dev of the
// path's nearest existing ancestor; tests can give a folder another one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/date.h"

namespace corvane::platform {

// Writes the attribute through the path (symbolic links followed), replacing
// any value. Answers the system call's result: 0, or -1 with errno set.
int setExtendedAttribute(const std::filesystem::path& file, std::string_view name, std::string_view value);

// The attribute's size without reading its value; none when the file lacks
// it or can't be asked.
std::optional<std::size_t> extendedAttributeSize(const std::filesystem::path& file, std::string_view name);

// When the file was made; none when the file system doesn't say.
std::optional<Date> creationDate(const std::filesystem::path& file);

// The identifier of the volume holding the path, or of its nearest existing
// ancestor; none when nothing on the way exists or can be read.
std::optional<std::uint64_t> volumeIdentifier(const std::filesystem::path& path);

namespace volume_identity_testing {
// The folder and everything below it count as lying on a volume of their
// own; none ends every such override.
void setSeparateVolume(std::optional<std::filesystem::path> folder);
}  // namespace volume_identity_testing

}  // namespace corvane::platform
