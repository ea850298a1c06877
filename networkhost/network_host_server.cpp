/*
 * Answers the network host's clients over a Unix domain socket, with a file lock that keeps a
 * second host from starting. create() prepares the folders, takes the lock and clears the socket
 * path; start() then runs the accept loop on a detached thread, which gives each accepted client a
 * thread of its own. That thread reads a line, blocks while handleRequest() answers it on the main
 * queue, and writes the reply before it reads on. The networks a client acquired are remembered
 * per connection and given back when its request loop ends, so a crashed client leaves no peer
 * count behind.
 */
#include "networkhost/network_host_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "base/json_coding.h"
#include "networkhost/host_errors.h"
#include "networkhost/network_host_lifecycle.h"
#include "networkhost/network_host_log.h"
#include "networkhost/network_manager.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/socket_peer.h"

namespace corvane::networkhost {
namespace {

namespace fs = std::filesystem;
using networking::NetworkHostSession;

std::string errnoText(int code) { return std::strerror(code); }

// Creates the missing folders of `folder` with `mode`, the existing ones
// left as they are.
void createFolders(const fs::path& folder, std::optional<mode_t> mode) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    // mkdir() makes one level only, so parents come first. The comparison ends the recursion at
    // the root, whose parent is itself.
    if (folder.has_parent_path() && folder.parent_path() != folder) createFolders(folder.parent_path(), mode);
    // EEXIST is no failure: another process may have made the folder since the check above.
    // Without a mode the folder gets 0777 less the umask.
    if (::mkdir(folder.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST) throw HostServerError(errnoText(errno));
    // The umask also cuts the mode given to mkdir(), so the wanted bits are set again.
    if (mode) ::chmod(folder.c_str(), *mode);
}

// Runs `work` as a task on the main queue and blocks the calling thread
// until it has ended.
template <class T>
T onMainQueue(asio::awaitable<T> work) {
    // Calling this from the main queue would hang, as the thread would wait for a task that only
    // it can run.
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    // Takes its data as parameters, which a coroutine keeps in its own frame. Captures would live
    // in the lambda object, which can be gone while the task is still finishing.
    auto wrapped = [](asio::awaitable<T> body, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(body));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    dispatch::spawn(dispatch::Queue::main(), wrapped(std::move(work), done));
    return future.get();
}

// The plain pointer stays valid because serve() blocks until this has ended.
asio::awaitable<void> releaseOnMain(NetworkHostConnection* connection) {
    connection->releaseAcquired();
    co_return;
}

Json pidResult() {
    Json result = Json::object();
    result["pid"] = static_cast<std::int64_t>(::getpid());
    return result;
}

}  // namespace

Json successReply(Json result) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return reply;
}

Json failureReply(std::string_view error) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = std::string(error);
    return reply;
}

fs::path networkHostLockPath() {
    return platform::applicationSupportDirectory() / "Corvane" / "run" / "network-host.lock";
}

bool isPrivateSocketFolder(const fs::path& folder) {
    // The checks and the mode change go through one descriptor, so they concern the same folder
    // even if the path changes meanwhile. O_NOFOLLOW makes the open fail when the folder itself is
    // a link.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool isPrivate = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
    // Mode 0755 gives 0755 & 077 = 055, so the folder is narrowed to 0700; mode 0700 gives 0 and
    // is left alone.
    if (isPrivate && (status.st_mode & 077) != 0) isPrivate = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return isPrivate;
}

// ----- Server ----------------------------------------------------------------

NetworkHostServer::NetworkHostServer(std::shared_ptr<NetworkLender> manager,
                                     std::shared_ptr<NetworkHostLifecycle> lifecycle)
    : manager_(std::move(manager)), lifecycle_(std::move(lifecycle)), socketPath_(NetworkHostSession::socketURL()) {}

std::shared_ptr<NetworkHostServer> NetworkHostServer::create(std::shared_ptr<NetworkLender> manager,
                                                             std::shared_ptr<NetworkHostLifecycle> lifecycle) {
    std::shared_ptr<NetworkHostServer> server(new NetworkHostServer(std::move(manager), std::move(lifecycle)));
    server->prepareSocketFolder();
    server->address_ = NetworkHostSession::makeSocketAddress(server->socketPath_);
    const fs::path lockPath = networkHostLockPath();
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw HostServerError("Could not open network host lock: " + errnoText(errno));
    // LOCK_NB fails at once instead of waiting for the running host. The kernel drops the lock
    // with its last descriptor, so a crashed host doesn't block the next one, and O_CLOEXEC keeps
    // executed child programs from holding it on.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw HostServerError("Another CorvaneNetworkHost instance is already running.");
    }
    server->lockFD_ = fd;
    // Only the holder of the lock may take a dead host's socket away.
    std::error_code ignored;
    fs::remove(server->socketPath_, ignored);
    return server;
}

