// Networks that carry packets, end to end: the built service, network host,
// runners, fabric daemon and root helper run from an installed tree under a
// temporary HOME and system root, each test inside a network namespace of
// its own (the test runs itself again under `unshare -n`; the machine's own
// interfaces and nftables tables are compared before and after), with two
// QEMU test guests on the Default Corvane Network or on a custom network.
// What the guests do is typed on their serial consoles (busybox's ping,
// httpd and wget); what the host does runs in the test's namespace, where it
// is the Mac. Skipped, saying why, without root, namespaces, qemu, the test
// guest, /dev/net/tun, ip, nft or dnsmasq.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "models/networks/guest_address_lookup.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vmnet/vmnet_registry.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"
#include "platform/dispatch/queue.h"
#include "service/core/runner_registry.h"
#include "service/main/test_support.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::service::fabric_end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using K = RequestKind;
using Clock = std::chrono::steady_clock;

// Set in the run of a test inside its own namespace.
constexpr const char* kInside = "CORVANE_FABRIC_END_TO_END_INSIDE";

std::string outputOf(const std::string& program, const std::vector<std::string>& arguments) {
    const auto result = platform::runProcess(program, arguments);
    return result.standardOutput + result.standardError;
}

// What a namespace holds of interfaces and tables: this process's, or (with
// `machine`) the machine's own, init's, where it may be read.
std::string networkingOf(bool machine) {
    if (!machine) return outputOf("/usr/sbin/ip", {"-o", "link", "show"}) + outputOf("/usr/sbin/nft", {"list", "tables"});
    if (::access("/proc/1/ns/net", R_OK) != 0) return "(init's namespace can't be read here)";
    return outputOf("/usr/bin/nsenter", {"--net=/proc/1/ns/net", "/usr/sbin/ip", "-o", "link", "show"}) +
           outputOf("/usr/bin/nsenter", {"--net=/proc/1/ns/net", "/usr/sbin/nft", "list", "tables"});
}

fs::path builtTestGuest() {
    return testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
}

// Why the fabric can't be tried here, or none.
std::optional<std::string> missingPrerequisite() {
    if (::geteuid() != 0) return "the fabric needs root to make a network namespace, bridges, taps and tables";
    if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
        return "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
    if (!fs::exists(builtTestGuest() / "initramfs.cpio.gz"))
        return "the Linux test guest isn't assembled in the installed tree (the corvane_test_guest target builds it)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun can't be opened here";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/sbin/dnsmasq", "/usr/bin/unshare"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps.sh installs it)";
    if (platform::runProcess("/usr/bin/unshare", {"-n", "true"}).exitStatus != 0) return "unshare -n is not allowed here";
    return std::nullopt;
}

// Runs the current test again inside `unshare -n`. True inside (the test
// goes on); false outside, where the inner run's outcome became this one's
// and the machine's networking was compared; `skipped` then holds the inner
// run's reason when it skipped.
bool insideOwnNamespace(std::string& skipped) {
    if (std::getenv(kInside)) {
        (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        ADD_FAILURE() << "this test program can't be found: " << error.message();
        return false;
    }
    const std::string before = networkingOf(false), machineBefore = networkingOf(true);
    struct stat own{};
    ::stat("/proc/self/ns/net", &own);
    ::setenv(kInside, "1", 1);
    // The fabric's guard takes this namespace for the machine's, so nothing
    // the inner run starts may touch it even where init's can't be read.
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::to_string(own.st_ino).c_str(), 1);
    const auto result = platform::runProcess("/usr/bin/unshare", {"-n", self.string(), filter});
    ::unsetenv(kInside);
    ::unsetenv(vmnet::fabric::kMachineNamespaceVariable.data());
    std::cout << result.standardOutput << result.standardError;
    EXPECT_EQ(networkingOf(false), before) << "the interfaces or tables of the test's namespace changed";
    EXPECT_EQ(networkingOf(true), machineBefore) << "the machine's own interfaces or tables changed";
    const std::string& out = result.standardOutput;
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        // The inner run's reason, as its skip said it.
        const std::regex reason("Skipped\\n([^\\n]*)");
        std::smatch match;
        skipped = "inside the test's namespace: " + (std::regex_search(out, match, reason) ? match[1].str() : out);
        return false;
    }
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << "the run inside the test's namespace failed (above)";
    return false;
}

#define FABRIC_END_TO_END_PRELUDE()                                               \
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;           \
    if (std::string skipped; !insideOwnNamespace(skipped)) {                      \
        if (!skipped.empty()) GTEST_SKIP() << skipped;                            \
        return;                                                                   \
    }                                                                             \
    ASSERT_NO_FATAL_FAILURE(install())

// Asks `attempt` again, `pause` after each refusal, until it holds or
// `limit` passed: for what can only be asked, never for a fixed wait.
bool retryUntil(const std::function<bool()>& attempt, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = 300ms) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (attempt()) return true;
        if (Clock::now() + pause >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

platform::UniqueFd connectUnix(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (!fd || text.size() >= sizeof address.sun_path) return {};
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// A TCP connection from this namespace (the Mac's side) to address:port,
// or an empty descriptor with errno's text in `why`.
platform::UniqueFd connectTCP(const std::string& address, int port, std::string* why, int timeoutMs = 5000) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        if (why) *why = std::strerror(errno);
        return {};
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        if (why) *why = "no answer within the time";
        return {};
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) {
        if (why) *why = std::strerror(failure);
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Everything the peer sends until it ends, or `limit` passes without a byte.
std::string receiveAll(int fd, std::chrono::seconds limit = 30s) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// A VM's serial console through its runner's console socket. What the
// guest writes is gathered on a thread; `waitFor` finds a text after the
// last one it found. Each command typed ends by echoing a marker its shell
// works out (so the echo of the typed line never matches).
class Console {
public:
    // A socket both ways, or (with `input`) the guest's output pipe and its
    // input pipe.
    explicit Console(platform::UniqueFd fd, platform::UniqueFd input = {}) : fd_(std::move(fd)), input_(std::move(input)) {
        if (!fd_) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    ~Console() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        // A pipe's reader ends once every copy of the guest's writing end
        // closed: the machine ended first.
        if (reader_.joinable()) reader_.join();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(const std::string& line) {
        std::string_view bytes = line;
        while (!bytes.empty()) {
            const int to = input_ ? input_.get() : fd_.get();
            const ssize_t n = input_ ? ::write(to, bytes.data(), bytes.size()) : ::send(to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    bool waitFor(const std::string& text, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] {
            const auto at = seen_.find(text, consumed_);
            if (at == std::string::npos) return false;
            consumed_ = at + text.size();
            return true;
        });
    }
    // The rest of the line after `text`, once it came; none after `limit`.
    std::optional<std::string> lineAfter(const std::string& text, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> line;
        arrived_.wait_for(lock, limit, [&] {
            const auto at = seen_.find(text, consumed_);
            if (at == std::string::npos) return false;
            const auto end = seen_.find('\n', at);
            if (end == std::string::npos) return false;
            line = seen_.substr(at + text.size(), end - at - text.size());
            while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
            consumed_ = end;
            return true;
        });
        return line;
    }
    // Runs `command` in the guest's shell; what the console showed until
    // its end (the typed line's echo among it), or none when it didn't end
    // within `limit`. Its exit status is lastStatus's.
    std::optional<std::string> run(const std::string& command, std::chrono::seconds limit = 60s) {
        const std::string number = std::to_string(++runs_);
        const std::string marker = "ran-" + number + "-";
        type(command + "; s=$?; echo; echo ran-$((" + number + "+0))-$s\n");
        std::unique_lock lock(mutex_);
        const std::size_t from = consumed_;
        std::optional<std::string> out;
        arrived_.wait_for(lock, limit, [&] {
            const auto at = seen_.find(marker, from);
            if (at == std::string::npos) return false;
            const auto end = seen_.find('\n', at);
            if (end == std::string::npos) return false;
            out = seen_.substr(from, at - from);
            status_ = seen_.substr(at + marker.size(), end - at - marker.size());
            consumed_ = end;
            return true;
        });
        return out;
    }
    // The exit status of the last command `run` ran ("0" when it succeeded).
    std::string lastStatus() const {
        std::string status = status_;
        while (!status.empty() && (status.back() == '\r' || status.back() == ' ')) status.pop_back();
        return status;
    }
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_.size() > 4000 ? seen_.substr(seen_.size() - 4000) : seen_;
    }

private:
    platform::UniqueFd fd_, input_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string seen_;
    std::size_t consumed_ = 0;
    int runs_ = 0;
    std::string status_;
};

// The installed tree at `to`: every folder made again, every file linked
// (copied where a link can't be made), every symbolic link as it was.
void copyInstalledTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
        // Lexically: fs::relative resolves links, and would copy the tool's
        // link tarn over the tool itself.
        const fs::path target = to / entry->path().lexically_relative(from);
        if (entry->is_symlink()) {
            fs::create_symlink(fs::read_symlink(entry->path()), target);
        } else if (entry->is_directory()) {
            fs::create_directories(target);
            ::chmod(target.c_str(), 0755);
        } else {
            std::error_code error;
            fs::create_hard_link(entry->path(), target, error);
            if (error) fs::copy_file(entry->path(), target);
        }
    }
}

std::optional<pid_t> pidInFile(const fs::path& file) {
    const auto text = platform::tryReadFile(file, 64);
    if (!text) return std::nullopt;
    try {
        const pid_t pid = std::stoi(*text);
        if (pid > 1 && ::kill(pid, 0) == 0) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool ended(pid_t pid) {
    const auto status = platform::tryReadFile(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!status) return true;
    const auto close = status->rfind(')');
    return close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z';
}

// Ends a process by its pid (SIGTERM, then SIGKILL after `grace`) and waits
// until it is gone; a child of this process is reaped.
void endByPID(pid_t pid, std::chrono::seconds grace = 10s) {
    if (pid <= 1 || ended(pid)) return;
    ::kill(pid, SIGTERM);
    if (!waitUntil([&] { ::waitpid(pid, nullptr, WNOHANG); return ended(pid); }, grace)) ::kill(pid, SIGKILL);
    waitUntil([&] { ::waitpid(pid, nullptr, WNOHANG); return ended(pid); }, 30s);
}

// The taps of ours in this namespace.
std::vector<std::string> taps() {
    std::vector<std::string> names;
    std::istringstream lines(outputOf("/usr/sbin/ip", {"-o", "link", "show"}));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
        if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
        if (name.rfind("vmtap", 0) == 0) names.push_back(name);
    }
    return names;
}

// The processes named `name` (their comm) in this network namespace.
std::vector<pid_t> processesHere(const std::string& name) {
    std::vector<pid_t> found;
    struct stat own{};
    if (::stat("/proc/self/ns/net", &own) != 0) return found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        auto comm = platform::tryReadFile(entry.path() / "comm", 64);
        if (!comm) continue;
        while (!comm->empty() && comm->back() == '\n') comm->pop_back();
        struct stat theirs{};
        if (*comm != name || ::stat((entry.path() / "ns/net").c_str(), &theirs) != 0) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(id));
        if (theirs.st_ino == own.st_ino && theirs.st_dev == own.st_dev && !ended(pid)) found.push_back(pid);
    }
    return found;
}

