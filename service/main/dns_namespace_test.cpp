// The built service's DNS responder, from outside: each service runs in a
// network namespace of its own (so that its 127.0.0.1:5380 is nobody
// else's), and the test asks it over UDP from a thread that joins the
// namespace. Needs the right to make namespaces (root); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_log_paths.h"
#include "service/main/test_support.h"
#include "service/networking/testing/network_host_cleanup.h"

extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNoNamespace = 77;

fs::path serviceProgram() { return testing::builtAppBundle() / "Contents/Helpers/CorvaneService"; }

// `CorvaneService serve` with its own HOME and system root, in a new
// network namespace with loopback up, or in the one of `joinPID`.
class NamespacedService {
public:
    NamespacedService(const fs::path& home, const fs::path& root, pid_t joinPID = 0) {
        home_ = home;
        program_ = serviceProgram().string();
        arguments_ = {program_, "serve"};
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("HOME=") && !text.starts_with("CORVANE_SYSTEM_ROOT=")) environment_.push_back(text);
        }
        environment_.push_back("HOME=" + home.string());
        environment_.push_back("CORVANE_SYSTEM_ROOT=" + root.string());
        const std::string joinPath = "/proc/" + std::to_string(joinPID) + "/ns/net";
        std::vector<char*> argv, envp;
        for (auto& a : arguments_) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment_) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls between fork and exec.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (joinPID > 0) {
                const int fd = ::open(joinPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
            } else {
                if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
                const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
                ifreq request{};
                std::strcpy(request.ifr_name, "lo");
                if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) ::_exit(kNoNamespace);
                request.ifr_flags |= IFF_UP;
                if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) ::_exit(kNoNamespace);
                ::close(s);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~NamespacedService() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The network host it launched for its home outlives it.
        networking::testing::endNetworkHostOf(home_);
    }
    pid_t pid() const { return pid_; }
    // True when the child ended for want of a namespace.
    bool lacksNamespace() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace;
    }

private:
    fs::path home_;
    std::string program_;
    std::vector<std::string> arguments_, environment_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

std::vector<std::string> logLines(const fs::path& home) {
    const auto text = platform::tryReadFile(home / "Library/Application Support/Corvane/logs/CorvaneService.log");
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        lines.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool logHasLineEndingWith(const fs::path& home, const std::string& tail) {
    const auto lines = logLines(home);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(tail); });
}

std::vector<std::uint8_t> query(std::uint16_t id, const std::string& name) {
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0,
                                0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// The rcode of each name's A query, asked of 127.0.0.1:5380 inside the
// namespace of `pid` (-1: no reply).
std::vector<int> rcodesInNamespaceOf(pid_t pid, const std::vector<std::string>& names) {
    std::vector<int> rcodes;
    std::thread asker([&] {
        const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5380);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::uint16_t id = 1;
        for (const auto& name : names) {
            const auto q = query(id, name);
            ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            std::uint8_t reply[1500];
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            rcodes.push_back(n >= 12 && (reply[0] << 8 | reply[1]) == id ? reply[3] & 0x0F : -1);
            ++id;
        }
        ::close(fd);
    });
    asker.join();
    return rcodes;
}

VMConfig putVM(const std::string& name) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
    fs::create_directories(bundle);
    platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
    return config;
}

TEST(DNSNamespaceTest, TheServiceAnswersForItsVMsAndASecondOneSaysItCant) {
    testing::TempHome home;
    const VMConfig devBox = putVM("Dev Box");
    putVM("web");
    NamespacedService first(home.home(), home.systemRoot());
    const std::string listening = "DNS for *.tarn and *.corvane listening on 127.0.0.1:5380.";
    ASSERT_TRUE(main_testing::waitUntil([&] { return first.lacksNamespace() || logHasLineEndingWith(home.home(), listening); }));
    if (!logHasLineEndingWith(home.home(), listening)) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_TRUE(logHasLineEndingWith(home.home(), "[Service] " + listening));

    const std::string prefix = devBox.id.lowercaseString().substr(0, 8);
    // A VM that isn't running has a name but no addresses: NOERROR.
    EXPECT_EQ(rcodesInNamespaceOf(first.pid(), {"dev-box.tarn", "WEB.corvane", prefix + ".tarn", "a.dev-box.corvane",
                                                 prefix.substr(0, 7) + ".tarn", "nobody.tarn", "tarn", "example.com"}),
              (std::vector<int>{0, 0, 0, 0, 3, 3, 5, 5}));

    // Another user's service in the same namespace finds the port taken.
    testing::TempDir otherHome, otherRoot;
    NamespacedService second(otherHome.path(), otherRoot.path(), first.pid());
    const std::string unavailable =
        "[Service] DNS for *.tarn and *.corvane unavailable: " + std::string(std::strerror(EADDRINUSE));
    EXPECT_TRUE(main_testing::waitUntil([&] { return logHasLineEndingWith(otherHome.path(), unavailable); }))
        << (logLines(otherHome.path()).empty() ? "" : logLines(otherHome.path()).back());
    // The first one still answers.
    EXPECT_EQ(rcodesInNamespaceOf(first.pid(), {"web.tarn"}), (std::vector<int>{0}));
}

}  // namespace
}  // namespace corvane::service
