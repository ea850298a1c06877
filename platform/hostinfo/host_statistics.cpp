/*
 * Reads live figures about the host and its processes from /proc, /sys and a few system calls,
 * with nothing cached between calls. File text passes through small parsing helpers that hand out
 * views into it, so the string read must outlive its parsed pieces. Processes and interfaces can
 * vanish between listing and reading, which is why failures become an absent value or a skipped
 * entry. The folder roots and two of the answers can be replaced by tests, and those settings
 * share one mutex.
 */
#include "platform/hostinfo/host_statistics.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "platform/foundation/files.h"
#include "platform/hostinfo/host_resources.h"

namespace corvane::hostinfo {

namespace {

namespace fs = std::filesystem;

std::mutex overrideMutex;
fs::path sysRootPath = "/sys";
std::optional<double> uptimeOverride;
// Two levels: an empty outer optional means ask the system, while a set outer one with an empty
// inner one makes computerName() report that there is no name.
std::optional<std::optional<std::string>> nameOverride;

fs::path sysRoot()
{
    std::lock_guard lock(overrideMutex);
    return sysRootPath;
}

// The small text files of /proc and /sys: none when missing.
std::optional<std::string> readSmall(const fs::path& path) { return platform::tryReadFile(path, 4 << 20); }

// The result is a view into `text`; blank or empty text gives an empty view.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Calls `visit` with each line, without its newline, until it returns false. "a\nb\n" gives "a"
// and "b" and no empty third line.
template <class F>
void forEachLine(std::string_view text, F&& visit)
{
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!visit(text.substr(0, end))) return;
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and visit
        // the last line forever.
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Reads the number at the start and ignores what follows: "2048 kB" gives 2048. Text without a
// leading number, a value too large for T, or a minus sign for an unsigned T gives none.
template <class T>
std::optional<T> number(std::string_view text)
{
    text = trimmed(text);
    T value{};
    const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || ptr == text.data()) return std::nullopt;
    return value;
}

// The value of a "Key:   value" line of a /proc text.
std::optional<std::string_view> keyedValue(std::string_view text, std::string_view key)
{
    std::optional<std::string_view> found;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The key is trimmed because /proc/cpuinfo pads it with tabs before the colon. It must
        // then match in full and in case. The line splits at its first colon, so later colons stay
        // in the value, and the first matching line wins.
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != key) return true;
        found = trimmed(line.substr(colon + 1));
        return false;
    });
    return found;
}

// Runs of blanks count as one separator, so the two blanks after "cpu" in /proc/stat don't shift
// the field numbers.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
        const auto start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') ++at;
        if (at > start) result.push_back(text.substr(start, at - start));
    }
    return result;
}

std::optional<std::string> linkTarget(const fs::path& link)
{
    std::error_code error;
    // Reads the link's own text without following it, so targets that are no files, such as
    // "socket:[123]", come back as they stand. A link that has vanished or may not be read gives
    // none.
    const auto target = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    return repairedUTF8(target.string());
}

fs::path processFolder(pid_t pid) { return procRoot() / std::to_string(pid); }

}  // namespace

std::optional<std::string> computerName()
{
    {
        std::lock_guard lock(overrideMutex);
        if (nameOverride) return *nameOverride;
    }
    char buffer[256] = {};
    // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
    // it was cut to fit.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return repairedUTF8(buffer);
}

std::optional<std::string> hardwareModel()
{
    const auto text = readSmall(sysRoot() / "class/dmi/id/product_name");
    if (!text) return std::nullopt;
    const auto name = trimmed(*text);
    if (name.empty()) return std::nullopt;
    return repairedUTF8(name);
}

std::optional<std::string> processorBrand()
{
    const auto text = readSmall(procRoot() / "cpuinfo");
    if (!text) return std::nullopt;
    // Tried in order, since the key depends on the processor architecture; an empty value moves on
    // to the next one. The exact match keeps "Model" from catching the numeric "model" line of
    // x86.
    for (const std::string_view key : {"model name", "Model", "Hardware"})
        if (const auto value = keyedValue(*text, key); value && !value->empty()) return repairedUTF8(*value);
    return std::nullopt;
}

