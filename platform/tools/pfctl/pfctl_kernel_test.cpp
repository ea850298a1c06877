// The built stand-in against the kernel, with real packets. Every test makes
// its own network namespaces: a "host" holding the bridge of a network
// (192.168.64.1/24) and an uplink, a "vm" on the bridge (192.168.64.2) and
// an "outside" beyond the uplink (10.9.0.2), each held by a child process
// ended by pid. The stand-in runs in the host namespace only; the
// namespaces outside all of them keep their tables and links, which each
// test checks. Needs root, nft, ip and nsenter; skipped, saying why,
// without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::tools::pf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAnchor = "com.apple/900.corvane.firewall";

fs::path pfctl() { return testing::builtAppBundle() / "Contents/Resources/platform-tools/pfctl"; }

// A child that made a network namespace of its own and holds it until it
// is ended (by pid, at destruction).
class Namespace {
public:
    Namespace() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test, also when the test doesn't get to end it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char made = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &made, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char made = 'n';
        if (pid_ > 0 && ::read(ready[0], &made, 1) == 1 && made == 'y') ok_ = true;
        ::close(ready[0]);
    }
    ~Namespace() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

platform::ProcessOutcome runIn(const Namespace& ns, const std::vector<std::string>& command,
                               const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> arguments = {"--net=" + ns.path(), "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    platform::ProcessOptions options;
    options.environment = platform::environmentWith(environment);
    options.timeout = 60s;
    return platform::runProcess("/usr/bin/nsenter", arguments, options);
}

// A shell script in the namespace; the test fails on its failure.
void shellIn(const Namespace& ns, const std::string& script) {
    const auto outcome = runIn(ns, {"/bin/sh", "-ec", script});
    ASSERT_EQ(outcome.exitStatus, 0) << script << "\n" << outcome.standardOutput << outcome.standardError;
}

// A child that joined `ns` and runs `work` there, ending with its result.
// Only system calls happen in it.
template <typename Work>
pid_t forkInto(const Namespace& ns, Work work) {
    const std::string path = ns.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(100);
        ::_exit(work());
    }
    return pid;
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Listens on TCP `ports` of every address of `ns` and answers each
// connection with "ok".
class Listener {
public:
    Listener(const Namespace& ns, std::vector<int> ports) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = forkInto(ns, [&]() -> int {
            std::vector<pollfd> listening;
            for (const int port : ports) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(fd, 16) != 0)
                    return 101;
                listening.push_back({fd, POLLIN, 0});
            }
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                if (::poll(listening.data(), listening.size(), -1) < 0 && errno != EINTR) return 102;
                for (auto& entry : listening) {
                    if (!(entry.revents & POLLIN)) continue;
                    const int connection = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (connection < 0) continue;
                    (void)!::write(connection, "ok", 2);
                    ::close(connection);
                }
            }
        });
        ::close(ready[1]);
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Listener() { endChild(pid_); }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A TCP connection tried from `ns`: 0 once it connected and read "ok",
// else the errno of its failure (ETIMEDOUT after 30 s, the guard).
class Connection {
public:
    Connection(const Namespace& ns, const char* address, int port) {
        pid_ = forkInto(ns, [&]() -> int {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, address, &peer.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
                return errno;
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 30000) != 1) return ETIMEDOUT;
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) return error;
            entry = {fd, POLLIN, 0};
            char answer[3] = {};
            if (::poll(&entry, 1, 30000) != 1 || ::read(fd, answer, 2) != 2) return ETIMEDOUT;
            return std::strcmp(answer, "ok") == 0 ? 0 : EPROTO;
        });
    }
    ~Connection() { endChild(pid_); }

    // Waits for the attempt's end.
    int outcome() {
        if (!done_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            done_ = true;
            result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return result_;
    }
    // Whether it ended, without waiting.
    bool ended() {
        if (done_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        done_ = true;
        result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int result_ = -1;
};

// What nft and ip show in the namespace this program runs in and, where it
// can be told, the machine's: none of it may change.
std::string outsideState() {
    std::string state;
    std::vector<std::string> namespaces = {"/proc/self/ns/net"};
    if (platform::tryReadFile("/proc/2/status", 4096).value_or("").starts_with("Name:\tkthreadd\n"))
        namespaces.emplace_back("/proc/2/ns/net");
    for (const auto& path : namespaces) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"nft", "list", "tables"}, std::vector<std::string>{"ip", "-o", "link"}}) {
            std::vector<std::string> arguments = {"--net=" + path, "--"};
            arguments.insert(arguments.end(), command.begin(), command.end());
            platform::ProcessOptions options;
            options.timeout = 60s;
            const auto outcome = platform::runProcess("/usr/bin/nsenter", arguments, options);
            state += path + ": " + std::to_string(outcome.exitStatus) + "\n" + outcome.standardOutput;
        }
    }
    return state;
}

