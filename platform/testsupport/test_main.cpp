// The main function of every test program. HOME and CORVANE_SYSTEM_ROOT point
// at fresh temporary folders before the first test runs, so that no test, not
// even one without its own TempHome, reads or writes the real user's files or
// the system-wide folders; both folders are removed when the tests end.
// Before that, the program sets its process up as its own main does
// (setUpTestProgram, test_program.h).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/test_program.h"
#include "platform/testsupport/unix_socket.h"

// The default for programs that set nothing up; a test program's own
// definition takes its place at link time.
__attribute__((weak)) void corvane::testing::setUpTestProgram() {}

namespace {

// CTest runs a long program as several shards through GoogleTest's sharding
// variables. GoogleTest reads them once, when it picks the cases to run,
// before any environment is set up; from then on they only mislead the
// programs the tests start, among them this very program run again for one
// case by name, which would pick its share of that one case: often none.
class ShardingStaysHere : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
            ::unsetenv(name);
    }
};

// A network of the program's own, with only its loopback, where the tests
// run as root (as CI does): the programs the tests start bind fixed ports
// (the service's DNS on 127.0.0.1:5380 among them), and test programs and
// their shards run side by side, so in one shared network the second to bind
// would fail for nothing the test did. Called before any thread exists:
// a thread keeps the network it was made in.
void useOwnNetwork() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        ::ioctl(control, SIOCSIFFLAGS, &request);
    }
    ::close(control);
}

// "<program> --unix-client <path>": the program as a plain client of the
// Unix socket at <path> (converseAsOtherUser runs it as another user):
// sends its standard input, ends its writing side, copies what comes back
// to standard output until the end or 10 s without a byte. Exit status 3
// when it can't connect, else 0.
int unixClient(const char* path) {
    const int fd = corvane::testing::connectUnixSocket(path);
    if (fd < 0) return 3;
    char buffer[4096];
    for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
        if (::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::shutdown(fd, SHUT_WR);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(got)) != got) break;
    }
    ::close(fd);
    return 0;
}

}  // namespace

// The exit status of a program whose every test case that ran was skipped
// (CORVANE_SKIPPED_EXIT_STATUS in cmake/Corvane.cmake).
constexpr int kEverythingSkipped = 77;

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--unix-client") == 0) return unixClient(argv[2]);
    useOwnNetwork();
    ::testing::InitGoogleMock(&argc, argv);  // initialises GoogleTest as well
    corvane::testing::setUpTestProgram();
    ::testing::AddGlobalTestEnvironment(new ShardingStaysHere);
    const corvane::testing::TempHome home;
    const int status = RUN_ALL_TESTS();
    // A program (or an entry of one case) whose every case that ran was
    // skipped tells CTest so: it ran nothing, which "Passed" would hide. The
    // shared CMake test function gives every entry this SKIP_RETURN_CODE.
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) {
        std::fprintf(stderr, "Every test case that ran was skipped: the entry reports itself skipped (exit status %d).\n",
                     kEverythingSkipped);
        return kEverythingSkipped;
    }
    return status;
}
