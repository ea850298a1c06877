/*
 * Formats log lines and delivers them, lets threads sleep until a one-shot stop flag is set, and
 * compares build numbers. Logger::write does its output under the logger's mutex and calls the
 * hook only after releasing it, so a hook may log again. every() runs its callback on the calling
 * thread and sleeps inside StopSignal, so firing the signal ends the sleep at once but doesn't
 * interrupt a callback already running.
 */
#include "agents/linux/logger.h"

#include <ctime>

#include "agents/common/system.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

Logger::Logger(bool verbose, std::FILE* out) : out_(out), verbose_(verbose) {}

void Logger::setHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void Logger::setSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

void Logger::write(std::string_view level, const std::string& message) {
    const std::time_t seconds = static_cast<std::time_t>(guestSystem().now());
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string line = fmt::format("[{:02}:{:02}:{:02}] {} {}\n", local.tm_hour, local.tm_min,
                                         local.tm_sec, level, message);
    Hook hook;
    {
        std::lock_guard lock(mu_);
        if (sink_) {
            // The sink runs under mu_, which isn't recursive, so it must not log to this logger or
            // replace its hook or sink.
            sink_(line);
        } else if (out_ != nullptr) {
            std::fwrite(line.data(), 1, line.size(), out_);
            std::fflush(out_);
        }
        // Copied under the lock, so a concurrent setHook can't change it during the call below.
        hook = hook_;
    }
    if (hook && (level == "WARN" || level == "ERROR")) hook(level == "WARN" ? "warn" : "error", message);
}

void StopSignal::fire() {
    {
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, duration, [&] { return fired_; });
}

void StopSignal::wait() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return fired_; });
}

void every(std::chrono::steady_clock::duration interval, const StopSignal& stop,
           const std::function<void()>& fn) {
    if (stop.fired()) return;
    // With a 10 s interval and a first run of 25 s, the wait is skipped, next moves from 10 to 30
    // and fn runs again at 25. The interval must be positive, or the catch-up loop can't get past
    // the current time.
    auto next = std::chrono::steady_clock::now() + interval;
    fn();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next && stop.waitFor(next - now)) return;
        if (stop.fired()) return;
        // Ticks that fell while fn ran collapse into this one.
        const auto after = std::chrono::steady_clock::now();
        while (next <= after) next += interval;
        fn();
    }
}

std::optional<long long> buildNumber(std::string_view version) {
    const std::size_t dash = version.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    for (char c : version.substr(0, dash))
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    return parseInteger(version.substr(dash + 1));
}

// Only the build numbers count: "1.0-44" is newer than "2.0-43".
bool isNewerBuild(std::string_view candidate, std::string_view current) {
    const auto a = buildNumber(candidate);
    const auto b = buildNumber(current);
    return a && b && *a > *b;
}

}  // namespace corvane::agent
