// A Linux VM whose guest profile names the QEMU engine, through the service
// and the built runner of the installed tree: the test guest boots for real,
// the real agent answers from inside it, and nothing outlives the runner.
// Skipped, saying why, where qemu-system-aarch64 or the test guest is missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

fs::path testGuest() { return testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest"; }

// The runner's children (qemu among them), from the kernel's table.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        auto text = platform::tryReadFile(task.path() / "children", 1 << 16);
        if (!text) continue;
        std::size_t at = 0;
        while (at < text->size()) {
            std::size_t end = text->find(' ', at);
            if (end == std::string::npos) end = text->size();
            if (end > at) children.push_back(static_cast<pid_t>(std::stol(text->substr(at, end - at))));
            at = end + 1;
        }
    }
    return children;
}

std::string programOf(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename().string();
}

bool isQemu(pid_t pid) { return programOf(pid).rfind("qemu-system", 0) == 0; }

// Gone, or a zombie nobody waits for any more.
bool ended(pid_t pid)
{
    auto status = platform::tryReadFile(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!status) return true;
    const auto close = status->rfind(')');
    return close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z';
}

// A Unix stream socket connected to `path`, or an empty descriptor.
platform::UniqueFd connectTo(const fs::path& path)
{
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (!fd || text.size() >= sizeof address.sun_path) return {};
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Up to `count` bytes, fewer when the peer ends first or `limit` passes
// without a byte.
std::string receive(int fd, std::size_t count, std::chrono::seconds limit)
{
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The VM's serial console as a person at it: the one client of the runner's
// console socket. What the guest writes is gathered on a thread; `waitFor`
// looks for a text in what arrived after the previous text it found.
class Console {
public:
    explicit Console(platform::UniqueFd fd) : fd_(std::move(fd))
    {
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~Console()
    {
        ::shutdown(fd_.get(), SHUT_RDWR);
        reader_.join();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(std::string_view line) { sendAll(fd_.get(), line); }
    bool waitFor(const std::string& text, std::chrono::seconds limit = 60s)
    {
        return dispatch::runMainLoopUntil(
            [&] {
                std::lock_guard lock(mutex_);
                const auto at = seen_.find(text, consumed_);
                if (at == std::string::npos) return false;
                consumed_ = at + text.size();
                return true;
            },
            limit);
    }
    std::string seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    platform::UniqueFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
    std::size_t consumed_ = 0;
};

std::string randomBytes(std::size_t count)
{
    std::mt19937 generator(51);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

class QEMUGuestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0) {
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        }
        if (!fs::exists(testGuest() / "initramfs.cpio.gz")) {
            GTEST_SKIP() << "the Linux test guest isn't assembled in the installed tree (the corvane_test_guest target builds it)";
        }
        release_ = platform::tryReadFile(testGuest() / "release", 256).value_or("");
        while (!release_.empty() && release_.back() == '\n') release_.pop_back();
        platform::setToolOverride("/usr/bin/open", testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        vm_.config.id = UUID::random();
        vm_.config.name = "realguest";
        vm_.config.cpuCount = 2;
        vm_.config.memoryMB = 512;
        vm_.config.macAddress = "02:00:00:00:00:51";
        vm_.config.serialConsole = true;
        vm_.bundle = home_.home() / "VMs/realguest.corvane";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));
        std::ofstream(vm_.bundle / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        // The guest profile the runner reads: the QEMU engine with the
        // installed tree's test guest.
        const fs::path guests = platform::systemPath("/var/db/corvane-vz/guests");
        fs::create_directories(guests);
        platform::writeFileAtomically(guests / (id() + ".json"), R"({"engine": "qemu"})");

        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        seams.scheduleSSHConfigRefresh = nullptr;
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.ensureNetworkHost = [](const fs::path&) {};
        DispatchTable* table = &table_;
        seams.dispatchCase = [table](ControlServer& server, CorvaneRequest request) {
            return table->dispatch(server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();
        installDispatchHandlers(table_);
        installControlHandlers(table_, std::make_shared<ControlStates>([] { return testing::builtAppBundle() / "Contents/Helpers"; }));
    }
    void TearDown() override {
        if (!server_) return;
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 30s));
        server_->stopServing();
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    fs::path runnerSocket(const std::string& suffix) const {
        return platform::runSocketDirectory() / (vm_.config.id.lowercaseString() + suffix);
    }
    // A stream through the runner's tunnel socket to TCP `port` in the guest,
    // once the guest's listener takes it (the agent refuses the dial before).
    platform::UniqueFd tunnelTo(int port) {
        platform::UniqueFd stream;
        std::string answer;
        bool opened = false;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; !opened && std::chrono::steady_clock::now() < deadline;) {
            stream = connectTo(runnerSocket(".sock"));
            if (stream && sendAll(stream.get(), "CONNECT " + std::to_string(port) + "\n")) {
                answer = receive(stream.get(), 3, 30s);
                opened = answer == "OK\n";
                if (!opened) answer += receive(stream.get(), 256, 1s);
            }
            if (!opened) dispatch::runMainLoopUntil([] { return false; }, 200ms);
        }
        EXPECT_TRUE(opened) << "the tunnel to guest port " << port << " answered: " << answer;
        return opened ? std::move(stream) : platform::UniqueFd();
    }
    CorvaneResponse run(CorvaneRequest request, std::chrono::seconds limit = 90s) {
        return main_testing::runRequest(*server_, std::move(request), TaskOrigin::cli, limit);
    }
    static std::string stateOf(const CorvaneResponse& response) {
        if (!response.ok || !response.resultData) return "(failed: " + response.error.value_or("") + ")";
        return parseJSON(response.resultData->data).value("state", "");
    }
    // The guest's information once the runner's agent client reaches the agent.
    std::string guestInfo() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto response = run(CorvaneRequest::make<K::guestInfo>({"realguest"}), 30s);
            if (response.ok && response.resultData) {
                last = response.resultData->data;
                if (last.find(release_) != std::string::npos) return last;
            } else {
                last = response.error.value_or("");
            }
            dispatch::runMainLoopUntil([] { return false; }, 500ms);
        }
        return last;
    }
    // The head of the guest agent's answer to a health request made straight
    // to its API port's endpoint (beside the runner's own agent client),
    // with `headers`.
    std::string agentHealth(const std::string& headers) {
        const fs::path endpoint = platform::runSocketDirectory() / "vsock" / vm_.config.id.lowercaseString() / "1100";
        platform::UniqueFd stream = connectTo(endpoint);
        if (!stream) return "(no agent endpoint at " + endpoint.string() + ")";
        const std::string request = std::string("\xFF\x01\x02\x03\x04", 5) +
                                    "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
        if (!sendAll(stream.get(), request)) return "(the request couldn't be sent)";
        return receive(stream.get(), 12, 30s);
    }
    std::string logs() const {
        return "Runner log:\n" + platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-runner.log")).value_or("") +
               "\nService log:\n" + platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }

    testing::TempHome home_;
    LibraryItem vm_;
    DispatchTable table_;
    std::unique_ptr<ControlServer> server_;
    std::string release_;
};

