#include "models/config/window_policy.h"

#include "base/record_hash.h"

namespace corvane {

Json VMWindowPolicy::toJSON() const {
    return ObjectWriter()
        .set("closeAction", closeAction)
        .set("openInSeparateWindowByDefault", openInSeparateWindowByDefault)
        .set("captureSystemKeys", captureSystemKeys)
        .set("releaseInputShortcut", releaseInputShortcut)
        .take();
}

VMWindowPolicy VMWindowPolicy::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    VMWindowPolicy value;
    value.closeAction = reader.required<CloseAction>("closeAction");
    value.openInSeparateWindowByDefault = reader.required<bool>("openInSeparateWindowByDefault");
    value.captureSystemKeys = reader.required<bool>("captureSystemKeys");
    value.releaseInputShortcut = reader.required<ReleaseShortcut>("releaseInputShortcut");
    return value;
}

Json RemoteAccessConfig::toJSON() const {
    return ObjectWriter()
        .set("reserved", reserved)
        .set("noVNCWebSocketEnabled", noVNCWebSocketEnabled)
        .set("bindAddress", bindAddress)
        .set("port", port)
        .take();
}

RemoteAccessConfig RemoteAccessConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    RemoteAccessConfig value;
    value.reserved = reader.required<bool>("reserved");
    value.noVNCWebSocketEnabled = reader.required<bool>("noVNCWebSocketEnabled");
    value.bindAddress = reader.required<std::string>("bindAddress");
    value.port = reader.optional<std::uint16_t>("port");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::VMWindowPolicy>::operator()(
    const corvane::VMWindowPolicy& v) const noexcept {
    return corvane::hashFields(v.closeAction, v.openInSeparateWindowByDefault, v.captureSystemKeys,
                               v.releaseInputShortcut);
}

std::size_t std::hash<corvane::RemoteAccessConfig>::operator()(
    const corvane::RemoteAccessConfig& v) const noexcept {
    return corvane::hashFields(v.reserved, v.noVNCWebSocketEnabled, v.bindAddress, v.port);
}
