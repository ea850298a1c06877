#include "models/networks/custom_network_library.h"

#include <cstring>
#include <system_error>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/shared_file_lock.h"

namespace corvane {

namespace fs = std::filesystem;

fs::path CustomNetworkLibrary::fileURL() {
    return platform::applicationSupportFileURL("networks.json");
}

namespace {

std::vector<CustomNetworkConfig> decodeNetworks(std::string_view bytes) {
    return decodeJSON<std::vector<CustomNetworkConfig>>(bytes);
}

}  // namespace

std::vector<CustomNetworkConfig> CustomNetworkLibrary::loadNetworks() {
    try {
        return decodeNetworks(platform::readFile(fileURL()));
    } catch (const std::exception&) {
        return {};
    }
}

void CustomNetworkLibrary::writeNetworks(const std::vector<CustomNetworkConfig>& networks) {
    const std::string bytes = writeJSON(toJSON(networks), JSONStyle::pretty);
    const fs::path file = fileURL();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw platform::FileError::fromErrno(ec.value(), file.parent_path(), "create the folder");
    platform::writeFileAtomically(file, bytes);
}

std::vector<CustomNetworkConfig> CustomNetworkLibrary::mutate(const Edit& edit) {
    const fs::path file = fileURL();
    using platform::SharedFileLock;
    const SharedFileLock lock(file, [](SharedFileLock::Stage stage, int code) {
        const char* what = stage == SharedFileLock::Stage::open
                               ? "Could not open networks.json lock: "
                               : "Could not acquire networks.json lock: ";
        throw CustomNetworkLibraryError(code, what + std::string(std::strerror(code)));
    });

    std::vector<CustomNetworkConfig> networks;
    std::string bytes;
    try {
        bytes = platform::readFile(file);
    } catch (const platform::FileError& error) {
        // Only a missing file means "no networks yet"; any other failure
        // would replace networks we could not see.
        if (!error.isNotFound()) throw;
    }
    if (!bytes.empty()) networks = decodeNetworks(bytes);

    edit(networks);
    writeNetworks(networks);
    return networks;
}

}  // namespace corvane
