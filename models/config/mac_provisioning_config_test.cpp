// The automatic set-up account of a macOS guest.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/mac_provisioning_config.h"

namespace corvane {
namespace {

const MacProvisioningConfig kAccount{"Ada Lovelace", "ada", "s3cret", true, false};

TEST(MacProvisioningConfigCoding, RoundTripsAllFiveKeys) {
    const Json written = kAccount.toJSON();
    EXPECT_EQ(written, Json::parse(R"({"fullName":"Ada Lovelace","username":"ada",
        "password":"s3cret","logsInAutomatically":true,"enablesRemoteLogin":false})"));
    EXPECT_EQ(fromJSON<MacProvisioningConfig>(written), kAccount);
}

TEST(MacProvisioningConfigCoding, EveryKeyIsRequired) {
    for (const char* key :
         {"fullName", "username", "password", "logsInAutomatically", "enablesRemoteLogin"}) {
        SCOPED_TRACE(key);
        Json missing = kAccount.toJSON();
        missing.erase(key);
        EXPECT_THROW(fromJSON<MacProvisioningConfig>(missing), DecodingError);
        Json null = kAccount.toJSON();
        null[key] = nullptr;
        EXPECT_THROW(fromJSON<MacProvisioningConfig>(null), DecodingError);
    }
}

TEST(MacProvisioningConfigCoding, RetiredPasswordIsEmptyAndStillDecodes) {
    MacProvisioningConfig retired = kAccount;
    retired.password = "";
    const auto read = fromJSON<MacProvisioningConfig>(retired.toJSON());
    EXPECT_EQ(read.password, "");
    EXPECT_EQ(read.username, "ada");
    EXPECT_EQ(read.fullName, "Ada Lovelace");
    EXPECT_TRUE(read.logsInAutomatically);
    EXPECT_NE(read, kAccount);
}

TEST(MacProvisioningConfigCoding, DecodingErrorsDoNotEchoThePassword) {
    Json json = kAccount.toJSON();
    json["enablesRemoteLogin"] = "yes";
    try {
        fromJSON<MacProvisioningConfig>(json);
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane
