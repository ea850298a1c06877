// hdiutil's command line after its verb, as makehybrid reads it: an unknown
// option, a missing value, source or output is refused with one sentence;
// what is read names one source and one output, both arguments given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/hdiutil/make_hybrid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    MakeHybridOptions options;
    try {
        options = parseMakeHybridArguments(arguments);
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        if (text.empty() || text.back() != '.') fail("A refusal that isn't one sentence.");
        return 0;
    }
    const auto given = [&](const std::string& text) {
        return std::find(arguments.begin(), arguments.end(), text) != arguments.end();
    };
    if (options.source.empty() || options.output.empty() || !given(options.source) || !given(options.output))
        fail("A source or output that wasn't given.");
    if (options.source[0] == '-') fail("A source that is an option.");
    for (const auto* list : {&options.hideHFS, &options.hideISO, &options.hideJoliet})
        for (const auto& entry : *list)
            if (!given(entry)) fail("A hidden entry that wasn't given.");
    if ((options.iso && !given("-iso")) || (options.hfs && !given("-hfs"))) fail("A view that wasn't asked for.");
    return 0;
}
