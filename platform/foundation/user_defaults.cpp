#include "platform/foundation/user_defaults.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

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
    const auto dictionary = readInfoPropertyList(file());
    if (!dictionary) return std::nullopt;
    const auto found = dictionary->find(key);
    if (found == dictionary->end()) return std::nullopt;
    return found->second;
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
    PlistRoot root;
    if (const auto bytes = tryReadFile(file(), kMaxDefaultsBytes); bytes && !bytes->empty())
        plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root.node);
    if (root.node != nullptr && plist_get_node_type(root.node) != PLIST_DICT) {
        plist_free(root.node);
        root.node = nullptr;
    }
    if (root.node == nullptr) root.node = plist_new_dict();
    change(root.node);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.node, &xml, &length);
    const std::string text(xml != nullptr ? xml : "", length);
    std::free(xml);
    std::filesystem::create_directories(file().parent_path());
    writeFileAtomically(file(), text, 0600);
    observers_.notify(std::string(key));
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
    std::error_code ignored;
    std::filesystem::remove(file(), ignored);
}

}  // namespace corvane::platform
