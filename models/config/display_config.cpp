#include "models/config/display_config.h"

#include "base/record_hash.h"

namespace corvane {

Json DisplayConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("widthInPixels", widthInPixels)
        .set("heightInPixels", heightInPixels)
        .set("pixelsPerInch", pixelsPerInch)
        .take();
}

DisplayConfig DisplayConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    DisplayConfig value;
    value.id = reader.required<UUID>("id");
    value.widthInPixels = reader.required<std::int64_t>("widthInPixels");
    value.heightInPixels = reader.required<std::int64_t>("heightInPixels");
    value.pixelsPerInch = reader.required<std::int64_t>("pixelsPerInch");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::DisplayConfig>::operator()(
    const corvane::DisplayConfig& v) const noexcept {
    return corvane::hashFields(v.id, v.widthInPixels, v.heightInPixels, v.pixelsPerInch);
}
