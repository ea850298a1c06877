#include "service/core/config_store.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan_cache.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// The stores whose operation the calling thread runs now: a nested call
// into one of them is refused rather than left to wait for itself.
thread_local std::vector<const ConfigStore*> storesInUse;

struct InUse {
    explicit InUse(const ConfigStore* store) { storesInUse.push_back(store); }
    ~InUse() { storesInUse.pop_back(); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};

// Writes the file and hands the scan's cache what it now holds, so the next
// scan takes the written configuration without decoding it again.
void writeAndRefresh(const fs::path& file, std::string_view bytes) {
    const std::int64_t startedNS = wallClockNS();
    platform::writeFileAtomically(file, bytes);
    LibraryScanCache::shared().refreshAfterWrite(file, bytes, startedNS);
}

}  // namespace

ConfigStore& ConfigStore::shared() {
    static ConfigStore store;
    return store;
}

void ConfigStore::run(const std::function<void()>& operation) {
    if (std::find(storesInUse.begin(), storesInUse.end(), this) != storesInUse.end())
        throw std::logic_error(
            "The configuration store was called from inside one of its own operations; "
            "finish the operation first and make the second change after it.");
    const std::lock_guard guard(lock_);
    const InUse inUse(this);
    operation();
}

void ConfigStore::save(const VMConfig& config, const fs::path& file, const AfterWrite& afterWrite) {
    run([&] {
        writeAndRefresh(file, writeVMConfigJSON(config));
        if (afterWrite) afterWrite();
    });
}

void ConfigStore::write(const Json& document, const fs::path& file) {
    if (!document.is_object()) throw ServiceError::invalidRequest();
    run([&] { writeAndRefresh(file, writeConfigDocument(document)); });
}

void ConfigStore::editDocument(const fs::path& file, const DocumentEdit& edit,
                               const AfterWrite& afterWrite) {
    run([&] {
        Json document = parseConfigDocument(platform::readFile(file));
        edit(document);
        // Serialised before anything is written, so a document the edit left
        // unwritable fails with the file untouched.
        const std::string bytes = writeConfigDocument(document);
        writeAndRefresh(file, bytes);
        if (afterWrite) afterWrite();
    });
}

const std::set<std::string>& protectedConfigKeys() {
    static const std::set<std::string> keys{"id",         "os",           "createdAt",
                                            "hasBootedOnce", "isTemplate", "diskFormat",
                                            "bootDiskLayers", "diskSizeGB", "cloudImage"};
    return keys;
}

bool jsonEqual(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a || !b) return !a && !b;
    try {
        Json left = Json::array();
        left.push_back(*a);
        Json right = Json::array();
        right.push_back(*b);
        return writeJSON(left) == writeJSON(right);
    } catch (const std::exception&) {
        return false;
    }
}

std::string writeConfigDocument(const Json& document) {
    // The same writer and style as the configuration encoder, so a file
    // keeps one format whichever of the two wrote it last.
    return writeJSON(document, JSONStyle::pretty);
}

Json parseConfigDocument(std::string_view bytes) {
    Json document = parseJSON(bytes);
    if (document.is_object()) return document;
    if (document.is_array()) throw ServiceError::invalidRequest();
    throw DecodingError::dataCorrupted(
        CodingPath{}, "The JSON text holds only " + describeJSONKind(document) +
                          " at its top level, where an object was expected.");
}

}  // namespace corvane::service
