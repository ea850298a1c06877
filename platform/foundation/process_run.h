// Running a tool with more control than runProcess gives: a chosen
// environment, a text fed on standard input, standard error joined to
// standard output or thrown away, and a time limit after which the child is
// ended. Used for the SSH tools (ssh, ssh-add, expect, ssh-keygen).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

struct ProcessOptions {
    // The child's whole environment as "NAME=value" entries; none: ours.
    std::optional<std::vector<std::string>> environment;
    // Written to standard input, which is then closed (a child that stops
    // reading early ends the writing, never the caller); none: the null
    // device.
    std::optional<std::string> input;
    enum class ErrorOutput { separate, joined, discarded };
    ErrorOutput errorOutput = ErrorOutput::separate;
    // Standard output goes to the null device.
    bool discardOutput = false;
    // Then the child gets SIGTERM, and SIGKILL a second later.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessOutcome {
    int exitStatus = -1;  // exit code, or 128 + signal; -1 when unknown
    std::string standardOutput;  // with standard error when joined
    std::string standardError;
    bool timedOut = false;
};

// Throws FileError when the program can't be started.
ProcessOutcome runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options);

// Waits for the child's end: its exit code, or 128 + the signal that ended
// it; -1 when its status can't be had (it was reaped elsewhere, e.g. with
// SIGCHLD ignored), so an unknown outcome is never taken for success.
int waitForExitStatus(int pid);

// Our environment as "NAME=value" entries, with `overrides` replacing
// entries of the same names (an empty value is kept as empty) and added
// when missing; `removed` names are left out.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides,
                                         const std::vector<std::string>& removed = {});

}  // namespace corvane::platform
