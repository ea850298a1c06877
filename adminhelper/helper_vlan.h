// VLAN interfaces the helper creates on the Mac's physical interfaces for
// VMs that bridge to a tagged network, and deletes again, never one that
// somebody else made: the record file says which are the helper's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "platform/foundation/error.h"

namespace corvane::HelperVLAN {

struct Record {
    std::string bsdName;
    std::int64_t tag = 0;
    std::string parentBSD;
    CORVANE_RECORD(Record)
};

inline constexpr std::string_view kVLANErrorDomain = "com.halvorn.corvane.adminhelper.HelperVLAN";
enum class VLANErrorCode : long {
    noSuchPhysicalInterface = 1,
    notFound = 2,
    preferences = 3,
    createFailed = 4,
    notCreatedByHelper = 5,
    commitFailed = 6,
};
constexpr std::string_view errorDomain(VLANErrorCode) { return kVLANErrorDomain; }

// The description is the text the caller receives.
class VLANError : public platform::Error {
public:
    VLANError(VLANErrorCode code, std::string_view name = {});
};

// "/Library/Application Support/Corvane/vlans.json".
std::filesystem::path recordsPath();

// Creates a VLAN with `tag` on `parentBSD` and answers its BSD name; a name
// that isn't blank after trimming becomes its display name.
std::string create(std::string_view displayName, std::int64_t tag, std::string_view parentBSD);
// Deletes a VLAN the helper created (same name, tag and parent).
void remove(std::string_view bsdName);

// A missing, unreadable or undecodable file reads as no records.
std::vector<Record> loadRecords();
// Written compact and atomically, mode 0600; a failure is logged only.
void saveRecords(const std::vector<Record>& records);

}  // namespace corvane::HelperVLAN
