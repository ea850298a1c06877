/*
 * Sets up files and storage locations for the images tests and reads back what the service
 * recorded. The helpers hold no state of their own: what they make lives on disk or in the
 * location and operation stores, so those must already point at a test's private folders. Writing
 * goes through one helper that makes parent folders first, which lets the restore image and the
 * attribute probe start from a folder that doesn't exist yet.
 */
#include "service/images/testing/image_test_files.h"

#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "models/storage/storage_location_store.h"
#include "service/core/operation_store.h"

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"

namespace corvane::service::image_testing {

namespace fs = std::filesystem;

// `folders` must hold at least one entry, since the first location becomes the default. Locations
// registered earlier are dropped.
std::vector<std::string> registerLocations(const std::vector<fs::path>& folders) {
    std::vector<std::string> ids;
    for (const fs::path& folder : folders) fs::create_directories(folder);
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        registry.locations.clear();
        for (std::size_t i = 0; i < folders.size(); ++i)
            registry.locations.push_back({UUID::random(), "L" + std::to_string(i), folders[i]});
        registry.defaultLocationID = registry.locations.front().id;
        // Starting from empty keeps one id per folder even if the closure runs more than once.
        ids.clear();
        for (const auto& location : registry.locations) ids.push_back(location.id.string());
    });
    return ids;
}

std::vector<DurableOperationRecord> allOperationRecords() {
    std::map<UUID, DurableOperationRecord> byID;
    for (const auto& record : OperationStore().loadAll()) byID[record.id] = record;
    // A history that can't be read counts as empty.
    std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) {
            auto record = decodeJSON<DurableOperationRecord>(line);
            // Replaces a live record with the same id, and an earlier history line too, so each
            // operation appears once.
            byID[record.id] = record;
        }
    std::vector<DurableOperationRecord> all;
    for (auto& [id, record] : byID) all.push_back(record);
    // The map is ordered by id, so age needs its own sort; records with equal times come in no set
    // order.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    return all;
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are handed over
    // before the caller goes on.
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string sha256Hex(std::string_view bytes) {
    return security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, bytes));
}

std::string errorText(const std::function<void()>& work) {
    try {
        // Only exceptions derived from std::exception become text; others pass through to the
        // caller.
        work();
    } catch (const std::exception& failure) {
        return platform::describeError(failure);
    }
    return "(no failure)";
}

bool userAttributesWork(const fs::path& folder) {
    const fs::path probe = folder / ".attribute-probe";
    writeFile(probe, "x");
    const bool works = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return works;
}

std::string restoreImage(const fs::path& scratch, const std::string& version, const std::string& build,
                         const std::string& productTypes, std::size_t padding) {
    writeFile(scratch / "Restore.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>ProductVersion</key>"
              "<string>" + version + "</string>\n<key>ProductBuildVersion</key><string>" + build +
                  "</string>\n<key>SupportedProductTypes</key><array>" + productTypes + "</array>\n</dict>\n</plist>\n");
    writeFile(scratch / "padding", std::string(padding, 'p'));
    const fs::path zip = scratch / "image.zip";
    // zip updates an archive that already exists, so an earlier one must go first.
    fs::remove(zip);
    // `-j` drops the folders, leaving Restore.plist at the archive's root; `-0` stores without
    // compressing, so 1000 padding bytes add at least 1000 to the archive.
    const auto zipped = platform::runProcess("/usr/bin/zip", {"-q", "-j", "-0", zip.string(),
                                                              (scratch / "Restore.plist").string(),
                                                              (scratch / "padding").string()});
    if (zipped.exitStatus != 0) throw std::runtime_error("zip failed: " + zipped.standardError);
    return platform::readFile(zip);
}

}  // namespace corvane::service::image_testing
