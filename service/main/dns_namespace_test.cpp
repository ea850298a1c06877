// The built service's DNS responder, from outside: each service runs in a
// network namespace of its own (so that its 127.0.0.1:5380 is nobody
// else's), and the test asks it over UDP from a thread that joins the
// namespace, or with dig. Also what the service's DNS socket must not reach:
// the programs it starts, and so the next service after a kill. Needs the
// right to make namespaces (root); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <sys/syscall.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/descriptors.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/runner_registry.h"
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
    // SIGKILL, then reaps it; what it started lives on.
    void kill() {
        if (pid_ <= 0 || ended_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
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

// A VM in the default location; with a MAC address, one the runner can start.
VMConfig putVM(const std::string& name, const std::optional<std::string>& macAddress = std::nullopt) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
    fs::create_directories(bundle);
    if (macAddress) {
        config.cpuCount = 2;
        config.memoryMB = 512;
        config.macAddress = *macAddress;
        platform::writeFileAtomically(bundle / "disk.img", std::string(4096, '\0'));
    }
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
    const std::string unavailable = "[Service] DNS for *.tarn and *.corvane unavailable: " +
                                    std::string(std::strerror(EADDRINUSE)) +
                                    ". Corvane keeps trying and answers as soon as 127.0.0.1:5380 is free; quit the "
                                    "program that holds it.";
    EXPECT_TRUE(main_testing::waitUntil([&] { return logHasLineEndingWith(otherHome.path(), unavailable); }))
        << (logLines(otherHome.path()).empty() ? "" : logLines(otherHome.path()).back());
    // The first one still answers.
    EXPECT_EQ(rcodesInNamespaceOf(first.pid(), {"web.tarn"}), (std::vector<int>{0}));
}

std::vector<int> descriptorsOf(pid_t pid) {
    std::vector<int> descriptors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    return descriptors;
}

std::string targetOf(pid_t pid, int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

// Powers the VM off through the service the driver reaches at the end of a
// test, however it ends; a runner that won't go is ended by its pid.
struct RunnerEnd {
    const main_testing::DriverTree& driver;
    std::string vm;
    pid_t runner;
    ~RunnerEnd() {
        (void)driver.send(CorvaneRequest::make<RequestKind::powerOff>({vm}), 10);
        if (!main_testing::waitUntil([&] { return !platform::processIsRunning(runner); }, 30s))
            ::kill(runner, SIGKILL);
    }
};

bool sameOpenFile(pid_t one, int oneFD, pid_t other, int otherFD) {
    return ::syscall(SYS_kcmp, one, other, KCMP_FILE, oneFD, otherFD) == 0;
}

// Each descriptor of `child` from 3 up that names an open file `parent`
// has open too, as "<fd> -> <what>". What `parent` itself got from this
// test process (whatever ran the test may hand down more than the standard
// streams) is not its own, so it doesn't count.
std::vector<std::string> inheritedFrom(pid_t parent, pid_t child) {
    const pid_t self = ::getpid();
    const std::vector<int> ours = descriptorsOf(self);
    std::vector<int> own;
    for (const int fd : descriptorsOf(parent))
        if (std::none_of(ours.begin(), ours.end(), [&](int mine) { return sameOpenFile(self, mine, parent, fd); }))
            own.push_back(fd);
    std::vector<std::string> shared;
    for (const int fd : descriptorsOf(child)) {
        if (fd < 3) continue;
        if (std::any_of(own.begin(), own.end(), [&](int candidate) { return sameOpenFile(parent, candidate, child, fd); }))
            shared.push_back(std::to_string(fd) + " -> " + targetOf(child, fd));
    }
    return shared;
}

// The one process of this HOME whose executable has that file name.
std::optional<pid_t> processNamed(const std::string& name, const fs::path& home) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string text = entry.path().filename().string();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(text));
        const auto executable = platform::processExecutablePath(pid);
        if (!executable || executable->filename() != name) continue;
        if (platform::processHomeDirectory(pid) != home.string()) continue;
        return pid;
    }
    return std::nullopt;
}

