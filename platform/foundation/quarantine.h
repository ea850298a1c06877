// Marks a file received from elsewhere (quarantine): the agent that fetched
// it and the kind "other download". Stored as the extended attribute
// user.corvane.quarantine, a JSON object.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::platform {

inline constexpr const char* kQuarantineAttribute = "user.corvane.quarantine";

// Throws FileError when the file system refuses extended attributes.
void setQuarantine(const std::filesystem::path& file, const std::string& agentName);

}  // namespace corvane::platform
