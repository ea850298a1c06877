/*
 * Turns a log source into a file name and path, reads the end of that file into lines, and
 * prepares those lines for display by filter, colour and text. readLogSnapshot takes the date and
 * at most kLogTailBytes bytes from disk and leaves the splitting to logLinesOfTail, which touches
 * no file. LogViewerState::apply then decides whether a read differs enough to replace what is
 * held. The functions share no state, so the order of calls matters only along that path. A
 * LogSource also goes to JSON and back, and fromJSON accepts what json writes.
 */
#include "app/shell/log_viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

std::string_view LogSource::title() const
{
    switch (kind_) {
    case Kind::gui: return "App Log";
    case Kind::service: return "Service Log";
    case Kind::runner: return "Runner Log";
    }
    return "App Log";
}

// Dereferencing vmID_ in the runner case relies on a rule of the class: the constructor is
// private, and a runner source is made only through runner(), which takes a UUID. A new way of
// making one must keep that.
std::string LogSource::fileName() const
{
    switch (kind_) {
    case Kind::gui: return "CorvaneGUI.log";
    case Kind::service: return "CorvaneService.log";
    case Kind::runner: return vmID_->string() + "-runner.log";
    }
    return "CorvaneGUI.log";
}

std::filesystem::path LogSource::fileURL() const
{
    return platform::corvaneSupportDirectory() / "logs" / fileName();
}

std::string LogSource::json() const
{
    // Starts as an empty object because a default JSON value would print as null, and fromJSON
    // refuses a case that doesn't hold an object.
    nlohmann::json payload = nlohmann::json::object();
    if (kind_ == Kind::runner) payload["_0"] = vmID_->string();
    const char* name = kind_ == Kind::gui ? "gui" : kind_ == Kind::service ? "service" : "runner";
    // The inner pair begins with a string, so the library builds an object with one key, as in
    // {"service":{}}.
    return nlohmann::json{{name, payload}}.dump();
}

LogSource LogSource::fromJSON(std::string_view text)
{
    // With exceptions turned off, malformed text comes back as a discarded value, and the next
    // check turns it into std::invalid_argument.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw std::invalid_argument("A log source is a JSON object naming its case.");
    std::optional<Kind> kind;
    int named = 0;
    // Counts only the known case names. Other keys are passed over, so {"gui":{},"other":1} reads
    // as the app's log, while {"other":{}} leaves the count at 0 and is refused.
    for (const auto& [key, value] : document.items()) {
        if (key == "gui") kind = Kind::gui;
        else if (key == "service") kind = Kind::service;
        else if (key == "runner") kind = Kind::runner;
        else continue;
        ++named;
    }
    if (named != 1) throw LogSourceDecodingError();
    // Exactly one known name was found, so kind is set and at() finds its key.
    const auto& payload = document.at(kind == Kind::gui ? "gui" : kind == Kind::service ? "service" : "runner");
    if (!payload.is_object()) throw std::invalid_argument("A log source's case holds an object.");
    // What the object holds is not looked at for these two cases; only a runner needs "_0".
    if (*kind != Kind::runner) return LogSource(*kind, std::nullopt);
    const auto found = payload.find("_0");
    if (found == payload.end() || !found->is_string())
        throw std::invalid_argument("A runner log source names its VM under \"_0\".");
    const auto id = UUID::parse(found->get<std::string>());
    if (!id) throw std::invalid_argument("A runner log source names its VM by a UUID.");
    return runner(*id);
}

