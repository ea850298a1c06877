#include "runner/process/exit_watchdog.h"

#include <cstdio>
#include <cstdlib>

#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds delay, std::function<void(int)> exit)
    : delay_(delay), exit_(std::move(exit)) {}

ExitWatchdog::~ExitWatchdog() {
    {
        const std::lock_guard guard(lock_);
        disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ExitWatchdog::arm() {
    const std::lock_guard guard(lock_);
    if (armed_ || disarmed_) return;
    armed_ = true;
    thread_ = std::thread([this] { countDown(); });
}

void ExitWatchdog::countDown() {
    std::unique_lock guard(lock_);
    if (wake_.wait_for(guard, delay_, [this] { return disarmed_; })) return;
    guard.unlock();
    runtime::runtimeLog(runtime::LogLevel::warn, "Runtime", kExitWatchdogLine);
    exit_(0);
}

ExitWatchdog& ExitWatchdog::process() {
    // Never destroyed: the process ends through std::_Exit, and a static
    // destructor must not join a thread that is about to end the process.
    static ExitWatchdog* watchdog = new ExitWatchdog(kExitWatchdogDelay, [](int status) {
        std::fflush(stderr);
        std::_Exit(status);
    });
    return *watchdog;
}

}  // namespace corvane::runner
