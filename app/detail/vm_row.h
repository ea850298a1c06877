// What one VM's row in the sidebar's VM list shows, as plain values: the
// guest icon with its state dot, the name with the auto-start and
// disk-sharing symbols, and the state line (the guest's address while it
// runs). The list that hosts the row draws it and owns selection and menus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/library/library_record.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

inline constexpr std::string_view kAcquiringIPText = "Acquiring IP\u2026";
inline constexpr std::string_view kAutoStartSymbol = "bolt.brakesignal";
inline constexpr std::string_view kAutoStartHelp = "Starts automatically at login";
inline constexpr std::string_view kLinkedCloneSymbol = "link";
inline constexpr std::string_view kLinkedCloneHelp =
    "Linked clone \u2014 reads part of its disk from the VM it was forked from";
inline constexpr std::string_view kLayeredDiskSymbol = "square.stack.3d.up";
inline constexpr std::string_view kLayeredDiskHelp =
    "Forked into linked clones \u2014 its disk state at fork time is kept read-only for them";
inline constexpr std::string_view kAutoStartBadgeText = "AUTO-START";
inline constexpr std::string_view kAutoStartBadgeHelp = "Starts automatically (headless) when a login session begins";

// The one colour of a run state in every view.
ui::NamedColour vmStateColour(runtime::VMRuntimeState state);
// The state line: fixed texts while not live, else the guest's address,
// else "Acquiring IP…" while running, else the state's label.
std::string vmRowStateText(runtime::VMRuntimeState state, const std::optional<std::string>& address);

struct VMRowSymbol {
    std::string_view symbol;
    std::string_view help;
};
// "link" for a linked clone, else "square.stack.3d.up" for a forked source.
std::optional<VMRowSymbol> diskSharingSymbol(const VMConfig& config);
// The name line's and the detail header's auto-start mark: not for templates.
bool showsAutoStart(const VMConfig& config);

struct VMRowContent {
    UUID id;
    std::string name;
    std::string iconName;            // resolved against the bundle's icons
    std::string_view fallbackSymbol;  // drawn when the icon's image doesn't load
    std::string_view accessibilityLabel;
    ui::NamedColour dotColour = ui::NamedColour::secondaryLabel;
    std::string dotHelp;             // the state's label, verbatim
    std::optional<VMRowSymbol> autoStart;
    std::optional<VMRowSymbol> diskSharing;
    std::string stateText;
};
VMRowContent vmRowContent(const LibraryRecord& record, const std::optional<std::string>& address);
// The same with the address the library reports for the record.
VMRowContent vmRowContent(const VMLibrary& library, const LibraryRecord& record);

}  // namespace corvane::app
