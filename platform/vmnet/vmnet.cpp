/*
 * Keeps virtual networks as record files in a registry folder, one per network, and hands out
 * Network objects that each stand for one hold on a record. Creating picks a free subnet and
 * writes a record with the caller as first holder; joining adds a holder to the record that a
 * serialization names by id and generation. Destroying a Network takes its own holder off and
 * deletes the file when no live holder is left. These read-then-write sequences run under the
 * registry lock, so processes sharing that lock don't overwrite each other's holders. A background
 * thread follows the folder through inotify and posts disconnect handlers once a watched record is
 * gone or has another generation.
 */
#include "platform/vmnet/vmnet.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/fabric_client.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet_registry.h"

namespace corvane::vmnet {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace registry;

namespace {

constexpr std::string_view kIDKey = "network-id";
constexpr std::string_view kGenerationKey = "generation";
// Ends in a space, so the id starts right behind the prefix. The whole data form is the prefix,
// the id, one space and the generation; networkCopySerialization writes it and namedRecord takes
// it apart.
constexpr std::string_view kDataFormPrefix = "corvane-vmnet-1 ";

// Lets callers pass a null status pointer when they don't want the answer.
void set(Status* out, Status value)
{
    if (out) *out = value;
}

// ----- Disconnect watching ---------------------------------------------------

struct Watch {
    // The id alone doesn't identify the watched network: the same id with another generation
    // counts as a different network, so both are kept.
    std::string id;
    std::string generation;
    dispatch::Queue queue;
    std::function<void()> handler;
    // Set by whichever thread finds the record gone first: the one registering the watch or the
    // watcher thread. Later finds are then ignored.
    std::atomic<bool> fired{false};
    Watch(std::string i, std::string g, dispatch::Queue q, std::function<void()> h)
        : id(std::move(i)), generation(std::move(g)), queue(std::move(q)), handler(std::move(h)) {}
};

void fire(const std::shared_ptr<Watch>& watch)
{
    // The exchange makes the test and the set one step, so two threads that see the loss together
    // still post one handler.
    if (watch->fired.exchange(true)) return;
    // The posted task holds only a weak reference. A token dropped before the queue gets to the
    // task withdraws the handler, and one dropped during the call leaves the Watch alive until the
    // handler returns.
    std::weak_ptr<Watch> weak = watch;
    watch->queue.post([weak] {
        if (auto alive = weak.lock()) alive->handler();
    });
}

bool recordAlive(const std::string& id, const std::string& generation)
{
    auto record = readRecord(id);
    return record && record->generation == generation;
}

// Looks in the folder noted when the watch was added, not in the current one, since the system
// root may have changed in between.
bool recordAliveIn(const fs::path& folder, const std::string& id, const std::string& generation)
{
    auto record = readRecord(folder, id);
    return record && record->generation == generation;
}

// One thread per process hears of the registry's changes and looks at the
// records that have watchers only then: it sleeps in a blocking read of an
// inotify descriptor watching the folders of the watched records (tests
// change the system root, so there may be several), and wakes only when one
// of them changes. A record goes by its removal or by a rename over it (a
// new generation written atomically); a folder that goes takes its records
// with it.
class Watcher {
public:
    static Watcher& shared()
    {
        // Never deleted: destroying a std::thread that is still joinable ends the process through
        // std::terminate, and the watcher thread may be blocked in its read at exit.
        static Watcher* instance = new Watcher();  // lives as long as the process
        return *instance;
    }

