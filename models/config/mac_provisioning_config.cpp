#include "models/config/mac_provisioning_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(MacProvisioningConfig,
    field("fullName", &MacProvisioningConfig::fullName),
    field("username", &MacProvisioningConfig::username),
    field("password", &MacProvisioningConfig::password),
    field("logsInAutomatically", &MacProvisioningConfig::logsInAutomatically),
    field("enablesRemoteLogin", &MacProvisioningConfig::enablesRemoteLogin))

}  // namespace corvane
