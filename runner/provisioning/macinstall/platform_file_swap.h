// Replacing a macOS VM's three platform files ("hardwareModel.bin",
// "machineId.bin", "aux.bin") as one recoverable transaction in its bundle:
// the new files are staged in ".install-new", the current ones set aside in
// ".install-backup" (with the marker ".set-aside" once all are there), and
// any failure or interruption puts the previous files back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/vm_config.h"

namespace corvane::runtime {
class VMStore;
}

namespace corvane::provisioning {

class PlatformFileSwap {
public:
    // The bundle folder of the configuration in the store; nothing on disk
    // is read or written.
    PlatformFileSwap(const VMConfig& config, const runtime::VMStore& store);
    PlatformFileSwap(std::filesystem::path bundleURL, std::vector<std::string> names);

    const std::filesystem::path& bundleURL() const { return bundleURL_; }
    const std::vector<std::string>& names() const { return names_; }
    std::filesystem::path stagingURL() const { return bundleURL_ / ".install-new"; }
    std::filesystem::path backupURL() const { return bundleURL_ / ".install-backup"; }

    // Puts back what an interrupted installation left set aside, then makes
    // an empty staging folder. Throws VMError invalidConfig when the backup
    // can't be put back, or the file system's error.
    void prepareStaging() const;
    // Sets the current files aside and moves the staged ones into place;
    // when it throws, the previous files are already back.
    void commit() const;
    // Puts the set-aside files back; removes the backup folder when all went
    // back. Never fails; does nothing without a backup folder.
    void restoreBackup() const noexcept;
    void discardStaging() const noexcept { removeInstallFolder("-new"); }
    // Removes ".install" + suffix ("-new" or "-backup"), ignoring errors.
    void removeInstallFolder(std::string_view suffix) const noexcept;

private:
    std::filesystem::path bundleURL_;
    std::vector<std::string> names_;
};

}  // namespace corvane::provisioning
