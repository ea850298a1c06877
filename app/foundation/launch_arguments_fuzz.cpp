// Corvane's command line as its main reads it: the bundles to open are the
// arguments ending in ".corvane" or ".corvane/", in order, and the launch is
// a login item's exactly when "--login-item" is among them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "app/foundation/service_launcher.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using corvane::fuzzing::fail;
    const auto arguments = corvane::fuzzing::argumentsFrom({reinterpret_cast<const char*>(data), size});
    const auto launch = app::readLaunchArguments(arguments);
    if (launch.loginItem != (std::find(arguments.begin(), arguments.end(), "--login-item") != arguments.end()))
        fail("The login-item launch read wrongly.");
    auto next = arguments.begin();
    for (const auto& bundle : launch.bundles) {
        if (!bundle.ends_with(".corvane") && !bundle.ends_with(".corvane/")) fail("A bundle that isn't one.");
        next = std::find(next, arguments.end(), bundle);
        if (next == arguments.end()) fail("A bundle that wasn't given, or out of order.");
        ++next;
    }
    const auto count = std::count_if(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument.ends_with(".corvane") || argument.ends_with(".corvane/");
    });
    if (static_cast<std::size_t>(count) != launch.bundles.size()) fail("A bundle left out.");
    return 0;
}
