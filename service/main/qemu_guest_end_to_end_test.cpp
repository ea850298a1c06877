// A Linux VM whose guest profile names the QEMU engine, through the built
// CorvaneService run from a copy of the installed tree (a temporary HOME and
// system root, its requests sent by the request driver over its real
// socket): the service's own library scan finds the VM, the built runner
// boots the test guest for real, the real agent answers from inside it, and
// nothing outlives the runner. Skipped, saying why, where
// qemu-system-aarch64 or the test guest is missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/digests.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;
using Clock = std::chrono::steady_clock;

fs::path builtTestGuest() {
    return testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
}

// The installed tree at `to`: every folder made again, every file linked
// (copied where a link can't be made), every symbolic link as it was.
void copyInstalledTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
        // Lexically: fs::relative resolves links, and would copy the tool's
        // link tarn over the tool itself.
        const fs::path target = to / entry->path().lexically_relative(from);
        if (entry->is_symlink()) {
            fs::create_symlink(fs::read_symlink(entry->path()), target);
        } else if (entry->is_directory()) {
            fs::create_directories(target);
        } else {
            std::error_code error;
            fs::create_hard_link(entry->path(), target, error);
            if (error) fs::copy_file(entry->path(), target);
        }
    }
}

// The runner's children (qemu among them), from the kernel's table.
std::vector<pid_t> childrenOf(pid_t pid) {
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

std::string programOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename().string();
}

bool isQemu(pid_t pid) { return programOf(pid).rfind("qemu-system", 0) == 0; }

// Gone, or a zombie nobody waits for any more.
bool ended(pid_t pid) {
    auto status = platform::tryReadFile(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!status) return true;
    const auto close = status->rfind(')');
    return close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z';
}

