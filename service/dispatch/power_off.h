// Powering a VM off at once: the runner is asked to power off and, when it
// doesn't answer or refuses, its process is ended with SIGUSR1 and then
// SIGKILL. A runner that holds the bundle without a registry record is found
// through the bundle lock and ended the same way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol/payloads/runner_payloads.h"
#include "service/core/library_item.h"

namespace corvane::service {

inline constexpr double kPowerOffCommandSeconds = 10;
inline constexpr double kPowerOffSIGUSR1WaitSeconds = 5;
inline constexpr double kPowerOffSIGKILLWaitSeconds = 3;

struct PowerOffContext {
    LibraryScan scan;
    // Cancels a restart waiting for this VM (by id).
    std::function<void(const std::string& vmID)> cancelPendingRestart;
    // Whether a macOS install with a live worker holds the VM.
    std::function<bool(const std::string& vmID)> installInProgress;
    // Notes the runner as stopped (and no longer unresponsive) before it is
    // signalled, so that its end is not taken for a crash.
    std::function<void(const std::string& vmID)> markStopped;
    // Sends a signal (::kill when empty).
    std::function<void(pid_t pid, int signal)> signal;
    // Whether the process ended within the time (waitForProcessExit when empty).
    std::function<asio::awaitable<bool>(pid_t pid, double seconds)> waitForExit;
};

// powerOff for the VM the selector names. Answers "stopped" with the runner's
// record (and its reply when it answered ok true, with the state it names),
// "stopped" without a record after ending a recordless bundle holder, or the
// resting state when nothing runs. Throws the scan's and selector's errors,
// and ServiceError socket when the runner's process outlives SIGKILL.
asio::awaitable<LifecyclePayload> handlePowerOff(const PowerOffContext& context, std::string selector);

}  // namespace corvane::service
