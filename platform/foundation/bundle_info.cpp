/*
 * Finds application bundles on disk and turns their Info.plist files into JSON values. The file's
 * bytes become a libplist tree, the tree is converted recursively, and its top-level entries form
 * the dictionary that a Bundle keeps beside its location. The search for the application's bundle
 * first tries the layout around the executable's own path, then climbs from its resolved path
 * until an identifier matches. A missing file, bundle or key comes back as an empty optional.
 */
#include "platform/foundation/bundle_info.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <plist/plist.h>

#include "platform/foundation/files.h"

namespace corvane::platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// An Info.plist is a few kilobytes; anything this large is not one.
constexpr std::uint64_t kMaxInfoPlistBytes = 8u * 1024u * 1024u;

// Frees the whole tree on every way out of readInfoPropertyList. Child nodes belong to their root,
// so only the root is held, and a holder must not be copied, as both copies would free it.
struct PlistHolder {
    plist_t node = nullptr;
    ~PlistHolder() {
        if (node != nullptr) plist_free(node);
    }
};

}  // namespace

Json jsonFromPropertyList(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Integers that fit are stored signed and only larger ones unsigned: 9223372036854775807
        // is still signed, and one more is not.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
        return value;
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_STRING: {
        // By pointer and length: the library's copy asserts when the text
        // holds a NUL byte, which an XML file may, and would end the process.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return text != nullptr ? std::string(text, static_cast<std::size_t>(length)) : std::string();
    }
    case PLIST_KEY: {
        char* text = nullptr;
        plist_get_key_val(node, &text);
        std::string value = text != nullptr ? text : "";
        // The library hands out an allocated copy of the key, which is the caller's to free once
        // the string has its own.
        std::free(text);
        return value;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Json::binary_t::container_type data;
        // Copied by length, since the data may contain zero bytes.
        if (bytes != nullptr) data.assign(bytes, bytes + length);
        std::free(bytes);
        // Kept as binary and not as a string, so infoText won't return it as text.
        return Json::binary(std::move(data));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // Seconds with a fraction: 10 s and 250000 microseconds give 10.25.
        return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
    }
    case PLIST_ARRAY: {
        Json array = Json::array();
        const std::uint32_t size = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < size; ++i)
            array.push_back(jsonFromPropertyList(plist_array_get_item(node, i)));
        return array;
    }
    case PLIST_DICT: {
        Json object = Json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        while (iter != nullptr) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            // A null value marks the end of the iteration. The values are borrowed from the tree,
            // but each key is a copy that has to be freed on this path too.
            if (value == nullptr) {
                std::free(key);
                break;
            }
            object[key != nullptr ? key : ""] = jsonFromPropertyList(value);
            std::free(key);
        }
        std::free(iter);
        return object;
    }
    case PLIST_NONE:
    default: return nullptr;
    }
}

