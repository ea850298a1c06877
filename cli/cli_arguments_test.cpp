// The tool's command line as its main reads it: what each command takes, and
// the problems that are the command line's (status 2 with the usage).
#include <gtest/gtest.h>

#include <variant>

#include "cli/cli_arguments.h"

namespace corvane::cli {
namespace {

// Parses a line that should be accepted. ADD_FAILURE is used because the ASSERT macros return
// without a value, which a function with a result can't do; after a refusal the test goes on with
// an empty Invocation.
Invocation read(const std::vector<std::string>& arguments) {
    auto parsed = parseCommandLine(arguments);
    if (auto* problem = std::get_if<UsageProblem>(&parsed)) {
        ADD_FAILURE() << "refused: " << problem->message;
        return {};
    }
    return std::get<Invocation>(parsed);
}

// The counterpart of read: it passes on the problem and records a failure if the line was
// accepted, returning a problem with both texts empty.
UsageProblem refused(const std::vector<std::string>& arguments) {
    auto parsed = parseCommandLine(arguments);
    if (auto* problem = std::get_if<UsageProblem>(&parsed)) return *problem;
    ADD_FAILURE() << "read as a command";
    return {};
}

TEST(CLIArguments, CommandsTakeTheirOperandsAndFlags) {
    const auto start = read({"start", "dev", "--window"});
    EXPECT_EQ(start.command, "start");
    EXPECT_EQ(start.operands, std::vector<std::string>{"dev"});
    EXPECT_TRUE(start.has("window"));
    EXPECT_FALSE(start.has("discard-state"));

    // Mixes the two spellings, `--image=debian-12` and `--cpus 4`, which must end up alike in
    // flags. value() gives an optional, and an absent flag equals no text, so these comparisons
    // also prove the flag is there.
    const auto create = read({"create", "web", "--image=debian-12", "--cpus", "4", "--memory", "4G", "--disk=64"});
    EXPECT_EQ(create.operands, std::vector<std::string>{"web"});
    EXPECT_EQ(create.value("image"), "debian-12");
    EXPECT_EQ(create.value("cpus"), "4");
    EXPECT_EQ(create.value("memory"), "4G");
    EXPECT_EQ(create.value("disk"), "64");

    // After "--" the words are the remote command's, flags included.
    const auto shell = read({"shell", "dev", "--", "ls", "--help", "-la"});
    EXPECT_EQ(shell.operands, std::vector<std::string>{"dev"});
    EXPECT_EQ(shell.remainder, (std::vector<std::string>{"ls", "--help", "-la"}));

    // Elsewhere "--" ends the options: a VM named like a flag.
    EXPECT_EQ(read({"stop", "--", "--odd"}).operands, std::vector<std::string>{"--odd"});
    EXPECT_EQ(read({"_proxy", "9F1C2B7A-0000-4000-8000-000000000001", "22"}).operands.size(), 2u);
    // `logs` is accepted with no operand here but refused bare in the table of wrong lines. Its
    // minimum in the command table therefore has to be 0, and the choice between a VM and
    // --service is a rule beyond the operand counts.
    EXPECT_EQ(read({"logs", "--service"}).operands.size(), 0u);
    // The colon marks which side is the VM. It stays in the operand as typed, so whoever uses the
    // operand has to take it off.
    EXPECT_EQ(read({"cp", "notes.txt", "dev:"}).operands[1], "dev:");
    EXPECT_EQ(read({"service", "restart"}).operands[0], "restart");
    EXPECT_EQ(read({"flatten", "9f1c2b7a"}).operands, std::vector<std::string>{"9f1c2b7a"});
}

TEST(CLIArguments, HelpAndVersion) {
    EXPECT_EQ(read({"--help"}).kind, Invocation::Kind::help);
    EXPECT_EQ(read({"help", "create"}).command, "create");
    // Help wins over the command's own demands: `create` without a name or an image would
    // otherwise be a problem, as `stop` without a VM would be below.
    const auto commandHelpAsked = read({"create", "--help"});
    EXPECT_EQ(commandHelpAsked.kind, Invocation::Kind::help);
    EXPECT_EQ(commandHelpAsked.command, "create");
    EXPECT_EQ(read({"stop", "-h"}).kind, Invocation::Kind::help);
    EXPECT_EQ(read({"--version"}).kind, Invocation::Kind::version);
    // Every listed command has its help, naming its options.
    for (const auto& command : commandTable()) {
        const std::string help = commandHelp(command);
        // rfind with position 0 can match only at the very start, so this checks a prefix: the
        // help has to open with the usage line.
        EXPECT_EQ(help.rfind("Usage: corvane " + std::string(command.name), 0), 0u) << help;
        for (const auto& flag : command.flags) EXPECT_NE(help.find("--" + std::string(flag.name)), std::string::npos);
        if (!command.hidden) {
            // The spaces around the name make it match as a word at the start of its row: "  start
            // " isn't found in "  restart ", as a bare "start" would be.
            EXPECT_NE(programUsage().find("  " + std::string(command.name) + " "), std::string::npos);
        }
    }
    EXPECT_EQ(programUsage().find("_proxy"), std::string::npos) << "ssh's proxy stays out of the list";
}

// A table of command lines that aren't commands: each a sentence, with the
// command whose usage follows (or the program's).
TEST(CLIArguments, WrongCommandLinesAreUsageProblems) {
    // Each row holds the arguments, the exact command whose usage should follow, and a fragment of
    // the sentence, so the rest of the wording may change without touching the row. The command is
    // empty where none was recognised, as for `frobnicate` or `help frob`, and for `--version x`.
    // Both `--image` at the end and `--image=` must count as a missing value, and a name of one
    // space as no name.
    const struct {
        std::vector<std::string> arguments;
        std::string command;
        std::string says;
    } cases[] = {
        {{}, "", "Name a command."},
        {{"frobnicate"}, "", "There is no command \"frobnicate\""},
        {{"--frob"}, "", "no option \"--frob\""},
        {{"list", "--yes"}, "list", "corvane list has no option \"--yes\"."},
        {{"list", "-x"}, "list", "no option \"-x\""},
        {{"list", "extra"}, "list", "takes no operand"},
        {{"stop"}, "stop", "Name the VM"},
        {{"stop", "a", "b"}, "stop", "and no more"},
        {{"start", "dev", "--window=yes"}, "start", "--window takes no value."},
        {{"create", "web"}, "create", "either --image or --iso"},
        {{"create", "web", "--image", "a", "--iso", "b"}, "create", "either --image or --iso"},
        {{"create", "web", "--image"}, "create", "--image needs a value."},
        {{"create", "web", "--image="}, "create", "--image needs a value."},
        {{"create", "web", "--image", "a", "--cpus", "0"}, "create", "--cpus needs a count"},
        {{"create", "web", "--image", "a", "--cpus", "four"}, "create", "--cpus needs a count"},
        {{"create", "web", "--iso", "a.iso", "--user", "me"}, "create", "--user sets up a cloud image's account"},
        {{"create", "web", "--image", "a", "--image", "b"}, "create", "--image is given twice."},
        {{"create", " ", "--image", "a"}, "create", "Name the new VM."},
        {{"service", "reload"}, "service", "status, start, stop or restart"},
        {{"completion", "tcsh"}, "completion", "bash, zsh or fish"},
        {{"logs"}, "logs", "Name a VM, or give --service"},
        {{"logs", "dev", "--service"}, "logs", "Name a VM, or give --service"},
        {{"cp", "a.txt", "dev"}, "cp", "<vm>:"},
        {{"cp", "a.txt", ":x"}, "cp", "<vm>:"},
        {{"cp", "a.txt", "dev:/tmp"}, "cp", "without a folder"},
        {{"shell", "dev", "--"}, "shell", "Name the command to run after --."},
        {{"_proxy", "id", "0"}, "_proxy", "from 1 to 65535"},
        {{"_proxy", "id"}, "_proxy", "needs"},
        {{"help", "frob"}, "", "There is no command \"frob\""},
        {{"--version", "x"}, "", "takes nothing after it."},
    };
    // The message is streamed into each check because the rows have no names: it is what tells
    // which row failed.
    for (const auto& c : cases) {
        const auto problem = refused(c.arguments);
        EXPECT_EQ(problem.command, c.command) << problem.message;
        EXPECT_NE(problem.message.find(c.says), std::string::npos) << problem.message;
        EXPECT_EQ(problem.message.back(), '.') << problem.message;
    }
}

// A hostile command line's control characters never reach the terminal in
// the problem's text.
TEST(CLIArguments, ProblemsShowNoControlCharacters) {
    // The argument is the terminal sequence that sets a window's title, from ESC to BEL. It stands
    // where a command's name goes, and an unknown name is quoted back in the problem, so the raw
    // bytes would reach the terminal if they weren't replaced or dropped.
    const auto problem = refused({"\x1b]0;owned\x07"});
    EXPECT_EQ(problem.message.find('\x1b'), std::string::npos);
    EXPECT_EQ(problem.message.find('\x07'), std::string::npos);
}

TEST(CLIArguments, CountsAreDecimalDigitsInRange) {
    EXPECT_EQ(parseCount("22", 65535), 22);
    // The upper limit itself is accepted; 65536 below is the first number past it.
    EXPECT_EQ(parseCount("65535", 65535), 65535);
    // Several of these would pass a plain strtoll: it skips the space in " 1", takes the sign in
    // "+1" and reads "1e3" as 1 up to the letter. The twenty nines exceed long long, whose largest
    // value has 19 digits, so overflow must give no number rather than a wrapped or clamped one.
    for (const char* bad : {"", "0", "65536", "+1", "1e3", " 1", "0x10", "99999999999999999999"})
        EXPECT_FALSE(parseCount(bad, 65535)) << bad;
}

TEST(CLIArguments, CompletionScriptsNameEveryCommandAndBothPrograms) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
        const auto script = completionScript(shell);
        // ASSERT rather than EXPECT, since the lines below dereference the optional; a missing
        // script ends the whole test, leaving later shells untried.
        ASSERT_TRUE(script) << shell;
        EXPECT_NE(script->find("tarn"), std::string::npos) << shell;
        for (const auto& command : commandTable()) {
            if (command.hidden) {
                // The search covers the whole script, so a hidden command's name may not appear
                // even in a helper function's name or a comment of the script.
                EXPECT_EQ(script->find(std::string(command.name)), std::string::npos) << shell;
                continue;
            }
            EXPECT_NE(script->find(std::string(command.name)), std::string::npos) << shell << " " << command.name;
        }
    }
    EXPECT_FALSE(completionScript("tcsh"));
}

}  // namespace
}  // namespace corvane::cli
