#pragma once

// What the control handlers (control_handlers.cpp) take from the per-server
// state (control_states.cpp): the seams of a start, a power off and a
// forward to a runner made the way every handler makes them.

#include "service/core/library_scan.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/power_off.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/vm_start.h"

namespace corvane::service::control {

// The library scan of the server's seams.
LibraryScan scanOf(ControlServer& server);
RunnerForwardingContext forwardingOf(ControlServer& server, ControlState& state);
// Without the firewall refresh of a request's start (requestStartSeams).
VMStartSeams startSeamsOf(ControlServer& server, ControlState& state);
PowerOffContext powerOffContextOf(ControlServer& server, ControlState& state);

}  // namespace corvane::service::control
