/*
 * Collects the reasons why a VM can't start, as sentences for the user, before a start is
 * attempted. `requireStartable` throws them as one usage error, and `startPreflightIssues` returns
 * them as a list. Both judge the configuration the start would really use, which is the saved
 * session's when there is one, and then check disks, images, shared folders and network adapters
 * in `configStartIssues`. Access checks, the library scan, network ids and interface names come
 * through `seams_`, while file existence is read straight from the file system.
 */
#include "service/core/start_preflight.h"

#include <ifaddrs.h>
#include <unistd.h>

#include <cmath>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool differs(const LayerSeal& a, const LayerSeal& b) {
    return a.bytes != b.bytes || std::fabs(a.modified - b.modified) >= 2.0;
}

std::string lowercased(std::string text) {
    // Changes ASCII letters only, whatever the locale.
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct NICUnderTest {
    std::string label;
    NICConfig::Mode mode;
    std::optional<std::string> bridgedInterface;
    std::optional<UUID> networkID;
};

std::vector<NICUnderTest> nicsUnderTest(const VMConfig& config) {
    std::vector<NICUnderTest> nics{
        {"Primary NIC", config.primaryNetworkMode, config.bridgedInterface, config.primaryNetworkID}};
    for (std::size_t i = 0; i < config.additionalNICs.size(); ++i) {
        const auto& nic = config.additionalNICs[i];
        // The primary adapter counts as the first, so `additionalNICs[0]` is labelled "NIC 2".
        nics.push_back({"NIC " + std::to_string(i + 2), nic.mode, nic.bridgedInterface, nic.networkID});
    }
    return nics;
}

// Finds a mode that needs a choice nobody has made. `configStartIssues` relies on it before it
// dereferences the interface or network id, so a mode that gains such a field has to be covered
// here too.
std::optional<std::string> unchosenAttachmentIssue(const NICUnderTest& nic) {
    if (nic.mode == NICConfig::Mode::bridged && (!nic.bridgedInterface || nic.bridgedInterface->empty()))
        return nic.label + " uses bridged networking but no interface is selected. Pick one in VM Settings → Network.";
    if (nic.mode == NICConfig::Mode::vmnet && !nic.networkID)
        return nic.label + " uses a Custom Network but none is selected. Pick one in VM Settings → Network.";
    return std::nullopt;
}

}  // namespace

// Needs nothing but the configuration: it doesn't ask whether a chosen interface or network still
// exists.
std::vector<std::string> unchosenNetworkIssues(const VMConfig& config) {
    std::vector<std::string> issues;
    for (const auto& nic : nicsUnderTest(config))
        if (auto issue = unchosenAttachmentIssue(nic)) issues.push_back(std::move(*issue));
    return issues;
}

std::set<std::string> PreflightSeams::systemInterfaceNames() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    // The system lists an entry per address, so one interface can appear several times; the set
    // keeps each name once.
    for (auto* entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_name && *entry->ifa_name) names.insert(entry->ifa_name);
    ::freeifaddrs(list);
    return names;
}

bool PreflightSeams::defaultAccessible(const fs::path& path, int mode) { return ::access(path.c_str(), mode) == 0; }

std::string bootDiskFileName(const VMConfig& config) {
    // With layers the VM writes to the overlay, so that file counts as the boot disk whatever the
    // disk format says.
    if (config.bootDiskLayers) return config.bootDiskLayers->overlayFileName;
    return config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img";
}

bool usesCustomNetwork(const VMConfig& config) {
    if (config.primaryNetworkMode == NICConfig::Mode::vmnet) return true;
    for (const auto& nic : config.additionalNICs)
        if (nic.mode == NICConfig::Mode::vmnet) return true;
    return false;
}

StartPreflight::StartPreflight(PreflightSeams seams) : seams_(std::move(seams)) {}

// A start with a saved session resumes with the settings stored beside it, so those are the ones
// to check. If they can't be read or decoded, the current settings stand in.
VMConfig StartPreflight::configUnderTest(const LibraryItem& vm) const {
    std::error_code ignored;
    if (!fs::exists(vm.bundle / "state.vzsave", ignored)) return vm.config;
    try {
        return fromJSON<VMConfig>(Json::parse(platform::readFile(vm.bundle / "state.config.json")));
    } catch (const std::exception&) {
        return vm.config;
    }
}

std::vector<std::string> StartPreflight::startPreflightIssues(const LibraryItem& vm) const {
    auto issues = configStartIssues(configUnderTest(vm), vm);
    // The advice is added only if some issue comes from the session alone. Say the session bridges
    // to an interface that is gone while the current settings use NAT: starting from the disk
    // would then help. If both configurations have the same issues, it wouldn't.
    if (!issues.empty() && !savedSessionOnlyIssues(vm).empty())
        issues.push_back(
            "Its saved session was made with those settings, so changing them now won't help. Start it from its "
            "disk to use its current settings: Start from Disk in the app, or tarn start " +
            lowercased(vm.config.id.string().substr(0, 8)) + " --discard-state.");
    return issues;
}

