// The agent's command line and the service it runs.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace corvane::agent {

std::string usageText();
// The whole command line, argument 0 included; the exit status.
int agentMain(const std::vector<std::string>& arguments);

// The command line read as agentMain acts on it: the command its second
// argument names (the usage without one or for -h, help and --help; the
// version for -V, version and --version; `unknown` for any other word, kept
// in `word`) and the arguments after it. Started as "corvane-send", every
// argument after the program's name is a file to send.
struct AgentCommand {
    enum class Kind { usage, version, run, install, uninstall, send, unknown };
    Kind kind = Kind::usage;
    std::string word;
    std::vector<std::string> rest;
};
AgentCommand readAgentCommand(const std::vector<std::string>& arguments);
// run's one option, "-verbose" (or "--verbose", "-verbose=<bool>"), read up
// to the first argument that isn't a flag: whether to log for debugging, or
// the text for standard error (the usage for -h).
std::variant<bool, std::string> readRunOptions(const std::vector<std::string>& arguments);
// The service: listeners, servers, watchers and jobs until SIGTERM or SIGINT.
int runAgent(const std::vector<std::string>& arguments);
// Makes a write to a closed connection or pipe fail with EPIPE instead of
// ending the process. The service does it before it starts anything; the
// agent's test program does it too, so that its tests run as the service does.
void ignoreBrokenPipes();

}  // namespace corvane::agent
