#include "platform/vz/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vz/errors.h"
#include "platform/vz/mux/descriptor_passing.h"

namespace corvane::vz {

namespace {
// A monitor line longer than this is not qemu's.
constexpr std::size_t kMaxLine = 16 << 20;
}  // namespace

QMPClient::QMPClient(int fd) : fd_(fd)
{
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

QMPClient::~QMPClient()
{
    close();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

platform::Error QMPClient::monitorError(std::string description) const
{
    return vzError(VZErrorCode::internalError, std::move(description),
                   {.recoverySuggestion = "Stop the virtual machine and start it again."});
}

void QMPClient::close()
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            closeReason_ = "The virtual machine's monitor was closed.";
        }
    }
    answered_.notify_all();
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
}

bool QMPClient::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

void QMPClient::readLoop()
{
    std::string buffer;
    char chunk[65536];
    std::string reason = "qemu closed its monitor.";
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            reason = "The virtual machine's monitor was closed.";
            break;
        }
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > kMaxLine) {
            reason = "qemu's monitor sent a line that is too long.";
            break;
        }
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            Json message = Json::parse(std::string_view(buffer).substr(0, end), nullptr, false);
            buffer.erase(0, end + 1);
            if (!message.is_object()) continue;
            if (message.contains("event") && message["event"].is_string()) {
                if (eventHandler_) eventHandler_(message["event"].get<std::string>(), message.value("data", Json::object()));
                continue;
            }
            std::lock_guard lock(mutex_);
            if (message.contains("QMP")) {
                greeted_ = true;
            } else if (message.contains("return") || message.contains("error")) {
                answers_.push_back(std::move(message));
            }
            answered_.notify_all();
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            closeReason_ = reason;
        }
        reason = closeReason_;
    }
    answered_.notify_all();
    if (closedHandler_) closedHandler_(reason);
}

void QMPClient::start()
{
    if (!reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
}

void QMPClient::connect(std::chrono::milliseconds timeout)
{
    start();
    {
        std::unique_lock lock(mutex_);
        if (!answered_.wait_for(lock, timeout, [&] { return greeted_ || closed_; }) || !greeted_) {
            throw monitorError(closed_ ? closeReason_ : "qemu didn't answer on its monitor in time.");
        }
    }
    execute("qmp_capabilities", nullptr, timeout);
}

void QMPClient::send(const std::string& line, int fd)
{
    std::size_t done = 0;
    while (done < line.size()) {
        // The descriptor goes with the first bytes only.
        const ssize_t n = mux::sendWithDescriptor(fd_, line.data() + done, line.size() - done, done == 0 ? fd : -1, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw monitorError("The command couldn't be sent to qemu's monitor.");
        }
        done += static_cast<std::size_t>(n);
    }
}

QMPClient::Json QMPClient::execute(const std::string& command, const Json& arguments, std::chrono::milliseconds timeout, int fd)
{
    std::lock_guard one(commandMutex_);
    long id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw monitorError(closeReason_);
        id = nextID_++;
    }
    Json request = {{"execute", command}, {"id", id}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    send(request.dump() + "\n", fd);
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (!answers_.empty()) {
            Json answer = std::move(answers_.front());
            answers_.pop_front();
            if (answer.value("id", Json()) != Json(id)) continue;  // a stale answer of a timed-out command
            if (answer.contains("error")) {
                const Json& error = answer["error"];
                std::string text = error.value("desc", std::string("qemu refused the command."));
                if (!text.empty() && text.back() != '.') text += '.';
                throw vzError(VZErrorCode::internalError, "qemu refused \"" + command + "\": " + text,
                              {.failureReason = error.value("class", std::string()),
                               .recoverySuggestion = "Stop the virtual machine and start it again."});
            }
            return answer["return"];
        }
        if (closed_) throw monitorError(closeReason_);
        if (answered_.wait_until(lock, deadline) == std::cv_status::timeout && answers_.empty()) {
            throw monitorError("qemu didn't answer \"" + command + "\" in time.");
        }
    }
}

void QMPClient::passDescriptor(const std::string& name, int fd) { execute("getfd", {{"fdname", name}}, std::chrono::seconds(10), fd); }

}  // namespace corvane::vz
