// Tells the application that something changed in or below one storage
// location folder: one call of `onChange` on the main queue for each batch of
// changes, the changes of 5 seconds making one batch. It knows nothing of VMs
// or scans and doesn't look at the changes themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/fsevents/file_event_stream.h"

namespace corvane::app {

class StorageWatcher {
public:
    // The platform gathers the changes of this period into one call.
    static constexpr double kLatencySeconds = 5.0;

    // Watches the folder's whole tree from now on; none when the stream
    // can't be made (the folder is missing, or the system refuses), and then
    // the folder goes unwatched.
    static std::unique_ptr<StorageWatcher> make(const std::filesystem::path& folder, std::function<void()> onChange);

    // Tears the stream down first, so no call reaches `onChange` afterwards.
    // Main queue only.
    ~StorageWatcher();
    StorageWatcher(const StorageWatcher&) = delete;
    StorageWatcher& operator=(const StorageWatcher&) = delete;

    // Absent until made; the stream refers to this watcher without owning it.
    std::unique_ptr<platform::FileEventStream> stream;
    std::function<void()> onChange;

private:
    explicit StorageWatcher(std::function<void()> onChange) : onChange(std::move(onChange)) {}
    void eventCallback();
};

}  // namespace corvane::app
