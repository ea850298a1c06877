#include "models/config/usb_device_config.h"

#include "base/record_hash.h"

namespace corvane {

Json USBDeviceConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("vendorID", vendorID)
        .set("productID", productID)
        .set("serialNumber", serialNumber)
        .set("name", name)
        .take();
}

USBDeviceConfig USBDeviceConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    USBDeviceConfig value;
    value.id = reader.required<UUID>("id");
    value.vendorID = reader.required<std::uint16_t>("vendorID");
    value.productID = reader.required<std::uint16_t>("productID");
    value.serialNumber = reader.optional<std::string>("serialNumber");
    value.name = reader.required<std::string>("name");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::USBDeviceConfig>::operator()(
    const corvane::USBDeviceConfig& v) const noexcept {
    return corvane::hashFields(v.id, v.vendorID, v.productID, v.serialNumber, v.name);
}
