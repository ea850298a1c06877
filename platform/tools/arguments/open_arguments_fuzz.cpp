// open's command line as its main reads it: the target is one argument that
// isn't an option, and the program's arguments are the input's own tail,
// after the target and an optional "--args".
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    const auto options = parseOpenArguments(arguments);
    if (!options) return 0;
    if (options->target.empty() || options->target[0] == '-') fail("A target that is an option.");
    if (options->arguments.size() >= arguments.size()) fail("More program arguments than were given.");
    if (!std::equal(options->arguments.rbegin(), options->arguments.rend(), arguments.rbegin()))
        fail("Program arguments that aren't the command line's tail.");
    const std::size_t before = arguments.size() - options->arguments.size();
    if (arguments[before - 1] != options->target &&
        !(arguments[before - 1] == "--args" && before >= 2 && arguments[before - 2] == options->target))
        fail("Program arguments that don't follow the target.");
    return 0;
}
