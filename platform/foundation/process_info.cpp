#include "platform/foundation/process_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

fs::path procFile(pid_t pid, const char* name) {
    return fs::path("/proc") / std::to_string(pid) / name;
}

// Through a close-on-exec descriptor, as every read of this program is.
std::optional<std::string> readProc(pid_t pid, const char* name) { return tryReadFile(procFile(pid, name)); }

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses, so the fields start after the last ')'.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
    auto stat = readProc(pid, "stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // fields[0] is the state (field 3 of proc(5))
}

std::optional<long long> statNumber(pid_t pid, std::size_t procField) {
    auto fields = statFields(pid);
    if (!fields || fields->size() <= procField - 3) return std::nullopt;
    try {
        return std::stoll((*fields)[procField - 3]);
    } catch (...) {
        return std::nullopt;
    }
}

std::mutex gOverrideMutex;
std::optional<std::string> gVersionOverride;

}  // namespace

std::optional<fs::path> processExecutablePath(pid_t pid) {
    std::error_code error;
    fs::path target = fs::read_symlink(procFile(pid, "exe"), error);
    if (error || target.empty()) return std::nullopt;
    std::string text = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
}

std::chrono::system_clock::time_point bootTime() {
    std::istringstream in(tryReadFile("/proc/stat").value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("btime ", 0) == 0) return std::chrono::system_clock::from_time_t(std::stoll(line.substr(6)));
    }
    return {};
}

std::optional<std::chrono::system_clock::time_point> processStartTime(pid_t pid) {
    auto ticks = statNumber(pid, 22);
    if (!ticks) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    const auto sinceBoot = std::chrono::microseconds(*ticks * 1'000'000LL / perSecond);
    return bootTime() + std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
}

std::optional<long long> processStartTicks(pid_t pid) { return statNumber(pid, 22); }

std::optional<std::vector<std::string>> processArguments(pid_t pid) {
    auto content = readProc(pid, "cmdline");
    if (!content) return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < content->size()) {
        auto end = content->find('\0', start);
        if (end == std::string::npos) end = content->size();
        arguments.push_back(content->substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<pid_t> processSessionID(pid_t pid) {
    auto session = statNumber(pid, 6);
    if (!session) return std::nullopt;
    return static_cast<pid_t>(*session);
}

std::optional<pid_t> processParentID(pid_t pid) {
    auto parent = statNumber(pid, 4);
    if (!parent) return std::nullopt;
    return static_cast<pid_t>(*parent);
}

bool processIsRunning(pid_t pid) {
    if (pid <= 0) return false;
    auto fields = statFields(pid);
    if (!fields || fields->empty()) return false;
    return (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::string operatingSystemVersionText() {
    {
        std::lock_guard lock(gOverrideMutex);
        if (gVersionOverride) return *gVersionOverride;
    }
    utsname names{};
    if (::uname(&names) != 0) return "Linux";
    return std::string("Linux ") + names.release;
}

namespace process_info_testing {
void setOperatingSystemVersionOverride(std::optional<std::string> text) {
    std::lock_guard lock(gOverrideMutex);
    gVersionOverride = std::move(text);
}
}  // namespace process_info_testing

std::string processHomeDirectory(pid_t pid)
{
    std::istringstream in(readProc(pid, "environ").value_or(""));
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.rfind("HOME=", 0) == 0) return entry.substr(5);
    return {};
}

std::vector<pid_t> runningApplications(std::string_view bundleIdentifier)
{
    std::vector<pid_t> found;
    const char* ownHome = std::getenv("HOME");
    const std::string home = ownHome != nullptr ? ownHome : "";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (processHomeDirectory(pid) != home) continue;
        const auto executable = processExecutablePath(pid);
        if (!executable) continue;
        if (Bundle::forExecutable(*executable).identifier() == bundleIdentifier) found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace corvane::platform