// A Unix stream socket connected to `path`, or an empty descriptor.
platform::UniqueFd connectTo(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (!fd || text.size() >= sizeof address.sun_path) return {};
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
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
std::string receive(int fd, std::size_t count, std::chrono::seconds limit) {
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

// Asks `attempt` again, `pause` after each refusal, until it holds or
// `limit` has passed: for what can only be asked (an agent that comes up,
// a listener in the guest), never for a fixed wait.
bool retryUntil(const std::function<bool()>& attempt, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = 300ms) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (attempt()) return true;
        if (Clock::now() + pause >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// The VM's serial console as a person at it: the one client of the runner's
// console socket. What the guest writes is gathered on a thread; `waitFor`
// looks for a text in what arrived after the previous text it found.
class Console {
public:
    explicit Console(platform::UniqueFd fd) : fd_(std::move(fd)) {
        if (!fd_) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    ~Console() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(std::string_view line) { sendAll(fd_.get(), line); }
    bool waitFor(const std::string& text, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] {
            const auto at = seen_.find(text, consumed_);
            if (at == std::string::npos) return false;
            consumed_ = at + text.size();
            return true;
        });
    }
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    platform::UniqueFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string seen_;
    std::size_t consumed_ = 0;
};

std::string randomBytes(std::size_t count) {
    std::mt19937 generator(51);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The document the driver printed, or null when it printed none.
Json replyOf(const platform::ProcessResult& result) {
    try {
        return parseJSON(result.standardOutput);
    } catch (const std::exception&) {
        return Json();
    }
}

class QEMUGuestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0) {
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        }
        if (!fs::exists(builtTestGuest() / "initramfs.cpio.gz")) {
            GTEST_SKIP() << "the Linux test guest isn't assembled in the installed tree (the corvane_test_guest target builds it)";
        }
        release_ = platform::tryReadFile(builtTestGuest() / "release", 256).value_or("");
        while (!release_.empty() && release_.back() == '\n') release_.pop_back();
        ASSERT_FALSE(release_.empty()) << "the test guest's release file";

        copyInstalledTree(testing::builtAppBundle(), tree_.path() / "Corvane.app");

        config_.id = UUID::random();
        config_.name = "realguest";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:51";
        config_.serialConsole = true;
    }
    void TearDown() override {
        if (service_) {
            if (RunnerRegistry().record(id())) {
                (void)driver_.send(CorvaneRequest::make<K::powerOff>({"realguest"}), 30);
                EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(id()); }, 30s)) << logs();
            }
            service_.reset();
        }
    }

    // The bundle in the library's default location, where the service's own
    // scan finds it, and the guest profile the runner reads: the QEMU engine
    // booting the installed tree's test guest's kernel. Then the service.
    void serve() {
        bundle_ = StorageLocationStore::defaultLocationURL() / "realguest.corvane";
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        const fs::path guests = platform::systemPath("/var/db/corvane-vz/guests");
        fs::create_directories(guests);
        // The test guest's kernel handed to qemu: this VM's disk is blank.
        const fs::path guest = tree_.path() / "Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
        const Json profile = {{"engine", "qemu"}, {"kernel", (guest / "vmlinuz").string()},
                                        {"initramfs", (guest / "initramfs.cpio.gz").string()}};
        platform::writeFileAtomically(guests / (id() + ".json"), profile.dump());

        service_ = std::make_unique<ServingProcess>(tree_.path() / "Corvane.app/Contents/Helpers/CorvaneService");
        awaitServing(driver_);
    }

    std::string id() const { return config_.id.string(); }
    fs::path runnerSocket(const std::string& suffix) const {
        return platform::runSocketDirectory() / (config_.id.lowercaseString() + suffix);
    }
    // The request through the service's socket; its result, or a failure
    // that carries the driver's output and the logs.
    Json send(const CorvaneRequest& request, int timeoutSeconds = 120) {
        const platform::ProcessResult result = driver_.send(request, timeoutSeconds);
        Json reply = replyOf(result);
        if (result.exitStatus != 0 || !reply.is_object() || !reply.contains("result")) {
            ADD_FAILURE() << "the service answered " << request.caseName() << " with exit status " << result.exitStatus
                          << ": " << result.standardOutput << result.standardError << "\n"
                          << logs();
            return Json::object();
        }
        return reply["result"];
    }
    std::string stateAfter(const CorvaneRequest& request) {
        return send(request).value("state", std::string("(none)"));
    }
    std::string shownState() { return stateAfter(CorvaneRequest::make<K::show>({"realguest"})); }
    // Whether the library reads `state` within the deadline; the last state
    // it read otherwise, as the failure.
    ::testing::AssertionResult shownStateBecomes(const std::string& state, std::chrono::seconds limit = 30s) {
        std::string last;
        if (retryUntil([&] { return (last = shownState()) == state; }, limit, 100ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the VM reads " << last << ", not " << state << "\n" << logs();
    }

    // A stream through the runner's tunnel socket to TCP `port` in the guest,
    // once the guest's listener takes it (the agent refuses the dial before).
    platform::UniqueFd tunnelTo(int port) {
        platform::UniqueFd stream;
        std::string answer;
        const bool opened = retryUntil(
            [&] {
                stream = connectTo(runnerSocket(".sock"));
                if (!stream || !sendAll(stream.get(), "CONNECT " + std::to_string(port) + "\n")) return false;
                answer = receive(stream.get(), 3, 30s);
                if (answer == "OK\n") return true;
                answer += receive(stream.get(), 256, 1s);
                return false;
            },
            60s, 200ms);
        EXPECT_TRUE(opened) << "the tunnel to guest port " << port << " answered: " << answer;
        return opened ? std::move(stream) : platform::UniqueFd();
    }
    // The guest's information once the runner's agent client reaches the
    // agent: what the service's guestInfo answered last.
    std::string guestInfo() {
        std::string last;
        retryUntil(
            [&] {
                const platform::ProcessResult result =
                    driver_.send(CorvaneRequest::make<K::guestInfo>({"realguest"}), 30);
                last = result.standardOutput + result.standardError;
                return result.exitStatus == 0 && last.find(release_) != std::string::npos;
            },
            60s, 500ms);
        return last;
    }
    // The agent's whole answer to one HTTP request made straight to its API
    // port's endpoint (beside the runner's own agent client).
    std::string agentRequest(const std::string& head, const std::string& body = "") {
        const fs::path endpoint = platform::runSocketDirectory() / "vsock" / config_.id.lowercaseString() / "1100";
        platform::UniqueFd stream = connectTo(endpoint);
        if (!stream) return "(no agent endpoint at " + endpoint.string() + ")";
        const std::string request = std::string("\xFF\x01\x02\x03\x04", 5) + head + "Connection: close\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!sendAll(stream.get(), request)) return "(the request couldn't be sent)";
        // The head, then as many bytes of body as it announces.
        std::string answer;
        std::size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            const std::string more = receive(stream.get(), 1, 30s);
            if (more.empty()) return answer;
            answer += more;
            headEnd = answer.find("\r\n\r\n");
        }
        std::string fields = answer.substr(0, headEnd);
        std::transform(fields.begin(), fields.end(), fields.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t length = fields.find("content-length:");
        if (length == std::string::npos) return answer;
        const std::size_t size = std::stoul(fields.substr(length + 15));
        return answer + receive(stream.get(), size, 30s);
    }
    std::string token() const {
        return platform::tryReadFile(bundle_ / ".secrets" / "token.txt", 256).value_or("");
    }
    std::string authorized() const { return "Authorization: Bearer " + token() + "\r\n"; }
    std::string logs() const {
        return "Runner log:\n" +
               platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-runner.log")).value_or("") +
               "\nService log:\n" + platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }
    static double secondsSince(Clock::time_point began) {
        return std::chrono::duration<double>(Clock::now() - began).count();
    }

    testing::TempHome home_;
    testing::TempDir tree_;
    DriverTree driver_;
    VMConfig config_;
    fs::path bundle_;
    std::unique_ptr<ServingProcess> service_;
    std::string release_;
};

// Start reaches running once the guest is up; the real agent answers with
// the booted kernel's release; pause and resume; suspend writes the saved
// state, and the next start restores the same running guest (what it held
// in memory is still there), with the agent answering again; the power
// button ends the guest and the VM reads stopped.
TEST_F(QEMUGuestEndToEnd, TheBuiltServiceStartsPausesSuspendsRestoresAndStopsTheRealGuest) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto began = Clock::now();
    ASSERT_EQ(stateAfter(CorvaneRequest::make<K::start>({"realguest", true, false})), "running");
    const double running = secondsSince(began);
    {
        // A tunnel asked for while the guest is still booting: opened, or
        // refused naming the port asked for (never the agent's own 1101).
        platform::UniqueFd stream = connectTo(runnerSocket(".sock"));
        ASSERT_TRUE(stream);
        ASSERT_TRUE(sendAll(stream.get(), "CONNECT 22\n"));
        const auto asked = Clock::now();
        const std::string answer = receive(stream.get(), 512, 30s);
        std::cout << "a tunnel asked for at once answered in " << secondsSince(asked) << " s: " << answer;
        EXPECT_EQ(answer.find("1101"), std::string::npos) << answer;
        EXPECT_TRUE(answer.starts_with("OK\n") ||
                    answer == "ERROR The guest agent isn't up yet, so port 22 in the guest can't be reached. Wait for "
                              "the VM to finish starting, then try again.\n" ||
                    answer.starts_with("ERROR Tunnel dial failed: "))
            << answer;
    }
    const std::string info = guestInfo();
    EXPECT_NE(info.find(release_), std::string::npos) << "guestInfo: " << info << "\n" << logs();
    std::cout << "start to running " << running << " s, to the agent's answer " << secondsSince(began) << " s\n";
    EXPECT_TRUE(shownStateBecomes("running"));
    // The agent found its session token in the secrets share: it serves the
    // runner, which sends the token, and refuses a request without it.
    ASSERT_EQ(token().size(), 32u) << "the runtime's session token";
    EXPECT_EQ(agentRequest("GET /api/v1/health HTTP/1.1\r\n").substr(0, 12), "HTTP/1.1 401") << "without the token";
    EXPECT_EQ(agentRequest("GET /api/v1/health HTTP/1.1\r\n" + authorized()).substr(0, 12), "HTTP/1.1 200");
    const std::string consoleLog = platform::tryReadFile(bundle_ / "console.log", 1 << 22).value_or("");
    EXPECT_NE(consoleLog.find("Booting Linux"), std::string::npos) << "the console log holds the kernel's boot lines";

    {
        // Something only this boot of the guest holds: a file in its memory.
        Console console(connectTo(runnerSocket(".tty")));
        ASSERT_TRUE(console.connected()) << "the runner's console socket " << runnerSocket(".tty");
        console.type("echo kept-in-memory > /tmp/marker; echo marked-$((1+2))\n");
        ASSERT_TRUE(console.waitFor("marked-3")) << console.seen();
    }

    // The library follows once the runner's report of the new state arrives.
    EXPECT_EQ(stateAfter(CorvaneRequest::make<K::pause>({"realguest"})), "paused");
    EXPECT_TRUE(shownStateBecomes("paused"));
    EXPECT_EQ(stateAfter(CorvaneRequest::make<K::resume>({"realguest"})), "running");
    EXPECT_TRUE(shownStateBecomes("running"));

    EXPECT_EQ(stateAfter(CorvaneRequest::make<K::suspend>({"realguest"})), "suspended");
    EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(id()); }, 60s)) << logs();
    std::error_code error;
    // The qemu stream of a 512 MiB guest follows the header: far more than a
    // header alone.
    EXPECT_GT(fs::file_size(bundle_ / "state.vzsave", error), 1u << 20) << "the saved state " << error.message();
    EXPECT_TRUE(shownStateBecomes("suspended"));

    // A later start restores the saved state: the agent answers again, and
    // the guest still holds what it had in memory.
    ASSERT_EQ(stateAfter(CorvaneRequest::make<K::start>({"realguest", true, false})), "running");
    EXPECT_NE(guestInfo().find(release_), std::string::npos) << logs();
    {
        Console console(connectTo(runnerSocket(".tty")));
        ASSERT_TRUE(console.connected()) << "the restored runner's console socket";
        console.type("echo restored-$((2+5)) $(cat /tmp/marker)\n");
        EXPECT_TRUE(console.waitFor("restored-7 kept-in-memory")) << console.seen();
    }

    // The power button ends the guest, and the VM reads stopped.
    const pid_t runner = RunnerRegistry().record(id()).value().pid;
    (void)send(CorvaneRequest::make<K::stop>({"realguest"}));
    EXPECT_TRUE(waitUntil([&] { return ended(runner) && !RunnerRegistry().record(id()); }, 60s)) << logs();
    EXPECT_TRUE(shownStateBecomes("stopped"));
    // Nothing of the machine's sockets is left in the run folder.
    EXPECT_FALSE(fs::exists(runnerSocket(".tty")));
    EXPECT_FALSE(fs::exists(platform::runSocketDirectory() / "vsock" / config_.id.lowercaseString()));
    std::cout << "the whole test took " << secondsSince(began) << " s\n";
}

