// The runner's runtime log as the guest-agent parts use it: each line goes
// to the system log as public text (INFO at the info type, WARN and ERROR at
// the error type) and to the runner's per-VM log under the category
// "Runtime". Until the runner owns that log, a process installs the sink
// that appends its lines (the harness writes them to standard error).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::agent {

enum class LogLevel { info, warn, error };

std::string_view levelName(LogLevel level);  // "INFO", "WARN", "ERROR"

void logRuntime(LogLevel level, std::string_view message);

// The sink that receives every line (level, category, message); none drops
// them after the system log. Callable from any thread.
using RuntimeLogSink = std::function<void(LogLevel, std::string_view category, std::string_view message)>;
void setRuntimeLogSink(RuntimeLogSink sink);

}  // namespace corvane::agent
