/*
 * Serves JSON commands on a Unix socket, passing each connection through three stages. The accept
 * thread checks the peer's user id, a global queue task does the blocking read and decoding, and
 * the main queue runs the handler and sends the reply. The descriptor moves along with the work,
 * and whichever stage finishes or refuses the request closes it. The constructor prepares the
 * folder and clears the old socket file, so start() can bind. `lock_` guards the listening
 * descriptor and the stop flag, which stop() and the accept thread share.
 */
#include "runner/process/command_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "runner/process/runner_error.h"
#include "runner/runtime/runtime_log.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/socket_peer.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::runner {
namespace fs = std::filesystem;

void RequestBuffer::append(std::string_view chunk) {
    // Checked before the bytes are added, so the buffer doesn't grow past the limit. A request of
    // exactly 1048576 bytes is still accepted.
    if (bytes_.size() + chunk.size() > kMaxRequestBytes)
        throw RunnerError::socket("Request exceeded " + std::to_string(kMaxRequestBytes) + " bytes.");
    bytes_.append(chunk);
}

RunnerCommand decodeRunnerRequest(std::string_view bytes) {
    Json json;
    try {
        json = parseJSON(bytes);
    } catch (const RunnerError&) {
        throw;
    } catch (const std::exception& error) {
        throw RunnerError::socket(error.what());
    }
    if (!json.is_object()) throw RunnerError::socket("Invalid JSON request.");
    RunnerCommand command;
    // A missing or non-text command is not an error here; the empty name goes on to the handler.
    if (const auto it = json.find("command"); it != json.end() && it->is_string()) command.name = it->get<std::string>();
    if (const auto it = json.find("arguments"); it != json.end() && it->is_array()) {
        // Collected in a separate list so that a mixed one leaves no partial result: ["a", 1, "b"]
        // gives no arguments, not just "a".
        std::vector<std::string> arguments;
        bool allText = true;
        for (const Json& element : *it) {
            if (!element.is_string()) {
                allText = false;
                break;
            }
            arguments.push_back(element.get<std::string>());
        }
        if (allText) command.arguments = std::move(arguments);
    }
    return command;
}

// The end of the request is the end of the stream, so a client has to shut down its sending side
// before it waits for the reply.
std::string readRunnerRequest(int fd) {
    RequestBuffer buffer;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw socketSystemError("read() failed: ", errno);
        }
        if (n == 0) return buffer.bytes();
        buffer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

void writeRunnerReply(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error; without it, SIGPIPE would by
        // default end the runner.
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw socketSystemError("write() failed: ", errno);
        }
        // send may take only part of the bytes. If it takes 6000 of 10000, the next round starts
        // at offset 6000 with 4000 left.
        written += static_cast<std::size_t>(n);
    }
}

Json runnerErrorReply(const std::string& message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = message;
    return reply;
}

