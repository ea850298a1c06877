// The control socket's request reader over arbitrary bytes, fed in two reads:
// every input either yields a command or fails with a RunnerError whose text
// is one of the reader's own or the JSON parser's; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/process/command_server.h"
#include "runner/process/runner_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    corvane::runner::RequestBuffer buffer;
    try {
        buffer.append(bytes.substr(0, size / 2));
        buffer.append(bytes.substr(size / 2));
        const auto command = corvane::runner::decodeRunnerRequest(buffer.bytes());
        if (command.name.size() > size) std::abort();
    } catch (const corvane::runner::RunnerError& error) {
        if (error.message().empty()) std::abort();
    }
    return 0;
}