// The network host serving `home`, or none.
std::optional<pid_t> networkHostOf(const fs::path& home) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto exe = platform::processExecutablePath(pid);
        if (exe && exe->filename() == "CorvaneNetworkHost" && platform::processHomeDirectory(pid) == home.string() &&
            !ended(pid))
            return pid;
    }
    return std::nullopt;
}

// What of the fabric this namespace holds: its links (bridges from 100,
// taps), its nftables tables and the DHCP servers and fabric daemons
// running in it; empty once nothing is left.
std::string fabricLeftHere() {
    std::string left;
    std::istringstream links(outputOf("/usr/sbin/ip", {"-br", "link"}));
    const std::regex ours("^(bridge1[0-9][0-9]|vmtap)");
    for (std::string line; std::getline(links, line);)
        if (std::regex_search(line, ours)) left += "link " + line + "\n";
    std::istringstream tables(outputOf("/usr/sbin/nft", {"list", "tables"}));
    for (std::string line; std::getline(tables, line);)
        if (line.find("corvane_") != std::string::npos) left += line + "\n";
    for (const char* program : {"dnsmasq", "vmnetd"})
        for (const pid_t pid : processesHere(program)) left += std::string(program) + " pid " + std::to_string(pid) + "\n";
    return left;
}

// What the report of a test shows of the namespace: `ip -br link`, `nft
// list tables` and the DHCP servers in it.
std::string listingHere() {
    std::string dnsmasq;
    for (const pid_t pid : processesHere("dnsmasq")) dnsmasq += " " + std::to_string(pid);
    return "$ ip -br link\n" + outputOf("/usr/sbin/ip", {"-br", "link"}) + "$ nft list tables\n" +
           outputOf("/usr/sbin/nft", {"list", "tables"}) + "dnsmasq in this namespace:" +
           (dnsmasq.empty() ? std::string(" none") : dnsmasq) + "\n";
}

// A DNS A query for `name` to 127.0.0.1:5380; the IPv4 addresses answered.
std::vector<std::string> askServiceDNS(const std::string& name) {
    std::vector<std::uint8_t> q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5380);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint8_t reply[1500];
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    std::vector<std::string> addresses;
    if (n < 12 || reply[0] != 0x12 || reply[1] != 0x34) return addresses;
    // Past the question (echoed as asked), each answer: name (a pointer or
    // labels), type, class, TTL, length, data.
    std::size_t at = q.size();
    const int answers = reply[6] << 8 | reply[7];
    for (int i = 0; i < answers && at < static_cast<std::size_t>(n); ++i) {
        if ((reply[at] & 0xC0) == 0xC0) {
            at += 2;
        } else {
            while (at < static_cast<std::size_t>(n) && reply[at] != 0) at += reply[at] + 1u;
            ++at;
        }
        if (at + 10 > static_cast<std::size_t>(n)) break;
        const int type = reply[at] << 8 | reply[at + 1];
        const std::size_t length = static_cast<std::size_t>(reply[at + 8] << 8 | reply[at + 9]);
        at += 10;
        if (type == 1 && length == 4 && at + 4 <= static_cast<std::size_t>(n)) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, reply + at, text, sizeof text);
            addresses.push_back(text);
        }
        at += length;
    }
    return addresses;
}

// Whether `address` answers an ICMP echo from this namespace within
// `limit` (a raw socket: the test runs as root; the machine may have no
// ping program).
bool answersPing(const std::string& address, std::chrono::seconds limit = 10s) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const std::uint16_t ident = static_cast<std::uint16_t>(::getpid());
    const auto deadline = Clock::now() + limit;
    for (std::uint16_t sequence = 1; Clock::now() < deadline; ++sequence) {
        std::uint8_t echo[16] = {8, 0, 0, 0, static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident),
                                 static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < sizeof echo; i += 2) sum += static_cast<std::uint32_t>(echo[i] << 8 | echo[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const std::uint16_t check = static_cast<std::uint16_t>(~sum);
        echo[2] = static_cast<std::uint8_t>(check >> 8);
        echo[3] = static_cast<std::uint8_t>(check);
        ::sendto(fd.get(), echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Replies to this echo within a second; anything else is passed over.
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until) {
            pollfd p{fd.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) break;
            std::uint8_t reply[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20) continue;
            const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(n) < header + 8 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
            const std::uint8_t* icmp = reply + header;
            if (icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == ident) return true;
        }
    }
    return false;
}

// The vmnet reservation of `mac` at `address`.
vmnet::DHCPReservation reservationOf(const char* mac, const char* address) {
    vmnet::DHCPReservation reservation;
    unsigned v[6] = {};
    std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int b = 0; b < 6; ++b) reservation.etherAddress[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v[b]);
    ::inet_pton(AF_INET, address, &reservation.address);
    return reservation;
}

// Runs `operation` on the main queue until its completion; its failure's
// text, empty when it succeeded.
std::string onMain(const std::function<void(vz::Completion)>& operation) {
    bool done = false;
    std::optional<platform::Error> failure;
    dispatch::Queue::main().post([&] {
        operation([&](std::optional<platform::Error> error) {
            failure = std::move(error);
            done = true;
        });
    });
    dispatch::runMainLoopUntil([&] { return done; }, 120s);
    return done && !failure ? std::string() : failure ? std::string(failure->what()) : std::string("no answer");
}

