/*
 * Looks up users and administrators, judges who could change a path, and keeps VLAN definitions as
 * JSON in the state directory. Account lookups prefer the system root's own files, and the path
 * walk uses them to decide whose write access is acceptable. Preferences loads the VLAN list in
 * open, edits it in memory and stores it in commit; apply only writes a time stamp, so edits that
 * were not committed are lost with the object. interfaces.json can replace the kernel's interface
 * list and hold flags that make single operations fail.
 */
#include "platform/netconfig/netconfig.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::netconfig {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path stateDirectory() { return platform::systemPath("/var/db/corvane-netconfig"); }

namespace {

template <class T>
std::optional<T> readNumber(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "1000" is read, while "", "1000x", " 1000" and a value
    // too large for T give none. For the unsigned ids used here "-1" fails too.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::vector<std::string> splitFields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    // getline yields no empty field after a final separator. "wheel:x:10:" would give three
    // fields; this adds the fourth, the empty member list.
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

struct GroupRecord {
    gid_t gid = 0;
    std::vector<std::string> members;
};

// A group of the system root's group file when it has one, else of the
// system's group database.
std::optional<GroupRecord> findGroup(std::string_view name) {
    const fs::path file = platform::systemPath("/etc/group");
    // Once this file can be read its answer is final: a group it lacks is not looked up in the
    // system's database, so the two sources don't mix.
    if (auto text = platform::tryReadFile(file)) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            const auto fields = splitFields(line, ':');
            if (fields.size() < 3 || fields[0] != name) continue;
            auto gid = readNumber<gid_t>(fields[2]);
            // A matching line with an unreadable id ends the search; later lines of the same name
            // are not tried.
            if (!gid) return std::nullopt;
            GroupRecord record{*gid, {}};
            if (fields.size() > 3)
                for (auto& member : splitFields(fields[3], ','))
                    if (!member.empty()) record.members.push_back(member);
            return record;
        }
        return std::nullopt;
    }
    // The entry lies in storage owned by the C library that a later call may overwrite, so
    // everything needed is copied into the record.
    const group* entry = ::getgrnam(std::string(name).c_str());
    if (entry == nullptr) return std::nullopt;
    GroupRecord record{entry->gr_gid, {}};
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member)
        record.members.emplace_back(*member);
    return record;
}

using UserRecord = UserAccount;

// A user of the system root's passwd file when it has one, else of the
// system's user database.
std::optional<UserRecord> findUser(uid_t uid) {
    const fs::path file = platform::systemPath("/etc/passwd");
    if (auto text = platform::tryReadFile(file)) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            const auto fields = splitFields(line, ':');
            // A line whose id isn't a number compares unequal to uid and is skipped. In
            // "ann:x:1000:100:Ann:/home/ann", field 2 is the user id, field 3 the primary group
            // and field 5 the home folder, which may be missing.
            if (fields.size() < 4 || readNumber<uid_t>(fields[2]) != uid) continue;
            auto gid = readNumber<gid_t>(fields[3]);
            if (!gid) return std::nullopt;
            return UserRecord{fields[0], *gid, fields.size() > 5 ? fields[5] : std::string()};
        }
        return std::nullopt;
    }
    // As with getgrnam, the result is library storage, so its strings are copied before returning.
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr) return std::nullopt;
    return UserRecord{entry->pw_name, entry->pw_gid, entry->pw_dir ? entry->pw_dir : ""};
}

std::optional<GroupRecord> administratorGroup() {
    // The first group that exists wins, even with no members. Where both sudo and wheel exist,
    // only sudo counts, and a member of wheel alone is no administrator.
    for (std::string_view name : {"admin", "sudo", "wheel"})
        if (auto group = findGroup(name)) return group;
    return std::nullopt;
}

// The user of seat0's active session, as logind keeps it.
std::optional<ConsoleUser> seatUser() {
    auto text = platform::tryReadFile("/run/systemd/seats/seat0");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("ACTIVE_UID=")) continue;
        // 11 is the length of "ACTIVE_UID=", so "ACTIVE_UID=1000" leaves "1000".
        auto uid = readNumber<uid_t>(std::string_view(line).substr(11));
        if (!uid) return std::nullopt;
        auto user = findUser(*uid);
        // A user id without an account still gives a console user, with the number as its name.
        return ConsoleUser{user ? user->name : std::to_string(*uid), *uid};
    }
    return std::nullopt;
}

}  // namespace

std::optional<UserAccount> userAccount(uid_t uid) { return findUser(uid); }