double systemUptime()
{
    {
        std::lock_guard lock(overrideMutex);
        if (uptimeOverride) return *uptimeOverride;
    }
    // CLOCK_BOOTTIME also counts the time the machine was suspended, which CLOCK_MONOTONIC leaves
    // out.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<CPUTickCounters> cpuTickCounters()
{
    const auto text = readSmall(procRoot() / "stat");
    if (!text) return std::nullopt;
    std::optional<CPUTickCounters> result;
    forEachLine(*text, [&](std::string_view line) {
        const auto fields = words(line);
        // An exact match picks the total over all processors; the lines "cpu0", "cpu1" and so on
        // are passed over.
        if (fields.empty() || fields[0] != "cpu") return true;
        // cpu user nice system idle ...
        if (fields.size() < 5) return false;
        const auto user = number<std::uint64_t>(fields[1]);
        const auto nice = number<std::uint64_t>(fields[2]);
        const auto system = number<std::uint64_t>(fields[3]);
        const auto idle = number<std::uint64_t>(fields[4]);
        // The file's order is user, nice, system, idle, but the struct is filled as user, system,
        // idle, nice: "cpu 10 2 5 80" becomes {10, 5, 80, 2}. One unreadable number leaves the
        // whole result empty.
        if (user && nice && system && idle) result = CPUTickCounters{*user, *system, *idle, *nice};
        return false;
    });
    return result;
}

std::optional<std::uint64_t> memoryUsedBytes()
{
    const auto text = readSmall(procRoot() / "meminfo");
    if (!text) return std::nullopt;
    // Takes the first word of the value, which leaves out the unit: "MemTotal: 16000 kB" gives
    // 16000.
    const auto kib = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto value = keyedValue(*text, key);
        if (!value) return std::nullopt;
        const auto fields = words(*value);
        if (fields.empty()) return std::nullopt;
        return number<std::uint64_t>(fields[0]);
    };
    const auto total = kib("MemTotal");
    const auto available = kib("MemAvailable");
    // Refusing an available figure above the total keeps the unsigned subtraction from wrapping.
    // With 16000 and 6000 kB the result is 10000 * 1024 = 10240000 bytes.
    if (!total || !available || *available > *total) return std::nullopt;
    return (*total - *available) * 1024;
}

