// The built CorvaneNetworkHost as its own process, under a private HOME and
// system root, driven through its socket, its signals and its files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "networkhost/network_host_log.h"
#include "networkhost/network_host_server.h"
#include "networkhost/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/descriptors.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet.h"
#include "service/networking/network_host_client.h"

namespace corvane::networkhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using networking::NetworkHostSession;
using testing::HostProcess;
using testing::labNetwork;
using testing::logContains;
using testing::logMessages;
using testing::RawClient;
using testing::storedNetwork;
using testing::waitUntil;
using testing::writeNetworks;

// Carries no line feed, as RawClient::request is given bare requests here, while text for send
// brings its own.
std::string acquireLine(const UUID& id) { return R"({"command":"acquire","arguments":[")" + id.string() + R"("]})"; }

// Fails the test when "ok" is missing or false, but still returns, with null if there is no
// "result". Callers that only need the request to succeed drop the value.
Json result(const Json& reply) {
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
    return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
}

// A reply without an error gives its whole text, so a failed comparison shows what the host
// answered instead.
std::string errorOf(const Json& reply) {
    return reply.is_object() && reply.contains("error") ? reply["error"].get<std::string>() : reply.dump();
}

// Gives each test its own home, so that hosts of different tests don't meet over a lock, a socket
// or a log. The socket and log paths are worked out from HOME when asked for, so a test that
// changes HOME moves them for itself and for the hosts it starts afterwards.
class NetworkHostProgram : public ::testing::Test {
protected:
    // Doesn't wait for the socket, so it also suits hosts that are expected to fail at startup and
    // never listen.
    std::unique_ptr<HostProcess> startHost(const fs::path& stderrFile = {}) {
        auto host = std::make_unique<HostProcess>(testing::builtHost(), stderrFile);
        EXPECT_GT(host->pid(), 0);
        return host;
    }
    // Returns once the socket is there; a client that connected right after the start could come
    // too early.
    std::unique_ptr<HostProcess> startServingHost() {
        auto host = startHost();
        EXPECT_TRUE(testing::waitForSocket(socket()));
        return host;
    }
    fs::path socket() const { return NetworkHostSession::socketURL(); }
    // The host writes its log from another process, so the line may come a little later than the
    // event. Tests use logContains alone where the line must be there already, such as after the
    // host has ended.
    bool logHas(const std::string& message) {
        return waitUntil([&] { return logContains(message); }, 20s);
    }

    ::corvane::testing::TempHome home_;
};