// Why this machine can't run the tests, if it can't.
std::optional<std::string> missing() {
    if (::geteuid() != 0) return "making network namespaces, bridges and nftables tables needs root";
    for (const char* program : {"/usr/sbin/nft", "/usr/sbin/ip", "/usr/bin/nsenter"}) {
        if (::access(program, X_OK) != 0) return std::string(program) + " isn't installed";
    }
    Namespace probe;
    if (!probe.ok()) return "no network namespace can be made here";
    return std::nullopt;
}

// The network 192.168.64.0/24 on bridge100 of the host namespace, with the
// vm on it and the outside routed through the host.
class PfctlKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = missing()) GTEST_SKIP() << reason.value();
        before_ = outsideState();
        ASSERT_TRUE(host_.ok() && vm_.ok() && outside_.ok());
        shellIn(host_, "ip link set lo up\n"
                       "ip link add bridge100 type bridge\n"
                       "ip addr add 192.168.64.1/24 dev bridge100\n"
                       "ip link set bridge100 up\n"
                       "ip link add vm0 type veth peer name eth0 netns " + std::to_string(vm_.pid()) + "\n"
                       "ip link set vm0 master bridge100 up\n"
                       "ip link add up0 type veth peer name eth0 netns " + std::to_string(outside_.pid()) + "\n"
                       "ip addr add 10.9.0.1/24 dev up0\n"
                       "ip link set up0 up\n"
                       "echo 1 > /proc/sys/net/ipv4/ip_forward\n");
        shellIn(vm_, "ip link set lo up\n"
                     "ip addr add 192.168.64.2/24 dev eth0\n"
                     "ip link set eth0 up\n"
                     "ip route add default via 192.168.64.1\n");
        shellIn(outside_, "ip link set lo up\n"
                          "ip addr add 10.9.0.2/24 dev eth0\n"
                          "ip link set eth0 up\n"
                          "ip route add 192.168.64.0/24 via 10.9.0.1\n");
    }

    void TearDown() override {
        if (before_.empty()) return;
        EXPECT_EQ(outsideState(), before_);
    }

    platform::ProcessOutcome pfctlInHost(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {pfctl().string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runIn(host_, command);
    }

    void load(const std::string& ruleset) {
        const fs::path file = home_.systemRoot() / "firewall.pf.conf";
        platform::writeFileAtomically(file, ruleset);
        const auto loaded = pfctlInHost({"-a", kAnchor, "-f", file.string()});
        ASSERT_EQ(loaded.exitStatus, 0) << loaded.standardError;
        ASSERT_EQ(pfctlInHost({"-E"}).exitStatus, 0);
    }

    // The packets the kernel counted for a rule line, from the listing.
    std::uint64_t packets(const std::string& line) {
        const auto listed = pfctlInHost({"-a", kAnchor, "-v", "-sr"});
        std::istringstream in(listed.standardOutput);
        for (std::string text; std::getline(in, text);) {
            if (text != line || !std::getline(in, text)) continue;
            const auto at = text.find("Packets: ");
            if (at != std::string::npos) return std::stoull(text.substr(at + 9));
        }
        return 0;
    }

    // Waits until the rule has counted a packet (the guard: 30 s).
    bool counted(const std::string& line, std::uint64_t beyond = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (packets(line) > beyond) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string hostTables() { return runIn(host_, {"nft", "list", "tables"}).standardOutput; }

    // A connection the rule `line` drops: the kernel counts it there, and
    // it never gets through (a local sender hears EPERM at once).
    void expectDropped(const Namespace& from, const char* address, int port, const std::string& line) {
        const auto was = packets(line);
        Connection connection(from, address, port);
        EXPECT_TRUE(counted(line, was)) << address << ":" << port << " never met " << line;
        if (connection.ended()) {
            EXPECT_EQ(connection.outcome(), EPERM) << address << ":" << port;
        }
    }

    testing::TempHome home_;
    std::string before_;
    Namespace host_, vm_, outside_;
};

// The helper's shape of ruleset for the network: DHCP, one inbound rule
// allowing TCP 8080, default inbound and outbound deny.
std::string labRuleset(bool keepState) {
    return "# Corvane network firewall \u2014 generated 2026-12-14T22:30:00Z.\n"
           "# Loaded into pf anchor \"com.apple/900.corvane.firewall\" by CorvaneAdminHelper. Do not edit.\n"
           "\n"
           "# --- Lab (192.168.64.0/24) ---\n"
           "pass in quick proto udp from 192.168.64.0/24 port 68 to any port 67 keep state\n"
           "pass out quick proto udp from any port 67 to 192.168.64.0/24 port 68\n"
           "pass out quick proto tcp from any to 192.168.64.0/24 port 8080" +
           std::string(keepState ? " keep state" : "") +
           "\n"
           "block drop in quick from 192.168.64.0/24 to any\n"
           "block drop out quick from any to 192.168.64.0/24\n"
           "\n";
}

const std::string kPass8080 = "pass out quick proto tcp from any to 192.168.64.0/24 port 8080 keep state";
const std::string kBlockIn = "block drop in quick from 192.168.64.0/24 to any";
const std::string kBlockOut = "block drop out quick from any to 192.168.64.0/24";

TEST_F(PfctlKernelTest, ARuleDropsOnePortAndPassesAnotherUntilTheAnchorIsFlushed) {
    Listener vm(vm_, {8080, 8081});
    Listener outside(outside_, {7000});
    ASSERT_TRUE(vm.ready() && outside.ready());
    // Nothing loaded: everything passes.
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8081).outcome(), 0);
    EXPECT_EQ(Connection(vm_, "10.9.0.2", 7000).outcome(), 0);

    load(labRuleset(true));
    EXPECT_NE(hostTables().find("table inet corvane_pf"), std::string::npos);
    // Through the host (forward) and from the host itself (output): 8080
    // passes and its replies from the VM, which "block drop in" would
    // drop, come back on the state's mark; 8081 meets the default deny.
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8080).outcome(), 0);
    EXPECT_EQ(Connection(host_, "192.168.64.2", 8080).outcome(), 0);
    EXPECT_GE(packets(kPass8080), 2u);
    expectDropped(outside_, "192.168.64.2", 8081, kBlockOut);
    expectDropped(host_, "192.168.64.2", 8081, kBlockOut);
    // And nothing leaves the VM that no rule lets out.
    expectDropped(vm_, "10.9.0.2", 7000, kBlockIn);

    const auto flushed = pfctlInHost({"-a", kAnchor, "-F", "rules"});
    EXPECT_EQ(flushed.exitStatus, 0);
    EXPECT_EQ(flushed.standardError, "rules cleared\n");
    EXPECT_EQ(hostTables().find("corvane_pf"), std::string::npos);
    EXPECT_EQ(pfctlInHost({"-sr"}).standardOutput, "");
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8081).outcome(), 0);
    EXPECT_EQ(Connection(host_, "192.168.64.2", 8081).outcome(), 0);
    EXPECT_EQ(Connection(vm_, "10.9.0.2", 7000).outcome(), 0);
}

