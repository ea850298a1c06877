// One host USB device that the VM captures automatically when it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json_coding.h"

namespace corvane {

struct USBDeviceConfig {
    UUID id;
    std::uint16_t vendorID = 0;
    std::uint16_t productID = 0;
    // None when the device reports no serial number.
    std::optional<std::string> serialNumber;
    // The device's name as shown to the user.
    std::string name;

    Json toJSON() const;
    static USBDeviceConfig fromJSON(const Json& json, const CodingPath& path);

    friend bool operator==(const USBDeviceConfig&, const USBDeviceConfig&) = default;
};

}  // namespace corvane

template <>
struct std::hash<corvane::USBDeviceConfig> {
    std::size_t operator()(const corvane::USBDeviceConfig& value) const noexcept;
};