// A kill -9 of the runner ends its qemu (and the secrets share's daemon)
// too: nothing of the VM is left running.
TEST_F(QEMUGuestEndToEnd, AKilledRunnerLeavesNoQemuBehind) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto began = Clock::now();
    ASSERT_EQ(stateAfter(CorvaneRequest::make<K::start>({"realguest", true, false})), "running");
    const auto runner = RunnerRegistry::bundleLockHolder(bundle_);
    ASSERT_TRUE(runner);
    std::vector<pid_t> qemus, daemons;
    for (pid_t child : childrenOf(*runner)) {
        if (isQemu(child)) qemus.push_back(child);
        if (programOf(child) == "virtiofsd") daemons.push_back(child);
    }
    ASSERT_EQ(qemus.size(), 1u);
    // The share's daemon, where the runner may start one (as root).
    if (::geteuid() == 0) {
        EXPECT_EQ(daemons.size(), 1u) << "the secrets share's virtiofsd";
    }
    ASSERT_EQ(::kill(*runner, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return ended(qemus.front()); }, 30s)) << "qemu outlived its runner";
    for (pid_t daemon : daemons)
        EXPECT_TRUE(waitUntil([&] { return ended(daemon); }, 30s)) << "virtiofsd outlived its runner";
    // Orphans come to this test program where it reaps for its children.
    for (pid_t pid : qemus) ::waitpid(pid, nullptr, WNOHANG);
    for (pid_t pid : daemons) ::waitpid(pid, nullptr, WNOHANG);
    // The service notices its runner went and the VM reads stopped.
    EXPECT_TRUE(shownStateBecomes("stopped"));
    std::cout << "the whole test took " << secondsSince(began) << " s\n";
}