TEST_F(NetworkHostProgram, AnswersEveryCommandOfItsProtocol) {
    auto host = startServingHost();
    RawClient client(socket());
    ASSERT_TRUE(client.connected());
    // Command names are case-sensitive: "PING" is unknown, while "ping" further down is answered.
    EXPECT_EQ(errorOf(client.request(R"({"command":"PING","arguments":[]})")), "Unknown network host command.");
    // In turn: blanks only, an array, a command that isn't a string, no JSON at all, and an object
    // without a command. The blank line gets an answer, unlike the empty one below.
    for (const char* invalid : {"   ", "[1,2]", R"({"command":5})", "nonsense", R"({"arguments":[]})"}) {
        SCOPED_TRACE(invalid);
        EXPECT_EQ(errorOf(client.request(invalid)), "Invalid JSON request.");
    }
    // A missing list, an empty one, text that is no UUID and a number all get the same answer. The
    // same client goes on afterwards, so such errors don't close the connection.
    for (const char* acquire : {R"({"command":"acquire"})", R"({"command":"acquire","arguments":[]})",
                                R"({"command":"acquire","arguments":["not-a-uuid"]})",
                                R"({"command":"acquire","arguments":[7]})"}) {
        SCOPED_TRACE(acquire);
        EXPECT_EQ(errorOf(client.request(acquire)), "acquire requires a network UUID.");
    }
    // A lower-case identifier is read; the network just doesn't exist.
    EXPECT_EQ(errorOf(client.request(R"({"command":"acquire","arguments":["4c1a2b3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"]})")),
              "Custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D no longer exists.");

    // An empty line gets no reply: the next reply is the ping's.
    client.send("\n");
    // The identity in the reply must match the file the host was started from: the same inode, and
    // a modification time put together as in LaunchIdentity::of.
    const Json ping = result(client.request(R"({"command":"ping","arguments":[]})"));
    struct stat status {};
    ASSERT_EQ(::stat(testing::builtHost().c_str(), &status), 0);
    EXPECT_EQ(ping["pid"], host->pid());
    EXPECT_EQ(ping["networkCount"], 0);
    EXPECT_EQ(ping["executableInode"], static_cast<std::uint64_t>(status.st_ino));
    EXPECT_DOUBLE_EQ(ping["executableModified"].get<double>(),
                     static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9);

    EXPECT_EQ(result(client.request(R"({"command":"reconcile","arguments":[]})")),
              parseJSON("{\"networkCount\":0,\"pid\":" + std::to_string(host->pid()) + "}"));
    EXPECT_EQ(result(client.request(R"({"command":"subnets","arguments":[]})")),
              parseJSON("{\"subnets\":{},\"pid\":" + std::to_string(host->pid()) + "}"));

    // Two lines in one write: two replies, in order.
    client.send("{\"command\":\"ping\"}\n{\"command\":\"nope\"}\n");
    // Read in the order sent, so the ping's reply must come before the error for the unknown
    // command.
    EXPECT_EQ(result(parseJSON(*client.readLine()))["pid"], host->pid());
    EXPECT_EQ(errorOf(parseJSON(*client.readLine())), "Unknown network host command.");

    // A last line without its line feed gets none.
    client.send(R"({"command":"ping"})");
    // Ends the input in the middle of a line. The host must neither treat the rest as a request
    // nor leave the connection open.
    client.shutdownWrite();
    EXPECT_FALSE(client.readLine());
}

TEST_F(NetworkHostProgram, TheServiceClientTalksToIt) {
    auto host = startServingHost();
    const auto ping = NetworkHostSession::ping(1);
    EXPECT_EQ(ping.pid, host->pid());
    EXPECT_NE(ping.executableInode, 0u);
    EXPECT_TRUE(NetworkHostSession::subnets(2).empty());
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    writeNetworks({lab});
    RawClient runner(socket());
    result(runner.request(acquireLine(lab.id)));
    // Asked over another connection while runner still holds the network.
    EXPECT_EQ(NetworkHostSession::subnets(2), (std::map<UUID, std::string>{{lab.id, "192.168.50.0/24"}}));
    EXPECT_EQ(NetworkHostSession::request("reconcile", {}, 20)["networkCount"], 1);
}

// Whatever the host opened (its lock, its listening socket, a peer's
// connection, the network it lends) stays with it: a program it started
// would get none of it.
TEST_F(NetworkHostProgram, EveryDescriptorItHoldsIsClosedOnExec) {
    auto host = startServingHost();
    CustomNetworkConfig lab = labNetwork();
    writeNetworks({lab});
    RawClient runner(socket());
    result(runner.request(acquireLine(lab.id)));
    // Looked at while runner is still connected, because closing it would take the peer's
    // descriptor out of the check.
    EXPECT_EQ(::corvane::testing::descriptorsKeptOnExec(host->pid()), std::vector<std::string>{});
}

TEST_F(NetworkHostProgram, ALineOverOneMebibyteIsRefusedAndTheConnectionClosed) {
    auto host = startServingHost();
    RawClient client(socket());
    // Ten bytes over the limit and without a line feed, so the host has to refuse on length alone
    // instead of waiting for the line to end.
    client.send(std::string(kMaxRequestLineBytes + 10, ' '));
    EXPECT_EQ(errorOf(parseJSON(*client.readLine())), "Invalid JSON request.");
    EXPECT_FALSE(client.readLine());
    // Only the offending connection is closed; a new one is served by the same process.
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["pid"], host->pid());
}

