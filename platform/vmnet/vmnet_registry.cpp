#include "platform/vmnet/vmnet_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::vmnet::registry {
namespace fs = std::filesystem;

// ----- Hooks: injected statuses and the profile ---------------------------

Hooks& hooks()
{
    static Hooks instance;
    return instance;
}

// vmnet.json is read once, at the process's first call; the in-process
// hooks added afterwards go after its lists.
void readProfileLocked(Hooks& h)
{
    if (h.profileRead) return;
    h.profileRead = true;
    auto text = platform::tryReadFile(platform::systemPath("/var/db/corvane-vz/vmnet.json"), 1 << 20);
    if (!text) return;
    json document = json::parse(*text, nullptr, false);
    if (!document.is_object()) return;
    for (auto& [key, value] : document.items()) {
        if (key == "serialization" && value.is_string()) {
            h.serializationForm = value.get<std::string>();
        } else if (key == "unknownSubnet" && value.is_boolean()) {
            h.unknownSubnet = value.get<bool>();
        } else if (value.is_array()) {
            auto& list = h.statuses[key];
            for (auto& status : value) {
                if (status.is_number_unsigned()) list.push_back(status.get<Status>());
            }
        }
    }
}

// The injected status of the next call of `name`, if any.
std::optional<Status> injected(const std::string& name)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    readProfileLocked(h);
    auto it = h.statuses.find(name);
    if (it == h.statuses.end() || it->second.empty()) return std::nullopt;
    Status status = it->second.front();
    it->second.pop_front();
    return status;
}

std::string serializationForm()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    readProfileLocked(h);
    return h.serializationForm;
}

bool unknownSubnet()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    readProfileLocked(h);
    return h.unknownSubnet;
}

// A call's status: an injected failure answers alone; an injected success
// or none lets the call's own rules decide.
std::optional<Status> injectedFailure(const std::string& name)
{
    auto status = injected(name);
    if (status && *status != kSuccess) return status;
    return std::nullopt;
}

// ----- The registry ---------------------------------------------------------

std::string addressText(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::optional<in_addr> parseAddress(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

bool processAlive(int pid)
{
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that ended but that its parent hasn't reaped yet (a zombie)
    // holds nothing any more, as the fabric's daemon sees it through its
    // pidfd; its pid stays its own until it is reaped. When its state can't
    // be read it counts as alive.
    const auto stat = platform::tryReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return true;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

fs::path recordPath(const std::string& id) { return registryFolder() / (id + ".json"); }

namespace {

// Makes `path` this user's own lock file, open to them alone; false when
// another user made the name first and this isn't root. The folder is open
// to every user, so that can happen: root, whose folder it is, removes
// theirs. Made with O_EXCL, the file is this user's from its first moment,
// and the folder's sticky bit keeps it so.
bool ensureOwnLockFile(const fs::path& path)
{
    using Stage = platform::LockFileError::Stage;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) throw platform::LockFileError(Stage::open, errno, path);
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) return true;
        if (::geteuid() != 0) return false;
        ::unlink(path.c_str());
    }
    throw platform::LockFileError(Stage::open, EEXIST, path);
}

// This user's session folder (/run/user/<uid>), when it is theirs alone.
std::optional<fs::path> ownSessionFolder()
{
    const fs::path folder = platform::systemPath("/run/user/" + std::to_string(::geteuid()));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0)
        return std::nullopt;
    return folder;
}

}  // namespace

fs::path registryLockPath() { return registryFolder() / (".registry-" + std::to_string(::geteuid()) + ".lock"); }

// Serializes one user's changes of their own records between their
// processes. Each user has a lock of their own, so no user can hold up
// another's network starts; records are only ever written by their owner.
// A user whose lock name another took first uses one in their own session
// folder instead: the name, once made, stays whoever made it, so every
// process of this user agrees on which.
platform::LockFile lockRegistry()
{
    fs::create_directories(registryFolder());
    const fs::path path = registryLockPath();
    if (ensureOwnLockFile(path)) return platform::LockFile(path);
    if (auto folder = ownSessionFolder()) return platform::LockFile(*folder / "corvane-vmnet-registry.lock");
    throw platform::LockFileError(platform::LockFileError::Stage::open, EPERM, path);
}

