/*
 * Runs the client against real Unix sockets inside a temporary home and checks paths, sent bytes,
 * decoded replies and error texts. Most tests start a `ScriptedServer`, which binds the path the
 * client will resolve, reads one request to its end and answers with fixed bytes from its own
 * thread. `errorText` and `errorCode` turn a thrown error into a value to compare. The temporary
 * home has to be declared before the server, because the server resolves the socket path again
 * when it is destroyed. The last test forks a process under another user to stand in for a foreign
 * host.
 */
#include "service/networking/network_host_client.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/securebits.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/coding_fwd.h"
#include "base/json_coding.h"
#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::networking {
namespace {

namespace fs = std::filesystem;

// A server on the client's socket path that answers each connection with
// scripted bytes (in the given pieces) after reading the request to its end,
// and keeps what each connection sent.
class ScriptedServer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until `accept4` runs. A default `gate` holds no
    // state, and replies then go out at once.
    explicit ScriptedServer(std::vector<std::string> pieces, std::shared_future<void> gate = {})
        : pieces_(std::move(pieces)), gate_(std::move(gate)) {
        const fs::path path = NetworkHostSession::socketURL();
        fs::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const SocketAddress address = NetworkHostSession::makeSocketAddress(path);
        // EXPECT is used because the ASSERT macros return from the enclosing function with a
        // value-less return and can't be used in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address.address), address.length), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        // Started in the constructor body, when `lock_` and `received_`, which are declared after
        // the thread, already exist.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket wakes a thread blocked in `accept4`, which then fails and
    // ends `serve`. Without that the join below would wait forever.
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // Joined before the close, so the thread can't call `accept4` on a descriptor number that
        // has been reused.
        thread_.join();
        ::close(fd_);
        // The socket file outlives its descriptor. Left in place, it would make the bind of the
        // next server in the same home fail with EADDRINUSE, and several tests start one server
        // after another.
        std::error_code ignored;
        fs::remove(NetworkHostSession::socketURL(), ignored);
    }
    // What the last connection sent, to its end.
    std::string received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char chunk[4096];
            // Ends when the client shuts its sending side. If the client kept it open, this loop
            // and the client's read would wait for each other until the client's time limit.
            for (;;) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                // Stored before the gate and the reply. A test can therefore see the request while
                // the answer is held back, and after `request` returns normally `received` already
                // has the full text.
                std::lock_guard guard(lock_);
                received_ = request;
            }
            if (gate_.valid()) gate_.wait();
            // Separate sends set no read boundaries on a stream, so the client may get the pieces
            // apart or joined. The close that follows is what a client waiting for a missing line
            // feed sees as the end.
            for (const auto& piece : pieces_) ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::vector<std::string> pieces_;
    std::shared_future<void> gate_;
    // Set before the thread starts and not changed afterwards, so both threads read it without the
    // lock.
    int fd_ = -1;
    std::thread thread_;
    // Guards `received_`, which the server thread writes and the test thread reads; mutable
    // because `received` is const.
    mutable std::mutex lock_;
    std::string received_;
};

// The "other: " prefix keeps an exception of an unexpected type from matching an expected text,
// even if its message is the same.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

// 0 means nothing was thrown and -1 an exception of another type; neither collides with the
// client's codes 1 to 3.
long errorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.domain(), kNetworkHostClientErrorDomain);
        return error.code();
    } catch (...) {
        return -1;
    }
    return 0;
}

// Holds only while the application support path has at most 73 bytes; a longer one would select
// the short folder.
TEST(NetworkHostClient, SocketLivesInTheRunFolderOfApplicationSupport) {
    testing::TempHome home;
    EXPECT_EQ(NetworkHostSession::socketURL(),
              platform::applicationSupportDirectory() / "Corvane/run/network-host.sock");
}

