// The size-capped text log of the host programs: "<time> <tag> <message>\n"
// lines in "<support>/Corvane/logs/<fileName>", rotated to "<fileName>.1"
// once the file reaches 8 MiB. Writing never fails towards the caller: a log
// that can't be written loses the line, and the next line tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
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

    // Writes no more lines for the rest of the process, and lets go of the
    // file: the uninstaller removes the logs, and a line written afterwards
    // would bring their folder back.
    void stop();

private:
    // An open log file, shared by the lines being written to it: the last
    // one to let go of it closes it, so a line written while another thread
    // opens a new file or rotates never writes to a closed descriptor.
    struct OpenFile {
        int fd = -1;
        std::filesystem::path path;
        // HOME when it was opened: the path is found again only when it changed.
        std::string home;
        std::atomic<std::uint64_t> size{0};
        ~OpenFile();
    };

    std::shared_ptr<OpenFile> currentFile();
    std::shared_ptr<OpenFile> openFile(std::string_view home);
    void dropFile(const std::shared_ptr<OpenFile>& file);
    void rotate(const std::shared_ptr<OpenFile>& file);

    std::string fileName_;
    // Guards `file_` only: lines are written outside it, each in one
    // appending write, so threads that log at once don't wait for each
    // other's writes.
    std::mutex lock_;
    std::shared_ptr<OpenFile> file_;
    std::atomic<bool> stopped_{false};
};

}  // namespace corvane::platform