TEST_F(PfctlKernelTest, WithoutKeepStateTheRepliesMeetTheRules) {
    Listener vm(vm_, {8080});
    ASSERT_TRUE(vm.ready());
    load(labRuleset(false));
    // The connection's first packet passes; the VM's answer comes in from
    // its subnet and "block drop in" takes it.
    expectDropped(outside_, "192.168.64.2", 8080, kBlockIn);
    EXPECT_GE(packets("pass out quick proto tcp from any to 192.168.64.0/24 port 8080"), 1u);

    // The same ruleset keeping state lets the answer through.
    load(labRuleset(true));
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8080).outcome(), 0);
}

TEST_F(PfctlKernelTest, TheFilterWorksOnlyOnceEnabledAndListsWhatIsLoaded) {
    Listener vm(vm_, {8081});
    ASSERT_TRUE(vm.ready());
    const fs::path file = home_.systemRoot() / "firewall.pf.conf";
    platform::writeFileAtomically(file, labRuleset(true));
    ASSERT_EQ(pfctlInHost({"-a", kAnchor, "-f", file.string()}).exitStatus, 0);
    // Loaded but not enabled: pf filters nothing, and neither does the table.
    EXPECT_EQ(hostTables().find("corvane_pf"), std::string::npos);
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8081).outcome(), 0);
    ASSERT_EQ(pfctlInHost({"-E"}).exitStatus, 0);
    expectDropped(outside_, "192.168.64.2", 8081, kBlockOut);

    const std::string rules = "pass in quick proto udp from 192.168.64.0/24 port 68 to any port 67 keep state\n"
                              "pass out quick proto udp from any port 67 to 192.168.64.0/24 port 68\n" +
                              kPass8080 + "\n" + kBlockIn + "\n" + kBlockOut + "\n";
    EXPECT_EQ(pfctlInHost({"-a", kAnchor, "-s", "rules"}).standardOutput, rules);
    EXPECT_EQ(pfctlInHost({"-sr"}).standardOutput, "anchor \"com.apple/900.corvane.firewall\" all {\n" + [&] {
        std::string indented;
        std::istringstream in(rules);
        for (std::string line; std::getline(in, line);) indented += "  " + line + "\n";
        return indented;
    }() + "}\n");
    // The nft rules are the lines, in the chains of their directions (nft
    // shows bridge100 within the fabric's pattern).
    const auto table = runIn(host_, {"nft", "list", "table", "inet", "corvane_pf"}).standardOutput;
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(iifname \{ [^}]*"bridge\*"[^}]* \} jump anchor0_in)"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(oifname \{ [^}]*"bridge\*"[^}]* \} jump anchor0_out)"))) << table;
    EXPECT_NE(table.find("comment \"" + kBlockOut + "\""), std::string::npos) << table;
    EXPECT_NE(platform::readFile(home_.systemRoot() / "var/db/corvane-pf/pfctl.log")
                  .find("Loaded 5 rules into table inet corvane_pf on bridge100, bridge*."),
              std::string::npos);
}

