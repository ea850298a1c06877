#include "app/library/storage_watcher.h"

namespace corvane::app {

std::unique_ptr<StorageWatcher> StorageWatcher::make(const std::filesystem::path& folder,
                                                     std::function<void()> onChange)
{
    std::unique_ptr<StorageWatcher> watcher(new StorageWatcher(std::move(onChange)));
    // The stream lives inside the watcher and is stopped before it goes, so
    // the plain pointer never outlives what it points to.
    StorageWatcher* info = watcher.get();
    watcher->stream =
        platform::FileEventStream::create(folder, kLatencySeconds, [info] { info->eventCallback(); });
    if (!watcher->stream) return nullptr;
    return watcher;
}

StorageWatcher::~StorageWatcher()
{
    stream.reset();
    onChange = nullptr;
}

void StorageWatcher::eventCallback()
{
    // A copy: the call may tear this watcher down.
    const auto call = onChange;
    if (call) call();
}

}  // namespace corvane::app
