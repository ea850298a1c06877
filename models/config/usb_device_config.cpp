/*
 * Pairs each JSON key of a captured USB device with its struct member, in one table for the
 * record.
 */
#include "models/config/usb_device_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(USBDeviceConfig,
    field("id", &USBDeviceConfig::id),
    field("vendorID", &USBDeviceConfig::vendorID),
    field("productID", &USBDeviceConfig::productID),
    field("serialNumber", &USBDeviceConfig::serialNumber),
    field("name", &USBDeviceConfig::name))

}  // namespace corvane
