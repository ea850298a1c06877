// The size-capped text log of the host programs: "<time> <tag> <message>\n"
// lines in "<support>/Corvane/logs/<fileName>", rotated to "<fileName>.1"
// once the file reaches 8 MiB. Writing never fails towards the caller: a log
// that can't be written loses the line, and the next line tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr std::uint64_t kMaxLogBytes = 8'388'608;

class RotatingFileLog {
public:
    explicit RotatingFileLog(std::string fileName);
    ~RotatingFileLog();
    RotatingFileLog(const RotatingFileLog&) = delete;
    RotatingFileLog& operator=(const RotatingFileLog&) = delete;

    // Appends one line; safe from any thread. The tag is written as given
    // (the caller supplies the brackets); the message unchanged.
    void write(std::string_view tag, std::string_view message);

    // Where the log file lies; found again at each call, since HOME decides it.
    std::filesystem::path fileURL() const;

private:
    int openHandle();
    void closeHandle();
    void rotate();

    std::string fileName_;
    std::mutex lock_;
    int handle_ = -1;
    std::filesystem::path openedPath_;
    // HOME when the handle was opened: the path is found again only when it changed.
    std::string openedHome_;
    std::uint64_t bytesWritten_ = 0;
};

}  // namespace corvane::platform
