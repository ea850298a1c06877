// The macOS installer of a machine: installs a restore image onto the
// machine's boot disk, reporting its progress. Here the installation runs
// on the main queue over a settable time on the dispatch clock, writes the
// image's build at the start of a raw boot disk, and completes with nothing
// or an error; tests script its progress reports and a failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"

namespace corvane::vz {

class VirtualMachine;

// The installer's progress: its completed fraction, which observers hear of
// on a background queue each time it changes (never for the value it had
// when they started observing). The fraction may pass 1.
class InstallationProgressObject {
public:
    using Observer = std::function<void(double fractionCompleted)>;
    // Observation lasts as long as the token lives.
    using Token = std::shared_ptr<void>;

    double fractionCompleted() const;
    Token observeFractionCompleted(Observer observer);

    void setFractionCompleted(double value);  // the installer's side

private:
    mutable std::mutex mutex_;
    double fraction_ = 0;
    std::vector<std::weak_ptr<Observer>> observers_;
};

class MacOSInstaller {
public:
    // The machine must be a Mac machine that is stopped; the image is read
    // again when the installation starts.
    MacOSInstaller(std::shared_ptr<VirtualMachine> machine, std::filesystem::path restoreImageURL);

    const std::shared_ptr<InstallationProgressObject>& progress() const { return progress_; }

    // Call on the main queue, once; the completion runs once, on the main
    // queue, with none on success or the error.
    void install(std::function<void(std::optional<platform::Error>)> completion);

private:
    std::shared_ptr<VirtualMachine> machine_;
    std::filesystem::path image_;
    std::shared_ptr<InstallationProgressObject> progress_ = std::make_shared<InstallationProgressObject>();
    bool started_ = false;
};

namespace installer_testing {

struct Script {
    dispatch::Duration duration = std::chrono::seconds(2);
    // Fractions reported in order, evenly spread over the duration.
    std::vector<double> reports = {0.25, 0.5, 0.75, 1.0};
    // A failure after the reports up to `failAfterReports`.
    std::optional<platform::Error> failure;
    std::size_t failAfterReports = 0;
};

// The script of the next installations (none: the default script).
void setScript(std::optional<Script> script);

}  // namespace installer_testing

}  // namespace corvane::vz
