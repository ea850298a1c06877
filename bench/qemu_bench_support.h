// What the benchmarks that set the QEMU engine beside a bare qemu share: the
// clock arithmetic, an engine operation run to its end on the main loop, the
// test guest as every machine's guest, a boot, saves and restores of one
// machine timed as the bare scripts time theirs, and a bare script's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/vz/machine.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
// The middle value; the mean of the middle two for an even count; 0 for none.
double median(std::vector<double> values);
// Without trailing line feeds and spaces.
std::string trimmed(std::string text);
// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
double cpuSeconds(int who);

// Runs one asynchronous engine operation on the main loop to its end (120 s
// at the most); false, with the failure on standard error, when it failed
// or didn't end.
bool run(const std::function<void(vz::Completion)>& operation);

// A sparse copy: only the blocks that hold something are written.
bool sparseCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// Every machine made from now on boots the test guest in `guest` from its
// kernel; `useOwnDisks` makes them boot through the firmware from their
// disks instead.
void useTestGuest(const std::filesystem::path& guest);
void useOwnDisks();

struct BootSaveRestore {
    // Seconds from start to the guest's ready line (0 when it never got
    // ready), and the medians of `repeats` saves of the paused machine to a
    // file and of as many restores from it, each in a machine of its own.
    double boot = 0, save = 0, restore = 0;
    // When the start was asked for (what `boot` is measured from).
    Clock::time_point began{};
};
BootSaveRestore bootSaveRestore(const vz::VirtualMachineConfiguration& settings, const std::filesystem::path& state,
                                int repeats);

// The standard output of a program run to its end (looked up in PATH; its
// standard error is ours), empty when it couldn't be run.
std::string toolOutput(const std::vector<std::string>& arguments);

}  // namespace corvane::bench
