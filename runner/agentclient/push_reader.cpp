#include "runner/agentclient/push_reader.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "protocol/agentwire/http_codec.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/runtime_log.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/agentclient/text_util.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

namespace {
constexpr int kSilenceSeconds = 15;
}  // namespace

CorvanePushReader::~CorvanePushReader()
{
    stop();
    join();
    if (watch_ >= 0) ::close(watch_);
    if (wake_ >= 0) ::close(wake_);
}

void CorvanePushReader::start()
{
    std::lock_guard guard(lock_);
    if (thread_.joinable()) return;
    isRunning_ = true;
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A stop of an earlier run left it signalled.
    if (wake_ >= 0) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &drained, sizeof drained);
    }
    // The reader outlives its thread: its destruction waits for it.
    thread_ = NamedThread("com.halvorn.corvane.push-reader", 512 * 1024, [this] { runLoop(); });
}

void CorvanePushReader::stop()
{
    {
        std::lock_guard guard(lock_);
        isRunning_ = false;
        if (current_) current_->shutdown();
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        }
    }
    stopped_.notify_all();
}

void CorvanePushReader::join()
{
    NamedThread thread;
    {
        std::lock_guard guard(lock_);
        thread = std::move(thread_);
    }
    thread.join();
}

bool CorvanePushReader::isRunning() const
{
    std::lock_guard guard(lock_);
    return isRunning_;
}

void CorvanePushReader::watchEndpoints()
{
    if (watch_ >= 0 || wake_ < 0 || !device_ || device_->endpointsFolder().empty()) return;
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return;
    // A socket is made by bind (a create), a file put in place by a rename.
    if (::inotify_add_watch(fd, device_->endpointsFolder().c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        ::close(fd);
        return;
    }
    watch_ = fd;
}

bool CorvanePushReader::pauseBeforeRetry()
{
    if (watch_ < 0 || wake_ < 0) {
        std::unique_lock guard(lock_);
        return !stopped_.wait_for(guard, retryPause_, [this] { return !isRunning_; });
    }
    // The guest's endpoint for the port is made as its agent starts to
    // listen: the connect follows that at once instead of the next turn of
    // a fixed pause, which stays the bound (a folder replaced, an engine
    // that makes its endpoints elsewhere).
    const std::string port = std::to_string(kAgentPushPort);
    const auto deadline = std::chrono::steady_clock::now() + retryPause_;
    for (;;) {
        if (!isRunning()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) return isRunning();
        if (fds[1].revents != 0) return isRunning();
        if (fds[0].revents == 0) continue;
        alignas(inotify_event) char buffer[4096];
        bool made = false, gone = false;
        for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof(inotify_event);
                if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) gone = true;
                else if (event.len > 0 && port == std::string_view(name, ::strnlen(name, event.len))) made = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
        if (gone) {
            // The folder itself went: back to the fixed pause until it's watched again.
            ::close(watch_);
            watch_ = -1;
            std::unique_lock guard(lock_);
            return !stopped_.wait_until(guard, deadline, [this] { return !isRunning_; });
        }
        if (made) return isRunning();
    }
}

void CorvanePushReader::runLoop()
{
    int attempts = 0;
    while (isRunning()) {
        // Watched before the connect, so an endpoint made between a refused
        // connect and the wait still ends the wait.
        watchEndpoints();
        vz::VirtioSocketConnectionPtr connection;
        try {
            connection = device_->connectNow(kAgentPushPort);
        } catch (const std::exception&) {
            // The guest isn't listening yet: tried again once it is.
        }
        if (!connection) {
            ++attempts;
            if (attempts % 10 == 0) {
                logRuntime(LogLevel::warn,
                           fmt::format("[PushReader] No answer on vsock port {} after {} attempts. The guest agent "
                                       "isn't listening \u2014 install or restart Corvane Agent in the guest (macOS), "
                                       "or run install.sh (Linux).",
                                       kAgentPushPort, attempts));
            }
            pauseBeforeRetry();
            continue;
        }
        auto descriptor = std::make_shared<VsockDescriptor>(connection);
        {
            // A stop that came during the connect finds no descriptor to
            // wake: the thread must see it here, before it reads.
            std::lock_guard guard(lock_);
            if (!isRunning_) {
                descriptor->close();
                return;
            }
            current_ = descriptor;
        }
        const int fd = descriptor->fd();
        timeval timeout{kSilenceSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        bool announced = false;
        std::string failure;
        try {
            sendAll(fd, syncSentinel(sessionID_));
            logRuntime(LogLevel::info, fmt::format("[PushReader] Connected (fd={}); streaming events.", fd));
            announced = true;
            if (onConnected) onConnected();
            readLoop(fd);
        } catch (const platform::Error& error) {
            failure = error.localizedDescription();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty() && isRunning())
            logRuntime(LogLevel::info, "[PushReader] Connection lost (" + failure + "). Reconnecting in 3s...");
        {
            std::lock_guard guard(lock_);
            current_.reset();
        }
        descriptor->close();
        if (announced && onDisconnected) onDisconnected();
        if (isRunning()) pauseBeforeRetry();
        attempts = 0;
    }
}

void CorvanePushReader::readLoop(int fd)
{
    PushLineSplitter splitter;
    std::string buffer(8192, '\0');
    while (isRunning()) {
        ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received <= 0) throw HTTPCodecError::eof();
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(received)),
                      [this](AgentPushEnvelope envelope) {
                          if (onEvent) onEvent(std::move(envelope));
                      });
    }
}

}  // namespace corvane::agent
