#pragma once

// Inside the vmnet stand-in: the injected statuses and profile of the tests
// and the registry's records, kept apart from vmnet.cpp (the networks and
// their calls), which uses them. vmnet_registry.cpp defines them.

#include <netinet/in.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/lock_file.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnet::registry {

using nlohmann::json;

// ----- Hooks: injected statuses and the profile ---------------------------

struct Hooks {
    std::mutex mutex;
    bool profileRead = false;
    std::map<std::string, std::deque<Status>> statuses;
    std::string serializationForm = "dictionary";
    bool unknownSubnet = false;
};


Hooks& hooks();
// vmnet.json is read once, at the process's first call; the in-process
// hooks added afterwards go after its lists.
void readProfileLocked(Hooks& h);
// The injected status of the next call of `name`, if any.
std::optional<Status> injected(const std::string& name);
std::string serializationForm();
bool unknownSubnet();
// A call's status: an injected failure answers alone; an injected success
// or none lets the call's own rules decide.
std::optional<Status> injectedFailure(const std::string& name);

// ----- The registry ---------------------------------------------------------

std::string addressText(in_addr address);
std::optional<in_addr> parseAddress(const std::string& text);
// Whether `pid` runs: an ended process not yet reaped (a zombie) doesn't.
bool processAlive(int pid);

struct Holder {
    int pid = 0;
    std::string handle;
    // MAC addresses of the VM ports this holder attached.
    std::vector<std::string> ports;
};

struct Record {
    std::string id;
    std::string generation;
    Mode mode = Mode::shared;
    in_addr subnet{};
    in_addr mask{};
    std::vector<Holder> holders;
    json configuration;
    // The user owning the record's file, as read (never written).
    uid_t owner = 0;

    bool hasLiveHolder() const
    {
        for (const auto& holder : holders) {
            if (processAlive(holder.pid)) return true;
        }
        return false;
    }
};


std::filesystem::path recordPath(const std::string& id);
// "<registry>/.registry-<uid>.lock": this user's lock of the registry.
std::filesystem::path registryLockPath();
// Serializes this user's changes of their own records between their
// processes (no other user can take it). When another user made the lock's
// name first, root removes it; anyone else locks "corvane-vmnet-registry.lock"
// in their own /run/user/<uid>, or, without one, gets a LockFileError.
platform::LockFile lockRegistry();
std::optional<Record> readRecord(const std::string& id);
// The record `id` in the registry folder `folder` (a process watching records
// of a system root it no longer uses).
std::optional<Record> readRecord(const std::filesystem::path& folder, const std::string& id);
std::vector<Record> readAllRecords();
void writeRecord(const Record& record);
json describeConfiguration(const NetworkConfiguration& configuration);

}  // namespace corvane::vmnet::registry