std::vector<std::string> StartPreflight::savedSessionOnlyIssues(const LibraryItem& vm) const {
    std::error_code ignored;
    if (!fs::exists(vm.bundle / "state.vzsave", ignored)) return {};
    // Repeats the full check for both configurations, including the scan for linked clones, so a
    // start with a saved session and an issue runs it three times in all.
    const auto current = configStartIssues(vm.config, vm);
    const std::set<std::string> currentSet(current.begin(), current.end());
    std::vector<std::string> only;
    // Issues are compared as whole sentences. An adapter that is wrong in both configurations but
    // with a different interface name therefore still counts as the session's own issue.
    for (auto& issue : configStartIssues(configUnderTest(vm), vm))
        if (!currentSet.contains(issue)) only.push_back(std::move(issue));
    return only;
}

void StartPreflight::requireStartable(const LibraryItem& vm) const {
    const auto issues = startPreflightIssues(vm);
    if (issues.empty()) return;
    std::string body;
    // A single issue stands as a plain sentence; bullets appear from two on.
    if (issues.size() == 1) {
        body = issues.front();
    } else {
        // Appended piece by piece: a literal put before a temporary moves
        // its bytes up in place, a copy GCC 12 takes for an overflow.
        for (const auto& issue : issues) {
            if (!body.empty()) body += '\n';
            body += "• ";
            body += issue;
        }
    }
    throw ServiceError::usage(quoted(vm.config.name) + " can't start yet.\n" + body);
}

// Returns at most one issue, the first that applies: missing, wrong kind, unreadable, then not
// writable. The order matters, as a missing file would otherwise be reported as a permission
// problem.
std::vector<std::string> StartPreflight::pathAccessIssue(const fs::path& path, const std::string& label,
                                                         bool needsWrite, const std::optional<std::string>& hint,
                                                         bool expectFolder) const {
    // Used only for the missing and wrong-kind sentences; the permission sentences carry their own
    // advice.
    const auto withHint = [&](std::string text) { return hint ? text + " " + *hint : text; };
    std::error_code error;
    // Follows symbolic links, so a link whose target is gone is reported as missing.
    const auto status = fs::status(path, error);
    if (!fs::exists(status)) return {withHint(label + " is missing.")};
    const bool isFolder = fs::is_directory(status);
    if (isFolder != expectFolder) return {withHint(label + " is " + (isFolder ? "a folder" : "not a folder") + ".")};
    if (!seams_.accessible(path, R_OK))
        return {label +
                " can't be read by Corvane. Check its permissions (or grant access in System Settings → Privacy & "
                "Security)."};
    if (needsWrite && !seams_.accessible(path, W_OK))
        return {label +
                " is read-only, but the VM needs to write to it. Fix its permissions or mark it read-only in VM "
                "Settings."};
    return {};
}

// Decides whether a disk shared from another VM still holds the data this clone was built on. The
// clone stores only its differences, so a changed base would give it wrong contents. The owner's
// own record is asked first, and the file itself is measured only for some templates.
std::optional<std::string> StartPreflight::checkLinkedCloneBases(const DiskLayerRef& layer, const LibraryItem& owner) {
    const auto& config = owner.config;
    const auto ownerName = quoted(config.name);
    const auto file = quoted(layer.fileName);
    // A template is treated as having no disk it writes to, so none is named for it.
    const auto writable = config.isTemplate ? std::nullopt : std::optional(bootDiskFileName(config));
    switch (layer.checkSeal(config.id, config.bootDiskLayers, writable)) {
        case DiskLayerRef::SealCheck::isOwnersWritableDisk:
            return "The shared base disk " + file + " in " + ownerName + " isn't read-only any more: " + ownerName +
                   " writes to it again, as its linked clones were deleted while this one was away. This VM's disk "
                   "reads through it and would see changed data, so it can't be started.";
        case DiskLayerRef::SealCheck::changed:
            return "The shared base disk " + file + " in " + ownerName +
                   " has changed since this linked clone was made: " + ownerName +
                   " wrote to it after its linked clones were deleted. This VM's disk reads through it and would see "
                   "changed data, so it can't be started.";
        case DiskLayerRef::SealCheck::unchanged:
            break;
    }
    // Only a template's layer with a recorded seal goes on to the comparison with the file.
    if (!config.isTemplate || !layer.seal) return std::nullopt;
    if (config.bootDiskLayers) {
        // If the template lists the same file among its own sealed bases, the file isn't measured
        // here.
        for (const auto& base : config.bootDiskLayers->bases)
            if (base.isOwnedBy(config.id) && base.fileName == layer.fileName && base.seal) return std::nullopt;
    }
    // The caller has already made sure that the file exists.
    const auto now = LayerSeal::initFromFile(owner.bundle / layer.fileName);
    if (now && differs(*now, *layer.seal))
        return "The shared base disk " + file + " in " + ownerName +
               " has changed since this linked clone was made. This VM's disk reads through it and would see changed "
               "data, so it can't be started.";
    return std::nullopt;
}

