// CorvaneVMRunner's command line as its start reads it: a refusal is the
// runner's usage error with its text; what is read names the VM given by
// "--vm-id", a macOS installation only with its restore image, and every
// path one of the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fuzzsupport/fuzz_support.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::runner;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    RunnerOptions options;
    try {
        options = RunnerOptions::parse(arguments);
    } catch (const RunnerError& error) {
        if (error.kind() != RunnerError::Kind::usage || error.localizedDescription().empty())
            fail("A refusal that isn't a usage error with its text.");
        return 0;
    }
    const auto given = [&](const std::string& text) {
        return std::find(arguments.begin(), arguments.end(), text) != arguments.end();
    };
    if (!given("--vm-id")) fail("A runner without its VM.");
    if (options.mode == RunnerOptions::Mode::install && (arguments[0] != "install" || !options.ipswPath))
        fail("An installation without its restore image.");
    if (options.ipswPath && !given(*options.ipswPath)) fail("A restore image that wasn't given.");
    if (options.bundlePath && !given(*options.bundlePath)) fail("A bundle that wasn't given.");
    if (options.recovery && !given("--recovery")) fail("Recovery that wasn't asked for.");
    if (!options.showWindow && !given("0")) fail("A hidden window that wasn't asked for.");
    return 0;
}
