/*
 * Collects which VMs read which boot disk layers, and warns when that picture may be incomplete.
 * Loaded VMs supply their layers directly, while bundles the scan refused get a second chance
 * through their config.json. Both public functions share one helper, so their warnings follow the
 * same rules.
 */
#include "service/core/disk_layer_readers.h"

#include <system_error>

#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"

namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// The warning of the scan's issues, adding a reader per refused bundle whose
// config.json still decodes when `readers` is given.
std::optional<std::string> unseenWarningOf(const std::vector<VMLibraryLoadIssue>& issues,
                                           std::vector<LayerReader>* readers) {
    std::vector<std::string> unseen;
    for (const auto& issue : issues) {
        // Without a config path there is nothing to decode, so the bundle itself is reported as
        // unseen.
        if (!issue.configPath) {
            unseen.push_back(issue.bundlePath);
            continue;
        }
        std::error_code error;
        // A config.json that is gone adds neither a reader nor a warning.
        if (!fs::exists(*issue.configPath, error)) continue;
        try {
            const VMConfig config = readVMConfigJSON(platform::readFile(*issue.configPath));
            // A config that decodes here keeps its bundle out of the warning, even when `readers`
            // is null and nothing is recorded.
            if (readers) readers->push_back({config.id, config.bootDiskLayers});
        } catch (const std::exception&) {
            unseen.push_back(issue.bundlePath);
        }
    }

    // An unreadable registry may hide whole storage locations, so it triggers the warning even
    // when `issues` is empty.
    const auto registryFile = StorageLocationStore::fileURL();
    if (StorageLocationStore::readStoredRegistry(registryFile).kind ==
        StorageLocationStore::StoredRegistry::Case::unreadable)
        unseen.push_back(registryFile.string());

    if (unseen.empty()) return std::nullopt;
    std::string joined;
    for (const auto& path : unseen) joined += (joined.empty() ? "" : ", ") + path;
    return "Corvane can't see every VM right now (" + joined +
           " isn't available or can't be read), so it can't tell whether linked clones "
           "there read this disk";
}

}  // namespace

LinkedCloneReaders linkedCloneReaders(const std::vector<VMItem>& items,
                                      const std::vector<VMLibraryLoadIssue>& issues) {
    LinkedCloneReaders result;
    // Room for the most there can be: one reader per item and one per issue.
    result.readers.reserve(items.size() + issues.size());
    for (const auto& item : items) result.readers.push_back({item.config.id, item.config.bootDiskLayers});
    result.warning = unseenWarningOf(issues, &result.readers);
    return result;
}

std::optional<std::string> unseenStorageWarning(const std::vector<VMLibraryLoadIssue>& issues) {
    return unseenWarningOf(issues, nullptr);
}

}  // namespace corvane::service
