// The harness program against the real Linux guest agent, both run as child
// processes in a simulated guest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/linux/simulated_guest.h"
#include "models/config/vm_config.h"
#include "platform/foundation/run_socket_directory.h"

extern char** environ;

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output and error collected by threads.
class Child {
public:
    explicit Child(std::vector<std::string> arguments)
    {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        outReader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
        errReader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
    }
    ~Child()
    {
        terminate();
        outReader_.join();
        errReader_.join();
    }
    // SIGTERM to this child (only ever our own pid) and its exit status.
    int terminate()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    int wait()
    {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        outReader_.join();
        errReader_.join();
        outReader_ = std::thread([] {});
        errReader_ = std::thread([] {});
        return status_;
    }
    std::string out() const
    {
        std::lock_guard guard(mutex_);
        return out_;
    }
    std::string err() const
    {
        std::lock_guard guard(mutex_);
        return err_;
    }
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 20s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    void collect(int fd, std::string& into)
    {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard guard(mutex_);
            into.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    pid_t pid_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_ = std::make_unique<Child>(std::vector<std::string>{CORVANE_AGENT_BINARY, "run"});
        for (int i = 0; i < 500 && !guest_.exists("/dev/vsock/1102"); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(guest_.exists("/dev/vsock/1102")) << agent_->err();
    }
    void TearDown() override { agent_.reset(); }

    std::string endpoints() const { return guest_.host("/dev/vsock"); }
    Child call(std::vector<std::string> arguments) const
    {
        std::vector<std::string> full{CORVANE_GUEST_AGENT_HARNESS, "call", "--endpoints", endpoints()};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return Child(std::move(full));
    }

    testing::SimulatedGuest guest_;
    std::unique_ptr<Child> agent_;
};

TEST_F(HarnessTest, CallsPrintTheirResultOrTheErrorWithExit1)
{
    {
        Child version = call({"version"});
        EXPECT_EQ(version.wait(), 0) << version.err();
        EXPECT_NE(version.out().find("\"agent\":\"CorvaneAgentLinux\""), std::string::npos) << version.out();
    }
    {
        Child raw = call({"raw", "GET", "/api/v1/version"});
        EXPECT_EQ(raw.wait(), 0);
        EXPECT_EQ(raw.out().rfind("200 OK\n{", 0), 0u) << raw.out();
    }
    {
        Child missing = call({"raw", "GET", "/api/v1/nothing-here"});
        EXPECT_EQ(missing.wait(), 0);
        EXPECT_EQ(missing.out().rfind("404 ", 0), 0u) << missing.out();
    }
    {
        Child files = call({"files"});
        EXPECT_EQ(files.wait(), 0);
        EXPECT_EQ(files.out(), "{\"queued\":[]}\n");
    }
    {
        // A path the guest never offered is refused.
        corvane::testing::TempDir into;
        Child refused = call({"download", "/etc/passwd", "5", "x", into.path().string()});
        EXPECT_EQ(refused.wait(), 1);
        EXPECT_EQ(refused.out().rfind("HTTP 4", 0), 0u) << refused.out();
        EXPECT_TRUE(std::filesystem::is_empty(into.path()));
    }
    {
        Child wrong = call({"version", "extra"});
        EXPECT_EQ(wrong.wait(), 64);
    }
    agent_.reset();
    Child gone = call({"version"});
    EXPECT_EQ(gone.wait(), 1);
    EXPECT_EQ(gone.out(), "The guest isn't listening on port 1100.\n");
}

TEST_F(HarnessTest, HostFollowsTheAgentReportsHooksAndServesTheTunnelSocket)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Harness VM";
    config.autoForwardPorts = true;
    corvane::testing::TempDir bundle;
    std::ofstream(bundle.path() / "config.json") << writeVMConfigJSON(config);

    Child host({CORVANE_GUEST_AGENT_HARNESS, "host", "--vm", bundle.path().string(), "--endpoints", endpoints()});
    ASSERT_TRUE(host.waitForOutput("hook onConnectionChanged {\"connected\":true}\n")) << host.err();
    ASSERT_TRUE(host.waitForOutput("hook onVersionChanged {")) << host.out();
    EXPECT_TRUE(host.waitForOutput("hook onProvisioningChanged {\"state\":")) << host.out();

    // The shell socket is up and reaches the guest through the agent.
    const auto socketPath = platform::runSocketDirectory() / (config.id.lowercaseString() + ".sock");
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GE(fd, 0);
    const std::string request = "CONNECT 1\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char byte;
    while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') answer.push_back(byte);
    ::close(fd);
    EXPECT_EQ(answer, "ERROR Tunnel dial failed: ERROR Connection to localhost:1 failed");

    EXPECT_EQ(host.terminate(), 0);
    EXPECT_NE(host.err().find("[GuestAgent] Guest agent connected (vmID: " + config.id.string() + ")"),
              std::string::npos)
        << host.err();
    EXPECT_NE(host.err().find("[INFO] [Runtime] [GuestAgent] Multi-transport client attached for vmID: "),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::agent
