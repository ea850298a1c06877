// CorvaneService's command line as its entry reads it (the program's path
// first, then the input's arguments): the mode its first argument names and
// the arguments after it, and for "nvram-op" the child's storage file and
// operation. A mode is one of the words it knows or unknown, "serve" without
// one; an NVRAM operation takes exactly its arguments or is unknown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "service/core/service_command.h"
#include "service/dispatch/nvram_op.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::service;
    using corvane::fuzzing::fail;
    std::vector<std::string> arguments{"/Applications/Corvane.app/Contents/Helpers/CorvaneService"};
    for (auto& argument : corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size}))
        arguments.push_back(std::move(argument));
    const ServiceCommand command = parseServiceCommand(arguments);
    if (arguments.size() == 1) {
        if (command.mode != ServiceMode::serve || !command.rest.empty()) fail("No mode that isn't serve.");
        return 0;
    }
    if (command.word != arguments[1] || command.rest != std::vector<std::string>(arguments.begin() + 2, arguments.end()))
        fail("A mode's word or arguments misread.");
    const bool known = command.word == "serve" || command.word == "ping" || command.word == "status" ||
                       command.word == "install-agent" || command.word == "uninstall-agent" ||
                       command.word == "agent-status" || command.word == "self-test" || command.word == "nvram-op" ||
                       command.word == "help" || command.word == "--help" || command.word == "-h";
    if (known == (command.mode == ServiceMode::unknown)) fail("A mode read for a word it isn't.");
    if (command.mode != ServiceMode::nvramOp) return 0;
    const auto nvram = parseNVRAMOpArguments(command.rest);
    if (nvram.has_value() != (command.rest.size() >= 2)) fail("The NVRAM child's usage misread.");
    if (!nvram) return 0;
    using Operation = NVRAMOpCommand::Operation;
    if (nvram->storage != command.rest[0]) fail("Another storage file.");
    const std::string& operation = command.rest[1];
    const Operation expected = operation == "list"                                   ? Operation::list
                               : operation == "set" && command.rest.size() == 4    ? Operation::set
                               : operation == "remove" && command.rest.size() == 3 ? Operation::remove
                                                                                   : Operation::unknown;
    if (nvram->operation != expected) fail("An NVRAM operation misread.");
    if (expected == Operation::set && (nvram->name != command.rest[2] || nvram->value != command.rest[3]))
        fail("A variable set under another name or value.");
    if (expected == Operation::remove && nvram->name != command.rest[2]) fail("Another variable removed.");
    return 0;
}