std::optional<BundleInfoDictionary> readInfoPropertyList(const fs::path& file) {
    std::string bytes;
    try {
        // A read that throws counts as having no property list, so callers see no difference
        // between the two.
        bytes = readFile(file, kMaxInfoPlistBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The parser takes a 32-bit length, and the cast below would silently cut a larger size.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    PlistHolder root;
    // Success is judged by root.node, which starts out null, and by the root being a dictionary;
    // any other root has no keys to offer.
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
    if (root.node == nullptr || plist_get_node_type(root.node) != PLIST_DICT) return std::nullopt;
    Json object = jsonFromPropertyList(root.node);
    BundleInfoDictionary info;
    for (auto& [key, value] : object.items()) info.emplace(key, std::move(value));
    return info;
}

std::optional<std::string> infoText(const BundleInfoDictionary& info, std::string_view key) {
    auto it = info.find(key);
    // A value of another type is not converted: the number 12 under the key gives nothing, not
    // "12".
    if (it == info.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<Bundle> Bundle::open(const fs::path& location) {
    std::error_code error;
    if (location.empty() || !fs::is_directory(location, error)) return std::nullopt;
    Bundle bundle;
    bundle.location_ = location;
    // Two layouts are tried, Contents/Info.plist first. A directory with neither still opens, so a
    // Bundle in hand doesn't prove that it has any information.
    bundle.info_ = readInfoPropertyList(location / "Contents" / "Info.plist");
    if (!bundle.info_) bundle.info_ = readInfoPropertyList(location / "Info.plist");
    return bundle;
}

Bundle Bundle::forExecutable(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    const fs::path contents = folder.parent_path();
    const fs::path candidate = contents.parent_path();
    Bundle bundle;
    // Judged by names alone: /opt/Tool.app/Contents/MacOS/tool gives /opt/Tool.app, and links are
    // not followed.
    if (folder.filename() == "MacOS" && contents.filename() == "Contents" &&
        candidate.extension() == ".app") {
        if (auto opened = open(candidate)) bundle = std::move(*opened);
        else bundle.location_ = candidate;
    } else {
        // A bare executable: on the shipping platform its information is
        // embedded in the binary; here it has none of its own.
        bundle.location_ = folder;
    }
    // Set after the branches, because moving in the opened bundle replaces the whole object and
    // open() doesn't know the executable.
    bundle.executable_ = executable;
    return bundle;
}

const Bundle& Bundle::main() {
    // Never destroyed: a pool thread may still be looking up the bundle (a
    // helper task's path) while the process runs its exit handlers, and a
    // destroyed static would hand it freed memory.
    static const Bundle* const bundle = [] {
        // Without an executable path the bundle stays empty, and the overloads without arguments
        // then return nothing.
        if (auto executable = currentExecutablePath()) return new Bundle(forExecutable(*executable));
        return new Bundle();
    }();
    return *bundle;
}

std::optional<std::string> Bundle::identifier() const {
    if (!info_) return std::nullopt;
    return infoText(*info_, "CFBundleIdentifier");
}

std::optional<fs::path> currentExecutablePath() {
    return resolvingSymlinks("/proc/self/exe");
}

std::optional<fs::path> resolvingSymlinks(const fs::path& path) {
    std::error_code error;
    // The canonical path exists only for a file that exists, so a missing file gives nothing, not
    // an unresolved path.
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

namespace {

bool isAppBundle(const fs::path& location) {
    auto bundle = Bundle::open(location);
    // An absent identifier compares unequal, so a bundle without a readable Info.plist is not a
    // match.
    return bundle && bundle->identifier() == kAppBundleIdentifier;
}

}  // namespace

std::optional<fs::path> locateAppBundle(const fs::path& executable) {
    const Bundle main = Bundle::forExecutable(executable);
    if (main.identifier() == kAppBundleIdentifier) return main.location();

    // The helpers and the runner lie inside the application bundle; a program
    // started through a link still belongs to the bundle of its real file.
    const auto resolved = resolvingSymlinks(executable);
    if (!resolved) return std::nullopt;
    // Climbs from the file to the root. A nested helper bundle with another identifier is passed
    // over: from /opt/Tool.app/Contents/Helpers/Aid.app/Contents/MacOS/aid the walk looks at
    // Aid.app and goes on to Tool.app.
    for (fs::path path = *resolved;; path = path.parent_path()) {
        if (path == "/" || path.empty()) return std::nullopt;
        if (path.extension() == ".app" && isAppBundle(path)) return path;
        // The parent of a root is the root itself, so without this stop the loop could go on for
        // ever.
        if (path.parent_path() == path) return std::nullopt;
    }
}

std::optional<fs::path> locateAppBundle() {
    const auto& executable = Bundle::main().executablePath();
    if (!executable) return std::nullopt;
    return locateAppBundle(*executable);
}

std::optional<BundleInfoDictionary> appBundleInfo(const fs::path& executable) {
    const Bundle main = Bundle::forExecutable(executable);
    // The executable's own bundle answers without a climb. Otherwise the located bundle is opened
    // again, because locateAppBundle returns only its path.
    if (main.identifier() == kAppBundleIdentifier) return main.infoDictionary();
    const auto location = locateAppBundle(executable);
    if (!location) return std::nullopt;
    const auto bundle = Bundle::open(*location);
    if (!bundle) return std::nullopt;
    return bundle->infoDictionary();
}

std::optional<BundleInfoDictionary> appBundleInfo() {
    const auto& executable = Bundle::main().executablePath();
    if (!executable) return std::nullopt;
    return appBundleInfo(*executable);
}

}  // namespace corvane::platform
