// Everything a VM's configuration points to on disk and on the host,
// tested before a start: boot disk, linked-clone base layers, other disks
// and images, the installer, shared folders and network attachments. Each
// problem is one sentence saying what is wrong and what to do. A suspended
// VM resumes with the configuration saved beside its state, so that one is
// tested, and the user is told when only the saved settings are at fault.
//
// Nothing here throws but the refusal of `requireStartable`. Runs on the
// caller's thread with blocking reads; takes no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/core/library_item.h"

namespace corvane::service {

struct PreflightSeams {
    LibraryScan scan;
    // The ids of the custom networks; none when the library can't be read
    // (which counts as empty).
    std::function<std::optional<std::set<UUID>>()> customNetworkIDs;
    std::function<std::set<std::string>()> hostInterfaceNames = systemInterfaceNames;
    // ::access for the service's user.
    std::function<bool(const std::filesystem::path&, int mode)> accessible = defaultAccessible;

    static std::set<std::string> systemInterfaceNames();
    static bool defaultAccessible(const std::filesystem::path& path, int mode);
};

class StartPreflight {
public:
    explicit StartPreflight(PreflightSeams seams);

    // Empty when the VM can start.
    std::vector<std::string> startPreflightIssues(const LibraryItem& vm) const;

    // Throws ServiceError usage ""<name>" can't start yet.\n<issues>" (one
    // issue bare, several as "• " lines) unless the preflight is clean.
    void requireStartable(const LibraryItem& vm) const;

    std::vector<std::string> configStartIssues(const VMConfig& config, const LibraryItem& vm) const;
    std::vector<std::string> savedSessionOnlyIssues(const LibraryItem& vm) const;

    // No issue or one.
    std::vector<std::string> pathAccessIssue(const std::filesystem::path& path, const std::string& label,
                                             bool needsWrite, const std::optional<std::string>& hint,
                                             bool expectFolder) const;

    // The issue of one base layer against the VM that owns its file.
    static std::optional<std::string> checkLinkedCloneBases(const DiskLayerRef& layer, const LibraryItem& owner);

private:
    VMConfig configUnderTest(const LibraryItem& vm) const;

    PreflightSeams seams_;
};

// The network adapters of `config` that have no attachment chosen, one
// sentence each as a start refuses them: a bridged adapter without an
// interface, a Custom Network adapter without a network ("Primary NIC",
// "NIC 2", … in order). A creation or a settings change that would leave
// one is refused with the same sentence.
std::vector<std::string> unchosenNetworkIssues(const VMConfig& config);

// Whether any interface joins a custom network, so the network host must run first.
bool usesCustomNetwork(const VMConfig& config);

// "disk.asif"/"disk.img", or the stack's overlay.
std::string bootDiskFileName(const VMConfig& config);

}  // namespace corvane::service
