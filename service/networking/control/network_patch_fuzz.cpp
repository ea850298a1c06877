// A network change as a client sends it, merged into a stored list: whatever
// the patch holds, a change either is refused with the user's error or keeps
// the list whole, the network's id and the host's own fields, a name that
// isn't blank, no fixed subnet on a shared network, and a record that reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "service/core/service_error.h"
#include "service/networking/control/network_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    // The first byte picks a new network or a change of the stored one.
    const bool update = data[0] & 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    Json patch;
    try {
        patch = parseJSON(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    if (!patch.is_object()) return 0;

    CustomNetworkConfig stored;
    stored.id = *UUID::parse("D3E7A11C-0DE5-4A7E-9C1D-000000000D01");
    stored.name = "Lab";
    stored.serializedNetwork = Bytes{std::string("\x01\x02", 2)};
    stored.serializedByPID = 77;
    std::vector<CustomNetworkConfig> networks{stored};
    const std::optional<std::string> id = update ? std::optional(stored.id.lowercaseString()) : std::nullopt;
    CustomNetworkConfig result;
    try {
        result = service::applyNetworkChange(networks, id, patch);
    } catch (const service::ServiceError&) {
        if (networks.size() != 1 || !(networks[0] == stored)) std::abort();
        return 0;
    }
    if (networks.size() != (update ? 1u : 2u)) std::abort();
    if (!(networks.back() == result) && !(networks.front() == result)) std::abort();
    if (update && (result.id != stored.id || result.serializedByPID != stored.serializedByPID ||
                   result.serializedNetwork != stored.serializedNetwork))
        std::abort();
    if (!update && (result.id == stored.id || result.serializedByPID || result.serializedNetwork)) std::abort();
    if (service::trimmedName(result.name).empty()) std::abort();
    if (result.mode == CustomNetworkConfig::NetworkMode::shared && result.ipv4Subnet && !result.ipv4Subnet->empty())
        std::abort();
    if (!(decodeJSON<CustomNetworkConfig>(encodeJSON(result)) == result)) std::abort();
    return 0;
}