TEST_F(NetworkHostProgram, AnotherUserIsUnauthorized) {
    // Only root may take on another user's identity, so without it the test is skipped rather than
    // failed.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto host = startServingHost();
    const fs::path path = socket();
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user for the peer check, root's access to the private folder kept.
        ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED);
        ::syscall(SYS_setresuid, -1, 65534, -1);
        // Only the effective user has changed to 65534; the -1 arguments leave the real and the
        // saved one alone. The securebits had to be set before that, since leaving user 0 would
        // otherwise drop the capabilities that open the folder.
        RawClient client(path);
        // The child reports through its exit status: 3 for no connection, 4 for a wrong or missing
        // reply, 5 for anything after the reply, 0 for success. _exit keeps it from running the
        // destructors and test output it inherited from the parent, which would remove the
        // parent's files.
        if (!client.connected()) ::_exit(3);
        client.send("{\"command\":\"ping\"}\n");
        const auto reply = client.readLine();
        if (!reply || *reply != R"({"error":"Unauthorized client.","ok":false})") ::_exit(4);
        ::_exit(client.readLine() ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NetworkHostProgram, StartsFromItsBundleThroughOpen) {
    // Goes up from the program over MacOS and Contents to the bundle's folder.
    const fs::path bundle = testing::builtHost().parent_path().parent_path().parent_path();
    ASSERT_EQ(bundle.filename(), "CorvaneNetworkHost.app");
    const auto info = platform::readInfoPropertyList(bundle / "Contents/Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(platform::infoText(*info, "CFBundleExecutable"), "CorvaneNetworkHost");
    EXPECT_EQ(platform::infoText(*info, "CFBundleIdentifier"), "com.halvorn.corvane.networkhost");
    const fs::path launchLog = platform::corvaneSupportDirectory() / "logs" / "CorvaneNetworkHost-launch.log";
    fs::create_directories(launchLog.parent_path());
    const auto opened = platform::runProcess(CORVANE_OPEN_TOOL, {"-n", "-g", "--stdout", launchLog.native(), "--stderr",
                                                                 launchLog.native(), bundle.native()});
    EXPECT_EQ(opened.exitStatus, 0) << opened.standardError;
    ASSERT_TRUE(testing::waitForSocket(socket()));
    // The host was started by the open tool, not as this test's HostProcess, so its process id
    // comes from the ping, and the test has to end it itself with the SIGTERM below.
    const auto ping = NetworkHostSession::ping(1);
    // Standard error was directed to the launch log, and each log line goes there as well, so the
    // start message shows that the redirection reached the host.
    EXPECT_TRUE(waitUntil([&] {
        return platform::readFile(launchLog).find("Network host started. pid=" + std::to_string(ping.pid)) !=
               std::string::npos;
    }));
    ::kill(ping.pid, SIGTERM);
    // There is no child to wait for here, so the host's last line stands for its end.
    EXPECT_TRUE(waitUntil([&] { return logContains("Network host stopping. pid=" + std::to_string(ping.pid)); }));
}

TEST_F(NetworkHostProgram, OneInstancePerUser) {
    auto first = startServingHost();
    auto second = startHost();
    // A host that finds another one running ends with status 0 and gives the reason in the log
    // only.
    EXPECT_EQ(second->waitForExit(20s), 0);
    const auto messages = logMessages();
    ASSERT_GE(messages.size(), 3u);
    // The first host has nothing more to say by now, so the last two lines are the second one's.
    EXPECT_EQ(messages[messages.size() - 2],
              "Network host startup failed: Another CorvaneNetworkHost instance is already running.");
    EXPECT_EQ(messages.back(), "Network host stopping. pid=" + std::to_string(second->pid()));
    // The second host must not have removed or taken over the first one's socket on its way out.
    EXPECT_EQ(NetworkHostSession::ping(1).pid, first->pid());
    const int lock = ::open(networkHostLockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file, so this separate open competes with the host's, and the
    // attempt fails as long as the first host lives.
    EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);

    // Killed, the host leaves its socket; the next one takes it away.
    first->signal(SIGKILL);
    EXPECT_TRUE(first->waitForExit(20s));
    EXPECT_TRUE(fs::exists(socket()));
    // The kernel drops a killed process's flock, so the file left at the socket's path is all that
    // the next host has to clear.
    auto third = startServingHost();
    EXPECT_EQ(NetworkHostSession::ping(1).pid, third->pid());
}

TEST_F(NetworkHostProgram, TheSocketFolderIsPrivate) {
    const fs::path run = platform::applicationSupportDirectory() / "Corvane" / "run";
    // Made beforehand and opened up to 0755, so the 0700 found below shows that the host tightens
    // a folder that already exists.
    fs::create_directories(run);
    ::chmod(run.c_str(), 0755);
    auto host = startServingHost();
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat(run.c_str(), &folder), 0);
    ASSERT_EQ(::stat(socket().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(networkHostLockPath().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(NetworkHostProgram, ALinkedSocketFolderIsRefused) {
    const fs::path corvane = platform::applicationSupportDirectory() / "Corvane";
    fs::create_directories(corvane);
    ::corvane::testing::TempDir elsewhere;
    // The link leads to an ordinary folder of the same user, so it is the link itself that is
    // refused, not the owner.
    fs::create_directory_symlink(elsewhere.path(), corvane / "run");
    auto host = startHost();
    // The socket never appears, so the test waits for the end instead; a failed startup also ends
    // with status 0.
    EXPECT_EQ(host->waitForExit(20s), 0);
    EXPECT_TRUE(logContains("Network host startup failed: " + (corvane / "run").native() +
                            " isn't a private folder owned by you, so Corvane won't put its network socket there. "
                            "Remove it (an administrator may have to) and try again."));
}

TEST_F(NetworkHostProgram, ALongHomeMovesTheSocketButNotTheLock) {
    // A Unix socket address holds 108 bytes on Linux. The two names with their slashes take 102,
    // and "/Library/Application Support" adds 28, so the usual place is too long whatever the home
    // before them.
    const fs::path longHome = home_.home() / std::string(60, 'h') / std::string(40, 'o');
    fs::create_directories(longHome);
    ::setenv("HOME", longHome.c_str(), 1);
    const fs::path expected = home_.systemRoot() / "tmp" / ("corvane-" + std::to_string(::getuid())) / "network-host.sock";
    // The client works the path out for itself, so it must reach the same result as the host,
    // whose own path is checked in the log below.
    EXPECT_EQ(socket(), expected);
    auto host = startServingHost();
    // A plain file has no such short limit, so the lock stays in the home.
    EXPECT_TRUE(fs::exists(longHome / "Library/Application Support/Corvane/run/network-host.lock"));
    EXPECT_EQ(NetworkHostSession::ping(1).pid, host->pid());
    EXPECT_TRUE(logContains("Network host started. pid=" + std::to_string(host->pid()) + " socket=" + expected.native()));
}

TEST_F(NetworkHostProgram, SIGTERMWithoutPeersEndsIt) {
    const fs::path errors = home_.home() / "host.stderr";
    auto host = startHost(errors);
    ASSERT_TRUE(testing::waitForSocket(socket()));
    host->signal(SIGTERM);
    EXPECT_EQ(host->waitForExit(20s), 0);
    const auto messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "SIGTERM with no attached peers — shutting down.");
    EXPECT_EQ(messages.back(), "Network host stopping. pid=" + std::to_string(host->pid()));
    // An orderly end removes the socket, whereas the killed host in OneInstancePerUser leaves it
    // behind.
    EXPECT_FALSE(fs::exists(socket()));

    // Every line in the file and on standard error: the time, one space, the message.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ .+)");
    const std::string file = platform::readFile(networkHostLogURL());
    // Both are complete because the host has ended. They must agree byte for byte, since each line
    // is built once and written to both.
    EXPECT_EQ(platform::readFile(errors), file);
    std::istringstream lines(file);
    std::string text;
    while (std::getline(lines, text)) EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(NetworkHostProgram, SIGTERMWithPeersWaitsUntilTheyLeave) {
    writeNetworks({labNetwork()});
    auto host = startServingHost();
    auto first = std::make_unique<RawClient>(socket());
    auto second = std::make_unique<RawClient>(socket());
    result(first->request(acquireLine(labNetwork().id)));
    result(second->request(acquireLine(labNetwork().id)));
    host->signal(SIGTERM);
    // A signal is handled some time after it is sent. Waiting for this line makes sure that both
    // peers were still attached when the host decided.
    EXPECT_TRUE(logHas("SIGTERM with 2 peer(s) attached; keeping their bridges up and shutting down once they leave."));
    // Destroying the client closes its connection, which detaches the peer; there is no request
    // for it.
    first.reset();
    EXPECT_TRUE(logHas("Peer detached (attached peers 1)."));
    // A host that waits to exit still answers. This connection acquires nothing, so it doesn't
    // count as a peer and can't keep the host up.
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["networkCount"], 1);
    second.reset();
    // The exit comes 2 s after the last detach, well within the 20 s allowed.
    EXPECT_EQ(host->waitForExit(20s), 0);
    EXPECT_TRUE(logContains("The last peer left after a SIGTERM; shutting down."));
}

TEST_F(NetworkHostProgram, APeerAttachingAfterSIGTERMKeepsItUp) {
    writeNetworks({labNetwork()});
    auto host = startServingHost();
    auto first = std::make_unique<RawClient>(socket());
    result(first->request(acquireLine(labNetwork().id)));
    host->signal(SIGTERM);
    // The second peer may only attach once the SIGTERM has been handled; if it came first, its
    // attach would have no flag to clear.
    EXPECT_TRUE(logHas("SIGTERM with 1 peer(s) attached; keeping their bridges up and shutting down once they leave."));
    RawClient second(socket());
    result(second.request(acquireLine(labNetwork().id)));
    EXPECT_TRUE(logHas("A peer attached after the SIGTERM; staying up."));
    first.reset();
    second.close();
    EXPECT_TRUE(logHas("Peer detached (attached peers 0)."));
    // Waits longer than the 2 s delay, so a timer started by the last detach would have ended the
    // host by then.
    EXPECT_FALSE(host->waitForExit(3s));
}

TEST_F(NetworkHostProgram, RetireEndsItOnceNoPeerRemains) {
    {
        auto host = startServingHost();
        // Without peers the exit is scheduled at once, but 300 ms ahead, which leaves time for
        // this reply to go out.
        const Json reply = result(RawClient(socket()).request(R"({"command":"retire","arguments":[]})"));
        EXPECT_EQ(reply, parseJSON("{\"retiring\":true,\"pid\":" + std::to_string(host->pid()) + "}"));
        EXPECT_EQ(host->waitForExit(20s), 0);
        EXPECT_TRUE(logContains("Retired: a newer Corvane is installed; exiting so the service starts it."));
    }
    writeNetworks({labNetwork()});
    auto host = startServingHost();
    auto runner = std::make_unique<RawClient>(socket());
    result(runner->request(acquireLine(labNetwork().id)));
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"retire"})"))["retiring"], true);
    EXPECT_TRUE(logHas("Retiring once the last of 1 peer(s) leaves (a newer Corvane is installed)."));
    // The retire request was answered with true, yet the runner's network keeps the host up.
    EXPECT_TRUE(host->running());
    runner.reset();
    EXPECT_EQ(host->waitForExit(20s), 0);
    const auto messages = logMessages();
    // Retirement logs its own reason, so the SIGTERM's line must not appear for this exit.
    EXPECT_FALSE(logContains("The last peer left after a SIGTERM; shutting down."));
    EXPECT_EQ(messages.back(), "Network host stopping. pid=" + std::to_string(host->pid()));
}

TEST_F(NetworkHostProgram, AReplacedExecutableRetires) {
    // A deleted file makes the host's stat fail and a replaced one shows another inode; both have
    // to end in retirement.
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "replaced");
        ::corvane::testing::TempDir tree;
        const fs::path executable = tree.path() / "CorvaneNetworkHost.app/Contents/MacOS/CorvaneNetworkHost";
        fs::create_directories(executable.parent_path());
        // The host runs from a copy, because the test removes or replaces the file that the other
        // tests start.
        fs::copy_file(testing::builtHost(), executable);
        auto host = std::make_unique<HostProcess>(executable);
        // The host reads its executable's identity at its start, so the file may only change after
        // that.
        ASSERT_TRUE(testing::waitForSocket(socket()));
        if (deleted) {
            fs::remove(executable);
        } else {
            const fs::path update = executable.string() + ".new";
            // The update is written beside the program and renamed over it, which gives the path a
            // new inode. Linux refuses to write into a program that is running.
            fs::copy_file(testing::builtHost(), update);
            fs::rename(update, executable);
        }
        EXPECT_EQ(host->waitForExit(20s), 0);
        EXPECT_TRUE(logContains("This host's executable was replaced by an update; retiring."));
        // Otherwise the second round would find the first round's line and pass without a
        // retirement of its own.
        fs::remove(networkHostLogURL());
    }
}

