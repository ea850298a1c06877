// The one writer of existing VMs' config.json. Every change of the file is
// one unit of reading, changing and writing, run one at a time for the
// whole process, and every write replaces the file atomically, so readers
// that don't go through the store (the library scan) see the old or the new
// file whole, and no writer's change is lost between another's read and
// write.
//
// The file is written in one format by both writers here: pretty-printed,
// object keys sorted ascending, "/" escaped as "\/", dates as ISO 8601 text
// in UTC with fractional seconds.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/coding_fwd.h"

namespace corvane {
struct VMConfig;
}

namespace corvane::service {

class ConfigStore {
public:
    // Runs after a successful write, inside the operation, so that what it
    // starts (a push to a runner) follows the order of the writes. It must
    // not throw and must not call the store again.
    using AfterWrite = std::function<void()>;
    // Changes the raw document in place; throwing abandons the operation
    // with nothing written. It must leave only JSON values in the document
    // and must not call the store again.
    using DocumentEdit = std::function<void(Json& document)>;

    ConfigStore() = default;
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The store every caller of the service uses, made on first use.
    static ConfigStore& shared();

    // Writes the configuration as config.json at `file` (a bundle that was
    // just made, cloned or imported).
    void save(const VMConfig& config, const std::filesystem::path& file,
              const AfterWrite& afterWrite = {});

    // Writes a raw document (a JSON object; anything else is refused with
    // the invalid-request error) in the store's format.
    void write(const Json& document, const std::filesystem::path& file);

    // Reads the file as a raw document, which keeps keys VMConfig doesn't
    // know, runs `edit` on it and writes it back, also when nothing changed.
    // A file whose top level is no object fails with the invalid-request
    // error; any failure leaves the file as it was.
    void editDocument(const std::filesystem::path& file, const DocumentEdit& edit,
                      const AfterWrite& afterWrite = {});

private:
    // Runs one operation while the caller waits. Operations of one store
    // run one at a time, each on its caller's thread: parking a pool thread
    // on a queue served by the same small pool could starve it. A call made
    // from inside an edit or after-write action would wait for itself, so
    // it is refused with std::logic_error instead.
    void run(const std::function<void()>& operation);

    std::mutex lock_;
};

// The top-level keys a configuration update never takes from the client:
// "id", "os", "createdAt", "hasBootedOnce", "isTemplate", "diskFormat",
// "bootDiskLayers", "diskSizeGB", "cloudImage".
const std::set<std::string>& protectedConfigKeys();

// Equality of two optional JSON values: both absent are equal, one absent
// is not; null is a value. Values are compared as their compact text with
// sorted keys, so key order doesn't count, and 1 and true differ.
bool jsonEqual(const std::optional<Json>& a, const std::optional<Json>& b);

// A raw configuration document in the store's format.
std::string writeConfigDocument(const Json& document);

// Parses config.json bytes as a raw document: bytes that aren't JSON, or a
// lone value at the top level, fail with the JSON reader's error; a list
// with the invalid-request error.
Json parseConfigDocument(std::string_view bytes);

}  // namespace corvane::service