struct GuestVM {
    VMConfig config;
    std::unique_ptr<Console> console;
    std::string address;
};

class NetworkFabricEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (!installed_) return;
        if (platformLayers_) {
            vz::testing::setGuestProfile("", std::nullopt);
            platform::setToolOverride(vmnet::fabric::kDaemonTool, {});
        }
        // The VMs first, through the service; a runner that won't go ends
        // by its pid (its qemu with it).
        for (auto& vm : vms_) {
            vm.console.reset();
            if (service_) (void)driver_->send(CorvaneRequest::make<K::powerOff>({vm.config.name}), 20);
            if (auto record = RunnerRegistry().record(vm.config.id.string())) endByPID(record->pid, 20s);
        }
        service_.reset();
        networking::testing::endNetworkHostOf(home_.home());
        if (helperPID_ > 0) endByPID(helperPID_);
        // The daemon removes what it made as it ends; the DHCP servers a
        // daemon killed on purpose left go by their pid files.
        if (auto daemon = pidInFile(vmnet::fabric::daemonFolder() / "vmnetd.pid")) endByPID(*daemon);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(vmnet::registryFolder() / "dhcp", error))
            if (entry.path().extension() == ".pid")
                if (auto pid = pidInFile(entry.path())) endByPID(*pid);
    }

    // The installed application under the system root, where the helper's
    // caller checks look for it, with the guests' profiles: the QEMU engine
    // booting the test guest's kernel.
    void install() {
        installed_ = true;
        ::chmod(home_.systemRoot().c_str(), 0755);
        fs::create_directories(platform::systemPath("/var/log"));
        app_ = platform::systemPath("/Applications/Corvane.app");
        copyInstalledTree(testing::builtAppBundle(), app_);
        for (fs::path p = app_; p != home_.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        driver_ = std::make_unique<DriverTree>();
    }

    // A VM in the library's default location on `networkID` (the Default
    // Corvane Network unless given), with its guest profile.
    GuestVM& addVM(const std::string& name, const std::string& mac,
                   std::optional<UUID> networkID = CustomNetworkConfig::defaultNetworkID()) {
        GuestVM& vm = vms_.emplace_back();
        vm.config.id = UUID::random();
        vm.config.name = name;
        vm.config.cpuCount = 2;
        vm.config.memoryMB = 512;
        vm.config.macAddress = mac;
        vm.config.serialConsole = true;
        if (networkID) {
            vm.config.primaryNetworkMode = NICConfig::Mode::vmnet;
            vm.config.primaryNetworkID = networkID;
        }
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(vm.config));
        std::ofstream(bundle / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        const fs::path guests = platform::systemPath("/var/db/corvane-vz/guests");
        fs::create_directories(guests);
        const fs::path guest = app_ / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
        const Json profile = {{"engine", "qemu"}, {"kernel", (guest / "vmlinuz").string()},
                              {"initramfs", (guest / "initramfs.cpio.gz").string()}};
        platform::writeFileAtomically(guests / (vm.config.id.string() + ".json"), profile.dump());
        return vm;
    }

    // The layers below the service as a runner uses them, in this process:
    // vmnet's networks through the built fabric daemon, machines of the QEMU
    // engine booting the test guest's kernel.
    void usePlatformLayers() {
        platform::setToolOverride(vmnet::fabric::kDaemonTool, app_ / "Contents/Resources/platform-tools/vmnetd");
        const fs::path guest = app_ / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
        vz::QEMUGuest qemu;
        qemu.kernel = (guest / "vmlinuz").string();
        qemu.initramfs = (guest / "initramfs.cpio.gz").string();
        std::string commandLine = platform::tryReadFile(guest / "cmdline", 4096).value_or("");
        while (!commandLine.empty() && commandLine.back() == '\n') commandLine.pop_back();
        qemu.commandLine = commandLine;
        vz::GuestProfile profile;
        profile.qemu = qemu;
        vz::testing::setGuestProfile("", profile);
        platformLayers_ = true;
    }
    // A machine with one port on `network`, its console in `vm`; started,
    // or none (a failure of the test).
    std::shared_ptr<vz::VirtualMachine> startPlatformMachine(const std::shared_ptr<vmnet::Network>& network, const char* mac,
                                                             GuestVM& vm) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return nullptr;
        vm.console = std::make_unique<Console>(platform::UniqueFd(output[0]), platform::UniqueFd(input[1]));
        vm.config.name = std::string("machine ") + mac;
        vz::VirtualMachineConfiguration c;
        c.cpuCount = 1;
        c.memorySize = 512ull << 20;
        c.label = vm.config.name;
        c.vmID = UUID::random().string();
        c.bootLoader = vz::BootLoader{};
        c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
        c.serialPorts.push_back({vz::FileHandleSerialAttachment{std::make_shared<platform::UniqueFd>(input[0]),
                                                                std::make_shared<platform::UniqueFd>(output[1])}});
        c.networkDevices.push_back({*vz::MACAddress::parse(mac), vz::NetworkDeviceAttachment::vmnetNetwork(network)});
        auto machine = vz::VirtualMachine::make(c);
        const std::string failure = onMain([&](vz::Completion done) { machine->start(done); });
        if (!failure.empty()) {
            ADD_FAILURE() << vm.config.name << " didn't start: " << failure;
            return nullptr;
        }
        return machine;
    }
    static void stopPlatformMachine(const std::shared_ptr<vz::VirtualMachine>& machine) {
        if (machine) (void)onMain([&](vz::Completion done) { machine->stop(done); });
    }

    void serve() {
        service_ = std::make_unique<ServingProcess>(app_ / "Contents/Helpers/CorvaneService");
        awaitServing(*driver_);
    }

    // The root helper, as its launch daemon runs it.
    void startHelper() {
        std::string program = (app_ / "Contents/Helpers/CorvaneAdminHelper").string();
        helperPID_ = ::fork();
        if (helperPID_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            char* argv[] = {program.data(), nullptr};
            ::corvane::testing::resetSignalsForExec();
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ASSERT_TRUE(waitUntil([&] {
            return platform::tryReadFile(platform::systemPath("/var/log/corvane-adminhelper.log"))
                       .value_or("")
                       .find("listening on com.halvorn.corvane.adminhelper.") != std::string::npos;
        }));
    }

    std::string logs() const {
        std::string text;
        for (const char* log : {"CorvaneService.log", "CorvaneNetworkHost.log"})
            text += std::string("--- ") + log + "\n" +
                    platform::tryReadFile(home_.supportDirectory() / "logs" / log, 1 << 20).value_or("(none)") + "\n";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home_.supportDirectory() / "logs", error))
            if (entry.path().filename().string().find("Runner") != std::string::npos)
                text += "--- " + entry.path().filename().string() + "\n" +
                        platform::tryReadFile(entry.path(), 1 << 20).value_or("") + "\n";
        for (const auto& entry : fs::directory_iterator(vmnet::fabric::daemonFolder(), error))
            if (entry.path().extension() == ".log")
                text += "--- " + entry.path().string() + "\n" + platform::tryReadFile(entry.path(), 1 << 20).value_or("") + "\n";
        return text;
    }

    // The networks' records, the fabric daemon's state and which of the
    // processes they name live: what a failure to let go shows.
    static std::string registryListing() {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(vmnet::registryFolder(), error))
            if (entry.path().extension() == ".json")
                text += "--- " + entry.path().string() + "\n" + platform::tryReadFile(entry.path(), 1 << 20).value_or("") + "\n";
        text += "--- state.json\n" + platform::tryReadFile(vmnet::fabric::daemonFolder() / "state.json", 1 << 20).value_or("(none)") + "\n";
        for (const auto& record : vmnet::registryRecords())
            for (const int pid : record.holderPIDs)
                text += "holder " + std::to_string(pid) + (ended(pid) ? " ended" : " lives: " + platform::tryReadFile("/proc/" + std::to_string(pid) + "/cmdline", 4096).value_or("")) + "\n";
        return text;
    }

    // The request through the service's socket; its result, or a failure
    // carrying the driver's output and the logs.
    Json send(const CorvaneRequest& request, int timeoutSeconds = 120) {
        const platform::ProcessResult result = driver_->send(request, timeoutSeconds);
        Json reply;
        try {
            reply = parseJSON(result.standardOutput);
        } catch (const std::exception&) {
        }
        if (result.exitStatus != 0 || !reply.is_object() || !reply.contains("result")) {
            ADD_FAILURE() << "the service answered " << request.caseName() << " with exit status " << result.exitStatus
                          << ": " << result.standardOutput << result.standardError << "\n" << logs();
            return Json::object();
        }
        return reply["result"];
    }

    // Starts the VM, connects to its console once its shell answers, and
    // waits for its DHCP address.
    void startAndLease(GuestVM& vm) {
        const Json started = send(CorvaneRequest::make<K::start>({vm.config.name, true, false}));
        ASSERT_EQ(started.value("state", std::string()), "running") << started.dump();
        vm.console = std::make_unique<Console>(
            connectUnix(platform::runSocketDirectory() / (vm.config.id.lowercaseString() + ".tty")));
        ASSERT_TRUE(vm.console->connected()) << "the runner's console socket of " << vm.config.name;
        // A serial port filled before its driver opens it takes no more
        // input: nothing is typed before the guest's ready line (shown from
        // the boot on, as the console socket connects at the start), and
        // then until the shell answers.
        ASSERT_TRUE(vm.console->waitFor("Corvane test guest ready", 90s))
            << vm.config.name << " never got ready\n" << vm.console->seen() << "\n" << logs();
        ASSERT_TRUE(retryUntil(
            [&] {
                vm.console->type("echo alive-$((3+4))\n");
                return vm.console->waitFor("alive-7", 2s);
            },
            90s, 0ms))
            << vm.config.name << "'s shell never answered\n" << vm.console->seen() << "\n" << logs();
        const auto address = vm.console->run(
            "until ip -4 addr show dev eth0 | grep -q ' inet '; do sleep 0.2; done;"
            " echo leased $(ip -4 addr show dev eth0 | sed -n 's/.* inet \\([0-9.]*\\)\\/.*/\\1/p')",
            60s);
        ASSERT_TRUE(address) << vm.config.name << " got no DHCP lease\n" << vm.console->seen() << "\n" << logs();
        const std::regex leased("leased ([0-9.]+)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*address, match, leased)) << *address;
        vm.address = match[1].str();
    }

    // Whether `command` succeeded in the guest (exit status 0).
    ::testing::AssertionResult succeeds(GuestVM& vm, const std::string& command, std::chrono::seconds limit = 60s) {
        const auto out = vm.console->run(command, limit);
        if (!out) return ::testing::AssertionFailure() << "no end of `" << command << "` in " << vm.config.name << "\n" << vm.console->seen();
        if (vm.console->lastStatus() != "0")
            return ::testing::AssertionFailure() << "`" << command << "` in " << vm.config.name << " ended with "
                                                 << vm.console->lastStatus() << ":\n" << *out;
        return ::testing::AssertionSuccess();
    }

    // A network change through the service; its id.
    std::string updateNetwork(const std::optional<std::string>& id, const Json& patch) {
        const Json reply = send(CorvaneRequest::make<K::updateNetwork>({id, patch.dump()}));
        return reply.value("networkID", std::string());
    }

    // 64 MiB of the first guest's random bytes, served by its httpd on
    // `port`; their digest.
    std::string serveRandomFile(GuestVM& vm, int port) {
        const auto out = vm.console->run("dd if=/dev/urandom of=/tmp/served bs=1M count=64 2>/dev/null; mkdir -p /www;"
                                         " ln -sf /tmp/served /www/served; httpd -p " + std::to_string(port) +
                                             " -h /www; echo digest $(sha256sum < /tmp/served)",
                                         120s);
        const std::regex digest("digest ([0-9a-f]{64})");
        std::smatch match;
        if (!out || !std::regex_search(*out, match, digest)) {
            ADD_FAILURE() << "the file to serve wasn't made\n" << vm.console->seen();
            return {};
        }
        return match[1].str();
    }

    testing::TempHome home_;
    std::unique_ptr<DriverTree> driver_;
    fs::path app_;
    std::unique_ptr<ServingProcess> service_;
    std::deque<GuestVM> vms_;
    pid_t helperPID_ = -1;
    bool installed_ = false;
    bool platformLayers_ = false;
};

