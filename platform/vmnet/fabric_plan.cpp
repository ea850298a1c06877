// The fabric's plan of a network, read from the registry's record.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "platform/foundation/files.h"

#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet_registry.h"

namespace corvane::vmnet::fabric {

using namespace registry;
namespace fs = std::filesystem;

namespace {

// A missing key or a value of another type, such as 1 or "true", counts as false, so a badly typed
// switch doesn't throw.
bool flag(const json& document, const char* key)
{
    auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<PlannedNetwork> plannedNetwork(const std::string& id)
{
    auto record = readRecord(id);
    if (!record) return std::nullopt;
    PlannedNetwork out;
    out.owner = record->owner;
    for (const auto& holder : record->holders) out.holderPIDs.push_back(holder.pid);
    NetworkPlan& plan = out.plan;
    plan.id = record->id;
    plan.generation = record->generation;
    plan.hostOnly = record->mode == Mode::hostOnly;
    plan.subnet = addressText(record->subnet);
    plan.mask = addressText(record->mask);
    const json& c = record->configuration;
    // Without a configuration object the plan still carries its identity, mode, subnet and mask;
    // the other settings keep their defaults.
    if (!c.is_object()) return out;
    plan.nat44Disabled = flag(c, "nat44Disabled");
    plan.dhcpDisabled = flag(c, "dhcpDisabled");
    plan.isolation = flag(c, "portIsolation");
    // A missing key or a wrong type throws out of the whole block: entries already pushed stay,
    // while the rest, including reservations after a bad forwarding rule, aren't read.
    try {
        if (auto it = c.find("externalInterface"); it != c.end() && it->is_string()) plan.externalInterface = it->get<std::string>();
        if (auto it = c.find("mtu"); it != c.end() && it->is_number_unsigned()) plan.mtu = it->get<std::uint32_t>();
        if (auto it = c.find("portForwardingRules"); it != c.end() && it->is_array()) {
            for (const auto& rule : *it) {
                PlannedForward forward;
                forward.protocol = rule.at("protocol").get<std::uint8_t>();
                forward.externalPort = rule.at("externalPort").get<std::uint16_t>();
                forward.internalPort = rule.at("internalPort").get<std::uint16_t>();
                auto address = parseAddress(rule.at("internalAddress").get<std::string>());
                // Unlike a missing key, an unreadable address or a protocol other than 6 or 17
                // drops just this rule, and the loop goes on.
                if (!address || (forward.protocol != 6 && forward.protocol != 17)) continue;
                forward.internalAddress = addressText(*address);
                plan.forwards.push_back(std::move(forward));
            }
        }
        if (auto it = c.find("dhcpReservations"); it != c.end() && it->is_array()) {
            for (const auto& entry : *it) {
                auto mac = normalizedMAC(entry.at("macAddress").get<std::string>());
                auto address = parseAddress(entry.at("ipAddress").get<std::string>());
                if (!mac || !address) continue;
                plan.reservations.push_back({*mac, addressText(*address)});
            }
        }
    } catch (const json::exception&) {
        // A damaged part of the configuration is left out of the plan.
    }
    return out;
}

std::map<uid_t, std::size_t> recordsByOwner()
{
    std::map<uid_t, std::size_t> counts;
    std::error_code error;
    // With the error code, a folder that can't be opened gives an empty range, hence no counts,
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(registryFolder(), error)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json" || !UUID::parse(path.stem().string())) continue;
        struct stat info{};
        // lstat doesn't follow links, so a symbolic link named like a record isn't counted for
        // anyone.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // The file's owner on disk counts, not what the record says: two files of uid 1000 and one
        // of root give {0: 1, 1000: 2}.
        ++counts[info.st_uid];
    }
    return counts;
}

std::set<std::string> networksTheDaemonKeeps()
{
    std::set<std::string> kept;
    // Group or others having write permission disqualifies a path: 0644 & 022 is 0 and passes,
    // 0664 & 022 is 020 and fails.
    const auto rootsAlone = [](const fs::path& path, bool folder) {
        struct stat info{};
        return ::lstat(path.c_str(), &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
               info.st_uid == 0 && (info.st_mode & 022) == 0;
    };
    const fs::path file = daemonFolder() / "state.json";
    // The folder is checked too, since whoever can write to it could replace the file.
    if (!rootsAlone(daemonFolder(), true) || !rootsAlone(file, false)) return kept;
    // Parsing without exceptions turns malformed text into a discarded value, which the object
    // check below rejects.
    const json state = json::parse(platform::tryReadFile(file, 1 << 20).value_or(""), nullptr, false);
    if (!state.is_object() || !state.contains("networks") || !state["networks"].is_array()) return kept;
    for (const auto& entry : state["networks"])
        if (entry.is_object() && entry.contains("network") && entry["network"].is_string()) kept.insert(entry["network"].get<std::string>());
    return kept;
}

bool holdsSubnetAgainst(uid_t asker, uid_t owner, std::size_t ownerRecords, int prefixLength, bool keptByDaemon)
{
    if (owner == asker || owner == 0 || keptByDaemon) return true;
    // A longer prefix is a smaller subnet, so another user's too wide one doesn't count. An owner
    // over the limit loses the hold of every record the daemon doesn't keep, not just the surplus
    // ones.
    return prefixLength >= kWidestUserPrefix && ownerRecords <= kMaxNetworksPerUser;
}

}  // namespace corvane::vmnet::fabric
