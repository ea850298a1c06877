// The commands of `corvane`, each a thin client of the service's requests or
// of a runner's sockets, run from one read command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/cli_arguments.h"

namespace corvane::cli {

// Exit statuses: done, refused or failed, a command line it can't read.
inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// Where a command reads and writes: the process's streams and descriptors
// in the program; the descriptors are those of standard input and output.
struct Terminal {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    int inFD = 0;
    int outFD = 1;
    // Whether standard output is a terminal a person watches (progress bars,
    // questions); false when piped.
    bool interactive = false;
};

// Reads the arguments (without the program's name) and runs what they ask.
int runCommandLine(const std::vector<std::string>& arguments, Terminal& terminal);

// The command itself, once read.
int runInvocation(const Invocation& invocation, Terminal& terminal);

}  // namespace corvane::cli
