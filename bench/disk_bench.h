// What the disk-copying benchmarks share: a sparse disk with data spread
// over it, `cp --reflink=auto` to measure against, and their timing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `cp --reflink=auto <sources...> <target>` (a file, or a folder for several
// sources); its exit status, or -1.
inline int runCopyTool(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& target) {
    std::vector<std::string> arguments = {"cp", "--reflink=auto"};
    for (const auto& source : sources) arguments.push_back(source.string());
    arguments.push_back(target.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runCopyTool(const std::filesystem::path& from, const std::filesystem::path& to) {
    return runCopyTool(std::vector<std::filesystem::path>{from}, to);
}

// Flushes every regular file at or below each of `outputs` to storage.
inline void flushToStorage(const std::vector<std::filesystem::path>& outputs) {
    const auto flush = [](const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    };
    for (const auto& output : outputs) {
        std::error_code error;
        if (!std::filesystem::is_directory(output, error)) {
            flush(output);
            continue;
        }
        for (std::filesystem::recursive_directory_iterator it(output, error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file(error)) flush(it->path());
    }
}

// A copy's time until its data is on storage, and the part of it before the
// fsync of its files (for a copy that flushes its own files, such as a
// flatten, nearly all of it).
struct Stored {
    double seconds = 0;
    double beforeFlush = 0;
};

// The time `work` takes, counted from after a sync (not counted: what
// earlier steps left unwritten isn't charged to it) to the end of the fsync
// of the files and folders `work` answers it made: a copy is timed until its
// data is on storage, not only in the page cache, and without the other
// programs' writes a second sync would wait for. Ours and the tool it is set
// beside are timed by this one rule.
template <class Work>
Stored storedSeconds(const Work& work) {
    ::sync();
    const auto start = Clock::now();
    const std::vector<std::filesystem::path> outputs = work();
    Stored stored;
    stored.beforeFlush = secondsSince(start);
    flushToStorage(outputs);
    stored.seconds = secondsSince(start);
    return stored;
}

// The bytes the file system allocated for the files (st_blocks).
inline std::uint64_t allocatedBytes(const std::vector<std::filesystem::path>& files) {
    std::uint64_t bytes = 0;
    for (const auto& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

// One synced run of `cp --reflink=auto` of `sources` into the new folder
// `scratch`: its seconds, and the bytes the copies allocate in `allocated`.
// The copies are removed afterwards. Exits the benchmark when cp fails.
inline Stored copyToolRun(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& scratch,
                          std::uint64_t& allocated) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::filesystem::create_directories(scratch);
    std::vector<std::filesystem::path> copies;
    for (const auto& source : sources) copies.push_back(scratch / source.filename());
    const Stored seconds = storedSeconds([&] {
        if (runCopyTool(sources, scratch) != 0) {
            std::fprintf(stderr, "cp failed\n");
            std::exit(1);
        }
        return copies;
    });
    allocated = allocatedBytes(copies);
    std::filesystem::remove_all(scratch, ignored);
    return seconds;
}

// One run of our copy and of `cp --reflink=auto` of the same files, each
// timed with storedSeconds, and the bytes each copy allocates.
struct CopyRun {
    Stored ours;
    std::uint64_t oursAllocated = 0;
    Stored tool;
    std::uint64_t toolAllocated = 0;
};

// Three runs of `run` (which answers a CopyRun): prints both medians with
// the single runs and the median part before the flush, the time ratio
// against `bound` and the bytes our copy allocates against cp's (target:
// equal); answers the time ratio.
template <class Run>
double printBesideCopyTool(const char* label, double bound, const Run& run) {
    std::vector<Stored> ours, tool;
    CopyRun last;
    for (int i = 0; i < 3; ++i) {
        last = run();
        ours.push_back(last.ours);
        tool.push_back(last.tool);
    }
    const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
    const auto medianOf = [](const std::vector<Stored>& runs, double Stored::*part) {
        std::vector<double> values;
        for (const Stored& each : runs) values.push_back(each.*part);
        return median(values);
    };
    const auto print = [&](const char* name, const std::vector<Stored>& runs, double allocated) {
        std::printf("%-36s %7.3f s (runs", name, medianOf(runs, &Stored::seconds));
        for (const Stored& each : runs) std::printf(" %.3f", each.seconds);
        std::printf("; %.3f s before the fsync), copy allocates %.1f MiB\n", medianOf(runs, &Stored::beforeFlush),
                    allocated);
    };
    print(label, ours, mib(last.oursAllocated));
    print("cp --reflink=auto of the same files", tool, mib(last.toolAllocated));
    const double theirs = medianOf(tool, &Stored::seconds);
    const double ratio = theirs > 0 ? medianOf(ours, &Stored::seconds) / theirs : 0.0;
    std::printf("%s / cp time ratio: %.2f (target: at most %.2f); allocated / cp's: %.3f (target: 1)\n", label, ratio,
                bound,
                static_cast<double>(last.oursAllocated) /
                    static_cast<double>(std::max<std::uint64_t>(1, last.toolAllocated)));
    return ratio;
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

}  // namespace corvane::bench
