/*
 * Plays the init system's part in a forked child: a socket is placed at descriptor 3, the
 * variables are set, and the child's exit status says what takeActivatedListeningSocket did.
 * Sockets are made in the parent by listeningAt, handed over by runActivated and judged in the
 * child by takeAt. Forking keeps the changes to the environment and to descriptor 3 out of the
 * test process, so the tests don't affect each other.
 */
#include "platform/foundation/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Binding creates a file at the path that outlives the returned descriptor, so using a path again
// needs the file removed first.
UniqueFd listeningAt(const fs::path& path, int type = SOCK_STREAM, bool listen = true) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator isn't copied; the zeroed address supplies it, so the path must be shorter
    // than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listen) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
}

// What the child saw, as its exit status.
enum Outcome : int {
    tookIt = 10,      // a socket, close-on-exec, non-blocking, accepting a connection
    none = 11,        // nothing passed
    refused = 12,     // thrown
    leftOpen = 13,    // none, and fd 3 still open
    // The base for numbered failures: runActivated adds 1 and takeAt adds 2 to 7, so the exit
    // status tells which check failed.
    wrong = 20,
};

// Runs `check` in a child the way the init system starts a daemon: the
// socket at fd 3, LISTEN_FDS=1 and LISTEN_PID set (to the child's own pid
// unless `pidOffset` says another), then checks the variables are gone.
int runActivated(int socket, int pidOffset, const std::function<int()>& check) {
    // The child leaves through _exit on each path, so it never returns into the test framework or
    // runs the parent's exit handlers a second time.
    const pid_t child = ::fork();
    if (child == 0) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so that case
        // clears the flag by hand. Either way descriptor 3 starts without it, and takeAt can tell
        // that the code under test set it.
        if (socket == kFirstActivatedDescriptor ? ::fcntl(socket, F_SETFD, 0) < 0
                                                : ::dup2(socket, kFirstActivatedDescriptor) < 0)
            ::_exit(wrong);
        ::setenv("LISTEN_PID", std::to_string(::getpid() + pidOffset).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_FDNAMES", "vmnetd.socket", 1);
        const int outcome = check();
        if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) ::_exit(wrong + 1);
        ::_exit(outcome);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which is none of the outcomes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Turns each way the call can end into an exit status. A socket that was returned is used for a
// real connection before it counts as taken.
int takeAt(const fs::path& path) {
    try {
        auto taken = takeActivatedListeningSocket(path);
        // Tells "nothing passed" from "passed to another process" by whether descriptor 3 is still
        // open.
        if (!taken) return ::fcntl(kFirstActivatedDescriptor, F_GETFD) >= 0 ? leftOpen : none;
        if (taken->get() != kFirstActivatedDescriptor) return wrong + 2;
        if ((::fcntl(taken->get(), F_GETFD) & FD_CLOEXEC) == 0) return wrong + 3;
        if ((::fcntl(taken->get(), F_GETFL) & O_NONBLOCK) == 0) return wrong + 4;
        // It is the listening socket: a client's connection is accepted on it.
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        // The connection completes in the listen backlog before anyone accepts it, so one thread
        // can play both sides.
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return wrong + 5;
        UniqueFd accepted(::accept4(taken->get(), nullptr, nullptr, SOCK_CLOEXEC));
        return accepted ? tookIt : wrong + 6;
    } catch (const Error& error) {
        // A refusal counts only with the documented error and with descriptor 3 closed.
        return error.is(std::errc::bad_file_descriptor) && ::fcntl(kFirstActivatedDescriptor, F_GETFD) < 0
                   ? refused
                   : wrong + 7;
    }
}

TEST(SocketActivationTest, TakesTheSocketPassedAsTheInitSystemDoes) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.sock";
    UniqueFd socket = listeningAt(path);
    EXPECT_EQ(runActivated(socket.get(), 0, [&] { return takeAt(path); }), tookIt);
}

TEST(SocketActivationTest, TakesItUnderAnotherNameOfTheSameFile) {
    // The unit names /run/…, clients /var/run/… (a link to /run).
    testing::TempDir dir;
    fs::create_directories(dir.path() / "run");
    // The link's target is relative and resolves from the folder that holds the link.
    fs::create_directory_symlink("run", dir.path() / "varrun");
    UniqueFd socket = listeningAt(dir.path() / "run" / "daemon.sock");
    // The two paths differ as text, so the match has to come from comparing the files.
    EXPECT_EQ(runActivated(socket.get(), 0, [&] { return takeAt(dir.path() / "varrun" / "daemon.sock"); }), tookIt);
}

TEST(SocketActivationTest, DescriptorsForAnotherProcessAreLeftAlone) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.sock";
    UniqueFd socket = listeningAt(path);
    // LISTEN_PID of the parent (as a daemon's child inherits it): not ours.
    EXPECT_EQ(runActivated(socket.get(), -1, [&] { return takeAt(path); }), leftOpen);
    // An offset of 1 names a process that is neither the child nor its parent.
    EXPECT_EQ(runActivated(socket.get(), 1, [&] { return takeAt(path); }), leftOpen);
}

TEST(SocketActivationTest, NothingPassedIsNone) {
    testing::TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        // (whatever the test runner left at descriptor 3 stays as it is)
        const int outcome = takeAt(dir.path() / "daemon.sock");
        ::_exit(outcome == none || outcome == leftOpen ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both outcomes pass, since descriptor 3 may or may not be open in the test runner.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SocketActivationTest, APassedSocketOfTheWrongKindIsRefused) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.sock";
    struct Case {
        const char* what;
        std::function<UniqueFd()> make;
    };
    // The functions run later, inside the loop, so each socket is made only for its own case.
    const Case cases[] = {
        {"a datagram socket at the path", [&] { return listeningAt(path, SOCK_DGRAM, false); }},
        {"a stream socket that doesn't listen", [&] { return listeningAt(path, SOCK_STREAM, false); }},
        {"a listening socket at another path", [&] { return listeningAt(dir.path() / "other.sock"); }},
        {"a TCP socket", [] {
             // listen without bind gets a port from the system, so this socket streams and listens
             // and fails only on its domain.
             UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             EXPECT_EQ(::listen(fd.get(), 1), 0);
             return fd;
         }},
        {"a pipe", [] {
             int ends[2];
             // The socket options can't be read from a pipe, so the first check already turns it
             // down.
             EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
             ::close(ends[1]);
             return UniqueFd(ends[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // The socket file of the case before is still there, and bind fails on a path that exists.
        fs::remove(path, ignored);
        fs::remove(dir.path() / "other.sock", ignored);
        UniqueFd socket = c.make();
        EXPECT_EQ(runActivated(socket.get(), 0, [&] { return takeAt(path); }), refused);
    }
}

TEST(SocketActivationTest, ACountThatIsNoNumberIsNothingPassed) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "daemon.sock";
    UniqueFd socket = listeningAt(path);
    // The pid is right and descriptor 3 holds a good socket, so only the count "1x" can stop the
    // hand-over. The descriptor must stay open, and the variable must be gone all the same.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(socket.get(), kFirstActivatedDescriptor);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1x", 1);
        ::_exit(takeAt(path) == leftOpen && !std::getenv("LISTEN_FDS") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane::platform