LogSnapshot readLogSnapshot(const std::filesystem::path& file)
{
    LogSnapshot snapshot;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the log can't exist either.
        // After another stat error the read is still tried, without a date.
        if (errno == ENOENT || errno == ENOTDIR) {
            snapshot.missing = true;
            return snapshot;
        }
    } else {
        // Taken before the bytes are read. If the log is written to in between, this snapshot
        // keeps the older date, and a later read with a newer one gets past the comparison in
        // apply.
        snapshot.modified = Date::fromMillisecondsSince1970(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                                                            info.st_mtim.tv_nsec / 1000000);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return snapshot;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const std::size_t size = end < 0 ? 0 : static_cast<std::size_t>(end);
    // A file of exactly 524288 bytes gives 0 and is read whole; one of 524289 gives 1, which makes
    // the first line count as cut.
    const std::size_t start = size < kLogTailBytes ? 0 : size - kLogTailBytes;
    (void)::lseek(fd, static_cast<off_t>(start), SEEK_SET);
    std::string bytes;
    bytes.resize(std::min(size - start, kLogTailBytes));
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so it repeats until the buffer is full, starting
    // again after an interrupted call. End of file or an error ends the loop, and the resize below
    // drops the unfilled part.
    while (filled < bytes.size()) {
        const auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    // A file that grew since the size was taken: the tail read stops at the
    // size it had.
    (void)::close(fd);
    snapshot.lines = logLinesOfTail(bytes, start > 0);
    return snapshot;
}

std::vector<std::string> logLinesOfTail(std::string_view bytes, bool cut)
{
    std::vector<std::string> lines;
    std::string text = repairedUTF8(bytes);
    std::string_view rest = text;
    // A cut may fall inside a line or a multi-byte character, so everything up to the first line
    // feed goes. Without a line feed the text is kept, as dropping it would leave nothing to show.
    if (cut) {
        const auto newline = rest.find('\n');
        if (newline != std::string_view::npos) rest.remove_prefix(newline + 1);
    }
    for (;;) {
        const auto newline = rest.find('\n');
        // The rest after the last line feed is a line even when empty: "a\nb\n" gives "a", "b" and
        // "". The result therefore holds at least one line.
        if (newline == std::string_view::npos) {
            lines.emplace_back(rest);
            break;
        }
        lines.emplace_back(rest.substr(0, newline));
        rest.remove_prefix(newline + 1);
    }
    return lines;
}

std::vector<std::string> visibleLogLines(const std::vector<std::string>& lines, std::string_view filter)
{
    const auto first = filter.find_first_not_of(" \t");
    if (first == std::string_view::npos) return lines;
    // For "  Error\t" the first kept character is at 2 and the last at 6, so five characters are
    // taken and lower-cased to "error". The last position exists because a first one was found.
    const auto needle = platform::lowercased(filter.substr(first, filter.find_last_not_of(" \t") - first + 1));
    std::vector<std::string> visible;
    for (const auto& line : lines)
        if (platform::lowercased(line).find(needle) != std::string::npos) visible.push_back(line);
    return visible;
}

ui::NamedColour logLineColour(std::string_view line)
{
    const auto lower = platform::lowercased(line);
    // Tested before "warn", so a line with both words turns red. These are plain substring
    // matches: "Errors" counts too.
    if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos)
        return ui::NamedColour::systemRed;
    if (lower.find("warn") != std::string::npos) return ui::NamedColour::systemOrange;
    return ui::NamedColour::label;
}

std::string missingLogPlaceholder(const LogSource& source)
{
    return source.fileName() + " hasn't been created yet. It appears once the " +
           platform::lowercased(source.title()) + " writes its first entry.";
}

std::string logLineCountText(std::size_t count)
{
    return std::to_string(count) + " line" + (count == 1 ? "" : "s");
}

std::string joinedLogLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

bool LogViewerState::apply(LogSnapshot snapshot)
{
    // Compares the number of lines, not their text, which keeps the check cheap on a large tail. A
    // default state equals an empty snapshot, so applying that returns false.
    if (snapshot.missing == fileMissing && snapshot.modified == lastModified && snapshot.lines.size() == lines.size())
        return false;
    fileMissing = snapshot.missing;
    lastModified = snapshot.modified;
    lines = std::move(snapshot.lines);
    return true;
}

}  // namespace corvane::app
