// corvane's command line as its main reads it: every byte string split at
// NUL bytes into arguments is either one invocation whose parts the command
// table allows or one usage problem that is a sentence without control
// characters; never a crash, never both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_arguments.h"
#include "platform/fuzzsupport/fuzz_support.h"

// Each input is parsed once and checked down one of two paths: a problem for its text and command,
// an invocation against the table entry findCommand gives. Both early returns are passes, so only
// command invocations reach the operand and flag checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::cli;
    using corvane::fuzzing::fail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto arguments = corvane::fuzzing::argumentsFrom(bytes, 12);
    const auto parsed = parseCommandLine(arguments);
    if (const auto* problem = std::get_if<UsageProblem>(&parsed)) {
        if (problem->message.empty() || problem->message.back() != '.') fail("A usage problem that isn't a sentence.");
        // The cast matters for UTF-8 text: where char is signed, the byte 0xE2 is -30 and would
        // count as below 0x20; cast, it is 226.
        for (char c : problem->message)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("A control character in a usage problem.");
        if (!problem->command.empty() && !findCommand(problem->command)) fail("A problem naming no command.");
        return 0;
    }
    const auto& invocation = std::get<Invocation>(parsed);
    if (invocation.kind != Invocation::Kind::command) {
        if (!invocation.command.empty() && !findCommand(invocation.command)) fail("Help for no command.");
        return 0;
    }
    const CommandSpec* command = findCommand(invocation.command);
    // fail has to end the run here, since the lines below dereference command.
    if (!command) fail("An invocation of no command.");
    if (invocation.operands.size() < command->minimumOperands || invocation.operands.size() > command->maximumOperands)
        fail("Operands the command doesn't take.");
    if (!invocation.remainder.empty() && !command->takesRemainder) fail("A remote command for a command without one.");
    for (const auto& [name, value] : invocation.flags) {
        bool known = false;
        for (const auto& flag : command->flags)
            if (flag.name == name) {
                known = true;
                // A switch has an empty placeholder and must hold an empty text; a flag with a
                // placeholder must hold some. So `--image=` read as an empty image would fail
                // here: false against true.
                if (flag.value.empty() != value.empty()) fail("A flag's value doesn't match its kind.");
            }
        if (!known) fail("A flag the command doesn't have.");
    }
    // Indexing the second operand relies on the count check above and on the table asking at least
    // two of _proxy.
    if (invocation.command == "_proxy" && !parseCount(invocation.operands[1], 65535)) fail("A proxy port out of range.");
    return 0;
}
