// The command lines of the stand-in tools, read into typed values apart from
// what each tool then does, so that every reading can be driven without
// running a tool: `diskutil`, `launchctl`, `open`, `pgrep`, `pfctl` (and the
// rule lines of the rulesets it loads) and `curl`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::tools {

// A command line a tool refuses: the text for standard error (each line
// ending in a line feed) and the exit status.
struct UsageFailure {
    std::string message;
    int status = 2;

    friend bool operator==(const UsageFailure&, const UsageFailure&) = default;
};

// diskutil image create from --format ASIF <source> <destination>
//          image attach --plist --noMount --nobrowse [--readOnly] <image> [--shadow <path>]...
//          eject [force] <disk>
// Every refusal exits 1.
struct DiskutilCommand {
    enum class Kind { createFrom, attach, eject };
    Kind kind = Kind::createFrom;
    std::string source, destination;   // createFrom
    std::string image;                 // attach
    bool readOnly = false;             // attach
    std::vector<std::string> shadows;  // attach
    std::string disk;                  // eject
    bool force = false;                // eject

    friend bool operator==(const DiskutilCommand&, const DiskutilCommand&) = default;
};
std::variant<DiskutilCommand, UsageFailure> parseDiskutilArguments(const std::vector<std::string>& arguments);

// launchctl print|kickstart [-k] [-p]|bootout gui/<uid>/<label>, for the
// caller's own `uid`; the last argument that isn't a flag is the target. A
// target that isn't the caller's is refused before a verb that is none of
// the three. Refusals exit 64.
struct LaunchctlCommand {
    enum class Kind { print, kickstart, bootout };
    Kind kind = Kind::print;
    std::string label;
    bool kill = false, printPid = false;

    friend bool operator==(const LaunchctlCommand&, const LaunchctlCommand&) = default;
};
std::variant<LaunchctlCommand, UsageFailure> parseLaunchctlArguments(const std::vector<std::string>& arguments,
                                                                    uid_t uid);

// open [-W] [-n] [-g] [--stdout <file>] [--stderr <file>] <target> [--args <arguments>...]
// None for anything else (the tool's usage, exit 64).
struct OpenOptions {
    bool wait = false;
    std::string standardOutput, standardError;
    std::string target;
    std::vector<std::string> arguments;

    friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};
std::optional<OpenOptions> parseOpenArguments(const std::vector<std::string>& arguments);

// pgrep [-fl] <pattern> (flags in any grouping, before the pattern). The
// pattern is compiled by the tool. Refusals exit 2.
struct PgrepOptions {
    bool full = false, list = false;
    std::string pattern;

    friend bool operator==(const PgrepOptions&, const PgrepOptions&) = default;
};
std::variant<PgrepOptions, UsageFailure> parsePgrepArguments(const std::vector<std::string>& arguments);

// The invocations of pfctl the helper makes:
//   -a <anchor> -f <file> | -E | -k <subnet> [-k <subnet>] | -a <anchor> -F rules | -si | -a <anchor> -v -sr
// None for anything else ("pfctl: unknown option", exit 1).
struct PfctlCommand {
    enum class Kind { load, enable, killStates, flush, status, list };
    Kind kind = Kind::status;
    std::string anchor;                // load, flush, list
    std::string file;                  // load
    std::vector<std::string> subnets;  // killStates: one or two

    friend bool operator==(const PfctlCommand&, const PfctlCommand&) = default;
};
std::optional<PfctlCommand> parsePfctlArguments(const std::vector<std::string>& arguments);
// One line of a ruleset in the forms of the helper's ruleset writer:
//   (pass|block drop) (in|out) quick [proto tcp|udp|icmp] from A [port P] to A [port P] [keep state]
// with A "any" or a dotted address and "/" prefix, P a port or "low:high",
// and only passing rules keeping state.
bool isPfRuleLine(const std::string& line);
// The anchor's rules file below the state folder: "anchors/<anchor, / as %2F>.rules".
std::filesystem::path pfAnchorFileName(const std::string& anchor);

// The arguments Debian's curl runs with for the caller's: its path, no proxy
// for any host, the trust file when there is one, then the caller's unchanged.
std::vector<std::string> curlArguments(const std::vector<std::string>& callerArguments,
                                       const std::optional<std::filesystem::path>& trustFile);

}  // namespace corvane::tools
