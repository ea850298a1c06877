/*
 * Turns the words after the program's name into an Invocation or a UsageProblem, and builds the
 * help texts and shell completion scripts. One command table drives it all: the parser takes
 * operand counts and flags from it, and the help and completion builders walk it, leaving out
 * hidden commands in the lists of commands. Parsing runs in stages, from finding the command
 * through sorting its words into operands, flags and remainder to counting the operands, and
 * checkCommand comes last because it indexes operands by position. Nothing here prints or exits;
 * callers get values back.
 */
#include "cli/cli_arguments.h"

#include <algorithm>

namespace corvane::cli {

namespace {

// The empty second field makes this a switch: the parser stores it with an empty value and refuses
// `--json=x`. A flag with a placeholder there, such as `<count>`, must be given a value.
const FlagSpec kJSON{"json", "", "print JSON for scripts"};

// Fields go by position: name, operand text, summary, fewest and most operands, flags, then
// whether words after `--` are kept apart (shell) and whether the command is hidden (_proxy).
// Summaries carry no final full stop, since commandHelp adds one. The operand text is more than
// display: parseCommandLine compares it with `<vm>` to pick its message. Rows appear in the usage
// text in this order.
std::vector<CommandSpec> makeTable() {
    const std::string_view vm = "<vm>";
    std::vector<CommandSpec> table{
        {"list", "", "List the VMs and templates with their state", 0, 0, {kJSON}},
        {"show", vm, "Show one VM's settings and state", 1, 1, {kJSON}},
        {"start", vm, "Start a VM (without its window unless --window)", 1, 1,
         {{"window", "", "show the VM's window"},
          {"discard-state", "", "start from the disk, discarding a saved session"}}},
        {"stop", vm, "Ask the guest to shut down", 1, 1, {}},
        {"suspend", vm, "Save the VM's state to disk and end it", 1, 1, {}},
        {"pause", vm, "Pause a running VM", 1, 1, {}},
        {"resume", vm, "Resume a paused or suspended VM", 1, 1, {}},
        {"restart", vm, "Restart a running VM", 1, 1, {}},
        {"power-off", vm, "End a VM at once, as pulling its plug would", 1, 1, {}},
        {"delete", vm, "Move a VM to the Trash", 1, 1, {{"yes", "", "don't ask first"}}},
        {"flatten", vm, "Merge a stopped VM's disk layers into one disk of its own", 1, 1, {}},
        {"shell", "<vm> [-- <command>...]", "Open an SSH session in the VM, or run a command there", 1, 1, {},
         true},
        {"console", vm, "Attach to the VM's serial console (Ctrl-] leaves)", 1, 1, {}},
        {"ip", vm, "Print the guest's addresses", 1, 1, {kJSON}},
        {"cp", "<file> <vm>:", "Copy a file into the VM (its user's Desktop, else home, else /tmp)", 2, 2, {}},
        {"logs", "<vm> | --service", "Print a VM's runner log, or the service's log", 0, 1,
         {{"service", "", "the service's log instead of a VM's"}}},
        {"service", "status|start|stop|restart", "Ask about, start, stop or restart CorvaneService", 1, 1, {}},
        {"images", "", "List the cloud images and macOS installers of the catalogue", 0, 0, {kJSON}},
        {"create", "<name> (--image <id|file|url> | --iso <file>)", "Make a VM from a cloud image or an installer disc",
         1, 1,
         {{"image", "<id|file|url>", "the cloud image: a catalogue id, a local file or a web address"},
          {"iso", "<file>", "an installer disc for a blank disk"},
          {"cpus", "<count>", "processors (default: the image's or 2)"},
          {"memory", "<size>", "memory, MiB or with G (e.g. 4096 or 4G)"},
          {"disk", "<size>", "disk size, GB (e.g. 64 or 64G)"},
          {"user", "<name>", "the account cloud-init makes"},
          {"ssh-key", "<file>", "the public key that account takes"}}},
        {"completion", "bash|zsh|fish", "Print the shell's completion script", 1, 1, {}},
        {"_proxy", "<vm-id> <port>", "Carry standard input and output to a port of the VM (ssh's ProxyCommand)", 2, 2,
         {}, false, true},
    };
    return table;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string inQuotes(std::string_view text) {
    // Control characters from a hostile command line never reach the terminal.
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
        // test, so accented names would turn into question marks. Unsigned, it is 195 and is kept,
        // while an escape (0x1B) becomes `?`.
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out + "\"";
}

// The checks of a command's operands and flags beyond their count.
std::optional<std::string> checkCommand(const Invocation& invocation) {
    // Called once the operand count has been checked against the table, which is what makes
    // operands[0] and operands[1] valid below. logs may have no operand, so its check asks for
    // emptiness instead of indexing.
    const std::string& name = invocation.command;
    if (name == "service" && !isOneOf(invocation.operands[0], {"status", "start", "stop", "restart"}))
        return "corvane service takes status, start, stop or restart, not " + inQuotes(invocation.operands[0]) + ".";
    // Builds a whole script just to learn whether the shell is known, so the accepted names are
    // those completionScript handles. A new shell also needs adding to this message, to the
    // table's operand text and to the word lists inside the scripts.
    if (name == "completion" && !completionScript(invocation.operands[0]))
        return "corvane completion takes bash, zsh or fish, not " + inQuotes(invocation.operands[0]) + ".";
    if (name == "logs") {
        const bool service = invocation.has("service");
        // Equal means both or neither: `logs dev --service` gives true == true and a bare `logs`
        // gives false == false. Exactly one of the two passes.
        if (service == !invocation.operands.empty())
            return "Name a VM, or give --service for the service's log.";
    }
    if (name == "cp") {
        const std::string& target = invocation.operands[1];
        // The first colon must also be the last character. In `dev:` it is at 3 and the size is 4,
        // so it passes; `dev:/tmp` has size 8 and is refused, as is `:`, which names no VM.
        const auto colon = target.find(':');
        if (colon == std::string::npos || colon == 0) return "Name the copy's target as <vm>:, such as dev:.";
        if (colon + 1 != target.size())
            return "The guest agent puts a sent file in the guest user's Desktop (else home, else /tmp); give the "
                   "target as <vm>: without a folder.";
    }
    if (name == "_proxy") {
        const auto port = parseCount(invocation.operands[1], 65535);
        if (!port) return "The port must be a number from 1 to 65535, not " + inQuotes(invocation.operands[1]) + ".";
    }
    if (name == "create") {
        // As with logs, equality catches both sources given and neither given.
        if (invocation.has("image") == invocation.has("iso"))
            return "Give the new VM either --image or --iso.";
        if (invocation.has("iso")) {
            for (std::string_view only : {"user", "ssh-key"})
                if (invocation.has(only))
                    return "--" + std::string(only) + " sets up a cloud image's account; an installer disc asks for it.";
        }
        // An absent flag passes, leaving the default to apply later. The count is checked and then
        // dropped; the Invocation keeps the text as typed.
        if (const auto cpus = invocation.value("cpus"); cpus && !parseCount(*cpus, 1024))
            return "--cpus needs a count of processors, such as 4.";
        // npos covers an empty name as well as one made of spaces and tabs alone.
        if (invocation.operands[0].find_first_not_of(" \t") == std::string::npos) return "Name the new VM.";
    }
    return std::nullopt;
}

// Inside fish's single quotes a quote and a backslash are escaped.
std::string fishQuoted(std::string_view text) {
    // Flag help such as "show the VM's window" would otherwise end the quoted string at its
    // apostrophe; here it becomes `VM\'s`.
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

const std::vector<CommandSpec>& commandTable() {
    // Built on the first call and kept until the program ends, so the pointers findCommand hands
    // out, and the references to its rows, stay valid.
    static const std::vector<CommandSpec> table = makeTable();
    return table;
}

// Matches the exact name, without abbreviations. Hidden commands are found too, so _proxy can be
// run and `help _proxy` answers although the usage text leaves it out. Returns null for an unknown
// name.
const CommandSpec* findCommand(std::string_view name) {
    for (const auto& command : commandTable())
        if (command.name == name) return &command;
    return nullptr;
}

// Three outcomes: nullopt when the flag wasn't given, an empty string for a switch that was, and
// the text for a flag with a value. The parser refuses empty values, so an empty string here means
// a switch.
std::optional<std::string> Invocation::value(std::string_view flag) const {
    const auto found = flags.find(flag);
    if (found == flags.end()) return std::nullopt;
    return found->second;
}

// Reads plain decimal digits from 1 to `most`, both included; signs, spaces and suffixes give
// nullopt, so `4G` isn't a count. Leading zeros are accepted: `007` is 7.
std::optional<long long> parseCount(std::string_view text, long long most) {
    // Eighteen digits reach at most 999999999999999999, which fits a 64-bit long long, so the
    // multiplication below can't overflow. The range is compared after the loop.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > most) return std::nullopt;
    return value;
}

// Expects the arguments without the program's own name. The first problem met is the one returned;
// its second field names the command it concerns, or is empty when no command was recognised.
std::variant<Invocation, UsageProblem> parseCommandLine(const std::vector<std::string>& arguments) {
    Invocation invocation;
    if (arguments.empty()) return UsageProblem{"Name a command.", ""};
    const std::string& first = arguments[0];
    if (isOneOf(first, {"--help", "-h", "help"})) {
        invocation.kind = Invocation::Kind::help;
        // Just the bare word `help` takes a command after it; `--help list` falls to the branch
        // below and is refused. An Invocation of kind help with an empty command stands for the
        // general usage.
        if (first == "help" && arguments.size() >= 2) {
            const CommandSpec* command = findCommand(arguments[1]);
            if (!command || arguments.size() > 2)
                return UsageProblem{"There is no command " + inQuotes(arguments[1]) + "; these are the commands.", ""};
            invocation.command = arguments[1];
        } else if (arguments.size() > 1) {
            return UsageProblem{"--help takes nothing after it.", ""};
        }
        return invocation;
    }
    if (isOneOf(first, {"--version", "version"})) {
        if (arguments.size() > 1) return UsageProblem{first + " takes nothing after it.", ""};
        invocation.kind = Invocation::Kind::version;
        return invocation;
    }
    const CommandSpec* command = findCommand(first);
    if (!command) {
        // Options belong after the command: `list --json` is read, while `--json list` ends here.
        if (first.starts_with("-")) return UsageProblem{"There is no option " + inQuotes(first) + " before a command.", ""};
        return UsageProblem{"There is no command " + inQuotes(first) + "; these are the commands.", ""};
    }
    invocation.command = first;
    const std::string commandName = "corvane " + first;
    // Set by a `--` in a command without a remainder; from then on words starting with a dash are
    // operands, so `delete -- -old` names a VM called `-old`. A second `--` is then an operand as
    // well.
    bool operandsOnly = false;
    for (std::size_t at = 1; at < arguments.size(); ++at) {
        const std::string& word = arguments[at];
        if (!operandsOnly && word == "--") {
            if (command->takesRemainder) {
                // Everything after `--` is copied unread, further dashes included: `shell dev --
                // ls -l` leaves operands {dev} and remainder {ls, -l}. Without this, `-l` would be
                // refused as an option of shell.
                invocation.remainder.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
                if (invocation.remainder.empty()) return UsageProblem{"Name the command to run after --.", first};
                break;
            }
            operandsOnly = true;
            continue;
        }
        // A lone `-` is too short to be an option and goes on to the operands.
        if (!operandsOnly && word.size() > 1 && word[0] == '-') {
            if (word == "--help" || word == "-h") {
                // A fresh Invocation drops what was gathered so far, and returning here skips the
                // operand count, so `show --help` works without a VM. A bad option earlier in the
                // line is still reported first.
                Invocation help;
                help.kind = Invocation::Kind::help;
                help.command = first;
                return help;
            }
            if (!word.starts_with("--"))
                return UsageProblem{commandName + " has no option " + inQuotes(word) + ".", first};
            std::string name = word.substr(2);
            std::optional<std::string> inlineValue;
            if (const auto equals = name.find('='); equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
            const auto flag = std::find_if(command->flags.begin(), command->flags.end(),
                                           [&](const FlagSpec& spec) { return spec.name == name; });
            if (flag == command->flags.end())
                return UsageProblem{commandName + " has no option " + inQuotes("--" + name) + ".", first};
            if (invocation.has(name)) return UsageProblem{"--" + name + " is given twice.", first};
            std::string value;
            if (flag->value.empty()) {
                if (inlineValue) return UsageProblem{"--" + name + " takes no value.", first};
            } else if (inlineValue) {
                value = *inlineValue;
            } else {
                if (at + 1 >= arguments.size()) return UsageProblem{"--" + name + " needs a value.", first};
                // The next word is taken whatever it looks like, even one starting with a dash,
                // and advancing `at` keeps it from being read again as an operand or flag.
                value = arguments[++at];
            }
            // Catches `--disk=` and an empty quoted word alike.
            if (!flag->value.empty() && value.empty()) return UsageProblem{"--" + name + " needs a value.", first};
            invocation.flags.emplace(name, std::move(value));
            continue;
        }
        invocation.operands.push_back(word);
    }
    if (invocation.operands.size() < command->minimumOperands) {
        if (command->operands == "<vm>" || command->operands.starts_with("<vm> "))
            return UsageProblem{"Name the VM: its id, the start of its id, or its name.", first};
        return UsageProblem{commandName + " needs " + std::string(command->operands) + ".", first};
    }
    if (invocation.operands.size() > command->maximumOperands) {
        if (command->maximumOperands == 0)
            return UsageProblem{commandName + " takes no operand, not " + inQuotes(invocation.operands[0]) + ".", first};
        return UsageProblem{commandName + " takes " + std::string(command->operands) + ", and no more.", first};
    }
    if (auto problem = checkCommand(invocation)) return UsageProblem{std::move(*problem), first};
    return invocation;
}

std::string programUsage() {
    std::string text =
        "Usage: corvane <command> [options]   (also installed as tarn)\n"
        "\n"
        "A VM is named by its id, the start of its id (4 characters or more) or its name.\n"
        "\n"
        "Commands:\n";
    // Hidden names are left out of the width as well as the list. The longest shown is
    // `completion` at 10, so `list` is followed by 10 - 4 + 2 = 8 spaces and the summaries line
    // up.
    std::size_t width = 0;
    for (const auto& command : commandTable())
        if (!command.hidden) width = std::max(width, command.name.size());
    for (const auto& command : commandTable()) {
        if (command.hidden) continue;
        text += "  " + std::string(command.name) + std::string(width - command.name.size() + 2, ' ') +
                std::string(command.summary) + "\n";
    }
    text +=
        "\n"
        "  corvane <command> --help   a command's options\n"
        "  corvane --version          this build\n"
        "\n"
        "Exit status: 0 done, 1 refused or failed, 2 a command line it can't read.\n";
    return text;
}

// Takes the row itself, so the caller looks up the command first. The Options part appears when
// the table gives the command flags.
std::string commandHelp(const CommandSpec& command) {
    std::string text = "Usage: corvane ";
    text += command.name;
    if (!command.operands.empty()) {
        text += ' ';
        text += command.operands;
    }
    if (!command.flags.empty()) text += " [options]";
    text += "\n\n";
    text += command.summary;
    text += ".\n";
    if (!command.flags.empty()) {
        text += "\nOptions:\n";
        std::size_t width = 0;
        auto shown = [](const FlagSpec& flag) {
            std::string s = "--";
            s += flag.name;
            if (!flag.value.empty()) {
                s += ' ';
                s += flag.value;
            }
            return s;
        };
        for (const auto& flag : command.flags) width = std::max(width, shown(flag).size());
        for (const auto& flag : command.flags) {
            const std::string left = shown(flag);
            text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(flag.help) + "\n";
        }
    }
    return text;
}

// The script is generated from the table, so a new command or flag completes without changes here.
// The fixed words of service and completion are written out per shell and must follow
// checkCommand. An unknown shell gives nullopt, which checkCommand relies on.
std::optional<std::string> completionScript(std::string_view shell) {
    std::string commands;
    for (const auto& command : commandTable()) {
        if (command.hidden) continue;
        if (!commands.empty()) commands += ' ';
        commands += command.name;
    }
    // `--help` comes first because the parser accepts it after any command though no row lists it.
    // logs gives `--help --service`.
    auto flagsOf = [](const CommandSpec& command) {
        std::string flags = "--help";
        for (const auto& flag : command.flags) flags += " --" + std::string(flag.name);
        return flags;
    };
    if (shell == "bash") {
        std::string script =
            "# bash completion for corvane and tarn: eval \"$(corvane completion bash)\"\n"
            "_corvane() {\n"
            "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
            "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
            "    COMPREPLY=($(compgen -W \"" + commands + " --help --version\" -- \"$cur\"))\n"
            "    return\n"
            "  fi\n"
            "  case ${COMP_WORDS[1]} in\n";
        for (const auto& command : commandTable()) {
            if (command.hidden) continue;
            // These words go inside double quotes in the generated `compgen -W`, so table names
            // have to stay free of quotes, `$` and spaces.
            std::string words = flagsOf(command);
            if (command.name == "service") words += " status start stop restart";
            if (command.name == "completion") words += " bash zsh fish";
            script += "    " + std::string(command.name) + ") COMPREPLY=($(compgen -W \"" + words +
                      "\" -- \"$cur\")) ;;\n";
        }
        // `-o default` lets bash fall back to file names when nothing matches, which serves
        // operands such as the file of cp.
        script +=
            "  esac\n"
            "}\n"
            "complete -o default -F _corvane corvane tarn\n";
        return script;
    }
    if (shell == "zsh") {
        // zsh counts words from 1, so the command is words[2] and is being typed when CURRENT is
        // 2; the bash script uses index 1 for the same word.
        std::string script =
            "#compdef corvane tarn\n"
            "# zsh completion for corvane and tarn: eval \"$(corvane completion zsh)\"\n"
            "_corvane() {\n"
            "  if (( CURRENT == 2 )); then\n"
            "    compadd -- " + commands + " --help --version\n"
            "    return\n"
            "  fi\n"
            "  case ${words[2]} in\n";
        for (const auto& command : commandTable()) {
            if (command.hidden) continue;
            std::string words = flagsOf(command);
            if (command.name == "service") words += " status start stop restart";
            if (command.name == "completion") words += " bash zsh fish";
            // `_files` offers file names beside the flags.
            script += "    " + std::string(command.name) + ") compadd -- " + words + "; _files ;;\n";
        }
        script +=
            "  esac\n"
            "}\n"
            "compdef _corvane corvane tarn\n";
        return script;
    }
    if (shell == "fish") {
        std::string script = "# fish completion for corvane and tarn: corvane completion fish | source\n";
        // fish's `complete -c` is given one program here, so the whole set is written once for
        // each name.
        for (std::string_view program : {"corvane", "tarn"}) {
            const std::string p(program);
            script += "complete -c " + p + " -f -n __fish_use_subcommand -a '" + commands + "'\n";
            for (const auto& command : commandTable()) {
                if (command.hidden) continue;
                // Limits a line to command lines where this subcommand has already been typed;
                // without it a flag of one command would be offered for the others. `-f` on the
                // lines with fixed words keeps file names out of them.
                const std::string condition = " -n '__fish_seen_subcommand_from " + std::string(command.name) + "'";
                for (const auto& flag : command.flags)
                    script += "complete -c " + p + condition + " -l " + std::string(flag.name) + " -d '" +
                              fishQuoted(flag.help) + "'\n";
                if (command.name == "service")
                    script += "complete -c " + p + condition + " -f -a 'status start stop restart'\n";
                if (command.name == "completion") script += "complete -c " + p + condition + " -f -a 'bash zsh fish'\n";
            }
        }
        return script;
    }
    return std::nullopt;
}

}  // namespace corvane::cli
