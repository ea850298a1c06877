// The vmnet stand-in's side of the network fabric: asks the fabric's daemon
// for a network's bridge and for its VM ports' taps, starting the daemon on
// demand through the launch-daemon facility.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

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
    if (::access("/usr/sbin/nft", X_OK) != 0) return {false, "nftables isn't installed, so networks carry no packets."};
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

UniqueFd tryConnect(int* error)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return {};
    }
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

// Connects to the daemon, starting it when nobody listens and this process
// may (root). Waits for its socket at most `limit`.
UniqueFd connectDaemon(std::string* why, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    int error = 0;
    if (auto fd = tryConnect(&error)) return fd;
    if (::geteuid() != 0) {
        *why = "The network fabric's daemon doesn't answer and only root can start it.";
        return {};
    }
    try {
        registerDaemon();
        launchd::startDaemon(fabric::kDaemonLabel);
    } catch (const std::exception& failure) {
        *why = std::string("The network fabric's daemon couldn't be started: ") + failure.what();
        return {};
    }
    // Its socket appears in its folder, renamed into place once it listens.
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes) ::inotify_add_watch(changes.get(), fabric::daemonFolder().c_str(), IN_MOVED_TO | IN_CREATE);
    const auto until = std::chrono::steady_clock::now() + limit;
    int pause = 10;
    for (;;) {
        if (auto fd = tryConnect(&error)) return fd;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{changes.get(), POLLIN, 0};
        ::poll(&ready, changes ? 1 : 0, std::min<int>(pause, static_cast<int>(left.count())));
        if (ready.revents & POLLIN) {
            char buffer[4096];
            while (::read(changes.get(), buffer, sizeof buffer) > 0) {
            }
        }
        pause = std::min(pause * 2, 500);
    }
    *why = "The network fabric's daemon didn't start in time.";
    return {};
}

struct Answer {
    std::optional<fabric::Reply> reply;
    UniqueFd passed;
};

// Sends one request and reads its reply line (and a descriptor beside it).
Answer ask(int fd, const fabric::Request& request)
{
    Answer answer;
    const std::string line = fabric::encodeRequest(request);
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return answer;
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

// One request on a connection of its own; a daemon that ended between the
// connection and the reply (its idle end) is asked once more.
Answer request(const fabric::Request& request, UniqueFd* connection, std::string* why)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd = connectDaemon(why);
        if (!fd) return {};
        Answer answer = ask(fd.get(), request);
        if (!answer.reply) {
            *why = "The network fabric's daemon ended without an answer.";
            continue;
        }
        if (!answer.reply->ok) {
            *why = answer.reply->error.value_or("The network fabric's daemon refused the request.");
            return answer;
        }
        if (connection) *connection = std::move(fd);
        return answer;
    }
    return {};
}

class DaemonTap final : public PortTap {
public:
    DaemonTap(UniqueFd tap, UniqueFd connection, std::string name, std::string bridge)
        : tap_(std::move(tap)), connection_(std::move(connection)), name_(std::move(name)), bridge_(std::move(bridge)) {}
    int fd() const override { return tap_.get(); }
    const std::string& name() const override { return name_; }
    const std::string& bridge() const override { return bridge_; }

private:
    UniqueFd tap_;
    UniqueFd connection_;  // its end frees the port
    std::string name_, bridge_;
};

}  // namespace

bool fabricAvailable() { return availability().available; }

const std::string& fabricUnavailableReason() { return availability().reason; }

namespace fabric {

std::optional<std::string> ensureNetwork(const std::string& id, const std::string& generation)
{
    if (!fabricAvailable()) return fabricUnavailableReason();
    std::string why;
    Answer answer = request({"network", id, generation, std::nullopt}, nullptr, &why);
    if (answer.reply && answer.reply->ok) return std::nullopt;
    platform::systemLog(kSubsystem, "fabric", platform::LogLevel::error,
                        "Network " + id + " carries no packets: " + why);
    return why;
}

std::optional<Reply> daemonStatus(std::string* why)
{
    Answer answer = request({"status", std::nullopt, std::nullopt, std::nullopt}, nullptr, why);
    if (answer.reply && answer.reply->ok) return answer.reply;
    return std::nullopt;
}

}  // namespace fabric

PortTapOpening Network::openPortTap(const std::string& mac)
{
    if (!fabricAvailable()) return {nullptr, fabricUnavailableReason()};
    std::string why;
    UniqueFd connection;
    Answer answer = request({"port", id(), generation(), mac}, &connection, &why);
    if (!answer.reply || !answer.reply->ok) return {nullptr, why};
    if (!answer.passed || !answer.reply->tap || !answer.reply->bridge)
        return {nullptr, "The network fabric's daemon answered without a tap."};
    return {std::make_shared<DaemonTap>(std::move(answer.passed), std::move(connection), *answer.reply->tap, *answer.reply->bridge), {}};
}

}  // namespace corvane::vmnet
