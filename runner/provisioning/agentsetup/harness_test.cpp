// The provisioning harness's agent-setup command, run as a program: port 22
// is a plain listener on the loopback address of a private network
// namespace, the agent's push port a Unix socket in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/process_run.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/provisioning/agentsetup/setup_fixture.h"

namespace corvane::runner {
namespace {

namespace fs = std::filesystem;

// Answers each connection's sentinel with a hello line, as the agent's push
// port does.
class GreetingAgent {
public:
    // Binds and listens before the constructor returns, so a harness started afterwards finds the
    // socket ready.
    explicit GreetingAgent(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the path without its terminator, which the zeroed structure supplies. The path
        // therefore has to be shorter than sun_path, so the temporary folder's path must stay
        // short.
        std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        // One thread serves the peers in turn and ends when accept() fails.
        thread_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept(fd_, nullptr, nullptr);
                if (peer < 0) return;
                char sentinel[5];
                // Waits for all five bytes but checks only the first, the marker. A peer that
                // sends fewer and closes gets no greeting.
                if (::recv(peer, sentinel, sizeof sentinel, MSG_WAITALL) == 5 &&
                    static_cast<unsigned char>(sentinel[0]) == agent::kSyncSentinelMarker) {
                    const std::string hello = "{\"sequence\":1,\"timestamp\":1700000000,\"type\":\"hello\"}\n";
                    [[maybe_unused]] auto n = ::send(peer, hello.data(), hello.size(), MSG_NOSIGNAL);
                }
                ::close(peer);
            }
        });
    }
    // The shutdown makes a blocked accept() fail, which ends the thread's loop. It has to come
    // before the join, or the join would wait for a thread that never ends.
    ~GreetingAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

class HarnessAgentSetup : public ::testing::Test, public testing::SimulatedMacGuest {
protected:
    // Skipping here keeps the test body from running. Root alone isn't enough, as a container may
    // forbid new namespaces, so unshare is tried once with a harmless command.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        const auto probe = platform::runProcess("/usr/bin/unshare", {"-n", "true"}, {});
        if (probe.exitStatus != 0) GTEST_SKIP() << "unshare -n is not allowed here";
        fs::create_directories(endpoints());
    }
    fs::path endpoints() const { return tools() / "endpoints"; }
    // The harness is given this path and the next one in place of a real VM's address and running
    // state; a test writes only the files its case needs.
    fs::path addressFile() const { return tools() / "address"; }
    fs::path runningFile() const { return tools() / "running"; }

    // Runs the harness at the end of a chain: unshare makes the network namespace, sh brings its
    // loopback up, since a new namespace starts with it down, and Python binds port 22 and then
    // replaces itself with the harness. In the sh command "$0" is the Python program and "$@" the
    // harness with its arguments. The socket is made inheritable because Python's sockets
    // otherwise close on exec.
    platform::ProcessOutcome harness(const std::string& password) {
        // The listener is made before the harness starts and handed to it, so
        // port 22 answers from the first attempt.
        const std::string listen =
            "import os,socket,sys\n"
            "s=socket.socket()\n"
            "s.bind(('127.0.0.1',22))\n"
            "s.listen(16)\n"
            "os.set_inheritable(s.fileno(),True)\n"
            "os.execv(sys.argv[1],sys.argv[1:])\n";
        platform::ProcessOptions options;
        // The password goes in on standard input, so it isn't among the arguments.
        options.input = password + "\n";
        return platform::runProcess(
            "/usr/bin/unshare",
            {"-n", "sh", "-c", "ip link set lo up && exec python3 -c \"$0\" \"$@\"", listen, CORVANE_PROVISIONING_HARNESS,
             "agent-setup", "Mac VM", bundle().string(), "alice", "--address-file", addressFile().string(),
             "--running-file", runningFile().string(), "--endpoints", endpoints().string(), "--tool",
             "/usr/bin/ssh=" + (tools() / "ssh").string()},
            options);
    }
};

TEST_F(HarnessAgentSetup, SetsTheAgentUpAndReportsEachStep) {
    // The second line is there to show that only the first is taken as the address.
    write(addressFile(), "127.0.0.1\nignored\n");
    write(runningFile(), "");
    GreetingAgent agent(endpoints() / "1102");
    const auto outcome = harness("s3cret pass");
    // The whole output is compared, so a step that is missing, repeated or out of order fails the
    // test. The lines match the texts run() sets, in its order.
    EXPECT_EQ(outcome.standardOutput,
              "progress Waiting for Mac VM to answer on SSH\n"
              "progress Authorising Corvane's SSH key in Mac VM\n"
              "progress Installing the Corvane agent in Mac VM\n"
              "progress Waiting for the agent in Mac VM to connect\n"
              "progress Allowing SSH into Mac VM with keys only\n"
              "done true\n")
        << outcome.standardError;
    EXPECT_EQ(outcome.exitStatus, 0);
    // These look at what the set-up left behind: the new app and the SSH drop-in in the simulated
    // guest, and the marker in the VM's bundle.
    EXPECT_EQ(read(root() / "Applications/CorvaneAgent.app/Contents/Info.plist"), "new");
    EXPECT_TRUE(fs::exists(bundle() / ".secrets/agent-setup.done"));
    EXPECT_TRUE(fs::exists(root() / "etc/ssh/sshd_config.d/010-corvane.conf"));
}

TEST_F(HarnessAgentSetup, ADropInThatSSHDRejectsIsRemovedAndTheSetUpEndsNotKeysOnly) {
    write(addressFile(), "127.0.0.1\n");
    write(runningFile(), "");
    flag(".sshd-rejects");
    GreetingAgent agent(endpoints() / "1102");
    const auto outcome = harness("s3cret pass");
    // A rejected drop-in isn't fatal: run() logs the error and returns false, so the harness
    // prints "done false" but still exits with 0, and the done marker is written as after a full
    // success.
    EXPECT_NE(outcome.standardOutput.find("progress Allowing SSH into Mac VM with keys only\ndone false\n"),
              std::string::npos)
        << outcome.standardOutput;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_NE(outcome.standardError.find("[AgentSetup] Agent setup for \"Mac VM\": couldn't turn off SSH password "
                                         "logins: line 2: Bad configuration option"),
              std::string::npos)
        << outcome.standardError;
    EXPECT_FALSE(fs::exists(root() / "etc/ssh/sshd_config.d/010-corvane.conf"));
    EXPECT_TRUE(fs::exists(bundle() / ".secrets/agent-setup.done"));
}

TEST_F(HarnessAgentSetup, AStoppedVMEndsItWithTheErrorsDescription) {
    // No running file is written, so the first isRunning() check in run() fails before an address
    // is asked for. That is why only one progress line comes before the error, and why no agent is
    // started.
    const auto outcome = harness("s3cret pass");
    EXPECT_EQ(outcome.standardOutput,
              "progress Waiting for Mac VM to answer on SSH\n"
              "The VM stopped before the agent was set up; it's tried again on the next start.\n");
    EXPECT_EQ(outcome.exitStatus, 1);
}

}  // namespace
}  // namespace corvane::runner