TEST_F(QEMUGuestEndToEnd, TheTestGuestBootsAnswersSuspendsRestoresAndEndsWithItsRunner) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"realguest", true, false}))), "running") << logs();
    const auto running = std::chrono::steady_clock::now();
    const std::string info = guestInfo();
    EXPECT_NE(info.find(release_), std::string::npos) << "guestInfo: " << info << "\n" << logs();
    std::cout << "start to running " << std::chrono::duration<double>(running - began).count() << " s, to the agent's answer "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
    // The agent found its session token in the secrets share: it serves the
    // runner, which sends the token, and refuses a request without it.
    const std::string token = platform::tryReadFile(vm_.bundle / ".secrets" / "token.txt", 256).value_or("");
    ASSERT_EQ(token.size(), 32u) << "the runtime's session token";
    EXPECT_EQ(agentHealth(""), "HTTP/1.1 401") << "a request without the token";
    EXPECT_EQ(agentHealth("Authorization: Bearer " + token + "\r\n"), "HTTP/1.1 200");
    const std::string console = platform::tryReadFile(vm_.bundle / "console.log", 1 << 22).value_or("");
    EXPECT_NE(console.find("Booting Linux"), std::string::npos) << "the console log holds the kernel's boot lines";

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::pause>({"realguest"}))), "paused") << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::resume>({"realguest"}))), "running") << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::suspend>({"realguest"}))), "suspended") << logs();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 60s));
    // The suspend left the guest's saved state in the bundle, where the VM
    // reads "suspended" from.
    std::error_code noState;
    const std::uintmax_t saved = fs::file_size(vm_.bundle / "state.vzsave", noState);
    EXPECT_FALSE(noState) << noState.message() << "\n" << logs();
    if (!noState) EXPECT_GT(saved, std::uintmax_t{1} << 20);
    // A later start (a resume without a runner starts the VM from its saved
    // state) restores it, and the agent answers again.
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::resume>({"realguest"}))), "running") << logs();
    EXPECT_NE(guestInfo().find(release_), std::string::npos) << logs();

    // The power button ends the guest, and the VM reads stopped.
    run(CorvaneRequest::make<K::stop>({"realguest"}));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 60s)) << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::show>({"realguest"}))), "stopped") << logs();

    // kill -9 of the runner ends its qemu too.
    ASSERT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"realguest", true, false}))), "running") << logs();
    const auto runner = RunnerRegistry::bundleLockHolder(vm_.bundle);
    ASSERT_TRUE(runner);
    std::vector<pid_t> qemus, daemons;
    for (pid_t child : childrenOf(*runner)) {
        if (isQemu(child)) qemus.push_back(child);
        if (programOf(child) == "virtiofsd") daemons.push_back(child);
    }
    ASSERT_EQ(qemus.size(), 1u);
    // The share's daemon, where this program may start one (as root).
    if (::geteuid() == 0) EXPECT_EQ(daemons.size(), 1u) << "the secrets share's virtiofsd";
    ASSERT_EQ(::kill(*runner, SIGKILL), 0);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return ended(qemus.front()); }, 30s)) << "qemu outlived its runner";
    for (pid_t daemon : daemons) {
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return ended(daemon); }, 30s)) << "virtiofsd outlived its runner";
        ::waitpid(daemon, nullptr, WNOHANG);
    }
    // Orphans come to this test program where it reaps for its children.
    ::waitpid(qemus.front(), nullptr, WNOHANG);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 30s));
    std::cout << "the whole test took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

