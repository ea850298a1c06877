/*
 * Turns argument lists into typed commands or refusals; nothing here prints or runs a program, so
 * a caller acts on the returned value. diskutil lines go through two stages:
 * parseDiskutilArguments matches the leading words, then createFrom, attach or eject reads what is
 * left. The other tools are each read by a single function. Ruleset lines are split into words and
 * matched in order, with isAddress and isPort judging the values and both resting on digits. The
 * functions share only constants, so calls are independent and can come in any order.
 */
#include "platform/tools/arguments/tool_arguments.h"

#include <string_view>

namespace corvane::tools {

namespace {

constexpr std::string_view kDiskutilUsage =
    "Usage:  diskutil image create from --format ASIF <source image> <destination image>\n"
    "        diskutil image attach --plist --noMount --nobrowse [--readOnly] <image> [--shadow <path>]...\n"
    "        diskutil eject [force] <disk>\n";

// `before` is put directly ahead of the usage text, so a caller that passes a line must end it
// with its own line feed.
UsageFailure diskutilUsage(std::string before = {}) { return {before + std::string(kDiskutilUsage), 1}; }

using DiskutilResult = std::variant<DiskutilCommand, UsageFailure>;

// Gets only what follows "image create from". For {"--format", "ASIF", "a", "b"} the loop takes
// ASIF as the format and leaves paths = {a, b}.
DiskutilResult createFrom(const std::vector<std::string>& arguments) {
    std::string format;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--format" || argument == "-format") {
            // The bound is tested before ++i below, so a trailing --format gives the usage text
            // instead of a read past the end.
            if (i + 1 >= arguments.size()) return diskutilUsage();
            format = arguments[++i];
        } else if (argument.size() > 1 && argument[0] == '-' && paths.empty()) {
            // Only reached while no path has been read. After the first path, an argument with a
            // leading dash counts as a path, except the two spellings of --format, which are
            // matched first. A lone "-" is a path too.
            return diskutilUsage("Unknown option: " + argument + "\n");
        } else {
            paths.push_back(argument);
        }
    }
    // The path count is judged before the format, so a line wrong in both gets the usage text and
    // not a format message.
    if (paths.size() != 2) return diskutilUsage();
    if (format.empty()) return UsageFailure{"Missing --format: only ASIF images can be created.\n", 1};
    if (format != "ASIF") return UsageFailure{"The image format " + format + " isn't supported; use ASIF.\n", 1};
    DiskutilCommand command;
    command.kind = DiskutilCommand::Kind::createFrom;
    command.source = paths[0];
    command.destination = paths[1];
    return command;
}

DiskutilResult attach(const std::vector<std::string>& arguments) {
    DiskutilCommand command;
    command.kind = DiskutilCommand::Kind::attach;
    std::vector<std::string> images;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Accepted in any position and leaves no mark in the command; leaving them out isn't
        // refused either.
        if (argument == "--plist" || argument == "--noMount" || argument == "--nobrowse") continue;
        if (argument == "--readOnly") {
            command.readOnly = true;
        } else if (argument == "--shadow") {
            if (i + 1 >= arguments.size()) return diskutilUsage();
            // Repeated --shadow options keep the order they were given in. The value is taken as
            // it stands, even if it begins with a dash.
            command.shadows.push_back(arguments[++i]);
        } else if (argument.starts_with("-")) {
            return diskutilUsage("Unknown option: " + argument + "\n");
        } else {
            images.push_back(argument);
        }
    }
    if (images.size() != 1) return diskutilUsage();
    command.image = images[0];
    return command;
}

DiskutilResult eject(const std::vector<std::string>& arguments) {
    DiskutilCommand command;
    command.kind = DiskutilCommand::Kind::eject;
    std::size_t i = 0;
    // "force" counts only as the first word. {"force", "disk4"} moves i to 1 and leaves one
    // argument for the disk.
    if (i < arguments.size() && arguments[i] == "force") {
        command.force = true;
        ++i;
    }
    // Exactly one argument must remain, which also makes the index below valid. "force" alone
    // gives size 1 against i + 1 = 2, so it is refused and not read as a disk name.
    if (arguments.size() != i + 1) return diskutilUsage();
    command.disk = arguments[i];
    return command;
}

