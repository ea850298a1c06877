// `corvane _proxy` run as ssh runs it, the built program against a tunnel
// socket of the test's own that speaks the runner's side of the line
// protocol: the request line, then "OK" and the stream, or an ERROR line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "cli/ssh_proxy.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tool() { return testing::builtAppBundle() / "Contents/Helpers/corvane"; }

std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The runner's side of one VM's tunnel socket: takes one client, reads its
// request line, then does what the test says with the connection.
class FakeTunnelSocket {
public:
    using Serve = std::function<void(int client, const std::string& requestLine)>;

    FakeTunnelSocket(const UUID& id, Serve serve) {
        const fs::path folder = platform::runSocketDirectory();
        fs::create_directories(folder);
        path_ = folder / (id.lowercaseString() + ".sock");
        listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.string().size());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        thread_ = std::thread([this, serve = std::move(serve)] {
            platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            std::string line;
            char c = 0;
            while (::recv(client.get(), &c, 1, 0) == 1 && c != '\n') line += c;
            requestLine_ = line;
            serve(client.get(), line);
        });
    }
    ~FakeTunnelSocket() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        ::unlink(path_.c_str());
    }
    std::string requestLine() {
        thread_.join();
        thread_ = std::thread([] {});
        return requestLine_;
    }

private:
    fs::path path_;
    platform::UniqueFd listener_;
    std::thread thread_;
    std::string requestLine_;
};

platform::ProcessOutcome proxy(const std::vector<std::string>& arguments, std::string input = "") {
    platform::ProcessOptions options;
    options.input = std::move(input);
    options.timeout = 60s;
    std::vector<std::string> words{"_proxy"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return platform::runProcess(tool(), words, options);
}

// One line, ending in a full stop and a line feed: what ssh shows.
::testing::AssertionResult oneSentence(const std::string& text) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1 || text[text.size() - 2] != '.')
        return ::testing::AssertionFailure() << "not one sentence on one line: \"" << text << "\"";
    return ::testing::AssertionSuccess();
}

class SSHProxy : public ::testing::Test {
protected:
    testing::TempHome home_;
    UUID id_ = UUID::random();
};

// What ssh writes reaches the guest's port, the end of ssh's writing reaches
// it as a half-close, and the guest's answer after that still comes back
// whole before the proxy ends with status 0.
TEST_F(SSHProxy, CarriesBothWaysPassesTheHalfCloseAndEndsWithTheGuest) {
    std::string received;
    FakeTunnelSocket socket(id_, [&](int client, const std::string&) {
        sendAll(client, "OK\n");
        sendAll(client, "SSH-2.0-guest\r\n");
        received = readAll(client);  // until the proxy's half-close
        std::string answer = received;
        for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        sendAll(client, answer);
    });
    std::string input(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : input) c = static_cast<char>('a' + random() % 26);
    const auto outcome = proxy({id_.string(), "22"}, input);
    EXPECT_EQ(socket.requestLine(), "CONNECT 22");
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(received.size(), input.size());
    std::string upper = input;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(outcome.standardOutput.size(), upper.size() + 15);
    EXPECT_EQ(outcome.standardOutput.substr(0, 15), "SSH-2.0-guest\r\n");
    EXPECT_TRUE(outcome.standardOutput.compare(15, std::string::npos, upper) == 0);
}

// The id in the socket's name is lower case whatever case ssh passes on.
TEST_F(SSHProxy, AnUpperCaseIDFindsTheLowerCaseSocket) {
    FakeTunnelSocket socket(id_, [](int client, const std::string&) { sendAll(client, "OK\nhi"); });
    const auto outcome = proxy({id_.string(), "2222"});
    EXPECT_EQ(socket.requestLine(), "CONNECT 2222");
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "hi");
}

