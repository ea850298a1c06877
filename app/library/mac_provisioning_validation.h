// The check of a macOS guest's first-boot account, shared by the settings
// sheet and the new-VM sheet: the platform's own verdict on the account, as
// the text to show beside the fields. Nothing of the account is kept.
#pragma once

#include <optional>
#include <string>

#include "models/config/mac_provisioning_config.h"

namespace corvane::app {

// None for an acceptable account and for one without a user name (then
// nothing is set up, which is no error); otherwise the platform's text.
std::optional<std::string> validateMacProvisioning(const MacProvisioningConfig& account);

}  // namespace corvane::app