TEST_F(NetworkHostProgram, ConnectionsHoldTheirNetworks) {
    CustomNetworkConfig spare = labNetwork();
    spare.id = *UUID::parse("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
    spare.name = "Spare";
    writeNetworks({labNetwork(), spare});
    auto host = startServingHost();
    {
        RawClient runner(socket());
        const Json first = result(runner.request(acquireLine(labNetwork().id)));
        // Asking again for a network this connection already holds returns the same generation and
        // adds no second hold: the log below has a single release.
        const Json again = result(runner.request(acquireLine(labNetwork().id)));
        result(runner.request(acquireLine(spare.id)));
        EXPECT_EQ(first["generation"], again["generation"]);
        EXPECT_EQ(first["pid"], host->pid());
        // The bytes handed to the client must be those in the stored record, which also names this
        // host's process as the one that wrote them.
        const auto bytes = base64Decode(first["serialization"].get<std::string>());
        ASSERT_TRUE(bytes);
        const auto stored = storedNetwork(labNetwork().id);
        ASSERT_TRUE(stored && stored->serializedNetwork);
        EXPECT_EQ(stored->serializedNetwork->data, *bytes);
        EXPECT_EQ(stored->serializedByPID, host->pid());
    }
    // Closing the connection releases everything it held, without a request for each network.
    EXPECT_TRUE(logHas("Peer detached (attached peers 0)."));
    std::size_t attached = 0, released = 0;
    for (const auto& line : logMessages()) {
        // Each comparison adds 0 or 1. Peers are counted by connection, not by network: three
        // acquires on one connection give a single attach.
        attached += line == "Peer attached (attached peers 1).";
        released += line == "Custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D released (peers 0).";
    }
    EXPECT_EQ(attached, 1u);
    EXPECT_EQ(released, 1u);
    EXPECT_TRUE(logContains("Custom network 9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D released (peers 0)."));

    // A connection whose only acquire failed never attached.
    {
        RawClient other(socket());
        const UUID missing = *UUID::parse("0A1B2C3D-4E5F-4061-8728-394A5B6C7D8E");
        EXPECT_EQ(errorOf(other.request(acquireLine(missing))),
                  "Custom network 0A1B2C3D-4E5F-4061-8728-394A5B6C7D8E no longer exists.");
    }
    // Both networks are still counted although nobody holds them: the last peer's leaving releases
    // a network but doesn't end it.
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["networkCount"], 2);
    std::size_t detaches = 0;
    for (const auto& line : logMessages()) detaches += line.starts_with("Peer detached");
    // The one detach is the first runner's; the connection whose acquire failed must not log
    // another when it closes.
    EXPECT_EQ(detaches, 1u);
}