// `most` limits the number of characters, not the value. Empty text fails, and the callers rely on
// that to refuse missing parts.
bool digits(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "any", or four dotted parts of up to three digits, "/" and up to two.
bool isAddress(std::string_view text) {
    if (text == "any") return true;
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || !digits(text.substr(slash + 1), 2)) return false;
    std::string_view address = text.substr(0, slash);
    for (int part = 0; part < 4; ++part) {
        const auto dot = address.find('.');
        const std::string_view piece = part < 3 ? address.substr(0, dot) : address;
        // The two sides are equal exactly when the dots are wrong: none left in the first three
        // parts, or one left in the fourth. "10.0.0/8" fails at part 2, where "0" has no dot;
        // "1.2.3.4.5/8" fails at part 3, where "4.5" still has one. Past this test, dot + 1 below
        // is a valid length to remove.
        if ((part < 3) == (dot == std::string_view::npos) || !digits(piece, 3)) return false;
        if (part < 3) address.remove_prefix(dot + 1);
    }
    return true;
}

// A port, or "low:high", of up to five digits each.
bool isPort(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return digits(text, 5);
    // Splits at the first colon only. ":80" and "80:" fail on their empty half, and "1:2:3" fails
    // because "2:3" isn't all digits.
    return digits(text.substr(0, colon), 5) && digits(text.substr(colon + 1), 5);
}

}  // namespace

std::variant<DiskutilCommand, UsageFailure> parseDiskutilArguments(const std::vector<std::string>& arguments) {
    // Each size test comes before the indexing it guards. The called parser gets a copy of the
    // remaining arguments and copies out what it keeps.
    if (arguments.size() >= 3 && arguments[0] == "image" && arguments[1] == "create" && arguments[2] == "from")
        return createFrom({arguments.begin() + 3, arguments.end()});
    if (arguments.size() >= 2 && arguments[0] == "image" && arguments[1] == "attach")
        return attach({arguments.begin() + 2, arguments.end()});
    if (!arguments.empty() && arguments[0] == "eject") return eject({arguments.begin() + 1, arguments.end()});
    return diskutilUsage();
}

std::variant<LaunchctlCommand, UsageFailure> parseLaunchctlArguments(const std::vector<std::string>& arguments,
                                                                    uid_t uid) {
    constexpr int kUsage = 64;
    if (arguments.empty()) return UsageFailure{"Usage: launchctl print|kickstart|bootout gui/<uid>/<label>\n", kUsage};
    LaunchctlCommand command;
    const std::string& verb = arguments[0];
    std::string target;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // Flags are taken with whichever verb is given, before or after the target.
        if (arguments[i] == "-k") command.kill = true;
        else if (arguments[i] == "-p") command.printPid = true;
        else target = arguments[i];
    }
    // The label of "gui/<our uid>/<label>".
    const std::string prefix = "gui/" + std::to_string(uid) + "/";
    // rfind from position 0 tests only the start of the text. With uid 501 the prefix is
    // "gui/501/", so "gui/501/x" gives the label "x", while "gui/501/" alone has no label and is
    // refused. With no target given, the empty text fails here too.
    if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size())
        return UsageFailure{"Unrecognized target specifier: " + target + "\n", kUsage};
    command.label = target.substr(prefix.size());
    if (verb == "print") command.kind = LaunchctlCommand::Kind::print;
    else if (verb == "kickstart") command.kind = LaunchctlCommand::Kind::kickstart;
    else if (verb == "bootout") command.kind = LaunchctlCommand::Kind::bootout;
    else return UsageFailure{"Unrecognized subcommand: " + verb + "\n", kUsage};
    return command;
}

std::optional<OpenOptions> parseOpenArguments(const std::vector<std::string>& arguments) {
    OpenOptions options;
    std::size_t i = 0;
    // Reads options up to the target and leaves i just after it, where the second loop takes over.
    for (; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "-W") options.wait = true;
        else if (arg == "-n" || arg == "-g") continue;
        else if ((arg == "--stdout" || arg == "--stderr") && i + 1 < arguments.size())
            (arg == "--stdout" ? options.standardOutput : options.standardError) = arguments[++i];
        else if (!arg.empty() && arg[0] == '-') return std::nullopt;
        else {
            options.target = arg;
            ++i;
            break;
        }
    }
    // Covers both a line without a target and an empty argument in the target's place.
    if (options.target.empty()) return std::nullopt;
    // Only the first "--args" right after the target is dropped; a later one is passed on like the
    // rest.
    if (i < arguments.size() && arguments[i] == "--args") ++i;
    for (; i < arguments.size(); ++i) options.arguments.push_back(arguments[i]);
    return options;
}

