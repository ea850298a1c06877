#include "platform/tools/vmnetd/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/socket_activation.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/netconfig/netconfig.h"
#include "platform/tools/vmnetd/bridging_leave.h"
#include "platform/tools/vmnetd/kernel_fabric.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnetd {

// What the daemon served, kept so that the next one takes it over.
struct StateEntry {
    std::string network;
    std::string generation;
    int number = 0;
    // Its fabric went with its last live holder; the record stands, and
    // the number is kept for it.
    std::optional<bool> dormant;
    CORVANE_RECORD(StateEntry)
};
// A bridged port's tap and the user whose VM it is: only that user (or
// root) may hold it again after a restart.
struct UplinkTap {
    std::string tap;
    int uid = 0;
    CORVANE_RECORD(UplinkTap)
};
// A host interface bridged ports were on: its bridge, kept by the next
// daemon while a port's tap is still on it.
struct UplinkEntry {
    std::string interface;
    std::string bridge;
    int number = 0;
    bool madeBridge = false;
    bool madeVLAN = false;
    std::vector<UplinkTap> taps;
    CORVANE_RECORD(UplinkEntry)
};
struct DaemonState {
    std::vector<StateEntry> networks;
    std::optional<std::vector<UplinkEntry>> uplinks;
    CORVANE_RECORD(DaemonState)
};

CORVANE_DEFINE_RECORD(StateEntry,
    field("network", &StateEntry::network),
    field("generation", &StateEntry::generation),
    field("number", &StateEntry::number),
    field("dormant", &StateEntry::dormant))

CORVANE_DEFINE_RECORD(UplinkTap,
    field("tap", &UplinkTap::tap),
    field("uid", &UplinkTap::uid))

CORVANE_DEFINE_RECORD(UplinkEntry,
    field("interface", &UplinkEntry::interface),
    field("bridge", &UplinkEntry::bridge),
    field("number", &UplinkEntry::number),
    field("madeBridge", &UplinkEntry::madeBridge),
    field("madeVLAN", &UplinkEntry::madeVLAN),
    field("taps", &UplinkEntry::taps))

CORVANE_DEFINE_RECORD(DaemonState,
    field("networks", &DaemonState::networks),
    field("uplinks", &DaemonState::uplinks))

namespace {

namespace fs = std::filesystem;
using namespace vmnet::fabric;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSubsystem = "com.halvorn.corvane.vmnetd";

void log(platform::LogLevel level, const std::string& message)
{
    platform::systemLog(kSubsystem, "fabric", level, message);
}

struct Served {
    NetworkPlan plan;
    uid_t owner = 0;  // of the record's file
    int number = 0;
    pid_t dhcp = -1;
    Clock::time_point dhcpStarted;
    std::map<int, std::string> ports;  // connection → tap
    std::set<std::string> adoptedTaps;  // found at start, held by nobody we know
    std::map<int, pid_t> holders;  // pidfd → a live holder of the record
};

// A holder's end is learnt from its pidfd; a record names this many at most
// that are watched.
constexpr std::size_t kMaxWatchedHolders = 256;

// A host interface VM ports are bridged to: the bridge their taps are on
// (ours holding the interface, or the interface itself when it is a bridge
// already), while a port is.
struct Uplink {
    std::string bridge;
    int number = 0;  // names the bridge (when ours) and the taps
    bool madeBridge = false;
    bool madeVLAN = false;  // the interface is a VLAN made for the ports
    std::map<int, std::string> ports;  // connection → tap
    std::set<std::string> adoptedTaps;  // found at start, held by nobody we know
    std::map<std::string, uid_t> owners;  // tap → the user whose port it is
};

struct Pending {
    std::string buffer;
    ucred peer{};
    Clock::time_point since;
};

// Requests wait for their line this long at most. Of users other than root
// at most kMaxPending wait at once, and of one user at most
// kMaxPendingPerUser, so that one user's silent connections never keep
// another's request out; root's own (the service's, a status) wait apart,
// kMaxPendingRoot at most, whatever the others do.
constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxPendingPerUser = 16;
constexpr std::size_t kMaxPendingRoot = 32;
// Ports of one network at most (each is a connection and a tap).
constexpr std::size_t kMaxPorts = 256;
// What one user other than root may hold at once, whatever their networks:
// ports (a tap and a connection each; a user running a few dozen VMs at once
// stays well within it) and watched holders of their networks (a pidfd
// each; the network host and the runners of each VM on a network). With
// the networks a user may have (kMaxNetworksPerUser) and their waiting
// requests, one user can't take the daemon's descriptors or the kernel's
// links from the others.
constexpr std::size_t kMaxPortsPerUser = 64;
constexpr std::size_t kMaxWatchedHoldersPerUser = 256;

class Daemon {
public:
    explicit Daemon(const DaemonOptions& options) : options_(options) {}

    int run()
    {
        if (auto refusal = kernelNetworkingRefusal()) return refuse(*refusal);
        if (auto missing = missingPrerequisite()) return refuse(*missing);
        // Every user's ports, holders and waiting requests are descriptors:
        // each user's are bounded, and the daemon may have as many as the
        // system lets it, so that the users together don't meet a small
        // default.
        if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1 << 16);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        fs::create_directories(daemonFolder());
        ::chmod(daemonFolder().c_str(), 0755);
        // Started by its socket (systemd), the socket is the init system's:
        // taken before anything else, so that no child inherits it.
        activated_ = platform::takeActivatedListeningSocket(socketPath());
        startedBySocket_ = activated_.has_value();
        lock_ = platform::LockFile::tryLock(daemonFolder() / "vmnetd.lock");
        if (!lock_) {
            // Another daemon serves. One started by its socket has a client
            // waiting on that socket, which nobody else accepts: it waits for
            // the other to end, then serves, rather than ending at once and
            // being started again and again while the client still waits.
            if (!startedBySocket_) return 0;
            log(platform::LogLevel::info, "Another daemon holds the fabric; waiting for it to end.");
            lock_ = std::make_unique<platform::LockFile>(daemonFolder() / "vmnetd.lock");
        }
        if (auto other = claimNamespace()) return refuse(*other);
        platform::writeFileAtomically(daemonFolder() / "vmnetd.pid", std::to_string(::getpid()) + "\n", 0644);
        fs::create_directories(vmnet::registryFolder());
        if (auto why = ownDHCPFolder()) return refuse(*why);
        // Before the take-over, which watches the holders of the networks it
        // keeps: a pidfd added to no epoll set would never tell their end.
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) return refuse("its event loop can't be made (epoll_create1 failed).");
        spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        takeOver();
        listen();
        if (claim_) add(claim_.get());
        watch();
        loop();
        std::error_code error;
        // The init system's socket stays where it is: it starts the next
        // daemon when the next client comes.
        if (!startedBySocket_) fs::remove(socketPath(), error);
        fs::remove(daemonFolder() / "vmnetd.pid", error);
        return 0;
    }

