// The runner's log: one line per event, tagged with a category, written to
// the system log and, in tests, to a sink that captures the lines.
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

// Writes one line. Callable from any thread.
void runtimeLog(LogLevel level, std::string_view category, std::string_view text);

// Replaces where lines go (tests); an empty function goes back to the
// system log alone.
void setRuntimeLogSink(std::function<void(const LogLine&)> sink);

}  // namespace corvane::runtime
