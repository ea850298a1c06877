// The last guard of the runner's exit: once the runner has asked to end,
// the process ends within a few seconds even when something holds the main
// thread (a teardown that hangs, a window loop that refuses to quit). It
// logs why and exits with status 0, the status of an orderly end. The wait
// reads the dispatch clock and its end runs on the global queue, so the main
// thread holding on can't stop it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "platform/dispatch/clock.h"

namespace corvane::runner {

inline constexpr std::chrono::milliseconds kExitWatchdogDelay{5000};
inline constexpr const char* kExitWatchdogLine = "[Runner] Still running 5 s after terminate; exiting.";

class ExitWatchdog {
public:
    // `exit` ends the process with a status; it runs on the global queue.
    ExitWatchdog(std::chrono::milliseconds delay, std::function<void(int status)> exit);
    // Disarms (tests; the runner's process ends first).
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // Starts the countdown; a second call changes nothing. Any thread.
    void arm();

    // The one watchdog of the runner process, exiting with std::_Exit.
    static ExitWatchdog& process();

private:
    struct Shared;

    const std::chrono::milliseconds delay_;
    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    bool armed_ = false;
    dispatch::ScheduledWork work_;
};

}  // namespace corvane::runner
