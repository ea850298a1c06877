/*
 * Turns raw NVRAM bytes into displayable text and maps the variable and firewall status records to
 * their wire names. Stored bytes are converted once, when a variable is built, so the record
 * carries only text.
 */
#include "protocol/payloads/nvram_firewall_payloads.h"

#include <cstdint>

#include "base/field_table.h"
#include "base/utf8.h"

namespace corvane {

// Valid UTF-8 is returned unchanged; otherwise the whole value becomes hexadecimal, so bytes ff 0a
// give "ff0a". The text "ff0a" gives the same result, so the original bytes cannot be recovered
// from it.
std::string NVRAMVariable::displayValue(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside the
        // digits.
        const auto b = static_cast<unsigned char>(ch);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0f];
    }
    return hex;
}

NVRAMVariable NVRAMVariable::fromStoredBytes(std::string name, std::string_view bytes) {
    return {std::move(name), displayValue(bytes)};
}

CORVANE_DEFINE_RECORD(NVRAMVariable,
    field("name", &NVRAMVariable::name),
    field("value", &NVRAMVariable::value))

CORVANE_DEFINE_RECORD(NVRAMVariablesPayload,
    field("vmID", &NVRAMVariablesPayload::vmID),
    field("variables", &NVRAMVariablesPayload::variables))

CORVANE_DEFINE_RECORD(FirewallNetworkStatus,
    field("networkID", &FirewallNetworkStatus::networkID),
    field("name", &FirewallNetworkStatus::name),
    field("state", &FirewallNetworkStatus::state),
    field("subnet", &FirewallNetworkStatus::subnet),
    field("detail", &FirewallNetworkStatus::detail),
    field("skippedRules", &FirewallNetworkStatus::skippedRules))

CORVANE_DEFINE_RECORD(FirewallStatusPayload,
    field("networks", &FirewallStatusPayload::networks))

}  // namespace corvane
