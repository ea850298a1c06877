// What the disk-copying benchmarks share: a sparse disk with data spread
// over it, `cp --reflink=auto` to measure against, and their timing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// Writes `dataBytes` in chunks of `chunkBytes` spread evenly over a sparse
// file of `diskBytes`; `seed` varies the bytes so two disks differ. Exits
// the benchmark when the disk cannot be written.
inline void makeSparseDisk(const std::filesystem::path& file, std::uint64_t diskBytes, std::uint64_t dataBytes,
                           std::uint64_t chunkBytes, char seed = 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(diskBytes)) != 0) {
        std::perror("disk");
        std::exit(1);
    }
    std::vector<char> chunk(chunkBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7919 + seed) % 251 + 1);
    const std::uint64_t chunks = std::max<std::uint64_t>(1, dataBytes / chunkBytes);
    const std::uint64_t stride = diskBytes / chunks;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        chunk[0] = static_cast<char>(i);
        std::uint64_t done = 0;
        while (done < chunkBytes) {
            const ssize_t written =
                ::pwrite(fd, chunk.data() + done, chunkBytes - done, static_cast<off_t>(i * stride + done));
            if (written <= 0) {
                std::perror("write");
                std::exit(1);
            }
            done += static_cast<std::uint64_t>(written);
        }
    }
    ::fsync(fd);
    ::close(fd);
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `cp --reflink=auto from to`; its exit status, or -1.
inline int runCopyTool(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::vector<std::string> arguments = {"cp", "--reflink=auto", from.string(), to.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes this process, and the children it has waited for (the diskutil
// runs that attach and eject), handed to write calls (`wchar` of
// /proc/self/io) and caused to be written to storage (`write_bytes`, less
// `cancelled_write_bytes` of files removed before they reached it).
struct WrittenBytes {
    std::uint64_t handed = 0;
    std::int64_t stored = 0;
};

inline WrittenBytes writtenSoFar() {
    WrittenBytes bytes;
    std::FILE* file = std::fopen("/proc/self/io", "re");
    if (!file) return bytes;
    char name[64];
    unsigned long long value = 0;
    while (std::fscanf(file, "%63[^:]: %llu\n", name, &value) == 2) {
        const std::string key = name;
        if (key == "wchar") bytes.handed = value;
        if (key == "write_bytes") bytes.stored += static_cast<std::int64_t>(value);
        if (key == "cancelled_write_bytes") bytes.stored -= static_cast<std::int64_t>(value);
    }
    std::fclose(file);
    return bytes;
}

// Runs `work` after a sync and syncs after it; prints what it wrote against
// `dataBytes`, the data it had to write (target: once).
template <class Work>
void printBytesWritten(const char* label, std::uint64_t dataBytes, Work work) {
    ::sync();
    const WrittenBytes before = writtenSoFar();
    work();
    ::sync();
    const WrittenBytes after = writtenSoFar();
    const double handed = static_cast<double>(after.handed - before.handed);
    const double stored = static_cast<double>(after.stored - before.stored);
    const double data = static_cast<double>(dataBytes);
    std::printf("%s: %.1f MiB handed to write calls, %.1f MiB stored, for %.1f MiB of data: %.2f and %.2f times "
                "the data (target 1)\n",
                label, handed / 1048576.0, stored / 1048576.0, data / 1048576.0, handed / data, stored / data);
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace corvane::bench
