// macOS VM creation and the cache of macOS installers (restore images).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "models/config/mac_provisioning_config.h"

namespace corvane {

// Argument of createMacOSVM.
struct MacOSVMRequest {
    // A catalogue identifier or "macos-latest", "installer:<file name>" for a
    // cached installer, a local .ipsw path, or a secure web address.
    std::string installer;
    std::string name;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryMB = 0;
    std::uint64_t diskSizeGB = 0;
    std::optional<std::string> locationID;
    // No automatic set-up when absent.
    std::optional<MacProvisioningConfig> provisioning;

    CORVANE_RECORD(MacOSVMRequest)
};

// Reply of fetchMacOSInstaller and importMacOSInstaller.
struct MacOSInstallerPayload {
    std::string catalogID;
    std::string path;

    CORVANE_RECORD(MacOSInstallerPayload)
};

// One cached installer file.
struct MacOSInstallerFilePayload {
    std::string fileName;
    std::string path;
    std::uint64_t bytes = 0;
    // Absent for a file that matches no catalogue entry.
    std::optional<std::string> catalogID;
    std::string name;
    std::optional<Date> downloadedAt;

    CORVANE_RECORD(MacOSInstallerFilePayload)
};

}  // namespace corvane
