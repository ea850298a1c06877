// pgrep's command line as its main reads it: a refusal exits 2 with one line;
// otherwise the pattern is one argument the flags came before, and the flags
// are those given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    const auto parsed = parsePgrepArguments(arguments);
    if (const auto* failure = std::get_if<UsageFailure>(&parsed)) {
        // The line may hold the refused flag, whatever byte it is.
        if (failure->status != 2 || failure->message.back() != '\n' ||
            !failure->message.starts_with(failure->message.starts_with("Usage") ? "Usage: pgrep" : "pgrep: "))
            fail("A refusal that isn't pgrep's line with status 2.");
        return 0;
    }
    const auto& options = std::get<PgrepOptions>(parsed);
    const auto at = std::find(arguments.begin(), arguments.end(), options.pattern);
    if (options.pattern.empty() || at == arguments.end()) fail("A pattern that isn't one of the arguments.");
    bool full = false, list = false;
    for (auto flag = arguments.begin(); flag != at; ++flag) {
        // An empty argument before the pattern counts for nothing.
        if (flag->empty()) continue;
        if (flag->size() < 2 || (*flag)[0] != '-') fail("A pattern after a second argument that isn't a flag.");
        full = full || flag->find('f') != std::string_view::npos;
        list = list || flag->find('l') != std::string_view::npos;
    }
    if (full != options.full || list != options.list) fail("Flags that weren't given.");
    return 0;
}