std::variant<PgrepOptions, UsageFailure> parsePgrepArguments(const std::vector<std::string>& arguments) {
    PgrepOptions options;
    for (const std::string& arg : arguments) {
        // An empty pattern means none has been read yet, so a flag after the pattern is refused as
        // a second pattern. A lone "-" is itself a pattern.
        if (arg.size() > 1 && arg[0] == '-' && options.pattern.empty()) {
            // {"-fl", "x"} sets both flags from the one argument.
            for (char flag : arg.substr(1)) {
                if (flag == 'f') options.full = true;
                else if (flag == 'l') options.list = true;
                else return UsageFailure{std::string("pgrep: unknown option -") + flag + "\n", 2};
            }
        } else if (options.pattern.empty()) {
            // An empty argument leaves the pattern empty, so reading goes on as if it weren't
            // there: {"", "-f", "x"} gives full and the pattern "x".
            options.pattern = arg;
        } else {
            return UsageFailure{"pgrep: only one pattern can be provided\n", 2};
        }
    }
    if (options.pattern.empty()) return UsageFailure{"Usage: pgrep [-fl] <pattern>\n", 2};
    return options;
}

// Each form is matched by its exact count and positions, so values are taken as they stand, even
// with a leading dash. No line fits two forms, so the order of the tests doesn't matter.
std::optional<PfctlCommand> parsePfctlArguments(const std::vector<std::string>& args) {
    using Kind = PfctlCommand::Kind;
    PfctlCommand command;
    if (args.size() == 4 && args[0] == "-a" && args[2] == "-f") {
        command.kind = Kind::load;
        command.anchor = args[1];
        command.file = args[3];
        return command;
    }
    if (args.size() == 1 && args[0] == "-E") {
        command.kind = Kind::enable;
        return command;
    }
    if ((args.size() == 2 && args[0] == "-k") || (args.size() == 4 && args[0] == "-k" && args[2] == "-k")) {
        command.kind = Kind::killStates;
        command.subnets.push_back(args[1]);
        if (args.size() == 4) command.subnets.push_back(args[3]);
        return command;
    }
    if (args.size() == 4 && args[0] == "-a" && args[2] == "-F" && args[3] == "rules") {
        command.kind = Kind::flush;
        command.anchor = args[1];
        return command;
    }
    if (args.size() == 1 && args[0] == "-si") {
        command.kind = Kind::status;
        return command;
    }
    if (args.size() == 4 && args[0] == "-a" && args[2] == "-v" && args[3] == "-sr") {
        command.kind = Kind::list;
        command.anchor = args[1];
        return command;
    }
    return std::nullopt;
}

// The words are views into `line`, valid for the whole call. A leading or doubled blank yields an
// empty word, which no keyword, address or port matches.
bool isPfRuleLine(const std::string& line) {
    std::vector<std::string_view> words;
    std::string_view rest = line;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
        // Without this the loop would simply end, and a rule followed by one blank would pass.
        if (rest.empty()) return false;  // a trailing blank
    }
    std::size_t i = 0;
    // Moves on only when the word matches, so an optional word can be tried and, if absent, leaves
    // i for the next test.
    auto next = [&](std::string_view word) {
        if (i < words.size() && words[i] == word) {
            ++i;
            return true;
        }
        return false;
    };
    bool pass = false;
    if (next("pass")) pass = true;
    else if (!(next("block") && next("drop"))) return false;
    if (!(next("in") || next("out")) || !next("quick")) return false;
    if (next("proto") && !(next("tcp") || next("udp") || next("icmp"))) return false;
    for (std::string_view side : {"from", "to"}) {
        // The bound test must come before words[i++], as a line may end right after "from" or
        // "to".
        if (!next(side) || i >= words.size() || !isAddress(words[i++])) return false;
        if (next("port") && (i >= words.size() || !isPort(words[i++]))) return false;
    }
    if (next("keep") && (!pass || !next("state"))) return false;
    // Words left over refuse the line. "pass in quick from any to any" has seven words and ends
    // with i = 7.
    return i == words.size();
}

std::filesystem::path pfAnchorFileName(const std::string& anchor) {
    std::string name;
    // The replacement keeps each anchor a single file name: "a/b" becomes "anchors/a%2Fb.rules". A
    // slash left in would name a subfolder, and a leading one would make the path absolute and
    // drop "anchors".
    for (char c : anchor) name += c == '/' ? std::string("%2F") : std::string(1, c);
    return std::filesystem::path("anchors") / (name + ".rules");
}

std::vector<std::string> curlArguments(const std::vector<std::string>& callerArguments,
                                       const std::optional<std::filesystem::path>& trustFile) {
    // The first element is the program's own name, as execv expects. No shell reads the list, so
    // "*" reaches curl as it is.
    std::vector<std::string> arguments = {"/usr/bin/curl", "--noproxy", "*"};
    if (trustFile) {
        arguments.emplace_back("--cacert");
        arguments.push_back(trustFile->string());
    }
    arguments.insert(arguments.end(), callerArguments.begin(), callerArguments.end());
    return arguments;
}

}  // namespace corvane::tools