    // The order matters: the folder is watched and the entry listed first, and the record looked
    // at last. A removal before that look is seen by it, and a later one arrives as an event. If
    // both see it, the fired flag keeps the handler to one call.
    void add(const std::shared_ptr<Watch>& watch)
    {
        const fs::path folder = registryFolder();
        {
            std::lock_guard lock(mutex_);
            // Entries whose token was dropped are cleared out here as well as in check(), so the
            // list doesn't grow while the folder is quiet.
            std::erase_if(watches_, [](const Entry& entry) { return entry.watch.expired(); });
            if (!changes_) changes_.reset(::inotify_init1(IN_CLOEXEC));
            // One inotify watch serves all the records of a folder, so a folder already in the map
            // isn't added again.
            if (changes_ && !std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return f.second == folder; })) {
                const int wd = ::inotify_add_watch(changes_.get(), folder.c_str(), kFolderEvents);
                if (wd >= 0) folders_[wd] = folder;
            }
            watches_.push_back({watch, folder});
            // Started with the first watch that has a descriptor, so a process that never asks for
            // disconnects has no such thread. The descriptor is set before the thread begins and
            // reads it.
            if (changes_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        // Gone between the caller's look and the folder's watch: no event
        // will tell it, so it is told now.
        if (!recordAliveIn(folder, watch->id, watch->generation)) fire(watch);
    }

private:
    // Deletion and moving out cover a removed record, moving in covers a rename over it, and a
    // closed write covers one rewritten in place. The SELF events tell that the folder itself
    // went.
    static constexpr std::uint32_t kFolderEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    struct Entry {
        // Weak, so that the caller's token alone decides how long the handler stays registered.
        std::weak_ptr<Watch> watch;
        fs::path folder;
    };

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "vmnet-watch");
        const int fd = changes_.get();  // never reset once the thread runs
        // Aligned for inotify_event because the events are read in place through a cast pointer.
        // One read can return many events.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // The names that changed in each folder; a folder whose events
            // were lost or that went has all its records looked at.
            std::set<std::pair<fs::path, std::string>> names;
            std::set<fs::path> whole;
            {
                // add() changes folders_ from other threads, so the map is read under the lock.
                // The block ends before check(), which takes the same non-recursive mutex.
                std::lock_guard lock(mutex_);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    // Events vary in size: a header plus a name field padded with zero bytes. A
                    // 16-byte header with a 48-byte name field moves on by 64. This comes before
                    // each continue below, or the loop would stay on the same event.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    // An overflow event belongs to no single folder (its wd is -1), so it has to
                    // be handled before the lookup by wd. Which names were lost is unknown, hence
                    // every folder is looked at in full.
                    if (event->mask & IN_Q_OVERFLOW) {
                        for (const auto& [wd, folder] : folders_) whole.insert(folder);
                        continue;
                    }
                    const auto folder = folders_.find(event->wd);
                    if (folder == folders_.end()) continue;
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        whole.insert(folder->second);
                        // An inotify watch follows the directory and not its path, so a moved
                        // folder would go on reporting under its old name. Removing the watch
                        // brings an IN_IGNORED event, which takes the map entry out and lets a
                        // later add() watch a new folder at that path.
                        if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd, event->wd);
                        if (event->mask & IN_IGNORED) folders_.erase(folder);
                        continue;
                    }
                    // Built from the C string, so the padding zeros after the name are left out
                    // and it compares equal to the id plus .json in check().
                    if (event->len > 0) names.emplace(folder->second, std::string(event->name));
                }
            }
            check(names, whole);
        }
    }

    // An event only says where to look; the record file decides. A record rewritten with the same
    // generation, as when a holder joins or leaves, wakes the thread but fires nothing.
    void check(const std::set<std::pair<fs::path, std::string>>& names, const std::set<fs::path>& whole)
    {
        // Strong references gathered under the lock, so the files can be read and handlers posted
        // after it is released without a Watch disappearing midway.
        std::vector<std::pair<std::shared_ptr<Watch>, fs::path>> current;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(watches_, [&](const Entry& entry) {
                auto watch = entry.watch.lock();
                // Drops entries that have nothing more to tell: the token is gone or the handler
                // was already posted.
                if (!watch || watch->fired) return true;
                if (whole.count(entry.folder) || names.count({entry.folder, watch->id + ".json"}))
                    current.emplace_back(std::move(watch), entry.folder);
                return false;
            });
        }
        for (const auto& [watch, folder] : current) {
            if (!recordAliveIn(folder, watch->id, watch->generation)) fire(watch);
        }
    }

    // Guards the folder map and the watch list, and the one-time setup of the descriptor and the
    // thread in add().
    std::mutex mutex_;
    platform::UniqueFd changes_;
    std::map<int, fs::path> folders_;  // inotify watch → registry folder
    std::vector<Entry> watches_;
    std::thread thread_;
};

std::string newHandle() { return UUID::random().string(); }

bool contiguous(in_addr mask)
{
    std::uint32_t value = ntohl(mask.s_addr);
    std::uint32_t inverted = ~value;
    return (inverted & (inverted + 1)) == 0;
}

}  // namespace

// ----- Network configuration ------------------------------------------------

