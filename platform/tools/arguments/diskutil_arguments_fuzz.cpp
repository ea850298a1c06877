// diskutil's command line as its main reads it: a refusal exits 1 with whole
// lines; a command's paths, image, shadows and disk are arguments given, in
// the places the verb gives them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

// Both outcomes of the parse are checked against the argument list itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    const auto parsed = parseDiskutilArguments(arguments);
    if (const auto* failure = std::get_if<UsageFailure>(&parsed)) {
        // The emptiness test must come first, as back() needs a character.
        if (failure->status != 1 || failure->message.empty() || failure->message.back() != '\n')
            fail("A refusal without its status 1 and its lines.");
        return 0;
    }
    const auto& command = std::get<DiskutilCommand>(parsed);
    // Matches a whole argument exactly, at any position, so a path the parser trimmed or joined
    // would be caught.
    const auto given = [&](const std::string& text) {
        return std::find(arguments.begin(), arguments.end(), text) != arguments.end();
    };
    switch (command.kind) {
    case DiskutilCommand::Kind::createFrom:
        if (arguments.size() < 7 || !given("ASIF") || !given(command.source) || !given(command.destination))
            fail("A conversion of paths that weren't given.");
        break;
    case DiskutilCommand::Kind::attach:
        if (!given(command.image) || command.image.starts_with("-")) fail("An image that is an option.");
        for (const auto& shadow : command.shadows)
            if (!given(shadow)) fail("A shadow that wasn't given.");
        // Checked in one direction only: the flag must have been given if the command is
        // read-only.
        if (command.readOnly && !given("--readOnly")) fail("A read-only attach that wasn't asked for.");
        break;
    case DiskutilCommand::Kind::eject:
        // The count alone tells whether force is expected: three arguments require it, two forbid
        // it. Calling back() relies on an empty list having been refused above.
        if (arguments.back() != command.disk || command.force != (arguments.size() == 3))
            fail("An eject of another disk.");
        break;
    }
    return 0;
}
