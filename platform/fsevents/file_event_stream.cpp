#include "platform/fsevents/file_event_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/queue.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// Changes of content, names and metadata; reads and opens are no change.
// Links are never followed and only folders get watches.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Every stream reads its descriptor on this one queue: reading is short, and
// one queue keeps the streams from taking pool threads of their own.
const dispatch::Queue& readerQueue()
{
    static const dispatch::Queue queue = dispatch::Queue::serial("FileEventStream");
    return queue;
}

}  // namespace

struct FileEventStream::State : std::enable_shared_from_this<State> {
    fs::path folder;
    dispatch::Duration latency{};
    int descriptor = -1;

    // Main queue only.
    std::function<void()> onChange;

    // Shared by the reader and the main queue.
    std::mutex mutex;
    bool stopped = false;
    bool batchPending = false;
    dispatch::ScheduledWork batchTimer;

    // Reads of the descriptor and the watch table, from the reader's queue
    // or from the delivery on the main queue.
    std::mutex readMutex;
    std::map<int, fs::path> watches;

    // The reader's queue only (before the first read: the creating thread).
    std::unique_ptr<asio::posix::stream_descriptor> reader;
    bool waitArmed = false;

    ~State()
    {
        if (!reader && descriptor >= 0) ::close(descriptor);
    }

    bool isStopped()
    {
        std::lock_guard lock(mutex);
        return stopped;
    }

    // Watches `top` and every folder below it; false when `top` itself
    // can't be watched. A folder that vanishes meanwhile is skipped, and so
    // is one this user may not read; links are not followed. The caller
    // holds readMutex (or nothing else runs yet).
    bool watchTree(const fs::path& top)
    {
        const int watch = ::inotify_add_watch(descriptor, top.c_str(), kWatchMask);
        if (watch < 0) return false;
        watches[watch] = top;
        const int topFD = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (topFD < 0) return true;
        // Where the file system counts a folder's subfolders in its link
        // count, a folder with two links has none and is not opened: most
        // of a storage folder's folders are VM bundles without any, and
        // opening each was most of the walk.
        struct stat topInfo {};
        const bool leavesKnown = ::fstat(topFD, &topInfo) == 0 && countsSubfolders(topFD);
        // Folders still to list are kept by path, not by descriptor: a
        // folder of 10,000 bundles would otherwise hold 10,000 open.
        std::vector<std::string> pending;
        int fd = topFD;
        std::string current = top.string();
        for (;;) {
            if (DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr) {
                const int at = ::dirfd(listing);
                while (const dirent* entry = ::readdir(listing)) {
                    const char* name = entry->d_name;
                    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
                    std::string path = current;
                    path.append("/").append(name);
                    // The watch refuses anything but a folder, links among
                    // them. Taken before the link count is read: a subfolder
                    // made after the count is an event of this watch.
                    const int inner = ::inotify_add_watch(descriptor, path.c_str(), kWatchMask);
                    if (inner < 0) continue;
                    watches[inner] = path;
                    struct stat info {};
                    if (leavesKnown && ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        info.st_dev == topInfo.st_dev && info.st_nlink == 2)
                        continue;
                    pending.push_back(std::move(path));
                }
                ::closedir(listing);
            } else if (fd >= 0) {
                ::close(fd);
            }
            if (pending.empty()) break;
            current = std::move(pending.back());
            pending.pop_back();
            fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        }
        return true;
    }

    // Whether the folder's file system is one known to give every folder
    // two links plus one per subfolder (others give one, or anything).
    static bool countsSubfolders(int fd)
    {
        struct statfs info {};
        if (::fstatfs(fd, &info) != 0) return false;
        switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case TMPFS_MAGIC:
        case XFS_SUPER_MAGIC:
            return true;
        default:
            return false;
        }
    }

    // Waits, on the reader's queue, for the kernel to have events. While a
    // batch is pending nothing waits: the events of the latency period stay
    // in the kernel's queue (an overflow there is one change too) and are
    // taken at the delivery, so a folder written to all the time wakes this
    // process once per period, not once per write.
    void waitForEvents()
    {
        if (waitArmed || isStopped()) return;
        waitArmed = true;
        reader->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const std::error_code& error) {
                               self->waitArmed = false;
                               if (error) return;  // cancelled by the teardown
                               if (self->readEvents()) {
                                   // The delivery resumes waiting.
                                   self->noteChange();
                                   return;
                               }
                               self->waitForEvents();
                           });
    }

    // Takes every event the kernel holds, watching folders made meanwhile;
    // whether any of them was a change. Nothing once the stream stopped.
    bool readEvents()
    {
        std::lock_guard reading(readMutex);
        if (isStopped()) return false;
        alignas(struct inotify_event) char buffer[64 * 1024];
        bool changed = false;
        for (;;) {
            const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_IGNORED) {
                    watches.erase(event->wd);
                    continue;
                }
                changed = true;
                if (event->mask & IN_Q_OVERFLOW) continue;
                // A folder made or moved in: its tree is watched from now on.
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                    const auto parent = watches.find(event->wd);
                    if (parent != watches.end()) watchTree(parent->second / event->name);
                }
            }
        }
        return changed;
    }

    // The first change of a batch arms its timer; later ones join it. False
    // once the stream stopped.
    bool noteChange()
    {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        if (batchPending) return true;
        batchPending = true;
        std::weak_ptr<State> weak = weak_from_this();
        batchTimer = dispatch::asyncAfter(dispatch::Queue::main(), latency, [weak] {
            if (const auto self = weak.lock()) self->deliver();
        });
        return true;
    }

    // On the main queue: the batch ends, the events it held are taken (they
    // happened before the call, so the call sees them), waiting resumes for
    // the next batch, then the one call.
    void deliver()
    {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            batchPending = false;
        }
        readEvents();
        readerQueue().post([self = shared_from_this()] { self->waitForEvents(); });
        // A copy: the call may tear this stream down.
        const auto call = onChange;
        if (call) call();
    }
};

std::unique_ptr<FileEventStream> FileEventStream::create(const fs::path& folder, double latencySeconds,
                                                         std::function<void()> onChange)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) return nullptr;
    auto state = std::make_shared<State>();
    state->folder = folder;
    state->latency = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(latencySeconds));
    state->onChange = std::move(onChange);
    state->descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->descriptor < 0) return nullptr;
    if (!state->watchTree(folder)) return nullptr;
    state->reader =
        std::make_unique<asio::posix::stream_descriptor>(dispatch::executorOf(readerQueue()), state->descriptor);
    readerQueue().post([state] { state->waitForEvents(); });
    return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(state)));
}

FileEventStream::FileEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileEventStream::~FileEventStream()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->batchTimer.cancel();
    }
    state_->onChange = nullptr;
    // The descriptor belongs to the reader's queue: it is closed there, after
    // any read in progress.
    readerQueue().post([state = state_] {
        std::lock_guard reading(state->readMutex);
        std::error_code ignored;
        state->reader->cancel(ignored);
        state->reader->close(ignored);
        state->watches.clear();
    });
}

const fs::path& FileEventStream::folder() const { return state_->folder; }

void FileEventStream::readPendingEventsNow()
{
    std::promise<void> done;
    auto read = done.get_future();
    readerQueue().post([state = state_, &done] {
        if (state->readEvents()) state->noteChange();
        done.set_value();
    });
    read.wait();
}

}  // namespace corvane::platform
