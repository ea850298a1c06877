// CorvaneAdminHelper's command line as its entry reads it (the program's path
// first): the first argument alone picks the version, the boot-time reapply
// or the status report, and anything else starts the daemon.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adminhelper/helper_listener.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::adminhelper;
    using corvane::fuzzing::fail;
    std::vector<std::string> arguments{"/Library/PrivilegedHelperTools/com.halvorn.corvane.adminhelper"};
    for (auto& argument : corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size}))
        arguments.push_back(std::move(argument));
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const HelperCommand command = readHelperCommand(static_cast<int>(arguments.size()), argv.data());
    // What main sees of an argument ends at its first NUL.
    const std::string first = arguments.size() > 1 ? std::string(argv[1]) : "";
    const HelperCommand expected = first == "--version"  ? HelperCommand::version
                                   : first == "--reapply" ? HelperCommand::reapply
                                   : first == "--status"  ? HelperCommand::status
                                                          : HelperCommand::serve;
    if (command != expected) fail("The helper's first argument misread.");
    return 0;
}
