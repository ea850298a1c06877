// The tool table: the absolute tool paths the system runs ("/usr/sbin/diskutil",
// "/bin/launchctl", ...) mapped to a program that does the job here.
#pragma once

#include <spawn.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The program to run for a tool path. A tool of ours lives in the installed
// application bundle's "Contents/Resources/platform-tools" (the bundle that
// locateAppBundle finds); a tool Debian provides maps to its Debian path;
// anything else is returned unchanged.
std::filesystem::path toolPath(std::string_view absoluteToolPath);

// Test hook: point one entry at another program (empty path: back to default).
void setToolOverride(std::string_view absoluteToolPath, const std::filesystem::path& program);

// Runs a program with arguments (no shell), collecting its standard output
// and standard error. Used for tool invocations.
struct ProcessResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string standardOutput;
    std::string standardError;
};
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Initializes spawn attributes that give a child a clean signal state: an
// empty signal mask and every signal at its default action. The queues'
// threads block SIGTERM and the other asynchronous signals, and a child
// inherits its parent thread's mask, so a child started without this could
// not be stopped with SIGTERM. `extraFlags` adds POSIX_SPAWN_* flags (such
// as POSIX_SPAWN_SETSID). The caller destroys the attributes.
void initChildSpawnAttributes(posix_spawnattr_t* attributes, short extraFlags = 0);

namespace tools_testing {

// The next `count` waits of runProcess for a child's output fail as poll
// does with `errnoValue` (0 count: none). Process-wide.
void failNextProcessPolls(unsigned count, int errnoValue);

}  // namespace tools_testing

}  // namespace corvane::platform