private:
    int refuse(const std::string& why)
    {
        std::cerr << "vmnetd: " << why << "\n";
        return 1;
    }

    // The DHCP servers' lease, pid and log files are in the registry's
    // "dhcp" folder, and the registry's folder is open to every user, who
    // could have made "dhcp" before any daemon did (/run starts empty): a
    // folder of theirs, or a link to one, would have root open, write and
    // append to files through links of theirs. Only a folder of root's that
    // no one else may write is used; anything else of that name is set
    // aside first (the folder's sticky bit keeps root's once made).
    std::optional<std::string> ownDHCPFolder()
    {
        const fs::path folder = dhcpFolder();
        for (int attempt = 0; attempt < 4; ++attempt) {
            struct stat info{};
            if (::lstat(folder.c_str(), &info) == 0) {
                if (S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0) return std::nullopt;
                const fs::path aside = folder.parent_path() / fmt::format(".dhcp-set-aside-{}-{}", info.st_uid, ::getpid());
                if (::rename(folder.c_str(), aside.c_str()) != 0)
                    return "The DHCP servers' folder " + folder.string() + " isn't root's and can't be set aside (" + std::strerror(errno) + ").";
                log(platform::LogLevel::warning, fmt::format("{} was uid {}'s, not root's alone: set aside as {}.", folder.string(),
                                                             info.st_uid, aside.filename().string()));
            }
            if (::mkdir(folder.c_str(), 0755) == 0) {
                ::chmod(folder.c_str(), 0755);
                return std::nullopt;
            }
            if (errno != EEXIST) return "The DHCP servers' folder " + folder.string() + " can't be made (" + std::strerror(errno) + ").";
        }
        return "The DHCP servers' folder " + folder.string() + " is taken by another user again and again.";
    }

    // ----- One daemon a namespace ---------------------------------------

    // The fabric of a network namespace is one daemon's, whichever system
    // root it serves: two would give out the same bridge numbers' subnets
    // and fight over the namespace's forwarding. The claim is an abstract
    // socket (one name a network namespace, gone with its process, even
    // after kill -9). A second daemon asks the holder its system root and
    // refuses with it; a holder that isn't root is a squatter whose claim
    // counts for nothing (logged), so no user can keep the fabric away.
    std::optional<std::string> claimNamespace()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        constexpr std::string_view kName = "corvane-vmnetd";
        std::memcpy(address.sun_path + 1, kName.data(), kName.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kName.size());
        claim_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::bind(claim_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(claim_.get(), 8) == 0)
            return std::nullopt;
        claim_.reset();
        if (errno != EADDRINUSE) return std::nullopt;
        UniqueFd asking(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval limit{2, 0};
        ::setsockopt(asking.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(asking.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(asking.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
        ucred holder{};
        socklen_t size = sizeof holder;
        if (::getsockopt(asking.get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0) return std::nullopt;
        if (holder.uid != 0) {
            log(platform::LogLevel::warning,
                fmt::format("uid {} (pid {}) holds the fabric's claim of this network namespace; it counts for nothing.", holder.uid, holder.pid));
            return std::nullopt;
        }
        char buffer[4096];
        std::string root;
        ssize_t n;
        while (root.find('\n') == std::string::npos && root.size() < sizeof buffer && (n = ::read(asking.get(), buffer, sizeof buffer)) > 0)
            root.append(buffer, static_cast<std::size_t>(n));
        root = root.substr(0, root.find('\n'));
        std::error_code error;
        if (!root.empty() && fs::equivalent(root, platform::systemRoot(), error)) return std::nullopt;  // ours, ending
        return "Another Corvane's network fabric daemon (pid " + std::to_string(holder.pid) + ", system root " +
               (root.empty() ? std::string("unknown") : root) +
               ") serves this network namespace, so this one can't: end that one, or give this one a network namespace of its own.";
    }

    // A second daemon (root) asks: it is told this one's system root.
    // Anyone else is closed unanswered.
    void answerClaim()
    {
        for (;;) {
            UniqueFd asking(::accept4(claim_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!asking) return;
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(asking.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) continue;
            const std::string line = platform::systemRoot().string() + "\n";
            (void)::send(asking.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    // ----- Start: take over or sweep ------------------------------------

    void takeOver()
    {
        DaemonState state;
        if (auto text = platform::tryReadFile(daemonFolder() / "state.json", 1 << 20)) {
            try {
                state = decodeJSON<DaemonState>(*text);
            } catch (const std::exception&) {
                log(platform::LogLevel::warning, "The state a daemon before left doesn't read; its fabric is swept.");
            }
        }
        const auto links = listLinks();
        for (const auto& entry : state.networks) {
            auto planned = plannedNetwork(entry.network);
            if (!planned || planned->plan.generation != entry.generation || entry.number < 100) continue;
            // A network whose holders all ended meanwhile keeps only its number.
            if (entry.dormant.value_or(false) || !anyOwnHolderAlive(*planned)) {
                dormant_[entry.network] = {entry.network, entry.generation, entry.number, true};
                continue;
            }
            Served served;
            served.plan = effectivePlan(*planned);
            served.owner = planned->owner;
            served.number = entry.number;
            for (const auto& link : links)
                if (link.master == bridgeName(entry.number) && link.name.rfind(kTapPrefix, 0) == 0) served.adoptedTaps.insert(link.name);
            try {
                build(served);
                auto& stored = served_.emplace(entry.network, std::move(served)).first->second;
                watchHolders(entry.network, stored, planned->holderPIDs);
                log(platform::LogLevel::info, fmt::format("Took over the fabric of network {} ({}).", entry.network, bridgeName(entry.number)));
            } catch (const std::exception& failure) {
                log(platform::LogLevel::error, fmt::format("The fabric of network {} couldn't be taken over: {}", entry.network, failure.what()));
                tearDown(served);
            }
        }
        for (const auto& entry : state.uplinks.value_or(std::vector<UplinkEntry>{})) {
            if (entry.number < 100 || !plausibleInterfaceName(entry.interface) || uplinks_.count(entry.interface)) continue;
            const auto bridge = std::find_if(links.begin(), links.end(), [&](const LinkInfo& l) { return l.name == entry.bridge; });
            const auto interface = std::find_if(links.begin(), links.end(), [&](const LinkInfo& l) { return l.name == entry.interface; });
            // Ours only as we left it: the bridge with our alias holding the
            // interface, or the administrator's bridge itself.
            const bool standing = bridge != links.end() && bridge->kind == "bridge" && interface != links.end() &&
                                  (entry.madeBridge ? bridge->alias == bridgedAlias(entry.interface) &&
                                                          interface->master == entry.bridge
                                                    : entry.bridge == entry.interface && bridge->alias.rfind(kAliasPrefix, 0) != 0);
            if (!standing) continue;
            Uplink uplink;
            uplink.bridge = entry.bridge;
            uplink.number = entry.number;
            uplink.madeBridge = entry.madeBridge;
            uplink.madeVLAN = entry.madeVLAN;
            const std::string prefix = std::string(kTapPrefix) + std::to_string(entry.number) + "p";
            for (const auto& link : links)
                if (link.master == entry.bridge && link.name.rfind(prefix, 0) == 0) uplink.adoptedTaps.insert(link.name);
            // A tap no entry names is root's to hold.
            for (const auto& tap : entry.taps)
                if (uplink.adoptedTaps.count(tap.tap)) uplink.owners[tap.tap] = static_cast<uid_t>(tap.uid);
            // A bridge whose ports all went with their holders goes too.
            if (uplink.adoptedTaps.empty()) continue;
            log(platform::LogLevel::info, fmt::format("Took over {} holding {} for bridged ports.", entry.bridge, entry.interface));
            uplinks_.emplace(entry.interface, std::move(uplink));
        }
        sweep();
        saveState();
        exportLeases();
    }

    bool dormantNumber(int number) const
    {
        return std::any_of(dormant_.begin(), dormant_.end(), [&](const auto& entry) { return entry.second.number == number; });
    }

    bool adoptedNumber(int number) const
    {
        for (const auto& [id, served] : served_)
            if (served.number == number) return true;
        for (const auto& [interface, uplink] : uplinks_)
            if (uplink.number == number) return true;
        return false;
    }

    // Whatever of the fabric's no network served now owns.
    void sweep()
    {
        std::set<std::string> keptBridges, keptVLANs;
        for (const auto& [id, served] : served_) keptBridges.insert(bridgeName(served.number));
        for (const auto& [interface, uplink] : uplinks_) {
            keptBridges.insert(uplink.bridge);
            if (uplink.madeVLAN) keptVLANs.insert(interface);
        }
        // Only what a daemon of this system root made: another Corvane's
        // fabric in the same namespace carries another tag.
        const std::string own = ownAliasPrefix();
        for (const auto& link : listLinks()) {
            // Links in the form of before tags are ours too: the daemon
            // holding this namespace is the only one that may have made
            // them, and nothing makes that form any more.
            const bool ours = link.alias.rfind(own, 0) == 0 || hasUntaggedAlias(link.name, link.alias, link.kind);
            const bool tap = link.name.rfind(kTapPrefix, 0) == 0;
            if (!ours) continue;
            if (keptBridges.count(link.name) || keptVLANs.count(link.name) || (tap && keptBridges.count(link.master))) continue;
            if (!tap && link.kind != "bridge" && link.kind != "vlan") continue;
            log(platform::LogLevel::info, "Removed " + link.name + ", left by a daemon before.");
            removeLink(link.name);
        }
        for (const auto& table : listTables()) {
            const auto space = table.find(' ');
            const std::string name = table.substr(space + 1);
            if (name.rfind(kTablePrefix, 0) != 0) continue;
            int number = 0;
            try {
                number = std::stoi(name.substr(kTablePrefix.size()));
            } catch (const std::exception&) {
            }
            if (adoptedNumber(number) || !(ownTable(table) || untaggedTable(table))) continue;
            try {
                loadRuleset(fmt::format("table {0}\ndelete table {0}\n", table));
                log(platform::LogLevel::info, "Removed the table " + table + ", left by a daemon before.");
            } catch (const std::exception&) {
            }
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dhcpFolder(), error)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".pid" || name.rfind("bridge", 0) != 0) continue;
            int number = 0;
            try {
                number = std::stoi(name.substr(6));
            } catch (const std::exception&) {
                continue;
            }
            if (adoptedNumber(number)) continue;
            stopDHCP(-1, number);
            removeFiles(number, dormantNumber(number));
        }
    }

    // ----- Networks -------------------------------------------------------

    void build(Served& served)
    {
        makeBridge(served.plan, served.number);
        if (served.plan.externalInterface && !served.plan.hostOnly)
            attachExternalInterface(*served.plan.externalInterface, bridgeName(served.number));
        loadRuleset(rulesetText(served.plan, served.number));
        enableForwarding(bridgeName(served.number));
        restartDHCP(served);
    }

    void restartDHCP(Served& served)
    {
        stopDHCP(served.dhcp, served.number);
        served.dhcp = -1;
        if (served.plan.dhcpDisabled) return;
        served.dhcp = startDHCP(served.plan, served.number);
        served.dhcpStarted = Clock::now();
    }

    // A dormant network's leases stay, so its guests get their addresses
    // again when it comes back.
    void removeFiles(int number, bool keepLeases = false)
    {
        const DHCPFiles files = dhcpFiles(number);
        std::error_code error;
        fs::remove(files.pid, error);
        if (!keepLeases) fs::remove(files.leases, error);
    }

    // ----- Holders ----------------------------------------------------------

    // Watches the record's live holders, each through a pidfd in the loop
    // (no polling): when the last has ended and no port is held, the
    // fabric goes. Holders no longer listed are let go.
    void watchHolders(const std::string& id, Served& served, const std::vector<int>& pids)
    {
        const std::set<pid_t> listed(pids.begin(), pids.end());
        std::set<pid_t> watched;
        for (auto it = served.holders.begin(); it != served.holders.end();) {
            if (listed.count(it->second)) {
                watched.insert(it->second);
                ++it;
                continue;
            }
            unwatch(it->first);
            it = served.holders.erase(it);
        }
        std::size_t ofOwner = 0;
        for (const auto& [other, otherServed] : served_)
            if (otherServed.owner == served.owner && &otherServed != &served) ofOwner += otherServed.holders.size();
        for (const pid_t pid : listed) {
            if (pid <= 0 || watched.count(pid) || served.holders.size() >= kMaxWatchedHolders) continue;
            // The rest are watched once some of these end (each end looks again).
            if (served.owner != 0 && ofOwner + served.holders.size() >= kMaxWatchedHoldersPerUser) break;
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
            if (fd < 0) continue;  // ended already
            // Its user is read once the pidfd holds the process, so that the
            // pid can't be another's by then.
            if (!holderOfOwner(id, pid, fd, served.owner)) {
                ::close(fd);
                continue;
            }
            served.holders.emplace(fd, pid);
            holderFDs_[fd] = id;
            add(fd);
        }
    }

    // Whether `pid` (held by `pidfd`) may hold a network `owner`'s record
    // lists it in: root's records take anyone's processes, a user's only
    // that user's own. A user writes their records as they like, and
    // another user's process named there would otherwise be watched and keep
    // the network's fabric for as long as it runs. The others are logged
    // (once each) and ignored.
    bool holderOfOwner(const std::string& id, pid_t pid, int pidfd, uid_t owner)
    {
        if (owner == 0) return true;
        const auto user = processUser(pid);
        pollfd ended{pidfd, POLLIN, 0};
        if (!user || ::poll(&ended, 1, 0) != 0) return false;  // ended meanwhile
        if (*user == owner) return true;
        if (ignoredHolders_.size() >= kMaxIgnoredHoldersLogged) ignoredHolders_.clear();
        if (ignoredHolders_.emplace(id, pid).second)
            log(platform::LogLevel::warning,
                fmt::format("Network {} (uid {}) lists pid {} of uid {} among its holders; only the owner's own processes "
                            "hold a user's network, so it is ignored.", id, owner, pid, *user));
        return false;
    }

    // The effective user of a process (the one it acts as, and writes its
    // records as), or none when it is gone.
    static std::optional<uid_t> processUser(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            unsigned long real = 0, effective = 0;
            if (ids >> real >> effective) return static_cast<uid_t>(effective);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Whether a listed holder of the record lives and may hold it.
    static bool anyOwnHolderAlive(const PlannedNetwork& planned)
    {
        return std::any_of(planned.holderPIDs.begin(), planned.holderPIDs.end(), [&](int pid) {
            if (pid <= 0) return false;
            if (planned.owner == 0) return ::kill(pid, 0) == 0 || errno == EPERM;
            const auto user = processUser(pid);
            return user && *user == planned.owner;
        });
    }

    void unwatch(int pidfd)
    {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pidfd, nullptr);
        ::close(pidfd);
        holderFDs_.erase(pidfd);
    }

    void holderEnded(int pidfd)
    {
        const std::string id = holderFDs_.at(pidfd);
        unwatch(pidfd);
        if (auto it = served_.find(id); it != served_.end()) {
            it->second.holders.erase(pidfd);
            releaseIfUnheld(id);
        }
    }

    // With no live holder and no port left, the network's fabric goes (as a
    // process's networks go with it); its record stands with its subnet,
    // and its number is kept for it, so a holder that comes back gets the
    // same bridge.
    void releaseIfUnheld(const std::string& id)
    {
        auto it = served_.find(id);
        if (it == served_.end()) return;
        auto planned = plannedNetwork(id);
        if (!planned || planned->plan.generation != it->second.plan.generation) return reconcile();
        watchHolders(id, it->second, planned->holderPIDs);
        if (!it->second.holders.empty() || !it->second.ports.empty()) return;
        log(platform::LogLevel::info, fmt::format("Removed {}: network {} has no live holder left (its number is kept for it).",
                                                  bridgeName(it->second.number), id));
        dormant_[id] = {id, it->second.plan.generation, it->second.number, true};
        tearDown(it->second, true);
        served_.erase(it);
        saveState();
        exportLeases();
    }

    void tearDown(Served& served, bool keepLeases = false)
    {
        for (auto& [pidfd, pid] : served.holders) unwatch(pidfd);
        served.holders.clear();
        for (auto& [connection, tap] : served.ports) {
            removeLink(tap);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection, nullptr);
            ::close(connection);
            portUsers_.erase(connection);
        }
        served.ports.clear();
        for (const auto& tap : served.adoptedTaps) removeLink(tap);
        stopDHCP(served.dhcp, served.number);
        served.dhcp = -1;
        try {
            loadRuleset(rulesetRemovalText(served.number));
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
        }
        removeLink(bridgeName(served.number));
        removeFiles(served.number, keepLeases);
    }

    int freeNumber() const
    {
        std::set<std::string> names;
        for (const auto& link : listLinks()) names.insert(link.name);
        for (int number = 100;; ++number)
            if (!adoptedNumber(number) && !dormantNumber(number) && !names.count(bridgeName(number))) return number;
    }

    Served& ensure(const NetworkPlan& plan, uid_t owner)
    {
        if (auto it = served_.find(plan.id); it != served_.end()) {
            if (it->second.plan.generation == plan.generation) return it->second;
            tearDown(it->second);
            served_.erase(it);
        }
        Served served;
        served.plan = plan;
        served.owner = owner;
        served.number = freeNumber();
        // A network coming back after its holders ended gets its bridge again.
        if (auto kept = dormant_.find(plan.id); kept != dormant_.end()) {
            if (kept->second.generation == plan.generation) {
                std::set<std::string> names;
                for (const auto& link : listLinks()) names.insert(link.name);
                if (!names.count(bridgeName(kept->second.number))) served.number = kept->second.number;
            }
            dormant_.erase(kept);
        }
        try {
            build(served);
        } catch (...) {
            tearDown(served);
            throw;
        }
        log(platform::LogLevel::info, fmt::format("Made {} for network {} ({}/{}).", bridgeName(served.number), plan.id, plan.subnet, plan.mask));
        auto& stored = served_.emplace(plan.id, std::move(served)).first->second;
        saveState();
        return stored;
    }

    // The registry changed: networks whose records went are removed, and a
    // changed configuration applied.
    void reconcile()
    {
        for (auto it = dormant_.begin(); it != dormant_.end();) {
            auto planned = plannedNetwork(it->first);
            if (planned && planned->plan.generation == it->second.generation) {
                ++it;
                continue;
            }
            removeFiles(it->second.number);
            it = dormant_.erase(it);
        }
        std::vector<std::string> unheld;
        for (auto it = served_.begin(); it != served_.end();) {
            auto planned = plannedNetwork(it->first);
            if (!planned || planned->plan.generation != it->second.plan.generation) {
                log(platform::LogLevel::info, fmt::format("Removed {}: network {} is gone.", bridgeName(it->second.number), it->first));
                tearDown(it->second);
                it = served_.erase(it);
                continue;
            }
            // No client changes a record's subnet in place (a new subnet is a
            // new generation): one that does would carry its tables and DHCP
            // to a subnet never checked against the machine's. It goes, and
            // a holder's next request makes it anew, checked as any new one.
            if (planned->plan.subnet != it->second.plan.subnet || planned->plan.mask != it->second.plan.mask) {
                log(platform::LogLevel::warning, fmt::format("Removed {}: network {} changed its subnet in place.",
                                                             bridgeName(it->second.number), it->first));
                tearDown(it->second);
                it = served_.erase(it);
                continue;
            }
            Served& served = it->second;
            watchHolders(it->first, served, planned->holderPIDs);
            if (served.holders.empty() && served.ports.empty()) unheld.push_back(it->first);
            NetworkPlan plan = effectivePlan(*planned);
            // A user's forward added later that a program's port already
            // has is left out, as at the start (there is no one to answer).
            if (planned->owner != 0) {
                std::erase_if(plan.forwards, [&](const PlannedForward& forward) {
                    const bool applied = std::find(served.plan.forwards.begin(), served.plan.forwards.end(), forward) != served.plan.forwards.end();
                    if (applied || forward.externalPort < 1024 || !hostPortInUse(forward.protocol, forward.externalPort)) return false;
                    log(platform::LogLevel::warning, fmt::format("Network {} forwards the host port {}, which a program of this machine "
                                                                 "already uses; the forward is left out.", it->first, forward.externalPort));
                    return true;
                });
            }
            if (plan != served.plan) {
                const bool dhcpChanged = plan.reservations != served.plan.reservations ||
                                         plan.dhcpDisabled != served.plan.dhcpDisabled ||
                                         plan.subnet != served.plan.subnet;
                served.plan = plan;
                try {
                    loadRuleset(rulesetText(served.plan, served.number));
                } catch (const std::exception& failure) {
                    log(platform::LogLevel::error, failure.what());
                }
                if (dhcpChanged) restartDHCP(served);
            }
            ++it;
        }
        for (const auto& id : unheld) releaseIfUnheld(id);
        saveState();
        exportLeases();
    }

    void saveState()
    {
        DaemonState state;
        for (const auto& [id, served] : served_) state.networks.push_back({id, served.plan.generation, served.number, std::nullopt});
        for (const auto& [id, entry] : dormant_) state.networks.push_back(entry);
        state.uplinks.emplace();
        for (const auto& [interface, uplink] : uplinks_) {
            UplinkEntry entry{interface, uplink.bridge, uplink.number, uplink.madeBridge, uplink.madeVLAN, {}};
            std::set<std::string> taps = uplink.adoptedTaps;
            for (const auto& [connection, tap] : uplink.ports) taps.insert(tap);
            for (const auto& tap : taps) {
                const auto owner = uplink.owners.find(tap);
                entry.taps.push_back({tap, owner == uplink.owners.end() ? 0 : static_cast<int>(owner->second)});
            }
            state.uplinks->push_back(std::move(entry));
        }
        try {
            platform::writeFileAtomically(daemonFolder() / "state.json", encodeJSON(state) + "\n", 0644);
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
        }
    }

    // Every network's leases, in the file the Mac's DHCP server keeps.
    void exportLeases()
    {
        std::vector<Lease> all;
        for (const auto& [id, served] : served_) {
            auto leases = parseLeases(platform::tryReadFile(dhcpFiles(served.number).leases, 16 << 20).value_or(""));
            all.insert(all.end(), leases.begin(), leases.end());
        }
        const std::string text = macLeaseText(all);
        if (text == exported_) return;
        try {
            const fs::path file = platform::systemPath("/var/db/dhcpd_leases");
            fs::create_directories(file.parent_path());
            platform::writeFileAtomically(file, text, 0644);
            exported_ = text;
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
        }
    }

    // ----- The socket -------------------------------------------------------

    void listen()
    {
        if (activated_) {
            listener_ = std::move(*activated_);
            activated_.reset();
            add(listener_.get());
            return;
        }
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath().string();
        if (path.size() >= sizeof address.sun_path) throw platform::Error::posix(ENAMETOOLONG, "The daemon's socket path is too long.", "Use a shorter system root.");
        std::memcpy(address.sun_path, path.c_str(), path.size());
        // Built aside and renamed into place, so a client never meets a
        // socket that doesn't listen yet.
        const fs::path aside = daemonFolder() / fmt::format(".listening-{}", ::getpid());
        std::error_code error;
        fs::remove(aside, error);
        sockaddr_un asideAddress{};
        asideAddress.sun_family = AF_UNIX;
        std::memcpy(asideAddress.sun_path, aside.c_str(), aside.string().size());
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&asideAddress), sizeof asideAddress) != 0 ||
            ::listen(listener_.get(), 64) != 0)
            throw platform::Error::posix(errno, "The daemon's socket couldn't be made.", "Try again.");
        // Any user may connect; each request's peer is checked.
        ::chmod(aside.c_str(), 0666);
        fs::rename(aside, socketPath());
        add(listener_.get());
    }

    void watch()
    {
        inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        registryWatch_ = ::inotify_add_watch(inotify_.get(), vmnet::registryFolder().c_str(),
                                             IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE);
        leaseWatch_ = ::inotify_add_watch(inotify_.get(), dhcpFolder().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        add(inotify_.get());
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGCHLD);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGPIPE);
        ::sigprocmask(SIG_BLOCK, &signals, nullptr);
        signals_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
        add(signals_.get());
    }

    void add(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    bool idle() const { return served_.empty() && uplinks_.empty() && pending_.empty(); }

    void loop()
    {
        std::optional<Clock::time_point> idleSince;
        for (;;) {
            if (idle() && !idleSince) idleSince = Clock::now();
            if (!idle()) idleSince.reset();
            // A client that sends no whole request in time is let go.
            const auto now = Clock::now();
            std::optional<Clock::time_point> wake;
            for (auto it = pending_.begin(); it != pending_.end();) {
                const int fd = it->first;
                const auto deadline = it->second.since + kRequestLimit;
                ++it;
                if (deadline <= now) finish(fd);
                else if (!wake || deadline < *wake) wake = deadline;
            }
            if (idle() && !idleSince) idleSince = now;
            if (idleSince) {
                const auto end = *idleSince + options_.idleExit;
                if (end <= now) return;
                if (!wake || end < *wake) wake = end;
            }
            int timeout = -1;
            if (wake) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()) + 1;
            epoll_event events[16];
            const int count = ::epoll_wait(epoll_.get(), events, 16, timeout);
            if (count < 0 && errno != EINTR) return;
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_.get()) accept();
                else if (claim_ && fd == claim_.get()) answerClaim();
                else if (holderFDs_.count(fd)) holderEnded(fd);
                else if (fd == inotify_.get()) changed();
                else if (fd == signals_.get()) {
                    if (!signalled()) return stop();
                } else if (pending_.count(fd)) readRequest(fd);
                else portEvent(fd);
            }
        }
    }

    // Stopped on purpose: everything the daemon made goes.
    void stop()
    {
        for (auto& [id, served] : served_) tearDown(served);
        served_.clear();
        for (auto& [interface, uplink] : uplinks_) tearDown(interface, uplink);
        uplinks_.clear();
        saveState();
        exportLeases();
    }

    // False when the daemon is to stop.
    bool signalled()
    {
        signalfd_siginfo info{};
        bool keepOn = true;
        while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) keepOn = false;
        }
        // A DHCP server that ended by itself is started again, once per
        // few seconds at most: the bridge carries traffic meanwhile.
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            for (auto& [id, served] : served_) {
                if (served.dhcp != ended) continue;
                served.dhcp = -1;
                if (!keepOn || Clock::now() - served.dhcpStarted < std::chrono::seconds(3)) {
                    log(platform::LogLevel::error, "The DHCP server of " + bridgeName(served.number) + " ended; see its log.");
                    continue;
                }
                restartDHCP(served);
            }
        }
        return keepOn;
    }

    void changed()
    {
        alignas(inotify_event) char buffer[8192];
        bool registry = false, leases = false;
        ssize_t n;
        while ((n = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->wd == registryWatch_) registry = true;
                if (event->wd == leaseWatch_) leases = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (registry) reconcile();
        else if (leases) exportLeases();
    }

    std::size_t pendingOf(uid_t uid) const
    {
        return static_cast<std::size_t>(
            std::count_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.second.peer.uid == uid; }));
    }

    // Whether a connection of `uid` may wait for its request now: root's
    // within its own share; another user's within its share and, with the
    // others' room all taken, in place of the oldest waiting connection of
    // a user holding more of it than this one would.
    bool admit(uid_t uid)
    {
        if (uid == 0) return pendingOf(0) < kMaxPendingRoot;
        const std::size_t own = pendingOf(uid);
        if (own >= kMaxPendingPerUser) return false;
        std::map<uid_t, std::size_t> counts;
        std::size_t others = 0;
        for (const auto& [fd, pending] : pending_) {
            if (pending.peer.uid == 0) continue;
            ++counts[pending.peer.uid];
            ++others;
        }
        if (others < kMaxPending) return true;
        const auto heaviest = std::max_element(counts.begin(), counts.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
        if (heaviest == counts.end() || heaviest->second <= own + 1) return false;
        std::optional<std::pair<int, Clock::time_point>> oldest;
        for (const auto& [fd, pending] : pending_)
            if (pending.peer.uid == heaviest->first && (!oldest || pending.since < oldest->second)) oldest = {fd, pending.since};
        if (!oldest) return false;
        refuseRequest(oldest->first, kTooManyWaiting);
        return true;
    }

    static constexpr const char* kTooManyWaiting =
        "This user has too many requests waiting at the network fabric's daemon: end them, then try again.";

    void accept()
    {
        for (;;) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors, a connection left waiting would keep
                // the socket readable and the loop turning without a pause.
                // The spare descriptor makes room to take it and close it
                // unanswered: its client asks again a little later.
                if ((errno == EMFILE || errno == ENFILE) && spare_) {
                    spare_.reset();
                    const bool dropped = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
                    // Closed first, so that the spare takes its place again.
                    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                    if (dropped) continue;
                }
                return;
            }
            Pending pending;
            pending.since = Clock::now();
            socklen_t length = sizeof pending.peer;
            if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &pending.peer, &length) != 0) continue;
            // A client that doesn't read its reply can't hold the daemon.
            timeval limit{5, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            // Beyond its share a connection is told so and closed unread.
            if (!admit(pending.peer.uid)) {
                Reply answer;
                answer.error = kTooManyWaiting;
                reply(connection.get(), answer);
                continue;
            }
            const int fd = connection.release();
            pending_.emplace(fd, std::move(pending));
            add(fd);
        }
    }

    void finish(int fd)
    {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        pending_.erase(fd);
    }

    void reply(int fd, const Reply& answer, int passed = -1)
    {
        const std::string line = encodeReply(answer);
        iovec part{const_cast<char*>(line.data()), line.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passed >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
        }
        (void)::sendmsg(fd, &message, MSG_NOSIGNAL);
    }

    void refuseRequest(int fd, const std::string& why)
    {
        Reply answer;
        answer.error = why;
        reply(fd, answer);
        finish(fd);
    }

    void readRequest(int fd)
    {
        Pending& pending = pending_.at(fd);
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return finish(fd);
        pending.buffer.append(buffer, static_cast<std::size_t>(n));
        const auto end = pending.buffer.find('\n');
        if (end == std::string::npos) {
            if (pending.buffer.size() > kMaxRequestBytes) refuseRequest(fd, "The request is too long.");
            return;
        }
        const ucred peer = pending.peer;
        const std::string line = pending.buffer.substr(0, end);
        auto reading = vmnet::fabric::readRequest(line);
        if (!reading.request) return refuseRequest(fd, reading.error);
        handle(fd, peer, *reading.request);
    }

    // Why the peer may have no more ports, or none: root's are root's.
    std::optional<std::string> portRefusal(const ucred& peer) const
    {
        if (peer.uid == 0) return std::nullopt;
        const auto held = std::count_if(portUsers_.begin(), portUsers_.end(), [&](const auto& entry) { return entry.second == peer.uid; });
        if (static_cast<std::size_t>(held) < kMaxPortsPerUser) return std::nullopt;
        return fmt::format("This user has as many VM ports at the network fabric as one user may hold ({}): stop some of "
                           "your VMs, then try again.", kMaxPortsPerUser);
    }

    // Why the peer may not act on the network, or none.
    std::optional<std::string> refusal(const ucred& peer, const PlannedNetwork& planned) const
    {
        if (peer.uid == 0) return std::nullopt;
        if (peer.uid != planned.owner) return "This user may not use that network's fabric.";
        if (std::find(planned.holderPIDs.begin(), planned.holderPIDs.end(), peer.pid) == planned.holderPIDs.end())
            return "Only a process that holds the network may use its fabric.";
        return std::nullopt;
    }

    // Why a network may not be made here, or none. No network may take a
    // subnet another system root's fabric has in this namespace. A user's
    // network (a record root doesn't own) may not take one of the machine's
    // own (an address's network or a route's), which would take the
    // machine's traffic onto the bridge, nor forward a host port a program
    // of the machine already listens on, which would take that program's
    // local connections.
    std::optional<std::string> admissionRefusal(const PlannedNetwork& planned) const
    {
        const auto a = addressing(planned.plan);
        if (!a) return std::nullopt;  // the bridge refuses it, saying why
        in_addr subnet{};
        if (::inet_pton(AF_INET, planned.plan.subnet.c_str(), &subnet) != 1) return std::nullopt;
        const std::uint32_t base = ntohl(subnet.s_addr);
        const std::string cidr = fmt::format("{}/{}", planned.plan.subnet, a->prefixLength);
        // What one user may hold: a network it kept (dormant, coming back)
        // was counted when it was made.
        if (planned.owner != 0) {
            if (a->prefixLength < kWidestUserPrefix)
                return fmt::format("The network's subnet {} is wider than a /{}, the most a network of a user other than root "
                                   "may take: give the network a smaller subnet in its settings.",
                                   cidr, kWidestUserPrefix);
            const auto kept = dormant_.find(planned.plan.id);
            const bool comingBack = kept != dormant_.end() && kept->second.generation == planned.plan.generation;
            const auto counts = recordsByOwner();
            const auto count = counts.find(planned.owner);
            if (!comingBack && count != counts.end() && count->second > kMaxNetworksPerUser)
                return fmt::format("This user has more networks than the network fabric serves one user ({}): stop or delete "
                                   "some of your networks, then try again.",
                                   kMaxNetworksPerUser);
        }
        // The fabric's own networks first, root's included: two bridges on
        // one subnet would take each other's guests' traffic. The network
        // itself (an older generation being replaced, or coming back from
        // dormancy) doesn't count against itself.
        if (auto other = fabricNetworkOverlapping(planned.plan.id, base, a->prefixLength))
            return "The network's subnet " + cidr + " overlaps the subnet " + other->first + " of another network of this machine's "
                   "network fabric (" + other->second + "): give the network another subnet in its settings.";
        std::set<std::string> ownBridges;
        for (const auto& [id, served] : served_) ownBridges.insert(bridgeName(served.number));
        std::map<std::string, std::string> aliases;
        for (const auto& link : listLinks()) aliases[link.name] = link.alias;
        const std::string own = ownAliasPrefix();
        for (const auto& network : machineNetworks()) {
            if (ownBridges.count(network.device) || !overlaps(base, a->prefixLength, network.base, network.prefixLength)) continue;
            const std::string& alias = aliases[network.device];
            if (alias.rfind(kAliasPrefix, 0) == 0 && alias.rfind(own, 0) != 0)
                return "The network's subnet " + cidr + " is another Corvane's network fabric's in this network namespace (" +
                       network.device + "): give the network another subnet in its settings.";
            if (planned.owner != 0)
                return "The network's subnet " + cidr + " overlaps this machine's own network " + network.text() + " (" +
                       network.device + "): give the network another subnet in its settings.";
        }
        if (planned.owner != 0) {
            for (const auto& forward : planned.plan.forwards) {
                if (forward.externalPort < 1024 || !hostPortInUse(forward.protocol, forward.externalPort)) continue;
                return fmt::format("The host port {} ({}) of the network's forward is already in use by a program of this machine: "
                                   "pick another host port for the forward in the network's settings.",
                                   forward.externalPort, forward.protocol == 17 ? "UDP" : "TCP");
            }
        }
        return std::nullopt;
    }

    // A network of this fabric other than `id` (served, or dormant with its
    // number kept) whose subnet overlaps: its subnet and bridge.
    std::optional<std::pair<std::string, std::string>> fabricNetworkOverlapping(const std::string& id, std::uint32_t base,
                                                                               int prefixLength) const
    {
        const auto check = [&](const NetworkPlan& plan, int number) -> std::optional<std::pair<std::string, std::string>> {
            const auto a = addressing(plan);
            in_addr subnet{};
            if (!a || ::inet_pton(AF_INET, plan.subnet.c_str(), &subnet) != 1) return std::nullopt;
            if (!overlaps(base, prefixLength, ntohl(subnet.s_addr), a->prefixLength)) return std::nullopt;
            return std::make_pair(fmt::format("{}/{}", plan.subnet, a->prefixLength), bridgeName(number));
        };
        for (const auto& [other, served] : served_)
            if (other != id)
                if (auto found = check(served.plan, served.number)) return found;
        for (const auto& [other, entry] : dormant_) {
            if (other == id) continue;
            auto planned = plannedNetwork(other);
            if (!planned || planned->plan.generation != entry.generation) continue;
            if (auto found = check(planned->plan, entry.number)) return found;
        }
        return std::nullopt;
    }

    void handle(int fd, const ucred& peer, const ParsedRequest& request)
    {
        if (request.kind == ParsedRequest::Kind::status) {
            if (peer.uid != 0) return refuseRequest(fd, "Only root may read the fabric's status.");
            Reply answer;
            answer.ok = true;
            answer.networks.emplace();
            for (const auto& [id, served] : served_) {
                NetworkState state{id, bridgeName(served.number), {}};
                for (const auto& [connection, tap] : served.ports) state.taps.push_back(tap);
                answer.networks->push_back(std::move(state));
            }
            reply(fd, answer);
            return finish(fd);
        }
        if (request.kind == ParsedRequest::Kind::bridged) return handleBridged(fd, peer, request);
        if (request.kind == ParsedRequest::Kind::adopt && !request.interface.empty()) return adoptBridged(fd, peer, request);
        auto planned = plannedNetwork(request.network);
        if (!planned || planned->plan.generation != request.generation)
            return refuseRequest(fd, "The network " + request.network + " isn't in the registry.");
        if (auto why = refusal(peer, *planned)) return refuseRequest(fd, *why);
        if (const auto it = served_.find(request.network); it == served_.end() || it->second.plan.generation != request.generation) {
            if (auto why = admissionRefusal(*planned)) {
                log(platform::LogLevel::notice, fmt::format("Network {} isn't made: {}", request.network, *why));
                return refuseRequest(fd, *why);
            }
        }
        Served* served = nullptr;
        try {
            served = &ensure(effectivePlan(*planned), planned->owner);
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
            return refuseRequest(fd, std::string("The network's fabric couldn't be made: ") + failure.what());
        }
        watchHolders(request.network, *served, planned->holderPIDs);
        Reply answer;
        answer.ok = true;
        answer.bridge = bridgeName(served->number);
        if (request.kind == ParsedRequest::Kind::network) {
            reply(fd, answer);
            return finish(fd);
        }
        if (request.kind == ParsedRequest::Kind::adopt) {
            // Only a tap taken over and held by no connection: a port of
            // another holder stays that holder's.
            if (!served->adoptedTaps.erase(request.tap))
                return refuseRequest(fd, "The tap " + request.tap + " isn't one of the network's unheld ports.");
            answer.tap = request.tap;
            reply(fd, answer);
            pending_.erase(fd);
            served->ports.emplace(fd, request.tap);
            portUsers_[fd] = peer.uid;
            log(platform::LogLevel::info, fmt::format("{} on {} is held again (pid {}).", request.tap, *answer.bridge, peer.pid));
            return;
        }
        if (served->ports.size() >= kMaxPorts) return refuseRequest(fd, "The network has as many ports as it can hold.");
        if (auto why = portRefusal(peer)) return refuseRequest(fd, *why);
        std::set<std::string> taken = served->adoptedTaps;
        for (const auto& [connection, tap] : served->ports) taken.insert(tap);
        for (const auto& link : listLinks()) taken.insert(link.name);
        int port = 0;
        while (taken.count(tapName(served->number, port))) ++port;
        const std::string name = tapName(served->number, port);
        UniqueFd tap;
        try {
            tap = makeTap(name, *answer.bridge, served->plan.mtu);
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
            return refuseRequest(fd, std::string("The port's tap couldn't be made: ") + failure.what());
        }
        answer.tap = name;
        reply(fd, answer, tap.get());
        // The connection now stands for the port.
        pending_.erase(fd);
        served->ports.emplace(fd, name);
        portUsers_[fd] = peer.uid;
        log(platform::LogLevel::info, fmt::format("Made {} on {} for {} (pid {}).", name, *answer.bridge, request.mac, peer.pid));
    }

    // ----- Bridged ports ----------------------------------------------------

    // Finds what a bridged port's interface is and makes its uplink; none,
    // or why not (one sentence telling what to do).
    std::optional<std::string> makeUplink(const std::string& interface, Uplink& uplink)
    {
        const auto links = listLinks();
        const auto named = [&](const std::string& name) -> const LinkInfo* {
            for (const auto& link : links)
                if (link.name == name) return &link;
            return nullptr;
        };
        const LinkInfo* found = named(interface);
        std::optional<netconfig::VLANInterface> vlan;
        if (!found) {
            // A VLAN of the network preferences is made when a port needs it.
            if (auto preferences = netconfig::Preferences::open("vmnetd")) {
                if (auto vlans = preferences->vlanInterfaces()) {
                    for (const auto& configured : *vlans)
                        if (configured.bsdName == interface) vlan = configured;
                }
            }
            if (!vlan) return "There is no interface " + interface + " on this machine: pick another one in the VM's network settings.";
            if (!plausibleInterfaceName(vlan->parent) || !named(vlan->parent))
                return "The VLAN " + interface + " is on " + (vlan->parent.empty() ? "no interface" : vlan->parent) +
                       ", which isn't on this machine: pick another interface in the VM's network settings.";
            if (vlan->tag < 1 || vlan->tag > 4094)
                return "The VLAN " + interface + " has no tag from 1 to 4094: set one in the network settings.";
        } else {
            if (found->alias.rfind(kAliasPrefix, 0) == 0 || found->name.rfind(kTapPrefix, 0) == 0)
                return "The interface " + interface + " is one of the network fabric's own: pick a host interface in the VM's network settings.";
            if (interface == "lo") return "The loopback interface can't be bridged: pick another one in the VM's network settings.";
            if (found->kind == "bridge") {
                // A bridge made for the purpose: the ports join it as they are.
                uplink.bridge = interface;
                uplink.number = freeNumber();
                return std::nullopt;
            }
            if (!found->master.empty())
                return "The interface " + interface + " is already part of " + found->master + ": pick " + found->master +
                       " in the VM's network settings.";
            // Put on a bridge, an interface no longer carries the machine's
            // own traffic: the machine would lose what it reaches through it.
            if (hasGlobalAddress(interface))
                return "The interface " + interface + " carries this machine's own addresses, which a bridge would cut off: "
                       "put it on a bridge of its own and pick that bridge in the VM's network settings.";
        }
        uplink.number = freeNumber();
        uplink.bridge = bridgeName(uplink.number);
        try {
            if (vlan) {
                makeVLAN(interface, vlan->parent, vlan->tag);
                uplink.madeVLAN = true;
            }
            makeBridgedBridge(uplink.bridge, interface);
            uplink.madeBridge = true;
        } catch (const std::exception& failure) {
            if (uplink.madeVLAN) removeLink(interface);
            log(platform::LogLevel::error, failure.what());
            if (vlan && !uplink.madeVLAN && std::string_view(failure.what()).find("Unknown device type") != std::string_view::npos)
                return "The VLAN " + interface + " can't be made: this machine's kernel has no 802.1Q VLAN support, "
                       "so pick another interface in the VM's network settings.";
            return "The bridge for " + interface + " couldn't be made: see the network fabric's log, then try again.";
        }
        log(platform::LogLevel::info,
            vlan ? fmt::format("Made {} holding the VLAN {} (tag {} on {}) for bridged ports.", uplink.bridge, interface, vlan->tag, vlan->parent)
                 : fmt::format("Made {} holding {} for bridged ports.", uplink.bridge, interface));
        return std::nullopt;
    }

    void tearDown(const std::string& interface, Uplink& uplink)
    {
        for (auto& [connection, tap] : uplink.ports) {
            removeLink(tap);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection, nullptr);
            ::close(connection);
            portUsers_.erase(connection);
        }
        uplink.ports.clear();
        for (const auto& tap : uplink.adoptedTaps) removeLink(tap);
        uplink.adoptedTaps.clear();
        // The interface leaves the bridge with it, as it was.
        if (uplink.madeBridge) removeLink(uplink.bridge);
        if (uplink.madeVLAN) removeLink(interface);
        log(platform::LogLevel::info, "Removed the bridged ports' uplink " + interface + ".");
    }

    // A VM may be bridged to an interface that isn't the fabric's own and
    // doesn't carry the machine's addresses: root's always, another user's
    // where the administrator allows that interface and one of the user's
    // VMs is set to be bridged to it (bridging_leave.h).
    void handleBridged(int fd, const ucred& peer, const ParsedRequest& request)
    {
        if (auto why = portRefusal(peer)) return refuseRequest(fd, *why);
        if (auto why = bridgingRefusal(peer.uid, request.interface)) {
            log(platform::LogLevel::notice, fmt::format("Refused a port bridged to {} for uid {} (pid {}): {}", request.interface,
                                                        peer.uid, peer.pid, *why));
            return refuseRequest(fd, *why);
        }
        auto it = uplinks_.find(request.interface);
        if (it == uplinks_.end()) {
            Uplink made;
            if (auto why = makeUplink(request.interface, made)) return refuseRequest(fd, *why);
            it = uplinks_.emplace(request.interface, std::move(made)).first;
            saveState();
        }
        Uplink& uplink = it->second;
        const auto dropIfUnused = [&] {
            if (!uplink.ports.empty() || !uplink.adoptedTaps.empty()) return;
            tearDown(it->first, uplink);
            uplinks_.erase(it);
            saveState();
        };
        if (uplink.ports.size() >= kMaxPorts) return refuseRequest(fd, "The interface has as many bridged ports as it can hold.");
        std::set<std::string> taken = uplink.adoptedTaps;
        for (const auto& link : listLinks()) taken.insert(link.name);
        int port = 0;
        while (taken.count(tapName(uplink.number, port))) ++port;
        const std::string name = tapName(uplink.number, port);
        UniqueFd tap;
        try {
            tap = makeTap(name, uplink.bridge, std::nullopt);
        } catch (const std::exception& failure) {
            log(platform::LogLevel::error, failure.what());
            dropIfUnused();
            return refuseRequest(fd, std::string("The port's tap couldn't be made: ") + failure.what());
        }
        // Kept (and its owner recorded for a successor) before the answer.
        pending_.erase(fd);
        uplink.ports.emplace(fd, name);
        uplink.owners[name] = peer.uid;
        portUsers_[fd] = peer.uid;
        saveState();
        Reply answer;
        answer.ok = true;
        answer.bridge = uplink.bridge;
        answer.tap = name;
        reply(fd, answer, tap.get());
        log(platform::LogLevel::info, fmt::format("Made {} on {} bridged to {} for {} (pid {}).", name, uplink.bridge,
                                                  request.interface, request.mac, peer.pid));
    }

    // After a restart: a bridged port's holder holds its tap again.
    void adoptBridged(int fd, const ucred& peer, const ParsedRequest& request)
    {
        auto it = uplinks_.find(request.interface);
        if (it == uplinks_.end() || !it->second.adoptedTaps.count(request.tap))
            return refuseRequest(fd, "The tap " + request.tap + " isn't one of the unheld ports bridged to " + request.interface + ".");
        const auto owner = it->second.owners.find(request.tap);
        if (peer.uid != 0 && (owner == it->second.owners.end() || owner->second != peer.uid))
            return refuseRequest(fd, "This user may not hold that bridged port.");
        it->second.adoptedTaps.erase(request.tap);
        Reply answer;
        answer.ok = true;
        answer.bridge = it->second.bridge;
        answer.tap = request.tap;
        reply(fd, answer);
        pending_.erase(fd);
        it->second.ports.emplace(fd, request.tap);
        portUsers_[fd] = peer.uid;
        log(platform::LogLevel::info, fmt::format("{} on {} is held again (pid {}).", request.tap, it->second.bridge, peer.pid));
    }

    void portEvent(int fd)
    {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;  // nothing more is asked on a port
        std::vector<std::string> released;
        for (auto& [id, served] : served_) {
            auto it = served.ports.find(fd);
            if (it == served.ports.end()) continue;
            removeLink(it->second);
            log(platform::LogLevel::info, "Removed " + it->second + ": its holder let go.");
            served.ports.erase(it);
            if (served.ports.empty()) released.push_back(id);
        }
        for (auto uplink = uplinks_.begin(); uplink != uplinks_.end();) {
            auto port = uplink->second.ports.find(fd);
            if (port == uplink->second.ports.end()) {
                ++uplink;
                continue;
            }
            removeLink(port->second);
            log(platform::LogLevel::info, "Removed " + port->second + ": its holder let go.");
            uplink->second.owners.erase(port->second);
            uplink->second.ports.erase(port);
            saveState();
            if (!uplink->second.ports.empty() || !uplink->second.adoptedTaps.empty()) {
                ++uplink;
                continue;
            }
            tearDown(uplink->first, uplink->second);
            uplink = uplinks_.erase(uplink);
            saveState();
        }
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        portUsers_.erase(fd);
        for (const auto& id : released) releaseIfUnheld(id);
    }

    DaemonOptions options_;
    std::unique_ptr<platform::LockFile> lock_;
    // The listening socket the init system passed (until listen() takes it);
    // its socket file is then the init system's.
    std::optional<UniqueFd> activated_;
    bool startedBySocket_ = false;
    UniqueFd epoll_, listener_, inotify_, signals_, claim_;
    UniqueFd spare_;  // given up to take a connection when descriptors run out
    int registryWatch_ = -1, leaseWatch_ = -1;
    std::map<std::string, Served> served_;
    std::map<std::string, Uplink> uplinks_;  // by host interface
    std::map<int, Pending> pending_;
    std::map<int, uid_t> portUsers_;  // a port's connection → the user who asked for it
    std::map<int, std::string> holderFDs_;  // a holder's pidfd → its network
    // Holders of another user than the record's, logged once each.
    static constexpr std::size_t kMaxIgnoredHoldersLogged = 4096;
    std::set<std::pair<std::string, pid_t>> ignoredHolders_;
    std::map<std::string, StateEntry> dormant_;  // networks whose holders all ended
    std::string exported_;
};

}  // namespace

int runDaemon(const DaemonOptions& options)
{
    try {
        return Daemon(options).run();
    } catch (const std::exception& failure) {
        std::cerr << "vmnetd: " << failure.what() << "\n";
        log(platform::LogLevel::error, failure.what());
        return 1;
    }
}

}  // namespace corvane::vmnetd
