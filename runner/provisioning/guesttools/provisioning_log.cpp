/*
 * Routes provisioning messages to a process-wide writer when one is set and to the system log
 * otherwise; warnings go straight to the system log and never consult the writer.
 */
#include "runner/provisioning/guesttools/provisioning_log.h"

#include <mutex>

namespace corvane::provisioning {

namespace {
std::mutex& writerLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(std::string_view)>& writer() {
    static std::function<void(std::string_view)> function;
    return function;
}
}  // namespace

void setControlPlaneLogWriter(std::function<void(std::string_view)> function) {
    const std::lock_guard guard(writerLock());
    writer() = std::move(function);
}

void controlPlaneLog(std::string_view message) {
    std::function<void(std::string_view)> write;
    {
        const std::lock_guard guard(writerLock());
        // Copied under the lock and called after it is released, so a writer may itself log or set
        // another writer without deadlock.
        write = writer();
    }
    if (write) {
        write(message);
        return;
    }
    platform::systemLog(kLogSubsystem, kRuntimeCategory, platform::LogLevel::info, message);
}

void runtimeWarning(std::string_view message) {
    platform::systemLog(kLogSubsystem, kRuntimeCategory, platform::LogLevel::error, message);
}

}  // namespace corvane::provisioning
