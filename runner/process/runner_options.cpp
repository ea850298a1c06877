/*
 * Turns the argument list into RunnerOptions in one walk from left to right. An optional first
 * word picks the mode, options with a value move the walk on by two, and everything else by one.
 * What must be present is checked only after the walk, so a bad value is reported before a missing
 * option.
 */
#include "runner/process/runner_options.h"

#include "runner/process/runner_error.h"

namespace corvane::runner {

RunnerOptions RunnerOptions::parse(const std::vector<std::string>& arguments) {
    RunnerOptions options;
    std::size_t index = 0;
    if (!arguments.empty() && arguments[0] == "install") {
        options.mode = Mode::install;
        index = 1;
    } else if (!arguments.empty() && arguments[0] == "run") {
        index = 1;
    }

    bool haveVMID = false;
    // Checks only that an element follows, not what it looks like: "--bundle-path --recovery"
    // makes "--recovery" the path.
    auto valueAfter = [&](std::size_t at, const char* missing) -> const std::string& {
        if (at + 1 >= arguments.size()) throw RunnerError::usage(missing);
        return arguments[at + 1];
    };
    while (index < arguments.size()) {
        const std::string& argument = arguments[index];
        if (argument == "--vm-id") {
            const std::string& value = valueAfter(index, "Missing or invalid --vm-id.");
            const auto id = UUID::parse(value);
            if (!id) throw RunnerError::usage("Missing or invalid --vm-id.");
            options.vmID = *id;
            haveVMID = true;
            index += 2;
        } else if (argument == "--bundle-path") {
            options.bundlePath = valueAfter(index, "Missing --bundle-path value.");
            index += 2;
        } else if (argument == "--show-window") {
            // Any value but "0" shows the window, the empty one too.
            options.showWindow = valueAfter(index, "Missing --show-window value.") != "0";
            index += 2;
        } else if (argument == "--recovery") {
            options.recovery = true;
            index += 1;
        } else if (argument == "--ipsw") {
            options.ipswPath = valueAfter(index, "Missing --ipsw value.");
            index += 2;
        } else {
            // "--unattended" and stray words alike: one element at a time, so
            // a stray word never hides the option after it.
            index += 1;
        }
    }
    // Tested before the restore image, so an install lacking both gets kRunUsage.
    if (!haveVMID) throw RunnerError::usage(kRunUsage);
    if (options.mode == Mode::install && !options.ipswPath) throw RunnerError::usage(kInstallUsage);
    return options;
}

}  // namespace corvane::runner