std::shared_ptr<NetworkConfiguration> networkConfigurationCreate(Mode mode, Status* status)
{
    if (auto failure = injectedFailure("network_configuration_create")) {
        set(status, *failure);
        return nullptr;
    }
    // An enum with a fixed underlying type can hold any number cast to it, so a mode from outside
    // is checked against the two known ones.
    if (mode != Mode::hostOnly && mode != Mode::shared) {
        set(status, kInvalidArgument);
        return nullptr;
    }
    set(status, kSuccess);
    return std::make_shared<NetworkConfiguration>(mode);
}

Status NetworkConfiguration::setExternalInterface(std::string name)
{
    // As in the other setters, an injected status is answered before the value is checked or
    // stored, and the configuration stays as it was.
    if (auto failure = injectedFailure("network_configuration_set_external_interface")) return *failure;
    if (name.empty()) return kInvalidArgument;
    externalInterface_ = std::move(name);
    return kSuccess;
}

Status NetworkConfiguration::disableNat44()
{
    if (auto failure = injectedFailure("network_configuration_disable_nat44")) return *failure;
    nat44Disabled_ = true;
    return kSuccess;
}

Status NetworkConfiguration::disableNat66()
{
    if (auto failure = injectedFailure("network_configuration_disable_nat66")) return *failure;
    nat66Disabled_ = true;
    return kSuccess;
}

Status NetworkConfiguration::disableDHCP()
{
    if (auto failure = injectedFailure("network_configuration_disable_dhcp")) return *failure;
    dhcpDisabled_ = true;
    return kSuccess;
}

Status NetworkConfiguration::disableDNSProxy()
{
    if (auto failure = injectedFailure("network_configuration_disable_dns_proxy")) return *failure;
    dnsProxyDisabled_ = true;
    return kSuccess;
}

Status NetworkConfiguration::disableRouterAdvertisement()
{
    if (auto failure = injectedFailure("network_configuration_disable_router_advertisement")) return *failure;
    routerAdvertisementDisabled_ = true;
    return kSuccess;
}

Status NetworkConfiguration::setIPv4Subnet(in_addr subnet, in_addr mask)
{
    if (auto failure = injectedFailure("network_configuration_set_ipv4_subnet")) return *failure;
    if (!contiguous(mask) || mask.s_addr == 0) return kInvalidArgument;
    // Stored as given, host bits included; createRecord masks them off when it reserves the
    // subnet. A later call replaces the pair.
    ipv4Subnet_ = std::make_pair(subnet, mask);
    return kSuccess;
}

Status NetworkConfiguration::setIPv6Prefix(in6_addr prefix, std::uint8_t length)
{
    if (auto failure = injectedFailure("network_configuration_set_ipv6_prefix")) return *failure;
    if (length == 0 || length > 128) return kInvalidArgument;
    ipv6Prefix_ = std::make_pair(prefix, length);
    return kSuccess;
}

Status NetworkConfiguration::setMTU(std::uint32_t mtu)
{
    if (auto failure = injectedFailure("network_configuration_set_mtu")) return *failure;
    if (mtu < 576 || mtu > 9000) return kInvalidArgument;
    mtu_ = mtu;
    return kSuccess;
}

Status NetworkConfiguration::addPortForwardingRule(const PortForwardingRule& rule)
{
    if (auto failure = injectedFailure("network_configuration_add_port_forwarding_rule")) return *failure;
    if ((rule.protocol != 6 && rule.protocol != 17) || rule.addressFamily != AF_INET) return kInvalidArgument;
    // Rules add up in the order of the calls, and a repeated one is kept twice.
    portForwardingRules_.push_back(rule);
    return kSuccess;
}

Status NetworkConfiguration::addDHCPReservation(const DHCPReservation& reservation)
{
    if (auto failure = injectedFailure("network_configuration_add_dhcp_reservation")) return *failure;
    dhcpReservations_.push_back(reservation);
    return kSuccess;
}

Status NetworkConfiguration::enablePortIsolation()
{
    if (auto failure = injectedFailure("network_configuration_enable_port_isolation")) return *failure;
    portIsolation_ = true;
    return kSuccess;
}

// ----- Networks ---------------------------------------------------------------