std::optional<ConsoleUser> consoleUser() {
    // This file, holding a name and a user id such as "ann 1000", takes precedence over logind.
    // When it is there but malformed the answer is none, without falling back to the seat.
    if (auto text = platform::tryReadFile(stateDirectory() / "console-user")) {
        std::istringstream in(*text);
        std::string name, uidText;
        if (!(in >> name >> uidText)) return std::nullopt;
        auto uid = readNumber<uid_t>(uidText);
        if (!uid) return std::nullopt;
        return ConsoleUser{name, *uid};
    }
    return seatUser();
}

std::optional<gid_t> administratorGroupID() {
    if (auto group = administratorGroup()) return group->gid;
    return std::nullopt;
}

bool userIsAdministrator(uid_t uid) {
    // Root is answered before any lookup, so it counts even when no administrator group or account
    // entry is found.
    if (uid == 0) return true;
    const auto group = administratorGroup();
    const auto user = findUser(uid);
    if (!group || !user) return false;
    // A group's member list needn't name users who have it as their primary group, so both are
    // compared.
    if (user->primaryGroup == group->gid) return true;
    return std::find(group->members.begin(), group->members.end(), user->name) != group->members.end();
}

namespace {

// Accepts an owner who is root or an administrator, no write access for others, and group write
// access only for group 0 or the administrators' group. A root-owned 0775 folder of that group
// passes; 1777 fails, as the sticky bit earns no exception. Without an administrator group, group
// write access passes only for group 0.
bool unsafe(const struct stat& status) {
    if (status.st_uid != 0 && !userIsAdministrator(status.st_uid)) return true;
    if ((status.st_mode & S_IWOTH) != 0) return true;
    if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && administratorGroupID() != status.st_gid)
        return true;
    return false;
}