// Where networks carry no packets (this test's system root in the machine's
// own network namespace), the VM's NAT adapter is qemu's user networking,
// and that is said: in the start's reply, in the library's record of the
// running VM (which the VM page shows) and once in the runner's log.
TEST_F(QEMUGuestEndToEnd, WithoutAFabricTheStartReplyTheLibraryAndTheLogSayTheVMHasOnlyTunnels) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const Json started = send(CorvaneRequest::make<K::start>({"realguest", true, false}));
    ASSERT_EQ(started.value("state", std::string()), "running") << started.dump();
    const std::string prefix = "This VM has no network beyond Corvane's tunnels: ";
    const std::string note = started.contains("runner") ? started["runner"].value("networkNote", std::string()) : "";
    EXPECT_EQ(note.rfind(prefix, 0), 0u) << started.dump();
    EXPECT_GT(note.size(), prefix.size() + 10) << "the note says why: " << note;
    const Json listed = send(CorvaneRequest::make<K::list>({}));
    std::string inList;
    for (const auto& vm : listed.value("vms", Json::array()))
        if (vm.value("name", std::string()) == "realguest" && vm.contains("runner"))
            inList = vm["runner"].value("networkNote", std::string());
    EXPECT_EQ(inList, note) << listed.dump();
    const std::string log = platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-runner.log")).value_or("");
    std::size_t count = 0;
    for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
}