constexpr const char* kReserved = "192.168.64.50";

// Two guests on the Default Corvane Network: each leases by DHCP (the one
// with a reservation at its address), they ping each other and the
// gateway, and 64 MiB go from one to the other over TCP; guestInfo, the
// Mac's lease file (which the application's network views read) and the
// service's DNS give each VM's leased address.
TEST_F(NetworkFabricEndToEnd, TwoGuestsOnTheDefaultNetworkLeasePingAndMoveData) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& alpha = addVM("alpha", "02:00:00:00:0f:01");
    GuestVM& beta = addVM("beta", "02:00:00:00:0f:02");
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string defaultID = std::string(kDefaultNetworkIDText);
    updateNetwork(defaultID, {{"dhcpReservations",
                               Json::array({{{"id", UUID::random().string()}, {"macAddress", "02:00:00:00:0f:01"},
                                             {"ipAddress", kReserved}}})}});

    ASSERT_NO_FATAL_FAILURE(startAndLease(alpha));
    ASSERT_NO_FATAL_FAILURE(startAndLease(beta));
    EXPECT_EQ(alpha.address, kReserved) << "the reservation's address";
    EXPECT_EQ(beta.address.rfind("192.168.64.", 0), 0u) << beta.address;
    EXPECT_NE(beta.address, kReserved);

    // The lease's router is the guest's way out.
    EXPECT_TRUE(succeeds(alpha, "ip route | grep -q '^default via 192.168.64.1 '"));
    EXPECT_TRUE(succeeds(beta, "ping -c 3 -W 10 " + alpha.address));
    EXPECT_TRUE(succeeds(alpha, "ping -c 3 -W 10 " + beta.address));
    EXPECT_TRUE(succeeds(alpha, "ping -c 3 -W 10 192.168.64.1")) << "the gateway";
    EXPECT_TRUE(succeeds(beta, "ping -c 3 -W 10 192.168.64.1")) << "the gateway";

    const std::string digest = serveRandomFile(alpha, 7000);
    ASSERT_FALSE(digest.empty());
    const auto fetched = beta.console->run(
        "wget -q -O /tmp/got http://" + alpha.address + ":7000/served && echo size $(wc -c < /tmp/got) digest $(sha256sum < /tmp/got)",
        180s);
    ASSERT_TRUE(fetched) << beta.console->seen();
    EXPECT_THAT(*fetched, HasSubstr("size 67108864 digest " + digest)) << *fetched;

    for (GuestVM* vm : {&alpha, &beta}) {
        std::string info;
        EXPECT_TRUE(retryUntil(
            [&] {
                info = driver_->send(CorvaneRequest::make<K::guestInfo>({vm->config.name}), 30).standardOutput;
                return info.find("\"" + vm->address + "\"") != std::string::npos;
            },
            60s, 500ms))
            << vm->config.name << "'s guestInfo: " << info;
        EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, normalizeMACAddress(vm->config.macAddress)),
                  vm->address)
            << platform::tryReadFile(dhcpLeaseFile()).value_or("(no lease file)");
        std::vector<std::string> answered;
        EXPECT_TRUE(retryUntil([&] { return (answered = askServiceDNS(vm->config.name + ".corvane")) ==
                                             std::vector<std::string>{vm->address}; },
                               30s, 500ms))
            << vm->config.name << ".corvane answered " << ::testing::PrintToString(answered);
    }
}

