#include "models/config/nic_config.h"

#include "base/record_hash.h"
#include "platform/foundation/unicode.h"

namespace corvane {

NICConfig::Mode NICConfig::lenientMode(std::string_view text) {
    const std::string lower = platform::lowercased(text);
    if (lower == "bridged") return Mode::bridged;
    if (lower == "vmnet" || lower == "logical") return Mode::vmnet;
    return Mode::nat;
}

Json NICConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("macAddress", macAddress)
        .set("mode", mode)
        .set("bridgedInterface", bridgedInterface)
        .set("networkID", networkID)
        .take();
}

NICConfig NICConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    NICConfig value;
    value.id = reader.required<UUID>("id");
    value.macAddress = reader.required<std::string>("macAddress");
    // Older files hold other spellings of the mode; an unknown one means NAT
    // rather than an unreadable configuration.
    const auto modeText = reader.optional<std::string>("mode");
    value.mode = modeText ? lenientMode(*modeText) : Mode::nat;
    value.bridgedInterface = reader.optional<std::string>("bridgedInterface");
    value.networkID = reader.optional<UUID>("networkID");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::NICConfig>::operator()(const corvane::NICConfig& v) const noexcept {
    return corvane::hashFields(v.id, v.macAddress, v.mode, v.bridgedInterface, v.networkID);
}
