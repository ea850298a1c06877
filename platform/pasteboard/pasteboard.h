// The general pasteboard, process-wide, and whether this application is the
// active one. In-memory; every call may come from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::pasteboard {

enum class PasteboardType { png, tiff, rtf };

class Pasteboard {
public:
    static Pasteboard& general();

    // The data stored under `type`, none when there is none.
    std::optional<std::string> data(PasteboardType type) const;
    // The plain-text string (UTF-8), none when there is none.
    std::optional<std::string> string() const;

    // Empties every type.
    void clearContents();
    void setData(PasteboardType type, std::string bytes);
    // Stores `text` as the plain-text string; the caller hands well-formed UTF-8.
    void setString(std::string text);

    // Grows by one with every clear and every write.
    std::int64_t changeCount() const;

private:
    Pasteboard() = default;
};

// Whether the user works in this application's windows (default: yes).
bool isApplicationActive();
void setApplicationActive(bool active);

}  // namespace corvane::pasteboard
