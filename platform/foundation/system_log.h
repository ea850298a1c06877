// The system log: lines that are not part of any program's own log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::platform {

enum class LogLevel { debug, info, notice, warning, error, fault };

// Sends one entry to the system log under a subsystem ("com.halvorn.Corvane")
// and category ("Store"). On Linux it goes to syslog, and to standard error
// when CORVANE_SYSTEM_ROOT marks a test run.
void systemLog(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message);

// Whether systemLog writes to standard error (a run under a system root)
// rather than to syslog or the test hook's handler. A program whose standard
// error is its own log writes its lines there once, not through both.
bool systemLogIsStandardError();

struct SystemLogEntry {
    std::string subsystem, category;
    LogLevel level;
    std::string message;
};

// Test hook: while set, entries go to the handler instead of the log.
void setSystemLogHandler(std::function<void(const SystemLogEntry&)> handler);

}  // namespace corvane::platform