// A port-forwarding rule of a custom network reaches the guest's TCP port
// from the Mac's side: at 127.0.0.1 and at the gateway.
TEST_F(NetworkFabricEndToEnd, APortForwardOfACustomNetworkReachesTheGuest) {
    FABRIC_END_TO_END_PRELUDE();
    ASSERT_NO_FATAL_FAILURE(serve());
    // The network's subnet is the first free one (no other network is up).
    const Json patch = {
        {"name", "Forwarded"},
        {"mode", "shared"},
        {"dhcpReservations", Json::array({{{"id", UUID::random().string()}, {"macAddress", "02:00:00:00:0f:11"},
                                           {"ipAddress", kReserved}}})},
        {"portForwards", Json::array({{{"id", UUID::random().string()}, {"proto", "tcp"}, {"externalPort", 18022},
                                       {"internalAddress", kReserved}, {"internalPort", 7000}}})}};
    const std::string network = updateNetwork(std::nullopt, patch);
    ASSERT_FALSE(network.empty());
    GuestVM& vm = addVM("forwarded", "02:00:00:00:0f:11", UUID::parse(network).value());
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    ASSERT_EQ(vm.address, kReserved);
    vm.console->type("while true; do echo forwarded-reply | nc -l -p 7000; done > /dev/null 2>&1 &\n");
    for (const char* address : {"127.0.0.1", "192.168.64.1"}) {
        std::string why, got;
        EXPECT_TRUE(retryUntil(
            [&] {
                auto stream = connectTCP(address, 18022, &why);
                if (!stream) return false;
                got = receiveAll(stream.get(), 10s);
                return got.find("forwarded-reply") != std::string::npos;
            },
            30s, 500ms))
            << address << ":18022 answered '" << got << "' (" << why << ")\n" << logs();
    }
}

// The application's firewall policy of the "Walled" network: port 7001
// denied, 7002 allowed, both inbound.
Json walledFirewall() {
    const auto rule = [](const char* action, const char* port) {
        return Json{{"id", UUID::random().string()}, {"enabled", true}, {"direction", "inbound"}, {"action", action},
                    {"proto", "tcp"}, {"remoteCIDR", "any"}, {"ports", port}};
    };
    return {{"enabled", true}, {"defaultInbound", "allow"}, {"defaultOutbound", "allow"},
            {"rules", Json::array({rule("deny", "7001"), rule("allow", "7002")})}};
}

class NetworkFirewallFabric : public NetworkFabricEndToEnd {
protected:
    // A host-only network at 192.168.70.0/24 with a reservation for the VM
    // "walled", and the policy when `withFirewall`; the VM on it.
    GuestVM& makeWalledNetwork(bool withFirewall) {
        Json patch = {{"name", "Walled"},
                      {"mode", "hostOnly"},
                      {"ipv4Subnet", "192.168.70.0"},
                      {"dhcpReservations", Json::array({{{"id", UUID::random().string()},
                                                         {"macAddress", "02:00:00:00:0f:21"},
                                                         {"ipAddress", "192.168.70.20"}}})}};
        if (withFirewall) patch["firewall"] = walledFirewall();
        const Json created = send(CorvaneRequest::make<K::updateNetwork>({std::nullopt, patch.dump()}));
        EXPECT_EQ(created.value("state", std::string()), "created") << created.dump();
        if (withFirewall) {
            EXPECT_EQ(created["firewall"].value("state", std::string()), "enforced") << created.dump();
        }
        network_ = created.value("networkID", std::string());
        return addVM("walled", "02:00:00:00:0f:21", UUID::parse(network_).value_or(UUID::random()));
    }

    // From the Mac's side: 7002 answers, 7001 (whose listener is up beside
    // it) doesn't, and `pfctl -s rules` lists both rules.
    void expectPolicyEnforced(GuestVM& vm) {
        vm.console->type("while true; do echo through-7001 | nc -l -p 7001; done > /dev/null 2>&1 &"
                         " while true; do echo through-7002 | nc -l -p 7002; done > /dev/null 2>&1 &\n");
        std::string why, got;
        EXPECT_TRUE(retryUntil(
            [&] {
                auto stream = connectTCP(vm.address, 7002, &why);
                return stream && (got = receiveAll(stream.get(), 10s)).find("through-7002") != std::string::npos;
            },
            30s, 500ms))
            << "port 7002 answered '" << got << "' (" << why << ")";
        // The guest has had as long to open 7001 as 7002; a few tries, so
        // that a listener between two connections isn't taken for the rule.
        got.clear();
        for (int attempt = 0; attempt < 3 && got.find("through-7001") == std::string::npos; ++attempt) {
            auto stream = connectTCP(vm.address, 7001, &why, 3000);
            if (stream) got += receiveAll(stream.get(), 3s);
        }
        const auto rules = platform::runProcess(app_ / "Contents/Resources/platform-tools/pfctl", {"-s", "rules"});
        EXPECT_EQ(got.find("through-7001"), std::string::npos)
            << "port 7001 came through: " << got << "\nthe helper's ruleset:\n"
            << platform::tryReadFile(platform::systemPath("/Library/Application Support/Corvane/firewall.pf.conf")).value_or("(none)")
            << "\npfctl -s rules:\n" << rules.standardOutput << rules.standardError << "\nnftables:\n"
            << outputOf("/usr/sbin/nft", {"list", "ruleset"});
        EXPECT_THAT(rules.standardOutput, HasSubstr("block drop out quick proto tcp from any to 192.168.70.0/24 port 7001"))
            << rules.standardOutput << rules.standardError;
        EXPECT_THAT(rules.standardOutput, HasSubstr("pass out quick proto tcp from any to 192.168.70.0/24 port 7002"))
            << rules.standardOutput << rules.standardError;
        EXPECT_THAT(outputOf("/usr/sbin/nft", {"list", "tables"}), HasSubstr("corvane_pf"));
    }

    std::string network_;
};

// The policy made with the network, as a person makes it in the network
// editor, and the VM started after: the rules hold once its bridge is up.
TEST_F(NetworkFirewallFabric, APolicyMadeWithTheNetworkDropsOnePortAndPassesAnother) {
    FABRIC_END_TO_END_PRELUDE();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(serve());
    GuestVM& vm = makeWalledNetwork(true);
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    ASSERT_EQ(vm.address, "192.168.70.20");
    expectPolicyEnforced(vm);
}

// The policy set on a network whose VM already runs.
TEST_F(NetworkFirewallFabric, APolicySetWhileTheVMRunsDropsOnePortAndPassesAnother) {
    FABRIC_END_TO_END_PRELUDE();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(serve());
    GuestVM& vm = makeWalledNetwork(false);
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    ASSERT_EQ(vm.address, "192.168.70.20");
    const Json updated = send(CorvaneRequest::make<K::updateNetwork>({network_, Json{{"firewall", walledFirewall()}}.dump()}));
    EXPECT_EQ(updated["firewall"].value("state", std::string()), "enforced") << updated.dump();
    expectPolicyEnforced(vm);
}

// A runner killed with -9 frees its tap: the daemon sees the port's
// connection close.
TEST_F(NetworkFabricEndToEnd, AKilledRunnerFreesItsTap) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& vm = addVM("tapped", "02:00:00:00:0f:31");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    ASSERT_EQ(taps().size(), 1u) << outputOf("/usr/sbin/ip", {"-o", "link", "show"});
    const auto record = RunnerRegistry().record(vm.config.id.string());
    ASSERT_TRUE(record);
    vm.console.reset();
    ASSERT_EQ(::kill(record->pid, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return ended(record->pid) && taps().empty(); }, 30s))
        << outputOf("/usr/sbin/ip", {"-o", "link", "show"}) << logs();
}

// With the network host and then the fabric's daemon killed with -9, two
// running guests go on talking (the kernel's bridge carries them); the
// daemon started next keeps the live network and its taps.
TEST_F(NetworkFabricEndToEnd, GuestsKeepTalkingWhenTheNetworkHostAndTheDaemonAreKilled) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& alpha = addVM("alpha", "02:00:00:00:0f:41");
    GuestVM& beta = addVM("beta", "02:00:00:00:0f:42");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(alpha));
    ASSERT_NO_FATAL_FAILURE(startAndLease(beta));
    ASSERT_TRUE(succeeds(beta, "ping -c 2 -W 10 " + alpha.address));

    const std::optional<pid_t> hostPID = networkHostOf(home_.home());
    ASSERT_TRUE(hostPID) << "the network host isn't running";
    ASSERT_EQ(::kill(*hostPID, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(*hostPID); }, 30s));
    EXPECT_TRUE(succeeds(beta, "ping -c 2 -W 10 " + alpha.address)) << "after the network host's kill";

    const auto daemon = pidInFile(vmnet::fabric::daemonFolder() / "vmnetd.pid");
    ASSERT_TRUE(daemon) << "the fabric's daemon isn't running\n" << logs();
    ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(*daemon); }, 30s));
    EXPECT_TRUE(succeeds(beta, "ping -c 2 -W 10 " + alpha.address)) << "after the daemon's kill";
    EXPECT_TRUE(succeeds(alpha, "ping -c 2 -W 10 192.168.64.1")) << "the gateway after the daemon's kill";
    EXPECT_EQ(taps().size(), 2u) << "the live guests' taps stay";
}