struct Network::Impl {
    // A copy of the record's fields taken when the network was created or joined. Only isAlive()
    // and the calls that take the registry lock look at the file again.
    std::string id;
    std::string generation;
    Mode mode = Mode::shared;
    in_addr subnet{};
    in_addr mask{};
    // Names this one hold among the record's holders. A pid wouldn't do, since a process may join
    // the same network twice and must be able to release each hold by itself.
    std::string handle;
};

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Network::attachPort(const std::string& mac)
{
    // Held from the read to the write, so a holder or port that another process adds in between
    // isn't lost.
    auto lock = lockRegistry();
    auto record = readRecord(impl_->id);
    if (!record) return;
    for (auto& holder : record->holders) {
        if (holder.handle != impl_->handle) continue;
        // Attaching the same MAC address again changes nothing and writes nothing.
        if (std::find(holder.ports.begin(), holder.ports.end(), mac) != holder.ports.end()) return;
        holder.ports.push_back(mac);
        writeRecord(*record);
        return;
    }
}

// Release: this process's hold goes; with no live holder left the record and
// its subnet are freed, also when dead holders are still listed (this was
// the last one that could release them).
Network::~Network()
{
    try {
        auto lock = lockRegistry();
        auto record = readRecord(impl_->id);
        // A record with another generation is no longer the network this object held, so its
        // holders are left alone.
        if (!record || record->generation != impl_->generation) return;
        // Matched by handle, so another hold of this same process stays listed and keeps the
        // record.
        std::erase_if(record->holders, [&](const Holder& holder) { return holder.handle == impl_->handle; });
        if (record->hasLiveHolder()) {
            writeRecord(*record);
        } else {
            std::error_code error;
            // The error_code overload reports a failed removal without throwing; a file already
            // gone is no error.
            fs::remove(recordPath(impl_->id), error);
        }
    } catch (const std::exception&) {
        // A registry that can't be reached keeps the record: it reads as an
        // orphaned reservation, which a later join and release frees.
    }
}

const std::string& Network::id() const { return impl_->id; }
const std::string& Network::generation() const { return impl_->generation; }
Mode Network::mode() const { return impl_->mode; }

bool Network::isAlive() const { return recordAlive(impl_->id, impl_->generation); }

// The returned token is the only lasting owner of the Watch, so a caller that drops it at once
// hears nothing. A network already gone is told through the queue as well, never from inside this
// call.
std::shared_ptr<void> Network::onDisconnect(dispatch::Queue queue, std::function<void()> handler)
{
    auto watch = std::make_shared<Watch>(impl_->id, impl_->generation, std::move(queue), std::move(handler));
    if (!isAlive()) {
        fire(watch);
    } else {
        Watcher::shared().add(watch);
    }
    return watch;
}

namespace {
std::shared_ptr<Network> createRecord(const NetworkConfiguration& configuration, Status* status);
std::shared_ptr<Network> joinRecord(const XPCObject& serialization, Status* status);

// A network that carries packets where the fabric runs; where it can't, or
// its daemon refused, the network is a record as before (said in the log).
std::shared_ptr<Network> withFabric(std::shared_ptr<Network> network)
{
    // Runs after createRecord or joinRecord has returned, so their registry lock is already
    // released. The result is dropped on purpose: the network is returned whether or not the
    // fabric took it.
    if (network && fabricAvailable()) (void)fabric::ensureNetwork(network->id(), network->generation());
    return network;
}
}  // namespace

std::shared_ptr<Network> networkCreate(const NetworkConfiguration& configuration, Status* status)
{
    return withFabric(createRecord(configuration, status));
}

std::shared_ptr<Network> networkCreateWithSerialization(const XPCObject& serialization, Status* status)
{
    return withFabric(joinRecord(serialization, status));
}

namespace {

int prefixLength(in_addr mask)
{
    const std::uint32_t inverted = ~ntohl(mask.s_addr);
    if ((inverted & (inverted + 1)) != 0) return 32;  // not contiguous: its own address alone
    return 32 - __builtin_popcount(inverted);
}

// The subnets another network may not take, as (base, prefix length) in
// host order: every record's of this user's and root's, and another user's
// only while that user keeps within what one user may hold (or the fabric
// serves it), so that no user's records can take every subnet from the
// others.
struct TakenSubnets {
    std::vector<std::pair<std::uint32_t, int>> ranges;

