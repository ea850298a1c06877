// Sole ownership of an open file descriptor, closed when the owner goes.
#pragma once

#include <utility>

namespace corvane::platform {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd` (-1: none).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (its result is of no use to an owner that
    // is letting go) and takes `fd` instead.
    void reset(int fd = -1) noexcept;

    // Closes the descriptor held and answers close's result (0, or -1 with
    // errno set), for writers that must know whether their data made it.
    // Holds none afterwards, also on failure.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace corvane::platform