// The network host and then the fabric's daemon killed with -9 while two
// guests ping each other and the gateway: no echo is lost. Then the VMs are
// powered off and the service and the network host end as a person's
// session does: within 30 s nothing of the fabric is left in the
// namespace (no bridge, tap, table, DHCP server), and the daemon has ended
// by itself, as it does once it serves nothing.
TEST_F(NetworkFabricEndToEnd, NothingOfTheFabricStaysOnceTheVMsTheServiceAndTheNetworkHostEnded) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& alpha = addVM("alpha", "02:00:00:00:0f:61");
    GuestVM& beta = addVM("beta", "02:00:00:00:0f:62");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(alpha));
    ASSERT_NO_FATAL_FAILURE(startAndLease(beta));
    ASSERT_TRUE(succeeds(beta, "ping -c 2 -W 10 " + alpha.address));

    // 20 echoes a second apart each way, the kills within them.
    beta.console->type("ping -c 20 " + alpha.address + " > /tmp/through-kill 2>&1 &\n");
    alpha.console->type("ping -c 20 192.168.64.1 > /tmp/through-kill 2>&1 &\n");
    for (GuestVM* vm : {&alpha, &beta})
        ASSERT_TRUE(succeeds(*vm, "until grep -q 'seq=1 ' /tmp/through-kill; do sleep 0.1; done", 30s))
            << vm->config.name << "'s echoes never began";
    const std::optional<pid_t> hostPID = networkHostOf(home_.home());
    ASSERT_TRUE(hostPID) << "the network host isn't running";
    ASSERT_EQ(::kill(*hostPID, SIGKILL), 0);
    const auto daemon = pidInFile(vmnet::fabric::daemonFolder() / "vmnetd.pid");
    ASSERT_TRUE(daemon) << "the fabric's daemon isn't running\n" << logs();
    ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(*hostPID) && ended(*daemon); }, 30s));
    for (GuestVM* vm : {&alpha, &beta}) {
        const auto pinged = vm->console->run("wait $!; cat /tmp/through-kill", 90s);
        ASSERT_TRUE(pinged) << vm->config.name << "'s echoes never ended\n" << vm->console->seen();
        EXPECT_THAT(*pinged, HasSubstr("20 packets transmitted, 20 packets received, 0% packet loss"))
            << vm->config.name << " through the kills:\n" << *pinged;
    }
    std::cout << "While the VMs run:\n" << listingHere();
    EXPECT_EQ(taps().size(), 2u) << "the live guests' taps stay";

    // The VMs powered off, their runners gone.
    for (GuestVM* vm : {&alpha, &beta}) {
        const auto record = RunnerRegistry().record(vm->config.id.string());
        vm->console.reset();
        (void)send(CorvaneRequest::make<K::powerOff>({vm->config.name}));
        if (record) {
            EXPECT_TRUE(waitUntil([&] { return ended(record->pid); }, 60s)) << vm->config.name << "'s runner stays\n" << logs();
        }
    }
    // The service ends on SIGTERM, and so does the network host (the one the
    // service launched again after the kill, if it did).
    service_->signal(SIGTERM);
    const auto status = service_->awaitExit(60s);
    ASSERT_TRUE(status) << "the service didn't end on SIGTERM\n" << logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the service's wait status " << *status;
    service_.reset();
    if (const auto host = networkHostOf(home_.home())) {
        ASSERT_EQ(::kill(*host, SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return ended(*host); }, 30s)) << "the network host didn't end on SIGTERM\n" << logs();
    }
    const auto lastEnded = Clock::now();

    std::string left;
    const bool gone = waitUntil([&] { return (left = fabricLeftHere()).empty(); }, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastEnded);
    std::cout << "After the VMs, the service and the network host ended (" << took.count() << " ms):\n" << listingHere();
    EXPECT_TRUE(gone) << "30 s after the last VM, the service and the network host ended, there is still:\n"
                      << left << listingHere() << registryListing() << logs();
}

// A VM whose runner died while the daemon was dead too, started again: the
// daemon the start brings up sweeps the dead port's tap, and the guest gets
// the address it had (no reservation: its lease).
TEST_F(NetworkFabricEndToEnd, ARestartedDaemonSweepsLeftoversAndARestartedVMKeepsItsAddress) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& vm = addVM("again", "02:00:00:00:0f:51");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    const std::string first = vm.address;
    const std::vector<std::string> before = taps();
    ASSERT_EQ(before.size(), 1u);

    // The runner is held still, so it can't hand its port to a new daemon
    // when the daemon dies; then both die, and the tap is left behind.
    const auto record = RunnerRegistry().record(vm.config.id.string());
    ASSERT_TRUE(record);
    vm.console.reset();
    ASSERT_EQ(::kill(record->pid, SIGSTOP), 0);
    const auto daemon = pidInFile(vmnet::fabric::daemonFolder() / "vmnetd.pid");
    ASSERT_TRUE(daemon) << "the fabric's daemon isn't running\n" << logs();
    ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(*daemon); }, 30s));
    ASSERT_EQ(::kill(record->pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(record->pid) && !RunnerRegistry().record(vm.config.id.string()); }, 30s));
    // Under load the service's own handling of the runner's end can bring a
    // daemon up (to release the dead runner's port) before this looks, and
    // that daemon sweeps the tap at once: then there is nothing left behind
    // to tell apart below, and the start must still find its address and a
    // single tap. Seen in two loaded runs of the whole suite, not alone.
    const bool leftBehind = taps() == before;
    if (!leftBehind) RecordProperty("leftover", "swept before the restart");

    // The kernel's index of a link, from `ip -o link` (this namespace's /sys
    // is the one it was mounted in).
    const auto index = [](const std::string& tap) {
        const std::string line = outputOf("/usr/sbin/ip", {"-o", "link", "show", "dev", tap});
        return line.substr(0, line.find(':'));
    };
    const std::string leftIndex = leftBehind ? index(before.front()) : std::string();

    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    EXPECT_EQ(vm.address, first) << "the address of its lease before";
    const std::vector<std::string> after = taps();
    ASSERT_EQ(after.size(), 1u) << "the dead port's tap was swept: " << ::testing::PrintToString(after);
    // A tap of the same name may be the new port's: the kernel's index
    // tells the one left behind from a new one.
    if (leftBehind) {
        EXPECT_NE(index(after.front()), leftIndex) << "the tap left behind is still there";
    }
}

// The network host and the VM's runner killed with -9 leave the network's
// record with no live holder, a subnet and a place among the user's
// networks at the daemon held by no one. By the VM's next start it is
// freed (logged), so the network the start gets is a new one, the only
// record left.
TEST_F(NetworkFabricEndToEnd, ARecordLeftByAKilledHostAndRunnerIsFreedByTheNextStart) {
    FABRIC_END_TO_END_PRELUDE();
    GuestVM& vm = addVM("orphaned", "02:00:00:00:0f:71");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    auto records = vmnet::registryRecords();
    ASSERT_EQ(records.size(), 1u) << registryListing();
    const std::string left = records.front().id;

    const std::optional<pid_t> hostPID = networkHostOf(home_.home());
    ASSERT_TRUE(hostPID) << "the network host isn't running";
    const auto runner = RunnerRegistry().record(vm.config.id.string());
    ASSERT_TRUE(runner);
    vm.console.reset();
    ASSERT_EQ(::kill(*hostPID, SIGKILL), 0);
    ASSERT_EQ(::kill(runner->pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        return ended(*hostPID) && ended(runner->pid) && !RunnerRegistry().record(vm.config.id.string());
    }, 30s));

    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    records = vmnet::registryRecords();
    ASSERT_EQ(records.size(), 1u) << registryListing() << logs();
    EXPECT_NE(records.front().id, left) << "the record no one could join is still served";
    EXPECT_FALSE(records.front().orphaned);
    EXPECT_THAT(logs(), HasSubstr("Freed network reservation " + left +
                                  ": every process that held it has ended and none can join it again."));
}

