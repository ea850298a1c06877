#include "platform/foundation/user_defaults.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kStandardSuite = "com.halvorn.corvane";
// A defaults file is small; anything this large is not one.
constexpr std::uint64_t kMaxDefaultsBytes = 16u * 1024u * 1024u;

struct PlistRoot {
    plist_t node = nullptr;
    ~PlistRoot()
    {
        if (node != nullptr) plist_free(node);
    }
};

plist_t plistFromJSON(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::boolean: return plist_new_bool(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: {
        // This property-list library keeps unsigned integers only; a negative
        // one is kept as a real, which reads back as the same number.
        const std::int64_t number = value.get<std::int64_t>();
        if (number >= 0) return plist_new_uint(static_cast<std::uint64_t>(number));
        return plist_new_real(static_cast<double>(number));
    }
    case Json::value_t::number_unsigned: return plist_new_uint(value.get<std::uint64_t>());
    case Json::value_t::number_float: return plist_new_real(value.get<double>());
    case Json::value_t::string: return plist_new_string(value.get_ref<const std::string&>().c_str());
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case Json::value_t::array: {
        plist_t array = plist_new_array();
        for (const auto& item : value)
            plist_array_append_item(array, plistFromJSON(item));
        return array;
    }
    case Json::value_t::object: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items()) plist_dict_set_item(dict, key.c_str(), plistFromJSON(item));
        return dict;
    }
    default: return plist_new_string("");
    }
}

// Domains of other makers belong to the system, which Linux lacks.
bool isForeignDomain(std::string_view suite)
{
    return suite.starts_with("com.apple.");
}

// What tells one version of a defaults file from another without reading it:
// a replacement (how every writer here writes) has a new inode, an edit in
// place a new size or new times.
struct DefaultsFileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

DefaultsFileVersion defaultsVersionOf(const struct stat& info)
{
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool sameFileTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameDefaultsVersion(const DefaultsFileVersion& a, const DefaultsFileVersion& b)
{
    if (a.exists != b.exists) return false;
    if (!a.exists) return true;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameFileTime(a.modified, b.modified) &&
           sameFileTime(a.changed, b.changed);
}

// The parsed copy of one defaults file. `root` is the tree a write edits
// and writes out (it keeps dates as dates); `values` answers reads by key.
struct ParsedDefaultsFile {
    bool current = false;
    DefaultsFileVersion version;
    PlistRoot root;
    BundleInfoDictionary values;
};

std::atomic<std::uint64_t> defaultsParseCount{0};

// Every store of a suite shares its file's copy; the lock covers the copies
// and each write, so a read never sees a copy halfway through an edit.
std::mutex& parsedFilesMutex()
{
    static auto* const mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: a store may still be read or written while the process's
// statics go.
std::map<std::string, std::unique_ptr<ParsedDefaultsFile>, std::less<>>& parsedFiles()
{
    static auto* const files = new std::map<std::string, std::unique_ptr<ParsedDefaultsFile>, std::less<>>;
    return *files;
}

// The file's bytes and the version they are: both from one descriptor, so a
// writer replacing the file meanwhile can't pair new times with old bytes.
std::string readDefaultsFile(const std::filesystem::path& path, DefaultsFileVersion& version)
{
    version = {};
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return {};
    version = defaultsVersionOf(info);
    if (!S_ISREG(info.st_mode) || info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kMaxDefaultsBytes)
        return {};
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

void parseDefaultsFile(ParsedDefaultsFile& parsed, const std::filesystem::path& path)
{
    parsed.current = false;
    parsed.values.clear();
    if (parsed.root.node != nullptr) plist_free(parsed.root.node);
    parsed.root.node = nullptr;
    const std::string bytes = readDefaultsFile(path, parsed.version);
    if (!bytes.empty()) {
        defaultsParseCount.fetch_add(1, std::memory_order_relaxed);
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed.root.node);
    }
    if (parsed.root.node != nullptr && plist_get_node_type(parsed.root.node) != PLIST_DICT) {
        plist_free(parsed.root.node);
        parsed.root.node = nullptr;
    }
    if (parsed.root.node == nullptr) {
        parsed.root.node = plist_new_dict();
    } else {
        Json object = jsonFromPropertyList(parsed.root.node);
        for (auto& [key, value] : object.items()) parsed.values.emplace(key, std::move(value));
    }
    parsed.current = true;
}

// The copy of `path` as the file is now; the caller holds the lock.
ParsedDefaultsFile& currentDefaultsCopy(const std::filesystem::path& path)
{
    auto& files = parsedFiles();
    auto found = files.find(path.native());
    if (found == files.end()) found = files.emplace(path.native(), std::make_unique<ParsedDefaultsFile>()).first;
    ParsedDefaultsFile& parsed = *found->second;
    DefaultsFileVersion now;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) now = defaultsVersionOf(info);
    if (!parsed.current || !sameDefaultsVersion(now, parsed.version)) parseDefaultsFile(parsed, path);
    return parsed;
}

}  // namespace

