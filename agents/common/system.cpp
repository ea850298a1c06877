#include "agents/common/system.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <vector>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "agents/common/files.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

namespace fs = std::filesystem;

SystemError SystemError::fromErrno(std::string_view prefix, int code) {
    if (prefix.empty()) return SystemError(errnoText(code), code);
    return SystemError(std::string(prefix) + ": " + errnoText(code), code);
}

std::string errnoText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

GuestSystem::GuestSystem(fs::path root) {
    if (!root.empty() && root != "/") root_ = fs::absolute(root).lexically_normal();
    if (!root_.empty() && root_.filename().empty()) root_ = root_.parent_path();
}

std::string GuestSystem::hostPath(std::string_view guestPath) const {
    if (root_.empty() || guestPath.empty() || guestPath.front() != '/') return std::string(guestPath);
    return root_.string() + cleanPath(guestPath);
}

std::optional<std::string> GuestSystem::guestPathOf(std::string_view hostPath) const {
    const std::string cleaned = cleanPath(hostPath);
    if (root_.empty()) return cleaned;
    const std::string root = root_.string();
    if (cleaned == root) return std::string("/");
    if (startsWith(cleaned, root + "/")) return cleaned.substr(root.size());
    return std::nullopt;
}

namespace {
fs::path clockOffsetFile(const fs::path& root) { return root / ".simulated" / "clock-offset"; }

double realNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double GuestSystem::now() const {
    if (root_.empty()) return realNow();
    double offset = 0;
    if (const auto text = readWholeFile(clockOffsetFile(root_))) std::istringstream(*text) >> offset;
    return realNow() + offset;
}

void GuestSystem::setClock(double seconds) const {
    if (root_.empty()) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
        if (settimeofday(&tv, nullptr) != 0) throw SystemError::fromErrno("", errno);
        return;
    }
    // The simulated clock refuses an ordinary user as the kernel would.
    if (geteuid() != 0) throw SystemError::fromErrno("", EPERM);
    const double whole = static_cast<double>(static_cast<long long>(seconds));
    const double micro = static_cast<double>(static_cast<long long>((seconds - whole) * 1e6)) / 1e6;
    std::error_code ec;
    fs::create_directories(clockOffsetFile(root_).parent_path(), ec);
    const fs::path temporary = clockOffsetFile(root_).string() + ".new";
    std::ostringstream offset;
    offset.precision(17);
    offset << (whole + micro - realNow());
    if (!writeWholeFile(temporary, offset.str())) throw SystemError("could not record the simulated clock", EIO);
    fs::rename(temporary, clockOffsetFile(root_), ec);
    if (ec) throw SystemError(ec.message(), ec.value());
}

unsigned long long GuestSystem::trim(const std::string& guestMountPoint) const {
    const int fd = ::open(hostPath(guestMountPoint).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SystemError::fromErrno("open " + guestMountPoint);
    if (!root_.empty()) {
        ::close(fd);
        return 0;
    }
    fstrim_range range{};
    range.start = 0;
    range.len = ~0ull;
    range.minlen = 0;
    const int result = ::ioctl(fd, FITRIM, &range);
    const int saved = errno;
    ::close(fd);
    if (result != 0) throw SystemError::fromErrno("", saved);
    return range.len;
}

void GuestSystem::syncAll() const { ::sync(); }

std::optional<std::string> GuestSystem::findProgram(std::string_view name) const {
    auto executable = [](const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) {
        const std::string path = hostPath(name);
        if (executable(path)) return path;
        return std::nullopt;
    }
    std::vector<std::string> folders;
    if (root_.empty()) {
        const char* searchPath = std::getenv("PATH");
        folders = split(searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin", ':');
    } else {
        for (const char* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
            folders.push_back(hostPath(folder));
    }
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + std::string(name);
        if (executable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string GuestSystem::kernelRelease() const {
    if (!root_.empty()) {
        auto text = readGuestFile("/proc/sys/kernel/osrelease");
        return text ? std::string(trimSpace(*text)) : std::string();
    }
    utsname names{};
    if (::uname(&names) != 0) return {};
    return std::string(names.release, strnlen(names.release, sizeof names.release));
}

std::string GuestSystem::hostname() const {
    if (!root_.empty()) {
        auto text = readGuestFile("/hostname");
        return text ? std::string(trimSpace(*text)) : std::string();
    }
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

uid_t GuestSystem::effectiveUID() const { return ::geteuid(); }

std::optional<std::string> GuestSystem::executablePath() const {
    std::error_code ec;
    const auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
}

std::optional<uid_t> GuestSystem::simulatedHostUID() const {
    struct stat st{};
    if (root_.empty() || ::stat(hostPath("/dev/vsock").c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

namespace {
std::mutex gSystemMutex;
GuestSystem* gSystem = nullptr;
// Every guest ever installed stays alive and reachable for the life of the
// process: a connection thread of an earlier test may still hold a reference,
// and a process exit must not free one under it either.
std::vector<GuestSystem*>& installedSystems() {
    static auto* systems = new std::vector<GuestSystem*>();
    return *systems;
}
}  // namespace

GuestSystem& guestSystem() {
    std::lock_guard lock(gSystemMutex);
    if (gSystem == nullptr) {
        const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
        gSystem = new GuestSystem(root != nullptr ? fs::path(root) : fs::path());
        installedSystems().push_back(gSystem);
    }
    return *gSystem;
}

void setGuestSystem(const GuestSystem& system) {
    std::lock_guard lock(gSystemMutex);
    gSystem = new GuestSystem(system);
    installedSystems().push_back(gSystem);
}

std::optional<std::string> readGuestFile(std::string_view guestPath) {
    return readWholeFile(guestSystem().hostPath(guestPath));
}

bool guestPathExists(std::string_view guestPath) {
    struct stat st{};
    return ::lstat(guestSystem().hostPath(guestPath).c_str(), &st) == 0;
}

bool guestIsDirectory(std::string_view guestPath) {
    struct stat st{};
    return ::stat(guestSystem().hostPath(guestPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvane::agent
