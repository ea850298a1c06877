// Test fixture: a scripted guest agent on one port of an endpoints folder
// (and a count of the threads of a name).
// Each accepted connection reads the sentinel (and, on the API port, the
// request head and body), records them and answers with the script's reply
// after its delay; a reply of none closes without answering.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::agent::testing {

// The threads of this process named `name`, of which Linux keeps the first
// 15 bytes.
inline std::size_t threadsNamed(const std::string& name)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen == name.substr(0, 15)) ++count;
    }
    return count;
}

struct RecordedRequest {
    std::string sentinel;
    std::string head;
    std::string body;
};

class ScriptedAgent {
public:
    // `reply(request)` gives the bytes to answer with; none answers nothing
    // and holds the connection until the peer goes.
    using Script = std::function<std::optional<std::string>(const RecordedRequest&)>;

    ScriptedAgent(const std::filesystem::path& endpoints, unsigned port, Script script, bool readsHead = true)
        : script_(std::move(script)), readsHead_(readsHead)
    {
        std::filesystem::create_directories(endpoints);
        path_ = (endpoints / std::to_string(port)).string();
        ::unlink(path_.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, path_.size());
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listen_, 16);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedAgent()
    {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
        // Joined without the lock: a worker still serving takes it to record.
        std::vector<std::thread> workers;
        {
            std::lock_guard guard(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        ::unlink(path_.c_str());
    }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    std::size_t connections() const { return connections_.load(); }

private:
    void acceptLoop()
    {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++connections_;
            std::lock_guard guard(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    static bool readByte(int fd, char& byte) { return ::recv(fd, &byte, 1, 0) == 1; }
    void serve(int fd)
    {
        RecordedRequest request;
        char byte;
        while (request.sentinel.size() < 5 && readByte(fd, byte)) request.sentinel.push_back(byte);
        if (readsHead_) {
            while (readByte(fd, byte)) {
                request.head.push_back(byte);
                if (request.head.size() >= 4 && request.head.compare(request.head.size() - 4, 4, "\r\n\r\n") == 0) break;
                if (!readsHead_) break;
            }
            std::string lower = request.head;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = lower.find("content-length: ");
            if (at != std::string::npos) {
                std::size_t length = std::stoul(lower.substr(at + 16));
                // The body in large pieces: uploads of megabytes would crawl one byte at a time.
                char chunk[65536];
                while (request.body.size() < length) {
                    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, length - request.body.size()), 0);
                    if (got <= 0) break;
                    request.body.append(chunk, static_cast<std::size_t>(got));
                }
            }
        }
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
        }
        auto reply = script_(request);
        if (reply) {
            std::size_t offset = 0;
            while (offset < reply->size()) {
                ssize_t put = ::send(fd, reply->data() + offset, reply->size() - offset, MSG_NOSIGNAL);
                if (put <= 0) break;
                offset += static_cast<std::size_t>(put);
            }
        } else {
            while (!stopping_ && readByte(fd, byte)) {
            }
        }
        ::close(fd);
    }

    Script script_;
    bool readsHead_;
    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace corvane::agent::testing
