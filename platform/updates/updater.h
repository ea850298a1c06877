// The application-update facility as the update controller uses it: the
// automatic-check and automatic-download settings, whether a check can start,
// a user-initiated check, the date of the last check, and the calls the
// updater makes to its delegate (end of a cycle, an install coming, the
// question whether to hold the relaunch back).
//
// This system has no feed to check: `makeStandardUpdater` gives an updater
// that can never start a check, so nothing is ever downloaded or installed;
// an updater that installs would have to verify an update's signature before
// anything of it runs. Tests use `ScriptedUpdater`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/date.h"

namespace corvane::platform {

struct UpdateItem {
    std::string displayVersion;  // "1.4"
    std::string buildVersion;    // "212"
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The end of an update cycle, whatever its kind or outcome.
    virtual void updateCycleFinished() = 0;
    virtual void willInstallUpdate(const UpdateItem& item) = 0;
    // True holds the relaunch until `install` is invoked; dropping it
    // uninvoked leaves the update for later.
    virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> install) = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool allowsAutomaticUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual std::optional<Date> lastUpdateCheckDate() const = 0;
    virtual void setDelegate(UpdaterDelegate* delegate) = 0;
};

// The updater of this system: its two settings kept in the application's
// user defaults ("updates.automaticChecks", "updates.automaticDownloads"),
// no feed, so no check can start.
std::unique_ptr<Updater> makeStandardUpdater();

// An updater a test drives: it says what the test sets and records checks;
// the test makes its delegate calls.
class ScriptedUpdater final : public Updater {
public:
    bool automaticChecks = true;
    bool automaticDownloads = false;
    bool canCheck = true;
    bool allowsAutomatic = true;
    int checks = 0;
    std::optional<Date> lastCheck;
    UpdaterDelegate* delegate = nullptr;

    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override { automaticChecks = value; }
    bool automaticallyDownloadsUpdates() const override { return automaticDownloads; }
    void setAutomaticallyDownloadsUpdates(bool value) override { automaticDownloads = value; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool allowsAutomaticUpdates() const override { return allowsAutomatic; }
    void checkForUpdates() override { ++checks; }
    std::optional<Date> lastUpdateCheckDate() const override { return lastCheck; }
    void setDelegate(UpdaterDelegate* value) override { delegate = value; }
};

}  // namespace corvane::platform