// Port isolation, which vmnet's configuration asks for and no setting of
// the application sets yet: the platform layers as a runner uses them (a
// vmnet network, two machines of the QEMU engine with a port each), in the
// test's own namespace. The two guests can't reach each other; each reaches
// the gateway.
TEST_F(NetworkFabricEndToEnd, AnIsolatedNetworkKeepsTwoVMsApartWhileBothReachTheGateway) {
    FABRIC_END_TO_END_PRELUDE();
    usePlatformLayers();
    const char* const macs[] = {"02:00:00:00:0f:61", "02:00:00:00:0f:62"};
    const char* const addresses[] = {"192.168.64.61", "192.168.64.62"};
    vmnet::Status status = 0;
    auto settings = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->enablePortIsolation(), vmnet::kSuccess);
    for (int i = 0; i < 2; ++i) settings->addDHCPReservation(reservationOf(macs[i], addresses[i]));
    auto network = vmnet::networkCreate(*settings, &status);
    ASSERT_EQ(status, vmnet::kSuccess);

    std::vector<GuestVM> guests(2);
    std::vector<std::shared_ptr<vz::VirtualMachine>> machines;
    for (int i = 0; i < 2; ++i) {
        machines.push_back(startPlatformMachine(network, macs[i], guests[static_cast<std::size_t>(i)]));
        ASSERT_TRUE(machines.back()) << "machine " << i;
    }
    for (int i = 0; i < 2; ++i) {
        GuestVM& vm = guests[static_cast<std::size_t>(i)];
        vm.config.name = "isolated-" + std::to_string(i + 1);
        ASSERT_TRUE(vm.console->waitFor("Corvane test guest ready", 120s)) << vm.console->seen();
        const auto leased = vm.console->run(
            std::string("until ip -4 addr show dev eth0 | grep -q ' inet ") + addresses[i] + "/'; do sleep 0.2; done", 90s);
        ASSERT_TRUE(leased) << vm.config.name << " never leased " << addresses[i] << "\n" << vm.console->seen();
        vm.address = addresses[i];
    }
    EXPECT_TRUE(succeeds(guests[0], "ping -c 2 -W 10 192.168.64.1")) << "the gateway";
    EXPECT_TRUE(succeeds(guests[1], "ping -c 2 -W 10 192.168.64.1")) << "the gateway";
    // Both reach the gateway, so each side's link is up: the silence between
    // them is the isolation's.
    for (int i = 0; i < 2; ++i) {
        GuestVM& vm = guests[static_cast<std::size_t>(i)];
        const auto out = vm.console->run(std::string("ping -c 2 -W 3 ") + addresses[1 - i], 30s);
        ASSERT_TRUE(out) << vm.console->seen();
        EXPECT_NE(vm.console->lastStatus(), "0") << vm.config.name << " reached the other guest:\n" << *out;
    }
    EXPECT_THAT(outputOf("/usr/sbin/nft", {"list", "table", "bridge", "corvane_vmnet_100"}), HasSubstr("drop"));

    for (auto& machine : machines) stopPlatformMachine(machine);
    machines.clear();
    guests.clear();
    network.reset();
}

// The test guest's DHCP client keeps asking: with the network's DHCP server
// held still (SIGSTOP) from before the guest boots until well after a client
// that gives up (five tries of three seconds) would have given up, the
// guest still leases its reservation once the server goes on.
TEST_F(NetworkFabricEndToEnd, AGuestFindsADHCPServerThatAnswersLate) {
    FABRIC_END_TO_END_PRELUDE();
    usePlatformLayers();
    const char* const mac = "02:00:00:00:0f:71";
    vmnet::Status status = 0;
    auto settings = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    ASSERT_TRUE(settings);
    settings->addDHCPReservation(reservationOf(mac, "192.168.64.71"));
    auto network = vmnet::networkCreate(*settings, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    GuestVM vm;
    std::shared_ptr<vz::VirtualMachine> machine;
    // The network's DHCP server comes with the network or with its first
    // port: held still as soon as it is there.
    std::optional<pid_t> server;
    const fs::path pidFile = vmnet::registryFolder() / "dhcp" / "bridge100.pid";
    machine = startPlatformMachine(network, mac, vm);
    ASSERT_TRUE(machine);
    ASSERT_TRUE(waitUntil([&] { return (server = pidInFile(pidFile)).has_value(); }, 30s)) << logs();
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    ASSERT_TRUE(vm.console->waitFor("Corvane test guest ready", 120s)) << vm.console->seen();
    // The guest's console clock, which the load doesn't slow as it slows
    // the host's: 20 s of the guest's own after its ready line.
    ASSERT_TRUE(vm.console->run("sleep 20", 120s));
    const auto before = vm.console->run("ip -4 addr show dev eth0 | grep -c ' inet '", 30s);
    ::kill(*server, SIGCONT);
    ASSERT_TRUE(before);
    EXPECT_THAT(*before, HasSubstr("\n0")) << "the guest had an address while the server was still";
    const auto leased = vm.console->run("until ip -4 addr show dev eth0 | grep -q ' inet 192.168.64.71/'; do sleep 0.2; done", 60s);
    EXPECT_TRUE(leased) << "the guest never leased once the server went on\n" << vm.console->seen();
    stopPlatformMachine(machine);
    machine.reset();
    network.reset();
}

// A VM bridged to a host interface, through the service and its runner: the
// interface is one end of a veth pair whose other end is in a peer's
// namespace with a DHCP server; the guest leases the peer's reservation
// across the veth and reaches the peer. The bridge made for it goes with the
// VM and the interface stays.
TEST_F(NetworkFabricEndToEnd, ABridgedVMLeasesFromAPeerAcrossAVethAndReachesIt) {
    FABRIC_END_TO_END_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter puts the peer's DHCP server in its namespace";
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink0", "up"}).exitStatus, 0);
    platform::SpawnOptions quiet;
    quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
    const auto peer = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
    ASSERT_TRUE(peer);
    platform::SpawnResult server;
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        if (server.pid > 0) endByPID(server.pid);
        ::kill(peer.pid, SIGKILL);
        ::waitpid(peer.pid, nullptr, 0);
    }};
    const std::string pid = std::to_string(peer.pid);
    ASSERT_TRUE(waitUntil([&] { return platform::tryReadFile("/proc/" + pid + "/comm", 64).value_or("") == "sleep\n"; }, 20s));
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink1", "netns", pid}).exitStatus, 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"}, {"addr", "add", "10.77.0.1/24", "dev", "uplink1"}, {"link", "set", "uplink1", "up"}}) {
        std::vector<std::string> args = {"-t", pid, "-n", "/usr/sbin/ip"};
        args.insert(args.end(), command.begin(), command.end());
        ASSERT_EQ(platform::runProcess("/usr/bin/nsenter", args).exitStatus, 0);
    }
    testing::TempDir peerFiles;
    server = platform::spawnChild(
        "/usr/bin/nsenter",
        {"/usr/bin/nsenter", "-t", pid, "-n", "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
         "--no-resolv", "--no-hosts", "--interface=uplink1", "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,12h",
         "--dhcp-host=02:00:00:00:0f:81,10.77.0.57", "--dhcp-leasefile=" + (peerFiles.path() / "leases").string(),
         "--pid-file=" + (peerFiles.path() / "pid").string(), "--log-facility=" + (peerFiles.path() / "log").string()},
        quiet);
    ASSERT_TRUE(server);

    GuestVM& vm = addVM("bridged", "02:00:00:00:0f:81", std::nullopt);
    vm.config.primaryNetworkMode = NICConfig::Mode::bridged;
    vm.config.bridgedInterface = "uplink0";
    platform::writeFileAtomically(StorageLocationStore::defaultLocationURL() / "bridged.corvane" / "config.json",
                                  writeVMConfigJSON(vm.config));
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    EXPECT_EQ(vm.address, "10.77.0.57") << platform::tryReadFile(peerFiles.path() / "log", 1 << 16).value_or("");
    const std::string onBridge = outputOf("/usr/sbin/ip", {"-o", "link", "show", "master", "bridge100"});
    EXPECT_THAT(onBridge, HasSubstr("uplink0")) << onBridge;
    EXPECT_THAT(onBridge, HasSubstr("vmtap100p0")) << onBridge;
    EXPECT_TRUE(succeeds(vm, "ping -c 3 -W 10 10.77.0.1")) << "the peer";
    EXPECT_THAT(platform::tryReadFile(peerFiles.path() / "leases", 1 << 16).value_or(""), HasSubstr("02:00:00:00:0f:81 10.77.0.57"));

    (void)send(CorvaneRequest::make<K::powerOff>({vm.config.name}));
    EXPECT_TRUE(waitUntil([&] { return platform::runProcess("/usr/sbin/ip", {"link", "show", "bridge100"}).exitStatus != 0; }, 30s))
        << "the bridge outlived the VM\n" << outputOf("/usr/sbin/ip", {"-o", "link", "show"}) << logs();
    EXPECT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "show", "uplink0"}).exitStatus, 0);
}


