#include "models/config/shared_folder.h"

#include "base/record_hash.h"

namespace corvane {

Json SharedFolder::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("tag", tag)
        .set("hostPath", hostPath)
        .set("readOnly", readOnly)
        .set("guestPath", guestPath)
        .take();
}

SharedFolder SharedFolder::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    SharedFolder value;
    value.id = reader.required<UUID>("id");
    value.tag = reader.required<std::string>("tag");
    value.hostPath = reader.required<std::string>("hostPath");
    value.readOnly = reader.required<bool>("readOnly");
    value.guestPath = reader.optional<std::string>("guestPath");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::SharedFolder>::operator()(
    const corvane::SharedFolder& v) const noexcept {
    return corvane::hashFields(v.id, v.tag, v.hostPath, v.readOnly, v.guestPath);
}