// Through the running guest: a line typed on the VM's console runs in the
// guest's shell; a file sent with transferFiles lands in the guest and comes
// back through the tunnel byte for byte; a connection through the runner's
// tunnel socket reaches a listener inside the guest; the balloon target set
// through the service shrinks the guest's memory and reads back.
TEST_F(QEMUGuestEndToEnd, TheRealGuestTakesConsoleLinesFilesTunnelsAndABalloonTarget) {
    vm_.config.memoryBallooning = true;
    // A Linux guest's balloon never goes below 1 GiB; and the guest's /tmp is
    // a memory file system of half its memory, of which the agent keeps
    // 256 MiB free.
    vm_.config.memoryMB = 2048;
    platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));
    ASSERT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"realguest", true, false}))), "running") << logs();
    ASSERT_NE(guestInfo().find(release_), std::string::npos) << logs();

    Console console(connectTo(runnerSocket(".tty")));
    ASSERT_TRUE(console.connected()) << "the runner's console socket " << runnerSocket(".tty");
    // The sums are worked out by the guest's shell, so the echo of the line
    // typed never matches.
    console.type("echo typed-$((40+2)) $(uname -r)\n");
    EXPECT_TRUE(console.waitFor("typed-42 " + release_)) << console.seen();

    // A file in, then back out through a listener in the guest.
    const std::string payload = randomBytes(300 * 1024 + 7);
    const fs::path sent = home_.home() / "payload.bin";
    platform::writeFileAtomically(sent, payload);
    const auto transfer = run(CorvaneRequest::make<K::transferFiles>({"realguest", {sent.string()}, std::nullopt}));
    ASSERT_TRUE(transfer.ok) << transfer.error.value_or("") << "\n" << logs();
    console.type("until [ \"$(stat -c %s /tmp/payload.bin 2>/dev/null)\" = " + std::to_string(payload.size()) +
                 " ]; do sleep 0.2; done; echo arrived-$((2+3))\n");
    ASSERT_TRUE(console.waitFor("arrived-5")) << console.seen() << "\n" << logs();
    console.type("nc -l -p 7003 < /tmp/payload.bin &\n");
    {
        const auto stream = tunnelTo(7003);
        ASSERT_TRUE(stream);
        const std::string back = receive(stream.get(), payload.size(), 30s);
        EXPECT_EQ(back.size(), payload.size());
        EXPECT_TRUE(back == payload) << "the file fetched back differs from the one sent";
    }

    // A TCP connection from the host to a listener the guest opens; what the
    // host sends shows on the guest's console.
    console.type("nc -l -p 7002 &\n");
    {
        const auto stream = tunnelTo(7002);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(sendAll(stream.get(), "through-the-tunnel\n"));
        EXPECT_TRUE(console.waitFor("through-the-tunnel")) << console.seen();
    }

    // The balloon: the service's target reaches the guest's driver, which
    // gives the memory back (its total shrinks), and reads back.
    const auto balloon = run(CorvaneRequest::make<K::setMemoryBalloonTarget>({"realguest", 1024}));
    ASSERT_TRUE(balloon.ok) << balloon.error.value_or("") << "\n" << logs();
    console.type("until [ $(sed -n 's/^MemTotal: *\\([0-9]*\\) kB/\\1/p' /proc/meminfo) -lt 1100000 ]; do sleep 0.2; done;"
                 " echo ballooned-$((3+4))\n");
    EXPECT_TRUE(console.waitFor("ballooned-7")) << console.seen();
    const auto status = run(CorvaneRequest::make<K::memoryBalloonStatus>({"realguest"}));
    ASSERT_TRUE(status.ok && status.resultData) << status.error.value_or("");
    const Json read = parseJSON(status.resultData->data);
    EXPECT_EQ(read["runnerResponse"]["result"]["balloon"]["targetMemoryMB"], 1024) << read.dump();
}

}  // namespace
}  // namespace corvane::service