std::optional<ProcessUsage> processUsage(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    const auto folder = processFolder(pid);
    const auto stat = readSmall(folder / "stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks: fields count from
    // after its closing parenthesis (state is field 3, utime 14, stime 15).
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = words(std::string_view(*stat).substr(close + 1));
    // The first word here is field 3, so field n sits at index n - 3: utime at 11 and stime at 12,
    // which takes 13 words.
    if (fields.size() < 13) return std::nullopt;
    const auto utime = number<std::uint64_t>(fields[11]);
    const auto stime = number<std::uint64_t>(fields[12]);
    if (!utime || !stime) return std::nullopt;
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    ProcessUsage usage;
    // At 100 ticks a second one tick is 10000000 ns, so utime 150 and stime 50 make 2000000000 ns,
    // or 2 s. Dividing first keeps the product small enough for long-running processes.
    usage.cpuTimeNS = (*utime + *stime) * (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
    // Memory is optional: kernel threads have no VmRSS line, and the process may end between the
    // two reads. The CPU time is still returned then, with residentBytes as ProcessUsage
    // initializes it.
    if (const auto status = readSmall(folder / "status"))
        if (const auto rss = keyedValue(*status, "VmRSS")) {
            const auto fields = words(*rss);
            if (!fields.empty())
                if (const auto kib = number<std::uint64_t>(fields[0])) usage.residentBytes = *kib * 1024;
        }
    return usage;
}

// The kernel lists children under the thread that created them, so the lists of all the process's
// threads are joined.
std::vector<pid_t> childProcessIDs(pid_t pid)
{
    std::vector<pid_t> children;
    if (pid <= 0) return children;
    std::error_code error;
    std::vector<fs::path> tasks;
    for (fs::directory_iterator it(processFolder(pid) / "task", error), end; !error && it != end; it.increment(error))
        tasks.push_back(it->path());
    // Directory order is unspecified. Comparing as numbers puts thread 9 before 10, which
    // comparing as text would not.
    std::sort(tasks.begin(), tasks.end(), [](const fs::path& a, const fs::path& b) {
        return number<long>(a.filename().string()).value_or(0) < number<long>(b.filename().string()).value_or(0);
    });
    for (const auto& task : tasks) {
        const auto text = readSmall(task / "children");
        // The thread may have ended since the listing; the others still count.
        if (!text) continue;
        for (const auto word : words(*text))
            if (const auto child = number<pid_t>(word); child && *child > 0) children.push_back(*child);
    }
    return children;
}

std::vector<pid_t> allProcessIDs()
{
    std::vector<pid_t> ids;
    std::error_code error;
    for (fs::directory_iterator it(procRoot(), error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // number() alone would accept a name like "12abc" as 12, so the name must consist of
        // digits throughout.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (const auto pid = number<pid_t>(name); pid && *pid > 0) ids.push_back(*pid);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<std::string> executablePath(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    auto path = linkTarget(processFolder(pid) / "exe");
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix once the running file is unlinked, for instance by an upgrade:
    // "/opt/vm (deleted)" becomes "/opt/vm".
    if (path && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
    return path;
}

// Paths come in descriptor order, and a file open twice appears twice. Pipes and sockets are
// included with the kernel's text for them. If the folder can't be listed, the result is empty.
std::vector<std::string> openFilePaths(pid_t pid)
{
    std::vector<std::pair<long, std::string>> entries;
    if (pid <= 0) return {};
    std::error_code error;
    for (fs::directory_iterator it(processFolder(pid) / "fd", error), end; !error && it != end; it.increment(error)) {
        const auto fd = number<long>(it->path().filename().string());
        if (!fd) continue;
        // A descriptor closed since the listing has no link left and is skipped.
        if (auto target = linkTarget(it->path())) entries.emplace_back(*fd, std::move(*target));
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> paths;
    for (auto& entry : entries) paths.push_back(std::move(entry.second));
    return paths;
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceByteCounters()
{
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counters;
    std::error_code error;
    for (fs::directory_iterator it(sysRoot() / "class/net", error), end; !error && it != end; it.increment(error)) {
        const auto statistics = it->path() / "statistics";
        const auto received = readSmall(statistics / "rx_bytes");
        const auto sent = readSmall(statistics / "tx_bytes");
        // An interface needs both counters to appear; one that is going away, or an entry without
        // statistics, is left out rather than shown with a zero.
        if (!received || !sent) continue;
        const auto rx = number<std::uint64_t>(*received);
        const auto tx = number<std::uint64_t>(*sent);
        if (rx && tx) counters[it->path().filename().string()] = {*rx, *tx};
    }
    return counters;
}

std::optional<std::int64_t> allocatedSize(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    // st_blocks counts 512-byte units on Linux whatever the file system's block size. For a sparse
    // disk image this is the space in use, not its length: 8 blocks are 4096 bytes even if the
    // file is 1 GiB long.
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

namespace host_statistics_testing {

void setSysRoot(fs::path root)
{
    std::lock_guard lock(overrideMutex);
    // An empty path brings back the real /sys.
    sysRootPath = root.empty() ? fs::path("/sys") : std::move(root);
}

void setUptimeOverride(std::optional<double> seconds)
{
    std::lock_guard lock(overrideMutex);
    uptimeOverride = seconds;
}

// Passing std::nullopt removes the override; to fake a machine without a name, pass a set outer
// optional that holds an empty one.
void setComputerNameOverride(std::optional<std::optional<std::string>> name)
{
    std::lock_guard lock(overrideMutex);
    nameOverride = std::move(name);
}

}  // namespace host_statistics_testing

}  // namespace corvane::hostinfo
