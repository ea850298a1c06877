// A VM's config.json as the library scan reads it into its cache, and the
// merge patch of updateConfigMerge applied onto it.
//
// Input: one byte choosing the case, then
//   0  the file: decoded as the scan decodes it; its document decodes to the
//      same configuration, and is the stored object itself only when that
//      object is exactly the encoder's text of it;
//   1  the editor's base document and its edited one, separated by a NUL
//      byte, merged onto a valid config.json: the merge succeeds or fails
//      with nothing written; what it writes is a configuration, keys the
//      editor didn't change keep what the file held, and the VM keeps its id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "service/core/config_store.h"
#include "service/core/library_scan_cache.h"
#include "service/library/config_store_updates.h"

namespace {

using namespace corvane;
using namespace corvane::service;
namespace fs = std::filesystem;

// What the file holds before each merge: a configuration the settings editor wrote.
constexpr std::string_view kStored =
    R"({"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"Dev","os":"linux","cpuCount":2,"memoryMB":2048,)"
    R"("diskSizeGB":16,"macAddress":"aa:bb:cc:dd:ee:ff","hasBootedOnce":true,"createdAt":"2025-06-01T10:00:00Z",)"
    R"("notes":"kept"})";

using corvane::fuzzing::fail;
using corvane::fuzzing::readFile;

const fs::path& bundle() {
    static const fs::path path = [] {
        const fs::path folder = corvane::fuzzing::scratchFolder("config-file-fuzz") / "Dev.corvane";
        fs::create_directories(folder);
        return folder;
    }();
    return path;
}

void scanRead(std::string_view bytes) {
    DecodedConfig decoded;
    try {
        decoded = decodeStoredConfig(bytes);
    } catch (const std::exception&) {
        return;
    }
    std::shared_ptr<const Json> document;
    try {
        document = documentOf(decoded);
    } catch (const std::exception&) {
        return;  // a configuration that doesn't encode as an object is skipped
    }
    if (!(decodeJSON<VMConfig>(writeJSON(*document)) == *decoded.config))
        fail("A configuration's document decodes to another configuration.");
    if (document == decoded.storedDocument && writeJSON(*document) != encodeJSON(*decoded.config) &&
        *document != parseJSON(encodeJSON(*decoded.config)))
        fail("The stored object stood in for a document it isn't.");
}

void merge(std::string_view input) {
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return;
    const std::string_view base = input.substr(0, split);
    const std::string_view edited = input.substr(split + 1);
    const fs::path file = bundle() / "config.json";
    corvane::fuzzing::writeFile(file, kStored);
    const Json stored = parseJSON(kStored);
    try {
        const ConfigUpdateResult result = mergeConfigFile(ConfigStore::shared(), file, base, edited);
        const std::string written = readFile(file);
        const VMConfig reread = decodeJSON<VMConfig>(written);
        if (!(reread == result.config)) {
            std::fprintf(stderr, "written: %s\nanswered: %s\n", encodeJSON(reread).c_str(), encodeJSON(result.config).c_str());
            fail("A merge answered another configuration than it wrote.");
        }
        if (reread.id.string() != "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9") fail("A merge changed the VM's id.");
        const Json baseDocument = parseJSON(base);
        const Json editedDocument = parseJSON(edited);
        const Json writtenDocument = parseJSON(written);
        for (const auto& [key, value] : stored.items()) {
            const bool changed = baseDocument.contains(key) != editedDocument.contains(key) ||
                                 (baseDocument.contains(key) && baseDocument[key] != editedDocument[key]);
            if (!changed && writtenDocument.contains(key) && writtenDocument[key] != value && key != "id")
                fail("A merge changed a key the editor didn't touch.");
        }
    } catch (const std::exception&) {
        if (readFile(file) != kStored) fail("A refused merge wrote the file.");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        scanRead(input);
    else
        merge(input);
    return 0;
}
