// The runner's own log file: its standard error, which the service points at
// "logs/<VMID>-runner.log". One line per message,
//   "<ISO 8601 ms Z> [<LEVEL>] [<Category>] <message>"
// and the file is emptied (with a NOTICE line) when it would pass 64 MiB.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/date.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

inline constexpr std::uint64_t kRunnerLogCapBytes = 67108864;

std::string formatRunnerLogLine(Date at, std::string_view level, std::string_view category, std::string_view message);

class RunnerLogFile {
public:
    explicit RunnerLogFile(int fd) : fd_(fd) {}
    // Writes one line, emptying a regular file first when the line would take
    // it past the cap. Never fails.
    void appendLine(std::string_view level, std::string_view category, std::string_view message);

private:
    void applyCap(std::uint64_t lineBytes);

    int fd_;
    std::mutex lock_;
    bool examined_ = false;
    bool capped_ = false;
    std::uint64_t count_ = 0;
};

// One runtime log line into `file` and the system log, but only into `file`
// when the system log is standard error too: that is the runner log itself,
// which would show each line twice.
void writeRunnerLogLine(RunnerLogFile& file, const runtime::LogLine& line);

// Sends every runtime log line to the system log and to standard error.
// The entry point calls it before anything else.
void installRunnerLog();

}  // namespace corvane::runner
