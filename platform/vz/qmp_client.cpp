/*
 * Speaks QMP, the line-based JSON protocol of qemu's monitor, over a connected socket. A reader
 * thread cuts the bytes into lines and sorts them: events go straight to the event handler on that
 * thread, while the greeting and the answers are recorded under mutex_ for the threads that wait.
 * Commands go out one at a time, each with an id by which its answer is recognised. connect() has
 * to come before other commands, as it waits for the greeting and negotiates capabilities.
 * Whichever side closes first sets the reason that waiting and later commands report.
 */
#include "platform/vz/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_coding.h"
#include "platform/vz/errors.h"
#include "platform/vz/mux/descriptor_passing.h"

namespace corvane::vz {

// Returns a reason only for a message over the limits, which ends the whole reading; any other
// line it can't use is dropped and nothing is returned.
std::optional<std::string> QMPMessageReader::readLine(std::string_view line, std::vector<Message>& messages)
{
    // Every message is an object: a line that starts otherwise (after a
    // byte order mark and white space) is passed over unread.
    std::size_t first = line.starts_with("\xef\xbb\xbf") ? 3 : 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t' || line[first] == '\r')) ++first;
    if (first == line.size() || line[first] != '{') return std::nullopt;
    // No JSON text holds a NUL byte (a string escapes it); the library
    // would take one for the text's end and read what came before it,
    // whatever garbage followed. Such a line is not qemu's: passed over.
    if (line.find('\0', first) != std::string_view::npos) return std::nullopt;
    // The coding layer's reader: nesting and size within its limits, so
    // that neither reading a line nor copying what it held recurses
    // without bound.
    Json message;
    const JSONReading reading = readJSON(line.substr(first), message);
    if (reading == JSONReading::overLimits) return "qemu's monitor sent a message nested too deeply.";
    if (reading != JSONReading::read || !message.is_object()) return std::nullopt;  // passed over
    if (const auto event = message.find("event"); event != message.end() && event->is_string()) {
        Json data = Json::object();
        // An event without an object as its data gets an empty one, so the handler can look up
        // members without checking the type first.
        if (const auto given = message.find("data"); given != message.end() && given->is_object()) data = std::move(*given);
        messages.push_back({Message::Kind::event, event->get<std::string>(), std::move(data)});
    } else if (message.contains("QMP")) {
        messages.push_back({Message::Kind::greeting, {}, std::move(message)});
    } else if (message.contains("return") || message.contains("error")) {
        messages.push_back({Message::Kind::answer, {}, std::move(message)});
    }
    return std::nullopt;
}

std::optional<std::string> QMPMessageReader::take(std::string_view bytes, std::vector<Message>& messages)
{
    // The reason is given once; whatever is taken afterwards is ignored, since the place in the
    // stream is lost.
    if (gaveUp_) return std::nullopt;
    auto giveUp = [&](std::string reason) {
        gaveUp_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        return std::optional<std::string>(std::move(reason));
    };
    // Whole lines are read where they lie in the read; only the start of a
    // line whose end hasn't come yet is kept, so that a read is copied at
    // most once, and a line that came whole is never copied.
    if (!buffer_.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            // Compared by subtraction, which can't wrap because the buffer is kept within
            // kMaxLine. If the limit were 100 and 90 bytes were held, 10 more would pass and 11
            // would be refused.
            if (bytes.size() > kMaxLine - buffer_.size()) return giveUp("qemu's monitor sent a line that is too long.");
            buffer_.append(bytes);
            return std::nullopt;
        }
        if (end > kMaxLine - buffer_.size()) return giveUp("qemu's monitor sent a line that is too long.");
        buffer_.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        auto refusal = readLine(buffer_, messages);
        buffer_.clear();
        if (refusal) return giveUp(std::move(*refusal));
    }
    // Two whole lines and the start of a third in one read give two messages, and the rest waits
    // in buffer_ for the read that brings its newline. Messages read before a refusal stay in the
    // list for the caller.
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1))
        if (auto refusal = readLine(bytes.substr(0, end), messages)) return giveUp(std::move(*refusal));
    if (bytes.size() > kMaxLine) return giveUp("qemu's monitor sent a line that is too long.");
    buffer_.append(bytes);
    return std::nullopt;
}

// The client takes over the descriptor and closes it in its destructor.
QMPClient::QMPClient(int fd) : fd_(fd)
{
    // poll passes over a negative descriptor, so without the pipe the reader still works but isn't
    // woken by close().
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

QMPClient::~QMPClient()
{
    // The order matters: the reader is woken and joined before the descriptors are closed, or it
    // could poll a number that has meanwhile been given to another file. The destructor must not
    // run on the reader's own thread, which can't join itself.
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
        // The first reason stays: closing after qemu has gone doesn't hide why it went.
        if (!closed_) {
            closed_ = true;
            closeReason_ = "The virtual machine's monitor was closed.";
        }
    }
    answered_.notify_all();
    // The byte is not read back, so the pipe stays readable and the reader sees it whenever it
    // polls next. The pipe doesn't block, so closing repeatedly can't hang on a full one.
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
}