UserDefaults& UserDefaults::standard()
{
    return suite(kStandardSuite);
}

UserDefaults& UserDefaults::suite(std::string_view name)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<UserDefaults>, std::less<>> stores;
    const std::lock_guard lock(mutex);
    auto found = stores.find(name);
    if (found == stores.end())
        found = stores.emplace(std::string(name), std::make_unique<UserDefaults>(std::string(name))).first;
    return *found->second;
}

UserDefaults::UserDefaults(std::string suiteName) : suite_(std::move(suiteName)) {}

std::filesystem::path UserDefaults::file() const
{
    return homeDirectory() / "Library" / "Preferences" / (suite_ + ".plist");
}

bool UserDefaults::readsAsAbsent() const
{
    return isForeignDomain(suite_);
}

std::optional<Json> UserDefaults::object(std::string_view key) const
{
    if (readsAsAbsent()) return std::nullopt;
    const std::lock_guard lock(parsedFilesMutex());
    const ParsedDefaultsFile& parsed = currentDefaultsCopy(file());
    const auto found = parsed.values.find(key);
    if (found == parsed.values.end()) return std::nullopt;
    return found->second;
}

std::uint64_t UserDefaults::parseCountForTesting()
{
    return defaultsParseCount.load(std::memory_order_relaxed);
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const
{
    const auto value = object(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<double> UserDefaults::doubleForKey(std::string_view key) const
{
    const auto value = object(key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> UserDefaults::integerForKey(std::string_view key) const
{
    const auto value = object(key);
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::fabs(number) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    const auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(std::string_view key) const
{
    const auto value = object(key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::optional<Date> UserDefaults::dateForKey(std::string_view key) const
{
    // Property-list dates read back as seconds since the reference date.
    const auto value = object(key);
    if (!value || !value->is_number_float()) return std::nullopt;
    return Date::fromSecondsSinceReferenceDate(value->get<double>());
}

template <class Edit>
void UserDefaults::edit(std::string_view key, Edit&& change)
{
    if (readsAsAbsent()) return;
    const std::filesystem::path path = file();
    const std::string name(key);
    {
        const std::lock_guard lock(parsedFilesMutex());
        // Edits the file as it is now, so another process's values are kept.
        ParsedDefaultsFile& parsed = currentDefaultsCopy(path);
        // Until the new file is in place the copy is ahead of it: a failed
        // write leaves the next read to parse the file again.
        parsed.current = false;
        change(parsed.root.node);
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(parsed.root.node, &xml, &length);
        const std::string text(xml != nullptr ? xml : "", length);
        std::free(xml);
        std::filesystem::create_directories(path.parent_path());
        writeFileAtomically(path, text, 0600);
        if (const plist_t item = plist_dict_get_item(parsed.root.node, name.c_str()); item != nullptr) {
            parsed.values.insert_or_assign(name, jsonFromPropertyList(item));
        } else if (const auto found = parsed.values.find(name); found != parsed.values.end()) {
            parsed.values.erase(found);
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            parsed.version = defaultsVersionOf(info);
            parsed.current = true;
        }
    }
    observers_.notify(name);
}

void UserDefaults::setObject(std::string_view key, const Json& value)
{
    const std::string name(key);
    edit(key, [&](plist_t dict) { plist_dict_set_item(dict, name.c_str(), plistFromJSON(value)); });
}

void UserDefaults::setBool(std::string_view key, bool value) { setObject(key, Json(value)); }
void UserDefaults::setDouble(std::string_view key, double value) { setObject(key, Json(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) { setObject(key, Json(value)); }
void UserDefaults::setString(std::string_view key, std::string_view value) { setObject(key, Json(std::string(value))); }

void UserDefaults::setStringArray(std::string_view key, const std::vector<std::string>& value)
{
    setObject(key, Json(value));
}

void UserDefaults::setDate(std::string_view key, Date value)
{
    const std::string name(key);
    const double seconds = value.secondsSinceReferenceDate();
    const double whole = std::floor(seconds);
    edit(key, [&](plist_t dict) {
        plist_dict_set_item(dict, name.c_str(),
                            plist_new_date(static_cast<std::int32_t>(whole),
                                           static_cast<std::int32_t>(std::lround((seconds - whole) * 1e6))));
    });
}

void UserDefaults::remove(std::string_view key)
{
    const std::string name(key);
    edit(key, [&](plist_t dict) {
        if (plist_dict_get_item(dict, name.c_str()) != nullptr) plist_dict_remove_item(dict, name.c_str());
    });
}

void UserDefaults::removeDomain()
{
    const std::filesystem::path path = file();
    const std::lock_guard lock(parsedFilesMutex());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    parsedFiles().erase(path.native());
}

}  // namespace corvane::platform
