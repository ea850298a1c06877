// Where the provisioning parts log: the runner's "Runtime" channel of the
// system log (subsystem "com.halvorn.Corvane"). The runner's process sends
// that channel on to its per-VM log; tests capture it with
// platform::setSystemLogHandler.
#pragma once

#include <functional>
#include <string_view>

#include "platform/foundation/system_log.h"

namespace corvane::provisioning {

inline constexpr std::string_view kLogSubsystem = "com.halvorn.Corvane";
inline constexpr std::string_view kRuntimeCategory = "Runtime";

// An INFO line of the control plane (padding warnings and the like): the
// writer the program set (the runner: its own log and the application's
// "CorvaneGUI.log" tagged "[ControlPlane]"); the system log's "Runtime"
// channel while none is set.
void controlPlaneLog(std::string_view message);
// The program sets it once, before it logs; an empty writer goes back to
// the system log alone.
void setControlPlaneLogWriter(std::function<void(std::string_view message)> writer);
// A WARN line of the "Runtime" channel (the system log's error level).
void runtimeWarning(std::string_view message);

}  // namespace corvane::provisioning
