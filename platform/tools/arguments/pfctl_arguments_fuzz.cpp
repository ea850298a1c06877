// pfctl's two readers of the helper's input: its command line (first byte
// even) and the lines of a ruleset it loads (odd). A command names an anchor
// whose rules file stays one file in the anchors folder; a rule line it
// accepts is one of the forms the helper writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const auto arguments = corvane::fuzzing::argumentsFrom(bytes);
        const auto command = parsePfctlArguments(arguments);
        if (!command) return 0;
        if (command->kind == PfctlCommand::Kind::killStates && (command->subnets.empty() || command->subnets.size() > 2))
            fail("A state drop of no or too many subnets.");
        const auto file = pfAnchorFileName(command->anchor);
        const std::string name = file.filename().string();
        if (file.parent_path() != "anchors" || name.find('/') != std::string::npos || name == "." || name == "..")
            fail("An anchor's rules file outside the anchors folder.");
        return 0;
    }
    std::size_t start = 0;
    for (int lines = 0; start <= bytes.size() && lines < 16; ++lines) {
        const auto end = std::min(bytes.find('\n', start), bytes.size());
        const std::string line(bytes.substr(start, end - start));
        start = end + 1;
        if (!isPfRuleLine(line)) continue;
        if (!(line.starts_with("pass ") || line.starts_with("block drop ")) || line.find("  ") != std::string::npos ||
            line.back() == ' ' || line.find(" quick ") == std::string::npos || line.find(" from ") == std::string::npos ||
            line.find(" to ") == std::string::npos || line.find_first_of("\t\r\n") != std::string::npos)
            fail("A rule line accepted that the helper's writer never writes.");
        if (line.ends_with(" keep state") && !line.starts_with("pass ")) fail("A blocking rule that keeps state.");
    }
    return 0;
}
