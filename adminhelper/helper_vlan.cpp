/*
 * Creates and deletes VLAN interfaces through the system network preferences and keeps a JSON list
 * of those it created. Creation commits and applies the network change first and records it
 * afterwards; deletion first demands a record that matches the live interface. Both hold one lock
 * from opening the preferences to saving the list, and report failure by throwing a coded error
 * whose text is built here.
 */
#include "adminhelper/helper_vlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "adminhelper/helper_firewall.h"
#include "adminhelper/helper_log.h"
#include "base/field_table.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::HelperVLAN {

namespace fs = std::filesystem;

CORVANE_DEFINE_RECORD(Record,
    field("bsdName", &Record::bsdName),
    field("tag", &Record::tag),
    field("parentBSD", &Record::parentBSD))

namespace {

std::string describe(VLANErrorCode code, std::string_view name) {
    switch (code) {
    case VLANErrorCode::noSuchPhysicalInterface: return "No physical interface named " + std::string(name) + ".";
    case VLANErrorCode::notFound: return "No VLAN interface named " + std::string(name) + ".";
    case VLANErrorCode::preferences: return "Could not open the system network preferences.";
    case VLANErrorCode::createFailed: return "macOS refused to create the VLAN interface.";
    case VLANErrorCode::notCreatedByHelper: return "Corvane's helper only removes VLANs it created.";
    case VLANErrorCode::commitFailed: return "Could not save the network configuration.";
    }
    // Reached only by a value outside the enumerators; without a default case, the compiler can
    // warn when a new code has no text.
    return {};
}

// Two calls at once would each read, change and rewrite the record file, and
// one of them would lose the other's record: they take turns.
std::mutex gVLANLock;

constexpr std::string_view kPreferencesClient = "CorvaneAdminHelper";

// Strips spaces and tabs only, unlike trimmedLines, which also strips line breaks.
std::string trimmedBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

}  // namespace

VLANError::VLANError(VLANErrorCode code, std::string_view name)
    : platform::Error(std::string(kVLANErrorDomain), static_cast<long>(code), describe(code, name)) {}

fs::path recordsPath() { return HelperFirewall::supportDirectory() / "vlans.json"; }

// With an empty result no record can match, so remove refuses every VLAN rather than deleting one
// whose origin is unknown.
std::vector<Record> loadRecords() {
    auto bytes = platform::tryReadFile(recordsPath());
    if (!bytes) return {};
    try {
        return decodeJSON<std::vector<Record>>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

// Callers have already applied their network change by now, so an exception from here would report
// failure for a change that took place.
void saveRecords(const std::vector<Record>& records) {
    try {
        fs::create_directories(recordsPath().parent_path());
        platform::writeFileAtomically(recordsPath(), encodeJSON(records), 0600);
        if (::chmod(recordsPath().c_str(), 0600) != 0)
            throw platform::FileError::fromErrno(errno, recordsPath(), "set the permissions of");
    } catch (const platform::Error& error) {
        adminhelper::helperLog("Could not record Corvane's VLANs: " + error.localizedDescription());
    } catch (const std::exception& error) {
        adminhelper::helperLog("Could not record Corvane's VLANs: " + std::string(error.what()));
    }
}

std::string create(std::string_view displayName, std::int64_t tag, std::string_view parentBSD) {
    std::lock_guard guard(gVLANLock);
    auto preferences = netconfig::Preferences::open(kPreferencesClient);
    if (!preferences) throw VLANError(VLANErrorCode::preferences);
    const auto physical = preferences->vlanCapableInterfaces();
    if (!physical) throw VLANError(VLANErrorCode::noSuchPhysicalInterface, parentBSD);
    const auto parent = std::find_if(physical->begin(), physical->end(),
                                     [&](const auto& interface) { return interface.bsdName == parentBSD; });
    if (parent == physical->end()) throw VLANError(VLANErrorCode::noSuchPhysicalInterface, parentBSD);
    const auto created = preferences->createVLAN(*parent, tag);
    if (!created) throw VLANError(VLANErrorCode::createFailed);
    // Set before the commit, so the name is saved together with the new interface.
    if (const std::string name = trimmedBlanks(displayName); !name.empty()) preferences->setDisplayName(*created, name);
    // Apply runs only after a successful commit. If either fails, the exception leaves before the
    // record file is touched.
    if (!preferences->commit() || !preferences->apply()) throw VLANError(VLANErrorCode::commitFailed);
    const std::string bsd = *created;
    adminhelper::helperLog("Created VLAN " + bsd + " (tag " + std::to_string(tag) + ") on " + std::string(parentBSD) +
                           ".");
    std::set<std::string> existing;
    if (auto vlans = preferences->vlanInterfaces())
        for (const auto& vlan : *vlans) existing.insert(vlan.bsdName);
    std::vector<Record> records;
    // Drops records of interfaces that are gone, and any old record under the new name, since a
    // name can be used again. With {vlan0, 10, en0} left over and vlan0 now created with tag 20,
    // only the tag 20 record remains.
    for (auto& record : loadRecords())
        if (existing.contains(record.bsdName) && record.bsdName != bsd) records.push_back(std::move(record));
    if (!bsd.empty()) records.push_back({bsd, tag, std::string(parentBSD)});
    saveRecords(records);
    return bsd;
}

void remove(std::string_view bsdName) {
    std::lock_guard guard(gVLANLock);
    auto preferences = netconfig::Preferences::open(kPreferencesClient);
    if (!preferences) throw VLANError(VLANErrorCode::preferences);
    const auto vlans = preferences->vlanInterfaces();
    if (!vlans) throw VLANError(VLANErrorCode::notFound, bsdName);
    const auto vlan =
        std::find_if(vlans->begin(), vlans->end(), [&](const auto& interface) { return interface.bsdName == bsdName; });
    if (vlan == vlans->end()) throw VLANError(VLANErrorCode::notFound, bsdName);
    // Built from the live interface's tag and parent, not from the name alone. If the file holds
    // {vlan0, 10, en0} but vlan0 now has tag 20, nothing matches and the interface is left alone.
    const Record wanted{std::string(bsdName), vlan->tag, vlan->parent};
    auto records = loadRecords();
    if (std::find(records.begin(), records.end(), wanted) == records.end()) {
        adminhelper::helperLog("Left VLAN " + std::string(bsdName) + " alone: Corvane's helper didn't create it.");
        throw VLANError(VLANErrorCode::notCreatedByHelper);
    }
    // The record is erased only after all three steps succeed; a failure keeps it on file, so a
    // later attempt still finds the VLAN recognised as the helper's.
    if (!preferences->removeVLAN(bsdName) || !preferences->commit() || !preferences->apply())
        throw VLANError(VLANErrorCode::commitFailed);
    // Removes every equal record, so a duplicate in the file can't outlive the interface.
    std::erase(records, wanted);
    saveRecords(records);
    adminhelper::helperLog("Deleted VLAN " + std::string(bsdName) + ".");
}

}  // namespace corvane::HelperVLAN
