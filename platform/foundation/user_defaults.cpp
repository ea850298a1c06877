#include "platform/foundation/user_defaults.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Serialises this process's read-change-write of a store.
std::mutex gWriteMutex;

PlistPtr readStore(const std::string& path)
{
    const auto bytes = tryReadFile(path, 16 << 20);
    plist_t root = nullptr;
    if (bytes && !bytes->empty())
        plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        if (root != nullptr) plist_free(root);
        root = plist_new_dict();
    }
    return PlistPtr(root);
}

void writeStore(const std::string& path, plist_t root)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    const std::string text(xml, length);
    std::free(xml);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    writeFileAtomically(path, text, 0600);
}

}  // namespace

UserDefaults::UserDefaults(std::string suite) : suite_(std::move(suite)) {}

std::string UserDefaults::path() const
{
    return (homeDirectory() / "Library" / "Preferences" / (suite_ + ".plist")).string();
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const
{
    const auto store = readStore(path());
    plist_t node = plist_dict_get_item(store.get(), std::string(key).c_str());
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    const auto store = readStore(path());
    plist_t node = plist_dict_get_item(store.get(), std::string(key).c_str());
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

void UserDefaults::setBool(std::string_view key, bool value) const
{
    std::lock_guard guard(gWriteMutex);
    const auto store = readStore(path());
    plist_dict_set_item(store.get(), std::string(key).c_str(), plist_new_bool(value ? 1 : 0));
    writeStore(path(), store.get());
}

void UserDefaults::setString(std::string_view key, std::string_view value) const
{
    std::lock_guard guard(gWriteMutex);
    const auto store = readStore(path());
    plist_dict_set_item(store.get(), std::string(key).c_str(), plist_new_string(std::string(value).c_str()));
    writeStore(path(), store.get());
}

void UserDefaults::removeObject(std::string_view key) const
{
    std::lock_guard guard(gWriteMutex);
    const auto store = readStore(path());
    plist_dict_remove_item(store.get(), std::string(key).c_str());
    writeStore(path(), store.get());
}

}  // namespace corvane::platform
