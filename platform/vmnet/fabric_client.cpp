// The vmnet stand-in's side of the network fabric: asks the fabric's daemon
// for a network's bridge and for its VM ports' taps, starting the daemon on
// demand through the launch-daemon facility.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/launchd.h"
#include "platform/vmnet/fabric_client.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnet {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kSubsystem = "com.halvorn.corvane.vmnet";

struct Availability {
    bool available = false;
    std::string reason;
};

Availability decide()
{
    if (auto refusal = fabric::kernelNetworkingRefusal()) return {false, *refusal};
    if (::access("/dev/net/tun", F_OK) != 0) return {false, "There is no /dev/net/tun here, so networks carry no packets."};
    // What the daemon needs too: without it the daemon would refuse to start
    // and a client would wait for it in vain.
    if (::access("/usr/sbin/nft", X_OK) != 0) return {false, "nftables isn't installed, so networks carry no packets."};
    if (::access("/usr/sbin/ip", X_OK) != 0) return {false, "iproute2 isn't installed, so networks carry no packets."};
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return {false, "dnsmasq isn't installed, so networks carry no packets."};
    if (::geteuid() != 0 && ::access(fabric::socketPath().c_str(), F_OK) != 0)
        return {false, "The network fabric's daemon isn't running and only root can start it, so networks carry no packets."};
    return {true, {}};
}

const Availability& availability()
{
    static const Availability decided = [] {
        Availability a = decide();
        // Said once per process, where the choice is made.
        platform::systemLog(kSubsystem, "fabric", a.available ? platform::LogLevel::info : platform::LogLevel::notice,
                            a.available ? "Networks carry packets through the network fabric's daemon."
                                        : a.reason + " Guests use user networking instead.");
        return a;
    }();
    return decided;
}

// How long one connection waits for the daemon to take it (a full queue of
// waiting connections) and for its reply; the request is then asked again
// on a new connection while its time lasts.
constexpr std::chrono::seconds kConnectWait{2};
constexpr std::chrono::seconds kReplyWait{8};
// How long a request keeps asking a daemon that drops or queues it: within
// the start of a VM (its runner has 20 s to report it running, and its
// network host asks the daemon too before the runner asks for the port).
constexpr std::chrono::seconds kRequestTime{8};

void setTimeout(int fd, int option, std::chrono::seconds limit)
{
    timeval value{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

UniqueFd tryConnect(int* error)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return {};
    }
    // A daemon whose queue is full keeps a blocking connect waiting: it
    // gives up after a while (EAGAIN) instead, and the caller asks again.
    setTimeout(fd.get(), SO_SNDTIMEO, kConnectWait);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = fabric::socketPath().string();
    if (path.size() >= sizeof address.sun_path) {
        *error = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = errno;
        return {};
    }
    setTimeout(fd.get(), SO_SNDTIMEO, kReplyWait);
    setTimeout(fd.get(), SO_RCVTIMEO, kReplyWait);
    return fd;
}

// The daemon is the system's own: registered and approved as the system's
// daemons are, by whoever (root) first needs it.
void registerDaemon()
{
    const fs::path plist = launchd::launchDaemonsDirectory() / (std::string(fabric::kDaemonLabel) + ".plist");
    const fs::path program = platform::toolPath(fabric::kDaemonTool);
    bool current = false;
    std::error_code error;
    if (fs::exists(plist, error)) {
        try {
            auto job = launchd::JobDescription::read(plist);
            current = !job.programArguments.empty() && job.programArguments.front() == program.string();
        } catch (const platform::Error&) {
        }
    }
    fs::create_directories(fabric::daemonFolder());
    if (!current) {
        launchd::JobDescription job;
        job.label = std::string(fabric::kDaemonLabel);
        job.programArguments = {program.string()};
        job.standardErrorPath = (fabric::daemonFolder() / "vmnetd.log").string();
        job.standardOutPath = job.standardErrorPath;
        fs::create_directories(launchd::launchDaemonsDirectory());
        job.write(plist);
    }
    const fs::path approval = launchd::daemonApprovalPath(fabric::kDaemonLabel);
    fs::create_directories(approval.parent_path());
    if (!fs::exists(approval, error)) platform::writeFileAtomically(approval, "", 0644);
}

