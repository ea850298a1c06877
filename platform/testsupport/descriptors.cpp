/*
 * Reads a process's open descriptors from /proc, pairing each name under fd with the flags in its
 * fdinfo, and lists those without close-on-exec with their link targets.
 */
#include "platform/testsupport/descriptors.h"

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/foundation/files.h"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

// The open flags /proc/<pid>/fdinfo/<fd> gives (octal), close-on-exec among them.
std::optional<long> openFlags(const fs::path& info) {
    const auto text = platform::tryReadFile(info);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("flags:")) continue;
        // Skips the 6 characters of "flags:"; stol passes over the blank that follows, so "flags:
        // 0100002" is read as octal 100002.
        return std::stol(line.substr(6), nullptr, 8);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> descriptorsKeptOnExec(pid_t pid) {
    const fs::path process = "/proc/" + std::to_string(pid);
    std::vector<std::string> kept;
    std::error_code error;
    // With an error code given, a process that is gone yields an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(process / "fd", error)) {
        const std::string name = entry.path().filename().string();
        if (std::stoi(name) < 3) continue;
        const auto flags = openFlags(process / "fdinfo" / name);
        // A descriptor closed since the listing has no flags to read and is left out.
        if (!flags || (*flags & O_CLOEXEC) != 0) continue;
        std::error_code unreadable;
        kept.push_back(name + " -> " + fs::read_symlink(entry.path(), unreadable).string());
    }
    return kept;
}

}  // namespace corvane::testing
