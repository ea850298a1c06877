// A rename that never replaces: fails with EEXIST when the destination
// exists (the platform's rename with its exclusive flag). And the
// replacement of an item that keeps the replaced one under a backup name.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::platform {

// 0 on success, else the errno value (EEXIST when the name is taken).
int renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `replacement` in place of `original` (same folder) and keeps the
// original as `backupName` in that folder: the original is renamed to the
// backup name (never over an existing entry), then the replacement onto the
// original's name; when that second rename fails the backup is renamed
// back, so the original survives under one of the two names. The backup is
// left for the caller to delete. Throws FileError.
void replaceItemKeepingBackup(const std::filesystem::path& original, const std::filesystem::path& replacement,
                              const std::string& backupName);

}  // namespace corvane::platform
