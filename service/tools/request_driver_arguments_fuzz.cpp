// corvane-request's command line as its main reads it, and the request a
// send names decoded as the driver decodes it before it connects: seconds
// are finite and not negative, a request is the one argument left and no
// option; what doesn't decode is refused, never a crash. First byte 0 mod 4:
// the command line's bytes as they come; otherwise a request drawn from them
// after "--timeout 5" (no run pays for a request that doesn't parse).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "service/tools/request_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::service;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<std::string> keys = {"ping", "status", "createVM", "takeSnapshot", "startVM", "configData",
                                                  "mode", "name", "notes", "operationID", "selector", "vmID"};
    static const std::vector<std::string> texts = {"diskAndMemory", "dev", "AAAAAAAA-1111-2222-3333-444444444444"};
    const auto arguments =
        data[0] % 4 == 0 ? corvane::fuzzing::argumentsFrom(rest, 8)
                         : std::vector<std::string>{"--timeout", "5", corvane::fuzzing::jsonDocumentFrom(rest, keys, texts)};
    const auto parsed = parseRequestDriverArguments(arguments);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        if (problem->empty() || problem->back() != '.') fail("A usage problem that isn't a sentence.");
        return 0;
    }
    const auto& command = std::get<RequestDriverCommand>(parsed);
    if (command.kind == RequestDriverCommand::Kind::watch) {
        if (!std::isfinite(command.seconds) || command.seconds < 0) fail("A watch of no number of seconds.");
        return 0;
    }
    if (command.timeout && (!std::isfinite(*command.timeout) || *command.timeout < 0)) fail("A timeout of no seconds.");
    if (command.request.starts_with("--") || arguments.empty() || arguments.back() != command.request)
        fail("A request that isn't the last argument.");
    try {
        (void)readDriverRequest(command.request);
    } catch (const std::exception&) {
    }
    return 0;
}
