// The helper's log, its only diagnostic output, and the runner of the system
// tools it starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace corvane::adminhelper {

// "/var/log/corvane-adminhelper.log" (under the system root).
std::filesystem::path helperLogPath();
// Past this size the log is emptied before the next line.
inline constexpr std::uintmax_t kHelperLogCapBytes = 524288;

// Appends "<UTC time without fractions> <message>\n". The file is created
// 0644 and opened for each line only; every problem with it is ignored and
// the line is then lost. Lines of different threads never interleave.
void helperLog(std::string_view message);

struct ProcessResult {
    int status = -1;  // -1 when the program could not be started
    std::string standardOutput;
    // The reason when the program could not be started.
    std::string standardError;
};

// Runs a program with arguments (no shell) and waits for it, both pipes read
// to their end; outputs decoded as UTF-8 with bad bytes replaced. Never fails.
ProcessResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
// Standard output and standard error, each trimmed, the non-empty ones
// joined by a newline.
std::string combinedOutput(const ProcessResult& result);

// Trims white space and newlines (ASCII) at both ends.
std::string trimmedLines(std::string_view text);

}  // namespace corvane::adminhelper
