// The tool table: the absolute tool paths the system runs ("/usr/sbin/diskutil",
// "/bin/launchctl", ...) mapped to a program that does the job here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The program to run for a tool path. A tool of ours lives in the installed
// tree's "Contents/Resources/platform-tools"; a tool Debian provides maps to
// its Debian path; anything else is returned unchanged.
std::filesystem::path toolPath(std::string_view absoluteToolPath);

// Test hook: point one entry at another program (empty path: back to default).
void setToolOverride(std::string_view absoluteToolPath, const std::filesystem::path& program);

// The installed Corvane.app that holds the running executable, if any.
std::optional<std::filesystem::path> installedAppBundle();

// Runs a program with arguments (no shell), collecting its standard output
// and standard error. Used for tool invocations.
struct ProcessResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string standardOutput;
    std::string standardError;
};
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace corvane::platform
