#include "runner/process/exit_watchdog.h"

#include <cstdio>
#include <cstdlib>

#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

// What the scheduled end needs, kept apart from the watchdog so that work
// already running on the pool never reaches a watchdog that is gone.
struct ExitWatchdog::Shared {
    std::function<void(int)> exit;
};

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds delay, std::function<void(int)> exit)
    : delay_(delay), shared_(std::make_shared<Shared>(Shared{std::move(exit)})) {}

ExitWatchdog::~ExitWatchdog() {
    const std::lock_guard guard(lock_);
    work_.cancel();
}

void ExitWatchdog::arm() {
    const std::lock_guard guard(lock_);
    if (armed_) return;
    armed_ = true;
    work_ = dispatch::asyncAfter(dispatch::Queue::global(), delay_, [shared = shared_] {
        runtime::runtimeLog(runtime::LogLevel::warn, "Runtime", kExitWatchdogLine);
        shared->exit(0);
    });
}

ExitWatchdog& ExitWatchdog::process() {
    // Never destroyed: the process ends through std::_Exit.
    static ExitWatchdog* watchdog = new ExitWatchdog(kExitWatchdogDelay, [](int status) {
        std::fflush(stderr);
        std::_Exit(status);
    });
    return *watchdog;
}

}  // namespace corvane::runner
