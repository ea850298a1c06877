// What the intake needs to know about each kind of request before it runs:
// whether it counts as work for the shutdown drain and is still taken while
// the service drains, whether its successes are worth a log line, and which
// VM it concerns with what it tells requests that wait for that VM.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/requests/corvane_request.h"
#include "service/core/keyed_async_lock.h"

namespace corvane::service {

enum class IntakeClass {
    shutdown,  // answered at once, never counted
    query,     // queries and light requests: not work, taken while draining
    power,     // power and window requests: work, taken while draining
    change,    // changes: work, refused while draining
};

IntakeClass intakeClass(RequestKind kind);
bool countsAsWork(RequestKind kind);
bool acceptedWhileDraining(RequestKind kind);

// Kinds that poll often: their quick successes are not logged.
bool isQuietRequestKind(std::string_view caseName);

// The text that names the VM the request concerns (selector, vmID or, for
// the copies of a VM, sourceID), or none for requests that take no VM lock.
std::optional<std::string> vmLockKey(const CorvaneRequest& request);

// What a request holding its VM's lock tells those who wait for it.
KeyedAsyncLock::Holder lockActivity(const CorvaneRequest& request);

// How long a request waits for its VM's lock: 25 s, or from a finite
// positive envelope timeout half of it (start, resume, restart) or 5 s less
// (everything else), never under 1 s.
double lockWaitSeconds(RequestKind kind, std::optional<double> envelopeTimeout);

}  // namespace corvane::service
