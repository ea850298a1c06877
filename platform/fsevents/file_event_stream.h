// A stream of file-system events for one folder tree, the way the
// platform's event streams report changes: every change in or below the
// folder, made after the stream was created, counts; the changes of one
// latency period come as a single call on the main queue.
//
// On Linux: inotify, with a watch on the folder and on every folder below
// it (folders made later get theirs as they appear). The descriptor is read
// on a serial queue of its own when the kernel has events, never polled. A
// queue overflow counts as one change. The latency timer reads the dispatch
// clock, so a test's manual clock governs it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace corvane::platform {

class FileEventStream {
public:
    // Starts watching `folder`. None when it is missing, is not a folder, or
    // the kernel refuses the watch (out of descriptors or watches).
    // `onChange` runs on the main queue, once per batch: the first change
    // arms a timer of `latencySeconds`, and every change until it fires
    // joins the same call.
    static std::unique_ptr<FileEventStream> create(const std::filesystem::path& folder, double latencySeconds,
                                                   std::function<void()> onChange);

    // Stops the stream; no call reaches `onChange` after this, also for a
    // batch whose timer already fired. Main queue only (where the calls run).
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    const std::filesystem::path& folder() const;

    // For tests: takes, on the reader's queue, every event the kernel holds
    // for this stream now (a change made before the call is among them) and
    // returns once that is done, so a test knows whether a batch is armed.
    void readPendingEventsNow();

    struct State;

private:
    explicit FileEventStream(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
