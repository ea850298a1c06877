#include "runner/agentclient/push_reader.h"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <sys/socket.h>
#include <thread>

#include "protocol/agentwire/http_codec.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/runtime_log.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/agentclient/text_util.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

namespace {
constexpr auto kRetryDelay = std::chrono::seconds(3);
constexpr int kSilenceSeconds = 15;
}  // namespace

CorvanePushReader::~CorvanePushReader()
{
    stop();
    join();
}

void CorvanePushReader::start()
{
    std::lock_guard guard(lock_);
    if (thread_.joinable()) return;
    isRunning_ = true;
    // The reader outlives its thread: its destruction waits for it.
    thread_ = NamedThread("com.halvorn.corvane.push-reader", 512 * 1024, [this] { runLoop(); });
}

void CorvanePushReader::stop()
{
    {
        std::lock_guard guard(lock_);
        isRunning_ = false;
        if (current_) current_->shutdown();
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

bool CorvanePushReader::pauseBeforeRetry()
{
    std::unique_lock guard(lock_);
    return !stopped_.wait_for(guard, kRetryDelay, [this] { return !isRunning_; });
}

void CorvanePushReader::runLoop()
{
    int attempts = 0;
    while (isRunning()) {
        vz::VirtioSocketConnectionPtr connection;
        try {
            connection = device_->connectNow(kAgentPushPort);
        } catch (const std::exception&) {
            // The guest isn't listening yet: tried again after the pause.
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
