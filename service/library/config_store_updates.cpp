/*
 * Builds the new config.json document inside one ConfigStore edit, so the content it starts from
 * is what the file holds at that moment. Each public update supplies only a function from the
 * current document to the wanted one. runUpdate then puts back a stored password, has settle
 * decode and check the result, and classifies the impact from the configurations before and after.
 * An exception on the way leaves the document as it was handed in.
 */
#include "service/library/config_store_updates.h"

#include <optional>
#include <set>

#include "base/json_coding.h"
#include "models/config/stored_password.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// An array, a number or null parses but is refused here, so the callers can look up keys without
// checking the type again.
Json parseObject(std::string_view bytes) {
    Json value = parseJSON(bytes);
    if (!value.is_object()) throw ServiceError::invalidRequest();
    return value;
}

// nullopt means that the key is missing, which differs from a key that holds null.
std::optional<Json> valueOf(const Json& document, const std::string& key) {
    const auto found = document.find(key);
    if (found == document.end()) return std::nullopt;
    return *found;
}

// Replies carry a stand-in for a stored set-up password: a configuration
// written back with it (the application's, with the account's other fields
// edited or not) keeps the password the file holds, so that saving any
// other change never empties it.
void keepStoredPassword(Json& result, const Json& current) {
    const auto provisioning = result.find("macProvisioning");
    if (provisioning == result.end() || !provisioning->is_object()) return;
    const auto password = provisioning->find("password");
    if (password == provisioning->end() || !password->is_string() ||
        password->get_ref<const std::string&>() != kStoredPasswordStandIn)
        return;
    std::string stored;
    if (const auto held = current.find("macProvisioning"); held != current.end() && held->is_object())
        if (const auto value = held->find("password"); value != held->end() && value->is_string())
            stored = value->get<std::string>();
    *password = stored;
}

// The shared tail of both updates, inside the edit: the result decoded from
// the bytes that will be written, checked, and put in place of the file's
// document.
VMConfig settle(Json& document, Json result, const ConfigCheck& check) {
    VMConfig merged = readVMConfigJSON(writeConfigDocument(result));
    if (check) check(merged);
    document = std::move(result);
    return merged;
}

// The optionals are filled inside the edit; reading them afterwards relies on editDocument having
// run it or thrown.
ConfigUpdateResult runUpdate(ConfigStore& store, const fs::path& file, const AfterConfigWrite& afterWrite,
                             const std::function<Json(const Json& current)>& build, const ConfigCheck& check) {
    std::optional<VMConfig> before;
    std::optional<VMConfig> merged;
    store.editDocument(
        file,
        [&](Json& document) {
            before = readVMConfigJSON(writeConfigDocument(document));
            Json result = build(document);
            // Has to run between build and settle: document still holds the old password here, and
            // settle overwrites it.
            keepStoredPassword(result, document);
            merged = settle(document, std::move(result), check);
        },
        [&] {
            if (afterWrite) afterWrite(*merged);
        });
    return ConfigUpdateResult{*merged, ConfigMutationImpact::classify(*before, *merged)};
}

}  // namespace

ConfigUpdateResult updateConfigFile(ConfigStore& store, const fs::path& file, const VMConfig& updated,
                                    const AfterConfigWrite& afterWrite, const ConfigCheck& check) {
    const Json encoded = parseJSON(writeVMConfigJSON(updated));
    return runUpdate(
        store, file, afterWrite,
        [&](const Json& current) {
            Json result = encoded;
            // The caller's values for these keys never count: a key the file lacks is erased even
            // if `updated` carries it.
            for (const auto& key : protectedConfigKeys()) {
                if (const auto kept = valueOf(current, key))
                    result[key] = *kept;
                else
                    result.erase(key);
            }
            return result;
        },
        check);
}

ConfigUpdateResult mergeConfigFile(ConfigStore& store, const fs::path& file, std::string_view baseBytes,
                                   std::string_view editedBytes, const AfterConfigWrite& afterWrite,
                                   const ConfigCheck& check) {
    // Both inputs are parsed before the edit begins, so malformed ones fail without touching the
    // store.
    const Json base = parseObject(baseBytes);
    const Json edited = parseObject(editedBytes);
    // The union is needed to see both directions: a key only in edited was added, one only in base
    // was removed. With base {"notes":"a","cpuCount":2} and edited {"cpuCount":4}, notes is erased
    // and cpuCount becomes 4.
    std::set<std::string> keys;
    for (const auto& [key, value] : base.items()) keys.insert(key);
    for (const auto& [key, value] : edited.items()) keys.insert(key);
    return runUpdate(
        store, file, afterWrite,
        [&](const Json& current) {
            Json result = current;
            for (const auto& key : keys) {
                // An edit of a protected key is passed over silently, not refused.
                if (protectedConfigKeys().contains(key)) continue;
                const auto before = valueOf(base, key);
                const auto after = valueOf(edited, key);
                // An untouched key keeps what the file holds now, whoever wrote it.
                if (jsonEqual(before, after)) continue;
                // The value is replaced whole: for a nested object, a change another writer made
                // inside it gives way to the editor's.
                if (after)
                    result[key] = *after;
                else
                    result.erase(key);
            }
            return result;
        },
        check);
}

}  // namespace corvane::service
