// The application's one wrapper around the updater: the two automatic-update
// settings and whether a user's check runs, for the Updates tab and the menu;
// update events in the application log; and, when an update would relaunch
// the application while VMs are suspended, the question put to the user
// first, since a saved VM state may not restore after an update.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/observer_list.h"
#include "platform/updates/updater.h"

namespace corvane::app {

struct UpdateInstallPrompt {
    std::string title;
    std::string message;
};

// The prompt for the names of the suspended VMs (at least one) and the
// update's version.
UpdateInstallPrompt updateInstallPrompt(const std::vector<std::string>& names, const std::string& version);

class UpdateController final : public platform::UpdaterDelegate {
public:
    enum class Field { isCheckingForUpdates, automaticallyChecksForUpdates, automaticallyDownloadsUpdates };

    struct Hooks {
        // A line of the application log ("[ControlPlane]").
        std::function<void(const std::string&)> log;
        // Runs on the main queue, after the updater has its answer: shows the
        // prompt and answers true for "Install and Relaunch".
        std::function<void(const UpdateInstallPrompt&, std::function<void(bool install)>)> presentPrompt;
        // Posts work to the main queue (the end of a cycle hops there).
        std::function<void(std::function<void()>)> onMain;
    };

    // The one of the process, on the standard updater.
    static UpdateController& shared();
    // Makes shared() be this updater and these hooks (the program's assembly
    // and tests).
    static void installShared(std::unique_ptr<platform::Updater> updater, Hooks hooks);

    UpdateController(std::unique_ptr<platform::Updater> updater, Hooks hooks);
    ~UpdateController() override;

    bool isCheckingForUpdates() const { return isChecking_; }
    bool automaticallyChecksForUpdates() const { return automaticChecks_; }
    void setAutomaticallyChecksForUpdates(bool value);
    bool automaticallyDownloadsUpdates() const { return automaticDownloads_; }
    void setAutomaticallyDownloadsUpdates(bool value);
    const platform::Updater& updater() const { return *updater_; }

    // "Check Now" and "Check for Updates…": disabled while the updater can't
    // start a check, or while one runs.
    bool checkEnabled() const { return updater_->canCheckForUpdates() && !isChecking_; }
    // "Download updates in the background".
    bool automaticDownloadsEnabled() const { return automaticChecks_ && updater_->allowsAutomaticUpdates(); }
    void checkForUpdates();

    // The names of the suspended VMs (not templates), in display order; an
    // empty list until the main window's start-up task sets it.
    void setSuspendedVMNames(std::function<std::vector<std::string>()> provider);
    std::vector<std::string> suspendedVMNames() const;

    void updateCycleFinished() override;
    void willInstallUpdate(const platform::UpdateItem& item) override;
    bool shouldPostponeRelaunch(const platform::UpdateItem& item, std::function<void()> install) override;

    ObserverList<Field>& observers() { return observers_; }

private:
    void setChecking(bool value);
    std::unique_ptr<platform::Updater> updater_;
    Hooks hooks_;
    bool isChecking_ = false;
    bool automaticChecks_ = true;
    bool automaticDownloads_ = false;
    std::function<std::vector<std::string>()> suspendedVMNames_;
    ObserverList<Field> observers_;
};

}  // namespace corvane::app