TEST_F(PfctlKernelTest, AFailedLoadChangesNeitherTheKernelNorTheRecord) {
    load(labRuleset(true));
    const auto table = runIn(host_, {"nft", "list", "table", "inet", "corvane_pf"}).standardOutput;
    const fs::path record = home_.systemRoot() / "var/db/corvane-pf/anchors/com.apple%2F900.corvane.firewall.rules";
    const auto recorded = platform::readFile(record);
    const fs::path file = home_.systemRoot() / "bad.pf.conf";
    platform::writeFileAtomically(file, "block drop in quick from 192.168.64.0/24 to any\n"
                                        "pass out quick proto tcp from any to 192.168.64.0/24 port 9000:8000\n");
    const auto refused = pfctlInHost({"-a", kAnchor, "-f", file.string()});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, file.string() + ":2: syntax error\n");
    EXPECT_EQ(runIn(host_, {"nft", "list", "table", "inet", "corvane_pf"}).standardOutput, table);
    EXPECT_EQ(platform::readFile(record), recorded);
}

TEST_F(PfctlKernelTest, InTheMachinesNamespaceItKeepsRecordsOnly) {
    const fs::path file = home_.systemRoot() / "firewall.pf.conf";
    platform::writeFileAtomically(file, labRuleset(true));
    // The host namespace named as the machine's, as the maker of a
    // namespace names it where pid 1's can't be read: the stand-in must not
    // touch it, and says so once.
    struct stat host {};
    ASSERT_EQ(::stat(host_.path().c_str(), &host), 0);
    const std::vector<std::pair<std::string, std::string>> machine = {
        {"CORVANE_MACHINE_NET_NAMESPACE", std::to_string(host.st_ino)}};
    for (int run = 0; run < 2; ++run) {
        const auto loaded = runIn(host_, {pfctl().string(), "-a", kAnchor, "-f", file.string()}, machine);
        EXPECT_EQ(loaded.exitStatus, 0) << loaded.standardError;
        EXPECT_EQ(loaded.standardError, "");
        EXPECT_EQ(runIn(host_, {pfctl().string(), "-E"}, machine).exitStatus, 0);
    }
    EXPECT_EQ(hostTables(), "");
    const auto log = platform::readFile(home_.systemRoot() / "var/db/corvane-pf/pfctl.log");
    EXPECT_EQ(log, "Records only: the system root is " + home_.systemRoot().string() +
                       " and this process may share the machine's network namespace; the kernel's packet filter is "
                       "left alone.\n");
    // The record and the listing are as ever.
    EXPECT_NE(runIn(host_, {pfctl().string(), "-a", kAnchor, "-sr"}, machine).standardOutput.find(kBlockOut + "\n"),
              std::string::npos);
}

