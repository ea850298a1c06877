/*
 * Each setter stores its value before it tells the observer, so an observer that reads back sees
 * the new state.
 */
#include "runner/provisioning/macinstall/installation_progress.h"

namespace corvane::provisioning {

InstallationProgress::InstallationProgress(UUID vmID, std::string vmName, std::string phase)
    : vmID_(vmID), vmName_(std::move(vmName)), phase_(std::move(phase)) {}

void InstallationProgress::changed() const {
    if (observer_) observer_();
}

void InstallationProgress::setPhase(std::string phase) {
    if (phase == phase_) return;
    phase_ = std::move(phase);
    changed();
}

void InstallationProgress::setFractionCompleted(double fraction) {
    // A finished installation stays at its end.
    if (fraction == fraction_ || complete_) return;
    fraction_ = fraction;
    changed();
}

void InstallationProgress::setErrorMessage(std::optional<std::string> message) {
    if (message == errorMessage_) return;
    errorMessage_ = std::move(message);
    changed();
}

void InstallationProgress::markComplete() {
    // The fraction goes first, because the setter refuses any value once complete_ is true. From
    // 0.5 the observer is called twice: at 1.0 while not yet complete, then when complete.
    setFractionCompleted(1.0);
    if (complete_) return;
    complete_ = true;
    changed();
}

}  // namespace corvane::provisioning