    void read(const std::string& except = {})
    {
        // read() is called again after a record is written, so it starts over instead of adding to
        // the old ranges.
        ranges.clear();
        const auto counts = fabric::recordsByOwner();
        const auto kept = fabric::networksTheDaemonKeeps();
        const uid_t self = ::geteuid();
        for (const auto& record : readAllRecords()) {
            // Leaves out the caller's own new record, which would otherwise overlap itself.
            if (record.id == except) continue;
            const auto count = counts.find(record.owner);
            const int length = prefixLength(record.mask);
            if (!fabric::holdsSubnetAgainst(self, record.owner, count == counts.end() ? 0 : count->second, length, kept.count(record.id) > 0))
                continue;
            ranges.emplace_back(ntohl(record.subnet.s_addr), length);
        }
    }

    bool overlaps(in_addr subnet, in_addr mask) const
    {
        const std::uint32_t base = ntohl(subnet.s_addr);
        const int length = prefixLength(mask);
        for (const auto& [otherBase, otherLength] : ranges) {
            const int shorter = std::min(length, otherLength);
            // A prefix of 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
            // Its mask of 0 makes it overlap everything.
            const std::uint32_t common = shorter == 0 ? 0 : ~std::uint32_t(0) << (32 - shorter);
            if ((base & common) == (otherBase & common)) return true;
        }
        return false;
    }
};

std::shared_ptr<Network> createRecord(const NetworkConfiguration& configuration, Status* status)
{
    if (auto failure = injectedFailure("network_create")) {
        set(status, *failure);
        return nullptr;
    }
    try {
        // Held through all the attempts, so another process of this user can't pick the same
        // subnet between the look at the records and the write.
        auto lock = lockRegistry();
        TakenSubnets taken;
        taken.read();
        const in_addr slash24 = *parseAddress("255.255.255.0");

        // Users don't share a lock, so another user's host may choose the
        // same subnet at the same moment: a host that finds another record
        // on its subnet once its own is written gives that subnet up and
        // picks again (a requested subnet is refused as taken).
        for (int attempt = 0; attempt < 8; ++attempt) {
            in_addr mask = *parseAddress("255.255.255.0");
            std::optional<in_addr> subnet;
            // Only a host-only network reserves the subnet it was configured with; in shared mode
            // it plays no part in the choice below.
            const bool requestedSubnet = configuration.mode() == Mode::hostOnly && configuration.ipv4Subnet();
            if (requestedSubnet) {
                std::uint32_t requestedMask = configuration.ipv4Subnet()->second.s_addr;
                in_addr requested{configuration.ipv4Subnet()->first.s_addr & requestedMask};
                if (taken.overlaps(requested, configuration.ipv4Subnet()->second)) {
                    set(status, kFailure);
                    return nullptr;
                }
                subnet = requested;
                mask = configuration.ipv4Subnet()->second;
            } else {
                for (int n = 64; n <= 255 && !subnet; ++n) {
                    auto candidate = parseAddress("192.168." + std::to_string(n) + ".0");
                    if (!taken.overlaps(*candidate, slash24)) subnet = candidate;
                }
                if (!subnet) {
                    set(status, kFailure);
                    return nullptr;
                }
            }

            Record record;
            record.id = UUID::random().string();
            record.generation = UUID::random().string();
            record.mode = configuration.mode();
            record.subnet = *subnet;
            record.mask = mask;
            record.configuration = describeConfiguration(configuration);
            auto impl = std::make_unique<Network::Impl>();
            impl->id = record.id;
            impl->generation = record.generation;
            impl->mode = record.mode;
            impl->subnet = record.subnet;
            impl->mask = record.mask;
            impl->handle = newHandle();
            // The creator is listed as a holder in the first version written, so the record never
            // appears without a live one.
            record.holders.push_back({static_cast<int>(::getpid()), impl->handle, {}});
            writeRecord(record);

            // The list read here also serves the next attempt: it now has the other user's record,
            // so the search passes over that subnet, and a requested subnet ends in kFailure.
            taken.read(record.id);
            if (taken.overlaps(record.subnet, record.mask)) {
                std::error_code error;
                fs::remove(recordPath(record.id), error);
                continue;
            }
            set(status, kSuccess);
            return std::make_shared<Network>(std::move(impl));
        }
        set(status, kFailure);
        return nullptr;
    } catch (const std::exception&) {
        set(status, kFailure);
        return nullptr;
    }
}

}  // namespace

