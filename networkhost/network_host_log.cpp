#include "networkhost/network_host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "base/date.h"
#include "platform/foundation/folders.h"

namespace corvane::networkhost {
namespace {

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Rotation renames the file; one lock keeps two threads from rotating the
// same full file twice.
std::mutex& rotationLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(std::string_view)>& lineSink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

namespace network_host_log_testing {

void setLineSink(std::function<void(std::string_view line)> sink) { lineSink() = std::move(sink); }

}  // namespace network_host_log_testing

std::filesystem::path networkHostLogURL() {
    // Found at each line: HOME decides it, and it stays put in the program.
    return platform::corvaneSupportDirectory() / "logs" / "CorvaneNetworkHost.log";
}

void networkHostLog(std::string_view message) {
    std::string line = formatISO8601Plain(Date::now());
    line += ' ';
    line += message;
    line += '\n';
    if (const auto& sink = lineSink()) return sink(line);
    const auto path = networkHostLogURL();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, line);
        struct stat status {};
        if (::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= kNetworkHostLogRotationBytes) {
            const std::lock_guard guard(rotationLock());
            struct stat current {};
            // Only the file this line went into is rotated, not one that
            // another thread rotated and started meanwhile.
            if (::stat(path.c_str(), &current) == 0 && current.st_ino == status.st_ino) {
                auto rotated = path;
                rotated += ".1";
                std::filesystem::rename(path, rotated, ignored);
            }
        }
        ::close(fd);
    }
    writeAll(STDERR_FILENO, line);
}

}  // namespace corvane::networkhost
