// What the main window shows, decided from the library model alone: the
// agreement gate, the detail pane the sidebar's category and selection pick,
// the connecting overlay, and which of its alerts is up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/library/detail_route.h"
#include "app/library/library_types.h"

namespace corvane::app {

inline constexpr double kDetailMinimumWidth = 820;
inline constexpr double kDetailMinimumHeight = 600;
inline constexpr double kMainWindowMinimumWidth = 1280;
inline constexpr double kMainWindowMinimumHeight = 750;

struct Placeholder {
    std::string_view title;
    std::string_view symbol;
    std::string_view description;
};

// The unavailable-content panel of a placeholder route; none for the others.
std::optional<Placeholder> placeholderFor(DetailKind kind);
// The detail fills the offered height but never less than 600 points.
double detailContentHeight(double offeredHeight);

// The main window's alerts, one at a time: the error first, a notice only
// when no error is up.
enum class MainAlert { none, error, notice };
MainAlert visibleAlert(const VMLibrary& library);

inline constexpr std::string_view kErrorAlertTitle = "Something went wrong";
inline constexpr std::string_view kPostInstallTitle = "Installation appears complete";
inline constexpr std::string_view kPostInstallEjectButton = "Eject Installer & Attach Guest Tools";
inline constexpr std::string_view kPostInstallDontAskButton = "Don't Ask Again";
std::string postInstallMessage(const PostInstallPrompt& prompt);

// The connecting overlay covers the window while the phase is connecting.
bool showsConnectingOverlay(const VMLibrary& library);

// A request to show a VM's snapshots: the window jumps to that VM's
// snapshot tab and the request is cleared.
void handlePendingSnapshotWindow(VMLibrary& library);

// Accepting the agreement with the digest the gate showed; `record` stores
// the acceptance and answers whether it matched the shipped agreement.
void acceptAgreement(VMLibrary& library, const std::string& digest,
                     const std::function<bool(const std::string&)>& record);

}  // namespace corvane::app
