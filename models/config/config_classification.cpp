/*
 * Compares two VM configurations field by field and sorts the labels of the changed settings into
 * three lists: applied at once, waiting for a restart, and breaking a saved machine state.
 * classify runs a series of checks, each handing a comparison result, a label and a set of class
 * bits to a Collector. finish then sorts the lists and derives the two summary values from whether
 * a list is empty. The order of the checks does not show in the result, because the sort comes
 * last.
 */
#include "models/config/config_classification.h"

#include <algorithm>
#include <string>
#include <vector>


namespace corvane {

namespace {

// Where a changed setting lands.
enum Class : unsigned {
    // Each class is a single bit, so one setting can land in several lists: restart | savedState
    // is 2 | 4 = 6, and add tests each bit on its own.
    live = 1u << 0,
    restart = 1u << 1,
    savedState = 1u << 2,
};

class Collector {
public:
    // A label is stored once for each class bit that is set. Nothing here removes duplicates, so
    // two checks that share a label must exclude each other, as the cloud-init pair in classify
    // does.
    void add(bool changed, std::string_view label, unsigned classes) {
        if (!changed) return;
        if (classes & live) live_.emplace_back(label);
        if (classes & restart) restart_.emplace_back(label);
        if (classes & savedState) savedState_.emplace_back(label);
    }

