// One host USB device that the VM captures automatically when it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding_fwd.h"

namespace corvane {

struct USBDeviceConfig {
    UUID id;
    std::uint16_t vendorID = 0;
    std::uint16_t productID = 0;
    // None when the device reports no serial number.
    std::optional<std::string> serialNumber;
    // The device's name as shown to the user.
    std::string name;

    CORVANE_RECORD(USBDeviceConfig)
};

}  // namespace corvane