// Walks from `path` up to the system root (or "/"), both included.
std::optional<std::string> firstUnsafeOnWalk(fs::path current) {
    const fs::path top = platform::systemRoot().lexically_normal();
    for (;;) {
        struct stat status {};
        // An entry that can't be examined is reported just like one with unsuitable permissions.
        if (::lstat(current.c_str(), &status) != 0 || unsafe(status)) return current.string();
        // The top itself has been checked by now. A path outside the system root never meets
        // `top`, so the walk then ends at "/".
        if (current == top || current == current.root_path() || !current.has_relative_path()) return std::nullopt;
        fs::path parent = current.parent_path();
        if (parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

fs::path withoutTrailingSeparator(fs::path path) {
    // Normalizing keeps a final slash, so "/etc/corvane/" would differ from realpath's
    // "/etc/corvane" and cause a needless second walk. The size test keeps "/" itself.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> firstUnsafePathComponent(const fs::path& path) {
    // realpath allocates the result, which is freed once copied. A path that doesn't resolve, for
    // example because it doesn't exist, is returned as the unsafe component itself.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path.string();
    const fs::path real(resolved);
    ::free(resolved);
    // The resolved path shows who could change the target; the path as given, walked below when it
    // differs, shows who could redirect a link on the way.
    if (auto found = firstUnsafeOnWalk(real)) return found;
    const fs::path given = withoutTrailingSeparator(fs::absolute(path));
    if (given != real) return firstUnsafeOnWalk(given);
    return std::nullopt;
}

bool isAppToolLink(std::string_view target) {
    constexpr std::string_view kHelpers = "/Corvane.app/Contents/Helpers/";
    for (std::string_view name : {std::string_view("corvane"), kLegacyToolShortName}) {
        // Only the end is compared, so the application may lie in any folder:
        // "/Applications/Corvane.app/Contents/Helpers/corvane" matches. The leading slash of
        // kHelpers keeps "/opt/OtherCorvane.app/..." from matching.
        const std::string suffix = std::string(kHelpers) + std::string(name);
        if (target.ends_with(suffix)) return true;
    }
    return false;
}

// ----- VLANs ---------------------------------------------------------------------

namespace {

fs::path preferencesFile() { return stateDirectory() / "preferences.json"; }

json interfacesDocument() {
    auto text = platform::tryReadFile(stateDirectory() / "interfaces.json");
    if (!text) return json::object();
    // With exceptions turned off, broken JSON gives a value that is no object, and so counts as an
    // empty document: no listed interfaces and no faults.
    json document = json::parse(*text, nullptr, false);
    return document.is_object() ? document : json::object();
}

// Only a JSON true switches a fault on; 1 or "true" doesn't. The file is read again at each call,
// so a change takes effect with the next operation.
bool fault(std::string_view name) {
    const json document = interfacesDocument();
    auto it = document.find(name);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

namespace {
// Counts the Authorization objects that hold their flag, across the whole process: create raises
// it, the destructor lowers it.
std::atomic<int> outstandingAuthorizations{0};
}

std::optional<Authorization> Authorization::create() {
    if (fault("refuseAuthorization")) return std::nullopt;
    Authorization authorization;
    authorization.held_ = true;
    ++outstandingAuthorizations;
    return authorization;
}

// The flag moves with the object, so one create is matched by one decrement. Were the source's
// flag left set, its destructor would lower the count too, already when create moves its local
// into the returned optional.
Authorization::Authorization(Authorization&& other) noexcept : held_(other.held_) { other.held_ = false; }

Authorization::~Authorization() {
    if (held_) --outstandingAuthorizations;
}

int Authorization::outstanding() { return outstandingAuthorizations.load(); }

std::optional<Preferences> Preferences::open(std::string_view clientName, const Authorization&) {
    return open(clientName);
}

std::optional<Preferences> Preferences::open(std::string_view clientName) {
    if (fault("failOpen")) return std::nullopt;
    Preferences preferences;
    preferences.clientName_ = std::string(clientName);
    // A missing file means no VLANs yet. One that is present but isn't a JSON object fails the
    // open, so a later commit can't replace it with an empty list.
    if (auto text = platform::tryReadFile(preferencesFile())) {
        const json document = json::parse(*text, nullptr, false);
        if (!document.is_object()) return std::nullopt;
        if (auto vlans = document.find("vlans"); vlans != document.end() && vlans->is_array()) {
            for (const json& entry : *vlans) {
                if (!entry.is_object()) return std::nullopt;
                VLANInterface vlan;
                vlan.bsdName = entry.value("bsdName", "");
                // An entry without a tag gets -1, outside the 1 to 4094 that createVLAN accepts.
                vlan.tag = entry.value("tag", -1LL);
                vlan.parent = entry.value("parent", "");
                vlan.displayName = entry.value("displayName", "");
                preferences.vlans_.push_back(std::move(vlan));
            }
        }
    }
    return preferences;
}

std::optional<std::vector<PhysicalInterface>> Preferences::vlanCapableInterfaces() const {
    std::vector<PhysicalInterface> result;
    const json document = interfacesDocument();
    // A list in interfaces.json replaces the kernel's entirely, so an empty array means no capable
    // interface. Elements that aren't strings are skipped.
    if (auto listed = document.find("vlanCapable"); listed != document.end()) {
        if (!listed->is_array()) return std::nullopt;
        for (const json& name : *listed)
            if (name.is_string()) result.push_back({name.get<std::string>()});
        return result;
    }
    // The kernel's Ethernet interfaces that sit on a device.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error)) {
        auto type = platform::tryReadFile(entry.path() / "type");
        // The type has to be exactly 1, the kernel's number for Ethernet: "1\n" passes, "16\n"
        // doesn't.
        if (!type || type->rfind("1", 0) != 0 || (type->size() > 1 && (*type)[1] != '\n')) continue;
        // Purely virtual interfaces have no device entry and are left out.
        if (!fs::exists(entry.path() / "device")) continue;
        result.push_back({entry.path().filename().string()});
    }
    if (error) return std::nullopt;
    // Directory order is unspecified, so sorting keeps the answer stable. Names compare as text,
    // which puts "eth10" before "eth2".
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.bsdName < b.bsdName; });
    return result;
}

// Includes edits that haven't been committed yet.
std::optional<std::vector<VLANInterface>> Preferences::vlanInterfaces() const { return vlans_; }

std::optional<std::string> Preferences::createVLAN(const PhysicalInterface& parent, long long tag) {
    // The 802.1Q VLAN id has 12 bits, and 0 and 4095 are reserved, which leaves 1 to 4094.
    if (fault("refuseCreate") || tag < 1 || tag > 4094) return std::nullopt;
    std::set<std::string> used;
    for (const auto& vlan : vlans_) used.insert(vlan.bsdName);
    // Takes the lowest free number: with vlan0 and vlan2 present the new one is vlan1, so the name
    // of a removed VLAN can come back.
    int n = 0;
    while (used.contains("vlan" + std::to_string(n))) ++n;
    VLANInterface vlan;
    vlan.bsdName = "vlan" + std::to_string(n);
    vlan.tag = tag;
    vlan.parent = parent.bsdName;
    vlan.displayName = "VLAN (" + std::to_string(tag) + ")";
    vlans_.push_back(vlan);
    return vlan.bsdName;
}

bool Preferences::setDisplayName(std::string_view bsdName, std::string_view name) {
    for (auto& vlan : vlans_) {
        if (vlan.bsdName != bsdName) continue;
        vlan.displayName = std::string(name);
        return true;
    }
    return false;
}

bool Preferences::removeVLAN(std::string_view bsdName) {
    const auto before = vlans_.size();
    std::erase_if(vlans_, [&](const VLANInterface& vlan) { return vlan.bsdName == bsdName; });
    // The size changes only when an entry matched, so an unknown name answers false.
    return vlans_.size() != before;
}

bool Preferences::commit() {
    if (fault("failCommit")) return false;
    // The file is rebuilt from vlans_ alone and written in one step, so a removed VLAN disappears
    // from it by being absent here.
    json vlans = json::array();
    for (const auto& vlan : vlans_)
        vlans.push_back({{"bsdName", vlan.bsdName}, {"tag", vlan.tag}, {"parent", vlan.parent},
                         {"displayName", vlan.displayName}});
    // Failures to create the folder or write the file arrive as exceptions and leave as false;
    // vlans_ is untouched, so the caller may commit again.
    try {
        fs::create_directories(stateDirectory());
        platform::writeFileAtomically(preferencesFile(), json{{"vlans", vlans}}.dump(), 0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool Preferences::apply() {
    if (fault("failApply")) return false;
    try {
        // Stores whole seconds since the epoch. Nothing of vlans_ is read or written here.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        platform::writeFileAtomically(stateDirectory() / "applied",
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                                      0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::optional<std::vector<NetworkInterfaceInfo>> copyAllNetworkInterfaces() {
    std::vector<NetworkInterfaceInfo> result;
    const json document = interfacesDocument();
    // A given list is returned as it stands: neither sorted nor extended with the stored VLANs,
    // which it has to name itself if they should appear.
    if (auto listed = document.find("interfaces"); listed != document.end()) {
        if (!listed->is_array()) return std::nullopt;
        for (const json& entry : *listed) {
            if (!entry.is_object()) continue;
            NetworkInterfaceInfo info;
            info.bsdName = entry.value("bsdName", "");
            if (auto name = entry.find("displayName"); name != entry.end() && name->is_string())
                info.displayName = name->get<std::string>();
            info.type = entry.value("type", "");
            result.push_back(std::move(info));
        }
        return result;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error)) {
        const auto& folder = entry.path();
        NetworkInterfaceInfo info;
        info.bsdName = folder.filename().string();
        std::error_code ignored;
        // Bridges are recognized first, by their "bridge" entry, since they usually have no
        // device. The error_code overload turns a failed test into "not there" instead of an
        // exception.
        if (fs::exists(folder / "bridge", ignored)) {
            info.type = kInterfaceTypeBridge;
        } else if (fs::exists(folder / "device", ignored)) {
            const auto type = platform::tryReadFile(folder / "type");
            if (!type || type->rfind("1", 0) != 0 || (type->size() > 1 && (*type)[1] != '\n')) continue;
            const bool wireless = fs::exists(folder / "wireless", ignored) || fs::exists(folder / "phy80211", ignored);
            info.type = wireless ? kInterfaceTypeIEEE80211 : kInterfaceTypeEthernet;
            info.displayName = wireless ? "Wi-Fi" : "Ethernet";
        } else {
            // Neither a bridge nor backed by a device, as with the loopback interface.
            continue;
        }
        result.push_back(std::move(info));
    }
    if (error) return std::nullopt;
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.bsdName < b.bsdName; });
    // VLANs are added after the sort, so they come last and in stored order. If the preferences
    // can't be opened, the other interfaces are still returned.
    if (auto preferences = Preferences::open("copyAllNetworkInterfaces")) {
        for (const auto& vlan : preferences->vlanInterfaces().value_or(std::vector<VLANInterface>{})) {
            // An empty stored name is passed on as no display name at all.
            NetworkInterfaceInfo info{vlan.bsdName, std::nullopt, std::string(kInterfaceTypeVLAN)};
            if (!vlan.displayName.empty()) info.displayName = vlan.displayName;
            result.push_back(std::move(info));
        }
    }
    return result;
}

}  // namespace corvane::netconfig
