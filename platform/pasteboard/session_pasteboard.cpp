/*
 * Keeps a pasteboard as plain files in one folder: a count, a list of encoded type names and one
 * data file per name. A type is encoded to a single name that serves both as its line in the list
 * and as its data file, and listed names are decoded again for callers. Each call that reads or
 * changes these files holds a FolderLock until it returns, and the helpers reading the count and
 * the list rely on their caller holding it. The object caches nothing but the folder's path, so
 * several objects over one folder see the same state.
 */
#include "platform/pasteboard/session_pasteboard.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"

namespace corvane::pasteboard {

namespace {

constexpr std::string_view kCountFile = "count";
constexpr std::string_view kTypesFile = "types";

// Empty lines are dropped, so an emptied list gives no entries and the line feed after the last
// one adds none: "a\nb\n" gives "a" and "b".
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto stop = end == std::string::npos ? text.size() : end;
        if (stop > start) lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return lines;
}

std::int64_t readCount(const std::filesystem::path& folder)
{
    const auto text = platform::tryReadFile(folder / kCountFile, 64);
    std::int64_t value = 0;
    // from_chars leaves the value alone when the text doesn't start with a number, so such a count
    // reads as 0, as a missing one does.
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

// The list of types, percent-encoded one per line so a type holding a line
// feed stays one entry.
std::vector<std::string> readTypes(const std::filesystem::path& folder)
{
    const auto text = platform::tryReadFile(folder / kTypesFile, 1 << 20);
    if (!text) return {};
    return splitLines(*text);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decodeFileName(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must lie inside the name: in "a%2" the "%" at index 1 fails the test 3 < 3
        // and is copied as it stands.
        if (name[i] == '%' && i + 2 < name.size()) {
            const int hi = hexValue(name[i + 1]), lo = hexValue(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
    {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw platform::FileError::fromErrno(ec.value(), folder, "create the pasteboard folder");
        // The lock file lives in the folder, so it can be opened only once the folder exists; the
        // optional puts off its construction until then.
        lock_.emplace(folder / ".lock");
    }

private:
    std::optional<platform::LockFile> lock_;
};

}  // namespace

SessionPasteboard::SessionPasteboard(std::filesystem::path folder) : folder_(std::move(folder)) {}

SessionPasteboard SessionPasteboard::general()
{
    return SessionPasteboard(platform::homeDirectory() / ".corvane" / "pasteboard" / "general");
}

std::string SessionPasteboard::fileNameForType(std::string_view type)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : type) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex;
        // unsigned, it gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    // "." and ".." are no file names of their own.
    if (out == "." || out == "..") {
        std::string escaped;
        for (std::size_t i = 0; i < out.size(); ++i) escaped += "%2E";
        return escaped;
    }
    return out;
}

std::int64_t SessionPasteboard::changeCount() const
{
    // Taking the lock would create the folder, so reading a pasteboard that was never written
    // returns before that.
    if (!std::filesystem::exists(folder_)) return 0;
    FolderLock lock(folder_);
    return readCount(folder_);
}

std::vector<std::string> SessionPasteboard::types() const
{
    if (!std::filesystem::exists(folder_)) return {};
    FolderLock lock(folder_);
    std::vector<std::string> out;
    for (const auto& name : readTypes(folder_)) out.push_back(decodeFileName(name));
    return out;
}

std::optional<std::string> SessionPasteboard::data(std::string_view type) const
{
    if (!std::filesystem::exists(folder_)) return std::nullopt;
    FolderLock lock(folder_);
    const auto name = fileNameForType(type);
    // The list decides what the pasteboard holds: a data file whose name isn't listed is not
    // returned.
    for (const auto& listed : readTypes(folder_)) {
        if (listed == name) return platform::tryReadFile(folder_ / "data" / name);
    }
    return std::nullopt;
}

void SessionPasteboard::clearContents()
{
    FolderLock lock(folder_);
    // Read under the same lock as the write below, so two clears at once raise the count by two
    // instead of both storing the same number.
    const auto count = readCount(folder_);
    std::error_code ec;
    std::filesystem::remove_all(folder_ / "data", ec);
    platform::writeFileAtomically(folder_ / kTypesFile, "", 0600);
    platform::writeFileAtomically(folder_ / kCountFile, std::to_string(count + 1), 0600);
}

void SessionPasteboard::setData(std::string_view type, std::string_view bytes)
{
    FolderLock lock(folder_);
    const auto name = fileNameForType(type);
    std::error_code ec;
    std::filesystem::create_directories(folder_ / "data", ec);
    if (ec) throw platform::FileError::fromErrno(ec.value(), folder_ / "data", "create the pasteboard folder");
    // The data is written before its type is listed, so a write that throws here adds no entry
    // without data.
    platform::writeFileAtomically(folder_ / "data" / name, bytes, 0600);
    auto types = readTypes(folder_);
    bool listed = false;
    for (const auto& entry : types) listed = listed || entry == name;
    // A type that is already listed keeps its place; only its data is replaced.
    if (!listed) {
        types.push_back(name);
        std::string text;
        for (const auto& entry : types) text += entry + "\n";
        platform::writeFileAtomically(folder_ / kTypesFile, text, 0600);
    }
}

}  // namespace corvane::pasteboard
