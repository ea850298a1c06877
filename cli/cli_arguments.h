// The command line of `corvane` (also `tarn`): the table of its commands,
// their operands and flags, read into one invocation or one usage problem.
// Pure: reads nothing but its arguments, so the fuzz target and the tests
// drive it as the program does.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::cli {

// One flag of a command: `--name` alone, or `--name VALUE` / `--name=VALUE`.
struct FlagSpec {
    std::string_view name;  // without the dashes
    std::string_view value;  // the value's placeholder; empty for a switch
    std::string_view help;
};

struct CommandSpec {
    std::string_view name;
    std::string_view operands;  // as the usage line shows them
    std::string_view summary;   // one line for the command list
    std::size_t minimumOperands = 0;
    std::size_t maximumOperands = 0;
    std::vector<FlagSpec> flags;
    // Whether words after "--" are the command's own (shell's remote command).
    bool takesRemainder = false;
    // Left out of the command list (the ssh proxy ssh itself runs).
    bool hidden = false;
};

// Every command, in the order the usage lists them.
const std::vector<CommandSpec>& commandTable();
const CommandSpec* findCommand(std::string_view name);

// What the program was asked to do.
struct Invocation {
    enum class Kind { command, help, version };
    Kind kind = Kind::command;
    // The command (for help: the command whose help is asked, or empty).
    std::string command;
    std::vector<std::string> operands;
    // Flags given, by name; a switch holds an empty text.
    std::map<std::string, std::string, std::less<>> flags;
    std::vector<std::string> remainder;  // after "--" (shell)

    bool has(std::string_view flag) const { return flags.find(flag) != flags.end(); }
    std::optional<std::string> value(std::string_view flag) const;
};

// A command line that says nothing the program can do: the sentence, and the
// command whose usage follows it (empty: the program's).
struct UsageProblem {
    std::string message;
    std::string command;
};

std::variant<Invocation, UsageProblem> parseCommandLine(const std::vector<std::string>& arguments);

// The program's usage (every command) and a command's own help; each ends
// in a line feed.
std::string programUsage();
std::string commandHelp(const CommandSpec& command);

// A script that completes the commands and flags in `shell` ("bash", "zsh"
// or "fish"); none for another shell.
std::optional<std::string> completionScript(std::string_view shell);

// The number a count flag holds: decimal digits only, 1 to `most`.
std::optional<long long> parseCount(std::string_view text, long long most);

}  // namespace corvane::cli
