/*
 * Routes each log line to one process-wide destination: the installed sink if there is one,
 * otherwise the system log. Writers and sink replacement share one mutex, which is not recursive,
 * so a sink must neither log through here nor replace itself while it runs.
 */
#include "runner/agentclient/runtime_log.h"

#include <mutex>

#include "platform/foundation/system_log.h"

namespace corvane::runtime {

namespace {

std::mutex& sinkMutex()
{
    // Built on first use, so a line logged during another file's static initialisation still finds
    // a constructed mutex.
    static std::mutex mutex;
    return mutex;
}

std::function<void(const LogLine&)>& sink()
{
    static std::function<void(const LogLine&)> function;
    return function;
}

platform::LogLevel systemLevel(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return platform::LogLevel::info;
    case LogLevel::notice: return platform::LogLevel::notice;
    case LogLevel::warn: return platform::LogLevel::error;
    case LogLevel::error: return platform::LogLevel::error;
    }
    return platform::LogLevel::info;
}

}  // namespace

std::string_view logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::notice: return "NOTICE";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

void runtimeLog(LogLevel level, std::string_view category, std::string_view text)
{
    {
        // Held while the sink runs, so that lines of several threads reach it
        // one at a time and a sink being replaced is never called after.
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(LogLine{level, std::string(category), std::string(text)});
            return;
        }
    }
    // Reached only with no sink installed, and after the lock is released, so these writes may
    // overlap between threads.
    platform::systemLog("com.halvorn.Corvane", category, systemLevel(level), text);
}

void setRuntimeLogSink(std::function<void(const LogLine&)> function)
{
    // Waits for a sink call in progress; once this returns, the old sink gets no more lines.
    std::lock_guard lock(sinkMutex());
    sink() = std::move(function);
}

}  // namespace corvane::runtime

namespace corvane::agent {

void logRuntime(LogLevel level, std::string_view message) { runtime::runtimeLog(level, "Runtime", message); }

}  // namespace corvane::agent
