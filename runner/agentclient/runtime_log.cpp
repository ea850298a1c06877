#include "runner/agentclient/runtime_log.h"

#include <mutex>

#include "platform/foundation/system_log.h"

namespace corvane::agent {

namespace {
std::mutex gSinkMutex;
RuntimeLogSink gSink;
}  // namespace

std::string_view levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

void logRuntime(LogLevel level, std::string_view message)
{
    platform::systemLog("com.halvorn.Corvane", "Runtime",
                        level == LogLevel::info ? platform::LogLevel::info : platform::LogLevel::error, message);
    RuntimeLogSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink) sink(level, "Runtime", message);
}

void setRuntimeLogSink(RuntimeLogSink sink)
{
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

}  // namespace corvane::agent