// The pid of the daemon that serves or is starting: the holder of its lock
// (one daemon at a time holds it), else the live process its pid file names.
std::optional<pid_t> runningDaemon()
{
    struct stat lock{};
    if (::stat((fabric::daemonFolder() / "vmnetd.lock").c_str(), &lock) == 0) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
        const std::string locks = platform::tryReadFile("/proc/locks", 1 << 20).value_or("");
        std::istringstream lines(locks);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string number, kind, advisory, access, pid, device;
            if (!(fields >> number >> kind >> advisory >> access >> pid >> device) || kind != "FLOCK") continue;
            const auto colon = device.rfind(':');
            if (colon == std::string::npos || device.substr(colon + 1) != std::to_string(lock.st_ino)) continue;
            try {
                return static_cast<pid_t>(std::stol(pid));
            } catch (const std::exception&) {
            }
        }
    }
    auto text = platform::tryReadFile(fabric::daemonFolder() / "vmnetd.pid", 64);
    if (!text) return std::nullopt;
    try {
        const pid_t pid = static_cast<pid_t>(std::stol(*text));
        const std::string commandLine = platform::tryReadFile("/proc/" + std::to_string(pid) + "/cmdline", 4096).value_or("");
        if (pid > 1 && ::kill(pid, 0) == 0 && commandLine.find("vmnetd") != std::string::npos) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A descriptor that becomes readable when the process ends; none when it
// has ended already.
UniqueFd watchProcess(pid_t pid)
{
    if (pid <= 0) return {};
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

fs::path daemonLog() { return fabric::daemonFolder() / "vmnetd.log"; }

// Why a daemon that ended at its start refused: the last "vmnetd: ..." line
// it wrote to its log after `from`.
std::string startFailure(std::uintmax_t from)
{
    const std::string log = platform::tryReadFile(daemonLog(), 1 << 20).value_or("");
    std::string reason;
    std::istringstream lines(from < log.size() ? log.substr(from) : std::string());
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("vmnetd: ", 0) == 0) reason = line.substr(8);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    if (reason.empty())
        return "The network fabric's daemon ended as it started: see " + daemonLog().string() + ", then try again.";
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "The network fabric's daemon ended as it started (" + reason + "): fix that, then try again.";
}

// Connects to the daemon, starting it when nobody listens and this process
// may (root). Waits for its socket while the daemon it started (or another
// that serves instead) lives, at most `limit` as a last guard: a daemon that
// ends before it listens is reported at once, with the reason it gave.
UniqueFd connectDaemon(std::string* why, bool* busy, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    int error = 0;
    if (auto fd = tryConnect(&error)) return fd;
    // A daemon that lives but doesn't take the connection is busy, not gone:
    // the caller asks again rather than start another.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        if (auto pid = runningDaemon()) {
            *busy = true;
            *why = "The network fabric's daemon (pid " + std::to_string(*pid) +
                   ") didn't take the connection within " + std::to_string(kConnectWait.count()) + " s.";
            return {};
        }
    }
    if (::geteuid() != 0) {
        *why = "The network fabric's daemon doesn't answer and only root can start it.";
        return {};
    }
    std::error_code sizeError;
    std::uintmax_t logStart = fs::file_size(daemonLog(), sizeError);
    if (sizeError) logStart = 0;
    pid_t started = -1;
    try {
        registerDaemon();
        started = launchd::startDaemon(fabric::kDaemonLabel);
    } catch (const std::exception& failure) {
        *why = std::string("The network fabric's daemon couldn't be started: ") + failure.what();
        return {};
    }
    // Its socket appears in its folder, renamed into place once it listens.
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes) ::inotify_add_watch(changes.get(), fabric::daemonFolder().c_str(), IN_MOVED_TO | IN_CREATE);
    pid_t watched = started;
    UniqueFd daemon = watchProcess(watched);
    bool ended = !daemon;
    const auto until = std::chrono::steady_clock::now() + limit;
    int pause = 10;
    for (;;) {
        if (auto fd = tryConnect(&error)) return fd;
        if (ended) {
            // Ours found another daemon serving (or starting) and left it
            // to that one: wait for that one instead.
            auto other = runningDaemon();
            if (!other || *other == watched) {
                *why = startFailure(logStart);
                platform::systemLog(kSubsystem, "fabric", platform::LogLevel::error, *why);
                return {};
            }
            watched = *other;
            daemon = watchProcess(watched);
            ended = !daemon;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready[2] = {{changes.get(), POLLIN, 0}, {daemon.get(), POLLIN, 0}};
        // The folder's changes wake us; the short pauses only cover a
        // folder that can't be watched.
        ::poll(ready, 2, changes ? static_cast<int>(left.count()) : std::min<int>(pause, static_cast<int>(left.count())));
        if (ready[0].revents & POLLIN) {
            char buffer[4096];
            while (::read(changes.get(), buffer, sizeof buffer) > 0) {
            }
        }
        if (ready[1].revents & POLLIN) ended = true;
        pause = std::min(pause * 2, 500);
    }
    *why = "The network fabric's daemon didn't start in time: see " + daemonLog().string() + ", then try again.";
    return {};
}

struct Answer {
    std::optional<fabric::Reply> reply;
    UniqueFd passed;
    // Without a reply: whether the wait for it ran out (the daemon kept the
    // connection without answering) rather than the connection closing.
    bool timedOut = false;
};

