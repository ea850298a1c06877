// Guest operations that several parts of the agent share: running guest
// programs, the user database, the active graphical session, working under
// a user's file-system identity, and the mount table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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
// gid first, then the ids of every /etc/group entry listing the account of
// uid, in file order, without gid again.
std::vector<int> supplementaryGroups(int uid, int gid);

// The user of the first active wayland or x11 session loginctl lists.
std::optional<GuestUser> activeGraphicalUser();
// The agent's environment, completed so a program reaches that user's
// graphical session.
std::vector<std::string> sessionEnvironment(const std::optional<GuestUser>& user);
// The agent's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Runs `work` with the file-system identity of uid/gid and the given groups,
// on a thread of its own that is discarded afterwards, so the rest of the
// agent keeps its root identity (glibc's setgroups would change every
// thread, so the raw system calls are used). Runs `work` directly when the
// agent is not root or uid is 0. Exceptions of `work` pass through; failing
// to take on the identity throws SystemError.
void asUser(int uid, int gid, const std::vector<int>& groups, const std::function<void()>& work);

// Decodes a field of the mount table (a backslash and three octal digits,
// the first 0-3, stand for one byte).
std::string unescapeMountField(std::string_view field);
// Whether the guest path is a mount point in the guest's mount table.
bool isMounted(std::string_view guestPath);
// Creates /run/corvane (mode 0755); errors are ignored.
void ensureRunDir();
inline constexpr std::string_view kRunDir = "/run/corvane";

}  // namespace corvane::agent