bool QMPClient::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

void QMPClient::readLoop()
{
    QMPMessageReader reader;
    std::vector<QMPMessageReader::Message> messages;
    char chunk[65536];
    std::string reason = "qemu closed its monitor.";
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the socket, so that closing isn't held up by a qemu that keeps sending.
        if (fds[1].revents) {
            reason = "The virtual machine's monitor was closed.";
            break;
        }
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        messages.clear();
        const auto refusal = reader.take(std::string_view(chunk, static_cast<std::size_t>(n)), messages);
        for (auto& message : messages) {
            if (message.kind == QMPMessageReader::Message::Kind::event) {
                // Called on the reader's thread and without mutex_. A handler must not call
                // execute() itself: the answer would have to be read by the very thread that is
                // waiting for it.
                if (eventHandler_) eventHandler_(message.event, message.body);
                continue;
            }
            std::lock_guard lock(mutex_);
            if (message.kind == QMPMessageReader::Message::Kind::greeting) {
                greeted_ = true;
            } else {
                answers_.push_back(std::move(message.body));
            }
            answered_.notify_all();
        }
        // Acted on only after the messages that came before the bad line were delivered.
        if (refusal) {
            reason = *refusal;
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            closeReason_ = reason;
        }
        // If close() was first, its reason replaces this loop's, so the handler hears the same one
        // as the waiting commands.
        reason = closeReason_;
    }
    answered_.notify_all();
    if (closedHandler_) closedHandler_(reason);
}

void QMPClient::start()
{
    // Repeated calls start one thread. The handlers are read there without a lock, so they have to
    // be set before this.
    if (!reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
}

void QMPClient::connect(std::chrono::milliseconds timeout)
{
    start();
    {
        std::unique_lock lock(mutex_);
        // Closing ends the wait too, so a qemu that dies at its start is reported at once with its
        // reason rather than after the timeout.
        if (!answered_.wait_for(lock, timeout, [&] { return greeted_ || closed_; }) || !greeted_) {
            throw monitorError(closed_ ? closeReason_ : "qemu didn't answer on its monitor in time.");
        }
    }
    // qemu refuses other commands until this one has been answered.
    execute("qmp_capabilities", nullptr, timeout);
}

// A send may take only part of the line, so it repeats from where it stopped. An interrupted first
// send has passed nothing, and its retry carries the descriptor again.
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
    // Held until the answer is there: two commands' bytes can't mix, and the queue of answers has
    // a single taker. Time spent waiting for this lock isn't part of `timeout`, which starts once
    // the command is sent.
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
            // If command 7 timed out and its answer comes while 8 waits, the ids differ and it is
            // dropped; otherwise 8 would return the result of 7.
            if (answer.value("id", Json()) != Json(id)) continue;  // a stale answer of a timed-out command
            return answerValue(command, std::move(answer));
        }
        // Asked only once the queue is empty, so an answer that arrived just before the monitor
        // closed is still returned.
        if (closed_) throw monitorError(closeReason_);
        // A timeout with an answer in the queue goes round once more, as that answer may be the
        // awaited one.
        if (answered_.wait_until(lock, deadline) == std::cv_status::timeout && answers_.empty()) {
            throw monitorError("qemu didn't answer \"" + command + "\" in time.");
        }
    }
}

// qemu keeps the descriptor under `name`, by which later commands can refer to it.
void QMPClient::passDescriptor(const std::string& name, int fd) { execute("getfd", {{"fdname", name}}, std::chrono::seconds(10), fd); }

QMPClient::Json QMPClient::answerValue(const std::string& command, Json answer)
{
    if (!answer.is_object()) return Json();
    if (const auto error = answer.find("error"); error != answer.end()) {
        // qemu words its refusal in "desc" and names its kind in "class";
        // a refusal without them, or with them of another kind, is still one.
        std::string text = "qemu refused the command.";
        std::string kind;
        if (error->is_object()) {
            if (const auto desc = error->find("desc"); desc != error->end() && desc->is_string() && !desc->get_ref<const std::string&>().empty())
                text = desc->get<std::string>();
            if (const auto given = error->find("class"); given != error->end() && given->is_string()) kind = given->get<std::string>();
        }
        // back() needs a text that isn't empty, which holds because an empty "desc" was passed
        // over. "Device 'x' not found" gets its full stop here.
        if (text.back() != '.') text += '.';
        throw vzError(VZErrorCode::internalError, "qemu refused \"" + command + "\": " + text,
                      {.failureReason = std::move(kind), .recoverySuggestion = "Stop the virtual machine and start it again."});
    }
    // An answer without a value gives null rather than an error.
    const auto value = answer.find("return");
    return value != answer.end() ? std::move(*value) : Json();
}

}  // namespace corvane::vz