// Sends one request and reads its reply line (and a descriptor beside it).
Answer ask(int fd, const fabric::Request& request)
{
    Answer answer;
    const std::string line = fabric::encodeRequest(request);
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        answer.timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        return answer;
    }
    std::string received;
    for (;;) {
        char buffer[4096];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) answer.timedOut = true;
        if (n <= 0) return answer;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                if (!answer.passed) answer.passed.reset(passed);
                else ::close(passed);
            }
        }
        received.append(buffer, static_cast<std::size_t>(n));
        if (auto end = received.find('\n'); end != std::string::npos) {
            answer.reply = fabric::decodeReply(std::string_view(received).substr(0, end));
            return answer;
        }
        if (received.size() > fabric::kMaxReplyBytes) return answer;
    }
}

// One request on a connection of its own. A daemon that ended between the
// connection and the reply (its idle end) is asked again, as is one that is
// there but didn't take the connection, closed it unanswered or kept it
// without answering (other callers keep it busy), until the request's time
// is over; then `why` says which of those it was.
Answer request(const fabric::Request& request, UniqueFd* connection, std::string* why)
{
    const auto until = std::chrono::steady_clock::now() + kRequestTime;
    auto pause = std::chrono::milliseconds(50);
    int ends = 0;
    for (int attempt = 1;; ++attempt) {
        bool busy = false;
        UniqueFd fd = connectDaemon(why, &busy);
        if (fd) {
            Answer answer = ask(fd.get(), request);
            if (answer.reply) {
                if (!answer.reply->ok) {
                    *why = answer.reply->error.value_or("The network fabric's daemon refused the request.");
                    return answer;
                }
                if (connection) *connection = std::move(fd);
                return answer;
            }
            if (auto pid = runningDaemon()) {
                busy = true;
                *why = answer.timedOut ? "The network fabric's daemon (pid " + std::to_string(*pid) + ") kept the request " +
                                             std::to_string(kReplyWait.count()) + " s without answering."
                                       : "The network fabric's daemon (pid " + std::to_string(*pid) +
                                             ") closed the connection without answering.";
            } else {
                *why = "The network fabric's daemon ended without an answer.";
                // Its idle end, once; a daemon that keeps ending is said so.
                if (++ends >= 2) return {};
            }
        } else if (!busy) {
            return {};
        }
        if (std::chrono::steady_clock::now() + pause >= until) {
            if (busy) {
                *why += (attempt == 1 ? std::string(" Asked once") : " Asked " + std::to_string(attempt) + " times") +
                        " over " + std::to_string(kRequestTime.count()) + " s: other callers may be keeping it busy.";
                platform::systemLog(kSubsystem, "fabric", platform::LogLevel::error, *why);
            }
            return {};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

class DaemonTap;

// Watches the connections that hold this process's ports. One that the
// daemon ends (it died: its successor took the taps over, unheld) is made
// again: the daemon is asked (and so started again) to hold the port on a
// new connection, so the tap still goes with its holder. One thread per
// process, asleep in poll until a connection or the set changes.
class PortWatcher {
public:
    static PortWatcher& shared()
    {
        static PortWatcher* instance = new PortWatcher();  // lives as long as the process
        return *instance;
    }

    void add(DaemonTap* tap)
    {
        std::lock_guard lock(mutex_);
        taps_.push_back(tap);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake();
    }

    // Returns once the watcher no longer polls the tap's connection.
    void remove(DaemonTap* tap)
    {
        std::unique_lock lock(mutex_);
        std::erase(taps_, tap);
        if (!polling_) return;
        const auto round = round_;
        wake();
        roundDone_.wait(lock, [&] { return round_ != round || !polling_; });
    }

private:
    PortWatcher() : wakeRead_(-1), wakeWrite_(-1)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_.reset(fds[0]);
            wakeWrite_.reset(fds[1]);
        }
    }

    void wake()
    {
        const char byte = 1;
        (void)!::write(wakeWrite_.get(), &byte, 1);
    }

    void run();

    std::mutex mutex_;
    std::condition_variable roundDone_;
    std::vector<DaemonTap*> taps_;
    std::uint64_t round_ = 0;
    bool polling_ = false;
    UniqueFd wakeRead_, wakeWrite_;
    std::thread thread_;
};

class DaemonTap final : public PortTap {
public:
    // A network's port (`network` and `generation`), or a bridged one
    // (`interface`).
    DaemonTap(UniqueFd tap, UniqueFd connection, std::string network, std::string generation, std::string interface,
              std::string name, std::string bridge)
        : tap_(std::move(tap)), connection_(std::move(connection)), network_(std::move(network)),
          generation_(std::move(generation)), interface_(std::move(interface)), name_(std::move(name)),
          bridge_(std::move(bridge))
    {
    }
    ~DaemonTap() override { PortWatcher::shared().remove(this); }
    int fd() const override { return tap_.get(); }
    const std::string& name() const override { return name_; }
    const std::string& bridge() const override { return bridge_; }

    int connection() const { return connection_.get(); }
    // The daemon ended the connection: hold the port on a new one.
    void holdAgain()
    {
        connection_.reset();
        fabric::Request adopt;
        adopt.request = "adopt";
        adopt.tap = name_;
        if (!interface_.empty()) {
            adopt.interface = interface_;
        } else {
            // A port whose network went is gone for good.
            auto planned = fabric::plannedNetwork(network_);
            if (!planned || planned->plan.generation != generation_) return;
            adopt.network = network_;
            adopt.generation = generation_;
        }
        std::string why;
        UniqueFd fresh;
        Answer answer = request(adopt, &fresh, &why);
        if (answer.reply && answer.reply->ok && fresh) {
            connection_ = std::move(fresh);
            return;
        }
        platform::systemLog(kSubsystem, "fabric", platform::LogLevel::warning,
                            "The port " + name_ + " is no longer held by the network fabric's daemon: " + why);
    }

private:
    UniqueFd tap_;
    UniqueFd connection_;  // its end frees the port
    std::string network_, generation_, interface_, name_, bridge_;
};

void PortWatcher::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        std::vector<pollfd> fds = {{wakeRead_.get(), POLLIN, 0}};
        std::vector<DaemonTap*> watched;
        for (auto* tap : taps_) {
            if (tap->connection() < 0) continue;
            fds.push_back({tap->connection(), POLLIN, 0});
            watched.push_back(tap);
        }
        polling_ = true;
        lock.unlock();
        const int ready = ::poll(fds.data(), fds.size(), -1);
        lock.lock();
        polling_ = false;
        ++round_;
        roundDone_.notify_all();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char buffer[64];
            while (::read(wakeRead_.get(), buffer, sizeof buffer) > 0) {
            }
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (!fds[i + 1].revents) continue;
            // Still ours to look at (not removed meanwhile)?
            if (std::find(taps_.begin(), taps_.end(), watched[i]) == taps_.end()) continue;
            char byte;
            const ssize_t n = ::recv(watched[i]->connection(), &byte, 1, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            watched[i]->holdAgain();
        }
    }
}

}  // namespace