std::optional<XPCObject> networkCopySerialization(const Network& network, Status* status)
{
    if (auto failure = injectedFailure("network_copy_serialization")) {
        set(status, *failure);
        return std::nullopt;
    }
    set(status, kSuccess);
    const std::string form = serializationForm();
    if (form == "data") {
        return XPCObject::data(std::string(kDataFormPrefix) + network.id() + " " + network.generation());
    }
    XPCObject dictionary = XPCObject::dictionary();
    dictionary.setData(std::string(kIDKey), network.id());
    dictionary.setData(std::string(kGenerationKey), network.generation());
    // A value that isn't data, which encodeNetworkSerialization answers with unsupportedValues.
    if (form == "unsupported") dictionary.setValue("mode", XPCObject::other());
    return dictionary;
}

namespace {
// The record (id, generation) a serialization names, or none.
std::optional<std::pair<std::string, std::string>> namedRecord(const XPCObject& serialization)
{
    // A key that is missing or holds something other than data leaves its string empty, and the
    // check at the end then answers none.
    std::string id, generation;
    if (serialization.type() == XPCObject::Type::dictionary) {
        const XPCObject* idValue = serialization.find(std::string(kIDKey));
        const XPCObject* generationValue = serialization.find(std::string(kGenerationKey));
        if (idValue && idValue->type() == XPCObject::Type::data) id = idValue->bytes();
        if (generationValue && generationValue->type() == XPCObject::Type::data) generation = generationValue->bytes();
    } else if (serialization.type() == XPCObject::Type::data) {
        const std::string& bytes = serialization.bytes();
        if (bytes.rfind(kDataFormPrefix, 0) == 0) {
            std::string rest = bytes.substr(kDataFormPrefix.size());
            auto space = rest.find(' ');
            if (space != std::string::npos) {
                id = rest.substr(0, space);
                generation = rest.substr(space + 1);
            }
        }
    }
    // Both parts must read as UUIDs before either is used. The id goes on to select a record file,
    // so arbitrary text from a serialization doesn't get that far.
    if (!UUID::parse(id) || !UUID::parse(generation)) return std::nullopt;
    return std::make_pair(std::move(id), std::move(generation));
}

std::shared_ptr<Network> joinRecord(const XPCObject& serialization, Status* status)
{
    if (auto failure = injectedFailure("network_create_with_serialization")) {
        set(status, *failure);
        return nullptr;
    }
    const auto named = namedRecord(serialization);
    if (!named) {
        set(status, kInvalidArgument);
        return nullptr;
    }
    const auto& [id, generation] = *named;
    try {
        auto lock = lockRegistry();
        auto record = readRecord(id);
        // An id that matches with another generation is refused: the serialization was made for a
        // network that has since been replaced.
        if (!record || record->generation != generation) {
            set(status, kFailure);
            return nullptr;
        }
        auto impl = std::make_unique<Network::Impl>();
        impl->id = record->id;
        impl->generation = record->generation;
        impl->mode = record->mode;
        impl->subnet = record->subnet;
        impl->mask = record->mask;
        impl->handle = newHandle();
        // Added without asking whether other holders live, which is how an orphaned record gets a
        // live holder again.
        record->holders.push_back({static_cast<int>(::getpid()), impl->handle});
        writeRecord(*record);
        set(status, kSuccess);
        return std::make_shared<Network>(std::move(impl));
    } catch (const std::exception&) {
        set(status, kFailure);
        return nullptr;
    }
}

}  // namespace

void networkGetIPv4Subnet(const Network& network, in_addr* subnet, in_addr* mask)
{
    // Either pointer may be null. The values come from the copy made at creation or joining, so
    // they are answered even after the record is gone.
    const bool unknown = unknownSubnet();
    if (subnet) *subnet = unknown ? in_addr{} : network.impl().subnet;
    if (mask) *mask = unknown ? in_addr{} : network.impl().mask;
}