// Through the running guest: a line typed on the VM's console runs in the
// guest's shell; a file sent with transferFiles lands in the guest byte for
// byte and, fetched back from the guest (through a listener of its own, and
// as the agent hands back a file the guest offers), compares equal; the
// offer is reported to the service; a connection
// through the runner's tunnel socket reaches a TCP port the guest opens; the
// clipboard goes into the guest and back out through the agent; the balloon
// target set through the service shrinks the guest's memory and reads back.
TEST_F(QEMUGuestEndToEnd, TheRealGuestTakesConsoleLinesFilesTunnelsClipboardAndABalloonTarget) {
    config_.memoryBallooning = true;
    // A Linux guest's balloon never goes below 1 GiB; and the guest's /tmp is
    // a memory file system of half its memory, of which the agent keeps
    // 256 MiB free.
    config_.memoryMB = 2048;
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_EQ(stateAfter(CorvaneRequest::make<K::start>({"realguest", true, false})), "running");
    ASSERT_NE(guestInfo().find(release_), std::string::npos) << logs();

    Console console(connectTo(runnerSocket(".tty")));
    ASSERT_TRUE(console.connected()) << "the runner's console socket " << runnerSocket(".tty");
    // The sums are worked out by the guest's shell, so the echo of the line
    // typed never matches.
    console.type("echo typed-$((40+2)) $(uname -r)\n");
    EXPECT_TRUE(console.waitFor("typed-42 " + release_)) << console.seen();

    // A file in: the guest's own digest of what arrived is the host's.
    const std::string payload = randomBytes(300 * 1024 + 7);
    const fs::path sent = home_.home() / "payload.bin";
    platform::writeFileAtomically(sent, payload);
    (void)send(CorvaneRequest::make<K::transferFiles>({"realguest", {sent.string()}, std::nullopt}));
    console.type("until [ \"$(stat -c %s /tmp/payload.bin 2>/dev/null)\" = " + std::to_string(payload.size()) +
                 " ]; do sleep 0.2; done; echo arrived-$((2+3)) $(sha256sum < /tmp/payload.bin)\n");
    const std::string digest = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, payload));
    ASSERT_TRUE(console.waitFor("arrived-5 " + digest)) << "the guest's digest of what arrived\n"
                                                        << console.seen() << "\n" << logs();
    // And back out: a listener in the guest hands the file to the host
    // through the tunnel.
    console.type("nc -l -p 7003 < /tmp/payload.bin &\n");
    {
        const auto stream = tunnelTo(7003);
        ASSERT_TRUE(stream);
        const std::string back = receive(stream.get(), payload.size() + 1, 30s);
        EXPECT_EQ(back.size(), payload.size());
        EXPECT_TRUE(back == payload) << "the file fetched back differs from the one sent";
    }

    // A TCP connection from the host to a port the guest opens; what the
    // host sends shows on the guest's console.
    console.type("nc -l -p 7002 &\n");
    {
        const auto stream = tunnelTo(7002);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(sendAll(stream.get(), "through-the-tunnel\n"));
        EXPECT_TRUE(console.waitFor("through-the-tunnel")) << console.seen();
    }

    // The guest offers the file it got back to the Mac: the offer waits for
    // the user in the VM's window, and with that window hidden the runner
    // tells the service, whose activity history says so. What the agent
    // hands back for the offer (as it does to the runner once the user
    // saves it) is the file sent, byte for byte.
    console.type("corvane-agent send /tmp/payload.bin && echo queued-$((6+6))\n");
    EXPECT_TRUE(console.waitFor("queued-12")) << console.seen();
    std::string history;
    EXPECT_TRUE(retryUntil(
        [&] {
            history = driver_.send(CorvaneRequest::make<K::activityHistory>({}), 30).standardOutput;
            return history.find("wants to send a file to this Mac") != std::string::npos;
        },
        30s))
        << history << "\n" << logs();
    const std::string handed = agentRequest("GET /api/v1/files?path=/tmp/payload.bin HTTP/1.1\r\n" + authorized());
    const std::size_t bodyAt = handed.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << handed.substr(0, 512);
    EXPECT_EQ(handed.substr(0, 12), "HTTP/1.1 200") << handed.substr(0, bodyAt);
    EXPECT_NE(handed.substr(0, bodyAt).find("sha256:" + digest), std::string::npos) << handed.substr(0, bodyAt);
    EXPECT_EQ(handed.size() - bodyAt - 4, payload.size());
    EXPECT_TRUE(handed.compare(bodyAt + 4, std::string::npos, payload) == 0) << "the file handed back differs from the one sent";

    // The clipboard, through the agent's endpoint the runner's clipboard
    // sharing uses: text set from the host is the guest's clipboard, and text
    // copied in the guest is what the host reads back.
    const std::string set = agentRequest("POST /api/v1/clipboard HTTP/1.1\r\n" + authorized() +
                                             "Content-Type: public.utf8-plain-text\r\n",
                                         "copied on the host");
    EXPECT_EQ(set.substr(0, 12), "HTTP/1.1 200") << set;
    console.type("until [ \"$(wl-paste 2>/dev/null)\" = 'copied on the host' ]; do sleep 0.2; done; echo pasted-$((5+5))\n");
    EXPECT_TRUE(console.waitFor("pasted-10")) << console.seen();
    console.type("printf 'copied in the guest' | wl-copy; echo copied-$((5+6))\n");
    ASSERT_TRUE(console.waitFor("copied-11")) << console.seen();
    const std::string got = agentRequest("GET /api/v1/clipboard HTTP/1.1\r\n" + authorized());
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "copied in the guest") << got;

    // The balloon: the service's target reaches the guest's driver, which
    // gives the memory back (its total shrinks), and reads back.
    (void)send(CorvaneRequest::make<K::setMemoryBalloonTarget>({"realguest", 1024}));
    console.type("until [ $(sed -n 's/^MemTotal: *\\([0-9]*\\) kB/\\1/p' /proc/meminfo) -lt 1100000 ]; do sleep 0.2; done;"
                 " echo ballooned-$((3+4))\n");
    EXPECT_TRUE(console.waitFor("ballooned-7")) << console.seen();
    const Json status = send(CorvaneRequest::make<K::memoryBalloonStatus>({"realguest"}));
    EXPECT_EQ(status["runnerResponse"]["result"]["balloon"]["targetMemoryMB"], 1024) << status.dump();
}

}  // namespace
}  // namespace corvane::service