// `config` may be the saved session's and differ from `vm.config`; `vm` supplies the bundle folder
// that relative file names belong to. Read settings from `config` here, or the session's issues
// would be lost.
std::vector<std::string> StartPreflight::configStartIssues(const VMConfig& config, const LibraryItem& vm) const {
    std::vector<std::string> issues;
    const auto add = [&](std::vector<std::string> found) {
        for (auto& issue : found) issues.push_back(std::move(issue));
    };
    const auto boot = bootDiskFileName(config);
    add(pathAccessIssue(vm.bundle / boot, "The boot disk " + quoted(boot), true, std::nullopt, false));

    if (config.bootDiskLayers) {
        for (const auto& layer : config.bootDiskLayers->bases) {
            std::error_code ignored;
            // A layer without an owner lies in this VM's own bundle, so its presence is all that
            // is checked.
            if (!layer.vmID) {
                if (!fs::exists(vm.bundle / layer.fileName, ignored))
                    issues.push_back("The base disk " + quoted(layer.fileName) + " is missing from the VM's bundle.");
                continue;
            }
            const auto items = seams_.scan ? seams_.scan() : std::nullopt;
            // Points into `items`, so the scan result has to stay alive until the checks on this
            // layer are done.
            const LibraryItem* owner = nullptr;
            if (items)
                for (const auto& item : *items)
                    if (item.config.id == *layer.vmID) owner = &item;
            if (!owner) {
                issues.push_back("This linked clone reads a disk from VM " + layer.vmID->string().substr(0, 8) +
                                 ", which no longer exists.");
            } else if (!fs::exists(owner->bundle / layer.fileName, ignored)) {
                issues.push_back("The shared base disk " + quoted(layer.fileName) + " in " +
                                 quoted(owner->config.name) + " is missing.");
            } else if (auto issue = checkLinkedCloneBases(layer, *owner)) {
                issues.push_back(std::move(*issue));
            }
        }
    }
    // Additional disks are named relative to the bundle, while the images below bring their own
    // path. Either needs write access only when it isn't marked read-only.
    for (const auto& disk : config.additionalDisks)
        add(pathAccessIssue(vm.bundle / disk.fileName, "Additional disk " + quoted(disk.fileName), !disk.readOnly,
                            "Remove it in VM Settings → Storage or restore the file.", false));
    for (const auto& image : config.storageImages)
        add(pathAccessIssue(image.path, "Disk image " + image.path, !image.readOnly,
                            "Detach it in VM Settings → Storage or restore the file.", false));
    if (config.installerPath)
        add(pathAccessIssue(*config.installerPath, "Installer image " + *config.installerPath, false,
                            "Eject it in VM Settings → Storage or restore the file.", false));
    // The one check here that expects a folder. Only reading is tested, even for a folder the VM
    // may write to.
    for (const auto& folder : config.sharedFolders)
        add(pathAccessIssue(folder.hostPath, "Shared folder " + folder.hostPath, false,
                            "Remove it in VM Settings → Sharing.", true));

    const std::vector<NICUnderTest> nics = nicsUnderTest(config);
    const auto networks = seams_.customNetworkIDs ? seams_.customNetworkIDs().value_or(std::set<UUID>{})
                                                  : std::set<UUID>{};
    // Filled when the first bridged adapter with a chosen interface turns up and reused for later
    // ones, so a VM with only NAT never lists the host's interfaces.
    std::optional<std::set<std::string>> interfaces;
    for (const auto& nic : nics) {
        switch (nic.mode) {
            case NICConfig::Mode::nat:
                break;
            case NICConfig::Mode::bridged:
                if (const auto unchosen = unchosenAttachmentIssue(nic)) {
                    issues.push_back(*unchosen);
                    // Leaves only the switch, so the remaining adapters are still checked, and
                    // skips the dereference of an interface that isn't set.
                    break;
                }
                if (!interfaces) interfaces = seams_.hostInterfaceNames();
                if (!interfaces->contains(*nic.bridgedInterface))
                    issues.push_back(nic.label + " bridges to " + quoted(*nic.bridgedInterface) +
                                     ", which isn't present on this Mac. Pick another interface in VM Settings → "
                                     "Network.");
                break;
            case NICConfig::Mode::vmnet:
                if (const auto unchosen = unchosenAttachmentIssue(nic))
                    issues.push_back(*unchosen);
                else if (!networks.contains(*nic.networkID))
                    issues.push_back(nic.label +
                                     " is attached to a Custom Network that was deleted. Pick another in VM Settings → "
                                     "Network.");
                break;
        }
    }
    return issues;
}

}  // namespace corvane::service