TEST(NetworkHostClient, ASocketPathOver103BytesMovesToTheShortFolder) {
    testing::TempHome home;
    const std::string tail = "/Corvane/run/network-host.sock";  // 30 bytes
    // The folder gets 103 - 30 = 73 bytes including its slash, so the socket path lands exactly on
    // the limit. `at104` is one byte longer and is the first length that moves.
    const std::string at103 = "/" + std::string(103 - tail.size() - 1, 'a');
    const std::string at104 = "/" + std::string(104 - tail.size() - 1, 'a');
    ASSERT_EQ((at103 + tail).size(), 103u);
    EXPECT_EQ(NetworkHostSession::resolveSocketURL(at103, 501), fs::path(at103) / "Corvane/run");
    EXPECT_EQ(NetworkHostSession::resolveSocketURL(at104, 501), home.systemRoot() / "tmp/corvane-501");
}

TEST(NetworkHostClient, AnAddressTakesAtMost103Bytes) {
    testing::TempHome home;
    const std::string at103 = "/" + std::string(102, 'b');
    const SocketAddress address = NetworkHostSession::makeSocketAddress(at103);
    EXPECT_EQ(address.address.sun_family, AF_UNIX);
    // Reading the array back as a C string also proves that a terminator follows the longest path
    // allowed.
    EXPECT_EQ(std::string(address.address.sun_path), at103);
    EXPECT_EQ(address.length, 106u);
    const std::string at104 = "/" + std::string(103, 'b');
    EXPECT_EQ(errorText([&] { NetworkHostSession::makeSocketAddress(at104); }),
              "Custom networks are unavailable: the path of Corvane's network socket is 104 bytes, more than the "
              "103 macOS allows (" + at104 + ").");
}

TEST(NetworkHostClient, NoHostListeningIsAConnectFailure) {
    testing::TempHome home;
    // Nothing has created the socket file, so `connect` fails with ENOENT; a file left without a
    // listener would give ECONNREFUSED instead.
    EXPECT_EQ(errorText([] { NetworkHostSession::ping(1); }),
              std::string("Could not connect to CorvaneNetworkHost: ") + std::strerror(ENOENT));
}

TEST(NetworkHostClient, WritesOneCompactLineThenShutsItsSendingSide) {
    testing::TempHome home;
    ScriptedServer server({R"({"ok":true,"result":{"pid":42}})" "\n"});
    const Json result = NetworkHostSession::request("reconcile", {}, 2);
    EXPECT_EQ(result, parseJSON(R"({"pid":42})"));
    // The keys come out in alphabetical order although `request` sets `command` first, and the
    // empty argument list is written as `[]`, not left out.
    EXPECT_EQ(server.received(), R"({"arguments":[],"command":"reconcile"})" "\n");
}

struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;  // the error text, or "ok"
};