TEST_F(NetworkHostProgram, ASecondHostRejoinsANetworkTheFirstStillHolds) {
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    writeNetworks({lab});
    auto first = startServingHost();
    // Stays connected to the end of the test, so the first host keeps the subnet and the second
    // can't reserve it afresh.
    RawClient runner(socket());
    const Json lease = result(runner.request(acquireLine(lab.id)));
    const auto firstBytes = base64Decode(lease["serialization"].get<std::string>());
    ASSERT_TRUE(firstBytes);
    const auto record = storedNetwork(lab.id);
    ASSERT_EQ(record->serializedByPID, first->pid());

    // Another home on the same machine, whose record holds the first host's network.
    ::corvane::testing::TempDir otherHome;
    ::setenv("HOME", otherHome.path().c_str(), 1);
    // The other home has a lock and a socket of its own, so a second host can run beside the
    // first. Its list is the first home's record, with the first host's serialization in it.
    writeNetworks({*record});
    auto second = startServingHost();
    RawClient secondRunner(socket());
    const Json rejoined = result(secondRunner.request(acquireLine(lab.id)));
    const auto secondBytes = base64Decode(rejoined["serialization"].get<std::string>());
    ASSERT_TRUE(secondBytes);
    // Compares the networks that the two serializations lead to, not the bytes, which need not be
    // equal.
    auto firstNetwork = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(*firstBytes), nullptr);
    auto secondNetwork = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(*secondBytes), nullptr);
    ASSERT_TRUE(firstNetwork && secondNetwork);
    EXPECT_EQ(firstNetwork->id(), secondNetwork->id());
    // The network is the same, but the second host gives its lease on it a generation of its own.
    EXPECT_NE(rejoined["generation"], lease["generation"]);
    EXPECT_TRUE(logContains("Rejoined live generation " + rejoined["generation"].get<std::string>() +
                            " for 'Lab' after fresh reservation failed: Could not reserve custom network 'Lab': "
                            "general failure (VMNET_FAILURE). Subnet 192.168.50.0/24 is retained by another live "
                            "network generation.. Its latest settings apply once the last VM leaves."));
    // The second home's record now names the host that rejoined in place of the first one.
    EXPECT_EQ(storedNetwork(lab.id)->serializedByPID, second->pid());
}