// A VM made with no network settings (its one NIC is NAT, as every new
// Linux VM's is), where the fabric runs: a port of the Default Corvane
// Network. It leases on 192.168.64.0/24 within its start, the service's DNS
// answers its name with that lease (asked with dig, as a person would), the
// namespace (the Mac) pings it, it reaches a peer beyond a veth through the
// network's NAT (the peer has no route back to 192.168.64.0/24), and a
// forward of the Default network reaches it.
TEST_F(NetworkFabricEndToEnd, AVMWithNoNetworkSettingsIsAPortOfTheSharedNetwork) {
    FABRIC_END_TO_END_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter sets the peer's namespace up";
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "outside0", "type", "veth", "peer", "name", "outside1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"addr", "add", "10.78.0.2/24", "dev", "outside0"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "outside0", "up"}).exitStatus, 0);
    platform::SpawnOptions quiet;
    quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
    const auto peer = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
    ASSERT_TRUE(peer);
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        ::kill(peer.pid, SIGKILL);
        ::waitpid(peer.pid, nullptr, 0);
    }};
    const std::string pid = std::to_string(peer.pid);
    ASSERT_TRUE(waitUntil([&] { return platform::tryReadFile("/proc/" + pid + "/comm", 64).value_or("") == "sleep\n"; }, 20s));
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "outside1", "netns", pid}).exitStatus, 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"}, {"addr", "add", "10.78.0.1/24", "dev", "outside1"}, {"link", "set", "outside1", "up"}}) {
        std::vector<std::string> args = {"-t", pid, "-n", "/usr/sbin/ip"};
        args.insert(args.end(), command.begin(), command.end());
        ASSERT_EQ(platform::runProcess("/usr/bin/nsenter", args).exitStatus, 0);
    }

    GuestVM& vm = addVM("plain", "02:00:00:00:0f:91", std::nullopt);
    ASSERT_EQ(vm.config.primaryNetworkMode, NICConfig::Mode::nat) << "a VM with no network settings has a NAT NIC";
    ASSERT_NO_FATAL_FAILURE(serve());
    const char* const reserved = "192.168.64.91";
    const Json updated = send(CorvaneRequest::make<K::updateNetwork>(
        {std::string(kDefaultNetworkIDText),
         Json{{"dhcpReservations", Json::array({{{"id", UUID::random().string()}, {"macAddress", "02:00:00:00:0f:91"},
                                                 {"ipAddress", reserved}}})},
              {"portForwards", Json::array({{{"id", UUID::random().string()}, {"proto", "tcp"}, {"externalPort", 18091},
                                             {"internalAddress", reserved}, {"internalPort", 7000}}})}}
             .dump()}));
    ASSERT_FALSE(updated.value("networkID", std::string()).empty()) << updated.dump();

    ASSERT_NO_FATAL_FAILURE(startAndLease(vm));
    EXPECT_EQ(vm.address, reserved) << "the Default Corvane Network's reservation\n" << logs();
    const std::string onBridge = outputOf("/usr/sbin/ip", {"-o", "link", "show", "master", "bridge100"});
    EXPECT_THAT(onBridge, HasSubstr("vmtap100p0")) << onBridge;
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, normalizeMACAddress(vm.config.macAddress)), vm.address)
        << platform::tryReadFile(dhcpLeaseFile()).value_or("(no lease file)");

    std::string answered;
    EXPECT_TRUE(retryUntil(
        [&] {
            answered = outputOf("/usr/bin/dig", {"@127.0.0.1", "-p", "5380", "+short", "+tries=1", "+time=3", "plain.corvane"});
            while (!answered.empty() && (answered.back() == '\n' || answered.back() == ' ')) answered.pop_back();
            return answered == vm.address;
        },
        30s, 500ms))
        << "dig @127.0.0.1 -p 5380 plain.corvane answered '" << answered << "'";

    EXPECT_TRUE(answersPing(vm.address)) << "the namespace's ping of " << vm.address;
    EXPECT_TRUE(succeeds(vm, "ping -c 3 -W 10 10.78.0.1")) << "the peer beyond the veth, through NAT\n"
                                                           << outputOf("/usr/sbin/nft", {"list", "ruleset"});

    vm.console->type("while true; do echo nat-forwarded | nc -l -p 7000; done > /dev/null 2>&1 &\n");
    std::string why, got;
    EXPECT_TRUE(retryUntil(
        [&] {
            auto stream = connectTCP("127.0.0.1", 18091, &why);
            if (!stream) return false;
            got = receiveAll(stream.get(), 10s);
            return got.find("nat-forwarded") != std::string::npos;
        },
        30s, 500ms))
        << "127.0.0.1:18091 answered '" << got << "' (" << why << ")\n" << logs();

    // A change of the network while the VM holds it says it waits for it.
    const Json later = send(CorvaneRequest::make<K::updateNetwork>(
        {std::string(kDefaultNetworkIDText),
         Json{{"portForwards", Json::array({{{"id", UUID::random().string()}, {"proto", "tcp"}, {"externalPort", 18092},
                                             {"internalAddress", reserved}, {"internalPort", 7000}}})}}
             .dump()}));
    EXPECT_EQ(later.value("state", std::string()), "updated") << later.dump();
    EXPECT_EQ(later.value("takesEffect", std::string()),
              "The change takes effect once \"plain\" stops: until then it keeps the network as it was.")
        << later.dump();
}


// Where the fabric runs, a VM whose adapter the fabric gives no port is not
// started on another network: here it bridges to an interface that carries
// this machine's own address, which the daemon refuses. The start fails
// with one sentence naming the interface and the daemon's reason, no runner
// stays, and no tap or bridge is left.
TEST_F(NetworkFabricEndToEnd, AVMTheFabricGivesNoPortDoesntStartAndSaysWhy) {
    FABRIC_END_TO_END_PRELUDE();
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "owned0", "type", "veth", "peer", "name", "owned1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"addr", "add", "10.79.0.2/24", "dev", "owned0"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "owned0", "up"}).exitStatus, 0);
    GuestVM& vm = addVM("refused", "02:00:00:00:0f:a1", std::nullopt);
    vm.config.primaryNetworkMode = NICConfig::Mode::bridged;
    vm.config.bridgedInterface = "owned0";
    platform::writeFileAtomically(StorageLocationStore::defaultLocationURL() / "refused.corvane" / "config.json",
                                  writeVMConfigJSON(vm.config));
    ASSERT_NO_FATAL_FAILURE(serve());
    const platform::ProcessResult started = driver_->send(CorvaneRequest::make<K::start>({vm.config.name, true, false}), 120);
    const std::string said = started.standardOutput + started.standardError;
    std::cout << "the start answered: " << said << "\n";
    EXPECT_NE(started.exitStatus, 0) << said;
    EXPECT_THAT(said, HasSubstr("Couldn't start \u201Crefused\u201D: The network fabric gave no port on the interface "
                                "\u201Cowned0\u201D: The interface owned0 carries this machine's own addresses"))
        << said << "\n" << logs();
    EXPECT_THAT(said, Not(HasSubstr("\"running\""))) << said;
    EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(vm.config.id.string()); }, 30s)) << "a runner stayed";
    EXPECT_TRUE(taps().empty()) << outputOf("/usr/sbin/ip", {"-o", "link", "show"});
    EXPECT_NE(platform::runProcess("/usr/sbin/ip", {"link", "show", "bridge100"}).exitStatus, 0)
        << outputOf("/usr/sbin/ip", {"-o", "link", "show"});
}

}  // namespace
}  // namespace corvane::service::fabric_end_to_end
