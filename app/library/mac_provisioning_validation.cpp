/*
 * Copies the account into the platform's provisioning options and lets the platform's setter judge
 * them: a refusal it throws becomes the returned text, a normal return means acceptance.
 */
#include "app/library/mac_provisioning_validation.h"

#include "platform/foundation/error.h"
#include "platform/vz/machine.h"

namespace corvane::app {

std::optional<std::string> validateMacProvisioning(const MacProvisioningConfig& account)
{
    if (account.username.empty()) return std::nullopt;
    vz::MacOSStartOptions::Provisioning options;
    // An account without a full name is named after its user name.
    options.fullName = account.fullName.empty() ? account.username : account.fullName;
    options.userName = account.username;
    options.password = account.password;
    options.logsInAutomatically = account.logsInAutomatically;
    options.enablesRemoteLogin = account.enablesRemoteLogin;
    try {
        // Set on a temporary that ends with this statement, so only the verdict is left.
        vz::MacOSStartOptions().setProvisioning(std::move(options));
    } catch (const platform::Error& refusal) {
        // Handlers are tried in order; this one comes first to give the localized text.
        return refusal.localizedDescription();
    } catch (const std::exception& refusal) {
        return std::string(refusal.what());
    }
    return std::nullopt;
}

}  // namespace corvane::app
