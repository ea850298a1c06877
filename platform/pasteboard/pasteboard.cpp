#include "platform/pasteboard/pasteboard.h"

#include <array>
#include <atomic>
#include <mutex>

namespace corvane::pasteboard {

namespace {
struct Store {
    std::mutex mutex;
    std::array<std::optional<std::string>, 3> data;
    std::optional<std::string> text;
    std::int64_t changes = 0;
};
Store& store()
{
    static Store instance;
    return instance;
}
std::atomic<bool> gActive{true};
std::size_t indexOf(PasteboardType type) { return static_cast<std::size_t>(type); }
}  // namespace

Pasteboard& Pasteboard::general()
{
    static Pasteboard instance;
    return instance;
}

std::optional<std::string> Pasteboard::data(PasteboardType type) const
{
    std::lock_guard guard(store().mutex);
    return store().data[indexOf(type)];
}

std::optional<std::string> Pasteboard::string() const
{
    std::lock_guard guard(store().mutex);
    return store().text;
}

void Pasteboard::clearContents()
{
    std::lock_guard guard(store().mutex);
    for (auto& entry : store().data) entry.reset();
    store().text.reset();
    ++store().changes;
}

void Pasteboard::setData(PasteboardType type, std::string bytes)
{
    std::lock_guard guard(store().mutex);
    store().data[indexOf(type)] = std::move(bytes);
    ++store().changes;
}

void Pasteboard::setString(std::string text)
{
    std::lock_guard guard(store().mutex);
    store().text = std::move(text);
    ++store().changes;
}

std::int64_t Pasteboard::changeCount() const
{
    std::lock_guard guard(store().mutex);
    return store().changes;
}

bool isApplicationActive() { return gActive.load(); }
void setApplicationActive(bool active) { gActive.store(active); }

}  // namespace corvane::pasteboard