namespace {

// Writes the reply, ignoring a failure (the client then sees the closed
// connection), and closes the connection in every case.
void replyAndClose(int fd, const Json& reply) {
    try {
        writeRunnerReply(fd, writeJSON(reply));
    } catch (const std::exception&) {
    }
    ::close(fd);
}

// The parameters are taken by value because they are then stored in the coroutine's frame;
// references could dangle once the handler suspends.
asio::awaitable<void> answerOnMain(std::shared_ptr<const RunnerCommandServer::Handler> handler,
                                   RunnerCommand command, int fd) {
    Json reply;
    try {
        reply = co_await (*handler)(std::move(command));
    } catch (const std::exception& error) {
        reply = runnerErrorReply(error.what());
    }
    replyAndClose(fd, reply);
}

// Runs off the main queue since the read can block until the client sends or the timeout strikes.
// It owns `fd`: a bad request is answered and closed here, otherwise answerOnMain takes it over.
void handleConnection(int fd, std::shared_ptr<const RunnerCommandServer::Handler> handler) {
    RunnerCommand command;
    try {
        command = decodeRunnerRequest(readRunnerRequest(fd));
    } catch (const std::exception& error) {
        replyAndClose(fd, runnerErrorReply(error.what()));
        return;
    }
    // Commands run on the main queue one step at a time, in arrival order.
    dispatch::spawn(dispatch::Queue::main(), answerOnMain(std::move(handler), std::move(command), fd));
}

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    // Splits the milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000
    // µs. A value of zero would mean no timeout at all to the socket.
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

RunnerCommandServer::RunnerCommandServer(const UUID& vmID, Handler handler)
    : RunnerCommandServer(vmID, std::move(handler), Options{}) {}

RunnerCommandServer::RunnerCommandServer(const UUID& vmID, Handler handler, Options options)
    : handler_(std::make_shared<const Handler>(std::move(handler))), options_(std::move(options)) {
    // Reads options_, not the parameter, which has been moved from by now.
    const fs::path folder = options_.folder ? *options_.folder : platform::runSocketDirectory();
    socketPath_ = folder / (vmID.lowercaseString() + ".ctl");
    if (options_.folder) {
        fs::create_directories(folder);
    } else {
        provisioning::privateSocketDirectory();
    }
    std::error_code ignored;
    // bind() fails on a path that already exists, even if no process listens there any more. A
    // missing file is no error.
    fs::remove(socketPath_, ignored);
}

// The stop also joins the accept thread; destroying a std::thread that is still joinable would end
// the process.
RunnerCommandServer::~RunnerCommandServer() { stop(); }

void RunnerCommandServer::start() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw socketSystemError("socket() failed: ", errno);
    const std::string path = socketPath_.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so the path must be shorter than the field. A
    // path of 103 characters passes and takes 104 bytes.
    if (path.size() >= 104 || path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw RunnerError::socket("Socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close() may change errno.
        const int error = errno;
        ::close(fd);
        throw socketSystemError("bind() failed for " + path + ": ", error);
    }
    ::chmod(path.c_str(), 0600);
    // Listening comes after the chmod: until then connections are refused, so no client gets in
    // before mode 0600 has been applied.
    if (::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        throw socketSystemError("listen() failed: ", error);
    }
    {
        // The descriptor is stored before the thread starts, as acceptLoop reads it from there.
        std::lock_guard guard(lock_);
        serverFD_ = fd;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void RunnerCommandServer::stop() {
    int fd = -1;
    {
        std::lock_guard guard(lock_);
        // Set before the shutdown below, so that the accept it makes fail is taken as a stop and
        // not logged as an error. Swapping the descriptor for -1 under the same lock lets one call
        // close it; a repeated stop finds nothing to close.
        stopped_ = true;
        fd = serverFD_;
        serverFD_ = -1;
    }
    if (fd >= 0) {
        // Wakes the blocked accept before the descriptor goes away.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::error_code ignored;
        fs::remove(socketPath_, ignored);
    }
    // A thread can't join itself, so a stop made on the accept thread skips this.
    if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
}

void RunnerCommandServer::acceptLoop() {
    const uid_t allowed = options_.allowedUID ? *options_.allowedUID : ::getuid();
    for (;;) {
        int listener;
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
            // Copied so that accept can block without the lock; holding it there would keep stop()
            // from ever getting in.
            listener = serverFD_;
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            const int error = errno;
            {
                std::lock_guard guard(lock_);
                if (stopped_) return;
            }
            // The waiting connection stays queued when resources run out, so accept would fail
            // again at once. The pause keeps the loop from spinning until some are freed.
            if (error == ENOMEM || error == ENFILE || error == EMFILE || error == ENOBUFS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // A signal, or a client that gave up before it was accepted, says nothing about the
            // listener, so accepting goes on.
            if (error == EINTR || error == ECONNABORTED) continue;
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                std::string("Runner command server stopped accepting: ") + std::strerror(error));
            return;
        }
        {
            // stop() may have run between accept's return and here; the new connection is then
            // closed without a reply.
            std::lock_guard guard(lock_);
            if (stopped_) {
                ::close(connection);
                return;
            }
        }
        // Nothing of another user's request is read.
        const auto uid = platform::socketPeerUserID(connection);
        // A peer whose user id can't be found out is refused just like one with the wrong id.
        if (!uid || *uid != allowed) {
            replyAndClose(connection, runnerErrorReply("Unauthorized runner client."));
            continue;
        }
        setTimeouts(connection, options_.connectionTimeout);
        // The task gets its own share of the handler and not `this`, because stop() doesn't wait
        // for queued connections and they may outlive the server.
        auto handler = handler_;
        dispatch::Queue::global().post([connection, handler] { handleConnection(connection, handler); });
    }
}

}  // namespace corvane::runner
