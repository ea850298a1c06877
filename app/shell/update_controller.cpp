/*
 * Stands between the application and the platform's updater: it passes settings and check requests
 * down, and as the updater's delegate takes its reports back. Observers hear of a changed setting
 * or checking state. When an update is about to relaunch the application while VMs are suspended,
 * the relaunch is held back until the user has answered a prompt. Callbacks go through
 * hooks_.onMain when it is set and run directly otherwise.
 */
#include "app/shell/update_controller.h"

namespace corvane::app {
namespace {

// Both shared() and installShared() go through this one slot, which is created on first use.
std::unique_ptr<UpdateController>& sharedSlot()
{
    static std::unique_ptr<UpdateController> shared;
    return shared;
}

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

}  // namespace

// Needs at least one name; the caller returns early on an empty list. Three names give "A, B and 1
// other VM are suspended", five give "A, B and 3 other VMs are suspended".
UpdateInstallPrompt updateInstallPrompt(const std::vector<std::string>& names, const std::string& version)
{
    const std::size_t n = names.size();
    std::string subject;
    if (n == 1) {
        subject = quoted(names[0]) + " is suspended";
    } else if (n == 2) {
        subject = quoted(names[0]) + " and " + quoted(names[1]) + " are suspended";
    } else {
        const std::size_t others = n - 2;
        subject = quoted(names[0]) + ", " + quoted(names[1]) + " and " + std::to_string(others) + " other VM" +
                  (others == 1 ? "" : "s") + " are suspended";
    }
    const std::string pronoun = n == 1 ? "it" : "each one";
    UpdateInstallPrompt prompt;
    prompt.title = "Install Corvane " + version + " with suspended VMs?";
    prompt.message = subject +
                     ". During the beta, an update can stop a saved session from restoring; the VM then has to start "
                     "from its disk, and what was in its memory is lost. To keep it, resume " +
                     pronoun +
                     " and shut it down before installing.\n\nLive snapshots with memory can be affected the same "
                     "way. Not Now leaves the update for later.";
    return prompt;
}

UpdateController& UpdateController::shared()
{
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<UpdateController>(platform::makeStandardUpdater(), Hooks{});
    return *slot;
}

// Destroys the controller that was there, so references obtained from shared() earlier end with
// it.
void UpdateController::installShared(std::unique_ptr<platform::Updater> updater, Hooks hooks)
{
    sharedSlot() = std::make_unique<UpdateController>(std::move(updater), std::move(hooks));
}

UpdateController::UpdateController(std::unique_ptr<platform::Updater> updater, Hooks hooks)
    : updater_(std::move(updater)), hooks_(std::move(hooks))
{
    updater_->setDelegate(this);
    // Taken over from the updater, and written back as every assignment is.
    setAutomaticallyChecksForUpdates(updater_->automaticallyChecksForUpdates());
    setAutomaticallyDownloadsUpdates(updater_->automaticallyDownloadsUpdates());
}

// The body runs before the members are destroyed, so updater_ still exists and drops its pointer
// to this object in time.
UpdateController::~UpdateController() { updater_->setDelegate(nullptr); }

// The updater is written to even when the value is the same; only the notification depends on a
// change. The field is set first, so observers read the new value.
void UpdateController::setAutomaticallyChecksForUpdates(bool value)
{
    const bool changed = value != automaticChecks_;
    automaticChecks_ = value;
    updater_->setAutomaticallyChecksForUpdates(value);
    if (changed) observers_.notify(Field::automaticallyChecksForUpdates);
}

void UpdateController::setAutomaticallyDownloadsUpdates(bool value)
{
    const bool changed = value != automaticDownloads_;
    automaticDownloads_ = value;
    updater_->setAutomaticallyDownloadsUpdates(value);
    if (changed) observers_.notify(Field::automaticallyDownloadsUpdates);
}

void UpdateController::setChecking(bool value)
{
    if (value == isChecking_) return;
    isChecking_ = value;
    observers_.notify(Field::isCheckingForUpdates);
}

void UpdateController::checkForUpdates()
{
    if (!updater_->canCheckForUpdates()) return;
    // Set before the call: if the updater reported the end of the cycle from within
    // checkForUpdates, setting it afterwards would leave the state at true.
    setChecking(true);
    updater_->checkForUpdates();
}

void UpdateController::setSuspendedVMNames(std::function<std::vector<std::string>()> provider)
{
    suspendedVMNames_ = std::move(provider);
}

std::vector<std::string> UpdateController::suspendedVMNames() const
{
    // Asked anew each time; without a provider the list is empty and no relaunch is postponed.
    return suspendedVMNames_ ? suspendedVMNames_() : std::vector<std::string>{};
}

void UpdateController::updateCycleFinished()
{
    auto done = [this] { setChecking(false); };
    if (hooks_.onMain) hooks_.onMain(std::move(done));
    else done();
}

void UpdateController::willInstallUpdate(const platform::UpdateItem& item)
{
    if (hooks_.log)
        hooks_.log("Installing Corvane update " + item.displayVersion + " (build " + item.buildVersion + ").");
}

bool UpdateController::shouldPostponeRelaunch(const platform::UpdateItem& item, std::function<void()> install)
{
    const auto names = suspendedVMNames();
    // False lets the updater go on by itself. Without a prompt to show, postponing would leave
    // nobody to call install.
    if (names.empty() || !hooks_.presentPrompt) return false;
    const auto prompt = updateInstallPrompt(names, item.displayVersion);
    // Fixed now, so the log lines give the number the user was warned about, even if VMs change
    // while the prompt is open.
    const std::string count = std::to_string(names.size());
    auto present = [this, prompt, count, install = std::move(install)] {
        hooks_.presentPrompt(prompt, [this, count, install](bool installNow) {
            if (installNow) {
                if (hooks_.log) hooks_.log("Update: installing with " + count + " suspended VM(s), after the warning.");
                // After true is returned, this call is what continues the update; on refusal
                // install is simply never called.
                install();
            } else if (hooks_.log) {
                hooks_.log("Update: left for later; " + count + " VM(s) are suspended.");
            }
        });
    };
    // The updater gets its answer first; the prompt comes on the next turn.
    if (hooks_.onMain) hooks_.onMain(std::move(present));
    else present();
    return true;
}

}  // namespace corvane::app
