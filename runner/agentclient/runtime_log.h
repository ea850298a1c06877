// The runner's levelled log, one facility for the whole process: the VM
// runtime, the controller and the guest-agent parts below them all write
// through it. A line has a level, a category ("Runtime", "Resume",
// "Suspend", "ConfigBuilder", "Store") and a message. Without a sink it goes
// to the system log (subsystem "com.halvorn.Corvane", the category as log
// category, the message as public text; INFO at the info type, NOTICE at the
// default type, WARN and ERROR at the error type). The runner's entry point
// installs the sink that writes both the system log and the runner's own
// log, "<time> [LEVEL] [category] message" on standard error; tests install
// one that captures the lines.
//
// It lives with the guest-agent parts because they sit below the runtime:
// the runtime's header re-exports it, so both halves share one sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::runtime {

enum class LogLevel { info, notice, warn, error };

// "INFO", "NOTICE", "WARN" or "ERROR".
std::string_view logLevelName(LogLevel level);

struct LogLine {
    LogLevel level;
    std::string category;
    std::string text;
};

// Writes one line. Callable from any thread; never fails.
void runtimeLog(LogLevel level, std::string_view category, std::string_view text);

// Replaces where lines go; an empty function goes back to the system log
// alone. Callable from any thread.
void setRuntimeLogSink(std::function<void(const LogLine&)> sink);

}  // namespace corvane::runtime

namespace corvane::agent {

using runtime::LogLevel;

// A line of the guest-agent parts, which all log under "Runtime"; their
// messages carry their own tag ("[GuestAgent] ", "[PortForward] ", ...).
void logRuntime(LogLevel level, std::string_view message);

}  // namespace corvane::agent
