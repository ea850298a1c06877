#include "runner/runtime/serial_console_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/foundation/socket_peer.h"
#include "platform/foundation/unique_fd.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runtime {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {
constexpr std::size_t kBufferBytes = 4096;

// A descriptor shared by the bridge and its threads: it closes when the last
// holder lets go, so no thread reads a number that was reused.
struct SharedFd {
    explicit SharedFd(int value) : fd(value) {}
    UniqueFd fd;
};

struct ClientSlot {
    std::mutex lock;
    int fd = -1;
};

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}
}  // namespace

struct SerialConsoleBridge::State {
    std::shared_ptr<UniqueFd> guest;
    std::shared_ptr<SharedFd> host;
    std::shared_ptr<SharedFd> listen;
    fs::path socketPath;
    std::shared_ptr<ClientSlot> client = std::make_shared<ClientSlot>();
    fs::path logURL;
    // Touched only by the guest-output pump after construction.
    UniqueFd log;
    std::uint64_t logBytes = 0;

    void openLog() {
        log.reset(::open(logURL.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        logBytes = 0;
        if (log) {
            const off_t end = ::lseek(log.get(), 0, SEEK_END);
            logBytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
    }

    void appendToLog(const char* data, std::size_t size) {
        if (!log) return;
        const ssize_t written = ::write(log.get(), data, size);
        if (written < 0) return;
        logBytes += static_cast<std::uint64_t>(written);
        if (logBytes < kConsoleLogRotationBytes) return;
        log.reset();
        const fs::path previous = logURL.string() + ".1";
        std::error_code ignored;
        fs::remove(previous, ignored);
        fs::rename(logURL, previous, ignored);
        log.reset(::open(logURL.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        logBytes = 0;
    }
};

namespace {

void guestOutputPump(std::weak_ptr<SerialConsoleBridge::State> weak, std::shared_ptr<SharedFd> host,
                     std::shared_ptr<ClientSlot> client) {
    char buffer[kBufferBytes];
    for (;;) {
        const ssize_t got = ::read(host->fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        auto state = weak.lock();
        if (!state) return;
        // The log and the client get the output under the client's lock, so
        // that a client accepted once output is in the log never gets that
        // output too: it sees only what the guest wrote after it came.
        std::lock_guard lock(client->lock);
        state->appendToLog(buffer, static_cast<std::size_t>(got));
        if (client->fd >= 0 &&
            ::send(client->fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(got))
            ::shutdown(client->fd, SHUT_RDWR);
    }
}

void clientInputPump(int fd, std::shared_ptr<SharedFd> host, std::shared_ptr<ClientSlot> client) {
    char buffer[kBufferBytes];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (!sendAll(host->fd.get(), buffer, static_cast<std::size_t>(got))) break;
    }
    std::lock_guard lock(client->lock);
    if (client->fd == fd) client->fd = -1;
    ::close(fd);
}

void acceptLoop(std::weak_ptr<SerialConsoleBridge::State> weak, std::shared_ptr<SharedFd> listen,
                std::shared_ptr<SharedFd> host, std::shared_ptr<ClientSlot> client) {
    for (;;) {
        const int fd = ::accept4(listen->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (weak.expired()) {
            ::close(fd);
            return;
        }
        // The console is the guest's shell: a process that may override the
        // socket's mode reaches the file all the same, so the peer is asked
        // of the system, and another user's connection is closed unread.
        if (!platform::socketPeerIsOwnUserOrRoot(fd)) {
            const auto uid = platform::socketPeerUserID(fd);
            runtimeLog(LogLevel::warn, "Runtime",
                       "[Console] refused a connection from user " +
                           (uid ? std::to_string(*uid) : std::string("unknown")) + ".");
            ::close(fd);
            continue;
        }
        std::unique_lock lock(client->lock);
        if (client->fd == -1) {
            client->fd = fd;
            lock.unlock();
            std::thread(clientInputPump, fd, host, client).detach();
        } else {
            lock.unlock();
            sendAll(fd, kConsoleBusyText.data(), kConsoleBusyText.size());
            ::close(fd);
        }
    }
}

}  // namespace

std::unique_ptr<SerialConsoleBridge> SerialConsoleBridge::make(const UUID& vmID,
                                                               const fs::path& logURL,
                                                               const fs::path& socketFolder) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    auto state = std::make_shared<State>();
    state->guest = std::make_shared<UniqueFd>(pair[0]);
    state->host = std::make_shared<SharedFd>(pair[1]);
    state->logURL = logURL;
    state->openLog();
    state->socketPath = socketFolder / (vmID.lowercaseString() + ".tty");

    const std::string& path = state->socketPath.native();
    // The platform's socket address holds 104 bytes with the terminating zero.
    if (path.size() + 1 > 104) return nullptr;
    std::error_code ignored;
    fs::remove(state->socketPath, ignored);
    UniqueFd listenFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenFd) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    if (::listen(listenFd.get(), 1) != 0 || ::chmod(path.c_str(), 0600) != 0) {
        fs::remove(state->socketPath, ignored);
        return nullptr;
    }
    state->listen = std::make_shared<SharedFd>(listenFd.release());

    std::weak_ptr<State> weak = state;
    std::thread(guestOutputPump, weak, state->host, state->client).detach();
    std::thread(acceptLoop, weak, state->listen, state->host, state->client).detach();
    return std::unique_ptr<SerialConsoleBridge>(new SerialConsoleBridge(std::move(state)));
}

SerialConsoleBridge::SerialConsoleBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

SerialConsoleBridge::~SerialConsoleBridge() {
    // Shutting the listener down wakes the accept loop, which then ends.
    ::shutdown(state_->listen->fd.get(), SHUT_RDWR);
    std::error_code ignored;
    fs::remove(state_->socketPath, ignored);
    {
        std::lock_guard lock(state_->client->lock);
        if (state_->client->fd >= 0) ::shutdown(state_->client->fd, SHUT_RDWR);
    }
    // The host end stays open while a pump holds it; shutting it down ends
    // the guest-output pump too.
    ::shutdown(state_->host->fd.get(), SHUT_RDWR);
}

std::unique_ptr<SerialConsoleBridge> makeConsoleBridgeOrWarn(const UUID& vmID, const fs::path& logURL,
                                                             const fs::path& socketFolder) {
    auto bridge = SerialConsoleBridge::make(vmID, logURL, socketFolder);
    if (!bridge) runtimeLog(LogLevel::warn, "Runtime", kConsoleBridgeUnavailableText);
    return bridge;
}

const std::shared_ptr<UniqueFd>& SerialConsoleBridge::guestHandle() const { return state_->guest; }
const fs::path& SerialConsoleBridge::socketPath() const { return state_->socketPath; }

}  // namespace corvane::runtime
