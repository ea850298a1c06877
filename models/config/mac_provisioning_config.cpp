#include "models/config/mac_provisioning_config.h"

#include "base/record_hash.h"

namespace corvane {

Json MacProvisioningConfig::toJSON() const {
    return ObjectWriter()
        .set("fullName", fullName)
        .set("username", username)
        .set("password", password)
        .set("logsInAutomatically", logsInAutomatically)
        .set("enablesRemoteLogin", enablesRemoteLogin)
        .take();
}

MacProvisioningConfig MacProvisioningConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    MacProvisioningConfig value;
    value.fullName = reader.required<std::string>("fullName");
    value.username = reader.required<std::string>("username");
    value.password = reader.required<std::string>("password");
    value.logsInAutomatically = reader.required<bool>("logsInAutomatically");
    value.enablesRemoteLogin = reader.required<bool>("enablesRemoteLogin");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::MacProvisioningConfig>::operator()(
    const corvane::MacProvisioningConfig& v) const noexcept {
    return corvane::hashFields(v.fullName, v.username, v.password, v.logsInAutomatically,
                               v.enablesRemoteLogin);
}
