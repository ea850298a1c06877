// The general pasteboard, process-wide, and whether this application is the
// active one. Every call may come from any thread. Its contents live in the
// installed backend: the desktop's clipboard in a program with a display
// (platform/pasteboard/desktop), else an in-memory store.
#pragma once

#include <cstdint>
#include <memory>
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

// Where the general pasteboard keeps its contents. Every call may come from
// any thread; the change count grows with every clear and every write, this
// program's or another's.
class PasteboardBackend {
public:
    virtual ~PasteboardBackend() = default;
    virtual std::optional<std::string> data(PasteboardType type) const = 0;
    virtual std::optional<std::string> string() const = 0;
    virtual void clearContents() = 0;
    virtual void setData(PasteboardType type, std::string bytes) = 0;
    virtual void setString(std::string text) = 0;
    virtual std::int64_t changeCount() const = 0;
};

// Makes `backend` the general pasteboard's; none restores the in-memory store.
void setPasteboardBackend(std::shared_ptr<PasteboardBackend> backend);

// Whether the user works in this application's windows (default: yes).
bool isApplicationActive();
void setApplicationActive(bool active);

}  // namespace corvane::pasteboard
