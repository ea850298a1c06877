// Test fixture: a guest agent's tunnel port on an endpoints folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::agent::testing {

using namespace std::chrono_literals;

// A guest agent's tunnel port: reads the sentinel and the request line, waits
// `delay`, answers `reply` and, after an "OK", serves the service: it reads
// until the host's end of stream, then answers "pong:" and what it read.
class TunnelAgent {
public:
    TunnelAgent(const std::filesystem::path& endpoints, std::string reply, std::chrono::milliseconds delay = 0ms,
                std::string greeting = {})
        : reply_(std::move(reply)), delay_(delay), greeting_(std::move(greeting))
    {
        std::filesystem::create_directories(endpoints);
        path_ = (endpoints / "1101").string();
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, path_.size());
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 16);
        thread_ = std::thread([this] {
            for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard guard(mutex_);
                workers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~TunnelAgent()
    {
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
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // Whether the host closed a tunnel that was answered "OK" before it sent anything.
    bool sawUnusedTunnelClosed() const { return unusedClosed_; }

private:
    void serve(int fd)
    {
        std::string sentinel, line;
        char byte;
        while (sentinel.size() < 5 && ::recv(fd, &byte, 1, 0) == 1) sentinel.push_back(byte);
        while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') line.push_back(byte);
        {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        }
        std::this_thread::sleep_for(delay_);
        const std::string answer = reply_ + greeting_;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (reply_.rfind("OK", 0) == 0) {
            std::string received;
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
            if (received.empty()) unusedClosed_ = true;
            const std::string pong = "pong:" + received;
            ::send(fd, pong.data(), pong.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::string reply_;
    std::chrono::milliseconds delay_;
    std::string greeting_;
    std::string path_;
    int listen_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> lines_;
    std::atomic<bool> unusedClosed_{false};
};

}  // namespace corvane::agent::testing
