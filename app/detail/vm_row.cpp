/*
 * Turns a library record and an optional guest address into the plain values of one list row. The
 * overload that takes a library only looks up the address and passes it on; the other gathers
 * icon, colour, symbols and text from the small helpers. Nothing is cached, so a row has to be
 * built again when its record or address changes.
 */
#include "app/detail/vm_row.h"

#include "app/library/vm_library.h"
#include "app/viewkit/guest_icons.h"

namespace corvane::app {

using runtime::VMRuntimeState;
using ui::NamedColour;

NamedColour vmStateColour(VMRuntimeState state)
{
    switch (state) {
    case VMRuntimeState::stopped: return NamedColour::secondaryLabel;
    case VMRuntimeState::running: return NamedColour::systemGreen;
    case VMRuntimeState::paused:
    case VMRuntimeState::suspended: return NamedColour::systemOrange;
    case VMRuntimeState::error:
    case VMRuntimeState::unresponsive: return NamedColour::systemRed;
    default: return NamedColour::systemBlue;  // every passing state
    }
}

std::string vmRowStateText(VMRuntimeState state, const std::optional<std::string>& address)
{
    switch (state) {
    case VMRuntimeState::stopped: return "Stopped";
    case VMRuntimeState::suspending: return "Suspending\u2026";
    case VMRuntimeState::suspended: return "Suspended";
    case VMRuntimeState::installing: return "Installing\u2026";
    case VMRuntimeState::error: return "Error";
    default: break;
    }
    // A paused guest with an address shows the address, and without one its label; only running
    // swaps the label for the acquiring text.
    if (address) return *address;
    if (state == VMRuntimeState::running) return std::string(kAcquiringIPText);
    return std::string(runtime::runtimeStateDisplayName(state));
}

std::optional<VMRowSymbol> diskSharingSymbol(const VMConfig& config)
{
    // The clone test comes first, so a config that passes both gets the link alone.
    if (config.isLinkedClone()) return VMRowSymbol{kLinkedCloneSymbol, kLinkedCloneHelp};
    if (config.hasLayeredBootDisk()) return VMRowSymbol{kLayeredDiskSymbol, kLayeredDiskHelp};
    return std::nullopt;
}

bool showsAutoStart(const VMConfig& config) { return config.autoStart && !config.isTemplate; }

VMRowContent vmRowContent(const LibraryRecord& record, const std::optional<std::string>& address)
{
    const VMConfig& config = record.config;
    VMRowContent row;
    row.id = config.id;
    row.name = config.name;
    row.iconName = resolvedIconName(config);
    row.fallbackSymbol = guestFallbackSymbol(config.os);
    row.accessibilityLabel = guestAccessibilityLabel(config.os);
    row.dotColour = vmStateColour(record.state);
    // The dot keeps the label even when an address has taken over the state text.
    row.dotHelp = std::string(runtime::runtimeStateDisplayName(record.state));
    if (showsAutoStart(config)) row.autoStart = VMRowSymbol{kAutoStartSymbol, kAutoStartHelp};
    row.diskSharing = diskSharingSymbol(config);
    row.stateText = vmRowStateText(record.state, address);
    return row;
}

VMRowContent vmRowContent(const VMLibrary& library, const LibraryRecord& record)
{
    return vmRowContent(record, library.guestIPAddress(record));
}

}  // namespace corvane::app
