// For tests: qemu's side of the monitor (QMP), scripted, on a socket pair
// whose other end a QMPClient takes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::vz::testing {

// qemu's side of the monitor, scripted: reads each command (and a descriptor
// sent with it) and answers with the lines the test gives for it.
class ScriptedMonitor {
public:
    using Json = nlohmann::json;
    using Script = std::function<std::vector<std::string>(const Json& request, int fd)>;

    explicit ScriptedMonitor(Script script) : script_(std::move(script))
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        client_ = fds[0];
        peer_ = fds[1];
        // Started in the body, not the initializer list: thread_ is declared before the mutex and
        // the records, and run() uses those as well as peer_.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the shutdown wakes a recvmsg() that is waiting, so run() returns and the
    // join ends. Only then is the descriptor closed, as the thread could otherwise use a number
    // already given to another file.
    ~ScriptedMonitor()
    {
        ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(peer_);
    }
    // The caller's to close; the destructor closes only the monitor's own end.
    int clientEnd() const { return client_; }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // Every request as it came, "id" and all.
    std::vector<Json> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // At most the first 63 bytes of the descriptor received last, empty when none came.
    std::string passedFileContents() const
    {
        std::lock_guard lock(mutex_);
        return passed_;
    }

private:
    // A client that has gone must not kill the test with SIGPIPE. The result is dropped because
    // run() learns of the end from its next recvmsg().
    void say(const std::string& line) { [[maybe_unused]] auto n = ::send(peer_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }

    void run()
    {
        say(R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})");
        std::string buffer;
        for (;;) {
            char chunk[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            iovec io{chunk, sizeof chunk};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(peer_, &message, MSG_CMSG_CLOEXEC);
            if (n <= 0) return;
            int fd = -1;
            if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            // A read can end inside a command or hold several; whole lines are handled here and
            // the rest waits in the buffer for the next read.
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                Json request = Json::parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(request["execute"].get<std::string>());
                    requests_.push_back(request);
                    if (fd >= 0) {
                        char bytes[64] = {};
                        // Reads from position 0 whatever offset the sender left, since both
                        // descriptors share one.
                        const ssize_t got = ::pread(fd, bytes, sizeof bytes - 1, 0);
                        passed_ = std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
                    }
                }
                if (fd >= 0) ::close(fd);
                // Later commands from the same read must not be taken to carry this descriptor.
                fd = -1;
                if (request["execute"] == "qmp_capabilities") {
                    say(R"({"return": {}, "id": )" + request["id"].dump() + "}");
                    continue;
                }
                // Called without mutex_ held, so a script may itself ask for commands() or
                // requests().
                auto lines = script_(request, -1);
                for (auto& line : lines) {
                    // Lines listed after "<close>" are never sent.
                    if (line == "<close>") {
                        ::shutdown(peer_, SHUT_RDWR);
                        return;
                    }
                    const std::string id = request["id"].dump();
                    // With a request id of 2, "id": $ID becomes "id": 2, at each place the mark
                    // occurs.
                    for (std::size_t at; (at = line.find("$ID")) != std::string::npos;) line.replace(at, 3, id);
                    say(line);
                }
            }
        }
    }

    Script script_;
    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
    // Guards the three records below, which run() fills while the test reads them.
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<Json> requests_;
    std::string passed_;
};

}  // namespace corvane::vz::testing