NetworkHostServer::~NetworkHostServer() {
    if (lockFD_ >= 0) ::close(lockFD_);
}

// createFolders() leaves an existing socket folder as it is, so owner and mode still have to be
// checked afterwards.
void NetworkHostServer::prepareSocketFolder() {
    const fs::path folder = socketPath_.parent_path();
    createFolders(folder, 0700);
    createFolders(networkHostLockPath().parent_path(), std::nullopt);
    if (!isPrivateSocketFolder(folder))
        throw networking::NetworkHostClientError::socket(
            folder.native() +
            " isn't a private folder owned by you, so Corvane won't put its network socket there. Remove it (an "
            "administrator may have to) and try again.");
}

void NetworkHostServer::start() {
    // The accept loop blocks for the life of the host: a thread of its own
    // rather than one of the small pool's.
    std::thread([self = shared_from_this()] { self->listen(); }).detach();
}

void NetworkHostServer::listen() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        networkHostLog("socket() failed: " + errnoText(errno));
        return;
    }
    // Stored before bind(), so that the stop() posted on a failure finds the descriptor and closes
    // it.
    serverFD_ = fd;
    std::string failure;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_.address), address_.length) != 0) {
        failure = "bind() failed: " + errnoText(errno);
    } else {
        ::chmod(socketPath_.c_str(), 0600);
        // Clients can connect only once listen() has succeeded, so the socket file's mode is set
        // before that.
        if (::listen(fd, 16) != 0) failure = "listen() failed: " + errnoText(errno);
    }
    if (!failure.empty()) {
        networkHostLog("Socket server failed: " + failure);
        dispatch::Queue::main().post([self = shared_from_this()] { self->stop(); });
        return;
    }
    // stop() sets serverFD_ to -1 and shuts the socket down, which makes accept4() fail and the
    // loop end.
    while (serverFD_ >= 0) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            const int code = errno;
            if (code == EINTR || code == ECONNABORTED) continue;
            // When descriptors or memory run out, accept4() would fail again at once, so the pause
            // keeps the loop from spinning until some are freed.
            if (code == ENOMEM || code == ENFILE || code == EMFILE || code == ENOBUFS) {
                if (serverFD_ < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            break;
        }
        // The connection is built inside its thread, and its destructor closes the client after
        // serve(). The copied shared pointers keep the manager and lifecycle alive even if the
        // server goes first.
        std::thread([client, manager = manager_, lifecycle = lifecycle_] {
            NetworkHostConnection connection(client, manager, lifecycle);
            connection.serve();
        }).detach();
    }
}

