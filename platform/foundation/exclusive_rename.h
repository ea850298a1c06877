// A rename that never replaces: fails with EEXIST when the destination
// exists (the platform's rename with its exclusive flag).
#pragma once

#include <filesystem>

namespace corvane::platform {

// 0 on success, else the errno value (EEXIST when the name is taken).
int renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::platform
