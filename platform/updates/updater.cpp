/*
 * Keeps the two update settings in the application's user defaults and answers the rest of the
 * interface with fixed values. The updater has no fields of its own, so a setting written through
 * one instance is read back through the next.
 */
#include "platform/updates/updater.h"

#include "platform/foundation/user_defaults.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kAutomaticChecksKey = "updates.automaticChecks";
constexpr std::string_view kAutomaticDownloadsKey = "updates.automaticDownloads";

class StandardUpdater final : public Updater {
public:
    bool automaticallyChecksForUpdates() const override
    {
        // The fallback applies only while nothing is stored; a stored false comes back as false,
        // so checks that were turned off stay off.
        return UserDefaults::standard().boolForKey(kAutomaticChecksKey).value_or(true);
    }
    void setAutomaticallyChecksForUpdates(bool value) override
    {
        UserDefaults::standard().setBool(kAutomaticChecksKey, value);
    }
    bool automaticallyDownloadsUpdates() const override
    {
        return UserDefaults::standard().boolForKey(kAutomaticDownloadsKey).value_or(false);
    }
    void setAutomaticallyDownloadsUpdates(bool value) override
    {
        UserDefaults::standard().setBool(kAutomaticDownloadsKey, value);
    }
    // No feed on this system: a check can never start.
    bool canCheckForUpdates() const override { return false; }
    bool allowsAutomaticUpdates() const override { return false; }
    void checkForUpdates() override {}
    std::optional<Date> lastUpdateCheckDate() const override { return std::nullopt; }
    // The pointer isn't kept, so this updater never calls a delegate.
    void setDelegate(UpdaterDelegate*) override {}
};

}  // namespace

std::unique_ptr<Updater> makeStandardUpdater() { return std::make_unique<StandardUpdater>(); }

}  // namespace corvane::platform
