// The first-boot account check: what the platform refuses comes back as its
// own text, an account without a user name is not checked at all.
#include <gtest/gtest.h>

#include "app/library/mac_provisioning_validation.h"

namespace corvane::app {
namespace {

MacProvisioningConfig account(std::string fullName, std::string username, std::string password)
{
    MacProvisioningConfig config;
    config.fullName = std::move(fullName);
    config.username = std::move(username);
    config.password = std::move(password);
    config.logsInAutomatically = true;
    config.enablesRemoteLogin = true;
    return config;
}

TEST(MacProvisioningValidation, WithoutAUserNameNothingIsChecked)
{
    EXPECT_EQ(validateMacProvisioning(account("", "", "")), std::nullopt);
    EXPECT_EQ(validateMacProvisioning(account("Only A Name", "", "")), std::nullopt);
}

TEST(MacProvisioningValidation, GivesThePlatformsVerdict)
{
    struct Case {
        MacProvisioningConfig account;
        std::optional<std::string> expected;
    };
    const std::string badName =
        "The guest user name must be 1 to 32 lowercase letters, digits, \"_\", \"-\" or \".\", starting with a letter "
        "or \"_\".";
    const Case cases[] = {
        {account("Mac", "mac", "secret"), std::nullopt},
        // An empty full name is the user name, which the platform accepts.
        {account("", "mac", "secret"), std::nullopt},
        // A full name of spaces counts as given.
        {account("   ", "mac", "secret"), std::nullopt},
        {account("Mac", "Mac User", "secret"), badName},
        {account("Mac", "1mac", "secret"), badName},
        {account("Mac", "mac", ""), std::string("The guest account needs a password.")},
    };
    for (const auto& c : cases) EXPECT_EQ(validateMacProvisioning(c.account), c.expected) << c.account.username;
}

}  // namespace
}  // namespace corvane::app
