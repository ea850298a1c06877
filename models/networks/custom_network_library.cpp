#include "models/networks/custom_network_library.h"

#include <cstring>
#include <mutex>
#include <string>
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

// The text this process decoded last and the list it gave. A save reads the
// file twice in a row (the editor's look before it, then the edit under the
// lock) and readers come back to a file that hasn't changed: the same text
// is then compared, not decoded again. Every read still reads the file, so
// another process's change is seen at once.
struct LastDecoded {
    std::mutex lock;
    std::string text;
    std::vector<CustomNetworkConfig> networks;
};

LastDecoded& lastDecoded() {
    static LastDecoded last;
    return last;
}

std::vector<CustomNetworkConfig> decodeNetworks(std::string_view bytes) {
    LastDecoded& last = lastDecoded();
    {
        const std::lock_guard guard(last.lock);
        if (!last.text.empty() && last.text == bytes) return last.networks;
    }
    auto networks = decodeJSON<std::vector<CustomNetworkConfig>>(bytes);
    const std::lock_guard guard(last.lock);
    last.text.assign(bytes);
    last.networks = networks;
    return networks;
}

}  // namespace

std::vector<CustomNetworkConfig> CustomNetworkLibrary::loadNetworks() {
    try {
        return decodeNetworks(platform::readFile(fileURL()));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::vector<CustomNetworkConfig>> CustomNetworkLibrary::readNetworks() {
    std::string bytes;
    try {
        bytes = platform::readFile(fileURL());
    } catch (const platform::FileError& error) {
        if (error.isNotFound()) return std::vector<CustomNetworkConfig>{};
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.empty()) return std::vector<CustomNetworkConfig>{};
    try {
        return decodeNetworks(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The pretty layout of the writer (two-space indent, "key" : value, empty
// lists and objects as [] and {}) laid over compact text, which the records
// write directly: the same bytes as writing their tree pretty, without
// building the tree, which took most of a save of a large file.
std::string prettyFromCompact(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
        case '"': {
            // A string whole, escapes and all.
            const std::size_t start = i;
            for (++i; i < compact.size() && compact[i] != '"'; ++i)
                if (compact[i] == '\\') ++i;
            out.append(compact.substr(start, i - start + 1));
            break;
        }
        case '{':
        case '[':
            out += c;
            if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
                out += compact[++i];
                break;
            }
            ++depth;
            newline();
            break;
        case '}':
        case ']':
            --depth;
            newline();
            out += c;
            break;
        case ',':
            out += ',';
            newline();
            break;
        case ':': out += " : "; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void CustomNetworkLibrary::writeNetworks(const std::vector<CustomNetworkConfig>& networks) {
    const std::string bytes = prettyFromCompact(encodeJSON(networks));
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
