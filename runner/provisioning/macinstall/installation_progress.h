// The progress of one macOS installation as the runner's install mode keeps
// it: what phase it is in and how far it got. Used on the main queue only;
// setting a value it already has tells no observer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace corvane::provisioning {

class InstallationProgress {
public:
    InstallationProgress(UUID vmID, std::string vmName, std::string phase);

    const UUID& id() const { return id_; }
    const UUID& vmID() const { return vmID_; }
    const std::string& vmName() const { return vmName_; }
    const std::string& phase() const { return phase_; }
    double fractionCompleted() const { return fraction_; }
    bool isComplete() const { return complete_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    void setPhase(std::string phase);
    void setFractionCompleted(double fraction);
    void setErrorMessage(std::optional<std::string> message);
    // fractionCompleted 1.0 and isComplete true.
    void markComplete();

    // Called after each change.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    void changed() const;

    UUID id_ = UUID::random();
    UUID vmID_;
    std::string vmName_;
    std::string phase_;
    double fraction_ = 0;
    bool complete_ = false;
    std::optional<std::string> errorMessage_;
    std::function<void()> observer_;
};

}  // namespace corvane::provisioning