// The programs a service starts get only what they are handed: its runner
// (through the `open` stand-in), the network host it launches, and the
// guest agent the runner's simulated guest starts hold no open file of the
// service's beyond their standard streams, and the agent none of the
// runner's; its DNS socket above all. Open files are told apart by kcmp, so
// a descriptor that passed through a program in between counts as well.
TEST(DNSNamespaceTest, WhatTheServiceStartsHoldsNothingOfTheServiceBeyondWhatItWasHanded) {
    testing::TempHome home;
    const VMConfig config = putVM("handed", "02:00:00:00:00:3C");
    // The simulated guest boots the Linux agent in a guest root of its own
    // whose vsock folder is the machine's endpoint folder (the last argument).
    const fs::path guest = home.home() / "guest-root";
    fs::create_directories(guest / "dev");
    const std::string script = "ln -sfn \"$1\" '" + (guest / "dev/vsock").string() + "' && CORVANE_SYSTEM_ROOT='" +
                               guest.string() + "' exec '" CORVANE_AGENT_BINARY "' run";
    const Json profile = {{"agentCommand", Json::array({"/bin/sh", "-c", script, "agent"})}};
    const fs::path profiles = home.systemRoot() / "var/db/corvane-vz/guests";
    fs::create_directories(profiles);
    platform::writeFileAtomically(profiles / (config.id.string() + ".json"), profile.dump());
    main_testing::DriverTree driver;

    NamespacedService service(home.home(), home.systemRoot());
    const std::string listening = "[Service] DNS for *.tarn and *.corvane listening on 127.0.0.1:5380.";
    ASSERT_TRUE(main_testing::waitUntil(
        [&] { return service.lacksNamespace() || logHasLineEndingWith(home.home(), listening); }));
    if (!logHasLineEndingWith(home.home(), listening)) GTEST_SKIP() << "no network namespace can be made here";
    main_testing::awaitServing(driver);
    const platform::ProcessResult started =
        driver.send(CorvaneRequest::make<RequestKind::start>({"handed", true, false}));
    ASSERT_EQ(started.exitStatus, 0) << started.standardOutput << started.standardError;
    const auto record = RunnerRegistry().record(config.id.string());
    ASSERT_TRUE(record);
    const pid_t runner = record->pid;
    const RunnerEnd ending{driver, "handed", runner};

    std::optional<pid_t> host, agent;
    ASSERT_TRUE(main_testing::waitUntil(
        [&] { return (host = processNamed("CorvaneNetworkHost", home.home())).has_value(); }, 30s));
    const std::string agentName = fs::path(CORVANE_AGENT_BINARY).filename().string();
    ASSERT_TRUE(main_testing::waitUntil(
        [&] { return (agent = processNamed(agentName, home.home())).has_value(); }, 30s));
    const struct {
        const char* name;
        pid_t parent, child;
    } pairs[] = {{"the runner", service.pid(), runner},
                 {"the network host", service.pid(), *host},
                 {"the guest agent", service.pid(), *agent},
                 {"the guest agent (of the runner's)", runner, *agent}};
    for (const auto& pair : pairs) {
        const auto shared = inheritedFrom(pair.parent, pair.child);
        std::string listed;
        for (const auto& line : shared) listed += "\n  " + line;
        EXPECT_TRUE(shared.empty()) << pair.name << " holds descriptors it wasn't handed:" << listed;
    }
    // And none holds a descriptor of its own that a child of its own would
    // get: whatever library opened it, each is closed on exec. What the
    // service got from this test process isn't its own.
    const pid_t self = ::getpid();
    const std::vector<int> ours = descriptorsOf(self);
    const struct {
        const char* name;
        pid_t pid;
    } programs[] = {{"the service", service.pid()}, {"the runner", runner}, {"the network host", *host}, {"the guest agent", *agent}};
    for (const auto& program : programs) {
        std::vector<std::string> kept;
        for (const std::string& line : ::corvane::testing::descriptorsKeptOnExec(program.pid)) {
            const int fd = std::stoi(line);
            if (std::none_of(ours.begin(), ours.end(), [&](int mine) { return sameOpenFile(self, mine, program.pid, fd); }))
                kept.push_back(line);
        }
        EXPECT_EQ(kept, std::vector<std::string>{}) << program.name;
    }
    // Each was looked at while it ran.
    for (const pid_t pid : {runner, *host, *agent}) EXPECT_TRUE(platform::processIsRunning(pid)) << pid;
    // The agent keeps its guest root inside this HOME and would make its
    // socket there again once the HOME is removed: it ends first, by pid.
    ::kill(*agent, SIGKILL);
    EXPECT_TRUE(main_testing::waitUntil([&] { return !platform::processIsRunning(*agent); }, 30s));
}

// What `dig -p 5380 @127.0.0.1 <name>` prints, run inside the network
// namespace of `pid`.
std::string digInNamespaceOf(pid_t pid, const std::string& name) {
    const std::string nsPath = "/proc/" + std::to_string(pid) + "/ns/net";
    std::vector<std::string> arguments{"/usr/bin/dig", "-p", "5380", "@127.0.0.1", name, "+tries=1", "+time=5"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls between fork and exec.
        const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::corvane::testing::resetSignalsForExec();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// A service killed while a VM runs leaves the VM's runner running; the next
// service must answer DNS on the port from the start, so nothing the killed
// one opened may live on in what it started.
TEST(DNSNamespaceTest, AServiceStartedAfterAKillAnswersWhileTheKilledOnesRunnerStillRuns) {
    testing::TempHome home;
    const VMConfig web = putVM("web", "02:00:00:00:00:4B");
    main_testing::DriverTree driver;

    auto first = std::make_unique<NamespacedService>(home.home(), home.systemRoot());
    const std::string listening = "[Service] DNS for *.tarn and *.corvane listening on 127.0.0.1:5380.";
    const auto listened = [&] {
        const auto lines = logLines(home.home());
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(listening); });
    };
    ASSERT_TRUE(main_testing::waitUntil([&] { return first->lacksNamespace() || listened() == 1; }));
    if (listened() != 1) GTEST_SKIP() << "no network namespace can be made here";
    main_testing::awaitServing(driver);
    const platform::ProcessResult started = driver.send(CorvaneRequest::make<RequestKind::start>({"web", true, false}));
    ASSERT_EQ(started.exitStatus, 0) << started.standardOutput << started.standardError;
    const auto record = RunnerRegistry().record(web.id.string());
    ASSERT_TRUE(record);
    const pid_t runner = record->pid;
    EXPECT_NE(digInNamespaceOf(runner, "web.tarn").find("status: NOERROR"), std::string::npos);

    first->kill();
    ASSERT_TRUE(platform::processIsRunning(runner));
    NamespacedService second(home.home(), home.systemRoot(), runner);
    const RunnerEnd ending{driver, "web", runner};
    ASSERT_TRUE(main_testing::waitUntil([&] { return listened() == 2; }, 30s))
        << (logLines(home.home()).empty() ? "" : logLines(home.home()).back());
    main_testing::awaitServing(driver);
    EXPECT_TRUE(platform::processIsRunning(runner));
    const std::string answer = digInNamespaceOf(runner, "web.tarn");
    EXPECT_NE(answer.find("status: NOERROR"), std::string::npos) << answer;
}

}  // namespace
}  // namespace corvane::service