namespace {

std::optional<Record> decodeRecord(const std::string& text)
{
    json document = json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    try {
        Record record;
        record.id = document.at("id").get<std::string>();
        record.generation = document.at("generation").get<std::string>();
        auto mode = document.at("mode").get<std::uint32_t>();
        record.mode = mode == 1000 ? Mode::hostOnly : Mode::shared;
        auto subnet = parseAddress(document.at("subnet").get<std::string>());
        auto mask = parseAddress(document.at("mask").get<std::string>());
        if (!subnet || !mask) return std::nullopt;
        record.subnet = *subnet;
        record.mask = *mask;
        for (auto& holder : document.at("holders")) {
            Holder entry{holder.at("pid").get<int>(), holder.at("handle").get<std::string>(), {}};
            if (auto ports = holder.find("ports"); ports != holder.end() && ports->is_array())
                for (const auto& port : *ports)
                    if (port.is_string()) entry.ports.push_back(port.get<std::string>());
            record.holders.push_back(std::move(entry));
        }
        if (document.contains("configuration")) record.configuration = document["configuration"];
        return record;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

// A record's text and its file's owner. The folder is open to every user,
// so whatever is under a record's name may be anyone's: only a regular file
// is read (no link followed, never blocking on a FIFO or a device a user
// put there, which would hold the reader, the root daemon among them).
std::optional<std::pair<std::string, uid_t>> readRecordFile(const fs::path& path)
{
    constexpr std::size_t kMaxRecordBytes = 1 << 20;
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::nullopt;
    const int fd = file.get();
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxRecordBytes)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxRecordBytes) return std::nullopt;
    }
    return std::make_pair(std::move(text), info.st_uid);
}

}  // namespace

std::optional<Record> readRecord(const std::string& id) { return readRecord(registryFolder(), id); }

std::optional<Record> readRecord(const fs::path& folder, const std::string& id)
{
    if (UUID::parse(id) == std::nullopt) return std::nullopt;
    auto file = readRecordFile(folder / (id + ".json"));
    if (!file) return std::nullopt;
    auto record = decodeRecord(file->first);
    if (record) record->owner = file->second;
    return record;
}

std::vector<Record> readAllRecords()
{
    std::vector<Record> records;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(registryFolder(), error)) {
        if (entry.path().extension() != ".json") continue;
        if (auto record = readRecord(entry.path().stem().string())) records.push_back(std::move(*record));
    }
    return records;
}

void writeRecord(const Record& record)
{
    json holders = json::array();
    for (const auto& holder : record.holders) {
        json entry = {{"pid", holder.pid}, {"handle", holder.handle}};
        if (!holder.ports.empty()) entry["ports"] = holder.ports;
        holders.push_back(std::move(entry));
    }
    json document = {
        {"id", record.id},
        {"generation", record.generation},
        {"mode", static_cast<std::uint32_t>(record.mode)},
        {"subnet", addressText(record.subnet)},
        {"mask", addressText(record.mask)},
        {"holders", holders},
        {"configuration", record.configuration},
    };
    platform::writeFileAtomically(recordPath(record.id), document.dump(2) + "\n", 0644);
}

json describeConfiguration(const NetworkConfiguration& configuration)
{
    json document = {
        {"nat44Disabled", configuration.nat44Disabled()},
        {"nat66Disabled", configuration.nat66Disabled()},
        {"dhcpDisabled", configuration.dhcpDisabled()},
        {"dnsProxyDisabled", configuration.dnsProxyDisabled()},
        {"routerAdvertisementDisabled", configuration.routerAdvertisementDisabled()},
    };
    if (configuration.portIsolation()) document["portIsolation"] = true;
    if (configuration.externalInterface()) document["externalInterface"] = *configuration.externalInterface();
    if (configuration.mtu()) document["mtu"] = *configuration.mtu();
    if (configuration.ipv6Prefix()) {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &configuration.ipv6Prefix()->first, text, sizeof text);
        document["ipv6Prefix"] = std::string(text) + "/" + std::to_string(configuration.ipv6Prefix()->second);
    }
    json rules = json::array();
    for (const auto& rule : configuration.portForwardingRules()) {
        rules.push_back({{"protocol", rule.protocol},
                         {"externalPort", rule.externalPort},
                         {"internalPort", rule.internalPort},
                         {"internalAddress", addressText(rule.internalAddress)}});
    }
    document["portForwardingRules"] = rules;
    json reservations = json::array();
    for (const auto& reservation : configuration.dhcpReservations()) {
        char mac[18];
        const auto& b = reservation.etherAddress;
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        reservations.push_back({{"macAddress", mac}, {"ipAddress", addressText(reservation.address)}});
    }
    document["dhcpReservations"] = reservations;
    return document;
}

}  // namespace corvane::vmnet::registry
