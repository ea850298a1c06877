/*
 * Routes each pasteboard call to the installed backend or, when there is none, to an in-memory
 * store with its own lock and change count. The backend pointer has a separate mutex, held only
 * while the pointer is copied or swapped. setPasteboardBackend makes the switch and carries the
 * count, but not the contents, back to the store. The active-application flag is an independent
 * atomic.
 */
#include "platform/pasteboard/pasteboard.h"

#include <array>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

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

std::mutex gBackendMutex;
std::shared_ptr<PasteboardBackend>& installedBackend()
{
    // Never deleted, so an installed backend is not destroyed during static destruction at exit,
    // when things it relies on may be gone.
    static auto* instance = new std::shared_ptr<PasteboardBackend>();
    return *instance;
}
// Returns its own reference, so a backend replaced by another thread stays alive until the call
// using it ends, and no lock is held while the backend works.
std::shared_ptr<PasteboardBackend> currentBackend()
{
    std::lock_guard guard(gBackendMutex);
    return installedBackend();
}
std::size_t indexOf(PasteboardType type) { return static_cast<std::size_t>(type); }
}  // namespace

Pasteboard& Pasteboard::general()
{
    static Pasteboard instance;
    return instance;
}

std::optional<std::string> Pasteboard::data(PasteboardType type) const
{
    if (auto backend = currentBackend()) return backend->data(type);
    std::lock_guard guard(store().mutex);
    return store().data[indexOf(type)];
}

std::optional<std::string> Pasteboard::string() const
{
    if (auto backend = currentBackend()) return backend->string();
    std::lock_guard guard(store().mutex);
    return store().text;
}

void Pasteboard::clearContents()
{
    if (auto backend = currentBackend()) return backend->clearContents();
    std::lock_guard guard(store().mutex);
    for (auto& entry : store().data) entry.reset();
    store().text.reset();
    // Counts even when the store was already empty.
    ++store().changes;
}

void Pasteboard::setData(PasteboardType type, std::string bytes)
{
    if (auto backend = currentBackend()) return backend->setData(type, std::move(bytes));
    std::lock_guard guard(store().mutex);
    // Replaces this type only; the other types and the text stay until clearContents.
    store().data[indexOf(type)] = std::move(bytes);
    ++store().changes;
}

void Pasteboard::setString(std::string text)
{
    if (auto backend = currentBackend()) return backend->setString(std::move(text));
    std::lock_guard guard(store().mutex);
    store().text = std::move(text);
    ++store().changes;
}

std::int64_t Pasteboard::changeCount() const
{
    if (auto backend = currentBackend()) return backend->changeCount();
    std::lock_guard guard(store().mutex);
    return store().changes;
}

void setPasteboardBackend(std::shared_ptr<PasteboardBackend> backend)
{
    // Declared outside both locked blocks, so if this is the last reference, the old backend's
    // destructor runs with neither mutex held.
    std::shared_ptr<PasteboardBackend> previous;
    {
        std::lock_guard guard(gBackendMutex);
        previous = std::exchange(installedBackend(), std::move(backend));
    }
    // The store goes on counting from where the backend left off, so a
    // reader never sees the count fall back.
    if (previous) {
        std::lock_guard guard(store().mutex);
        // With the store at 5 and the backend at 1002, the store resumes at 1003. The extra one
        // marks the switch itself as a change, since the visible contents may differ.
        store().changes = std::max(store().changes, previous->changeCount()) + 1;
    }
}

bool isApplicationActive() { return gActive.load(); }
void setApplicationActive(bool active) { gActive.store(active); }

}  // namespace corvane::pasteboard