void NetworkHostServer::stop() {
    // The exchange hands the descriptor to one caller only, so a second stop() can't close a
    // number that has since been reused.
    if (const int fd = serverFD_.exchange(-1); fd >= 0) {
        // Wakes the accept loop, which a plain close leaves waiting.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    // The file goes before the lock is given up. The other way round, a new host could already
    // have bound its socket at this path and would lose it.
    std::error_code ignored;
    fs::remove(socketPath_, ignored);
    if (lockFD_ >= 0) {
        ::flock(lockFD_, LOCK_UN);
        ::close(lockFD_);
        lockFD_ = -1;
    }
}

// ----- Connection ------------------------------------------------------------

NetworkHostConnection::NetworkHostConnection(int fd, std::shared_ptr<NetworkLender> manager,
                                             std::shared_ptr<NetworkHostLifecycle> lifecycle)
    : fd_(fd), manager_(std::move(manager)), lifecycle_(std::move(lifecycle)) {}

NetworkHostConnection::~NetworkHostConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// A buffer of "ab", a line feed and "cd" yields "ab" and keeps "cd". An empty line yields an empty
// string, which is not the same as none.
std::optional<std::string> NetworkHostConnection::takeLine(std::string& buffer) {
    const auto end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

NetworkHostConnection::Read NetworkHostConnection::readLine(std::string& line) {
    for (;;) {
        if (auto next = takeLine(buffer_)) {
            if (next->size() > kMaxRequestLineBytes) return Read::tooLong;
            line = std::move(*next);
            return Read::line;
        }
        // Checked before each read, so an unfinished line never grows the buffer past 1048576 +
        // 8192 bytes. A line of exactly 1048576 bytes is still accepted.
        if (buffer_.size() > kMaxRequestLineBytes) return Read::tooLong;
        char chunk[8192];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An orderly close and a socket error both end here, and a last line without its line feed
        // is dropped.
        return Read::ended;
    }
}

bool NetworkHostConnection::writeReply(const Json& reply) {
    std::string bytes;
    try {
        bytes = writeJSON(reply);
    } catch (const std::exception&) {
        return false;
    }
    bytes += '\n';
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would by default end the whole host.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

void NetworkHostConnection::serve() {
    // Comes before any byte is read, so a process of another user gets one refusal and runs no
    // command.
    if (!platform::socketPeerIsOwnUser(fd_)) {
        writeReply(failureReply(kUnauthorizedClientText));
        return;
    }
    for (;;) {
        std::string line;
        const Read read = readLine(line);
        if (read == Read::ended) break;
        // The rest of the long line may still be arriving and would be taken for new requests, so
        // the connection ends.
        if (read == Read::tooLong) {
            writeReply(failureReply(kInvalidJSONRequestText));
            break;
        }
        if (line.empty()) continue;
        const Json reply = onMainQueue(handleRequest(std::move(line)));
        if (!writeReply(reply)) break;
    }
    // Reached however the loop ended, and it must finish before the connection is destroyed.
    onMainQueue(releaseOnMain(this));
}

asio::awaitable<Json> NetworkHostConnection::handleRequest(std::string line) {
    dispatch::assertMainQueue();
    Json request;
    try {
        request = parseJSON(line);
    } catch (const std::exception&) {
        co_return failureReply(kInvalidJSONRequestText);
    }
    const auto command = request.is_object() ? request.find("command") : request.end();
    if (!request.is_object() || command == request.end() || !command->is_string())
        co_return failureReply(kInvalidJSONRequestText);
    const std::string& name = command->get_ref<const std::string&>();
    Json result = pidResult();
    if (name == "ping") {
        result["networkCount"] = manager_->networkCount();
        result["executableModified"] = lifecycle_->launchIdentity().modified;
        result["executableInode"] = lifecycle_->launchIdentity().inode;
        co_return successReply(std::move(result));
    }
    if (name == "retire") {
        lifecycle_->retire();
        result["retiring"] = true;
        co_return successReply(std::move(result));
    }
    if (name == "reconcile") {
        manager_->releaseDeletedNetworks();
        result["networkCount"] = manager_->networkCount();
        co_return successReply(std::move(result));
    }
    if (name == "subnets") {
        Json subnets = Json::object();
        for (const auto& [id, cidr] : manager_->subnets()) subnets[id] = cidr;
        result["subnets"] = std::move(subnets);
        co_return successReply(std::move(result));
    }
    if (name != "acquire") co_return failureReply(kUnknownCommandText);

    std::optional<UUID> networkID;
    if (const auto arguments = request.find("arguments");
        arguments != request.end() && arguments->is_array() && !arguments->empty()) {
        bool allText = true;
        // Only the first argument is used, yet one that isn't a string spoils the request: a valid
        // UUID followed by the number 5 is refused.
        for (const auto& argument : *arguments) allText = allText && argument.is_string();
        if (allText) networkID = UUID::parse(arguments->front().get_ref<const std::string&>());
    }
    if (!networkID) co_return failureReply(kAcquireNeedsUUIDText);

    // A network counts one peer per connection. Acquiring it again returns a lease without raising
    // the count, which matches the single releasePeer() per id in releaseAcquired().
    const bool held = acquired_.contains(*networkID);
    std::optional<NetworkLease> lease;
    std::string failure;
    try {
        lease = co_await manager_->acquire(*networkID, !held);
    } catch (const HostNetworkError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!lease) co_return failureReply(failure);
    // Recorded only after success, so a failed acquire leaves nothing to give back. The lifecycle
    // hears of a connection at its first network, not at a mere ping.
    if (!held) {
        acquired_.insert(*networkID);
        if (!attached_) {
            attached_ = true;
            lifecycle_->peerAttached();
        }
    }
    result["generation"] = lease->generation.string();
    result["serialization"] = base64Encode(lease->serialization);
    co_return successReply(std::move(result));
}

void NetworkHostConnection::releaseAcquired() {
    dispatch::assertMainQueue();
    for (const auto& id : acquired_) manager_->releasePeer(id);
    acquired_.clear();
    if (attached_) {
        attached_ = false;
        lifecycle_->peerDetached();
    }
}

}  // namespace corvane::networkhost
