// The three-way merge of the custom network editor (and of a VM's
// configuration elsewhere), instantiated here once for both records: their
// JSON coding is the heavy part.
#include "app/library/round_trip_json.h"

#include <set>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"

namespace corvane::app {

namespace {

// A value wrapped in a one-element array, keys sorted: equal values give
// equal bytes.
std::optional<std::string> wrapped(const Json& object, const std::string& key)
{
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    Json array = Json::array();
    array.push_back(*it);
    return writeJSON(array);
}

}  // namespace

template <class T>
std::optional<T> roundTripJSON(const T& draft, const T& base, const T& latest)
{
    try {
        // nlohmann's objects keep their keys sorted, so a dump is the
        // sorted-key encoding.
        const Json draftObject = parseJSON(encodeJSON(draft));
        const Json baseObject = parseJSON(encodeJSON(base));
        Json result = parseJSON(encodeJSON(latest));
        if (!draftObject.is_object() || !baseObject.is_object() || !result.is_object()) return std::nullopt;
        std::set<std::string> keys;
        for (const auto& [key, value] : draftObject.items()) keys.insert(key);
        for (const auto& [key, value] : baseObject.items()) keys.insert(key);
        keys.erase("id");
        for (const auto& key : keys) {
            if (wrapped(draftObject, key) == wrapped(baseObject, key)) continue;
            if (draftObject.contains(key)) result[key] = draftObject[key];
            else result.erase(key);
        }
        return fromJSON<T>(result);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template std::optional<CustomNetworkConfig> roundTripJSON(const CustomNetworkConfig&, const CustomNetworkConfig&,
                                                          const CustomNetworkConfig&);
template std::optional<VMConfig> roundTripJSON(const VMConfig&, const VMConfig&, const VMConfig&);

}  // namespace corvane::app
