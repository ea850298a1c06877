/*
 * Sends each message to one place: the handler if one is set, else standard error when
 * CORVANE_SYSTEM_ROOT is set and not empty, else syslog.
 */
#include "platform/foundation/system_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

#include <fmt/format.h>

namespace corvane::platform {

namespace {
std::mutex gMutex;
std::function<void(const SystemLogEntry&)> gHandler;

int priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::warning: return LOG_WARNING;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}
}  // namespace

void systemLog(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) {
    // The handler is copied under the lock and called outside it, so it may itself log or replace
    // the handler without a deadlock. A handler just replaced can therefore still get a message
    // already on its way.
    std::function<void(const SystemLogEntry&)> handler;
    {
        std::lock_guard lock(gMutex);
        handler = gHandler;
    }
    if (handler) {
        handler(SystemLogEntry{std::string(subsystem), std::string(category), level, std::string(message)});
        return;
    }
    const std::string line = fmt::format("[{}:{}] {}", subsystem, category, message);
    const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
    if (root != nullptr && *root != '\0') {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    ::syslog(priority(level), "%s", line.c_str());
}

// Must test in the same order as systemLog, handler first, or its answer would differ from where
// messages go.
bool systemLogIsStandardError() {
    {
        std::lock_guard lock(gMutex);
        if (gHandler) return false;
    }
    const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
    return root != nullptr && *root != '\0';
}

void setSystemLogHandler(std::function<void(const SystemLogEntry&)> handler) {
    std::lock_guard lock(gMutex);
    gHandler = std::move(handler);
}

}  // namespace corvane::platform
