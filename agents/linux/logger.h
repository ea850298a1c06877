// The agent's one logger, its periodic runner and the build-number rule.
//
// Lines go to standard error as "[HH:MM:SS] LEVEL message". WARN and ERROR
// lines are also handed to a hook (set by the service start, which pushes
// them to the host); INFO and DEBUG never are, so a line about the push queue
// can never feed back into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::agent {

class Logger {
public:
    using Hook = std::function<void(const std::string& level, const std::string& message)>;

    // Writes to `out` (standard error in the service); `verbose` enables DEBUG.
    explicit Logger(bool verbose = false, std::FILE* out = stderr);

    bool verbose() const { return verbose_; }
    void setHook(Hook hook);
    // The line sink, for tests that read what was logged.
    void setSink(std::function<void(const std::string& line)> sink);

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        if (verbose_) write("DEBUG", fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        write("INFO", fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        write("WARN", fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        write("ERROR", fmt::format(format, std::forward<Args>(args)...));
    }

    void write(std::string_view level, const std::string& message);

private:
    std::mutex mu_;
    std::FILE* out_;
    bool verbose_;
    Hook hook_;
    std::function<void(const std::string&)> sink_;
};

// A one-shot signal that many tasks wait on; firing it twice is harmless.
class StopSignal {
public:
    void fire();
    bool fired() const;
    // Waits up to `duration`; true when the signal fired meanwhile.
    bool waitFor(std::chrono::steady_clock::duration duration) const;
    void wait() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool fired_ = false;
};

// Runs `fn` at once and then at every tick of `interval` until `stop` fires.
// A tick that falls while `fn` still runs is held once; ticks never pile up
// and `fn` never runs twice at the same time.
void every(std::chrono::steady_clock::duration interval, const StopSignal& stop,
           const std::function<void()>& fn);

// The number after the last "-" of a version whose text before it is only
// digits and dots: "27.0.0-43" has 43, "27.0.0-beta2-43" has none.
std::optional<long long> buildNumber(std::string_view version);
// True only when both have a build number and the candidate's is greater.
bool isNewerBuild(std::string_view candidate, std::string_view current);

}  // namespace corvane::agent