    // Callable only on an rvalue, because the lists are moved into the result and the collector is
    // spent afterwards.
    ConfigMutationImpact finish() && {
        // std::string compares bytes, which for these ASCII labels is the
        // order of their Unicode scalar values.
        std::sort(live_.begin(), live_.end());
        std::sort(restart_.begin(), restart_.end());
        std::sort(savedState_.begin(), savedState_.end());
        ConfigMutationImpact impact;
        // Both summary values must be taken before the moves below, while the lists still hold
        // their labels. A single restart label is enough for restartRequired, even beside live
        // ones.
        impact.applyMode = restart_.empty() ? ConfigMutationApplyMode::live
                                            : ConfigMutationApplyMode::restartRequired;
        impact.invalidatesSavedState = !savedState_.empty();
        impact.liveAppliedFields = std::move(live_);
        impact.restartRequiredFields = std::move(restart_);
        impact.savedStateFields = std::move(savedState_);
        return impact;
    }

private:
    std::vector<std::string> live_, restart_, savedState_;
};

// A Linux guest's clipboard goes through spice-vdagent, which is set up when
// the VM starts: moving into or out of two-way sharing needs a restart, moves
// between the one-way directions and off do not.
bool spiceClipboardNeedsRestart(const VMConfig& old, const VMConfig& updated) {
    if (updated.os != OSKind::linux) return false;
    // The effective direction is compared, not the stored one, so writing down a direction that
    // was already in force does not count as a move here.
    const ClipboardSharing before = old.trustPolicy.effectiveClipboardSharing();
    const ClipboardSharing after = updated.trustPolicy.effectiveClipboardSharing();
    if (before == after) return false;
    // True when exactly one side is two-way: both to off gives true != false, while toGuest to off
    // gives false != false.
    return (before == ClipboardSharing::both) != (after == ClipboardSharing::both);
}

}  // namespace

ConfigMutationImpact ConfigMutationImpact::classify(const VMConfig& old, const VMConfig& updated) {
    const auto& o = old;
    const auto& n = updated;
    Collector c;

    c.add(o.name != n.name, "Name", live);
    c.add(o.notes != n.notes, "Notes", live);
    c.add(o.windowPolicy != n.windowPolicy, "Window policy", live);
    c.add(o.trustPolicy != n.trustPolicy, "Trust policy", live);
    // The same clipboard edit can show up twice, as "Trust policy" in the live list and under this
    // label in the restart list, which turns the apply mode to restartRequired.
    c.add(spiceClipboardNeedsRestart(o, n), "Clipboard for guests using spice-vdagent", restart);
    c.add(o.portForwards != n.portForwards, "Port forwards", live);
    c.add(o.autoForwardPorts != n.autoForwardPorts, "Automatic port forwarding", restart);
    c.add(o.autoStart != n.autoStart, "Auto-start", live);
    c.add(o.cpuCount != n.cpuCount, "CPU count", restart | savedState);
    c.add(o.memoryMB != n.memoryMB, "Memory size", restart | savedState);
    // Unlike the other boot disk settings, the size has no savedState bit, so resizing alone
    // leaves invalidatesSavedState false.
    c.add(o.diskSizeGB != n.diskSizeGB, "Boot disk size", restart);
    c.add(o.bootDiskBus != n.bootDiskBus, "Boot disk bus", restart | savedState);
    c.add(o.diskFormat != n.diskFormat, "Boot disk format", restart | savedState);
    c.add(o.bootDiskCachingPolicy != n.bootDiskCachingPolicy, "Boot disk caching",
          restart | savedState);
    c.add(o.bootDiskSynchronizationPolicy != n.bootDiskSynchronizationPolicy,
          "Boot disk synchronization", restart | savedState);
    c.add(o.additionalDisks != n.additionalDisks, "Additional disks", restart | savedState);
    c.add(o.storageImages != n.storageImages, "Disk images", restart | savedState);
    c.add(o.installerPath != n.installerPath, "Installer ISO", restart | savedState);
    // The fields behind one label are joined into a single call; separate calls would list the
    // label once per changed field. Stored values are compared whether or not the current mode
    // uses them.
    c.add(o.primaryNetworkMode != n.primaryNetworkMode || o.bridgedNetworking != n.bridgedNetworking ||
              o.bridgedInterface != n.bridgedInterface || o.primaryNetworkID != n.primaryNetworkID ||
              o.additionalNICs != n.additionalNICs || o.macAddress != n.macAddress,
          "Network topology", restart | savedState);
    c.add(o.displayWidth != n.displayWidth || o.displayHeight != n.displayHeight ||
              o.displayPPI != n.displayPPI || o.gpuAcceleration != n.gpuAcceleration ||
              o.dynamicResolution != n.dynamicResolution ||
              o.additionalDisplays != n.additionalDisplays || o.headlessMode != n.headlessMode,
          "Display topology", restart | savedState);
    c.add(o.memoryBallooning != n.memoryBallooning, "Memory balloon device", restart | savedState);
    c.add(o.nestedVirtualization != n.nestedVirtualization, "Nested virtualization",
          restart | savedState);
    c.add(o.secureBoot != n.secureBoot, "Secure Boot", restart);
    c.add(o.entropyDevice != n.entropyDevice, "Entropy device", restart | savedState);
    c.add(o.audioOutputDevice != n.audioOutputDevice, "Audio output device", restart | savedState);
    c.add(o.audioInputDevice != n.audioInputDevice, "Microphone device", restart | savedState);
    c.add(o.trackpadDevice != n.trackpadDevice, "Trackpad device", restart | savedState);
    c.add(o.macKeyboard != n.macKeyboard, "Mac keyboard", restart | savedState);
    c.add(o.macProvisioning != n.macProvisioning, "macOS automatic setup", restart);
    // Adding or removing the seed disc changes the machine's devices; editing
    // a seed that stays only changes what the next boot reads from it.
    const bool cloudInitSetOrCleared = o.cloudInit.has_value() != n.cloudInit.has_value();
    c.add(cloudInitSetOrCleared, "cloud-init", restart | savedState);
    // The first condition keeps the label from being added twice. Once the first two hold, both
    // sides have a value, which the dereferences need.
    c.add(!cloudInitSetOrCleared && o.cloudInit.has_value() && *o.cloudInit != *n.cloudInit,
          "cloud-init", restart);
    c.add(o.serialConsole != n.serialConsole, "Serial console", restart | savedState);
    c.add(o.virtioSocket != n.virtioSocket, "Virtio socket", restart | savedState);
    c.add(o.rosettaShare != n.rosettaShare, "Rosetta share", restart | savedState);
    c.add(o.sharedFolders != n.sharedFolders, "Shared folders", restart | savedState);
    c.add(o.usbPassthroughDevices != n.usbPassthroughDevices, "USB auto-capture devices",
          restart | savedState);
    c.add(o.guestTools != n.guestTools, "Guest tools boot attachment", restart | savedState);
    c.add(o.remoteAccess != n.remoteAccess, "Remote access", restart);

    return std::move(c).finish();
}

}  // namespace corvane