TEST(NetworkHostClient, RepliesOfReconcile) {
    // A little over 20000 bytes, so with 8192 bytes per read the client needs at least three
    // rounds to reach the line feed.
    const std::string big = std::string(R"({"ok":true,"result":{"pad":")") + std::string(20000, 'x') + "\"}}\n";
    // The rows go through the exits of `readLine` and `decodeReply`: a line put together from
    // several reads, an early end of the stream, the refusals with and without the host's text,
    // and the replies of the wrong shape. `{"error":7}` shows that an error that isn't text gives
    // the fixed message.
    const std::vector<ReplyCase> cases = {
        {"split over reads", {R"({"ok":tr)", R"(ue,"result":{}})" "\n"}, "ok"},
        {"longer than one read", {big}, "ok"},
        {"a second line is ignored", {"{\"ok\":true,\"result\":{}}\n{\"ok\":false}\n"}, "ok"},
        {"no final line feed", {R"({"ok":true,"result":{}})"}, "CorvaneNetworkHost closed the connection."},
        {"false without error", {"{\"ok\":false}\n"}, "CorvaneNetworkHost rejected the request."},
        {"ok missing", {"{\"error\":7}\n"}, "CorvaneNetworkHost rejected the request."},
        {"ok not a boolean", {"{\"ok\":1,\"result\":{}}\n"}, "CorvaneNetworkHost rejected the request."},
        {"host's text", {"{\"ok\":false,\"error\":\"Unknown network host command.\"}\n"},
         "Unknown network host command."},
        {"true without result", {"{\"ok\":true}\n"}, "CorvaneNetworkHost returned an invalid response."},
        {"array result", {"{\"ok\":true,\"result\":[]}\n"}, "CorvaneNetworkHost returned an invalid response."},
        {"not an object", {"[1]\n"}, "CorvaneNetworkHost returned an invalid response."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own home and server, so no socket file or recorded request carries
        // over to the next.
        testing::TempHome home;
        ScriptedServer server(row.pieces);
        const std::string text = errorText([] { NetworkHostSession::request("reconcile", {}, 2); });
        EXPECT_EQ(text, row.expected == "ok" ? "no error" : row.expected);
    }
}

TEST(NetworkHostClient, ErrorCasesCarryTheirCodes) {
    testing::TempHome home;
    {
        ScriptedServer server({"{\"ok\":false}\n"});
        EXPECT_EQ(errorCode([] { NetworkHostSession::request("retire", {}, 2); }),
                  static_cast<long>(NetworkHostClientErrorCode::rejected));
    }
    {
        ScriptedServer server({"{\"ok\":true}\n"});
        EXPECT_EQ(errorCode([] { NetworkHostSession::request("retire", {}, 2); }),
                  static_cast<long>(NetworkHostClientErrorCode::invalidResponse));
    }
    // Both servers are gone and their socket file is removed, so this request already fails in
    // `connect`.
    EXPECT_EQ(errorCode([] { NetworkHostSession::request("retire", {}, 2); }),
              static_cast<long>(NetworkHostClientErrorCode::socket));
}

TEST(NetworkHostClient, AnEmptyReplyLineIsTheJSONReadersError) {
    testing::TempHome home;
    // The line feed alone makes `readLine` pass an empty string to the parser, whose
    // `DecodingError` travels through `request` without being turned into a client error.
    ScriptedServer server({"\n"});
    try {
        NetworkHostSession::request("reconcile", {}, 2);
        ADD_FAILURE() << "no error";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    }
}

TEST(NetworkHostClient, PingReadsPidAndLaunchIdentity) {
    testing::TempHome home;
    {
        // `networkCount` is a key that `ping` doesn't read; its presence must not disturb the
        // others.
        ScriptedServer server(
            {R"({"ok":true,"result":{"pid":321,"networkCount":2,"executableInode":99,"executableModified":1.5}})" "\n"});
        const PingResult ping = NetworkHostSession::ping(1);
        EXPECT_EQ(ping.pid, 321);
        EXPECT_EQ(ping.executableInode, 99u);
        EXPECT_EQ(ping.executableModified, 1.5);
        EXPECT_EQ(server.received(), R"({"arguments":[],"command":"ping"})" "\n");
    }
    {
        // Only `pid` is required. The two launch fields keep their initial 0 when the host doesn't
        // send them.
        ScriptedServer server({R"({"ok":true,"result":{"pid":7}})" "\n"});
        const PingResult ping = NetworkHostSession::ping(1);
        EXPECT_EQ(ping.pid, 7);
        EXPECT_EQ(ping.executableInode, 0u);
        EXPECT_EQ(ping.executableModified, 0.0);
    }
    // In turn: no pid, one above the largest 32-bit value, a number given as text, and a fraction.
    // None may be converted or rounded into a pid.
    for (const char* reply : {R"({"ok":true,"result":{}})", R"({"ok":true,"result":{"pid":2147483648}})",
                              R"({"ok":true,"result":{"pid":"7"}})", R"({"ok":true,"result":{"pid":1.5}})"}) {
        SCOPED_TRACE(reply);
        ScriptedServer server({std::string(reply) + "\n"});
        EXPECT_EQ(errorText([] { NetworkHostSession::ping(1); }), "CorvaneNetworkHost returned an invalid response.");
    }
}

TEST(NetworkHostClient, SubnetsKeepsUUIDKeysOfTextValues) {
    testing::TempHome home;
    const std::string id = "6F1C2D3E-4A5B-4C6D-8E7F-001122334455";
    {
        // The id is sent in lower case and comes back in upper case, since it is compared as a
        // parsed UUID. The `default` entry is dropped because its key isn't a UUID, without
        // affecting its neighbour.
        ScriptedServer server({"{\"ok\":true,\"result\":{\"pid\":1,\"subnets\":{\"default\":\"192.168.1.0/24\",\"" +
                               std::string("6f1c2d3e-4a5b-4c6d-8e7f-001122334455") +
                               "\":\"192.168.64.0/24\"}}}\n"});
        const auto subnets = NetworkHostSession::subnets(2);
        ASSERT_EQ(subnets.size(), 1u);
        EXPECT_EQ(subnets.begin()->first.string(), id);
        EXPECT_EQ(subnets.begin()->second, "192.168.64.0/24");
    }
    {
        // The first entry is valid, yet the number 3 under the second key empties the whole
        // result.
        ScriptedServer server({"{\"ok\":true,\"result\":{\"pid\":1,\"subnets\":{\"" + id +
                               "\":\"192.168.64.0/24\",\"7F1C2D3E-4A5B-4C6D-8E7F-001122334455\":3}}}\n"});
        EXPECT_TRUE(NetworkHostSession::subnets(2).empty());
    }
    {
        ScriptedServer server({"{\"ok\":true,\"result\":{\"pid\":1}}\n"});
        EXPECT_TRUE(NetworkHostSession::subnets(2).empty());
    }
}

TEST(NetworkHostClient, AnInterruptedReadIsRetriedWithoutLosingBytes) {
    testing::TempHome home;
    // The handler does nothing but must be installed before the signal is sent, as the default
    // action of SIGUSR1 ends the process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // The server thread waits on this promise, so it must be fulfilled before `server` is
    // destroyed; otherwise the join in its destructor would not return.
    std::promise<void> release;
    ScriptedServer server({R"({"ok":true,"result":{"pid":9)", R"(}})" "\n"}, release.get_future().share());
    std::string text;
    // `text` is written by this thread and read only after the join, which makes the access
    // ordered without a lock.
    std::thread client([&] {
        text = errorText([] { EXPECT_EQ(NetworkHostSession::ping(5).pid, 9); });
    });
    while (server.received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The client has sent its line and waits in its read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(client.native_handle(), SIGUSR1);
    // Gives the interrupted client time to go back into its read before the reply is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    client.join();
    EXPECT_EQ(text, "no error");
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Becomes another user for what the kernel records of a socket's peer,
// keeping root's capabilities so the test's private folders stay reachable.
void becomeOtherUser() {
    ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED);
    ::syscall(SYS_setresuid, -1, 65534, -1);
}

TEST(NetworkHostClient, AForeignSocketIsRefusedBeforeAnyByteIsWritten) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to bind a socket as another user";
    testing::TempHome home;
    // Resolved before the fork, so parent and child use the same path whatever user the child
    // becomes.
    const fs::path path = NetworkHostSession::socketURL();
    fs::create_directories(path.parent_path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child must leave through `_exit`: returning would run the destructor of `home` and the
    // remaining tests a second time in the copied process.
    if (child == 0) {
        // Comes before `listen`, because Linux records the credentials a connecting client will
        // see at that point. Only the effective user changes; the real and saved ones stay root.
        becomeOtherUser();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const SocketAddress address = NetworkHostSession::makeSocketAddress(path);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
        ::listen(fd, 4);
        // Sent after `listen`, so the parent can't connect too early, and it tells whether the
        // change of user took effect.
        char go = ::geteuid() == 65534 ? 'y' : 'n';
        ::write(ready[1], &go, 1);
        const int client = ::accept(fd, nullptr, nullptr);
        char byte;
        // The client's guard closes the socket when the peer check throws, which arrives here as
        // 0. A received byte would mean a request was written first, and the child then exits with
        // 3.
        const ssize_t n = ::recv(client, &byte, 1, 0);  // 0: closed without a request
        ::_exit(n == 0 ? 0 : 3);
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ASSERT_EQ(go, 'y');
    EXPECT_EQ(errorText([] { NetworkHostSession::ping(1); }),
              "The socket at " + path.native() + " doesn't belong to your CorvaneNetworkHost; Corvane won't use it.");
    int status = 0;
    // The child's exit status carries the result of its read, so 0 here is the proof that nothing
    // was sent.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace corvane::networking
