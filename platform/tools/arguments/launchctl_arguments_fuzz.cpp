// launchctl's command line as its main reads it, for uid 501: a refusal
// exits 64 with one line; otherwise the label is what follows "gui/501/" in
// one argument, never empty, and the verb one of the three.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    const auto parsed = parseLaunchctlArguments(arguments, 501);
    if (const auto* failure = std::get_if<UsageFailure>(&parsed)) {
        if (failure->status != 64 || failure->message.empty() || failure->message.back() != '\n')
            fail("A refusal without its status 64 and its line.");
        return 0;
    }
    const auto& command = std::get<LaunchctlCommand>(parsed);
    if (command.label.empty() ||
        std::find(arguments.begin() + 1, arguments.end(), "gui/501/" + command.label) == arguments.end())
        fail("A label that isn't the caller's target.");
    const char* verbs[] = {"print", "kickstart", "bootout"};
    if (arguments[0] != verbs[static_cast<int>(command.kind)]) fail("A verb that wasn't given.");
    if (command.kill != (std::find(arguments.begin() + 1, arguments.end(), "-k") != arguments.end()))
        fail("-k read wrongly.");
    return 0;
}