// A host killed with -9 leaves its networks' records behind with no live
// holder. The next host frees them at its start, unless a process still
// holds one (a runner of a VM on it), and what a runner killed after it
// left is freed by the host after that: the user's networks are back to
// what runs, and a subnet taken by a crashed host is free again.
TEST_F(NetworkHostProgram, ReservationsOfKilledHostsAndRunnersAreFreedWhenNoOneCanJoinThem) {
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    CustomNetworkConfig spare = labNetwork();
    spare.id = *UUID::parse("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
    spare.name = "Spare";
    // Neighbouring but different subnets, so that the records below can be told apart by address.
    spare.ipv4Subnet = "192.168.51.0";
    writeNetworks({lab, spare});
    auto first = startServingHost();
    // Kept outside the block because the runner joins with these bytes after the client has gone.
    std::string labBytes;
    {
        RawClient client(socket());
        labBytes = base64Decode(result(client.request(acquireLine(lab.id)))["serialization"].get<std::string>()).value_or("");
        result(client.request(acquireLine(spare.id)));
    }
    ASSERT_FALSE(labBytes.empty());
    // The client has left, but the host goes on holding both reservations.
    ASSERT_EQ(vmnet::registryRecords().size(), 2u);

    // A runner of a VM on Lab joins it, then the host is killed.
    int ready[2];
    // Through this pipe the child says whether it joined. Without waiting for that, the host could
    // be killed before anyone else held Lab.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        vmnet::Status status = 0;
        auto joined = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(labBytes), &status);
        const char byte = joined ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        // Staying alive is what keeps joined, and with it the hold on the network. pause returns
        // after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    // Ended on every way out of the test, a failed assertion's too.
    struct Ended {
        pid_t pid;
        ~Ended() {
            // Zero means that the runner has already been waited for. Its number may belong to
            // another process by then, and kill with 0 would signal the test's whole process
            // group.
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } runnerEnded{runner};
    ::close(ready[1]);
    // The parent closed its own write end first, so if the child dies without a word the read
    // returns 0 instead of blocking for good.
    char joined = 0;
    ASSERT_EQ(::read(ready[0], &joined, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(joined, 1);
    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitForExit(20s));
    std::string spareRecord;
    for (const auto& record : vmnet::registryRecords()) {
        EXPECT_EQ(record.orphaned, record.subnet.s_addr != ::inet_addr("192.168.50.0"));
        if (record.orphaned) spareRecord = record.id;
    }

    // The next host frees Spare's, which nothing holds, and keeps Lab's,
    // which the runner holds.
    auto second = startServingHost();
    // Its first answer comes once its start is done.
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["pid"], second->pid());
    auto records = vmnet::registryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().subnet.s_addr, ::inet_addr("192.168.50.0"));
    EXPECT_TRUE(logContains("Freed network reservation " + spareRecord +
                            ": every process that held it has ended and none can join it again."));

    // The runner is killed too; the host after this one frees Lab's.
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    // Tells the guard that there is nothing left to end.
    runnerEnded.pid = 0;
    second->signal(SIGKILL);
    ASSERT_TRUE(second->waitForExit(20s));
    // The killed host could free nothing, so Lab's record is still there, now without a holder,
    // until another host starts.
    ASSERT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_TRUE(vmnet::registryRecords().front().orphaned);
    auto third = startServingHost();
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["pid"], third->pid());
    EXPECT_TRUE(vmnet::registryRecords().empty());

    // Lab's subnet is free again for a new generation.
    RawClient client(socket());
    result(client.request(acquireLine(lab.id)));
    records = vmnet::registryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().subnet.s_addr, ::inet_addr("192.168.50.0"));
    EXPECT_FALSE(records.front().orphaned);
}