// Each refusal the runner can give is one sentence for ssh to show, status 1.
TEST_F(SSHProxy, EachRefusalOfTheRunnerIsOneSentenceAndStatusOne) {
    const struct {
        std::string reply;
        std::string says;
    } cases[] = {
        {"ERROR the guest agent is not connected\n", "isn't answering yet"},
        {"ERROR the guest agent didn't answer\n", "isn't answering yet"},
        {"ERROR The guest agent isn't up yet, so port 22 in the guest can't be reached. Wait for the VM to finish "
         "starting, then try again.\n",
         "isn't answering yet"},
        {"ERROR Tunnel dial failed: ERROR Connection to localhost:22 failed\n", "listens on port 22"},
        {"ERROR expected CONNECT <port> or CONNECT-UNIX <path>\n", "didn't take the tunnel's request"},
        {"", "didn't answer the tunnel's request"},  // closed without a line
        {"OKAY\n", "listens on port 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeTunnelSocket socket(id_, [&](int client, const std::string&) { sendAll(client, c.reply); });
        const auto began = std::chrono::steady_clock::now();
        const auto outcome = proxy({id_.string(), "22"}, "never read");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_TRUE(oneSentence(outcome.standardError));
        EXPECT_NE(outcome.standardError.find(c.says), std::string::npos) << outcome.standardError;
        EXPECT_NE(outcome.standardError.find(id_.lowercaseString().substr(0, 8)), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    }
}

// No runner (a stopped VM) and a malformed id: one sentence, status 1, at once.
TEST_F(SSHProxy, AStoppedVMOrAMalformedIDIsOneSentenceAndStatusOne) {
    const auto stopped = proxy({id_.string(), "22"});
    EXPECT_EQ(stopped.exitStatus, 1);
    EXPECT_TRUE(oneSentence(stopped.standardError));
    EXPECT_NE(stopped.standardError.find("isn't running"), std::string::npos) << stopped.standardError;
    EXPECT_NE(stopped.standardError.find("corvane start " + id_.lowercaseString().substr(0, 8)), std::string::npos);

    // A socket file left behind by a runner that is gone.
    {
        const fs::path stale = tunnelSocketPath(id_.string());
        fs::create_directories(stale.parent_path());
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.c_str(), stale.string().size());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const auto left = proxy({id_.string(), "22"});
    EXPECT_EQ(left.exitStatus, 1);
    EXPECT_NE(left.standardError.find("isn't running"), std::string::npos) << left.standardError;

    for (const std::string& id : std::vector<std::string>{"not-an-id", "../../etc", id_.string() + "x", "\x1b[2J"}) {
        const auto outcome = proxy({id, "22"});
        EXPECT_EQ(outcome.exitStatus, 1) << id;
        EXPECT_TRUE(oneSentence(outcome.standardError));
        EXPECT_NE(outcome.standardError.find("isn't a VM id"), std::string::npos) << outcome.standardError;
        EXPECT_EQ(outcome.standardError.find('\x1b'), std::string::npos) << "a terminal escape went through";
    }
}

// A runner that doesn't take connections (stopped, stuck: its queue of
// connections to take is full) holds the proxy's connect only for a bounded
// time, then it is one sentence and status 1.
TEST_F(SSHProxy, ARunnerThatTakesNoConnectionIsOneSentenceAfterABoundedWait) {
    const fs::path path = tunnelSocketPath(id_.string());
    fs::create_directories(path.parent_path());
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Connections the runner never takes, until one more would wait.
    std::vector<platform::UniqueFd> queued;
    for (int i = 0; i < 8; ++i) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (connected != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        queued.push_back(std::move(fd));
    }
    const auto outcome = proxy({id_.string(), "22"}, "never read");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_TRUE(oneSentence(outcome.standardError));
    EXPECT_NE(outcome.standardError.find("didn't take the tunnel's connection"), std::string::npos)
        << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("corvane restart " + id_.lowercaseString().substr(0, 8)), std::string::npos);
    ::unlink(path.c_str());
}

// A port that is no port is the command line's fault: usage, status 2.
TEST_F(SSHProxy, APortOutOfRangeIsAUsageError) {
    for (const std::string port : {"0", "65536", "22x", "", "-1"}) {
        const auto outcome = proxy({id_.string(), port});
        EXPECT_EQ(outcome.exitStatus, 2) << port;
        EXPECT_NE(outcome.standardError.find("Usage: corvane _proxy"), std::string::npos) << outcome.standardError;
    }
}

}  // namespace
}  // namespace corvane::cli
