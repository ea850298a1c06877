/*
 * Checks lease decoding, the session's connection handling and the NIC numbering. Decoding is
 * tested on literal reply lines, good and malformed. The session talks to a fake host that plays
 * back scripted replies and records connections and requests, which shows when a connection is
 * reused or replaced. One test forks a child that owns the host's socket under another user id; it
 * needs root and is otherwise skipped partway.
 */
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/testsupport/temp_home.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/network_host_lease.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
const UUID kNetwork = *UUID::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
// The base reply for the good cases. It has no trailing newline, as decodeLeaseReply expects, and
// the generation's "5B3E" is what a later test replaces to spoil it.
const std::string kGoodReply =
    R"J({"ok":true,"result":{"serialization":"AAEC","pid":4242,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J";

// Returns "(decoded)" when no error is thrown, which matches none of the expected texts, so a
// wrongly accepted reply shows up as a plain mismatch. Exceptions of other types escape and fail
// the test.
std::string decodeFailure(std::string_view line) {
    try {
        decodeLeaseReply(kNetwork, line);
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    }
    return "(decoded)";
}

TEST(LeaseReply, DecodesAGoodReply) {
    const auto lease = decodeLeaseReply(kNetwork, kGoodReply);
    EXPECT_EQ(lease.networkID, kNetwork);
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(lease.serialization, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(lease.hostPID, 4242);
    EXPECT_EQ(lease.generation, *UUID::parse("5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"));
    EXPECT_EQ(acquireRequestLine(kNetwork),
              R"J({"arguments":["7C9E6679-7425-40DE-944B-E07FC1F90AE7"],"command":"acquire"})J" "\n");
}

TEST(LeaseReply, RefusesEverythingElse) {
    const std::string invalid = "CorvaneNetworkHost returned an invalid response.";
    // Each malformed row with a full result breaks a single field: a generation that is no UUID,
    // misplaced base64 padding, a pid of 2^32, which would be cut to 0 in 32 bits, and a pid sent
    // as text. The last row is well formed and must yield the host's own message.
    const std::pair<const char*, std::string> cases[] = {
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":1,"generation":"x"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AA=C","pid":1,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":4294967296,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":"1","generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":[]})J", invalid},
        {"not json", invalid},
        {R"J({"ok":false,"error":"No network with that id."})J", "No network with that id."},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(decodeFailure(line), expected);
    }
}

TEST(NetworkHostSession, OneConnectionForGoodLeasesClosedAfterABadOne) {
    corvane::testing::TempDir folder;
    const auto socket = folder.path() / "nh.sock";
    const UUID second = UUID::random();
    std::string badGeneration = kGoodReply;
    // Z is no hexadecimal digit, so the generation stays a string of the right length but doesn't
    // parse as a UUID.
    badGeneration.replace(badGeneration.find("5B3E"), 4, "ZZZZ");
    // One reply per request, in order: the first three are used up on one connection and the
    // fourth on the next.
    testing::FakeNetworkHost host(socket, {kGoodReply, kGoodReply, badGeneration, kGoodReply});
    NetworkHostSession session(socket);
    EXPECT_EQ(acquireHostedNetwork(kNetwork, session, 2000ms).hostPID, 4242);
    // The scripted reply names no network, so the id can match only because the lease takes it
    // from the request.
    EXPECT_EQ(acquireHostedNetwork(second, session, 2000ms).networkID, second);
    EXPECT_TRUE(session.isOpen());
    try {
        acquireHostedNetwork(kNetwork, session, 2000ms);
        // Records the failure and goes on, so the checks after the try block still run.
        ADD_FAILURE() << "a bad generation was accepted";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(NetworkHostClientErrorCode::invalidResponse));
        EXPECT_EQ(error.localizedDescription(), "CorvaneNetworkHost returned an invalid response.");
    }
    EXPECT_FALSE(session.isOpen());
    EXPECT_EQ(acquireHostedNetwork(kNetwork, session, 2000ms).hostPID, 4242);
    // Four acquires over two connections: the bad third reply closed the first one, and the fourth
    // acquire opened the second.
    EXPECT_EQ(host.connections, 2);
    EXPECT_EQ(host.requests.at(1),
              R"J({"arguments":[")J" + second.string() + R"J("],"command":"acquire"})J");
}

TEST(NetworkHostSession, TheSocketIsTheHostsOwnAndAForeignOneIsRefused) {
    corvane::testing::TempHome home;
    const auto path = networkHostSocketPath();
    EXPECT_EQ(path, home.home() / "Library/Application Support/Corvane/run/network-host.sock");
    // Placed after the path check, so that part runs for ordinary users as well.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to bind a socket as another user";
    std::filesystem::create_directories(path.parent_path());
    // Tells the parent when the child is listening. Without it the parent could connect before the
    // socket exists and get a different error from the one tested.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user for the kernel's peer record, root's access kept.
        ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED);
        ::syscall(SYS_setresuid, -1, 65534, -1);
        // Created after the switch of user id, because on Linux a connecting client sees the
        // credentials recorded when the socket began to listen.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is held back, so the path always ends in a zero
        // byte.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        ::write(ready[1], "y", 1);
        // The child is the witness that nothing was sent: recv returns 0 if the peer closes
        // without a byte, giving exit status 0, and any other result gives 3. _exit leaves without
        // running the exit handlers inherited from the test process.
        const int client = ::accept(fd, nullptr, nullptr);
        char byte;
        ::_exit(::recv(client, &byte, 1, 0) == 0 ? 0 : 3);
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    NetworkHostSession session(path);
    try {
        acquireHostedNetwork(kNetwork, session, 2000ms);
        ADD_FAILURE() << "a foreign socket was used";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "The socket at " + path.native() + " doesn't belong to your CorvaneNetworkHost; Corvane won't use it.");
    }
    EXPECT_FALSE(session.isOpen());
    int status = 0;
    // Collects the child's finding: status 0 means that the connection was dropped before a
    // request went out.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(BridgedNICs, IndexesAndNames) {
    VMConfig config = testing::sampleConfig();
    config.primaryNetworkMode = NICConfig::Mode::bridged;
    config.additionalNICs.resize(3);
    config.additionalNICs[0].mode = NICConfig::Mode::nat;
    config.additionalNICs[1].mode = NICConfig::Mode::bridged;
    config.additionalNICs[1].bridgedInterface = "en1";
    config.additionalNICs[2].mode = NICConfig::Mode::vmnet;
    // The nat NIC at position 0 would have index 1 and is left out, and the bridged one at
    // position 1 gets 2. The primary is listed even though it names no interface.
    const std::vector<std::pair<int, std::optional<std::string>>> expected{{0, std::nullopt}, {2, "en1"}};
    EXPECT_EQ(bridgedInterfacesByNIC(config), expected);
}

}  // namespace
}  // namespace corvane::runtime