// While networks.json is there but can't be read, it may name a live
// publisher's serialization: the next host frees nothing and says so.
TEST_F(NetworkHostProgram, NothingIsFreedWhileTheNetworksListCantBeRead) {
    CustomNetworkConfig lab = labNetwork();
    writeNetworks({lab});
    auto first = startServingHost();
    // The connection closes at the end of this statement, yet the host keeps the reservation,
    // which gives the kill something to leave behind.
    result(RawClient(socket()).request(acquireLine(lab.id)));
    ASSERT_EQ(vmnet::registryRecords().size(), 1u);
    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitForExit(20s));
    ASSERT_TRUE(vmnet::registryRecords().front().orphaned);

    const auto file = CustomNetworkLibrary::fileURL();
    // The list breaks off after the network's id, so the file exists and hints at Lab but can't be
    // parsed.
    platform::writeFileAtomically(file, "[{\"id\": \"" + lab.id.string() + "\", ");
    auto second = startServingHost();
    // The answer comes after the start is done, so the record counted next has survived the
    // clean-up rather than not yet been reached by it.
    EXPECT_EQ(result(RawClient(socket()).request(R"({"command":"ping"})"))["pid"], second->pid());
    EXPECT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_TRUE(logHas("networks.json can't be read, so no orphaned network reservation is freed; it is looked at "
                       "again at the host's next start."));
    EXPECT_FALSE(logContains("Freed network reservation"));
}

}  // namespace
}  // namespace corvane::networkhost