bool fabricAvailable() { return availability().available; }

const std::string& fabricUnavailableReason() { return availability().reason; }

namespace fabric {

std::optional<std::string> ensureNetwork(const std::string& id, const std::string& generation)
{
    if (!fabricAvailable()) return fabricUnavailableReason();
    std::string why;
    Answer answer = request({"network", id, generation, std::nullopt, std::nullopt}, nullptr, &why);
    if (answer.reply && answer.reply->ok) return std::nullopt;
    platform::systemLog(kSubsystem, "fabric", platform::LogLevel::error,
                        "Network " + id + " carries no packets: " + why);
    return why;
}

std::optional<Reply> daemonStatus(std::string* why)
{
    Answer answer = request({"status", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, nullptr, why);
    if (answer.reply && answer.reply->ok) return answer.reply;
    return std::nullopt;
}

}  // namespace fabric

PortTapOpening Network::openPortTap(const std::string& mac)
{
    if (!fabricAvailable()) return {nullptr, fabricUnavailableReason()};
    std::string why;
    UniqueFd connection;
    Answer answer = request({"port", id(), generation(), mac, std::nullopt}, &connection, &why);
    if (!answer.reply || !answer.reply->ok) return {nullptr, why};
    if (!answer.passed || !answer.reply->tap || !answer.reply->bridge)
        return {nullptr, "The network fabric's daemon answered without a tap."};
    auto tap = std::make_shared<DaemonTap>(std::move(answer.passed), std::move(connection), id(), generation(), std::string(),
                                           *answer.reply->tap, *answer.reply->bridge);
    PortWatcher::shared().add(tap.get());
    return {tap, {}};
}

PortTapOpening openBridgedPortTap(const std::string& interface, const std::string& mac)
{
    if (!fabricAvailable()) return {nullptr, fabricUnavailableReason()};
    std::string why;
    UniqueFd connection;
    fabric::Request asked;
    asked.request = "bridged";
    asked.mac = mac;
    asked.interface = interface;
    Answer answer = request(asked, &connection, &why);
    if (!answer.reply || !answer.reply->ok) return {nullptr, why};
    if (!answer.passed || !answer.reply->tap || !answer.reply->bridge)
        return {nullptr, "The network fabric's daemon answered without a tap."};
    auto tap = std::make_shared<DaemonTap>(std::move(answer.passed), std::move(connection), std::string(), std::string(),
                                           interface, *answer.reply->tap, *answer.reply->bridge);
    PortWatcher::shared().add(tap.get());
    return {tap, {}};
}

}  // namespace corvane::vmnet