TEST_F(PfctlKernelTest, ABridgeMadeAgainUnderAnotherNumberIsStillFiltered) {
    Listener vm(vm_, {8080, 8081});
    ASSERT_TRUE(vm.ready());
    load(labRuleset(true));
    expectDropped(outside_, "192.168.64.2", 8081, kBlockOut);
    // The network goes and comes back on bridge102; nothing loads again.
    shellIn(host_, "ip link del bridge100\n"
                   "ip link add bridge102 type bridge\n"
                   "ip addr add 192.168.64.1/24 dev bridge102\n"
                   "ip link set bridge102 up\n"
                   "ip link set vm0 master bridge102 up\n");
    EXPECT_EQ(Connection(outside_, "192.168.64.2", 8080).outcome(), 0);
    expectDropped(outside_, "192.168.64.2", 8081, kBlockOut);
    expectDropped(host_, "192.168.64.2", 8081, kBlockOut);
}

TEST_F(PfctlKernelTest, AnInterfaceOfAnotherNameCarryingTheNetworkIsFilteredToo) {
    Listener vm(vm_, {8081});
    ASSERT_TRUE(vm.ready());
    shellIn(host_, "ip link set bridge100 name lab0\n");
    load(labRuleset(true));
    expectDropped(outside_, "192.168.64.2", 8081, kBlockOut);
    EXPECT_NE(platform::readFile(home_.systemRoot() / "var/db/corvane-pf/pfctl.log")
                  .find("Loaded 5 rules into table inet corvane_pf on lab0, bridge*."),
              std::string::npos);
}


// Listing and the status only read: a system root that holds no record of
// the stand-in's has none after them (no folder, no lock, no call log), and
// the answers are those of an empty, disabled filter.
TEST(PfctlRecords, ListingAndTheStatusMakeNothing) {
    testing::TempHome home;
    const fs::path state = home.systemRoot() / "var/db/corvane-pf";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"-s", "rules"}, {"-sr"}, {"-a", kAnchor, "-v", "-sr"}, {"-v", "-s", "rules"}, {"-si"}, {"-F", "all"}}) {
        const auto result = platform::runProcess(pfctl(), arguments, {});
        EXPECT_EQ(result.exitStatus, arguments[0] == "-F" ? 1 : 0) << arguments[0] << result.standardError;
        EXPECT_FALSE(fs::exists(state)) << arguments[0] << " made " << state;
    }
    EXPECT_EQ(platform::runProcess(pfctl(), {"-si"}, {}).standardOutput.rfind("Status: Disabled", 0), 0u);
    // A change makes the records; a listing then is recorded beside it.
    ASSERT_EQ(platform::runProcess(pfctl(), {"-E"}, {}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(state / "calls.log"));
    EXPECT_EQ(platform::runProcess(pfctl(), {"-s", "rules"}, {}).exitStatus, 0);
    EXPECT_EQ(platform::readFile(state / "calls.log"), "[\"-E\"]\n[\"-s\",\"rules\"]\n");
}

}  // namespace
}  // namespace corvane::tools::pf
