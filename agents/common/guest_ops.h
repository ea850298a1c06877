// Guest operations both agents share: running guest programs and reading
// the guest's user database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent {

struct CommandResult {
    std::string output;                // standard output (with standard error when combined)
    std::optional<std::string> error;  // start failure, "exit status N" or "signal: killed"
    bool ok() const { return !error.has_value(); }
};

struct CommandOptions {
    std::optional<std::chrono::milliseconds> timeout;  // none: wait for the end
    std::optional<std::vector<std::string>> environment;  // replaces the agent's own
    std::optional<std::string> input;                  // fed on standard input
    bool combinedOutput = false;                       // standard error joins the output
};

// Runs a guest program (found by GuestSystem::findProgram) with a fixed
// argument list, never through a shell. The output gathered so far comes
// back in every case. A program that exits before reading all its input
// ends the feeding of it, never the caller (no SIGPIPE is raised).
CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         const CommandOptions& options = {});

struct GuestUser {
    std::string name;
    int uid = 0;
    int gid = 0;
    std::string home;
    friend bool operator==(const GuestUser&, const GuestUser&) = default;
};

// The guest's /etc/passwd entry of that name, read as a file so the static
// build needs no name service.
std::optional<GuestUser> lookupGuestUser(std::string_view name);
std::optional<GuestUser> lookupGuestUserByUID(int uid);
}  // namespace corvane::agent
