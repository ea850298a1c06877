// Threads with the names and stack sizes the runner's guest-agent parts give
// them (Linux keeps the first 15 bytes of a name).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::agent {

// Starts `body` on a detached thread; a stack size of 0 keeps the default.
// Throws std::system_error when no thread can be made.
void startDetachedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body);

// The same kind of thread, kept by its owner, who waits for it to end
// (join()) before letting go of what it uses: a thread left running while
// the process exits races the exit's own work (the leak check's stop of
// every thread, the statics' destructors).
class NamedThread {
public:
    NamedThread() = default;
    // Throws std::system_error when no thread can be made.
    NamedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body);
    ~NamedThread();
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    bool joinable() const { return started_; }
    // True on the thread itself, which can't wait for its own end.
    bool isCurrent() const;
        // Waits for the body to return; on the thread itself, or without a
    // thread, does nothing but let go of it. Destruction joins too.
    void join();

private:
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace corvane::agent
