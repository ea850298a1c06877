/*
 * Reads the settings' initial values, stores the opposite of each, and reads them back through a
 * second updater, which shows that they live outside the object.
 */
#include "platform/updates/updater.h"

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"

namespace corvane::platform {
namespace {

TEST(StandardUpdater, CannotCheckAndKeepsItsSettingsInTheDefaults)
{
    auto updater = makeStandardUpdater();
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_FALSE(updater->allowsAutomaticUpdates());
    EXPECT_FALSE(updater->lastUpdateCheckDate());
    // This line and the next hold only while neither key has a stored value.
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(updater->automaticallyDownloadsUpdates());
    updater->setAutomaticallyChecksForUpdates(false);
    updater->setAutomaticallyDownloadsUpdates(true);
    updater->checkForUpdates();  // nothing to check against
    auto again = makeStandardUpdater();
    EXPECT_FALSE(again->automaticallyChecksForUpdates());
    EXPECT_TRUE(again->automaticallyDownloadsUpdates());
    // A missing key would fail here too, since an empty optional doesn't equal false.
    EXPECT_EQ(UserDefaults::standard().boolForKey("updates.automaticChecks"), false);
}

}  // namespace
}  // namespace corvane::platform
