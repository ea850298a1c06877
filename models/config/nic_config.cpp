#include "models/config/nic_config.h"

#include "base/field_table.h"
#include "platform/foundation/unicode.h"

namespace corvane {

NICConfig::Mode NICConfig::lenientMode(std::string_view text) {
    const std::string lower = platform::lowercased(text);
    if (lower == "bridged") return Mode::bridged;
    if (lower == "vmnet" || lower == "logical") return Mode::vmnet;
    return Mode::nat;
}

namespace {

// Older files hold other spellings of the mode; an unknown one means NAT
// rather than an unreadable configuration.
NICConfig::Mode readMode(const ObjectReader& object, std::string_view key) {
    const auto text = object.optional<std::string>(key);
    return text ? NICConfig::lenientMode(*text) : NICConfig::Mode::nat;
}

}  // namespace

CORVANE_DEFINE_RECORD(NICConfig,
    field("id", &NICConfig::id),
    field("macAddress", &NICConfig::macAddress),
    field("mode", &NICConfig::mode).readWith(readMode),
    field("bridgedInterface", &NICConfig::bridgedInterface),
    field("networkID", &NICConfig::networkID))

}  // namespace corvane
