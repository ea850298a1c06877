#include "service/snapshots/snapshot_store.h"

#include <stdexcept>

#include "base/json_coding.h"
#include "service/core/library_scan.h"

namespace corvane::service {

namespace {
[[noreturn]] void notYet() { throw std::logic_error("The snapshot store isn't built yet."); }
}  // namespace

void SnapshotFileManager::copy(const std::filesystem::path&, const std::filesystem::path&) const { notYet(); }

std::vector<ServiceSnapshot> ServiceSnapshotStore::list(const std::filesystem::path&, bool) const { notYet(); }
bool ServiceSnapshotStore::hasSnapshot(const std::string&, const std::filesystem::path&) const { return false; }
void ServiceSnapshotStore::deleteSnapshot(const std::string&, const std::filesystem::path&) const { notYet(); }
std::optional<std::set<std::string>> ServiceSnapshotStore::layerFilesReadBySnapshots(const VMItem&) const {
    return std::nullopt;
}
ServiceSnapshot ServiceSnapshotStore::select(const std::string&, const std::vector<ServiceSnapshot>&,
                                             const std::string&) {
    notYet();
}
ServiceSnapshot ServiceSnapshotStore::capture(const LibraryItem&, const std::string&, const std::string&, bool,
                                              const std::string&) const {
    notYet();
}
ServiceSnapshot ServiceSnapshotStore::capture(const VMItem&, const std::string&, const std::string&, bool,
                                              const std::string&) const {
    notYet();
}
void ServiceSnapshotStore::copyReplacingIfPresent(const std::filesystem::path&,
                                                  const std::filesystem::path&) const {
    notYet();
}
std::optional<std::uint64_t> ServiceSnapshotStore::privateSizeOfFolder(const std::filesystem::path&) {
    return std::nullopt;
}
std::optional<std::uint64_t> ServiceSnapshotStore::privateSizeOfFile(const std::filesystem::path&) {
    return std::nullopt;
}
std::uint64_t ServiceSnapshotStore::allocatedSizeOfFolder(const std::filesystem::path&) { return 0; }
void ServiceSnapshotStore::exportPackage(const std::string&, const std::filesystem::path&,
                                         const std::filesystem::path&) const {
    notYet();
}
void ServiceSnapshotStore::scrubProvisioningPassword(const std::filesystem::path&) { notYet(); }
std::vector<std::string> ServiceSnapshotStore::adoptForImport(const std::filesystem::path&, const Json&) {
    return {};
}
Json ServiceSnapshotStore::reidentifyCapturedConfig(const Json&, const Json& captured) { return captured; }

Json capturedConfig(const std::filesystem::path&) { notYet(); }
std::string bootDiskFileName(const Json&) { return "disk.img"; }
bool stripProvisioningPassword(Json&) { return false; }
bool isPlainFileName(std::string_view) { return false; }

}  // namespace corvane::service
