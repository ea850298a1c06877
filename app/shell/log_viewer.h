// The log viewer as plain values: which log a window shows (`LogSource`,
// with the JSON form the window group keeps), one read of its tail
// (`readLogSnapshot`, off the main queue), the filter, the colour of a line
// and the texts of the window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

inline constexpr std::string_view kLogViewerScene = "log-viewer";
// At most this much of a file's end is read per refresh.
inline constexpr std::size_t kLogTailBytes = 524288;

// Decoding a source whose object names no case, or more than one.
class LogSourceDecodingError : public std::runtime_error {
public:
    LogSourceDecodingError() : std::runtime_error("Invalid number of keys found, expected one.") {}
};

class LogSource {
public:
    enum class Kind { gui, service, runner };

    static LogSource gui() { return LogSource(Kind::gui, std::nullopt); }
    static LogSource service() { return LogSource(Kind::service, std::nullopt); }
    static LogSource runner(const UUID& vmID) { return LogSource(Kind::runner, vmID); }

    Kind kind() const { return kind_; }
    const std::optional<UUID>& vmID() const { return vmID_; }
    // "App Log", "Service Log", "Runner Log".
    std::string_view title() const;
    // "CorvaneGUI.log", "CorvaneService.log", "<UUID>-runner.log".
    std::string fileName() const;
    // The file in Corvane/logs under Application Support.
    std::filesystem::path fileURL() const;

    // {"gui":{}}, {"service":{}}, {"runner":{"_0":"<UUID>"}}.
    std::string json() const;
    // Throws LogSourceDecodingError for an object that names no case or
    // several, std::invalid_argument for anything else malformed.
    static LogSource fromJSON(std::string_view text);

    friend bool operator==(const LogSource&, const LogSource&) = default;

private:
    LogSource(Kind kind, std::optional<UUID> vmID) : kind_(kind), vmID_(vmID) {}
    Kind kind_;
    std::optional<UUID> vmID_;
};

struct LogSnapshot {
    std::vector<std::string> lines;
    bool missing = false;
    std::optional<Date> modified;
};

// One read of the file's last 512 KiB: the partial first line dropped when
// the read starts past the beginning, bad bytes as U+FFFD, split at every
// line feed (empty text gives one empty line). Never fails: a missing file
// is `missing`, one that can't be opened gives no lines.
LogSnapshot readLogSnapshot(const std::filesystem::path& file);
// The lines of a read of a file's tail, as readLogSnapshot makes them; `cut`
// when the read started past the file's beginning.
std::vector<std::string> logLinesOfTail(std::string_view bytes, bool cut);

// The lines whose lower-cased form holds the trimmed, lower-cased filter.
std::vector<std::string> visibleLogLines(const std::vector<std::string>& lines, std::string_view filter);
// Red for "error" or "failed", orange for "warn", else the primary colour.
ui::NamedColour logLineColour(std::string_view line);
// "<file> hasn't been created yet. It appears once the <title> writes its
// first entry."
std::string missingLogPlaceholder(const LogSource& source);
// "1 line", "0 lines", "250 lines".
std::string logLineCountText(std::size_t count);
// The visible lines joined by line feeds (the copy button).
std::string joinedLogLines(const std::vector<std::string>& lines);

// A window's state between reads.
struct LogViewerState {
    std::vector<std::string> lines;
    bool fileMissing = false;
    std::optional<Date> lastModified;
    // Applies a read; false (nothing assigned) when its missing flag, date
    // and line count are those already shown.
    bool apply(LogSnapshot snapshot);
};

}  // namespace corvane::app
