// corvane-agent's command line as its main reads it, the first byte choosing
// the program's name ("corvane-agent" even, "corvane-send" odd): the command
// its first argument names and the arguments after it, then run's and
// install's options from those. Started as corvane-send every argument is a
// file; an option read is one given; a refusal is text for standard error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/linux/agent.h"
#include "agents/linux/install.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::agent;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    std::vector<std::string> arguments{data[0] % 2 == 0 ? "/usr/local/bin/corvane-agent" : "/usr/local/bin/corvane-send"};
    for (auto& argument :
         corvane::fuzzing::argumentsFrom(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)))
        arguments.push_back(std::move(argument));
    const AgentCommand command = readAgentCommand(arguments);
    using Kind = AgentCommand::Kind;
    if (data[0] % 2 == 1) {
        if (command.kind != Kind::send || command.rest != std::vector<std::string>(arguments.begin() + 1, arguments.end()))
            fail("corvane-send that doesn't send every argument.");
        return 0;
    }
    if (arguments.size() < 2) {
        if (command.kind != Kind::usage) fail("No command read as one.");
        return 0;
    }
    if (command.word != arguments[1] || command.rest != std::vector<std::string>(arguments.begin() + 2, arguments.end()))
        fail("A command's word or arguments misread.");
    if (command.kind == Kind::run) {
        const auto options = readRunOptions(command.rest);
        if (const auto* refusal = std::get_if<std::string>(&options)) {
            if (refusal->empty() || refusal->back() != '\n') fail("A refusal that isn't whole lines.");
        } else if (std::get<bool>(options) && std::none_of(command.rest.begin(), command.rest.end(), [](const std::string& a) {
                       return a.find("verbose") != std::string::npos;
                   })) {
            fail("Verbose logging that wasn't asked for.");
        }
    }
    if (command.kind == Kind::install) {
        const auto options = readInstallOptions(command.rest);
        if (const auto* refusal = std::get_if<std::string>(&options)) {
            if (refusal->empty() || refusal->back() != '\n') fail("A refusal that isn't whole lines.");
        } else {
            const std::string& user = std::get<InstallOptions>(options).user;
            if (!user.empty() && std::none_of(command.rest.begin(), command.rest.end(), [&](const std::string& a) {
                    return a == user || a.ends_with("user=" + user);
                }))
                fail("A user that wasn't given.");
        }
    }
    return 0;
}
