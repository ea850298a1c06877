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

void CorvanePushReader::start()
{
    {
        std::lock_guard guard(lock_);
        isRunning_ = true;
    }
    std::weak_ptr<CorvanePushReader> weak = shared_from_this();
    startDetachedThread("com.halvorn.corvane.push-reader", 512 * 1024, [weak] {
        if (auto reader = weak.lock()) reader->runLoop();
    });
}

void CorvanePushReader::stop()
{
    std::lock_guard guard(lock_);
    isRunning_ = false;
    if (current_) current_->shutdown();
}

bool CorvanePushReader::isRunning() const
{
    std::lock_guard guard(lock_);
    return isRunning_;
}

vz::VirtioSocketConnectionPtr CorvanePushReader::connectOnce()
{
    // The connect runs on the main queue; this thread waits for its result.
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    vz::VirtioSocketConnectionPtr connection;
    device_->connect(kAgentPushPort, [&](vz::VirtioSocketConnectionPtr result, std::optional<platform::Error>) {
        std::lock_guard guard(mutex);
        connection = std::move(result);
        done = true;
        signal.notify_one();
    });
    std::unique_lock wait(mutex);
    signal.wait(wait, [&] { return done; });
    return connection;
}

void CorvanePushReader::runLoop()
{
    int attempts = 0;
    while (isRunning()) {
        auto connection = connectOnce();
        if (!connection) {
            ++attempts;
            if (attempts % 10 == 0) {
                logRuntime(LogLevel::warn,
                           fmt::format("[PushReader] No answer on vsock port {} after {} attempts. The guest agent "
                                       "isn't listening \u2014 install or restart Corvane Agent in the guest (macOS), "
                                       "or run install.sh (Linux).",
                                       kAgentPushPort, attempts));
            }
            std::this_thread::sleep_for(kRetryDelay);
            continue;
        }
        auto descriptor = std::make_shared<VsockDescriptor>(connection);
        {
            std::lock_guard guard(lock_);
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
        if (isRunning()) std::this_thread::sleep_for(kRetryDelay);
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