void interfaceStartWithNetwork(const std::shared_ptr<Network>& network, bool allocateMACAddress,
                               dispatch::Queue queue, std::function<void(Status, InterfaceParameters)> completion)
{
    // The status is settled here, but the completion is always posted to the queue, on failure
    // too, so it never runs inside this call. On failure no MAC address is set.
    Status status = kSuccess;
    if (auto failure = injectedFailure("interface_start_with_network")) status = *failure;
    else if (!network || !network->isAlive()) status = kFailure;
    InterfaceParameters parameters;
    if (status == kSuccess && allocateMACAddress) {
        std::random_device random;
        std::array<std::uint8_t, 6> mac{};
        for (auto& byte : mac) byte = static_cast<std::uint8_t>(random());
        // Clears the multicast bit and sets the local one: 0x41 becomes 0x40 and then 0x42.
        mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFE) | 0x02);  // locally administered, unicast
        parameters.macAddress = mac;
    }
    queue.post([completion = std::move(completion), status, parameters] { completion(status, parameters); });
}

fs::path registryFolder() { return platform::systemPath("/var/run/corvane-vmnet"); }

std::vector<NetworkRecord> registryRecords()
{
    std::vector<NetworkRecord> result;
    for (const auto& record : readAllRecords()) {
        NetworkRecord out{record.id, record.generation, record.mode, record.subnet, record.mask, {}, !record.hasLiveHolder(), {}};
        for (const auto& holder : record.holders) {
            out.holderPIDs.push_back(holder.pid);
            // Dead holders stay in the pid list, but their ports are left out, since those ended
            // with the process.
            if (processAlive(holder.pid)) out.portMACs.insert(out.portMACs.end(), holder.ports.begin(), holder.ports.end());
        }
        result.push_back(std::move(out));
    }
    return result;
}

void removeNetwork(const std::string& id)
{
    // The id becomes part of a file path, so anything but a UUID is ignored.
    if (!UUID::parse(id)) return;
    auto lock = lockRegistry();
    std::error_code error;
    // Deleting the file is the whole notice: watchers in each process see the event and post their
    // handlers. An id with no record passes quietly.
    fs::remove(recordPath(id), error);
}

std::vector<std::string> releaseUnjoinableNetworks(const std::vector<SavedSerialization>& saved)
{
    // A join needs the record's id and generation both: only a saved
    // serialization naming the two keeps a record. A publisher's pid taken
    // by another process since keeps it too, which errs on keeping.
    std::set<std::pair<std::string, std::string>> joinable;
    for (const auto& entry : saved) {
        // An entry without a publisher, or whose publisher has died, protects nothing, so its
        // record can be freed.
        if (!entry.publisherPID || !processAlive(*entry.publisherPID)) continue;
        if (auto named = namedRecord(decodeNetworkSerialization(entry.bytes))) joinable.insert(std::move(*named));
    }
    std::vector<std::string> freed;
    // Every creation, join and release of this user's takes this lock and
    // writes the record with its live holder in it: a network one of their
    // processes is making or joining right now reads as held here.
    auto lock = lockRegistry();
    const uid_t self = ::geteuid();
    for (const auto& listed : readAllRecords()) {
        // Judged by the file of its own name, which must be this user's: a
        // file whose text names another record speaks for none.
        const auto record = readRecord(listed.id);
        // Each condition alone keeps the record: unreadable by now, a text naming another id,
        // another owner, a live holder, or a saved serialization with this very id and generation.
        if (!record || record->id != listed.id || record->owner != self || record->hasLiveHolder() ||
            joinable.count({record->id, record->generation}))
            continue;
        std::error_code error;
        // remove() answers false when there was no file to delete, so the list holds only ids
        // whose record this call took away.
        if (fs::remove(recordPath(record->id), error)) freed.push_back(record->id);
    }
    return freed;
}

namespace testing {

void setStatuses(const std::string& name, std::vector<Status> statuses)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // The profile is read in first, so these statuses line up behind any it lists for the same
    // call.
    readProfileLocked(h);
    auto& list = h.statuses[name];
    list.insert(list.end(), statuses.begin(), statuses.end());
}

void setSerializationForm(std::string form)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // Read before the assignment, so the value set here wins over the profile's.
    readProfileLocked(h);
    h.serializationForm = std::move(form);
}

void setUnknownSubnet(bool unknown)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    readProfileLocked(h);
    h.unknownSubnet = unknown;
}

void reset()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // Makes the next reader load the profile again; the defaults set below hold until it does.
    h.profileRead = false;
    h.statuses.clear();
    h.serializationForm = "dictionary";
    h.unknownSubnet = false;
}

}  // namespace testing
}  // namespace corvane::vmnet
